/*
 * Plays a network scanner over HTTP and WS-Discovery, so that clients can be run against it
 * without hardware. StartWSDDevice builds the device and starts the HTTP server first, then the
 * discovery responder, whose answers carry the server's port. A client goes from the probe answer
 * to the metadata, from there to the scan service, creates a job and fetches its images one
 * request at a time with the job's id and token. handle() routes every HTTP request by path and
 * SOAP action, and the options choose where a reply is refused, delayed, cut or altered. Jobs and
 * the warm-up count are shared between requests under one mutex.
 */
#include "devsim/wsd_device.h"

#include "core/uuid.h"
#include "devsim/http_server.h"
#include "devsim/jpeg_page.h"
#include "devsim/ws_discovery_responder.h"
#include "protocol/soap.h"
#include "protocol/xml.h"

#include <fmt/format.h>

#include <algorithm>
#include <map>
#include <mutex>

namespace pelorix::devsim {

namespace {

using protocol::XMLFirst;

// Progress of one scan job, kept in jobs_ and changed only under mu_. total is fixed when the job
// is created. delivered is the number of the last page handed out, so pages count from 1 within
// each job and the job is at its end once delivered reaches total.
struct Job {
  std::string token;
  bool feeder = false;
  int total = 0;
  int delivered = 0;
};

// Leaves the Envelope element open; envelope() closes it. The message fragments below rely on the
// prefixes declared here, so a prefix missing from this list has to be declared on the element
// that uses it, as the wprt and xop ones are.
constexpr const char* kEnvelopeOpen =
    "<?xml version=\"1.0\" encoding=\"UTF-8\"?><soap:Envelope "
    "xmlns:soap=\"http://www.w3.org/2003/05/soap-envelope\" "
    "xmlns:wsa=\"http://schemas.xmlsoap.org/ws/2004/08/addressing\" "
    "xmlns:wsd=\"http://schemas.xmlsoap.org/ws/2005/04/discovery\" "
    "xmlns:wsdp=\"http://schemas.xmlsoap.org/ws/2006/02/devprof\" "
    "xmlns:wsx=\"http://schemas.xmlsoap.org/ws/2004/09/mex\" "
    "xmlns:wscn=\"http://schemas.microsoft.com/windows/2006/08/wdp/scan\">";

// Wraps a body in the header every built reply shares, with a new MessageID each time. relatesTo
// is escaped because it comes out of the client's message. action and body go in as they are, so
// whoever builds a body must already have escaped the values inside it.
std::string envelope(std::string_view action, std::string_view relatesTo, std::string_view body) {
  return fmt::format(
      "{}<soap:Header><wsa:To>{}</wsa:To><wsa:Action>{}</wsa:Action><wsa:MessageID>uuid:{}</wsa:MessageID>"
      "<wsa:RelatesTo>{}</wsa:RelatesTo></soap:Header><soap:Body>{}</soap:Body></soap:Envelope>",
      kEnvelopeOpen, protocol::kWSAAnonymous, action, core::NewUUID(), protocol::EscapeXML(relatesTo), body);
}

class WSDDeviceImpl : public WSDDevice {
 public:
  WSDDeviceImpl(std::string address, WSDDeviceOptions opt)
      : address_(std::move(address)), opt_(std::move(opt)), uuid_(core::NewUUID()) {}
  // The server and discovery callbacks hold this pointer, and the logs, mutex and job map are
  // declared after server_ and discovery_, so they are destroyed before them. Stopping here, ahead
  // of member destruction, keeps a late request from reaching members that are already gone.
  ~WSDDeviceImpl() override { Stop(); }

  core::Status Start() {
    // With opt_.Port 0 the real port is known only once the server runs, which is why URLs are
    // built from Port() and not from the option.
    auto s = HTTPServer::Start(address_, opt_.Port, opt_.TLS, [this](const Request& r) { return handle(r); });
    if (!s.ok()) return s.error();
    server_ = std::move(*s);
    // Discovery comes second because onProbe() puts the server's port into its answer. Started
    // earlier, a probe could be answered with port 0.
    if (opt_.Discovery) {
      auto d = WSDiscoveryResponder::Start(address_, opt_.Multicast,
                                           [this](std::string_view probe) { return onProbe(probe); });
      if (!d.ok()) {
        // A device that cannot be discovered as asked counts as not started, so the HTTP side is
        // shut down before the error goes back.
        server_->Stop();
        return d.error();
      }
      discovery_ = std::move(*d);
    }
    return core::OK();
  }

