/*
 * Fixes the JSON form of jobs and enqueue requests: which keys are written, in what order, and how
 * input is decoded. ToJson output is checked by listing its keys, and FromJson by decoding bodies
 * into requests and comparing fields. Decoding is tolerant about key case, null and unknown keys
 * but strict about value types, and a wrong type must give an exact message.
 */
#include "queue/job.h"

#include <gtest/gtest.h>

using namespace pelorix;
using namespace pelorix::queue;

namespace {

// Returns the keys in iteration order. The expected lists are not alphabetical, so these tests
// need a JSON object that keeps insertion order.
std::vector<std::string> Keys(const core::Json& j) {
  std::vector<std::string> out;
  for (auto it = j.begin(); it != j.end(); ++it) out.push_back(it.key());
  return out;
}

TEST(JobJson, KeyOrderAndOmittedEmptyFields) {
  Job j;
  j.ID = "job_1_abcde";
  j.Status = "queued";
  j.CreatedAt = 1700000000;
  // Unset document ids, error, start and finish times are left out, while other empty values stay:
  // position and pagesScanned appear as 0 and author as an empty string.
  EXPECT_EQ(Keys(ToJson(j)), (std::vector<std::string>{"id", "position", "scannerId", "scannerName", "author",
                                                       "clientHost", "docTitle", "priority", "settings", "status",
                                                       "statusMessage", "pagesScanned", "createdAt"}));
  j.AppendDocID = "doc_a";
  j.TargetDocID = "doc_b";
  j.Error = "сбой";
  j.StartedAt = 1700000001;
  j.FinishedAt = 1700000002;
  core::Json full = ToJson(j);
  EXPECT_EQ(Keys(full), (std::vector<std::string>{"id", "position", "scannerId", "scannerName", "author",
                                                  "clientHost", "docTitle", "appendDocId", "targetDocId", "priority",
                                                  "settings", "status", "statusMessage", "pagesScanned", "error",
                                                  "createdAt", "startedAt", "finishedAt"}));
  // Settings are written even when untouched, so an unset dpi shows as 0.
  EXPECT_EQ(full["settings"]["dpi"], 0);
  EXPECT_EQ(full["finishedAt"].get<int64_t>(), 1700000002);
}

TEST(EnqueueRequestJson, DecodesCaseInsensitivelyAndRoundTrips) {
  // Three keys differ from the written form only in case: ScannerId, appendDocID and DPI. The
  // unknown key extra must be ignored rather than refused.
  auto body = core::ParseJson(R"({"ScannerId":"s1","author":"Анна","docTitle":null,"appendDocID":"doc_1",
    "priority":2,"settings":{"source":"adf","DPI":200},"extra":true})");
  ASSERT_TRUE(body.ok());
  EnqueueRequest r;
  // Set beforehand to show that a JSON null leaves the field as it was instead of clearing it.
  r.DocTitle = "keep";
  ASSERT_TRUE(FromJson(*body, r).ok());
  EXPECT_EQ(r.ScannerID, "s1");
  EXPECT_EQ(r.Author, "Анна");
  EXPECT_EQ(r.DocTitle, "keep");
  EXPECT_EQ(r.AppendDocID, "doc_1");
  EXPECT_EQ(r.Priority, 2);
  EXPECT_EQ(r.Settings.Source, "adf");
  EXPECT_EQ(r.Settings.DPI, 200);

  // Decoding into a fresh request shows that the written form carries enough to rebuild an equal
  // one.
  EnqueueRequest back;
  ASSERT_TRUE(FromJson(ToJson(r), back).ok());
  EXPECT_EQ(back, r);
  EXPECT_EQ(Keys(ToJson(r)), (std::vector<std::string>{"scannerId", "author", "clientHost", "docTitle", "appendDocId",
                                                      "priority", "settings"}));
}

// The page options beyond the designed settings reach the job, and only when set do they
// show in its settings.
TEST(EnqueueRequestJson, PageOptionsReachTheJob) {
  auto body = core::ParseJson(
      R"({"scannerId":"s1","settings":{"dpi":100,"skipBlankPages":true,"straighten":true,"upright":true}})");
  ASSERT_TRUE(body.ok());
  EnqueueRequest r;
  ASSERT_TRUE(FromJson(*body, r).ok());
  EXPECT_TRUE(r.Settings.SkipBlankPages);
  EXPECT_TRUE(r.Settings.Straighten);
  EXPECT_TRUE(r.Settings.Upright);
  EXPECT_EQ(ToJson(r)["settings"]["skipBlankPages"], true);
  EXPECT_EQ(ToJson(r)["settings"]["upright"], true);
  EnqueueRequest plain;
  ASSERT_TRUE(FromJson(*core::ParseJson(R"({"scannerId":"s1","settings":{"dpi":100}})"), plain).ok());
  // A false option is omitted altogether, not written as false.
  EXPECT_FALSE(ToJson(plain)["settings"].contains("skipBlankPages"));
  EXPECT_FALSE(ToJson(plain)["settings"].contains("straighten"));
  EXPECT_FALSE(ToJson(plain)["settings"].contains("upright"));
  // Options take real JSON booleans only: neither the string yes nor the number 1 is converted.
  EXPECT_FALSE(FromJson(*core::ParseJson(R"({"settings":{"straighten":"yes"}})"), plain).ok());
  EXPECT_FALSE(FromJson(*core::ParseJson(R"({"settings":{"upright":1}})"), plain).ok());
}

// The messages follow the wording of Go's encoding/json and are compared in full. A nested field
// is named by its path, as in settings.dpi, a number is quoted with its value, and a body that is
// no object at all is reported as a Go value rather than a struct field.
TEST(EnqueueRequestJson, WrongTypesAreErrors) {
  struct Case {
    const char* body;
    const char* message;
  } cases[] = {
      {R"({"priority":"high"})", "json: cannot unmarshal string into Go struct field EnqueueRequest.priority of type int"},
      {R"({"scannerId":5})", "json: cannot unmarshal number 5 into Go struct field EnqueueRequest.scannerId of type string"},
      {R"({"settings":{"dpi":"300"}})",
       "json: cannot unmarshal string into Go struct field EnqueueRequest.settings.dpi of type int"},
      {R"({"settings":[1]})",
       "json: cannot unmarshal array into Go struct field EnqueueRequest.settings of type protocol.ScanSettings"},
      {R"([1,2])", "json: cannot unmarshal array into Go value of type EnqueueRequest"},
  };
  for (const auto& c : cases) {
    auto body = core::ParseJson(c.body);
    ASSERT_TRUE(body.ok()) << c.body;
    EnqueueRequest r;
    auto st = FromJson(*body, r);
    ASSERT_FALSE(st.ok()) << c.body;
    EXPECT_EQ(st.error().Message(), c.message);
  }
}

}  // namespace
