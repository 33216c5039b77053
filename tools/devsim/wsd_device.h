// A simulated WSD (WS-Scan) device: WS-Discovery answers, WS-Transfer metadata,
// GetScannerElements, CreateScanJob, RetrieveImage and CancelJob, with the ways real devices
// misbehave switchable through the options.
#pragma once

#include "core/error.h"
#include "devsim/device.h"
#include "devsim/page_fault.h"

#include <cstdint>
#include <memory>
#include <string>

namespace pelorix::devsim {

struct WSDDeviceOptions {
  uint16_t Port = 80;                  // HTTP port of both services; 0 picks a free port
  bool TLS = false;
  std::string DevicePath = "/WSD/DEVICE";
  std::string ScanPath = "/WSD/Scan";
  bool Discovery = true;               // answer WS-Discovery probes on UDP 3702
  bool Multicast = true;               // also on 239.255.255.250 (inside a network namespace)
  bool DiscoverySilent = false;        // take WS-Discovery probes but never answer them
  bool AnswerNothing = false;          // accept connections and probes but answer nothing at all
  std::string AdvertisedHost;          // host in XAddrs and metadata: empty = the address;
                                       // "localhost", "BRN3C2AF4112233" as real devices do
  std::string ExtraXAddrs;             // put into XAddrs before the device's own address
  bool PrinterService = false;         // metadata also hosts a printer service (listed first)
  bool ScannerService = true;          // metadata hosts the scan service
  bool ScanServiceAnswers = true;      // the scan service endpoint answers (also when not hosted)
  bool ElementsFault = false;          // GetScannerElements answers a server fault
  std::string Manufacturer = "Pelorix Labs";
  std::string Model = "SimScan W200";
  std::string FriendlyName = "SimScan W200 (WSD)";
  std::string Serial = "WSD-0001";
  std::string State = "Idle";          // ScannerState in GetScannerElements
  bool Platen = true;
  bool Adf = true;
  bool Duplex = false;                 // without it a duplex ticket is scanned one-sided, and
                                       // DocumentFinalParameters say "ADF"
  bool DuplexElement = true;           // write ADFSupportsDuplex at all
  std::string Resolutions = "300 600"; // resolution widths offered, blank-separated, written as they are
  bool PlainResolutions = false;       // write them in Resolutions elements instead of the standard
                                       // PlatenResolutions / ADFResolutions
  int PlatenWidth = 8500, PlatenHeight = 11690;  // thousandths of an inch
  int AdfWidth = 8500, AdfHeight = 14000;
  int FeederPages = 3;                 // sheets per feeder job; duplex gives two pages a sheet
  bool RefuseFullTicket = false;       // fault on a ticket with MustHonor/ScanRegion, accept the reduced one
  std::string CreateFault;             // refuse every CreateScanJob: "busy" or "jam" with that fault,
                                       // "invalid" with ClientErrorInvalidArgs, "notoken" a 200 reply
                                       // naming a JobId but no JobToken
  std::string FinalInputSource;        // InputSource in DocumentFinalParameters; empty echoes the request
  std::string FinalImages;             // ImagesToTransfer in DocumentFinalParameters; empty echoes
  std::string EndMode = "fault";       // RetrieveImage once no page is left:
                                       // "fault" ClientErrorNoImagesAvailable, "short" empty 200 reply,
                                       // "silence" never answers, "drop" closes the connection,
                                       // "error" another server fault
  bool FaultsWithStatus200 = false;    // send faults with status 200 instead of 500
  int HangAtPage = 0;                  // RetrieveImage for this page never answers
  PageFaults Faults;                   // a page broken off, frozen half way or answered with rubbish
  bool HangCancelJob = false;          // CancelJob never answers
  std::string ImageMode = "multipart"; // "multipart" (image/jpeg part), "octet" (application/octet-stream
                                       // part), "bare" (the body is the image), "embedded" (JPEG bytes
                                       // inside a SOAP text)
  std::string BareContentType = "image/jpeg";  // Content-Type of a "bare" reply
  int PageWidth = 248, PageHeight = 350;
  // Colour entries of the flatbed and the feeder, blank-separated. A ticket asking for another
  // ColorProcessing is refused with ClientErrorInvalidArgs.
  std::string ColorEntries = "BlackAndWhite1 Grayscale8 RGB24";
  int WarmUpFaults = 0;                // refuse this many CreateScanJob while "calibrating"
  bool RequireJobInformation = false;  // refuse tickets without JobInformation (Canon TR7500)
  bool RequireEndpointTo = false;      // WS-Transfer Get must name the device's urn:uuid in wsa:To
  // Replay: a real device's own GetScannerElements answer, served as it is instead of the one
  // made from the options above (empty: made from the options).
  std::string ReplayElements;
};

class WSDDevice : public RunningDevice {
 public:
  virtual uint16_t Port() const = 0;
  virtual std::string DeviceURL() const = 0;  // metadata endpoint, on the address itself
  virtual std::string ScanURL() const = 0;    // scan service endpoint, on the address itself
  virtual bool MulticastJoined() const = 0;
  // Every WS-Discovery Probe datagram received (Method "UDP", Body the datagram), answered or not.
  virtual const RequestLog& DiscoveryLog() const = 0;
};

core::Result<std::unique_ptr<WSDDevice>> StartWSDDevice(const std::string& address, const WSDDeviceOptions& opt);

}  // namespace pelorix::devsim