  // Discovery ends first, so that no probe is answered with the URL of a server that has already
  // stopped. The pointers are kept, so a call to Stop() followed by destruction stops both objects
  // twice.
  void Stop() override {
    if (discovery_) discovery_->Stop();
    if (server_) server_->Stop();
  }
  uint16_t Port() const override { return server_ ? server_->Port() : 0; }
  std::string DeviceURL() const override { return urlOn(address_, opt_.DevicePath); }
  std::string ScanURL() const override { return urlOn(address_, opt_.ScanPath); }
  bool MulticastJoined() const override { return discovery_ && discovery_->MulticastJoined(); }
  const RequestLog& DiscoveryLog() const override { return discoveryLog_; }
  // One-line summary for people. The silent note appears only while discovery is on, since with
  // discovery off there is nothing to be silent about, whereas answering nothing is reported
  // either way.
  std::string Describe() const override {
    return fmt::format("WSD device {} (scan service {}, WS-Discovery {}{}{}){}", DeviceURL(), ScanURL(),
                       opt_.Discovery ? address_ + ":3702" : "off",
                       MulticastJoined() ? " + 239.255.255.250" : "",
                       opt_.Discovery && (opt_.DiscoverySilent || opt_.AnswerNothing) ? ", silent" : "",
                       opt_.AnswerNothing ? ", answering nothing" : "");
  }

 private:
  std::string urlOn(const std::string& host, const std::string& path) const {
    return fmt::format("{}://{}:{}{}", opt_.TLS ? "https" : "http", host, Port(), path);
  }
  // Used for the URLs handed to clients in probe answers and metadata. DeviceURL() and ScanURL()
  // stay on address_, so a caller can still reach the device when the advertised host is
  // deliberately one that does not resolve.
  std::string advertisedHost() const { return opt_.AdvertisedHost.empty() ? address_ : opt_.AdvertisedHost; }

  std::string onProbe(std::string_view probe) {
    Request r;
    r.Method = "UDP";
    r.Body = std::string(probe);
    // Logged before the silent check, so that a test can tell a probe that never arrived from one
    // that was ignored on purpose.
    discoveryLog_.Add(r);
    if (opt_.DiscoverySilent || opt_.AnswerNothing) return {};
    return probeMatches(XMLFirst(probe, "MessageID"));
  }

  std::string probeMatches(const std::string& messageID) const {
    // XAddrs is a blank-separated list. Extra entries go in front of the device's own URL, so a
    // client that tries only the first one never gets to the working address.
    std::string xaddrs = opt_.ExtraXAddrs.empty() ? "" : opt_.ExtraXAddrs + " ";
    xaddrs += urlOn(advertisedHost(), opt_.DevicePath);
    return envelope(protocol::kWSDProbeMatchesAction, messageID,
                    fmt::format("<wsd:ProbeMatches><wsd:ProbeMatch><wsa:EndpointReference><wsa:Address>urn:uuid:{}"
                                "</wsa:Address></wsa:EndpointReference><wsd:Types>wsdp:Device wscn:ScanDeviceType"
                                "</wsd:Types><wsd:XAddrs>{}</wsd:XAddrs><wsd:MetadataVersion>1"
                                "</wsd:MetadataVersion></wsd:ProbeMatch></wsd:ProbeMatches>",
                                uuid_, xaddrs));
  }

  static Response soap(int status, std::string body) {
    Response r;
    r.Status = status;
    r.Headers = {{"Content-Type", "application/soap+xml; charset=utf-8"}};
    r.Body = std::move(body);
    return r;
  }

  // Builds a SOAP fault. subcode and reason are inserted unescaped, so callers pass fixed text
  // without markup. With FaultsWithStatus200 the HTTP status no longer shows the failure and a
  // client has to look into the body.
  Response fault(const std::string& relatesTo, std::string_view subcode, std::string_view reason) const {
    std::string body = fmt::format(
        "<soap:Fault><soap:Code><soap:Value>soap:Sender</soap:Value><soap:Subcode><soap:Value>wscn:{}</soap:Value>"
        "</soap:Subcode></soap:Code><soap:Reason><soap:Text xml:lang=\"en\">{}</soap:Text></soap:Reason>"
        "</soap:Fault>",
        subcode, reason);
    return soap(opt_.FaultsWithStatus200 ? 200 : 500,
                envelope("http://schemas.xmlsoap.org/ws/2004/08/addressing/fault", relatesTo, body));
  }

