/*
 * Pins the exact bytes of the JSON writers and the rules of the typed reader. The reader tests
 * parse a text, wrap it in a JsonReader with a type name, read fields into variables that already
 * hold a value, and then ask ok() and status() how it went. The last two tests take their expected
 * text from libraryDump, which holds the project's writer to nlohmann's bytes.
 */
#include "core/json.h"

#include <gtest/gtest.h>

using namespace pelorix::core;

// Keys keep their insertion order, so b is written before a. The byte FF is not valid UTF-8 and
// comes out as EF BF BD, the replacement character.
TEST(Json, CompactEscapesHTMLAndReplacesInvalidUTF8) {
  Json j = Json::object();
  j["b"] = "<a & b>";
  j["a"] = std::string("x\xff", 2);
  j["c"] = Json::array();
  EXPECT_EQ(DumpCompact(j), "{\"b\":\"\\u003ca \\u0026 b\\u003e\",\"a\":\"x\xEF\xBF\xBD\",\"c\":[]}");
}

TEST(Json, IndentedTwoSpacesNoTrailingNewline) {
  Json j = Json::object();
  j["k"] = 1;
  j["l"] = Json::array();
  EXPECT_EQ(DumpIndented(j), "{\n  \"k\": 1,\n  \"l\": []\n}");
}

TEST(JsonReader, StrictTypesCaseInsensitiveNullAbsent) {
  auto j = ParseJson(R"({"DPI": 600, "name": null, "Unknown": 1, "flag": true})");
  ASSERT_TRUE(j.ok());
  int dpi = 0;
  std::string name = "keep";
  bool flag = false;
  JsonReader r(*j, "T");
  // The name dpi matches the key DPI, the null leaves "keep" in place, and the key nobody reads is
  // no error.
  r.Int("dpi", dpi).Str("name", name).Bool("flag", flag);
  EXPECT_TRUE(r.ok());
  EXPECT_EQ(dpi, 600);
  EXPECT_EQ(name, "keep");
  EXPECT_TRUE(flag);
}

TEST(JsonReader, WrongTypesAreErrors) {
  struct Case {
    const char* body;
  } cases[] = {{R"({"n": "300"})"}, {R"({"n": 300.5})"}, {R"({"n": true})"}, {R"({"n": 99999999999})"}};
  for (const auto& c : cases) {
    auto j = ParseJson(c.body);
    ASSERT_TRUE(j.ok());
    // A refused value must leave this 7 alone. The last body is an integer, but 99999999999 is
    // past the int limit of 2147483647, so it is refused rather than cut down.
    int n = 7;
    JsonReader r(*j, "T");
    r.Int("n", n);
    EXPECT_FALSE(r.ok()) << c.body;
    EXPECT_EQ(n, 7);
  }
  auto arr = ParseJson("[1]");
  // A root that is not an object fails the reader at construction, before a field is read.
  JsonReader r2(*arr, "T");
  EXPECT_FALSE(r2.ok());
  EXPECT_EQ(r2.status().error().Message(), "json: cannot unmarshal array into Go value of type T");
}

// The decoder's own text stays the message (the log's); the rule for people rides behind it
// and comes to the front for an answer, with the decoder's text as its cause.
TEST(Json, ATypeErrorCarriesItsRuleInRussian) {
  auto body = ParseJson(R"({"defaultSkipBlankPages":"yes","n":[1,"x"]})");
  ASSERT_TRUE(body.ok());
  bool b = false;
  JsonReader r(*body, "profileUpsertRequest");
  r.Bool("defaultSkipBlankPages", b);
  ASSERT_FALSE(r.ok());
  const Status st = r.status();
  const Error& e = st.error();
  EXPECT_EQ(e.Message(),
            "json: cannot unmarshal string into Go struct field profileUpsertRequest.defaultSkipBlankPages of type bool");
  Error people = ForPeople(e);
  EXPECT_EQ(people.Message(), "поле defaultSkipBlankPages должно быть true или false");
  EXPECT_TRUE(people.Is(ErrorKind::Invalid));
  ASSERT_NE(people.Cause(), nullptr);
  EXPECT_EQ(people.Cause()->Message(), e.Message());
  // WithinField puts the parent's name in front, so the rule names the field by its full path.
  EXPECT_EQ(ForPeople(WithinField(e, "profile")).Message(), "поле profile.defaultSkipBlankPages должно быть true или false");

  std::vector<int> list;
  JsonReader l(*body, "T");
  l.IntList("n", list);
  const Status listed = l.status();
  EXPECT_EQ(ForPeople(listed.error()).Message(), "поле n должно быть списком целых чисел");
  // An error that is no decoder's refusal passes unchanged.
  EXPECT_EQ(ForPeople(Error("диск полон")).Message(), "диск полон");
}

