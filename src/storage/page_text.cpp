/*
 * Turns a page's recognised words into JSON and back, and folds text so that a search can compare
 * it. ToJson and FromJson mirror each other, with the line structure held in an optional list;
 * when that is missing, linesFromPlain tries to rebuild it from the plain text. For a search both
 * sides have to be folded: SearchWords does it for the query, while ContainsAll expects a text
 * that already went through FoldForSearch.
 */
#include "storage/page_text.h"

#include "core/text.h"

namespace pelorix::storage {

std::string TextFileName(std::string_view pageID) { return std::string(pageID) + "_text.json"; }

core::Json ToJson(const PageText& t) {
  core::Json j = core::Json::object();
  j["version"] = t.Version;
  j["width"] = t.Layout.Width;
  j["height"] = t.Layout.Height;
  core::Json words = core::Json::array();
  for (const auto& w : t.Layout.Words) words.push_back(core::Json::array({w.Text, w.Left, w.Top, w.Right, w.Bottom}));
  j["words"] = std::move(words);
  // What each word begins (0 nothing, 1 a line, 2 a paragraph, 3 a block), beside the words
  // so a reader that knows only the five-element words still reads the file.
  core::Json starts = core::Json::array();
  bool any = false;
  for (const auto& w : t.Layout.Words) {
    starts.push_back(int(w.Start));
    any |= w.Start != pdf::WordStart::None;
  }
  // A page without any structure writes no list, and FromJson then turns to the plain text.
  if (any) j["starts"] = std::move(starts);
  j["text"] = t.Plain;
  return j;
}

namespace {

// Text stored before the words carried their structure: its lines are those of the plain
// text, when that holds exactly the words in their order.
void linesFromPlain(PageText& t) {
  std::vector<pdf::TextWord>& words = t.Layout.Words;
  // Filled apart from the words, with its size as the index of the next word to match, so a
  // mismatch on the way leaves the words untouched. With "a b\nc" and the words a, b, c it becomes
  // Line, None, Line, and the last step turns the first into Block.
  std::vector<pdf::WordStart> starts;
  for (const std::string& line : core::Split(t.Plain, '\n')) {
    bool first = true;
    for (const std::string& w : core::Split(line, ' ')) {
      if (w.empty()) continue;
      if (starts.size() >= words.size() || words[starts.size()].Text != w) return;
      starts.push_back(first ? pdf::WordStart::Line : pdf::WordStart::None);
      first = false;
    }
  }
  if (starts.size() != words.size()) return;
  for (size_t i = 0; i < words.size(); i++) words[i].Start = starts[i];
  if (!words.empty()) words[0].Start = pdf::WordStart::Block;
}

}  // namespace

// Fields and words read before an error stay in t, so its content counts only when the status is
// OK.
core::Status FromJson(const core::Json& j, PageText& t) {
  core::JsonReader r(j, "PageText");
  r.Int("version", t.Version).Int("width", t.Layout.Width).Int("height", t.Layout.Height).Str("text", t.Plain);
  if (!r.ok()) return r.status();
  t.Layout.Words.clear();
  if (const core::Json* list = r.Raw("words")) {
    if (!list->is_array()) return core::Error("текст страницы: words не является списком");
    for (const auto& e : *list) {
      if (!e.is_array() || e.size() != 5 || !e[0].is_string()) return core::Error("текст страницы: неверное слово");
      for (size_t k = 1; k < 5; k++)
        if (!e[k].is_number_integer()) return core::Error("текст страницы: неверная рамка слова");
      t.Layout.Words.push_back(
          {e[0].get<std::string>(), e[1].get<int>(), e[2].get<int>(), e[3].get<int>(), e[4].get<int>()});
    }
  }
  std::vector<int> starts;
  r.IntList("starts", starts);
  if (!r.ok()) return r.status();
  if (starts.empty()) {
    linesFromPlain(t);
    return core::OK();
  }
  if (starts.size() != t.Layout.Words.size()) return core::Error("текст страницы: starts не соответствует словам");
  for (size_t i = 0; i < starts.size(); i++) {
    if (starts[i] < 0 || starts[i] > 3) return core::Error("текст страницы: неверное начало слова");
    t.Layout.Words[i].Start = pdf::WordStart(starts[i]);
  }
  return core::OK();
}

std::string FoldForSearch(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); i++) {
    const unsigned char c = uint8_t(s[i]);
    if (c < 0x80) {
      out += char(c >= 'A' && c <= 'Z' ? c + 32 : c);
      continue;
    }
    // Two-byte sequences cover Cyrillic (U+0400..U+04FF): D0 80..D3 BF.
    if ((c == 0xD0 || c == 0xD1) && i + 1 < s.size()) {
      // А is D0 90: (0x10 << 6) | 0x10 gives 0x410, folded to 0x430 and written as D0 B0. Р at
      // 0x420 becomes 0x440, D1 80, so the lead byte can change too.
      const unsigned cp = ((c & 0x1F) << 6) | (uint8_t(s[i + 1]) & 0x3F);
      unsigned folded = cp;
      if (cp >= 0x0410 && cp <= 0x042F) folded = cp + 0x20;        // А..Я
      else if (cp >= 0x0400 && cp <= 0x040F) folded = cp + 0x50;   // Ѐ..Џ
      // Comes after the case step, so that Ё, 0x401 + 0x50 = 0x451, also ends as е.
      if (folded == 0x0451) folded = 0x0435;                        // ё -> е
      out += char(0xC0 | (folded >> 6));
      out += char(0x80 | (folded & 0x3F));
      i++;
      continue;
    }
    out += char(c);
  }
  return out;
}

std::vector<std::string> SearchWords(std::string_view query) {
  std::vector<std::string> words;
  for (const std::string& w : core::Split(FoldForSearch(query), ' ')) {
    std::string_view t = core::TrimSpace(w);
    if (!t.empty()) words.emplace_back(t);
  }
  return words;
}

// Words match as substrings, not as whole words, and an empty list matches any text.
bool ContainsAll(std::string_view text, const std::vector<std::string>& words) {
  for (const auto& w : words)
    if (text.find(w) == std::string_view::npos) return false;
  return true;
}

}  // namespace pelorix::storage