  // Answers the WS-Transfer Get with model, device and relationship sections. The host id is the
  // same uuid_ that the probe answer names, which lets a client match the two.
  Response metadata(const std::string& relatesTo) const {
    std::string hosted;
    // The printer goes in ahead of the scanner, so a client that takes the first hosted service
    // without checking its type ends up at the print URL. With both services off, the relationship
    // names the host alone.
    if (opt_.PrinterService)
      hosted += fmt::format(
          "<wsdp:Hosted><wsa:EndpointReference><wsa:Address>{}</wsa:Address></wsa:EndpointReference>"
          "<wsdp:Types xmlns:wprt=\"http://schemas.microsoft.com/windows/2006/08/wdp/print\">wprt:PrinterServiceType"
          "</wsdp:Types><wsdp:ServiceId>uri:print</wsdp:ServiceId></wsdp:Hosted>",
          urlOn(advertisedHost(), "/WSD/Print"));
    if (opt_.ScannerService)
      hosted += fmt::format(
          "<wsdp:Hosted><wsa:EndpointReference><wsa:Address>{}</wsa:Address></wsa:EndpointReference>"
          "<wsdp:Types>wscn:ScannerServiceType</wsdp:Types><wsdp:ServiceId>uri:scan</wsdp:ServiceId></wsdp:Hosted>",
          urlOn(advertisedHost(), opt_.ScanPath));
    std::string body = fmt::format(
        "<wsx:Metadata><wsx:MetadataSection Dialect=\"http://schemas.xmlsoap.org/ws/2006/02/devprof/ThisModel\">"
        "<wsdp:ThisModel><wsdp:Manufacturer>{}</wsdp:Manufacturer><wsdp:ModelName>{}</wsdp:ModelName>"
        "</wsdp:ThisModel></wsx:MetadataSection>"
        "<wsx:MetadataSection Dialect=\"http://schemas.xmlsoap.org/ws/2006/02/devprof/ThisDevice\">"
        "<wsdp:ThisDevice><wsdp:FriendlyName>{}</wsdp:FriendlyName><wsdp:SerialNumber>{}</wsdp:SerialNumber>"
        "</wsdp:ThisDevice></wsx:MetadataSection>"
        "<wsx:MetadataSection Dialect=\"http://schemas.xmlsoap.org/ws/2006/02/devprof/Relationship\">"
        "<wsdp:Relationship Type=\"http://schemas.xmlsoap.org/ws/2006/02/devprof/host\"><wsdp:Host>"
        "<wsa:EndpointReference><wsa:Address>urn:uuid:{}</wsa:Address></wsa:EndpointReference></wsdp:Host>{}"
        "</wsdp:Relationship></wsx:MetadataSection></wsx:Metadata>",
        protocol::EscapeXML(opt_.Manufacturer), protocol::EscapeXML(opt_.Model), protocol::EscapeXML(opt_.FriendlyName),
        protocol::EscapeXML(opt_.Serial), uuid_, hosted);
    return soap(200, envelope(protocol::kWSTransferGetResponseAction, relatesTo, body));
  }

  std::vector<std::string> colorList() const {
    std::vector<std::string> out;
    std::string cur;
    // The added blank ends the last word, so it is stored by the same branch as the others. Runs
    // of blanks give no empty entries: "RGB24  Grayscale8" yields two. createJob() relies on that
    // when a ticket names no colour.
    for (char c : opt_.ColorEntries + " ") {
      if (c == ' ') {
        if (!cur.empty()) out.push_back(cur);
        cur.clear();
      } else {
        cur += c;
      }
    }
    return out;
  }
  std::string colorEntries() const {
    std::string s;
    for (const auto& e : colorList()) s += "<wscn:ColorEntry>" + protocol::EscapeXML(e) + "</wscn:ColorEntry>";
    return s;
  }

