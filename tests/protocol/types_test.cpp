/*
 * Checks the value types shared by the scanner protocols and the in-memory log. Paper lookup and
 * Normalize turn unknown or out-of-range values into usable ones, while EnsureDefaults fills the
 * gaps of a scanner profile and leaves a given identifier or usable port alone. A profile must
 * also survive the way to JSON and back. The logger tests cover its line limit, the independence
 * of returned copies, concurrent writers and the version counter.
 */
#include "protocol/logger.h"
#include "protocol/types.h"

#include <gtest/gtest.h>

#include <thread>

using namespace pelorix::protocol;

TEST(Paper, LookupTrimsAndFallsBack) {
  EXPECT_EQ(GetPaperSpec(" A4 ").ID, "a4");
  EXPECT_EQ(GetPaperSpec("Letter").ID, "letter");
  EXPECT_EQ(GetPaperSpec("b5").ID, "a4");
  EXPECT_EQ(GetPaperSpec("").ID, "a4");
  auto a4 = GetPaperSpec("a4");
  // A4 is 210 by 297 mm: 210 / 25.4 * 300 is 2480.3 and 297 / 25.4 * 300 is 3507.9, each rounded
  // to the nearest whole number.
  EXPECT_EQ(a4.Width300ths(), 2480);
  EXPECT_EQ(a4.Height300ths(), 3508);
  EXPECT_EQ(a4.WidthThousandths(), 8268);
}

TEST(Normalize, ClampsAndDefaults) {
  struct Case {
    // A resolution outside 75 to 1200 is replaced by 300, not moved to the nearer end, so 74 does
    // not become 75. Brightness and contrast below are clamped instead: -80 to -50 and 70 to 50.
    int dpi, want;
  } cases[] = {{75, 75}, {1200, 1200}, {74, 300}, {1201, 300}, {0, 300}, {-300, 300}};
  for (auto c : cases) {
    ScanSettings s;
    s.DPI = c.dpi;
    Normalize(s);
    EXPECT_EQ(s.DPI, c.want);
  }
  ScanSettings s;
  s.Brightness = -80;
  s.Contrast = 70;
  s.Source = "ADF";
  Normalize(s);
  EXPECT_EQ(s.Brightness, -50);
  EXPECT_EQ(s.Contrast, 50);
  EXPECT_EQ(s.Source, "ADF");
  EXPECT_EQ(s.Protocol, "auto");
  EXPECT_EQ(s.PaperSize, "a4");
}

TEST(EnsureDefaults, IconsProtocolsAndIdentifiers) {
  ScannerInfo w;
  w.HasWIA = true;
  w.SupportsADF = true;
  w.WIADeviceID = "{6BDD1FC6-810F-11D0-BEC7-08002BE2092F}\\0000#x";
  EnsureDefaults(w);
  EXPECT_EQ(w.Icon, "usb");
  EXPECT_EQ(w.PreferredProtocol, "wia");
  ASSERT_EQ(w.ID.substr(0, 4), "wia_");
  EXPECT_LE(w.ID.size(), 4u + 36u);
  for (char c : w.ID.substr(4)) EXPECT_TRUE(isalnum(static_cast<unsigned char>(c)) || c == '_');

  ScannerInfo bare;
  EnsureDefaults(bare);
  // Without an address the identifier is prof_ and 8 more characters. With one, the address is
  // worked in, dots as underscores, and 4 characters follow: 16 + 4 = 20.
  EXPECT_EQ(bare.ID.size(), 13u);
  EXPECT_EQ(bare.ID.substr(0, 5), "prof_");
  EXPECT_EQ(bare.Icon, "scanner");

  ScannerInfo ip;
  ip.IP = "127.0.0.50";
  ip.NativePort = -5;
  EnsureDefaults(ip);
  EXPECT_EQ(ip.ID.substr(0, 16), "prof_127_0_0_50_");
  EXPECT_EQ(ip.ID.size(), 20u);
  EXPECT_EQ(ip.NativePort, 54921);
  EXPECT_EQ(ip.MaxPlatenWidth1000, 8500);
  EXPECT_EQ(ip.SupportedDPIs, (std::vector<int>{100, 150, 200, 300, 600}));

  ScannerInfo keep;
  keep.ID = "mine";
  keep.NativePort = 9100;
  EnsureDefaults(keep);
  EXPECT_EQ(keep.ID, "mine");
  EXPECT_EQ(keep.NativePort, 9100);
}

TEST(SanitizeID, MultiByteCountsOnceAndCutsAt36) {
  // Each Cyrillic letter takes two bytes in UTF-8 but gives one underscore; the hyphen gives the
  // third.
  EXPECT_EQ(sanitizeID("Сб-1"), "___1");
  EXPECT_EQ(sanitizeID(std::string(50, 'a')).size(), 36u);
}

TEST(ScannerJson, KeyOrderAndOmissions) {
  ScannerInfo s;
  auto j = ToJson(s);
  EXPECT_FALSE(j.contains("wiaDeviceId"));
  EXPECT_TRUE(j["supportedDpis"].is_null());
  EXPECT_EQ(j.begin().key(), "id");
  s.WIADeviceID = "x";
  EXPECT_TRUE(ToJson(s).contains("wiaDeviceId"));
  ScannerInfo back;
  ASSERT_TRUE(FromJson(ToJson(s), back).ok());
  EXPECT_EQ(back, s);
}

TEST(Logger, BoundedCopiesAndClear) {
  Logger log(400);
  for (int i = 1; i <= 401; ++i) Logger::Info(&log, "QUEUE", "line {}", i);
  auto lines = log.Lines();
  ASSERT_EQ(lines.size(), 400u);
  EXPECT_NE(lines.front().find("[INFO] [QUEUE] line 2"), std::string::npos);
  // Clearing the returned copy must not touch the logger's own lines.
  lines.clear();
  EXPECT_EQ(log.Lines().size(), 400u);
  log.Clear();
  EXPECT_TRUE(log.Lines().empty());
  Logger::Warn(nullptr, "SCAN", "ignored {}", 1);
  EXPECT_EQ(Logger::FormatTime(9, 5, 3, 42), "09:05:03.042");
}

TEST(Logger, ConcurrentWritersKeepCompleteLines) {
  Logger log(500);
  std::vector<std::thread> ts;
  for (int t = 0; t < 10; ++t)
    ts.emplace_back([&, t] {
      for (int i = 0; i < 1000; ++i) Logger::Error(&log, "QUEUE", "writer {} line {}", t, i);
    });
  for (auto& t : ts) t.join();
  auto lines = log.Lines();
  // Ten writers make 10000 lines, of which 500 stay.
  ASSERT_EQ(lines.size(), 500u);
  for (const auto& l : lines) EXPECT_NE(l.find("[ERR] [QUEUE] writer "), std::string::npos);
}

TEST(Logger, VersionMovesWithEveryLineAndClear) {
  Logger log(2);
  uint64_t v = log.Version();
  // Reading must leave the version as it was, or a reader that compares versions would see a
  // change after each look.
  log.Lines();
  EXPECT_EQ(log.Version(), v);
  for (int i = 0; i < 4; ++i) {  // also past the cap, where the count of lines stays the same
    Logger::Info(&log, "QUEUE", "line {}", i);
    EXPECT_GT(log.Version(), v) << i;
    v = log.Version();
  }
  log.Clear();
  EXPECT_GT(log.Version(), v);
}
