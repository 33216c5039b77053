/*
 * Checks the client for Brother's scan protocol on TCP port 54921 at three levels. The text and
 * lease parsers and the stream reader run over fixed bytes served by an in-memory connection;
 * probes and whole scans talk to a simulated device listening on loopback. For a scan, the device
 * options fix what the device will say, the device starts, the client runs with shortened time
 * limits, and the collected pages, error and statuses are compared with the device's own page
 * bytes and its list of received commands. Device tests share one port, so their host numbers must
 * not overlap.
 */
#include "protocol/brother54921.h"

#include "devsim/brother_device.h"
#include "imgproc/imgproc.h"

#include <gtest/gtest.h>

#include <thread>

using namespace pelorix;
using namespace pelorix::protocol;
using devsim::BrotherDevice;
using devsim::BrotherDeviceOptions;
using devsim::BrotherEnding;
using devsim::BrotherLeaseForm;
using devsim::BrotherRecordLayout;
using namespace std::chrono_literals;

namespace {

// A connection over fixed bytes, handed out in small pieces; then EOF (or time-outs).
class MemConn : public Conn {
 public:
  // The default piece of 7 bytes is shorter than a 12-byte record header, so headers and lines
  // arrive split over several reads and the buffered reader has to join them.
  explicit MemConn(std::string in, size_t piece = 7, bool timeoutAtEnd = false)
      : in_(std::move(in)), piece_(piece), timeoutAtEnd_(timeoutAtEnd) {}
  core::Result<size_t> Read(char* buf, size_t n) override {
    // The end of the input is an error, not a read of zero bytes. Its text decides whether the
    // code under test sees a closed connection or a silent one.
    if (pos_ >= in_.size()) return core::Error(timeoutAtEnd_ ? "read tcp: i/o timeout" : std::string(kErrEOF));
    size_t take = std::min({n, piece_, in_.size() - pos_});
    std::memcpy(buf, in_.data() + pos_, take);
    pos_ += take;
    return take;
  }
  // Everything the driver sends gathers in out, in order, so a test can compare the exact command
  // bytes afterwards.
  core::Status Write(std::string_view d) override {
    out += d;
    return core::OK();
  }
  void SetReadDeadline(Clock::time_point) override {}
  void SetWriteDeadline(Clock::time_point) override {}
  std::string out;

 private:
  std::string in_;
  size_t pos_ = 0, piece_;
  bool timeoutAtEnd_;
};

// Short limits let the tests that sit out a device's silence finish in a fraction of a second. A
// scan that has its last page waits PageEnded, asks for another page, then waits AfterRequest: 150
// + 400 = 550 ms here.
BrotherTiming fastTiming() {
  BrotherTiming t;
  t.ProbeSession = 2s;
  t.DocQuery = 300ms;
  t.PageEnded = 150ms;
  t.AfterRequest = 400ms;
  t.AfterByte = 3s;
  t.Session = 5s;
  return t;
}

// The device must outlive the scan made against it, so it travels together with the address the
// client needs.
struct Started {
  std::unique_ptr<BrotherDevice> dev;
  ScannerInfo info;
};

// Each test has a loopback address of its own (127.0.2.x).
Started startDevice(int host, BrotherDeviceOptions o) {
  // The port is the same for nearly all devices, so the address alone keeps them apart. A host
  // number used twice could make the second bind fail.
  o.Address = "127.0.2." + std::to_string(host);
  if (o.Port == 0) o.Port = kBrotherDefaultPort;
  Started s;
  s.dev = std::make_unique<BrotherDevice>(o);
  // EXPECT rather than ASSERT, because gtest's ASSERT macros return without a value and cannot
  // stand in a function that returns one.
  EXPECT_TRUE(s.dev->Start()) << "cannot bind " << o.Address << ":" << o.Port;
  s.info.IP = o.Address;
  s.info.NativePort = s.dev->Port();
  return s;
}

struct Run {
  ScanResult res;
  std::vector<ScannedPage> pages;
  std::vector<std::string> statuses;
};

// Runs one whole scan on the calling thread and returns what the callbacks gathered. OnPage
// accepts each page with OK; an error there would end the scan, which
// PageCallbackErrorStopsTheScan covers.
Run scan(const Started& s, ScanSettings st, core::Context ctx = core::Context::Background(),
         BrotherTiming t = fastTiming(), Logger* log = nullptr) {
  Run r;
  ProgressCallbacks cb;
  cb.OnStatus = [&](const std::string& x) { r.statuses.push_back(x); };
  cb.OnPage = [&](ScannedPage p) {
    r.pages.push_back(std::move(p));
    return core::OK();
  };
  r.res = ScanBrotherNativeWithTiming(ctx, s.info, cb, log, st, t);
  return r;
}

// Fields not set here keep their defaults, so the flatbed test's expected command also pins the
// default colour mode, brightness and contrast.
ScanSettings settings(std::string source, int dpi = 300, int maxPages = 0) {
  ScanSettings s;
  s.Source = std::move(source);
  s.DPI = dpi;
  s.MaxPages = maxPages;
  return s;
}

// Both the scan command and the request for a next page begin with ESC X; only the scan command
// carries R=. An empty result means that no scan was started, which the refusal tests rely on.
std::string scanCommandOf(const BrotherDevice& d) {
  for (const auto& c : d.Commands())
    if (c.rfind("\x1bX\n", 0) == 0 && c.find("R=") != std::string::npos) return c;
  return {};
}

// Tells a condition the user can clear, such as paper or a busy device, from a protocol or
// connection failure. Err is tested first because it is unset after a good scan.
bool isDeviceState(const ScanResult& r) { return r.Err && r.Err->Is(core::ErrorKind::DeviceState); }

}  // namespace