  // The resolution list of one input: widths and, as devices send them, the same heights.
  std::string resolutions(std::string_view standardName) const {
    std::string widths, heights;
    size_t i = 0;
    const std::string& list = opt_.Resolutions;
    // For "300 600" the first pass has i = 0 and j = 3 and takes 300. The second has i = 4, finds
    // no blank, sets j to 7 and takes 600, after which i = 8 ends the loop. Doubled or leading
    // blanks give j == i and add nothing.
    while (i < list.size()) {
      size_t j = list.find(' ', i);
      if (j == std::string::npos) j = list.size();
      if (j > i) {
        std::string v = protocol::EscapeXML(list.substr(i, j - i));
        widths += "<wscn:Width>" + v + "</wscn:Width>";
        heights += "<wscn:Height>" + v + "</wscn:Height>";
      }
      i = j + 1;
    }
    std::string_view name = opt_.PlainResolutions ? std::string_view("Resolutions") : standardName;
    return fmt::format("<wscn:{0}><wscn:Widths>{1}</wscn:Widths><wscn:Heights>{2}</wscn:Heights></wscn:{0}>", name,
                       widths, heights);
  }

  Response elements(const std::string& relatesTo) const {
    // The fault wins over a replay, and a replay wins over the generated answer. Replayed text is
    // sent without a new envelope, so its RelatesTo is whatever was recorded and does not match
    // the request.
    if (opt_.ElementsFault) return fault(relatesTo, "ServerErrorInternalError", "Scanner elements unavailable");
    if (!opt_.ReplayElements.empty()) return soap(200, opt_.ReplayElements);
    std::string config;
    if (opt_.Platen)
      config += fmt::format(
          "<wscn:Platen><wscn:PlatenColor>{}</wscn:PlatenColor>"
          "<wscn:PlatenMinimumSize><wscn:Width>100</wscn:Width><wscn:Height>100</wscn:Height></wscn:PlatenMinimumSize>"
          "<wscn:PlatenMaximumSize><wscn:Width>{}</wscn:Width><wscn:Height>{}</wscn:Height></wscn:PlatenMaximumSize>"
          "{}</wscn:Platen>",
          colorEntries(), opt_.PlatenWidth, opt_.PlatenHeight, resolutions("PlatenResolutions"));
    // Leaving ADFSupportsDuplex out differs from writing false: with DuplexElement off, a client
    // has to cope with not being told.
    if (opt_.Adf)
      config += fmt::format(
          "<wscn:ADF>{}<wscn:ADFFront><wscn:ADFColor>{}</wscn:ADFColor>"
          "<wscn:ADFMaximumSize><wscn:Width>{}</wscn:Width><wscn:Height>{}</wscn:Height></wscn:ADFMaximumSize>"
          "{}</wscn:ADFFront></wscn:ADF>",
          opt_.DuplexElement
              ? fmt::format("<wscn:ADFSupportsDuplex>{}</wscn:ADFSupportsDuplex>", opt_.Duplex ? "true" : "false")
              : std::string(),
          colorEntries(), opt_.AdfWidth, opt_.AdfHeight, resolutions("ADFResolutions"));
    std::string body = fmt::format(
        "<wscn:GetScannerElementsResponse><wscn:ScannerElements>"
        "<wscn:ElementData Name=\"wscn:ScannerDescription\" Valid=\"true\"><wscn:ScannerDescription>"
        "<wscn:ScannerName>{}</wscn:ScannerName></wscn:ScannerDescription></wscn:ElementData>"
        "<wscn:ElementData Name=\"wscn:ScannerConfiguration\" Valid=\"true\"><wscn:ScannerConfiguration>"
        "<wscn:DeviceSettings><wscn:FormatsSupported><wscn:FormatValue>jfif</wscn:FormatValue>"
        "</wscn:FormatsSupported></wscn:DeviceSettings>{}</wscn:ScannerConfiguration></wscn:ElementData>"
        "<wscn:ElementData Name=\"wscn:ScannerStatus\" Valid=\"true\"><wscn:ScannerStatus>"
        "<wscn:ScannerState>{}</wscn:ScannerState></wscn:ScannerStatus></wscn:ElementData>"
        "</wscn:ScannerElements></wscn:GetScannerElementsResponse>",
        protocol::EscapeXML(opt_.FriendlyName), config, protocol::EscapeXML(opt_.State));
    return soap(200, envelope(std::string(protocol::kNsWSScan) + "/GetScannerElementsResponse", relatesTo, body));
  }

