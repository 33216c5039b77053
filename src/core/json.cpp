#include "core/json.h"

#include "core/text.h"

#include <fmt/format.h>

#include <limits>

namespace pelorix::core {

namespace {

// The bytes "<", ">", "&" and the line and paragraph separators occur in dumped JSON only
// inside strings, so replacing them in the output text is exact.
std::string HTMLSafe(std::string s) {
  size_t extra = 0;
  for (char c : s)
    if (c == '<' || c == '>' || c == '&') ++extra;
  if (extra == 0 && s.find("\xE2\x80") == std::string::npos) return s;
  std::string out;
  out.reserve(s.size() + extra * 5);
  for (size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    if (c == '<') out += "\\u003c";
    else if (c == '>') out += "\\u003e";
    else if (c == '&') out += "\\u0026";
    else if (c == '\xE2' && i + 2 < s.size() && s[i + 1] == '\x80' && (s[i + 2] == '\xA8' || s[i + 2] == '\xA9')) {
      out += s[i + 2] == '\xA8' ? "\\u2028" : "\\u2029";
      i += 2;
    } else out += c;
  }
  return out;
}

}  // namespace

std::string DumpCompact(const Json& j) {
  return HTMLSafe(j.dump(-1, ' ', false, Json::error_handler_t::replace));
}

std::string DumpIndented(const Json& j) {
  return HTMLSafe(j.dump(2, ' ', false, Json::error_handler_t::replace));
}

bool NestsDeeperThan(std::string_view text, int limit) {
  int depth = 0;
  bool inString = false;
  for (size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (inString) {
      if (c == '\\') ++i;
      else if (c == '"') inString = false;
      continue;
    }
    if (c == '"') inString = true;
    else if (c == '[' || c == '{') {
      if (++depth > limit) return true;
    } else if ((c == ']' || c == '}') && depth > 0) {
      --depth;
    }
  }
  return false;
}

Error TooDeepError() {
  return Error(fmt::format("json: слишком глубокая вложенность (допускается не больше {} уровней)", kMaxJsonDepth),
               ErrorKind::Invalid);
}

Result<Json> ParseJson(std::string_view text) {
  if (NestsDeeperThan(text, kMaxJsonDepth)) return TooDeepError();
  try {
    if (ValidUTF8(text)) return Json::parse(text);
    return Json::parse(SanitizeUTF8(text));
  } catch (const Json::exception& e) {
    return Error(fmt::format("json: {}", e.what()));
  }
}

const Json* FindKey(const Json& obj, std::string_view key) {
  if (!obj.is_object()) return nullptr;
  const Json* found = nullptr;
  for (auto it = obj.begin(); it != obj.end(); ++it) {
    if (!it.value().is_null() && EqualFoldASCII(it.key(), key)) found = &it.value();
  }
  return found;
}

std::string_view JsonKindName(const Json& v) {
  switch (v.type()) {
    case Json::value_t::string: return "string";
    case Json::value_t::boolean: return "bool";
    case Json::value_t::array: return "array";
    case Json::value_t::object: return "object";
    case Json::value_t::null: return "null";
    default: return "number";
  }
}

namespace {

// What a value of the decoder's type name must be, said to people.
std::string_view mustBe(std::string_view want) {
  if (want == "string") return "строкой";
  if (want == "int" || want == "int64") return "целым числом";
  if (want == "bool") return "true или false";
  if (want == "[]int") return "списком целых чисел";
  if (want == "[]string") return "списком строк";
  if (HasPrefix(want, "[]")) return "списком";
  return "объектом";
}

constexpr std::string_view kFieldWord = "поле ";

}  // namespace

Error JsonTypeError(std::string_view record, std::string_view field, const Json& value, std::string_view want,
                    bool showNumber, std::string_view wantForPeople) {
  std::string what(JsonKindName(value));
  if (showNumber && value.is_number()) what = "number " + value.dump();
  Error rule(fmt::format("{}{} должно быть {}", kFieldWord, field, mustBe(wantForPeople.empty() ? want : wantForPeople)),
             ErrorKind::FieldRule);
  return Error::Wrap(
      fmt::format("json: cannot unmarshal {} into Go struct field {}.{} of type {}", what, record, field, want), rule,
      ErrorKind::Invalid);
}

Error JsonShapeError(std::string_view record, const Json& value) {
  Error rule("тело запроса должно быть объектом JSON", ErrorKind::FieldRule);
  return Error::Wrap(fmt::format("json: cannot unmarshal {} into Go value of type {}", JsonKindName(value), record),
                     rule, ErrorKind::Invalid);
}

Error WithinField(const Error& e, std::string_view parent) {
  const Error* rule = e.Find(ErrorKind::FieldRule);
  if (!rule) return e;
  std::string text = rule->Message();
  if (HasPrefix(text, kFieldWord)) text.insert(kFieldWord.size(), std::string(parent) + ".");
  else text = fmt::format("{}{} должно быть объектом", kFieldWord, parent);
  return Error::Wrap(e.Message(), Error(std::move(text), ErrorKind::FieldRule), e.Kind());
}

Error ForPeople(const Error& e) {
  const Error* rule = e.Find(ErrorKind::FieldRule);
  if (!rule) return e;
  return Error::Wrap(rule->Message(), e, ErrorKind::Invalid);
}

JsonReader::JsonReader(const Json& obj, std::string typeName) : type_(std::move(typeName)) {
  if (obj.is_object()) obj_ = &obj;
  else if (!obj.is_null()) Fail(JsonShapeError(type_, obj));
}

JsonReader& JsonReader::Str(std::string_view key, std::string& out) {
  if (const Json* v = Raw(key)) {
    if (v->is_string()) out = v->get<std::string>();
    else Fail(JsonTypeError(type_, key, *v, "string"));
  }
  return *this;
}

JsonReader& JsonReader::Int64(std::string_view key, int64_t& out) {
  if (const Json* v = Raw(key)) {
    if (v->is_number_integer() && !(v->is_number_unsigned() &&
                                     v->get<uint64_t>() > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())))
      out = v->get<int64_t>();
    else Fail(JsonTypeError(type_, key, *v, "int64"));
  }
  return *this;
}

