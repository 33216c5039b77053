/*
 * Reads values out of XML replies by pattern matching, without building a tree, and converts text
 * to and from its escaped form. A lookup takes the element's local name, fetches or compiles its
 * pattern, and returns the matched content decoded and trimmed. The compiled patterns are shared
 * by all threads behind a mutex; nothing else is kept between calls.
 */
#include "protocol/xml.h"

#include "core/text.h"

#include <re2/re2.h>

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>

namespace pelorix::protocol {

namespace {

std::shared_ptr<const RE2> compileElementPattern(std::string_view name) {
  std::string quoted = RE2::QuoteMeta(re2::StringPiece(name.data(), name.size()));
  // Matches the name in any letter case and under any namespace prefix, over several lines. The
  // name must be followed by a space or ">", so "ADF" finds <wscn:ADF> but not <wscn:ADFFront>.
  // The content is taken up to the nearest closing tag of that name, so an element nested in one
  // of the same name would cut it short.
  std::string pat = "(?is)<(?:[A-Za-z0-9_.-]+:)?" + quoted + "(?:\\s[^>]*)?>(.*?)</(?:[A-Za-z0-9_.-]+:)?" +
                    quoted + ">";
  RE2::Options opt;
  // Device replies may carry any bytes; Latin-1 lets "." match each of them, as UTF-8
  // decoding would refuse invalid sequences.
  opt.set_encoding(RE2::Options::EncodingLatin1);
  opt.set_log_errors(false);
  opt.set_max_mem(64 << 20);
  return std::make_shared<const RE2>(pat, opt);
}

// A capabilities or elements reply is read with dozens of lookups, each of which would
// otherwise compile its pattern again. Element names come from the drivers, so the set is
// small; the bound only keeps odd callers from growing it. A compiled RE2 is safe to share
// between threads.
std::shared_ptr<const RE2> elementPattern(std::string_view name) {
  static std::mutex mu;
  static std::map<std::string, std::shared_ptr<const RE2>, std::less<>> cache;
  constexpr size_t kMaxCached = 512;
  {
    std::lock_guard lk(mu);
    if (auto it = cache.find(name); it != cache.end()) return it->second;
  }
  // Compiled outside the lock, so a slow pattern does not hold up other lookups. Two threads may
  // compile the same name; emplace keeps the first, and the second thread's own copy is just as
  // usable.
  auto re = compileElementPattern(name);
  std::lock_guard lk(mu);
  if (cache.size() < kMaxCached) cache.emplace(std::string(name), re);
  return re;
}

// Values that are not valid characters, such as zero, surrogates and anything above 0x10FFFF,
// become U+FFFD, which keeps the output valid UTF-8. The euro sign 0x20AC takes the three-byte
// branch and gives E2 82 AC.
void appendUTF8(std::string& out, uint32_t cp) {
  if (cp == 0 || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) cp = 0xFFFD;
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

struct Named {
  std::string_view name;
  uint32_t cp;
};
// The first five names are XML's own; the others come from HTML. The comparison is case-sensitive.
constexpr Named kNamed[] = {
    {"amp", '&'},     {"lt", '<'},      {"gt", '>'},       {"quot", '"'},    {"apos", '\''},
    {"nbsp", 0xA0},   {"copy", 0xA9},   {"reg", 0xAE},     {"trade", 0x2122}, {"deg", 0xB0},
    {"laquo", 0xAB},  {"raquo", 0xBB},  {"ndash", 0x2013}, {"mdash", 0x2014}, {"hellip", 0x2026},
    {"euro", 0x20AC}, {"times", 0xD7},  {"middot", 0xB7},
};

// Decodes before trimming, so blanks written as references, such as "&#32;", are trimmed at the
// ends too.
std::string decodeTrim(std::string_view raw) {
  return std::string(core::TrimSpace(UnescapeXMLEntities(raw)));
}

}  // namespace

// One pass, and decoded text is not read again: "&amp;lt;" gives "&lt;", not "<". A reference that
// is unknown or malformed stays in the output as written.
std::string UnescapeXMLEntities(std::string_view s) {
  if (s.find('&') == std::string_view::npos) return std::string(s);
  std::string out;
  out.reserve(s.size());
  size_t i = 0;
  while (i < s.size()) {
    char c = s[i];
    if (c != '&') {
      out += c;
      ++i;
      continue;
    }
    size_t semi = s.find(';', i + 1);
    // References are short; a far-away ";" is no reference end.
    if (semi == std::string_view::npos || semi - i > 12) {
      out += c;
      ++i;
      continue;
    }
    std::string_view ent = s.substr(i + 1, semi - i - 1);
    bool done = false;
    if (!ent.empty() && ent[0] == '#') {
      uint32_t cp = 0;
      bool hex = ent.size() > 1 && (ent[1] == 'x' || ent[1] == 'X');
      std::string_view digits = ent.substr(hex ? 2 : 1);
      bool ok = !digits.empty();
      for (char d : digits) {
        int v;
        if (d >= '0' && d <= '9') v = d - '0';
        else if (hex && d >= 'a' && d <= 'f') v = d - 'a' + 10;
        else if (hex && d >= 'A' && d <= 'F') v = d - 'A' + 10;
        else { ok = false; break; }
        cp = cp * (hex ? 16 : 10) + static_cast<uint32_t>(v);
        if (cp > 0x10FFFF) cp = 0x110000;  // stays out of range without overflowing
      }
      if (ok) {
        appendUTF8(out, cp);
        done = true;
      }
    } else {
      for (const auto& n : kNamed) {
        if (n.name == ent) {
          appendUTF8(out, n.cp);
          done = true;
          break;
        }
      }
    }
    if (done) {
      i = semi + 1;
    } else {
      // Only the "&" is copied here; the following characters then pass through as ordinary text,
      // and a real reference among them is still found.
      out += c;
      ++i;
    }
  }
  return out;
}

// A missing element, an empty one and a pattern that failed to compile all give "". Child elements
// stay in the result as markup, which allows a lookup inside it, but its entities are already
// decoded by then.
std::string XMLFirst(std::string_view xml, std::string_view name) {
  auto re = elementPattern(name);
  if (!re->ok()) return {};
  re2::StringPiece content;
  if (!RE2::PartialMatch(re2::StringPiece(xml.data(), xml.size()), *re, &content)) return {};
  return decodeTrim(std::string_view(content.data(), content.size()));
}

// Each match is consumed before the next search, so results come in document order and do not
// overlap. Empty elements are kept as "", and callers that do not want them must filter.
std::vector<std::string> XMLAll(std::string_view xml, std::string_view name) {
  std::vector<std::string> out;
  auto re = elementPattern(name);
  if (!re->ok()) return out;
  re2::StringPiece input(xml.data(), xml.size());
  re2::StringPiece content;
  while (RE2::FindAndConsume(&input, *re, &content)) {
    out.push_back(decodeTrim(std::string_view(content.data(), content.size())));
  }
  return out;
}

// The apostrophe is left alone, so the result suits element text and attribute values in double
// quotes, not in single ones. Text that is already escaped would be escaped twice.
std::string EscapeXML(std::string_view s) {
  std::string out;
  out.reserve(s.size() + 16);
  for (char c : s) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&quot;"; break;
      default: out += c;
    }
  }
  return out;
}

}  // namespace pelorix::protocol
