/*
 * Turns JSON values into text and text into values, and decodes object fields into typed
 * variables. Writing walks a value recursively and sends keys and strings through one escaper,
 * which also repairs broken UTF-8. Parsing measures the nesting on the raw text before it builds
 * anything. A field of the wrong type yields an error in two layers: a technical message outside
 * and, as its cause, a Russian FieldRule sentence. WithinField adds a parent's name to that
 * sentence as errors pass outwards, and ForPeople brings it to the front.
 */
#include "core/json.h"

#include "core/text.h"

#include <fmt/format.h>

#include <array>
#include <charconv>
#include <limits>

namespace pelorix::core {

namespace {

// Length of the well-formed UTF-8 sequence at s[i], or 0 when there is none; then `broken` is
// the length of its longest start that could still have become one (at least 1).
size_t sequenceAt(std::string_view s, size_t i, size_t& broken) {
  const unsigned char b = static_cast<unsigned char>(s[i]);
  if (b < 0x80) return 1;
  size_t follow = 0;
  unsigned char lo = 0x80, hi = 0xBF;  // the range of the next byte
  if (b >= 0xC2 && b <= 0xDF) follow = 1;
  else if (b == 0xE0) follow = 2, lo = 0xA0;          // no overlong forms
  else if (b == 0xED) follow = 2, hi = 0x9F;          // no surrogates
  else if (b >= 0xE1 && b <= 0xEF) follow = 2;
  else if (b == 0xF0) follow = 3, lo = 0x90;
  else if (b >= 0xF1 && b <= 0xF3) follow = 3;
  else if (b == 0xF4) follow = 3, hi = 0x8F;          // nothing past U+10FFFF
  else {
    // A stray continuation byte, C0, C1 or anything from F5 up cannot start a sequence, so it is
    // broken by itself.
    broken = 1;
    return 0;
  }
  size_t k = 1;
  for (; k <= follow && i + k < s.size(); ++k) {
    const unsigned char c = static_cast<unsigned char>(s[i + k]);
    if (c < lo || c > hi) break;
    // Only the second byte can have a narrowed range; later ones may be anything from 80 to BF.
    lo = 0x80, hi = 0xBF;
  }
  if (k > follow) return k;
  // k counts the lead byte and the continuation bytes accepted: E2 82 followed by 41 gives 2, and
  // the 41 is then read on its own.
  broken = k;
  return 0;
}

// Each broken sequence as one U+FFFD; the byte that broke it starts what follows.
std::string replaceBrokenUTF8(std::string_view s) {
  std::string out;
  // A lone broken byte grows from one byte to three, so the 8 spare bytes cover four such repairs
  // before the string must grow.
  out.reserve(s.size() + 8);
  for (size_t i = 0; i < s.size();) {
    size_t broken = 0;
    if (size_t n = sequenceAt(s, i, broken)) {
      out.append(s.data() + i, n);
      i += n;
    } else {
      out += "\xEF\xBF\xBD";
      i += broken;
    }
  }
  return out;
}

// Bytes copied as they are: printable ASCII but for the quote, the backslash and the three
// that HTML gives a meaning.
constexpr std::array<bool, 256> kPlain = [] {
  std::array<bool, 256> t{};
  // 0x7F counts as plain too, since JSON does not require it to be escaped. Bytes from 0x80 up
  // stay false so that they reach the UTF-8 check.
  for (int c = 0x20; c < 0x80; ++c) t[c] = c != '"' && c != '\\' && c != '<' && c != '>' && c != '&';
  return t;
}();

void appendSpaces(std::string& out, int n) { out.append(static_cast<size_t>(n), ' '); }

// nlohmann's layout (compact for indent < 0), with every text through AppendJSONString.
void writeValue(std::string& out, const Json& j, int indent, int depth) {
  switch (j.type()) {
    case Json::value_t::object:
    case Json::value_t::array: {
      const bool object = j.is_object();
      // Empty containers stay on one line in the indented layout as well.
      if (j.empty()) {
        out += object ? "{}" : "[]";
        return;
      }
      out.push_back(object ? '{' : '[');
      bool first = true;
      for (auto it = j.begin(); it != j.end(); ++it) {
        if (!first) out.push_back(',');
        first = false;
        if (indent >= 0) {
          out.push_back('\n');
          // With indent 2, members of the outermost object get 2 spaces and its closing brace gets
          // none.
          appendSpaces(out, (depth + 1) * indent);
        }
        if (object) {
          AppendJSONString(out, it.key());
          out += indent >= 0 ? ": " : ":";
        }
        writeValue(out, it.value(), indent, depth + 1);
      }
      if (indent >= 0) {
        out.push_back('\n');
        appendSpaces(out, depth * indent);
      }
      out.push_back(object ? '}' : ']');
      return;
    }
    case Json::value_t::string: AppendJSONString(out, j.get_ref<const std::string&>()); return;
    case Json::value_t::boolean: out += j.get<bool>() ? "true" : "false"; return;
    case Json::value_t::null: out += "null"; return;
    case Json::value_t::number_integer:
    case Json::value_t::number_unsigned: {
      // The longest 64-bit integers, signed or unsigned, take 20 characters, so to_chars cannot
      // run out of room.
      char buf[24];
      // Values above the int64_t maximum would come out negative if they were read as signed.
      auto r = j.is_number_unsigned() ? std::to_chars(buf, buf + sizeof buf, j.get<uint64_t>())
                                      : std::to_chars(buf, buf + sizeof buf, j.get<int64_t>());
      out.append(buf, r.ptr);
      return;
    }
    // nlohmann writes NaN and infinity as null, as JSON has no form for them.
    default:
      // Fractions (and what the hub never writes) in the library's own form: no text inside.
      out += j.dump(-1, ' ', false, Json::error_handler_t::replace);
      return;
  }
}

}  // namespace

void AppendJSONString(std::string& out, std::string_view s) {
  static constexpr char kHex[] = "0123456789abcdef";
  // Lets a repair drop just what this call appended and keep the caller's earlier text.
  const size_t start = out.size();
  out.reserve(start + s.size() + 2);
  out.push_back('"');
  size_t run = 0;  // start of the pending stretch of bytes that need no escape
  auto flush = [&](size_t i) {
    if (i > run) out.append(s.data() + run, i - run);
  };
  // One pass: most texts (identifiers, file names) are plain ASCII, and a multi-byte character
  // is checked where it stands.
  for (size_t i = 0; i < s.size(); ++i) {
    const unsigned char c = static_cast<unsigned char>(s[i]);
    // Nothing is copied yet: the byte joins the pending run, which flush appends in one go.
    if (kPlain[c]) continue;
    if (c >= 0x80) {
      size_t broken = 0;
      const size_t n = sequenceAt(s, i, broken);
      if (n == 0) {
        // Broken UTF-8 is rare (device names): the text again, repaired.
        out.resize(start);
        // The repaired text has no broken sequence left, so this recursion goes one level deep at
        // most.
        AppendJSONString(out, replaceBrokenUTF8(s));
        return;
      }
      // n == 3 guarantees that the two bytes after i exist.
      if (n == 3 && c == 0xE2 && s[i + 1] == '\x80' && (s[i + 2] == '\xA8' || s[i + 2] == '\xA9')) {
        // Line and paragraph separators end a line in some script parsers.
        flush(i);
        out += s[i + 2] == '\xA8' ? "\\u2028" : "\\u2029";
        run = i + 3;
      }
      // The loop's own ++i makes the last step. A character that was not escaped stays in the
      // pending run.
      i += n - 1;
      continue;
    }
    // The pending run must go out before the escape to keep the order; moving run past i then
    // leaves the raw byte out of the next copy.
    flush(i);
    run = i + 1;
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\b': out += "\\b"; break;
      case '\f': out += "\\f"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      // As escapes, so that a text inside a page's script or markup cannot end it.
      case '<': out += "\\u003c"; break;
      case '>': out += "\\u003e"; break;
      case '&': out += "\\u0026"; break;
      default:
        out += "\\u00";
        out.push_back(kHex[c >> 4]);
        out.push_back(kHex[c & 15]);
    }
  }
  // For a text without escapes this one append copies all of it.
  flush(s.size());
  out.push_back('"');
}