  // Checks run from the outside in: the fixed CreateFault first, then warm-up, then the ticket's
  // contents. A job is stored only when all of them pass, so a refused request uses up no job id.
  Response createJob(const Request& r, const std::string& relatesTo) {
    if (opt_.CreateFault == "busy") return fault(relatesTo, "ServerErrorNotAcceptingJobs", "The scanner is busy");
    if (opt_.CreateFault == "jam") return fault(relatesTo, "ServerErrorNotAcceptingJobs", "Paper jam in the scanner");
    if (opt_.CreateFault == "invalid") return fault(relatesTo, "ClientErrorInvalidArgs", "Ticket not accepted");
    // A success reply without a token, for which no job is stored. A client that goes on to
    // RetrieveImage anyway gets ClientErrorJobIdNotFound.
    if (opt_.CreateFault == "notoken")
      return soap(200, envelope(std::string(protocol::kNsWSScan) + "/CreateScanJobResponse", relatesTo,
                                "<wscn:CreateScanJobResponse><wscn:JobId>9</wscn:JobId></wscn:CreateScanJobResponse>"));
    {
      std::lock_guard<std::mutex> lk(mu_);
      // Counts refusals over the device's life, not per client. With WarmUpFaults = 2 the first
      // two requests to get this far are refused and the third goes on to the ticket checks. Test
      // and increment share the lock, so parallel requests cannot be refused more often than
      // asked.
      if (warmUps_ < opt_.WarmUpFaults) {
        ++warmUps_;
        return fault(relatesTo, "ServerErrorNotAcceptingJobs", "Calibrating: the scanner is preparing");
      }
    }
    // A plain text search of the request, so either name counts wherever it stands and whatever
    // its prefix. A client passes by sending the ticket again without both.
    bool full = r.Body.find("MustHonor") != std::string::npos || r.Body.find("ScanRegion") != std::string::npos;
    if (opt_.RefuseFullTicket && full) return fault(relatesTo, "ClientErrorInvalidArgs", "Unsupported ScanTicket");
    if (opt_.RequireJobInformation && XMLFirst(r.Body, "JobInformation").empty())
      return fault(relatesTo, "ClientErrorInvalidArgs", "Invalid arguments");
    auto colors = colorList();
    // The match is exact, including case. An empty value is refused as well, because colorList()
    // holds no empty entries.
    if (std::find(colors.begin(), colors.end(), XMLFirst(r.Body, "ColorProcessing")) == colors.end())
      return fault(relatesTo, "ClientErrorInvalidArgs", "ColorProcessing not supported");
    std::string source = XMLFirst(r.Body, "InputSource");
    std::string images = XMLFirst(r.Body, "ImagesToTransfer");
    Job j;
    j.token = "tok-" + core::NewUUID().substr(0, 8);
    j.feeder = source == "ADF" || source == "ADFDuplex";
    // Duplex needs both the ticket and the device to agree. With FeederPages = 3, an ADFDuplex
    // ticket gives 6 images on a duplex device and 3 otherwise. A source other than ADF or
    // ADFDuplex is treated as the flatbed and gives one.
    bool duplex = source == "ADFDuplex" && opt_.Duplex;
    j.total = j.feeder ? opt_.FeederPages * (duplex ? 2 : 1) : 1;
    int id;
    {
      std::lock_guard<std::mutex> lk(mu_);
      // Ids start at 1, which leaves 0 free for retrieve() to use for an id it cannot parse.
      id = ++nextJob_;
      jobs_[id] = j;
    }
    // The reply tells the client what will really be scanned. An option overrides the value
    // outright; otherwise the request is echoed, except that ADFDuplex becomes ADF on a one-sided
    // device. A ticket without ImagesToTransfer is answered with 0.
    std::string finalSource = opt_.FinalInputSource.empty() ? source : opt_.FinalInputSource;
    if (opt_.FinalInputSource.empty() && source == "ADFDuplex" && !duplex) finalSource = "ADF";
    std::string finalImages = opt_.FinalImages.empty() ? (images.empty() ? "0" : images) : opt_.FinalImages;
    std::string body = fmt::format(
        "<wscn:CreateScanJobResponse><wscn:JobId>{}</wscn:JobId><wscn:JobToken>{}</wscn:JobToken>"
        "<wscn:ImageInformation><wscn:MediaFrontImageInfo><wscn:PixelsPerLine>{}</wscn:PixelsPerLine>"
        "</wscn:MediaFrontImageInfo></wscn:ImageInformation><wscn:DocumentFinalParameters>"
        "<wscn:Format>jfif</wscn:Format><wscn:ImagesToTransfer>{}</wscn:ImagesToTransfer>"
        "<wscn:InputSource>{}</wscn:InputSource></wscn:DocumentFinalParameters></wscn:CreateScanJobResponse>",
        id, j.token, opt_.PageWidth, protocol::EscapeXML(finalImages), protocol::EscapeXML(finalSource));
    return soap(200, envelope(std::string(protocol::kNsWSScan) + "/CreateScanJobResponse", relatesTo, body));
  }

