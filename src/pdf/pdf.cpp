// PDF assembly. Objects: 1 catalog, 2 page tree, then per page j the page (3j+3), its
// content stream (3j+4) and its image (3j+5). JPEG data goes in as /DCTDecode unchanged.
#include "pdf/pdf.h"

#include <fmt/format.h>

#include <algorithm>
#include <cstdio>
#include <exception>
#include <iterator>

namespace pelorix::pdf {

namespace {

constexpr double kA4Width = 595.28;
constexpr double kA4Height = 841.89;
constexpr double kMargin = 10;

// "%.2f" as C formats it: correctly rounded from the binary value.
void appendFixed2(std::string& buf, double v) {
  char tmp[64];
  const int n = std::snprintf(tmp, sizeof tmp, "%.2f", v);
  buf.append(tmp, size_t(std::max(n, 0)));
}

struct geometry {
  double pageW, pageH, drawW, drawH, x, y;
};

geometry layout(int width, int height, bool fit) {
  const double W = width, H = height;
  if (fit) {
    const double pageH = H * kA4Width / W;
    return {kA4Width, pageH, kA4Width, pageH, 0, 0};
  }
  const bool portrait = H >= W;
  const double pw = portrait ? kA4Width : kA4Height, ph = portrait ? kA4Height : kA4Width;
  const double s = std::min((pw - 2 * kMargin) / W, (ph - 2 * kMargin) / H);
  const double dw = W * s, dh = s * H;
  return {pw, ph, dw, dh, (pw - dw) * 0.5, (ph - dh) * 0.5};
}

std::string contentStream(const geometry& g) {
  std::string c = "q\n";
  appendFixed2(c, g.drawW);
  c += " 0 0 ";
  appendFixed2(c, g.drawH);
  c += ' ';
  appendFixed2(c, g.x);
  c += ' ';
  appendFixed2(c, g.y);
  c += " cm\n/Im0 Do\nQ\n";
  return c;
}

std::vector<pageEntry> collectPages(const std::vector<std::string>& blocks) {
  std::vector<pageEntry> pages;
  pages.reserve(blocks.size());
  for (const std::string& b : blocks) {
    if (b.size() <= 9) continue;
    auto info = readJPEGInfo(b);
    if (!info || info->width <= 0 || info->height <= 0) continue;
    pageEntry e;
    e.jpegBytes = b;
    e.width = info->width;
    e.height = info->height;
    if (info->components == 1) {
      e.colorSpace = "/DeviceGray";
    } else if (info->components == 4) {
      // Four samples per pixel are CMYK; declaring them RGB would make the image unreadable.
      e.colorSpace = "/DeviceCMYK";
      e.invertedCMYK = info->adobe;
    } else {
      e.colorSpace = "/DeviceRGB";
    }
    pages.push_back(std::move(e));
  }
  return pages;
}

// The file as generated text with the JPEG blocks between its pieces, held by reference: the
// image data, nearly all of the file, is never copied on its way out, and every offset is
// known before the first byte is written.
struct pdfFile {
  std::string text;
  struct image {
    size_t textEnd;  // the text before this image ends here
    std::string_view jpeg;
  };
  std::vector<image> images;
  size_t imageBytes = 0;