// Line feeds become single spaces, those at the ends vanish, and bytes outside printable ASCII are
// written as \x and two hex digits, so a command fits on one log line.
TEST(BrotherText, FormatEscCmdForLog) {
  EXPECT_EQ(formatEscCmdForLog("\x1bX\nR=300,300\nM=CGRAY\n\x80"), "\\x1bX R=300,300 M=CGRAY \\x80");
  EXPECT_EQ(formatEscCmdForLog("\n\n\x1bR\n"), "\\x1bR");
  EXPECT_EQ(brotherScanSourceText(2), "Планшет (в АПД нет бумаги)");
  EXPECT_EQ(brotherScanSourceText(9), "неизвестно (9)");
}

// A line may end with LF, with several CRs before it, or with the end of the input; only an input
// with no bytes at all is an error. An empty line is a valid answer and differs from that.
TEST(BrotherText, ReadASCIILine) {
  struct Case {
    std::string in;
    bool ok;
    std::string want;
  } cases[] = {
      {"+OK 200\r\nrest", true, "+OK 200"},
      {"last line", true, "last line"},
      {"\r\n", true, ""},
      {"a\r\r\n", true, "a"},
      {"", false, ""},
  };
  for (const auto& c : cases) {
    MemConn m(c.in);
    BufReader r(m, 16);
    auto line = readASCIILine(r);
    ASSERT_EQ(line.ok(), c.ok) << c.in;
    if (c.ok) {
      EXPECT_EQ(*line, c.want);
    }
  }
  // Three times the limit without a line feed: the reader stops at exactly kBrotherMaxLine bytes
  // and returns them as a line, so a peer that never ends its line cannot grow the buffer without
  // bound.
  MemConn endless(std::string(3 * kBrotherMaxLine, 'x'));
  BufReader r(endless, 4096);
  auto line = readASCIILine(r);
  ASSERT_TRUE(line.ok());
  EXPECT_EQ(line->size(), kBrotherMaxLine);
}

// The seven numbers are dpi across, dpi down, scan source, width in mm, width in pixels, height in
// mm and height in pixels. The answer may come as a text line or behind a length, and both must
// parse alike.
TEST(BrotherLease, LineAndLengthPrefixedAnswersAgree) {
  const std::string text = "300,300,1,215,2544,355,4200";
  // The prefixed form is a zero byte, then the length in two bytes, low byte first. The text has
  // 27 characters, so the answer starts 00 1B 00.
  std::string prefixed = std::string(1, '\0') + static_cast<char>(text.size()) + '\0' + text;
  // The third form has control bytes and spaces around the numbers, which the parser must drop.
  for (const std::string& in : {text + "\r\n", prefixed, "\x01 " + text + " \x7f\n"}) {
    MemConn m(in);
    BufReader r(m, 64);
    auto lease = queryBrotherLease(r, m, 300, "CGRAY", nullptr);
    ASSERT_TRUE(lease.ok()) << lease.error().Message();
    ASSERT_TRUE(lease->has_value());
    // Two steps: the outer value says the exchange worked, the inner one that the answer held a
    // lease.
    const brotherLease& l = **lease;
    EXPECT_EQ(l.DPIX, 300);
    EXPECT_EQ(l.ScanSource, 1);
    EXPECT_EQ(l.WidthMM, 215);
    EXPECT_EQ(l.WidthPx, 2544);
    EXPECT_EQ(l.HeightPx, 4200);
    EXPECT_EQ(m.out, "\x1bI\nR=300,300\nM=CGRAY\n\x80");
  }
}

