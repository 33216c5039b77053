/*
 * Imitates an eSCL scanner over HTTP, misbehaviour included. StartESCLDevice creates the device
 * and an HTTPServer, whose connection threads call handle() for each request. handle() logs the
 * request and routes it: capabilities and status come back as XML, a POST creates a Job, and
 * repeated GETs of NextDocument walk that job through its due refusals, its pages and its end.
 * Hangs, cuts and streamed bodies are only marked in the Response, and the server carries them
 * out. Job state and counters are shared between threads under mu_, while the options stay
 * unchanged after construction.
 */
#include "devsim/escl_device.h"

#include "devsim/http_server.h"
#include "devsim/jpeg_page.h"
#include "protocol/xml.h"

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <map>
#include <mutex>
#include <thread>

namespace pelorix::devsim {

namespace {

// Progress of one scan job, read and changed under mu_ once it is in jobs_. DELETE only sets the
// deleted flag, so an entry stays in the map for the life of the device.
struct Job {
  bool feeder = false;
  bool colorOffered = true;  // the job's ColorMode is one the capabilities list
  int notFoundLeft = 0;      // 404 answers still due before the job is set up
  // Set when a page is ready to send; it is compared only when delivered is above 0, so the
  // initial value plays no part.
  std::chrono::steady_clock::time_point lastPage{};
  int total = 0;       // pages this job delivers
  int delivered = 0;
  int busyLeft = 0;    // 503 answers still due before the next page
  bool deleted = false;
};

class ESCLDeviceImpl : public ESCLDevice {
 public:
  ESCLDeviceImpl(std::string address, ESCLDeviceOptions opt) : address_(std::move(address)), opt_(std::move(opt)) {}
  // The server's threads use jobs_ and mu_, which are declared after server_ and so destroyed
  // before it. Stopping here joins those threads while the members still exist.
  ~ESCLDeviceImpl() override { Stop(); }

  // The handler captures this, so the object must keep its address for as long as the server runs;
  // holding it in a unique_ptr sees to that.
  core::Status Start() {
    auto s = HTTPServer::Start(address_, opt_.Port, opt_.TLS, [this](const Request& r) { return handle(r); });
    if (!s.ok()) return s.error();
    server_ = std::move(*s);
    return core::OK();
  }

  // The server object is kept after stopping, so Port() and BaseURL() still give the address it
  // had.
  void Stop() override {
    if (server_) server_->Stop();
  }
  uint16_t Port() const override { return server_ ? server_->Port() : 0; }
  std::string BaseURL() const override { return hostURL() + opt_.BasePath; }
  std::string Describe() const override {
    return fmt::format("eSCL device {} ({} pages in the feeder)", BaseURL(), opt_.FeederPages);
  }

 private:
  std::string hostURL() const {
    std::string scheme = opt_.TLS ? "https" : "http";
    uint16_t p = Port();
    bool dflt = (!opt_.TLS && p == 80) || (opt_.TLS && p == 443);
    return dflt ? fmt::format("{}://{}", scheme, address_) : fmt::format("{}://{}:{}", scheme, address_, p);
  }

  static Response xml(int status, std::string body) {
    Response r;
    r.Status = status;
    r.Headers = {{"Content-Type", "text/xml"}};
    r.Body = std::move(body);
    return r;
  }
  static Response status(int code) {
    Response r;
    r.Status = code;
    return r;
  }

  std::string resolutionsXML() const {
    std::string s = "<scan:SupportedResolutions><scan:DiscreteResolutions>";
    for (int r : opt_.Resolutions)
      s += fmt::format(
          "<scan:DiscreteResolution><scan:XResolution>{0}</scan:XResolution><scan:YResolution>{0}</scan:YResolution>"
          "</scan:DiscreteResolution>",
          r);
    return s + "</scan:DiscreteResolutions></scan:SupportedResolutions>";
  }

  std::string colorModesXML() const {
    std::string s;
    for (const auto& m : opt_.ColorModes) s += "<scan:ColorMode>" + m + "</scan:ColorMode>";
    return s;
  }