  size_t size() const { return text.size() + imageBytes; }
  void addImage(std::string_view jpeg) {
    images.push_back({text.size(), jpeg});
    imageBytes += jpeg.size();
  }
  // Calls put(data, length) for each piece in file order; stops at the first that fails.
  template <class Put>
  bool emit(Put&& put) const {
    size_t from = 0;
    for (const image& im : images) {
      if (!put(text.data() + from, im.textEnd - from) || !put(im.jpeg.data(), im.jpeg.size())) return false;
      from = im.textEnd;
    }
    return put(text.data() + from, text.size() - from);
  }
};

core::Result<pdfFile> layoutPDF(const std::vector<std::string>& blocks, std::string_view mode) {
  if (blocks.empty()) return core::Error("нет страниц для создания PDF");
  const std::vector<pageEntry> pages = collectPages(blocks);
  if (pages.empty()) return core::Error("не удалось декодировать JPEG-страницы для PDF");

  const size_t n = pages.size();
  const size_t objects = 3 * n + 3;  // including the free object 0

  pdfFile file;
  std::string& buf = file.text;
  // A few hundred bytes of text per page plus 20 per xref entry.
  buf.reserve(n * 600 + objects * 20 + 256);
  std::vector<size_t> offsets(objects, 0);
  auto out = std::back_inserter(buf);
  auto beginObject = [&](size_t num) {
    offsets[num] = file.size();
    fmt::format_to(out, "{} 0 obj\n", num);
  };
  auto endObject = [&] { buf += "\nendobj\n"; };

  buf += "%PDF-1.4\n%\xE2\xE3\xCF\xD3\n";

  beginObject(1);
  buf += "<< /Type /Catalog /Pages 2 0 R >>";
  endObject();

  beginObject(2);
  buf += "<< /Type /Pages /Kids [";
  for (size_t j = 0; j < n; j++) fmt::format_to(out, " {} 0 R", 3 * j + 3);
  fmt::format_to(out, " ] /Count {} >>", n);
  endObject();

  const bool fit = mode == "fit";
  for (size_t j = 0; j < n; j++) {
    const pageEntry& p = pages[j];
    const geometry g = layout(p.width, p.height, fit);

    beginObject(3 * j + 3);
    buf += "<< /Type /Page /Parent 2 0 R /MediaBox [0 0 ";
    appendFixed2(buf, g.pageW);
    buf += ' ';
    appendFixed2(buf, g.pageH);
    fmt::format_to(out, "] /Resources << /XObject << /Im0 {} 0 R >> >> /Contents {} 0 R >>", 3 * j + 5,
                   3 * j + 4);
    endObject();

    const std::string content = contentStream(g);
    beginObject(3 * j + 4);
    fmt::format_to(out, "<< /Length {} >>\nstream\n", content.size());
    buf += content;
    buf += "endstream";
    endObject();

    beginObject(3 * j + 5);
    fmt::format_to(out, "<< /Type /XObject /Subtype /Image /Width {} /Height {} /ColorSpace {}", p.width, p.height,
                   p.colorSpace);
    if (p.invertedCMYK) buf += " /Decode [1 0 1 0 1 0 1 0]";
    fmt::format_to(out, " /BitsPerComponent 8 /Filter /DCTDecode /Length {} >>\nstream\n", p.jpegBytes.size());
    file.addImage(p.jpegBytes);
    buf += "\nendstream";
    endObject();
  }

  const size_t xref = file.size();
  fmt::format_to(out, "xref\n0 {}\n0000000000 65535 f \n", objects);
  for (size_t k = 1; k < objects; k++) fmt::format_to(out, "{:010d} 00000 n \n", offsets[k]);
  fmt::format_to(out, "trailer\n<< /Size {} /Root 1 0 R >>\nstartxref\n{}\n%%EOF\n", objects, xref);
  return file;
}

}  // namespace

core::Result<std::string> buildPDF(const std::vector<std::string>& blocks, std::string_view mode) {
  auto file = layoutPDF(blocks, mode);
  if (!file) return file.error();
  std::string bytes;
  bytes.reserve(file->size());
  file->emit([&](const char* p, size_t n) {
    bytes.append(p, n);
    return true;
  });
  return bytes;
}

core::Status BuildFromJPEGs(const std::vector<std::string>& blocks, std::string_view mode, std::ostream& out) {
  try {
    auto file = layoutPDF(blocks, mode);
    if (!file) return file.error();
    // Every check is behind us: from here on only the output itself can fail.
    const bool ok = file->emit([&](const char* p, size_t n) {
      out.write(p, std::streamsize(n));
      return bool(out);
    });
    if (!ok) return core::Error("ошибка записи PDF");
  } catch (const std::bad_alloc&) {
    return core::Error("недостаточно памяти для создания PDF");
  } catch (const std::exception& e) {
    return core::Errorf("ошибка записи PDF: {}", e.what());
  }
  return core::OK();
}

}  // namespace pelorix::pdf