TEST(BrotherLease, BadLengthsAndShortAnswers) {
  // 0 and 600 are both outside the accepted lengths. 600 is 0x0258, sent as 58 02, so the number
  // in the message also proves the byte order.
  for (int n : {0, 600}) {
    std::string in = std::string(1, '\0') + static_cast<char>(n & 0xFF) + static_cast<char>(n >> 8) + "1,2,3";
    MemConn m(in);
    BufReader r(m, 64);
    auto lease = queryBrotherLease(r, m, 200, "CGRAY", nullptr);
    ASSERT_FALSE(lease.ok());
    EXPECT_EQ(lease.error().Message(), "invalid lease length " + std::to_string(n));
  }
  // Six numbers are one too few. That is not an error but an empty lease, which lets the caller go
  // on without one.
  MemConn six("300,300,1,215,2544,355\n");
  BufReader r(six, 64);
  auto lease = queryBrotherLease(r, six, 200, "CGRAY", nullptr);
  ASSERT_TRUE(lease.ok());
  EXPECT_FALSE(lease->has_value());

  // A field that is not a number counts as 0, spaces around a number are ignored, and fields after
  // the seventh are dropped: x gives 0, " 300 " gives 300, a gives 0, and the height is 7.
  MemConn junk("x, 300 ,2,a,5,6,7,8,9\n");
  BufReader r2(junk, 64);
  auto l2 = queryBrotherLease(r2, junk, 200, "CGRAY", nullptr);
  ASSERT_TRUE(l2.ok() && l2->has_value());
  EXPECT_EQ((*l2)->DPIX, 0);
  EXPECT_EQ((*l2)->DPIY, 300);
  EXPECT_EQ((*l2)->WidthMM, 0);
  EXPECT_EQ((*l2)->HeightPx, 7);
}

TEST(BrotherProbe, ReadyDeviceWithSheetInFeeder) {
  BrotherDeviceOptions o;
  o.ScanSource = 1;
  auto s = startDevice(1, o);
  ScannerInfo info;
  auto log = NewLogger(50);
  // Port 0 stands for the default port, as the NativePort check below shows.
  ASSERT_TRUE(ProbeBrotherNative(core::Context::Background(), s.info.IP, 0, info, log.get(), fastTiming()));
  EXPECT_TRUE(info.HasNative54921);
  EXPECT_EQ(info.NativePort, 54921);
  EXPECT_TRUE(info.SupportsADF);
  EXPECT_EQ(info.StatusText, "Готов (54921, лист в АПД)");
  EXPECT_EQ(info.MaxPlatenWidth1000, 8465);  // 215 mm
  // Limits are in thousandths of an inch: 297 mm / 25.4 * 1000 = 11692.9, rounded to 11693.
  EXPECT_EQ(info.MaxPlatenHeight1000, 11693);
  EXPECT_TRUE(s.dev->Received("\x1bI\nR=200,200\nM=CGRAY\n\x80"));
  auto lines = log->Lines();
  ASSERT_GE(lines.size(), 2u);
  // The order of the log lines follows the exchange: the greeting is read before the lease is
  // asked for.
  EXPECT_NE(lines[0].find("[BR54921] TCP 127.0.2.1:54921 -> +OK 200"), std::string::npos);
  EXPECT_NE(lines[1].find("Lease \\x1bI: 200,200,1,215,1693,297,2339 -> wScanSource=1 (АПД (лист обнаружен))"),
            std::string::npos)
      << lines[1];
}

TEST(BrotherProbe, WidthLimitsAndOtherPortLabel) {
  // A width outside the plausible range leaves the limit at 0 instead of reporting a wrong size.
  // 216 mm is accepted: 216 / 25.4 * 1000 = 8503.9, rounded to 8504.
  struct Case {
    int widthMM;
    int want;
  } cases[] = {{50, 0}, {400, 0}, {216, 8504}};
  // The three cases take hosts 2 to 4; the next test starts at 5.
  int host = 2;
  for (auto c : cases) {
    BrotherDeviceOptions o;
    o.Port = 9100;
    o.LeaseText = "200,200,2," + std::to_string(c.widthMM) + ",1701,40,2339";
    auto s = startDevice(host++, o);
    ScannerInfo info;
    ASSERT_TRUE(ProbeBrotherNative(core::Context::Background(), s.info.IP, 9100, info, nullptr, fastTiming()));
    EXPECT_EQ(info.MaxPlatenWidth1000, c.want) << c.widthMM;
    EXPECT_EQ(info.MaxPlatenHeight1000, 0);  // 40 mm is out of range
    EXPECT_EQ(info.StatusText, "Готов (TCP:9100)");
    EXPECT_EQ(info.NativePort, 9100);
  }
}