JsonReader& JsonReader::Int(std::string_view key, int& out) {
  if (const Json* v = Raw(key)) {
    bool fits = v->is_number_integer() &&
                (v->is_number_unsigned() ? v->get<uint64_t>() <= static_cast<uint64_t>(std::numeric_limits<int>::max())
                                         : v->get<int64_t>() >= std::numeric_limits<int>::min() &&
                                               v->get<int64_t>() <= std::numeric_limits<int>::max());
    if (fits) out = static_cast<int>(v->get<int64_t>());
    else Fail(JsonTypeError(type_, key, *v, "int"));
  }
  return *this;
}

JsonReader& JsonReader::Bool(std::string_view key, bool& out) {
  if (const Json* v = Raw(key)) {
    if (v->is_boolean()) out = v->get<bool>();
    else Fail(JsonTypeError(type_, key, *v, "bool"));
  }
  return *this;
}

JsonReader& JsonReader::IntList(std::string_view key, std::vector<int>& out) {
  if (const Json* v = Raw(key)) {
    if (!v->is_array()) {
      Fail(JsonTypeError(type_, key, *v, "[]int"));
      return *this;
    }
    std::vector<int> tmp;
    for (const auto& e : *v) {
      if (e.is_null()) {
        tmp.push_back(0);
        continue;
      }
      if (!e.is_number_integer() || e.get<int64_t>() < std::numeric_limits<int>::min() ||
          e.get<int64_t>() > std::numeric_limits<int>::max()) {
        Fail(JsonTypeError(type_, key, e, "int", true, "[]int"));
        return *this;
      }
      tmp.push_back(static_cast<int>(e.get<int64_t>()));
    }
    out = std::move(tmp);
  }
  return *this;
}

JsonReader& JsonReader::Present(std::string_view key, bool& present) {
  present = Raw(key) != nullptr;
  return *this;
}

}  // namespace pelorix::core
