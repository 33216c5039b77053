/*
 * Pins down the exact output of the error, result, text and UUID helpers. Error wrapping is
 * checked for both the composed message and the cause kept beneath it. The text cases concentrate
 * on bytes that are not valid UTF-8 and on empty input, where a formatter easily goes wrong.
 */
#include "core/error.h"
#include "core/text.h"
#include "core/uuid.h"

#include <gtest/gtest.h>

#include <set>

using namespace pelorix::core;

TEST(Error, WrapKeepsCauseAndKindReachable) {
  Error dev = DeviceStateError("Нет бумаги в лотке");
  Error wrapped = Wrapf(dev, "Brother: {}", dev);
  // Formats the already wrapped error into a new message, so the prefix and the suffix both end up
  // around the device's text.
  Error outer = Wrapf(wrapped, "{} (после 2 стр.)", wrapped);
  EXPECT_EQ(outer.Message(), "Brother: Нет бумаги в лотке (после 2 стр.)");
  EXPECT_TRUE(outer.Is(ErrorKind::DeviceState));
  ASSERT_NE(outer.Find(ErrorKind::DeviceState), nullptr);
  // Find returns the error in the chain that carries the kind, so its message has none of the text
  // added by wrapping.
  EXPECT_EQ(outer.Find(ErrorKind::DeviceState)->Message(), "Нет бумаги в лотке");
  EXPECT_FALSE(Errorf("x {}", 1).Is(ErrorKind::DeviceState));
}

TEST(Error, VerbVOfAbsentErrorIsNil) {
  std::optional<Error> none;
  EXPECT_EQ(fmt::format("{}", none), "<nil>");
  EXPECT_EQ(fmt::format("{}", std::optional<Error>(Error("boom"))), "boom");
  // A default Status is a success and prints like an absent error.
  EXPECT_EQ(fmt::format("{}", Status()), "<nil>");
  EXPECT_EQ(fmt::format("{} {}", true, false), "true false");
}

TEST(Result, HoldsValueOrError) {
  Result<int> a = 5;
  Result<int> b = Error("нет");
  ASSERT_TRUE(a.ok());
  EXPECT_EQ(*a, 5);
  ASSERT_FALSE(b.ok());
  EXPECT_EQ(b.error().Message(), "нет");
}

TEST(Text, QuoteLikeGo) {
  struct Case {
    std::string in, want;
  } cases[] = {
      {"abc", "\"abc\""},
      {"a\"b\\c", "\"a\\\"b\\\\c\""},
      {"line\nnext\t", "\"line\\nnext\\t\""},
      {"Сканер", "\"Сканер\""},
      {std::string("\x01\xff", 2), "\"\\x01\\xff\""},
      {"", "\"\""},
  };
  // Valid UTF-8 stays readable, while the control byte 0x01 and the stray byte 0xff come out as \x
  // escapes.
  for (const auto& c : cases) EXPECT_EQ(Quote(c.in), c.want) << c.in;
}

TEST(Text, HexSpacedUpperCase) {
  EXPECT_EQ(HexSpaced(std::string_view("\x1b" "X\n\xab", 4)), "1B 58 0A AB");
  EXPECT_EQ(HexSpaced(std::string_view("")), "");
}

TEST(Text, TrimAndSanitize) {
  EXPECT_EQ(TrimSpace("  a4 \t\n"), "a4");
  // A no-break space (C2 A0) and an ideographic space (E3 80 80) must be trimmed as whole
  // characters, not byte by byte.
  EXPECT_EQ(TrimSpace("\xC2\xA0x\xE3\x80\x80"), "x");
  EXPECT_EQ(TrimSpace("   "), "");
  // The one invalid byte becomes U+FFFD, encoded as EF BF BD.
  EXPECT_EQ(SanitizeUTF8(std::string("ok\xffok", 5)), "ok\xEF\xBF\xBDok");
  EXPECT_TRUE(ValidUTF8("Привет"));
  // C3 opens a two-byte sequence, so alone it is incomplete.
  EXPECT_FALSE(ValidUTF8(std::string("\xC3", 1)));
}

TEST(UUID, Version4Format) {
  std::set<std::string> seen;
  for (int i = 0; i < 200; ++i) {
    std::string u = NewUUID();
    ASSERT_EQ(u.size(), 36u);
    EXPECT_EQ(u[8], '-');
    EXPECT_EQ(u[13], '-');
    EXPECT_EQ(u[14], '4');
    // This digit holds the variant, whose top two bits are 10, leaving only 8, 9, a and b.
    EXPECT_NE(std::string("89ab").find(u[19]), std::string::npos);
    for (char c : u) EXPECT_TRUE(c == '-' || (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'));
    seen.insert(u);
  }
  // A repeated UUID would leave the set smaller than the number of rounds.
  EXPECT_EQ(seen.size(), 200u);
}
