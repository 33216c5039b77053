// PDF assembly. Objects: 1 catalog, 2 page tree, then per page j the page (3j+3), its
// content stream (3j+4) and its image (3j+5). JPEG data goes in as /DCTDecode unchanged,
// handed to the output from the caller's bytes; only the generated text is buffered.
#include "pdf/pdf.h"
#include "pdf/layout.h"

#include <fmt/format.h>

#include <algorithm>
#include <cstdio>
#include <exception>
#include <iterator>
#include <new>
#include <sstream>

namespace pelorix::pdf {

namespace {

std::string contentStream(const geometry& g) {
  std::string c;
  appendImagePlacement(c, g);
  return c;
}

// Blocks that pageFromJPEG refuses are dropped, so the result may be shorter than the input and
// its size, not that of blocks, is the page count. The entries view the strings in blocks, which
// must outlive them.
std::vector<pageEntry> collectPages(const std::vector<std::string>& blocks) {
  std::vector<pageEntry> pages;
  pages.reserve(blocks.size());
  for (const std::string& b : blocks)
    if (auto e = pageFromJPEG(b)) pages.push_back(std::move(*e));
  return pages;
}

// Exceptions of the output stream (when it has them enabled) or of memory become errors.
template <class Fn>
core::Status guarded(Fn&& fn) {
  // bad_alloc derives from std::exception, so its handler has to come first or the memory message
  // would never be chosen.
  try {
    return fn();
  } catch (const std::bad_alloc&) {
    return core::Error("недостаточно памяти для создания PDF");
  } catch (const std::exception& e) {
    return core::Errorf("ошибка записи PDF: {}", e.what());
  }
}

}  // namespace

std::optional<pageEntry> pageFromJPEG(std::string_view block) {
  if (block.size() <= 9) return std::nullopt;
  auto info = readJPEGInfo(block);
  if (!info || info->width <= 0 || info->height <= 0) return std::nullopt;
  pageEntry e;
  e.jpegBytes = block;
  e.width = info->width;
  e.height = info->height;
  if (info->components == 1) {
    e.colorSpace = "/DeviceGray";
  } else if (info->components == 4) {
    // Four samples per pixel are CMYK; declaring them RGB would make the image unreadable.
    e.colorSpace = "/DeviceCMYK";
    // Matters for four components only; AddPage turns it into a /Decode array.
    e.invertedCMYK = info->adobe;
  } else {
    e.colorSpace = "/DeviceRGB";
  }
  return e;
}

StreamWriter::StreamWriter(std::ostream& out, std::string_view mode, size_t pageCount)
    : out_(out), fit_(mode == "fit"), pageCount_(pageCount) {}

// Hands the pending text to the output.
bool StreamWriter::flush() {
  // broken_ is never reset, so one failed write makes every later AddPage and Finish fail at once.
  if (broken_) return false;
  if (text_.empty()) return true;
  out_.write(text_.data(), std::streamsize(text_.size()));
  if (!out_) {
    broken_ = true;
    return false;
  }
  // written_ grows by exactly what text_ loses, so written_ + text_.size() stays the file position
  // across a flush. beginObject and Finish rely on that sum for their offsets.
  written_ += text_.size();
  text_.clear();
  return true;
}

core::Status StreamWriter::failed() { return core::Error("ошибка записи PDF"); }

core::Status StreamWriter::AddPage(const pageEntry& p) {
  return guarded([&]() -> core::Status {
    if (broken_) return failed();
    // The page tree and offsets_ are sized for pageCount_ pages; one more would index past the end
    // of offsets_.
    if (added_ >= pageCount_) return core::Error("в PDF добавлено больше страниц, чем объявлено");
    auto out = std::back_inserter(text_);
    auto beginObject = [&](size_t num) {
      // Taken before the object's first byte is appended, since the cross-reference entry must
      // point at its number.
      offsets_[num] = written_ + text_.size();
      fmt::format_to(out, "{} 0 obj\n", num);
    };
    auto endObject = [&] { text_ += "\nendobj\n"; };

    if (added_ == 0) {
      // Two pages give 9 entries, 0 to 8: the second page (j = 1) uses objects 6, 7 and 8.
      const size_t objects = 3 * pageCount_ + 3;  // including the free object 0
      offsets_.assign(objects, 0);
      text_.reserve(std::max<size_t>(1024, pageCount_ * 10 + 128));
      text_ += "%PDF-1.4\n%\xE2\xE3\xCF\xD3\n";

      beginObject(1);
      text_ += "<< /Type /Catalog /Pages 2 0 R >>";
      endObject();

      beginObject(2);
      text_ += "<< /Type /Pages /Kids [";
      // These references point at objects not written yet, which PDF allows because readers
      // resolve them through the cross-reference table.
      for (size_t j = 0; j < pageCount_; j++) fmt::format_to(out, " {} 0 R", 3 * j + 3);
      fmt::format_to(out, " ] /Count {} >>", pageCount_);
      endObject();
    }

    const size_t j = added_;
    const geometry g = layout(p.width, p.height, fit_);

    beginObject(3 * j + 3);
    text_ += "<< /Type /Page /Parent 2 0 R /MediaBox [0 0 ";
    appendFixed2(text_, g.pageW);
    text_ += ' ';
    appendFixed2(text_, g.pageH);
    fmt::format_to(out, "] /Resources << /XObject << /Im0 {} 0 R >> >> /Contents {} 0 R >>", 3 * j + 5, 3 * j + 4);
    endObject();

    // Built apart from text_ because its /Length has to be written ahead of it.
    const std::string content = contentStream(g);
    beginObject(3 * j + 4);
    fmt::format_to(out, "<< /Length {} >>\nstream\n", content.size());
    text_ += content;
    // The content already ends in a newline that /Length counts, so none is added here; after the
    // JPEG the newline is extra and stays outside /Length.
    text_ += "endstream";
    endObject();

    beginObject(3 * j + 5);
    fmt::format_to(out, "<< /Type /XObject /Subtype /Image /Width {} /Height {} /ColorSpace {}", p.width, p.height,
                   p.colorSpace);
    // One pair per CMYK component; 1 0 in place of 0 1 reverses the sample range.
    if (p.invertedCMYK) text_ += " /Decode [1 0 1 0 1 0 1 0]";
    fmt::format_to(out, " /BitsPerComponent 8 /Filter /DCTDecode /Length {} >>\nstream\n", p.jpegBytes.size());
    // The pending text, ending in this image's stream header, must reach the output before the
    // JPEG bytes, which bypass text_.
    if (!flush()) return failed();
    out_.write(p.jpegBytes.data(), std::streamsize(p.jpegBytes.size()));
    if (!out_) {
      broken_ = true;
      return failed();
    }
    written_ += p.jpegBytes.size();
    // The rest of the object goes out with the next piece of text.
    text_ += "\nendstream";
    endObject();
    added_++;
    return core::OK();
  });
}

core::Status StreamWriter::Finish() {
  return guarded([&]() -> core::Status {
    if (broken_) return failed();
    // A count of zero is refused too: the header and page tree are written only by the first
    // AddPage, so there would be nothing to finish.
    if (added_ != pageCount_ || pageCount_ == 0) return core::Error("в PDF добавлено меньше страниц, чем объявлено");
    const size_t objects = offsets_.size();
    // Read before the table is appended, because startxref must give the position of the word xref
    // itself.
    const uint64_t xref = written_ + text_.size();
    auto out = std::back_inserter(text_);
    fmt::format_to(out, "xref\n0 {}\n0000000000 65535 f \n", objects);
    // Each entry must be exactly 20 bytes, as readers seek into the table by object number: 10
    // digits, a space, 5 digits, a space, n, then a space and newline.
    for (size_t k = 1; k < objects; k++) fmt::format_to(out, "{:010d} 00000 n \n", offsets_[k]);
    fmt::format_to(out, "trailer\n<< /Size {} /Root 1 0 R >>\nstartxref\n{}\n%%EOF\n", objects, xref);
    if (!flush()) return failed();
    return core::OK();
  });
}

core::Result<std::string> buildPDF(const std::vector<std::string>& blocks, std::string_view mode) {
  std::ostringstream out;
  if (core::Status st = BuildFromJPEGs(blocks, mode, out); !st) return st.error();
  return std::move(out).str();
}

core::Status BuildFromJPEGs(const std::vector<std::string>& blocks, std::string_view mode, std::ostream& out) {
  return guarded([&]() -> core::Status {
    if (blocks.empty()) return core::Error("нет страниц для создания PDF");
    // Parsing all blocks up front yields the count StreamWriter needs in its constructor, and
    // AddPage then sees only usable entries.
    const std::vector<pageEntry> pages = collectPages(blocks);
    if (pages.empty()) return core::Error("не удалось декодировать JPEG-страницы для PDF");
    // Every check is behind us: from here on only the output itself can fail.
    StreamWriter w(out, mode, pages.size());
    for (const pageEntry& p : pages)
      if (core::Status st = w.AddPage(p); !st) return st;
    return w.Finish();
  });
}

}  // namespace pelorix::pdf