  // Platen, simplex and duplex feeder share this fragment, so they differ only in the maximum size
  // passed in and offer the same colour modes and resolutions.
  std::string inputCaps(int w, int h) const {
    return fmt::format(
        "<scan:MinWidth>16</scan:MinWidth><scan:MaxWidth>{}</scan:MaxWidth><scan:MinHeight>16</scan:MinHeight>"
        "<scan:MaxHeight>{}</scan:MaxHeight><scan:SettingProfiles><scan:SettingProfile><scan:ColorModes>"
        "{}</scan:ColorModes><scan:DocumentFormats>"
        "<pwg:DocumentFormat>image/jpeg</pwg:DocumentFormat></scan:DocumentFormats>{}</scan:SettingProfile>"
        "</scan:SettingProfiles>",
        w, h, colorModesXML(), resolutionsXML());
  }

  std::string capabilities() const {
    std::string s =
        "<?xml version=\"1.0\" encoding=\"UTF-8\"?>"
        "<scan:ScannerCapabilities xmlns:scan=\"http://schemas.hp.com/imaging/escl/2011/05/03\" "
        "xmlns:pwg=\"http://www.pwg.org/schemas/2010/12/sm\">"
        "<pwg:Version>2.63</pwg:Version>";
    s += fmt::format("<pwg:MakeAndModel>{}</pwg:MakeAndModel><pwg:SerialNumber>{}</pwg:SerialNumber>",
                     opt_.MakeAndModel, opt_.Serial);
    if (opt_.Platen)
      s += "<scan:Platen><scan:PlatenInputCaps>" + inputCaps(opt_.PlatenMaxWidth, opt_.PlatenMaxHeight) +
           "</scan:PlatenInputCaps></scan:Platen>";
    // The duplex block is nested in the feeder element, so the Duplex option adds nothing here
    // when Adf is off.
    if (opt_.Adf) {
      s += "<scan:Adf><scan:AdfSimplexInputCaps>" + inputCaps(opt_.AdfMaxWidth, opt_.AdfMaxHeight) +
           "</scan:AdfSimplexInputCaps>";
      if (opt_.Duplex)
        s += "<scan:AdfDuplexInputCaps>" + inputCaps(opt_.AdfMaxWidth, opt_.AdfMaxHeight) + "</scan:AdfDuplexInputCaps>";
      s += "<scan:FeederCapacity>50</scan:FeederCapacity></scan:Adf>";
    }
    return s + "</scan:ScannerCapabilities>";
  }

  std::string scannerStatus() {
    std::string state = "Idle", adf = "ScannerAdfLoaded";
    {
      std::lock_guard<std::mutex> lk(mu_);
      // Any job not deleted can change the answer. It reads Processing while such a job has
      // delivered no page and the device is set to answer early requests with 404; the feeder
      // reads empty only while falseEmpty_ is set by nextDocument().
      for (const auto& [id, j] : jobs_) {
        if (j.deleted) continue;
        if (opt_.NotFoundBeforeFirst > 0 && j.delivered == 0) state = "Processing";
        if (falseEmpty_) adf = "ScannerAdfEmpty";
      }
    }
    return "<?xml version=\"1.0\" encoding=\"UTF-8\"?><scan:ScannerStatus "
           "xmlns:scan=\"http://schemas.hp.com/imaging/escl/2011/05/03\" "
           "xmlns:pwg=\"http://www.pwg.org/schemas/2010/12/sm\"><pwg:Version>2.63</pwg:Version>"
           "<pwg:State>" + state + "</pwg:State><scan:AdfState>" + adf + "</scan:AdfState></scan:ScannerStatus>";
  }

  std::string pageBody(int page) const {
    // Fixed bytes win over PageFormat. A format that matches none of the names below falls through
    // to a generated JPEG, which is how "jpeg" itself works.
    if (!opt_.PageBytes.empty()) return opt_.PageBytes;
    if (opt_.PageFormat == "empty") return "";
    if (opt_.PageFormat == "pdf")
      return "%PDF-1.4\n%\xE2\xE3\xCF\xD3\n1 0 obj << /Type /Catalog /Pages 2 0 R >> endobj\n"
             "2 0 obj << /Type /Pages /Kids [] /Count 0 >> endobj\ntrailer << /Root 1 0 R >>\n%%EOF\n";
    if (opt_.PageFormat == "html")
      return "<!DOCTYPE html><html><head><title>Error</title></head><body><h1>Scanner error</h1>"
             "<p>The requested document is not available.</p></body></html>";
    return MakePageJPEG(page, opt_.PageWidth, opt_.PageHeight);
  }