TEST(BrotherProbe, BusySilentLeaseAndStrangers) {
  {
    BrotherDeviceOptions o;
    // A busy scanner is still a Brother scanner, so the probe succeeds, but without a lease
    // nothing is known about its feeder.
    o.Greeting = "-NG BUSY";
    auto s = startDevice(5, o);
    ScannerInfo info;
    EXPECT_TRUE(ProbeBrotherNative(core::Context::Background(), s.info.IP, 54921, info, nullptr, fastTiming()));
    EXPECT_EQ(info.StatusText, "Занят (54921)");
    EXPECT_FALSE(info.SupportsADF);
  }
  {
    BrotherDeviceOptions o;
    o.LeaseText = "300,300,1,215,2544,355";  // six numbers: no lease
    auto s = startDevice(6, o);
    ScannerInfo info;
    // An old status is planted to show that a probe which gets no lease leaves the text as it was.
    info.StatusText = "старый";
    EXPECT_TRUE(ProbeBrotherNative(core::Context::Background(), s.info.IP, 54921, info, nullptr, fastTiming()));
    EXPECT_FALSE(info.SupportsADF);
    EXPECT_EQ(info.StatusText, "старый");
  }
  {
    BrotherDeviceOptions o;
    // Some other service may listen on this port. A greeting that is neither of the known ones
    // must not mark the host as a Brother scanner.
    o.Greeting = "HTTP/1.1 400 Bad Request";
    auto s = startDevice(7, o);
    ScannerInfo info;
    EXPECT_FALSE(ProbeBrotherNative(core::Context::Background(), s.info.IP, 54921, info, nullptr, fastTiming()));
    EXPECT_FALSE(info.HasNative54921);
  }
  ScannerInfo none;
  EXPECT_FALSE(ProbeBrotherNative(core::Context::Background(), "127.0.2.8", 54921, none, nullptr, fastTiming()));
}

TEST(BrotherScan, GreetingErrors) {
  {
    BrotherDeviceOptions o;
    o.Greeting = "-NG BUSY";
    auto s = startDevice(10, o);
    auto r = scan(s, settings("platen"));
    ASSERT_TRUE(isDeviceState(r.res));
    EXPECT_EQ(r.res.Err->Message(), "сканер занят (-NG BUSY)");
  }
  {
    BrotherDeviceOptions o;
    // An unknown greeting is a protocol failure, not a device state, and the message quotes what
    // was received.
    o.Greeting = "hello";
    auto s = startDevice(11, o);
    auto r = scan(s, settings("platen"));
    ASSERT_TRUE(r.res.Err);
    EXPECT_FALSE(isDeviceState(r.res));
    EXPECT_EQ(r.res.Err->Message(), "неожиданный ответ 54921: hello");
  }
  ScannerInfo nobody;
  nobody.IP = "127.0.2.12";
  nobody.NativePort = 54921;
  auto res = ScanBrotherNativeWithTiming(core::Context::Background(), nobody, {}, nullptr, settings("platen"),
                                         fastTiming());
  ASSERT_TRUE(res.Err);
  // Only the start of the message is compared, since the reason after it comes from the platform.
  EXPECT_EQ(res.Err->Message().rfind("ошибка подключения 54921: ", 0), 0u) << res.Err->Message();
}

