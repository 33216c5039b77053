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
  std::vector<std::pair<std::u32string, const TextWord*>> words;
  if (text && text->Width > 0 && text->Height > 0) {
    for (const TextWord& w : text->Words) {
      std::u32string cps = decodeUTF8(w.Text);
      if (cps.empty() || w.Right <= w.Left || w.Bottom <= w.Top) continue;
      for (char32_t cp : cps) {
        if (codeOf.count(cp)) continue;
        if (fonts.empty() || fonts.back().size() >= size_t(kCodesPerFont)) fonts.emplace_back();
        fonts.back().push_back(cp);
        codeOf[cp] = {int(fonts.size()) - 1, int(fonts.back().size())};
      }
      words.emplace_back(std::move(cps), &w);
    }
  }

  std::string content = "q\n";
  appendFixed2(content, g.drawW);
  content += " 0 0 ";
  appendFixed2(content, g.drawH);
  content += ' ';
  appendFixed2(content, g.x);
  content += ' ';
  appendFixed2(content, g.y);
  content += " cm\n/Im0 Do\nQ\n";
  if (!words.empty()) {
    const double sx = g.drawW / text->Width, sy = g.drawH / text->Height;
    auto out = std::back_inserter(content);
    content += "BT\n3 Tr\n";
    int currentFont = -1;
    for (const auto& [cps, w] : words) {
      const double height = (w->Bottom - w->Top) * sy;
      const double width = (w->Right - w->Left) * sx;
      const double natural = double(cps.size()) * kGlyphWidth / 1000.0 * height;
      const double stretch = natural > 0 ? width / natural : 1.0;
      // The baseline a little above the box's bottom, where descenders end.
      const double x = g.x + w->Left * sx, y = g.y + (text->Height - w->Bottom) * sy + height * 0.2;
      fmt::format_to(out, "{:.3f} 0 0 {:.3f} {:.2f} {:.2f} Tm\n", stretch * height, height, x, y);
      std::string run;
      for (char32_t cp : cps) {
        const auto [font, code] = codeOf[cp];
        if (font != currentFont) {
          if (!run.empty()) fmt::format_to(out, "<{}> Tj\n", run), run.clear();
          fmt::format_to(out, "/F{} 1 Tf\n", font);
          currentFont = font;
        }
        run += fmt::format("{:02X}", code);
      }
      if (!run.empty()) fmt::format_to(out, "<{}> Tj\n", run);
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
