// A Brother page's bytes past the spool bound go to a file in the page spool folder as the
// records arrive, and a page that grows past the cap (a device whose records never end) fails
// the scan, tells the device to stop and leaves no file. The bounds are lowered here; the hub
// test page_body_brother runs the real ones.
#include "protocol/brother54921.h"

#include "devsim/brother_device.h"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>

using namespace pelorix;
using namespace pelorix::protocol;
using devsim::BrotherDevice;
using devsim::BrotherDeviceOptions;
using namespace std::chrono_literals;

namespace {

namespace fs = std::filesystem;

// The first number is the most a page may hold in memory, 1 MiB; the second is the cap on a whole
// page, 6 MiB.
constexpr BrotherPageBounds kSmallBounds{size_t{1} << 20, size_t{6} << 20};

// Counts only the folder's own regular files, which is enough to see whether a page's file exists.
size_t filesIn(const fs::path& dir) {
  size_t n = 0;
  for (const auto& e : fs::directory_iterator(dir)) n += e.is_regular_file();
  return n;
}

BrotherTiming timing() {
  BrotherTiming t;
  t.PageEnded = 150ms;
  t.AfterRequest = 400ms;
  t.AfterByte = 5s;
  t.Session = 10s;
  return t;
}

// The file count has to be taken inside the page callback, because a spooled file disappears with
// its page.
struct Outcome {
  ScanResult res;
  std::vector<ScannedPage> pages;
  size_t filesDuringDelivery = 0;
};

// The spool folder is a setting outside the fixture, so it is set before a test and cleared after
// it. dev_ keeps the last device alive after scan returns, so a test can still ask for its page
// bytes and commands; the next scan replaces it.
class BrotherPageBody : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() /
           ("pelorix-brspool-" + std::to_string(std::chrono::steady_clock::now().time_since_epoch().count()));
    fs::create_directories(dir_);
    SetPageSpoolFolder(dir_.string());
  }
  void TearDown() override {
    // The setting is cleared before the folder is deleted, so that later tests do not spool into a
    // folder that is gone.
    SetPageSpoolFolder("");
    fs::remove_all(dir_);
  }

  // One flatbed job from a device of its own (127.0.3.host).
  Outcome scan(int host, int64_t bodyMiB, std::string colorMode = "color", BrotherDeviceOptions o = {}) {
    o.Address = "127.0.3." + std::to_string(host);
    o.Port = 0;
    // Large records keep their number low, and 65000 still fits a two-byte length, which ends at
    // 65535.
    o.ChunkSize = 65000;
    o.PageBodyMiB = bodyMiB;
    dev_ = std::make_unique<BrotherDevice>(o);
    EXPECT_TRUE(dev_->Start());
    ScannerInfo info;
    info.IP = o.Address;
    // The port is read back from the started device, not taken from the options.
    info.NativePort = dev_->Port();
    ScanSettings s;
    s.Source = "platen";
    s.DPI = 300;
    s.ColorMode = std::move(colorMode);
    Outcome r;
    ProgressCallbacks cb;
    cb.OnPage = [&](ScannedPage p) {
      r.filesDuringDelivery = filesIn(dir_);
      r.pages.push_back(std::move(p));
      return core::OK();
    };
    r.res = ScanBrotherNativeWithTiming(core::Context::Background(), info, cb, nullptr, s, timing(), kSmallBounds);
    return r;
  }

  fs::path dir_;
  std::unique_ptr<BrotherDevice> dev_;
};

TEST_F(BrotherPageBody, LargePagesAreSpooledByteForByteSmallOnesStayInMemory) {
  // The same 3 MiB page in memory (no folder) is the reference for the spooled one.
  SetPageSpoolFolder("");
  Outcome ref = scan(1, 3);
  ASSERT_FALSE(ref.res.Err) << ref.res.Err->Message();
  ASSERT_EQ(ref.pages.size(), 1u);
  ASSERT_EQ(ref.pages[0].Spooled, nullptr);
  // The reference and the small JPEG are taken now, because the next scan replaces the device.
  const std::string padded = ref.pages[0].Data;
  ASSERT_EQ(padded.size(), size_t{3} << 20);
  // FF D8 opens a JPEG and FF EF opens an application segment: the filler sits right after the
  // opening marker. The page therefore ends with the small JPEG minus its first two bytes, as
  // checked below.
  EXPECT_EQ(padded.substr(0, 4), "\xFF\xD8\xFF\xEF");
  const std::string jpeg = dev_->PageJPEG(1);
  EXPECT_EQ(padded.substr(padded.size() - (jpeg.size() - 2)), jpeg.substr(2));
  SetPageSpoolFolder(dir_.string());

  struct Case {
    int64_t mib;
    bool spooled;
  };
  int host = 2;
  // 3 MiB passes the bound and goes to a file. A page of exactly 1 MiB stays in memory, so the
  // bound itself still belongs to memory.
  for (const Case c : {Case{3, true}, Case{0, false}, Case{1, false}}) {
    {
      // The result lives only in this inner block; when it is destroyed the page's file must go
      // too, which the count after the block checks.
      Outcome r = scan(host++, c.mib);
      ASSERT_FALSE(r.res.Err) << c.mib << ": " << r.res.Err->Message();
      ASSERT_EQ(r.pages.size(), 1u) << c.mib;
      const ScannedPage& p = r.pages[0];
      EXPECT_EQ(p.Spooled != nullptr, c.spooled) << c.mib;
      EXPECT_EQ(r.filesDuringDelivery, c.spooled ? 1u : 0u) << c.mib << ": the page's file while it is delivered";
      if (c.mib == 3) {
        EXPECT_TRUE(p.Data.empty());
        // Compared as a bool so that a failure does not print two strings of 3 MiB.
        EXPECT_TRUE(p.Bytes() == padded) << "the spooled page is the page byte for byte";
      } else if (c.mib == 0) {
        EXPECT_EQ(p.Bytes(), dev_->PageJPEG(1));
      } else {
        EXPECT_EQ(p.Bytes().size(), size_t{1} << 20);
      }
      EXPECT_EQ(p.MimeType, "image/jpeg");
      EXPECT_EQ(p.UsedProtocol, "brother_native");
    }
    EXPECT_EQ(filesIn(dir_), 0u) << c.mib << ": the file goes with its page";
  }
}