// The area is A4 at 300 dpi: 210 mm / 25.4 * 300 = 2480 pixels and 297 mm gives 3508 lines,
// narrower than the 2544 pixels the lease offers. Brightness and contrast of 0 are sent as 50.
TEST(BrotherScan, FlatbedExampleCommandAndEachRecordLayout) {
  BrotherRecordLayout layouts[] = {BrotherRecordLayout::Header12, BrotherRecordLayout::Header11,
                                   BrotherRecordLayout::VarWrap7, BrotherRecordLayout::VarWrap6};
  int host = 20;
  for (auto layout : layouts) {
    BrotherDeviceOptions o;
    o.Layout = layout;
    o.LeaseText = "300,300,2,215,2544,297,3508";
    o.Pages = 2;  // a flatbed job ends at the first page
    // The device never announces the end of the job, so the scan has to finish by itself after the
    // flatbed's one page.
    o.Ending = BrotherEnding::Silence;
    auto s = startDevice(host++, o);
    auto log = NewLogger(100);
    auto r = scan(s, settings("platen"), core::Context::Background(), fastTiming(), log.get());
    // gtest evaluates the text after << only when the check fails, so Err is set whenever it is
    // dereferenced there.
    ASSERT_FALSE(r.res.Err) << r.res.Err->Message();
    EXPECT_EQ(r.res.Pages, 1);
    ASSERT_EQ(r.pages.size(), 1u);
    EXPECT_EQ(r.pages[0].Data, s.dev->PageJPEG(1)) << static_cast<int>(layout);
    EXPECT_EQ(r.pages[0].MimeType, "image/jpeg");
    EXPECT_EQ(r.pages[0].PageNumber, 1);
    EXPECT_EQ(r.pages[0].DPI, 300);
    EXPECT_EQ(r.pages[0].UsedProtocol, "brother_native");
    EXPECT_EQ(scanCommandOf(*s.dev),
              "\x1bX\nR=300,300\nM=CGRAY\nC=JPEG\nJ=MID\nB=50\nN=50\nA=0,0,2480,3508\n\x80");
    // The reader works out the record layout from the stream. The log line it writes is compared
    // too, so a layout that was taken for another one does not pass merely because the page came
    // out right.
    bool var = layout == BrotherRecordLayout::VarWrap7 || layout == BrotherRecordLayout::VarWrap6;
    int hs = (layout == BrotherRecordLayout::Header11 || layout == BrotherRecordLayout::VarWrap6) ? 11 : 12;
    bool calibrated = false;
    for (const auto& l : log->Lines())
      if (l.find(fmt::format("Калибровка 0x64: headerSize={} varWrap={} hdr=", hs, var)) != std::string::npos)
        calibrated = true;
    EXPECT_TRUE(calibrated) << static_cast<int>(layout);
    EXPECT_EQ(r.statuses.front(), "Подключение к Brother TCP:54921...");
    EXPECT_EQ(r.statuses.back(), "Сканирование с планшета (Brother Native 54921)...");
  }
}

// With a sheet in the feeder the device would draw from there, so a flatbed request is refused
// before any scan command goes out.
TEST(BrotherScan, FlatbedAskedWithSheetInFeederFailsBeforeScanning) {
  BrotherDeviceOptions o;
  o.ScanSource = 1;
  auto s = startDevice(30, o);
  auto r = scan(s, settings("platen"));
  ASSERT_TRUE(isDeviceState(r.res));
  EXPECT_EQ(r.res.Err->Message().rfind("в лотке АПД находится бумага (датчик Brother: АПД (лист обнаружен))", 0), 0u);
  EXPECT_EQ(scanCommandOf(*s.dev), "");
}

// The lease says flatbed, but the device answers the separate document query with 0x80, and the
// feeder scan goes ahead. The feeder length is 14 in * 300 = 4200 lines, and the width 215 mm /
// 25.4 * 300 = 2539; A4 cuts both to 2480 by 3508.
TEST(BrotherScan, FeederConfirmedByDocQueryUsesFourteenInchesBoundByPaper) {
  struct Case {
    std::string paper;
    std::string area;
  } cases[] = {{"a4", "A=0,0,2480,3508"}, {"auto", "A=0,0,2539,4200"}};
  int host = 31;
  for (const auto& c : cases) {
    BrotherDeviceOptions o;
    o.ScanSource = 2;
    o.DocInADFReply = 0x80;
    auto s = startDevice(host++, o);
    auto st = settings("adf");
    st.PaperSize = c.paper;
    st.ColorMode = "grayscale";
    auto r = scan(s, st);
    ASSERT_FALSE(r.res.Err) << r.res.Err->Message();
    EXPECT_EQ(r.res.Pages, 1);
    // The literal is split after \x1b because D is a hex digit and would otherwise be read as part
    // of the escape.
    EXPECT_TRUE(s.dev->Received("\x1b" "D\nADF\n\x80"));
    auto cmd = scanCommandOf(*s.dev);
    EXPECT_NE(cmd.find("M=GRAY64\n"), std::string::npos);
    EXPECT_NE(cmd.find(c.area + "\n"), std::string::npos) << cmd;
  }
}

TEST(BrotherScan, FeederAskedButEmpty) {
  BrotherDeviceOptions o;
  o.ScanSource = 2;
  // The wait for the missing answer is bounded by DocQuery, 300 ms here; silence then counts as no
  // paper.
  o.DocInADFReply = -1;  // no answer to the query
  auto s = startDevice(33, o);
  auto r = scan(s, settings("adf_duplex"));
  ASSERT_TRUE(isDeviceState(r.res));
  EXPECT_EQ(r.res.Err->Message().rfind("в автоподатчике (АПД) нет бумаги — датчик сканера Brother сообщает «Планшет»", 0),
            0u);
  EXPECT_EQ(scanCommandOf(*s.dev), "");
}

