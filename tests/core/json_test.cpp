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
  EXPECT_FALSE(ParseJson("{").ok());
  auto bad = ParseJson(std::string("{\"a\":\"\xff\"}"));
  ASSERT_TRUE(bad.ok());
  EXPECT_EQ((*bad)["a"].get<std::string>(), "\xEF\xBF\xBD");
}