  // Renders one page and packs it as ImageMode says. Reads only options and its arguments, so
  // retrieve() can call it without holding the lock.
  Response image(int page, const std::string& relatesTo) const {
    std::string jpeg = MakePageJPEG(page, opt_.PageWidth, opt_.PageHeight);
    // The rubbish has the length of the real JPEG, so only the content gives it away, not the
    // size.
    if (opt_.Faults.GarbagePage == page) jpeg = GarbageBytes(jpeg.size(), page);
    std::string soapPart = envelope(std::string(protocol::kNsWSScan) + "/RetrieveImageResponse", relatesTo,
                                    "<wscn:RetrieveImageResponse><wscn:ScanData><xop:Include "
                                    "xmlns:xop=\"http://www.w3.org/2004/08/xop/include\" href=\"cid:image\"/>"
                                    "</wscn:ScanData></wscn:RetrieveImageResponse>");
    Response r;
    r.Status = 200;
    if (opt_.ImageMode == "bare") {
      r.Headers = {{"Content-Type", opt_.BareContentType}};
      r.Body = std::move(jpeg);
    } else if (opt_.ImageMode == "embedded") {
      r.Headers = {{"Content-Type", "application/soap+xml; charset=utf-8"}};
      // Puts the raw JPEG bytes into the middle of the envelope text, so the reply is not
      // well-formed XML although its Content-Type says SOAP. A client has to find the image by its
      // bytes.
      r.Body = soapPart.substr(0, soapPart.size() / 2) + jpeg + soapPart.substr(soapPart.size() / 2);
    } else {
      // Any other mode, misspelt ones included, ends up here; "octet" changes only the type of the
      // image part. The cid:image reference in the SOAP part has to match the Content-ID of the
      // second part, and start has to match that of the first.
      const std::string boundary = "uuid:" + core::NewUUID();
      std::string partType = opt_.ImageMode == "octet" ? "application/octet-stream" : "image/jpeg";
      r.Headers = {{"Content-Type", fmt::format("multipart/related; type=\"application/xop+xml\"; "
                                                "boundary=\"{}\"; start=\"<soap>\"; start-info=\"application/soap+xml\"",
                                                boundary)}};
      r.Body = fmt::format(
          "--{0}\r\nContent-Type: application/xop+xml; type=\"application/soap+xml\"; charset=UTF-8\r\n"
          "Content-Transfer-Encoding: binary\r\nContent-ID: <soap>\r\n\r\n{1}\r\n"
          "--{0}\r\nContent-Type: {2}\r\nContent-Transfer-Encoding: binary\r\nContent-ID: <image>\r\n\r\n",
          boundary, soapPart, partType);
      r.Body += jpeg;
      // The line break before the closing boundary belongs to the delimiter in MIME, so a parser
      // that follows the rules gets the JPEG back without extra bytes.
      r.Body += fmt::format("\r\n--{}--\r\n", boundary);
    }
    // Cutting comes last, so it applies to the finished body in every image mode. If both options
    // name the same page, the drop wins.
    if (opt_.Faults.DropMidPage == page) return std::move(r).CutHalfWay(Response::Mode::CutAndDrop);
    if (opt_.Faults.StallMidPage == page) return std::move(r).CutHalfWay(Response::Mode::CutAndHang);
    return r;
  }