TEST(BrotherScan, DuplexCommandAndFeederPageLimit) {
  BrotherDeviceOptions o;
  o.ScanSource = 3;
  o.Pages = 3;
  o.Ending = BrotherEnding::Silence;  // the scan must not wait for the end of job
  auto s = startDevice(34, o);
  auto t0 = std::chrono::steady_clock::now();
  // A limit of two pages against a device that holds three: the third must not be delivered.
  auto st = settings("adf_duplex", 200, 2);
  st.Brightness = 10;
  st.Contrast = -20;
  auto r = scan(s, st);
  ASSERT_FALSE(r.res.Err) << r.res.Err->Message();
  EXPECT_EQ(r.res.Pages, 2);
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 1s);
  auto cmd = scanCommandOf(*s.dev);
  // Brightness and contrast are sent around a middle of 50: 10 becomes 60 and -20 becomes 30. A4
  // at 200 dpi is 1654 by 2339, and the duplex line comes last.
  EXPECT_NE(cmd.find("B=60\nN=30\nA=0,0,1654,2339\nD=DUP\n\x80"), std::string::npos) << formatEscCmdForLog(cmd);
  ASSERT_EQ(r.pages.size(), 2u);
  EXPECT_EQ(r.pages[1].Data, s.dev->PageJPEG(2));
  EXPECT_EQ(r.pages[1].PageNumber, 2);
  EXPECT_NE(std::find(r.statuses.begin(), r.statuses.end(), "Сканирование страницы 2 (АПД / 54921)..."),
            r.statuses.end());
}

// What an ending means depends on the pages before it. No paper or a closed connection is an error
// only when no page came, while a timeout or a cancel on the device is reported even after a page.
// Pages already delivered stay counted.
TEST(BrotherScan, EndingsAndNotices) {
  struct Case {
    int pages;
    BrotherEnding ending;
    int wantPages;
    std::string wantErr;  // empty: none
    bool deviceState;
  } cases[] = {
      {0, BrotherEnding::NoPaper, 0, "в автоподатчике нет бумаги (0xC2)", true},
      {2, BrotherEnding::NoPaper, 2, "", false},
      {0, BrotherEnding::EndOfJob, 0, "", false},
      {3, BrotherEnding::EndOfJob, 3, "", false},
      {1, BrotherEnding::Timeout, 1, "таймаут сканера Brother (0xC4)", true},
      {1, BrotherEnding::Cancelled, 1, "сканирование отменено на МФУ (0x83)", true},
      {0, BrotherEnding::Close, 0, "сканер 54921 не передал страниц", false},
      {2, BrotherEnding::Close, 2, "", false},
  };
  int host = 40;
  for (const auto& c : cases) {
    BrotherDeviceOptions o;
    o.Pages = c.pages;
    o.Ending = c.ending;
    o.SendNotices = true;
    o.Layout = BrotherRecordLayout::VarWrap7;
    o.ScanSource = 1;
    auto s = startDevice(host++, o);
    auto r = scan(s, settings("adf"));
    SCOPED_TRACE(host);
    EXPECT_EQ(r.res.Pages, c.wantPages);
    ASSERT_EQ(static_cast<int>(r.pages.size()), c.wantPages);
    // Comparing whole pages shows that the notices sent along the way leave no bytes in the image
    // data.
    for (int k = 0; k < c.wantPages; ++k) EXPECT_EQ(r.pages[static_cast<size_t>(k)].Data, s.dev->PageJPEG(k + 1));
    if (c.wantErr.empty()) {
      EXPECT_FALSE(r.res.Err) << r.res.Err->Message();
    } else {
      ASSERT_TRUE(r.res.Err);
      EXPECT_EQ(r.res.Err->Message(), c.wantErr);
      EXPECT_EQ(isDeviceState(r.res), c.deviceState);
    }
  }
}

// After a page the client waits, then asks for the next one. Silence after that request is a
// normal end because pages have come; TimeOutWithoutAnyPageIsAReadError shows the opposite case.
TEST(BrotherScan, SilenceAfterLastPageRequestsNextPageThenEnds) {
  BrotherDeviceOptions o;
  o.ScanSource = 1;
  o.Pages = 2;
  o.WaitForNextPageRequest = true;
  o.Ending = BrotherEnding::Silence;
  auto s = startDevice(50, o);
  auto log = NewLogger(100);
  auto r = scan(s, settings("adf"), core::Context::Background(), fastTiming(), log.get());
  ASSERT_FALSE(r.res.Err) << r.res.Err->Message();
  EXPECT_EQ(r.res.Pages, 2);
  int requests = 0;
  for (const auto& c : s.dev->Commands()) requests += c == "\x1bX\n\x80";
  EXPECT_EQ(requests, 2);  // one brought page 2, one went unanswered
  auto lines = log->Lines();
  EXPECT_NE(lines.back().find("Завершение после 2 стр. (таймаут ожидания следующей страницы)"), std::string::npos)
      << lines.back();
}

