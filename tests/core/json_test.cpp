#include "core/json.h"

#include <gtest/gtest.h>

using namespace pelorix::core;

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
    int n = 7;
    JsonReader r(*j, "T");
    r.Int("n", n);
    EXPECT_FALSE(r.ok()) << c.body;
    EXPECT_EQ(n, 7);
  }
  auto arr = ParseJson("[1]");
  JsonReader r2(*arr, "T");
  EXPECT_FALSE(r2.ok());
  EXPECT_EQ(r2.status().error().Message(), "json: cannot unmarshal array into Go value of type T");
}

TEST(Json, ParseErrorsAreValues) {
  EXPECT_FALSE(ParseJson("{").ok());
  auto bad = ParseJson(std::string("{\"a\":\"\xff\"}"));
  ASSERT_TRUE(bad.ok());
  EXPECT_EQ((*bad)["a"].get<std::string>(), "\xEF\xBF\xBD");
}
