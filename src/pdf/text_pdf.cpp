#include "pdf/text_pdf.h"

#include "pdf/layout.h"

#include <fmt/format.h>

#include <algorithm>
#include <iterator>
#include <map>

namespace pelorix::pdf {

namespace {

// Every character is drawn with the same empty glyph, half an em wide; the horizontal scale
// of each word then stretches it over the word's box.
constexpr int kGlyphWidth = 500;
constexpr int kCodesPerFont = 255;

// UTF-8 to code points; a broken sequence becomes U+FFFD rather than ending the word.
std::u32string decodeUTF8(std::string_view s) {
  std::u32string out;
  for (size_t i = 0; i < s.size();) {
    const unsigned char c = uint8_t(s[i]);
    int len = c < 0x80 ? 1 : (c >> 5) == 6 ? 2 : (c >> 4) == 14 ? 3 : (c >> 3) == 30 ? 4 : 0;
    if (len == 0 || i + size_t(len) > s.size()) {
      out.push_back(0xFFFD);
      i++;
      continue;
    }
    char32_t cp = len == 1 ? c : c & (0xFF >> (len + 1));
    bool ok = true;
    for (int k = 1; k < len; k++) {
      const unsigned char cc = uint8_t(s[i + size_t(k)]);
      if ((cc >> 6) != 2) ok = false;
      cp = (cp << 6) | (cc & 0x3F);
    }
    out.push_back(ok ? cp : 0xFFFD);
    i += ok ? size_t(len) : 1;
  }
  return out;
}

std::string utf16Hex(char32_t cp) {
  if (cp >= 0x110000 || (cp >= 0xD800 && cp < 0xE000)) cp = 0xFFFD;
  if (cp < 0x10000) return fmt::format("{:04X}", unsigned(cp));
  cp -= 0x10000;
  return fmt::format("{:04X}{:04X}", unsigned(0xD800 + (cp >> 10)), unsigned(0xDC00 + (cp & 0x3FF)));
}

std::string toUnicodeCMap(const std::vector<char32_t>& codes) {
  std::string m =
      "/CIDInit /ProcSet findresource begin\n12 dict begin\nbegincmap\n"
      "/CIDSystemInfo << /Registry (Adobe) /Ordering (UCS) /Supplement 0 >> def\n"
      "/CMapName /Adobe-Identity-UCS def\n/CMapType 2 def\n"
      "1 begincodespacerange\n<01> <FF>\nendcodespacerange\n";
  auto out = std::back_inserter(m);
  for (size_t i = 0; i < codes.size(); i += 100) {
    const size_t n = std::min<size_t>(100, codes.size() - i);
    fmt::format_to(out, "{} beginbfchar\n", n);
    for (size_t k = i; k < i + n; k++) fmt::format_to(out, "<{:02X}> <{}>\n", k + 1, utf16Hex(codes[k]));
    m += "endbfchar\n";
  }
  m += "endcmap\nCMapName currentdict /CMap defineresource pop\nend\nend\n";
  return m;
}


// A word ready to be drawn: its characters, its box and the line it belongs to.
struct LaidWord {
  std::u32string cps;
  const TextWord* box = nullptr;
  int baseline = 0;  // of the word's line, in pixels of the image
  int blockSize = 0;  // the type size of the word's block, in pixels
  bool blockStart = false;
  bool lineEnd = false;
};

// Whether w begins a new line after prev, for words that carry no structure: the reading
// order goes back to the left, or the word lies wholly below the one before.
bool startsLineByPlace(const TextWord& prev, const TextWord& w) {
  return w.Left < prev.Left || w.Top >= prev.Bottom;
}

// The drawable words with their lines and blocks. A word that cannot be drawn (no text, no
// box) hands what it began on to the next one.
std::vector<LaidWord> layWords(const PageText& text) {
  bool structured = false;
  for (const TextWord& w : text.Words) structured |= w.Start != WordStart::None;
  std::vector<LaidWord> out;
  WordStart pending = WordStart::Block;
  const TextWord* prev = nullptr;
  for (const TextWord& w : text.Words) {
    if (structured) pending = std::max(pending, w.Start);
    std::u32string cps = decodeUTF8(w.Text);
    if (cps.empty() || w.Right <= w.Left || w.Bottom <= w.Top) continue;
    WordStart start = pending;
    if (!structured && prev && startsLineByPlace(*prev, w)) start = std::max(start, WordStart::Line);
    pending = WordStart::None;
    prev = &w;
    if (start != WordStart::None && !out.empty()) out.back().lineEnd = true;
    LaidWord lw;
    lw.cps = std::move(cps);
    lw.box = &w;
    lw.blockStart = start == WordStart::Block;
    out.push_back(std::move(lw));
  }
  if (!out.empty()) out.back().lineEnd = true;
  // Each line's baseline: most words sit on it, only those with descenders reach below.
  // Each block's size: the usual height of its lines. One size for a block and one baseline
  // for a line is what a reader needs to see lines and columns rather than words at odd
  // heights and sizes.
  auto median = [](std::vector<int>& v) {
    std::nth_element(v.begin(), v.begin() + ptrdiff_t(v.size() / 2), v.end());
    return v[v.size() / 2];
  };
  std::vector<int> heights, bottoms;
  size_t blockBegin = 0;
  for (size_t i = 0; i < out.size();) {
    size_t j = i;
    int top = out[i].box->Top, bottom = out[i].box->Bottom;
    bottoms.assign(1, bottom);
    while (!out[j].lineEnd) {
      j++;
      top = std::min(top, out[j].box->Top);
      bottom = std::max(bottom, out[j].box->Bottom);
      bottoms.push_back(out[j].box->Bottom);
    }
    const int baseline = median(bottoms);
    for (size_t k = i; k <= j; k++) out[k].baseline = baseline;
    heights.push_back(bottom - top);
    i = j + 1;
    if (i == out.size() || out[i].blockStart) {
      const int size = std::max(1, median(heights));
      for (size_t k = blockBegin; k < i; k++) out[k].blockSize = size;
      heights.clear();
      blockBegin = i;
    }
  }
  return out;
}
}  // namespace

TextLayerWriter::TextLayerWriter(std::ostream& out, std::string_view mode) : out_(out), fit_(mode == "fit") {}

bool TextLayerWriter::put(std::string_view s) {
  if (broken_) return false;
  out_.write(s.data(), std::streamsize(s.size()));
  if (!out_) {
    broken_ = true;
    return false;
  }
  written_ += s.size();
  return true;
}

int TextLayerWriter::newObject() {
  offsets_.push_back(0);
  return int(offsets_.size()) - 1;
}

void TextLayerWriter::beginObject(int n) {
  offsets_[size_t(n)] = written_;
  put(fmt::format("{} 0 obj\n", n));
}

core::Status TextLayerWriter::AddPage(const pageEntry& p, const PageText* text) {
  if (!started_) {
    started_ = true;
    offsets_.assign(4, 0);  // object 0 and the three fixed objects
    put(std::string_view("%PDF-1.4\n%\xE2\xE3\xCF\xD3\n", 15));
    beginObject(1);
    put("<< /Type /Catalog /Pages 2 0 R >>\nendobj\n");
    beginObject(3);
    const std::string glyph = fmt::format("{} 0 d0\n", kGlyphWidth);
    put(fmt::format("<< /Length {} >>\nstream\n{}endstream\nendobj\n", glyph.size(), glyph));
  }
  const geometry g = layout(p.width, p.height, fit_);

  // Fonts: each distinct character gets a code 1..255 in the font it falls into.
  std::map<char32_t, std::pair<int, int>> codeOf;  // code point -> (font index, code)
  std::vector<std::vector<char32_t>> fonts;
  auto encode = [&](char32_t cp) {
    if (codeOf.count(cp)) return;
    if (fonts.empty() || fonts.back().size() >= size_t(kCodesPerFont)) fonts.emplace_back();
    fonts.back().push_back(cp);
    codeOf[cp] = {int(fonts.size()) - 1, int(fonts.back().size())};
  };
  std::vector<LaidWord> words;
  if (text && text->Width > 0 && text->Height > 0) {
    words = layWords(*text);
    if (!words.empty()) encode(U' ');
    for (const LaidWord& w : words)
      for (char32_t cp : w.cps) encode(cp);
  }
  std::string content;
  appendImagePlacement(content, g);
  if (!words.empty()) {
    const double sx = g.drawW / text->Width, sy = g.drawH / text->Height;
    auto out = std::back_inserter(content);
    int currentFont = -1;
    std::string run;
    auto show = [&](char32_t cp) {
      const auto [font, code] = codeOf[cp];
      if (font != currentFont) {
        if (!run.empty()) fmt::format_to(out, "<{}> Tj\n", run), run.clear();
        fmt::format_to(out, "/F{} 1 Tf\n", font);
        currentFont = font;
      }
      fmt::format_to(std::back_inserter(run), "{:02X}", code);
    };
    for (size_t i = 0; i < words.size(); i++) {
      const LaidWord& w = words[i];
      if (w.blockStart) {
        if (i > 0) content += "ET\n";
        // A font is chosen again in each text object: readers keep no font across them.
        content += "BT\n3 Tr\n";
        currentFont = -1;
      }
      const double height = w.blockSize * sy;
      const double y = g.y + (text->Height - w.baseline) * sy;
      // The space as a character, not only as a gap: extraction, copying and search then part
      // the words however close the recogniser found them. It fills the gap to the next word;
      // where that gap is too narrow for a reader to take it as a space, the word gives up a
      // little of its width.
      const double left = w.box->Left, right = w.box->Right;
      double wordPx = right - left, spacePx = 0;
      if (!w.lineEnd) {
        const double next = words[i + 1].box->Left, least = 0.25 * w.blockSize;
        spacePx = std::max(next - right, least);
        if (next - right < least && next > left) {
          spacePx = std::min(least, (next - left) / 2);
          wordPx = next - left - spacePx;
        }
      }
      auto place = [&](double px, size_t chars, double atPx) {
        const double natural = double(chars) * kGlyphWidth / 1000.0 * height;
        const double stretch = natural > 0 ? px * sx / natural : 1.0;
        if (!run.empty()) fmt::format_to(out, "<{}> Tj\n", run), run.clear();
        fmt::format_to(out, "{:.3f} 0 0 {:.3f} {:.2f} {:.2f} Tm\n", stretch * height, height, g.x + atPx * sx, y);
      };
      place(wordPx, w.cps.size(), left);
      for (char32_t cp : w.cps) show(cp);
      if (!w.lineEnd) {
        place(spacePx, 1, left + wordPx);
        show(U' ');
      }
      if (!run.empty()) fmt::format_to(out, "<{}> Tj\n", run), run.clear();
    }
    content += "ET\n";
  }

  const int pageObj = newObject(), contentObj = newObject(), imageObj = newObject();
  std::vector<int> fontObjs;
  for (size_t f = 0; f < fonts.size(); f++) fontObjs.push_back(newObject());

  beginObject(pageObj);
  std::string page = "<< /Type /Page /Parent 2 0 R /MediaBox [0 0 ";
  appendFixed2(page, g.pageW);
  page += ' ';
  appendFixed2(page, g.pageH);
  fmt::format_to(std::back_inserter(page), "] /Resources << /XObject << /Im0 {} 0 R >>", imageObj);
  if (!fontObjs.empty()) {
    page += " /Font <<";
    for (size_t f = 0; f < fontObjs.size(); f++) fmt::format_to(std::back_inserter(page), " /F{} {} 0 R", f, fontObjs[f]);
    page += " >>";
  }
  fmt::format_to(std::back_inserter(page), " >> /Contents {} 0 R >>\nendobj\n", contentObj);
  put(page);
  pageObjects_.push_back(pageObj);

  beginObject(contentObj);
  put(fmt::format("<< /Length {} >>\nstream\n", content.size()));
  put(content);
  put("endstream\nendobj\n");

  beginObject(imageObj);
  std::string head = fmt::format("<< /Type /XObject /Subtype /Image /Width {} /Height {} /ColorSpace {}", p.width,
                                 p.height, p.colorSpace);
  if (p.invertedCMYK) head += " /Decode [1 0 1 0 1 0 1 0]";
  head += fmt::format(" /BitsPerComponent 8 /Filter /DCTDecode /Length {} >>\nstream\n", p.jpegBytes.size());
  put(head);
  put(p.jpegBytes);
  put("\nendstream\nendobj\n");

  for (size_t f = 0; f < fonts.size(); f++) {
    const std::vector<char32_t>& codes = fonts[f];
    const int cmapObj = newObject();
    beginObject(fontObjs[f]);
    std::string font = fmt::format(
        "<< /Type /Font /Subtype /Type3 /FontBBox [0 0 {} 1000] /FontMatrix [0.001 0 0 0.001 0 0] "
        "/CharProcs << /g 3 0 R >> /Encoding << /Type /Encoding /Differences [1",
        kGlyphWidth);
    for (size_t k = 0; k < codes.size(); k++) font += " /g";
    font += fmt::format("] >> /FirstChar 1 /LastChar {} /Widths [", codes.size());
    for (size_t k = 0; k < codes.size(); k++) font += fmt::format("{}{}", k ? " " : "", kGlyphWidth);
    font += fmt::format("] /ToUnicode {} 0 R /Resources << >> >>\nendobj\n", cmapObj);
    put(font);
    const std::string cmap = toUnicodeCMap(codes);
    beginObject(cmapObj);
    put(fmt::format("<< /Length {} >>\nstream\n{}endstream\nendobj\n", cmap.size(), cmap));
  }
  if (broken_) return core::Error("ошибка записи PDF");
  return core::OK();
}

core::Status TextLayerWriter::Finish() {
  if (broken_) return core::Error("ошибка записи PDF");
  if (pageObjects_.empty()) return core::Error("нет страниц для создания PDF");
  beginObject(2);
  std::string tree = "<< /Type /Pages /Kids [";
  for (int n : pageObjects_) tree += fmt::format(" {} 0 R", n);
  tree += fmt::format(" ] /Count {} >>\nendobj\n", pageObjects_.size());
  put(tree);
  const uint64_t xref = written_;
  std::string tail = fmt::format("xref\n0 {}\n0000000000 65535 f \n", offsets_.size());
  for (size_t k = 1; k < offsets_.size(); k++) tail += fmt::format("{:010d} 00000 n \n", offsets_[k]);
  tail += fmt::format("trailer\n<< /Size {} /Root 1 0 R >>\nstartxref\n{}\n%%EOF\n", offsets_.size(), xref);
  put(tail);
  if (broken_) return core::Error("ошибка записи PDF");
  return core::OK();
}

PageText TextLayerOf(const imgproc::RecognizedText& r) {
  PageText t;
  t.Width = r.Width;
  t.Height = r.Height;
  t.Words.reserve(r.Words.size());
  for (const auto& w : r.Words) {
    const WordStart start = w.BlockStart       ? WordStart::Block
                            : w.ParagraphStart ? WordStart::Paragraph
                            : w.LineStart      ? WordStart::Line
                                               : WordStart::None;
    t.Words.push_back({w.Text, w.Left, w.Top, w.Right, w.Bottom, start});
  }
  return t;
}

core::Status BuildSearchablePDF(const std::vector<std::string>& blocks, const std::vector<PageText>& texts,
                                std::string_view mode, std::ostream& out) {
  if (blocks.empty()) return core::Error("нет страниц для создания PDF");
  std::vector<std::pair<pageEntry, const PageText*>> pages;
  for (size_t i = 0; i < blocks.size(); i++)
    if (auto e = pageFromJPEG(blocks[i])) pages.emplace_back(*e, i < texts.size() ? &texts[i] : nullptr);
  if (pages.empty()) return core::Error("не удалось декодировать JPEG-страницы для PDF");
  TextLayerWriter w(out, mode);
  for (const auto& [p, t] : pages)
    if (core::Status st = w.AddPage(p, t); !st) return st;
  return w.Finish();
}

}  // namespace pelorix::pdf