TEST(Json, ParseErrorsAreValues) {
  // Broken syntax gives a failed result, while a bad byte inside a string is accepted and
  // replaced.
  EXPECT_FALSE(ParseJson("{").ok());
  auto bad = ParseJson(std::string("{\"a\":\"\xff\"}"));
  ASSERT_TRUE(bad.ok());
  EXPECT_EQ((*bad)["a"].get<std::string>(), "\xEF\xBF\xBD");
}

namespace {

// nlohmann's own replacing dump with the five HTML-safe escapes put in afterwards: exact,
// since those bytes occur only inside strings. The hub's writer must give these bytes.
std::string libraryDump(const Json& j, int indent) {
  // Indent -1 is the library's one-line form. With ensure_ascii false, other non-ASCII text stays
  // as raw bytes, which the loop below needs to find the two separators.
  std::string s = j.dump(indent, ' ', false, Json::error_handler_t::replace);
  std::string out;
  // A separator is three bytes long: its branch adds 2 to i and the loop's ++i covers the third.
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '<') out += "\\u003c";
    else if (s[i] == '>') out += "\\u003e";
    else if (s[i] == '&') out += "\\u0026";
    else if (s.compare(i, 3, "\xE2\x80\xA8") == 0) out += "\\u2028", i += 2;
    else if (s.compare(i, 3, "\xE2\x80\xA9") == 0) out += "\\u2029", i += 2;
    else out += s[i];
  }
  return out;
}

}  // namespace

TEST(Json, EveryTextIsEscapedAsTheLibraryWithHTMLEscapesWouldWrite) {
  // Valid edge values stand next to broken ones: ED 9F BF is the last code point before the
  // surrogates, ED A0 80 the first surrogate. The text with a zero byte needs its explicit length
  // of 8, or it would end at the zero.
  std::vector<std::string> cases = {
      "", "plain", "Сканер «Бухгалтерия»", "quote \" and \\ backslash", "<script>&amp;</script>",
      "line\nfeed\ttab\rret\bback\fform", std::string("nul\0byte", 8), "\x01\x1f\x7f", "sep\xE2\x80\xA8para\xE2\x80\xA9",
      "\xE2\x80\xA7 not a separator", "bad utf8 \xC3\x28 here", "cut \xE2\x80", "emoji \xF0\x9F\x93\xA0",
      "\xff", "\x80\x80", "\xC0\x80 overlong", "\xE0\x80\x80", "\xE0\xA0", "\xED\xA0\x80 surrogate", "\xED\x9F\xBF",
      "\xF4\x90\x80\x80 past the end", "\xF4\x8F\xBF\xBF", "\xF0\x9F\x93 cut<", "\xF5\x80", "\xC3", "\xE2\x80\xE2\x80\xA8",
  };
  for (int c = 0; c < 0x20; ++c) cases.push_back(std::string("x") + static_cast<char>(c) + "y");
  // Short runs of the bytes that matter, in every mix a fixed seed gives.
  const char kBytes[] = {'a', '<', '"', '\\', '\n', '\x01', '\x7f', '\x80', '\x8f', '\x90', '\x9f', '\xa0', '\xa8',
                         '\xbf', '\xc0', '\xc2', '\xdf', '\xe0', '\xe2', '\xed', '\xef', '\xf0', '\xf4', '\xf5', '\xff'};
  // The fixed seed makes a failing run repeatable. Lengths go from 1 to 7, and the index comes
  // from the upper bits, since the low bits of such a generator repeat quickly.
  uint32_t seed = 12345;
  for (int n = 0; n < 20000; ++n) {
    std::string s;
    for (int len = 1 + n % 7; len > 0; --len) {
      seed = seed * 1103515245u + 12345u;
      s += kBytes[(seed >> 16) % sizeof kBytes];
    }
    cases.push_back(s);
  }
  for (const auto& s : cases) {
    std::string got;
    AppendJSONString(got, s);
    ASSERT_EQ(got, libraryDump(Json(s), -1)) << testing::PrintToString(s);
    // Keys go through the same escaping.
    Json o = Json::object();
    o[s] = s;
    ASSERT_EQ(DumpCompact(o), libraryDump(o, -1)) << testing::PrintToString(s);
  }
}

TEST(Json, WholeValuesAreLaidOutAsTheLibraryLaysThemOut) {
  // The numbers include the largest unsigned and the smallest signed 64-bit integer, which would
  // lose digits if they passed through a double.
  Json j = Json::parse(R"({"a":[],"b":{},"c":[1,-2,18446744073709551615,-9223372036854775808,1.5,-0.25,1e300,0.1],
    "d":{"e":[{"f":null,"g":true,"h":false}],"i":[[],[[]],{}]},"j":"<x>","k":[{"l":"m"},"n"]})");
  for (const auto& v : {j, Json::array(), Json::object(), Json(3), Json(nullptr), Json("x"), Json(2.5)}) {
    EXPECT_EQ(DumpCompact(v), libraryDump(v, -1));
    EXPECT_EQ(DumpIndented(v), libraryDump(v, 2));
  }
}
