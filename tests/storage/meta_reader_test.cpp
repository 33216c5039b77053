// The quick meta.json reader either reads a file exactly as the generic reader does or
// declines it; it must not decline what the hub itself writes.
#include "storage/meta_reader.h"

#include <gtest/gtest.h>

#include <optional>

namespace pelorix::storage {
namespace {

// Reference answer for both tests. Text that does not parse and JSON that FromJson refuses both
// give nullopt, so a refusal cannot be mistaken for an empty document.
std::optional<Document> generic(const std::string& text) {
  auto j = core::ParseJson(text);
  if (!j) return std::nullopt;
  Document d;
  if (!FromJson(*j, d)) return std::nullopt;
  return d;
}

Document sample() {
  Document d;
  d.ID = "doc_1767000000000_a1b2c3";
  // Mixes quotes, a backslash, a newline and the control byte \x01, which JSON must escape, with
  // raw multi-byte UTF-8, U+2028 among it.
  d.Title = "Счёт <1> & \"акт\"\n\\ «ёлка» \xE2\x80\xA8 \x01";
  d.Author = "Анна";
  d.ScannerID = "prof_1";
  d.ScannerName = "Brother";
  d.CreatedAt = -3;
  // This is 2^53 + 1, the first whole number a double cannot hold: a reader that went through
  // double would give ...992 and fail the comparison.
  d.UpdatedAt = 9007199254740993LL;
  d.DeliveredFile = "Счёт.pdf";
  d.DeliveryError = "папка недоступна";
  for (int i = 0; i < 3; ++i) {
    PageMeta p;
    p.ID = "pg_" + std::to_string(i);
    p.OrigFile = p.ID + "_orig.jpg";
    p.EditFile = p.ID + "_edit.jpg";
    p.ThumbFile = p.ID + "_thumb.jpg";
    p.Width = 2480 + i;
    p.Height = -1;
    p.DPI = 300;
    p.Protocol = "escl";
    p.RotationDeg = 270;
    p.Filter = "bw";
    p.Version = 2147483647;
    p.CreatedAt = 1767000000 + i;
    // Only the middle page sets the flag, so both of its values pass through the writer and the
    // reader.
    p.Straighten = i == 1;
    d.Pages.push_back(p);
  }
  return d;
}

TEST(MetaReaderTest, ReadsWhatTheHubWritesAsTheGenericReaderDoes) {
  Document d = sample();
  Document empty;
  // The indented and compact forms differ only in whitespace; the default document adds empty
  // strings and an empty page list.
  for (const std::string& text : {core::DumpIndented(ToJson(d)), core::DumpCompact(ToJson(d)), core::DumpIndented(ToJson(empty))}) {
    Document got;
    ASSERT_TRUE(ReadPlainDocument(text, got)) << text;
    EXPECT_EQ(got, generic(text).value());
  }
}

TEST(MetaReaderTest, AnythingElseIsReadTheSameOrDeclined) {
  const std::vector<std::string> cases = {
      R"({"pages":null,"id":"a","title":null})",
      R"({"id":"a","pages":[null,{"id":"p","width":null}]})",
      R"({"id":"\u0041\u00e9\u20ac\/\b\f\r\t"})",
      R"({"id":"\ud83d\udce0"})",
      "{\"id\":\"bad \xC3\x28\"}",
      "{\"id\":\"ctl \x01\"}",
      R"({"id":"a","pages":[{"width":3000000000}]})",
      R"({"id":"a","pages":[{"width":1.5}]})",
      R"({"id":"a","createdAt":1e3})",
      R"({"id":"a","createdAt":-0})",
      R"({"id":"a","createdAt":007})",
      R"({"id":"a","createdAt":99999999999999999999})",
      R"({"id":"a","id":"b"})",
      R"({"id":"a","extra":true})",
      R"({"ID":"a"})",
      R"({"id":"a"} trailing)",
      R"({"id":"a",})",
      R"({"id":5})",
      R"({"id":"a","pages":"none"})",
      R"({"id":"a","pages":[{"straighten":false}]})",
      R"({"id":"a","pages":[{"straighten":1}]})",
      R"({"id":"a","deliveredFile":"x.pdf"})",
      R"(["id"])",
      R"({})",
      "",
      R"({"id":"a")",
  };
  for (const auto& text : cases) {
    SCOPED_TRACE(text);
    Document got;
    // Declining ends a case without a check, since the caller can then use the generic reader.
    // Only an accepted text is compared: for the doubled "id", the quick reader may decline, but
    // if it reads the text it must pick the same one of "a" and "b" as the generic reader.
    if (ReadPlainDocument(text, got)) {
      auto want = generic(text);
      ASSERT_TRUE(want.has_value()) << "read a file the generic reader refuses";
      EXPECT_EQ(got, *want);
    }
  }
}

}  // namespace
}  // namespace pelorix::storage
