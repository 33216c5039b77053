#include "core/text.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace pelorix::core {
namespace {

TEST(ParseInt, ReadsAsAtoiDoes) {
  struct Case {
    std::string in;
    std::optional<int> want;
  };
  const std::vector<Case> cases = {
      {"0", 0},          {"300", 300},         {"-12", -12},         {"+7", 7},
      {"2147483647", 2147483647}, {"-2147483648", -2147483647 - 1},
      {"", std::nullopt}, {"+", std::nullopt},  {"-", std::nullopt},  {"+-1", std::nullopt},
      {" 5", std::nullopt}, {"5 ", std::nullopt}, {"5x", std::nullopt}, {"1.5", std::nullopt},
      {"2147483648", std::nullopt}, {"0x10", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(ParseInt(c.in), c.want) << '"' << c.in << '"';
}

TEST(EqualFoldASCII, FoldsOnlyASCIILetters) {
  EXPECT_TRUE(EqualFoldASCII("Content-Length", "content-length"));
  EXPECT_TRUE(EqualFoldASCII("", ""));
  EXPECT_FALSE(EqualFoldASCII("X-Scan-Pin", "X-Scan-Pi"));
  EXPECT_FALSE(EqualFoldASCII("Ж", "ж"));  // UTF-8 letters are bytes here, not folded
  EXPECT_FALSE(EqualFoldASCII("[", "{"));   // 0x5B and 0x7B differ by the case bit but are no letters
}

}  // namespace
}  // namespace pelorix::core

TEST(RussianPlural, EveryCountTakesItsForm) {
  struct Case {
    int64_t n;
    std::string_view want;
  };
  const std::vector<Case> cases = {
      {0, "слов"},   {1, "слово"},   {2, "слова"},  {4, "слова"},  {5, "слов"},   {11, "слов"},
      {12, "слов"},  {14, "слов"},   {19, "слов"},  {21, "слово"}, {22, "слова"}, {25, "слов"},
      {101, "слово"}, {111, "слов"}, {112, "слов"}, {122, "слова"}, {1000, "слов"}, {-1, "слово"},
  };
  for (const auto& c : cases) EXPECT_EQ(pelorix::core::RussianPlural(c.n, "слово", "слова", "слов"), c.want) << c.n;
}

// One decoding rule for paths, query values and the window's address: the lenient form keeps
// a malformed escape as written, the strict one refuses the text.
TEST(Text, PercentDecodingLenientAndStrict) {
  struct Case {
    const char* in;
    bool plus;
    const char* lenient;
    const char* strict;  // null: refused
  } cases[] = {
      {"%D0%B0%20b", false, "а b", "а b"}, {"a+b", true, "a b", "a b"}, {"a+b", false, "a+b", "a+b"},
      {"%41", false, "A", "A"},           {"%4", false, "%4", nullptr}, {"%zz1", false, "%zz1", nullptr},
      {"x%", true, "x%", nullptr},         {"", false, "", ""},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(pelorix::core::PercentDecode(c.in, c.plus), c.lenient) << c.in;
    auto strict = pelorix::core::PercentDecodeStrict(c.in, c.plus);
    EXPECT_EQ(strict.has_value(), c.strict != nullptr) << c.in;
    if (strict && c.strict) EXPECT_EQ(*strict, c.strict) << c.in;
  }
}
