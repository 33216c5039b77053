// A simulated eSCL scanner: capabilities, ScanJobs, NextDocument and DELETE, with the ways real
// devices misbehave switchable through the options.
#pragma once

#include "core/error.h"
#include "devsim/device.h"
#include "devsim/page_fault.h"

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace pelorix::devsim {

struct ESCLDeviceOptions {
  uint16_t Port = 80;            // 0 picks a free port
  bool TLS = false;              // https with a self-signed certificate made at start
  std::string BasePath = "/eSCL";
  std::string MakeAndModel = "Pelorix SimScan E100";
  std::string Serial = "ESCL-0001";
  bool Platen = true;
  bool Adf = true;
  bool Duplex = true;
  int PlatenMaxWidth = 2550;     // three-hundredths of an inch
  int PlatenMaxHeight = 3508;
  int AdfMaxWidth = 2550;
  int AdfMaxHeight = 4200;
  std::vector<int> Resolutions = {75, 150, 300, 600};
  int FeederPages = 3;           // sheets per feeder job; duplex delivers two pages a sheet
  int BusyBeforePage = 0;        // NextDocument answers 503 this many times before each page
  int EndStatus = 404;           // NextDocument once the job has no more pages (404, 204, 500...)
  std::string Location = "path"; // Location of a new job: "path" (/eSCL/ScanJobs/N), "relative"
                                 // (ScanJobs/N), "absolute" (http://host:port/eSCL/ScanJobs/N), "none",
                                 // "bogus-host" (a loopback host where nothing listens, as devices
                                 // that name "localhost" or a stale address), "truncated-ipv6"
                                 // (http://[FD00:port/eSCL/ScanJobs/N, as an HP MFP M182 sends)
  int RejectStatus = 0;          // answer ScanJobs with this status instead of 201
  int BusyOnCreate = 0;          // answer this many ScanJobs posts 503 before accepting one
  // Colour modes the capabilities list. A job asking for another one is still accepted, and
  // its pages come as 200 with an empty body, as devices without BlackAndWhite1 do.
  std::vector<std::string> ColorModes = {"BlackAndWhite1", "Grayscale8", "RGB24"};
  int NotFoundBeforeFirst = 0;   // each job's first N NextDocument answer 404 while ScannerStatus
                                 // still says Processing (the job is not set up yet)
  int PageDelayMs = 0;           // each page's answer takes this long (the scan itself)
  int FalseNotFoundWindowMs = 0; // a NextDocument within this time after the previous page gets
                                 // 404, and ScannerStatus says the feeder is empty (Brother
                                 // MFC-L2710DW); later requests get the page
  std::string PageFormat = "jpeg";  // page bodies: "jpeg", "pdf" (a PDF file), "html", "empty"
  std::string PageBytes;         // when set, every page body is these bytes (a file's: a capture, a bomb)
  int HangAtPage = 0;            // NextDocument for this page never answers
  // Every page body is the page followed by filler up to this many MiB, or without end (-1),
  // streamed as it is written (0: the page alone).
  int64_t PageBodyMiB = 0;
  PageFaults Faults;             // a page broken off, frozen half way or answered with rubbish
  std::string PageContentType = "image/jpeg";  // empty: pages carry no Content-Type
  int PageWidth = 248;           // pixels of the delivered JPEG pages
  int PageHeight = 350;
  // Replay: a real device's own documents, served as they are instead of the ones made from
  // the options above (empty: made from the options).
  std::string ReplayCapabilities;
  std::string ReplayStatus;
};

class ESCLDevice : public RunningDevice {
 public:
  virtual uint16_t Port() const = 0;
  virtual std::string BaseURL() const = 0;  // e.g. http://127.0.1.5/eSCL
};

core::Result<std::unique_ptr<ESCLDevice>> StartESCLDevice(const std::string& address, const ESCLDeviceOptions& opt);

}  // namespace pelorix::devsim