std::string DumpCompact(const Json& j) {
  std::string out;
  writeValue(out, j, -1, 0);
  return out;
}

std::string DumpIndented(const Json& j) {
  std::string out;
  writeValue(out, j, 2, 0);
  return out;
}

// Counts brackets without parsing, so it copes with malformed text and uses no more stack for deep
// input. With limit 2, [[1]] passes, while [[[ returns true at the third bracket.
bool NestsDeeperThan(std::string_view text, int limit) {
  int depth = 0;
  bool inString = false;
  for (size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (inString) {
      // Skips the escaped character, so that an escaped quote does not end the string and expose
      // its brackets to the count.
      if (c == '\\') ++i;
      else if (c == '"') inString = false;
      continue;
    }
    if (c == '"') inString = true;
    else if (c == '[' || c == '{') {
      if (++depth > limit) return true;
    } else if ((c == ']' || c == '}') && depth > 0) {
      // The count never drops below zero, otherwise stray closing brackets at the front would hide
      // the depth of what follows.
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
  // Refusing here, before a tree exists, also bounds how deep writeValue recurses over a parsed
  // value.
  if (NestsDeeperThan(text, kMaxJsonDepth)) return TooDeepError();
  try {
    // Json::parse throws on invalid UTF-8, so such text goes through SanitizeUTF8 first; valid
    // text is parsed as it stands.
    if (ValidUTF8(text)) return Json::parse(text);
    return Json::parse(SanitizeUTF8(text));
  } catch (const Json::exception& e) {
    return Error(fmt::format("json: {}", e.what()));
  }
}

// The loop has no early exit: when several keys differ only in ASCII case, the last non-null one
// in iteration order wins. A null value counts as absent. The result points into obj, so it must
// not outlive it.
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
  // Must come after the exact list names, which this prefix would match too.
  if (HasPrefix(want, "[]")) return "списком";
  // Any name not listed above is described as an object, so a new scalar type needs a line of its
  // own.
  return "объектом";
}

// JsonTypeError starts its rules with this word and WithinField recognises them by it, so both
// must use the same text, space included.
constexpr std::string_view kFieldWord = "поле ";

}  // namespace

