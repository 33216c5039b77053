/*
 * Converts the stored records to and from JSON and applies the rules for names. The conversions
 * hand over to the generic record code, driven by the field tables beside the structs. The name
 * helpers work on UTF-8 bytes without decoding them, which holds because ASCII characters never
 * occur inside a longer sequence and continuation bytes show by their top bits.
 */
#include "storage/records.h"

#include "core/text.h"

namespace pelorix::storage {

Config DefaultConfig() {
  Config c;
  c.HubName = "Pelorix Hub (Общий сканер)";
  c.ListenAddr = "0.0.0.0:8787";
  protocol::Normalize(c.DefaultSettings);
  return c;
}

core::Json ToJson(const Config& c) { return core::RecordToJson(c); }
core::Json ToJson(const PageMeta& p) { return core::RecordToJson(p); }
core::Json ToJson(const Document& d) { return core::RecordToJson(d); }

core::Status FromJson(const core::Json& j, Config& c) { return core::RecordFromJson(j, c); }
core::Status FromJson(const core::Json& j, PageMeta& p) { return core::RecordFromJson(j, p); }

core::Status FromJson(const core::Json& j, Document& d) {
  d.Pages.clear();  // an absent list is no pages, not the pages d held
  return core::RecordFromJson(j, d);
}

std::string SafeFileName(std::string_view title) {
  std::string out(core::TrimSpace(title));
  if (out.empty()) return "Pelorix_Document";
  for (char& c : out) {
    switch (c) {
      case '/': case '\\': case ':': case '*': case '?': case '"': case '<': case '>': case '|':
        c = '_';
        break;
      default:
        break;
    }
  }
  return out;
}

// The explicit length 4 keeps the NUL in the searched set; without it the literal would end before
// it.
bool IsPlainFileName(std::string_view name) {
  if (name.empty() || name == "." || name == "..") return false;
  // ":" too: on Windows "C:x" names a path relative to another drive.
  return name.find_first_of(std::string_view("/\\:\0", 4)) == std::string_view::npos;
}

// Counts the bytes not of the form 10xxxxxx: "ёж" is D1 91 D0 B6 and counts 2.
size_t CharCount(std::string_view text) {
  size_t n = 0;
  for (unsigned char c : text)
    if ((c & 0xC0) != 0x80) ++n;
  return n;
}

core::Error NameTooLong(std::string_view what) {
  return core::Error(fmt::format("{} слишком длинное: допускается не больше {} символов", what, kMaxNameChars),
                     core::ErrorKind::Invalid);
}

std::string_view CutName(std::string_view text) {
  size_t n = 0;
  // n++ tests the count before this character, so the cut falls at the first byte of character
  // 201, never inside one; exactly 200 come back whole.
  for (size_t i = 0; i < text.size(); ++i) {
    if ((static_cast<unsigned char>(text[i]) & 0xC0) != 0x80 && n++ == kMaxNameChars) return text.substr(0, i);
  }
  return text;
}

}  // namespace pelorix::storage
