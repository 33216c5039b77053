// JSON on nlohmann::ordered_json: output keeps insertion order (build objects in the key
// order of the record's table), writes "<", ">", "&" as \u003c, \u003e, \u0026 and invalid
// UTF-8 as U+FFFD; input is decoded strictly by JsonReader: a wrong type is an error, unknown
// keys are ignored, keys match without regard to letter case, null counts as absent.
#pragma once

#include "core/error.h"

#include <nlohmann/json.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace pelorix::core {

using Json = nlohmann::ordered_json;

// Compact output ("{"a":1}"), as in the state snapshot and API answers.
std::string DumpCompact(const Json& j);
// One text as JSON, quoted and escaped as every writer of the hub escapes: the escapes of
// nlohmann's dump, "<", ">", "&" and the line and paragraph separators as \u escapes, and each
// broken UTF-8 sequence (its longest start that could have been valid) as one U+FFFD, as
// nlohmann's replacing dump does.
void AppendJSONString(std::string& out, std::string_view s);
// Two-space indented output without a trailing line break, as in config.json and meta.json.
std::string DumpIndented(const Json& j);

// Deepest nesting of arrays and objects any text the hub reads may have. The records it reads
// need a handful of levels; beyond this a hostile body would only cost stack in the recursive
// copy, dump and compare routines of the JSON library.
inline constexpr int kMaxJsonDepth = 64;

// Parses text (invalid UTF-8 inside strings becomes U+FFFD first). Text nested deeper than
// kMaxJsonDepth is refused before the parser sees it.
Result<Json> ParseJson(std::string_view text);

// True when the arrays and objects of text nest deeper than limit. Counts brackets outside
// strings in one pass; text that is not JSON gives some answer and costs no more.
bool NestsDeeperThan(std::string_view text, int limit);
// The refusal of a text that NestsDeeperThan(kMaxJsonDepth).
Error TooDeepError();

// The value under key (case-insensitive; of several matches the last non-null wins), or
// nullptr when absent or null.
const Json* FindKey(const Json& obj, std::string_view key);

// Decodes the fields of one JSON object; the first type error is kept and reported by
// status(). Absent and null keys leave the target unchanged.
class JsonReader {
 public:
  // typeName names the record in error texts, as Go's decoder does ("ScanSettings").
  JsonReader(const Json& obj, std::string typeName);

  JsonReader& Str(std::string_view key, std::string& out);
  JsonReader& Int(std::string_view key, int& out);
  JsonReader& Int64(std::string_view key, int64_t& out);
  JsonReader& Bool(std::string_view key, bool& out);
  JsonReader& IntList(std::string_view key, std::vector<int>& out);
  JsonReader& StrList(std::string_view key, std::vector<std::string>& out);
  // present is set when the key holds a non-null value.
  JsonReader& Present(std::string_view key, bool& present);
  // The raw value for nested records (nullptr when absent or null).
  const Json* Raw(std::string_view key) const { return obj_ ? FindKey(*obj_, key) : nullptr; }

  void Fail(Error e) {
    if (ok_) {
      ok_ = false;
      err_ = std::move(e);
    }
  }
  Status status() const { return ok_ ? Status() : Status(err_); }
  bool ok() const { return ok_; }
  const std::string& typeName() const { return type_; }

 private:
  const Json* obj_ = nullptr;
  std::string type_;
  bool ok_ = true;
  Error err_{""};
};

// The JSON kind names Go's decoder uses in its messages ("string", "number", "bool", ...).
std::string_view JsonKindName(const Json& v);

// The decoder's refusal of a value of the wrong type: its own technical text ("json: cannot
// unmarshal string into Go struct field Config.dpi of type int", which the log keeps and
// older readers of the log know) wrapping, as a FieldRule, the rule for people in Russian
// ("поле dpi должно быть целым числом"). showNumber off leaves a number's value out of the
// text (a PIN sent as a number must not reach the log).
// wantForPeople, when given, is what the rule asks for instead of want (a list whose element
// had the wrong type: the rule asks for the list).
Error JsonTypeError(std::string_view record, std::string_view field, const Json& value, std::string_view want,
                    bool showNumber = true, std::string_view wantForPeople = {});
// The refusal of a value that is not the object a record needs.
Error JsonShapeError(std::string_view record, const Json& value);
// The same refusal for a value found under parent: its rule names the field from there
// ("defaultSettings.dpi"). Any other error as it is.
Error WithinField(const Error& e, std::string_view parent);
// For an answer to people: the rule a decoder's refusal carries, in front, with the decoder's
// whole text as its cause for the log; any other error as it is.
Error ForPeople(const Error& e);

}  // namespace pelorix::core