TEST(BrotherScan, CancelWhileStreamingSendsCancelAndReturnsPromptly) {
  BrotherDeviceOptions o;
  o.StallMidPage = true;
  o.PageWidth = 400;
  o.PageHeight = 300;
  auto s = startDevice(51, o);
  auto ctx = core::Context::Background().WithCancel();
  std::chrono::steady_clock::time_point cancelledAt;
  // The thread is needed because scan blocks. It cancels only after the scan command has reached
  // the device, so the cancel falls into the stream and not into the setup.
  std::thread canceller([&] {
    ASSERT_TRUE(s.dev->WaitForCommand("\x1bX\nR=", 5s));
    std::this_thread::sleep_for(100ms);  // let the first records arrive
    cancelledAt = std::chrono::steady_clock::now();
    ctx.Cancel();
  });
  BrotherTiming t;  // the real limits: only cancellation can end this scan quickly
  auto r = scan(s, settings("platen"), ctx, t);
  auto returned = std::chrono::steady_clock::now();
  // The join comes before cancelledAt is read, since the other thread writes it.
  canceller.join();
  EXPECT_LT(returned - cancelledAt, 1s);
  ASSERT_TRUE(r.res.Err);
  EXPECT_EQ(r.res.Err->Message(), "сканирование отменено");
  EXPECT_EQ(r.res.Pages, 0);
  // The cancel command may reach the device after the scan has returned, so the test waits for it.
  EXPECT_TRUE(s.dev->WaitForCommand("\x1bR", 2s));
}

TEST(BrotherScan, PageCallbackErrorStopsTheScan) {
  BrotherDeviceOptions o;
  o.ScanSource = 1;
  o.Pages = 3;
  auto s = startDevice(52, o);
  int calls = 0;
  ProgressCallbacks cb;
  cb.OnPage = [&](ScannedPage) -> core::Status {
    ++calls;
    return core::Error("диск полон");
  };
  auto res = ScanBrotherNativeWithTiming(core::Context::Background(), s.info, cb, nullptr, settings("adf"), fastTiming());
  ASSERT_TRUE(res.Err);
  EXPECT_EQ(res.Err->Message(), "диск полон");
  // The refused page still counts as received, but the callback is not called again for the pages
  // after it.
  EXPECT_EQ(res.Pages, 1);
  EXPECT_EQ(calls, 1);
}

TEST(BrotherStream, SmallPagesDroppedAndJPEGCutOutOfTheBuffer) {
  // Builds a record: ten fixed header bytes, then the data length low byte first, then the data.
  // The explicit size 10 keeps the zero bytes, at which a plain literal would end.
  auto rec12 = [](const std::string& data) {
    std::string r = std::string("\x64\x44\x00\x01\x00\x84\x00\x00\x00\x00", 10);
    r.push_back(static_cast<char>(data.size() & 0xFF));
    r.push_back(static_cast<char>(data.size() >> 8));
    return r + data;
  };
  std::string jpeg = BrotherDevice::MakeJPEG(16, 16, 1);
  // First page: 60 bytes only (dropped). Second: the JPEG with trailing junk after its end.
  std::string in = rec12("\xFF\xD8" + std::string(58, 'a')) + "\x81" + rec12(jpeg + "JUNKJUNK") + "\x81" + "\x80";
  MemConn m(in);
  // The buffer is smaller than the records, so the data has to be put together over several
  // refills.
  BufReader r(m, 32);
  ScanSettings s = settings("adf");
  Normalize(s);
  std::vector<ScannedPage> pages;
  ProgressCallbacks cb;
  cb.OnPage = [&](ScannedPage p) {
    pages.push_back(std::move(p));
    return core::OK();
  };
  auto res = readBrotherStream(core::Context::Background(), m, r, cb, nullptr, s, fastTiming());
  EXPECT_FALSE(res.Err);
  ASSERT_EQ(pages.size(), 1u);
  EXPECT_EQ(pages[0].Data, jpeg);
  // The dropped page uses up no number: the first page handed on is page 1.
  EXPECT_EQ(pages[0].PageNumber, 1);
}