Error JsonTypeError(std::string_view record, std::string_view field, const Json& value, std::string_view want,
                    bool showNumber, std::string_view wantForPeople) {
  std::string what(JsonKindName(value));
  if (showNumber && value.is_number()) what = "number " + value.dump();
  // wantForPeople differs from want when a list element is wrong: the technical message names the
  // element's type, while the rule says what the whole field must be.
  Error rule(fmt::format("{}{} должно быть {}", kFieldWord, field, mustBe(wantForPeople.empty() ? want : wantForPeople)),
             ErrorKind::FieldRule);
  return Error::Wrap(
      fmt::format("json: cannot unmarshal {} into Go struct field {}.{} of type {}", what, record, field, want), rule,
      ErrorKind::Invalid);
}

Error JsonShapeError(std::string_view record, const Json& value) {
  // Does not begin with kFieldWord, which makes WithinField reword it as a rule about the parent
  // field.
  Error rule("тело запроса должно быть объектом JSON", ErrorKind::FieldRule);
  return Error::Wrap(fmt::format("json: cannot unmarshal {} into Go value of type {}", JsonKindName(value), record),
                     rule, ErrorKind::Invalid);
}

Error WithinField(const Error& e, std::string_view parent) {
  const Error* rule = e.Find(ErrorKind::FieldRule);
  if (!rule) return e;
  std::string text = rule->Message();
  // With parent "scan", a rule about "dpi" becomes one about "scan.dpi". Repeated calls build the
  // path from the inside out, so the innermost parent has to be added first.
  if (HasPrefix(text, kFieldWord)) text.insert(kFieldWord.size(), std::string(parent) + ".");
  else text = fmt::format("{}{} должно быть объектом", kFieldWord, parent);
  // The message and kind of e are kept, but the new rule becomes the sole cause, so Find meets the
  // reworded sentence.
  return Error::Wrap(e.Message(), Error(std::move(text), ErrorKind::FieldRule), e.Kind());
}

// Swaps the layers: the rule becomes the message and e its cause, which keeps the technical text
// reachable. An error without a rule passes through unchanged.
Error ForPeople(const Error& e) {
  const Error* rule = e.Find(ErrorKind::FieldRule);
  if (!rule) return e;
  return Error::Wrap(rule->Message(), e, ErrorKind::Invalid);
}

JsonReader::JsonReader(const Json& obj, std::string typeName) : type_(std::move(typeName)) {
  // Only the address is kept, so obj must outlive the reader. A null is no error and leaves obj_
  // unset, unlike other values that are not objects.
  if (obj.is_object()) obj_ = &obj;
  else if (!obj.is_null()) Fail(JsonShapeError(type_, obj));
}

// Like the typed readers below, writes out only when the value is found and fits, so a default set
// by the caller survives an absent field.
JsonReader& JsonReader::Str(std::string_view key, std::string& out) {
  if (const Json* v = Raw(key)) {
    if (v->is_string()) out = v->get<std::string>();
    else Fail(JsonTypeError(type_, key, *v, "string"));
  }
  return *this;
}

JsonReader& JsonReader::Int64(std::string_view key, int64_t& out) {
  if (const Json* v = Raw(key)) {
    // nlohmann counts unsigned values as integers too, so 9223372036854775808 must be ruled out
    // before a conversion that would make it negative. A number written as 2.0 is a fraction and
    // is refused.
    if (v->is_number_integer() && !(v->is_number_unsigned() &&
                                     v->get<uint64_t>() > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())))
      out = v->get<int64_t>();
    else Fail(JsonTypeError(type_, key, *v, "int64"));
  }
  return *this;
}

JsonReader& JsonReader::Int(std::string_view key, int& out) {
  if (const Json* v = Raw(key)) {
    // The range is checked before narrowing, as 4294967297 cast to int first would pass for 1.
    // Each signedness is compared in its own type.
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
    // Filled aside, so that a bad element halfway leaves out as it was.
    std::vector<int> tmp;
    for (const auto& e : *v) {
      // A null element counts as 0 here, whereas StrList refuses one.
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

JsonReader& JsonReader::StrList(std::string_view key, std::vector<std::string>& out) {
  // A list's texts may be secrets or addresses: numbers are not echoed.
  if (const Json* v = Raw(key)) {
    if (!v->is_array()) {
      Fail(JsonTypeError(type_, key, *v, "[]string", false));
      return *this;
    }
    std::vector<std::string> tmp;
    for (const auto& e : *v) {
      if (!e.is_string()) {
        Fail(JsonTypeError(type_, key, e, "string", false, "[]string"));
        return *this;
      }
      tmp.push_back(e.get<std::string>());
    }
    out = std::move(tmp);
  }
  return *this;
}

JsonReader& JsonReader::Present(std::string_view key, bool& present) {
  // Assigned in both cases, so the caller's earlier value does not survive an absent key.
  present = Raw(key) != nullptr;
  return *this;
}

}  // namespace pelorix::core