  Response retrieve(const Request& r, const std::string& relatesTo) {
    int id = 0;
    try {
      // std::stoi throws on empty, non-numeric or oversized text. id then stays 0, which is never
      // issued, so the request ends in the unknown-job fault below.
      id = std::stoi(XMLFirst(r.Body, "JobId"));
    } catch (...) {
    }
    std::string token = XMLFirst(r.Body, "JobToken");
    int page;
    {
      std::lock_guard<std::mutex> lk(mu_);
      auto it = jobs_.find(id);
      // A wrong token gets the same answer as an unknown id, so a client must send back both
      // values from the create reply.
      if (it == jobs_.end() || it->second.token != token)
        return fault(relatesTo, "ClientErrorJobIdNotFound", "Unknown job");
      Job& j = it->second;
      // Tested before the page is counted, so every retry for that page hangs too. The default 0
      // never matches because delivered + 1 is at least 1. In a job of 3 pages, HangAtPage = 4
      // hangs the request after the last page instead of following EndMode.
      if (opt_.HangAtPage == j.delivered + 1) return Response::Hang();
      if (j.delivered >= j.total) {
        if (opt_.EndMode == "silence") return Response::Hang();
        if (opt_.EndMode == "drop") return Response::Drop();
        if (opt_.EndMode == "short") {
          Response e;
          e.Status = 200;
          return e;
        }
        if (opt_.EndMode == "error") return fault(relatesTo, "ServerErrorInternalError", "Internal error");
        return fault(relatesTo, "ClientErrorNoImagesAvailable", "No images available");
      }
      // The page counts as delivered before it is built or sent, so a client that repeats a
      // request after a broken transfer gets the next page, not the same one. Reading and raising
      // the counter under one lock gives parallel requests different pages.
      page = ++j.delivered;
    }
    return image(page, relatesTo);
  }

  // Entry point for every HTTP request. It is logged before any decision, so requests that are
  // left hanging or answered with 404 show up in the log as well.
  Response handle(const Request& r) {
    log_.Add(r);
    if (opt_.AnswerNothing) return Response::Hang();
    if (r.Method != "POST") return Response{404, {}, "", Response::Mode::Reply};
    std::string action = XMLFirst(r.Body, "Action");
    std::string relatesTo = XMLFirst(r.Body, "MessageID");
    // Compares only the end of the action, so the scan operations match under any namespace. The
    // leading slash in op makes it a whole last segment. The size test has to come first, since
    // the unsigned subtraction would wrap for a shorter action.
    auto is = [&](std::string_view op) {
      return action.size() >= op.size() && action.compare(action.size() - op.size(), op.size(), op) == 0;
    };
    if (r.Path == opt_.DevicePath && action == protocol::kWSTransferGetAction) {
      // Simulates a device that insists on being addressed by its uuid, which a client learns from
      // the probe answer. One that puts the HTTP URL into To is refused.
      if (opt_.RequireEndpointTo && XMLFirst(r.Body, "To") != "urn:uuid:" + uuid_)
        return fault(relatesTo, "DestinationUnreachable", "No route can be determined to reach the destination");
      return metadata(relatesTo);
    }
    // With ScanServiceAnswers off, requests for the scan path drop through to the 404, even though
    // the metadata may still list the service.
    if (r.Path == opt_.ScanPath && opt_.ScanServiceAnswers) {
      if (is("/GetScannerElements")) return elements(relatesTo);
      if (is("/CreateScanJob")) return createJob(r, relatesTo);
      if (is("/RetrieveImage")) return retrieve(r, relatesTo);
      if (is("/CancelJob")) {
        if (opt_.HangCancelJob) return Response::Hang();
        return soap(200, envelope(std::string(protocol::kNsWSScan) + "/CancelJobResponse", relatesTo,
                                  "<wscn:CancelJobResponse/>"));
      }
    }
    return Response{404, {}, "", Response::Mode::Reply};
  }

  std::string address_;
  WSDDeviceOptions opt_;
  std::string uuid_;
  std::unique_ptr<HTTPServer> server_;
  std::unique_ptr<WSDiscoveryResponder> discovery_;
  RequestLog discoveryLog_;
  // Guards nextJob_, warmUps_ and jobs_. The options, address and uuid are not changed after
  // construction and are read without it.
  std::mutex mu_;
  int nextJob_ = 0;
  int warmUps_ = 0;
  std::map<int, Job> jobs_;
};

}  // namespace

// Keeps the concrete type until Start() has run, because Start() is not part of the WSDDevice
// interface. On failure the half-started device is destroyed here, and its destructor stops
// whatever was already running.
core::Result<std::unique_ptr<WSDDevice>> StartWSDDevice(const std::string& address, const WSDDeviceOptions& opt) {
  auto d = std::make_unique<WSDDeviceImpl>(address, opt);
  if (auto st = d->Start(); !st.ok()) return st.error();
  return std::unique_ptr<WSDDevice>(std::move(d));
}

}  // namespace pelorix::devsim