TEST(BrotherStream, TimeOutWithoutAnyPageIsAReadError) {
  // An end of page that produced no page: the request goes out, then the read fails.
  std::string in = std::string("\x64\x44\x00\x01\x00\x84\x00\x00\x00\x00\x03\x00\xFF\xD8\x00", 15) + "\x81";
  MemConn m(in, 64, /*timeoutAtEnd=*/true);
  BufReader r(m, 32);
  ScanSettings s = settings("adf");
  Normalize(s);
  // The settings were normalized above because this call skips the outer scan function.
  auto res = readBrotherStream(core::Context::Background(), m, r, {}, nullptr, s, fastTiming());
  ASSERT_TRUE(res.Err);
  EXPECT_EQ(res.Err->Message(), "ошибка чтения потока 54921: read tcp: i/o timeout");
  EXPECT_EQ(m.out, "\x1bX\n\x80");
}

// Engines of SANE brother_mfp's family 4 end every page with 0x82 and a nine-byte trailer,
// never with 0x81.
TEST(BrotherScan, PagesEndedBy0x82WithTrailerStayApart) {
  BrotherDeviceOptions o;
  o.ScanSource = 1;
  o.Pages = 3;
  o.PageEnd0x82 = true;
  auto s = startDevice(60, o);
  auto r = scan(s, settings("adf"));
  ASSERT_FALSE(r.res.Err) << r.res.Err->Message();
  ASSERT_EQ(r.pages.size(), 3u);
  // If 0x82 were not taken as the end of a page, the three images would run together.
  for (int k = 1; k <= 3; ++k) EXPECT_EQ(r.pages[size_t(k - 1)].Data, s.dev->PageJPEG(k)) << k;
}

TEST(BrotherScan, FlatbedPageEndedBy0x82EndsTheJob) {
  BrotherDeviceOptions o;
  o.PageEnd0x82 = true;
  o.Ending = BrotherEnding::Silence;
  auto s = startDevice(61, o);
  auto t0 = std::chrono::steady_clock::now();
  auto r = scan(s, settings("platen"));
  ASSERT_FALSE(r.res.Err) << r.res.Err->Message();
  EXPECT_EQ(r.res.Pages, 1);
  EXPECT_EQ(r.pages.at(0).Data, s.dev->PageJPEG(1));
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 1s);
}

// An engine that scans only in its own steps grants 300 dpi for a request of 250: the scan
// command and the area are in what it granted, and the pages say so.
TEST(BrotherScan, ScanCommandCarriesTheGrantedResolution) {
  BrotherDeviceOptions o;
  o.GrantDPI = 300;
  auto s = startDevice(62, o);
  // Worked out at the requested 250 dpi, A4 would be 2067 by 2923, so the area below shows which
  // resolution was used.
  auto r = scan(s, settings("platen", 250));
  ASSERT_FALSE(r.res.Err) << r.res.Err->Message();
  auto cmd = scanCommandOf(*s.dev);
  // The lease names 215 mm at 300 dpi (2539 px); A4's height at 300 dpi is 3508 lines.
  EXPECT_NE(cmd.find("R=300,300\n"), std::string::npos) << formatEscCmdForLog(cmd);
  EXPECT_NE(cmd.find("A=0,0,2480,3508\n"), std::string::npos) << formatEscCmdForLog(cmd);
  ASSERT_EQ(r.pages.size(), 1u);
  EXPECT_EQ(r.pages[0].DPI, 300);
}

TEST(BrotherScan, BlackAndWhiteIsScannedGreyAndThresholdedInTheHub) {
  BrotherDeviceOptions o;
  o.PageWidth = 160;
  o.PageHeight = 120;
  auto s = startDevice(63, o);
  auto st = settings("platen");
  st.ColorMode = "bw";
  auto r = scan(s, st);
  ASSERT_FALSE(r.res.Err) << r.res.Err->Message();
  EXPECT_NE(scanCommandOf(*s.dev).find("M=GRAY64\n"), std::string::npos);
  ASSERT_EQ(r.pages.size(), 1u);
  auto img = imgproc::decodeJPEG(r.pages[0].Data);
  ASSERT_TRUE(img);
  EXPECT_EQ(img->Channels, 1);
  size_t mid = 0;
  // JPEG is lossy, so black and white blur a little at edges. Of the 160 * 120 = 19200 pixels
  // fewer than 1536 may lie between the two tones; a plain grey page would have far more.
  for (uint8_t p : img->Pixels) mid += p > 40 && p < 215;
  EXPECT_LT(double(mid) / double(img->Pixels.size()), 0.08);
}