  Response createJob(const Request& r) {
    if (opt_.RejectStatus) return status(opt_.RejectStatus);
    Job j;
    // A plain text search that looks for the end of the element's content, so it works whatever
    // namespace prefix the client uses. Any request without "Feeder<" counts as a platen job.
    j.feeder = r.Body.find("Feeder<") != std::string::npos;
    // A simplex device takes a duplex request and scans one side of each sheet.
    bool duplex = opt_.Duplex && r.Body.find("Duplex>true<") != std::string::npos;
    // With three sheets in the feeder, a duplex job delivers 6 pages and a simplex one 3; a platen
    // job always delivers 1.
    j.total = j.feeder ? opt_.FeederPages * (duplex ? 2 : 1) : 1;
    j.busyLeft = opt_.BusyBeforePage;
    j.notFoundLeft = opt_.NotFoundBeforeFirst;
    std::string mode = protocol::XMLFirst(r.Body, "ColorMode");
    j.colorOffered = std::find(opt_.ColorModes.begin(), opt_.ColorModes.end(), mode) != opt_.ColorModes.end();
    int id;
    {
      std::lock_guard<std::mutex> lk(mu_);
      // The counter belongs to the device, not to a job, and is never reset. With BusyOnCreate = 2
      // the first two posts get 503 and the third is accepted as job 1, because a refused post
      // uses up no id.
      if (busyOnCreate_ < opt_.BusyOnCreate) {
        ++busyOnCreate_;
        return status(503);
      }
      id = ++nextJob_;
      jobs_[id] = j;
    }
    Response res = status(201);
    std::string path = fmt::format("{}/ScanJobs/{}", opt_.BasePath, id);
    // "path" has no branch of its own: any value not named here ends in the last branch and sends
    // the path without a host. "none" sends no Location header at all.
    if (opt_.Location == "bogus-host")
      res.Headers.push_back({"Location", fmt::format("http://127.0.0.254:{}{}", Port(), path)});
    else if (opt_.Location == "truncated-ipv6")
      res.Headers.push_back({"Location", fmt::format("http://[FD00:{}{}", Port(), path)});
    else if (opt_.Location == "relative") res.Headers.push_back({"Location", fmt::format("ScanJobs/{}", id)});
    else if (opt_.Location == "absolute") res.Headers.push_back({"Location", hostURL() + path});
    else if (opt_.Location != "none") res.Headers.push_back({"Location", path});
    return res;
  }

  // Answers one request for a job's next page. The order of the checks decides which answer wins:
  // set-up 404s, then the false 404 window, the end of the job, a hang, the 503s, and only then a
  // page. Each refusal leaves delivered alone, so the same page is still due on the next request.
  Response nextDocument(int id) {
    int page;
    bool colorOffered;
    {
      std::lock_guard<std::mutex> lk(mu_);
      auto it = jobs_.find(id);
      if (it == jobs_.end() || it->second.deleted) return status(404);
      Job& j = it->second;
      if (j.notFoundLeft > 0) {
        --j.notFoundLeft;
        return status(404);
      }
      auto now = std::chrono::steady_clock::now();
      // Tested before the end of the job, so a quick request after the last page also gets this
      // 404 rather than EndStatus. The first request outside the window clears falseEmpty_ again.
      if (opt_.FalseNotFoundWindowMs > 0 && j.delivered > 0 &&
          now - j.lastPage < std::chrono::milliseconds(opt_.FalseNotFoundWindowMs)) {
        falseEmpty_ = true;
        return status(404);
      }
      falseEmpty_ = false;
      if (j.delivered >= j.total) return status(opt_.EndStatus);
      // delivered + 1 is the page now due. As it does not advance, every further request for this
      // page hangs too.
      if (opt_.HangAtPage == j.delivered + 1) return Response::Hang();
      if (j.busyLeft > 0) {
        --j.busyLeft;
        return status(503);
      }
      // Refilling busyLeft makes the 503s return for each page: BusyBeforePage = 2 gives 503, 503,
      // page 1, 503, 503, page 2. None follow the last page, since the end is tested first.
      page = ++j.delivered;
      j.busyLeft = opt_.BusyBeforePage;
      colorOffered = j.colorOffered;
    }
    // Sleeps after mu_ is released, so status requests and other jobs are still answered during
    // the simulated scan.
    if (opt_.PageDelayMs > 0) std::this_thread::sleep_for(std::chrono::milliseconds(opt_.PageDelayMs));
    Response res;
    res.Status = 200;
    if (!opt_.PageContentType.empty()) res.Headers.push_back({"Content-Type", opt_.PageContentType});
    if (colorOffered) res.Body = pageBody(page);
    // Replaces the page with as many bytes as it had, so the length looks normal. This must come
    // before the cuts below, which work on the finished body.
    if (opt_.Faults.GarbagePage == page) res.Body = GarbageBytes(res.Body.size(), page);
    if (opt_.Faults.DropMidPage == page) res = std::move(res).CutHalfWay(Response::Mode::CutAndDrop);
    if (opt_.Faults.StallMidPage == page) res = std::move(res).CutHalfWay(Response::Mode::CutAndHang);
    // Set last, so streaming replaces a cut mode chosen above. A positive size is converted from
    // MiB, 5 becoming 5242880 bytes; a negative one becomes 0, which the server takes as a body
    // without end.
    if (opt_.PageBodyMiB != 0) {
      res.How = Response::Mode::Stream;
      res.StreamBytes = opt_.PageBodyMiB > 0 ? uint64_t(opt_.PageBodyMiB) << 20 : 0;
    }
    {
      std::lock_guard<std::mutex> lk(mu_);
      // Entries are never erased, so this finds the job even if it was deleted during the delay.
      // Taking the time here starts the false 404 window when the page is ready, not when it was
      // requested.
      jobs_[id].lastPage = std::chrono::steady_clock::now();
    }
    return res;
  }