// Black and white needs the image decoded and encoded again, so the result is a small page in
// memory. Its page is still held when the folder is counted, so the file went with the reduction
// and not with the page.
TEST_F(BrotherPageBody, ASpooledBlackAndWhitePageIsReducedFromItsFile) {
  Outcome r = scan(10, 3, "bw");
  ASSERT_FALSE(r.res.Err) << r.res.Err->Message();
  ASSERT_EQ(r.pages.size(), 1u);
  EXPECT_EQ(r.pages[0].Spooled, nullptr);
  EXPECT_EQ(r.pages[0].Data.substr(0, 2), "\xFF\xD8");
  EXPECT_LT(r.pages[0].Data.size(), size_t{1} << 20) << "the filler is gone with the re-encoding";
  EXPECT_EQ(filesIn(dir_), 0u);
}

TEST_F(BrotherPageBody, AnEndlessPageIsCutAtTheCapAndTheDeviceToldToStop) {
  struct Case {
    bool folder;
    int64_t mib;  // -1: no end
  };
  // A page that ends, but past the cap, first: without the cap it comes through whole.
  int host = 20;
  // The case without a folder shows that the cap also holds for a page kept in memory.
  for (const Case c : {Case{true, 10}, Case{true, -1}, Case{false, -1}}) {
    const bool folder = c.folder;
    SetPageSpoolFolder(folder ? dir_.string() : "");
    Outcome r = scan(host++, c.mib);
    ASSERT_TRUE(r.res.Err) << folder << " " << c.mib;
    // The 6 in the message follows from the cap in kSmallBounds and changes with it.
    EXPECT_EQ(r.res.Err->Message(), "ошибка чтения потока 54921: страница 1 от сканера больше 6 МиБ, приём прерван")
        << folder;
    EXPECT_FALSE(r.res.Err->Is(core::ErrorKind::DeviceState)) << "a broken device, not a state to report";
    EXPECT_EQ(r.res.Pages, 0);
    EXPECT_TRUE(r.pages.empty());
    // The scan can return before the device has read the command, hence the wait.
    EXPECT_TRUE(dev_->WaitForCommand("\x1bR", 5s)) << "the device is told to stop";
    EXPECT_EQ(filesIn(dir_), 0u) << folder << ": no file is left of the refused page";
  }
}

// A page whose image is only a part of what arrived (bytes after its end) is handed on as a
// file of exactly the image.
TEST_F(BrotherPageBody, ASpooledPageIsCutToItsImage) {
  class Mem : public Conn {
   public:
    explicit Mem(std::string in) : in_(std::move(in)) {}
    // Hands out as much as the caller asks for and ends with EOF; writes are accepted and dropped.
    core::Result<size_t> Read(char* buf, size_t n) override {
      if (pos_ >= in_.size()) return core::Error(std::string(kErrEOF));
      size_t take = std::min(n, in_.size() - pos_);
      std::memcpy(buf, in_.data() + pos_, take);
      pos_ += take;
      return take;
    }
    core::Status Write(std::string_view) override { return core::OK(); }
    void SetReadDeadline(Clock::time_point) override {}
    void SetWriteDeadline(Clock::time_point) override {}

   private:
    std::string in_;
    size_t pos_ = 0;
  };
  auto rec12 = [](std::string_view data) {
    std::string r = std::string("\x64\x44\x00\x01\x00\x84\x00\x00\x00\x00", 10);
    r.push_back(static_cast<char>(data.size() & 0xFF));
    r.push_back(static_cast<char>(data.size() >> 8));
    return r + std::string(data);
  };
  const std::string jpeg = BrotherDevice::MakeJPEG(64, 48, 3);
  // The 3000 bytes of filler alone exceed the spool bound of 1000 used below, so the page is
  // spooled whatever the size of the JPEG.
  const std::string body = jpeg + std::string(3000, 'J');
  std::string in;
  // Records carry 500 bytes each, sent as F4 01; substr shortens the last one to what remains.
  for (size_t off = 0; off < body.size(); off += 500) in += rec12(std::string_view(body).substr(off, 500));
  in += "\x81\x80";
  Mem m(in);
  BufReader r(m, 4096);
  ScanSettings s;
  s.Source = "platen";
  Normalize(s);
  std::vector<ScannedPage> pages;
  ProgressCallbacks cb;
  cb.OnPage = [&](ScannedPage p) {
    pages.push_back(std::move(p));
    return core::OK();
  };
  auto res = readBrotherStream(core::Context::Background(), m, r, cb, nullptr, s, timing(), BrotherPageBounds{1000, 1u << 20});
  ASSERT_FALSE(res.Err) << res.Err->Message();
  ASSERT_EQ(pages.size(), 1u);
  ASSERT_NE(pages[0].Spooled, nullptr);
  EXPECT_EQ(pages[0].Bytes(), jpeg);
  // The page is still held here, so one file is right: the longer one that took the arriving bytes
  // must not remain beside it.
  EXPECT_EQ(filesIn(dir_), 1u) << "only the image's file";
  // Dropping the last holder of the page removes its file.
  pages.clear();
  EXPECT_EQ(filesIn(dir_), 0u);
}

}  // namespace
