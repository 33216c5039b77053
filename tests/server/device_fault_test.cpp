// Hub jobs against simulated devices that break off a page, freeze half way through one, or
// send rubbish in its place. Whatever the device does, the job must end (with a Russian
// message, or as the protocol's own rule for a feeder that stops), within the protocol's time
// limits or promptly once cancelled; no part of a page may become a document page, the pages
// stored before the fault stay, and the hub goes on answering.
#include "server/hub_fixture.h"

#include "devsim/brother_device.h"
#include "devsim/escl_device.h"
#include "devsim/wsd_device.h"
#include "imgproc/imgproc.h"

#include <fstream>
#include <iterator>
#include <thread>

namespace pelorix::server::testing {
namespace {

// A simulated device of one kind with one page fault, and the profile that points at it.
struct Device {
  std::unique_ptr<devsim::RunningDevice> http;
  std::unique_ptr<devsim::BrotherDevice> brother;
  protocol::ScannerInfo profile;
  int pageHeight = 0;
  ~Device() {
    if (http) http->Stop();
    if (brother) brother->Stop();
  }
};

enum class Kind { ESCL, WSD, Brother };
enum class Fault { Drop, Stall, Garbage };

constexpr int kFeederPages = 3;

std::unique_ptr<Device> StartDevice(Kind kind, Fault fault, int page, const std::string& address) {
  auto d = std::make_unique<Device>();
  d->profile.ID = "prof_fault";
  d->profile.IP = address;
  d->profile.Name = "Сбойный сканер";
  d->profile.SupportsADF = true;
  d->profile.SupportsPlaten = true;
  devsim::PageFaults faults;
  (fault == Fault::Drop ? faults.DropMidPage : fault == Fault::Stall ? faults.StallMidPage : faults.GarbagePage) = page;
  if (kind == Kind::ESCL) {
    devsim::ESCLDeviceOptions o;
    o.Port = 0;
    o.Duplex = false;
    o.FeederPages = kFeederPages;
    o.Faults = faults;
    auto dev = devsim::StartESCLDevice(address, o);
    if (!dev.ok()) return nullptr;
    d->profile.HasESCL = true;
    d->profile.ESCLBaseURL = (*dev)->BaseURL();
    d->pageHeight = o.PageHeight;
    d->http = std::move(*dev);
  } else if (kind == Kind::WSD) {
    devsim::WSDDeviceOptions o;
    o.Port = 0;
    o.Discovery = false;
    o.Duplex = false;
    o.FeederPages = kFeederPages;
    o.Faults = faults;
    auto dev = devsim::StartWSDDevice(address, o);
    if (!dev.ok()) return nullptr;
    d->profile.HasWSD = true;
    d->profile.WSDScanURL = (*dev)->ScanURL();
    d->pageHeight = o.PageHeight;
    d->http = std::move(*dev);
  } else {
    devsim::BrotherDeviceOptions o;
    o.Address = address;
    o.Port = 0;
    o.ScanSource = 1;  // sheets in the feeder
    o.Pages = kFeederPages;
    o.PageHeight = 120;
    if (fault == Fault::Drop) o.DropMidPage = page;
    if (fault == Fault::Garbage) o.GarbagePage = page;
    o.StallMidPage = fault == Fault::Stall;  // the device's own stall is on its first page
    d->brother = std::make_unique<devsim::BrotherDevice>(o);
    if (!d->brother->Start()) return nullptr;
    d->profile.HasNative54921 = true;
    d->profile.NativePort = d->brother->Port();
    d->pageHeight = o.PageHeight;
  }
  return d;
}

// A hub whose queue runs the real protocol manager (not the demo executor).
struct ScanningHub {
  ScanningHub() : hub(config()) { *manager = hub.mgr; }
  HubConfig config() {
    HubConfig c;
    c.demo = false;
    c.executor = [m = manager](const core::Context& ctx, const protocol::ScannerInfo& info,
                               const protocol::ProgressCallbacks& cb, protocol::Logger*,
                               const protocol::ScanSettings& s) { return (*m)->Scan(ctx, info, s, cb); };
    return c;
  }
  std::optional<queue::Job> Job(const std::string& id) {
    for (auto& j : hub.q->Snapshot())
      if (j.ID == id) return j;
    return std::nullopt;
  }
  // Waits for the job to leave the active states; none when it is still active at the limit.
  std::optional<queue::Job> Finished(const std::string& id, std::chrono::seconds limit) {
    auto end = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < end) {
      auto j = Job(id);
      if (j && !j->Active()) return j;
      std::this_thread::sleep_for(50ms);
    }
    return std::nullopt;
  }
  std::shared_ptr<std::shared_ptr<protocol::Manager>> manager = std::make_shared<std::shared_ptr<protocol::Manager>>();
  Hub hub;
};

bool HasCyrillic(const std::string& s) {
  // Every Cyrillic letter of Russian is a two-byte UTF-8 sequence led by 0xD0 or 0xD1.
  return s.find('\xD0') != std::string::npos || s.find('\xD1') != std::string::npos;
}

struct Case {
  std::string name;
  Kind kind;
  Fault fault;
  int page;             // the page the device spoils
  std::string status;   // how the job ends: failed, completed (the protocol's own rule), cancelled
  std::string error;    // the start of the job's error text (failed jobs)
  int pagesKept;        // whole pages stored before the fault
};

void PrintTo(const Case& c, std::ostream* os) { *os << c.name; }

class DeviceFaults : public ::testing::TestWithParam<Case> {};

TEST_P(DeviceFaults, JobEndsCleanlyAndKeepsOnlyWholePages) {
  const Case& c = GetParam();
  auto dev = StartDevice(c.kind, c.fault, c.page, "127.0.4.90");
  ASSERT_TRUE(dev) << "cannot start the simulated device";
  ScanningHub h;
  h.hub.store->SaveProfile(dev->profile);

  auto sent = std::chrono::steady_clock::now();
  auto r = h.hub.Post("/api/queue/enqueue",
                      "{\"scannerId\":\"prof_fault\",\"docTitle\":\"Сбой\",\"settings\":{\"source\":\"adf\",\"dpi\":150}}");
  ASSERT_EQ(r.status, 201) << r.body;
  std::string id = core::ParseJson(r.body).value()["id"];

  if (c.fault == Fault::Stall && c.status == "cancelled") {
    // The device freezes half way through the page: the job waits on it, so the user cancels.
    auto end = std::chrono::steady_clock::now() + 20s;
    while (std::chrono::steady_clock::now() < end) {
      auto j = h.Job(id);
      if (j && j->Status == "running" && j->PagesScanned == c.page - 1) break;
      std::this_thread::sleep_for(50ms);
    }
    std::this_thread::sleep_for(1500ms);  // well inside the page now
    auto running = h.Job(id);
    ASSERT_TRUE(running && running->Status == "running") << "the stalled page must hold the job";
    auto cancel = h.hub.Post("/api/queue/cancel", fmt::format("{{\"jobId\":\"{}\"}}", id));
    ASSERT_EQ(cancel.status, 200) << cancel.body;
    sent = std::chrono::steady_clock::now();
  }

  // The limits are the protocols' own (35 s for a feeder's later WSD page) with room for a
  // loaded machine; a cancelled job must end within a few seconds.
  auto job = h.Finished(id, c.status == "cancelled" ? 15s : 90s);
  ASSERT_TRUE(job) << "the job still runs";
  auto took = std::chrono::steady_clock::now() - sent;
  EXPECT_EQ(job->Status, c.status) << job->Error;
  if (c.status == "failed") {
    EXPECT_EQ(job->Error.rfind(c.error, 0), 0u) << job->Error;
    EXPECT_TRUE(HasCyrillic(job->Error)) << job->Error;
    EXPECT_EQ(job->StatusMessage, "Ошибка сканирования");
  } else {
    EXPECT_EQ(job->Error, "");
  }
  if (c.status == "cancelled") EXPECT_LT(took, 10s);
  EXPECT_EQ(job->PagesScanned, c.pagesKept);

  // Only whole pages were stored, every one of them a complete image of the device's size.
  auto docs = h.hub.store->ListDocuments();
  int stored = 0;
  for (const auto& d : docs) {
    EXPECT_EQ(d.ID, job->TargetDocID);
    for (const auto& p : d.Pages) {
      ++stored;
      auto path = h.hub.store->GetPageFilePath(d.ID, p.ID, false);
      ASSERT_TRUE(path.ok());
      std::ifstream f(*path, std::ios::binary);
      std::string bytes((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
      auto img = imgproc::decodeImage(bytes);
      ASSERT_TRUE(img.ok()) << "page " << p.ID << " is not a whole image";
      EXPECT_EQ(p.Height, dev->pageHeight) << "page " << p.ID << " is cut short";
    }
  }
  EXPECT_EQ(stored, c.pagesKept);
  if (c.pagesKept == 0) EXPECT_TRUE(docs.empty()) << "a document without pages was left";

  // The hub still serves, and shows the outcome to everyone.
  auto st = h.hub.Get("/api/state");
  ASSERT_EQ(st.status, 200);
  auto state = core::ParseJson(st.body).value();
  bool shown = false;
  for (const auto& j : state["queue"]["jobs"])
    if (j["id"] == id) shown = j["status"] == c.status;
  EXPECT_TRUE(shown) << st.body.substr(0, 400);
}

// Page 2 of three unless the case is about the first page.
const std::vector<Case> kCases = {
    {"ESCLDropMidPage", Kind::ESCL, Fault::Drop, 2, "failed", "ошибка NextDocument", 1},
    {"ESCLDropFirstPage", Kind::ESCL, Fault::Drop, 1, "failed", "ошибка NextDocument", 0},
    {"ESCLGarbagePage", Kind::ESCL, Fault::Garbage, 2, "failed", "ошибка декодирования изображения", 1},
    {"ESCLStallMidPage", Kind::ESCL, Fault::Stall, 2, "cancelled", "", 1},
    {"WSDDropFirstPage", Kind::WSD, Fault::Drop, 1, "failed", "ошибка RetrieveImage", 0},
    // A feeder's later page that breaks off is the feeder's end by the protocol's rule.
    {"WSDDropMidPage", Kind::WSD, Fault::Drop, 2, "completed", "", 1},
    {"WSDGarbagePage", Kind::WSD, Fault::Garbage, 1, "failed", "ошибка декодирования изображения", 0},
    {"WSDStallMidPage", Kind::WSD, Fault::Stall, 2, "completed", "", 1},
    {"WSDStallFirstPage", Kind::WSD, Fault::Stall, 1, "cancelled", "", 0},
    {"BrotherDropMidPage", Kind::Brother, Fault::Drop, 2, "failed", "ошибка чтения потока 54921", 1},
    {"BrotherGarbagePage", Kind::Brother, Fault::Garbage, 2, "failed", "ошибка декодирования изображения", 1},
    {"BrotherStallMidPage", Kind::Brother, Fault::Stall, 1, "cancelled", "", 0},
};

INSTANTIATE_TEST_SUITE_P(AllModes, DeviceFaults, ::testing::ValuesIn(kCases),
                         [](const auto& info) { return info.param.name; });

}  // namespace
}  // namespace pelorix::server::testing