  Response handle(const Request& r) {
    // Logged before routing, so requests that end in 404 are recorded as well.
    log_.Add(r);
    const std::string& base = opt_.BasePath;
    if (r.Method == "GET" && r.Path == base + "/ScannerCapabilities")
      return xml(200, opt_.ReplayCapabilities.empty() ? capabilities() : opt_.ReplayCapabilities);
    if (r.Method == "GET" && r.Path == base + "/ScannerStatus")
      return xml(200, opt_.ReplayStatus.empty() ? scannerStatus() : opt_.ReplayStatus);
    if (r.Method == "POST" && r.Path == base + "/ScanJobs") return createJob(r);
    std::string prefix = base + "/ScanJobs/";
    if (r.Path.rfind(prefix, 0) == 0) {
      // For "/eSCL/ScanJobs/7/NextDocument" rest is "7/NextDocument", idText is "7" and tail is
      // "/NextDocument".
      std::string rest = r.Path.substr(prefix.size());
      std::string idText = rest.substr(0, rest.find('/'));
      std::string tail = rest.size() > idText.size() ? rest.substr(idText.size()) : "";
      int id = 0;
      // std::stoi throws on empty or non-numeric text and on numbers too big for an int; all of
      // these become a 404.
      try {
        id = std::stoi(idText);
      } catch (...) {
        return status(404);
      }
      if (r.Method == "GET" && tail == "/NextDocument") return nextDocument(id);
      if (r.Method == "DELETE" && (tail.empty() || tail == "/")) {
        std::lock_guard<std::mutex> lk(mu_);
        auto it = jobs_.find(id);
        if (it == jobs_.end()) return status(404);
        it->second.deleted = true;
        return status(200);
      }
    }
    return status(404);
  }

  std::string address_;
  ESCLDeviceOptions opt_;
  std::unique_ptr<HTTPServer> server_;
  // Guards nextJob_, busyOnCreate_, falseEmpty_ and jobs_, since requests arrive on several
  // threads at once.
  std::mutex mu_;
  int nextJob_ = 0;
  int busyOnCreate_ = 0;
  bool falseEmpty_ = false;
  std::map<int, Job> jobs_;
};

}  // namespace

core::Result<std::unique_ptr<ESCLDevice>> StartESCLDevice(const std::string& address, const ESCLDeviceOptions& opt) {
  auto d = std::make_unique<ESCLDeviceImpl>(address, opt);
  if (auto st = d->Start(); !st.ok()) return st.error();
  return std::unique_ptr<ESCLDevice>(std::move(d));
}

}  // namespace pelorix::devsim
