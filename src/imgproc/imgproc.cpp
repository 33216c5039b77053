// The two operations the document repository calls: normalising a delivered page and
// rendering a page edit.
#include "imgproc/imgproc.h"

#include "imgproc/jpeg_codec.h"
#include "imgproc/page_analysis.h"
#include "imgproc/page_builder.h"
#include "imgproc/png_codec.h"

#include <algorithm>

namespace pelorix::imgproc {

namespace {

bool looksPNG(std::string_view d) { return d.substr(0, 8) == std::string_view("\x89PNG\r\n\x1a\n", 8); }

core::Error decodeFailed(const core::Error& cause) {
  return core::Wrapf(cause, "ошибка декодирования изображения: {}", cause);
}

void noteContent(PageImages& out, const Image& decoded, bool straighten) {
  const PageLook look = lookAtPage(decoded, straighten);
  out.Blank = look.Content.Blank();
  out.InkPixels = look.Content.InkPixels;
  if (look.Plan) {
    out.Skew = look.Plan->Skew;
    out.Crooked = look.Plan->Changes;
  }
}

// A PNG page goes from its decoder's rows straight into the stored JPEG, the thumbnail and
// the checks: a large page costs the JPEG being written, not its raster (twice, as a whole
// decode held it).
core::Result<PageImages> pngPage(std::string_view data, int thumbLimit, bool straighten) {
  pngRowReader reader;
  if (core::Status st = reader.Open(data); !st) return decodeFailed(st.error());
  pageBuilder page(reader.Width(), reader.Height(), reader.Channels(), thumbLimit, true, straighten);
  // A compressed page is rarely above a sixth of its raw size, nor a deflated one much above
  // the JPEG it becomes; the buffer doubles if it is.
  const size_t raw = size_t(reader.Width()) * size_t(reader.Height()) * size_t(reader.Channels());
  if (core::Status st = page.Start(std::min(raw / 6, std::max(data.size(), size_t(1) << 20))); !st) return st.error();
  // Errors of the page's own writing come back as they are, the decoder's wrapped.
  bool writing = false;
  core::Status read = reader.ReadRows([&](const uint8_t* row) {
    core::Status st = page.Add(row);
    writing = !st;
    return st;
  });
  if (!read) return writing ? read.error() : decodeFailed(read.error());
  return page.Finish();
}

// A repaired scanner stream is re-encoded the same way, from its rows as they decode.
core::Result<PageImages> repairedPage(std::string_view stream, int thumbLimit, bool straighten) {
  auto h = readJPEGHeader(stream);
  if (!h) return decodeFailed(h.error());
  const int channels = h->Components == 1 ? 1 : 3;
  pageBuilder page(h->Width, h->Height, channels, thumbLimit, true, straighten);
  const size_t raw = size_t(h->Width) * size_t(h->Height) * size_t(channels);
  if (core::Status st = page.Start(std::min(raw / 6, std::max(stream.size(), size_t(1) << 20))); !st) return st.error();
  jpegDecodeOptions opt;
  opt.finish = false;  // the repair cut the stream's height, so its end is left unread
  opt.keepPixels = false;
  bool writing = false;
  opt.onRow = [&](const uint8_t* row) {
    core::Status st = page.Add(row);
    writing = !st;
    return st;
  };
  auto d = decodeJPEGWith(stream, opt);
  if (!d) return writing ? d.error() : decodeFailed(d.error());
  return page.Finish();
}

// The thumbnail of a JPEG decoded at a reduced DCT scale: the same nearest-neighbour mapping
// as resizeFit over the full-size grid, each full-size pixel read from the reduced pixel
// that covers it.
Image thumbFromScaled(const jpegDecoded& d, int limit) {
  const int W = d.fullWidth, H = d.fullHeight, k = d.scaleDenom;
  if (k == 1) return resizeFit(d.img, limit);
  const double s = std::min(double(limit) / W, double(limit) / H);
  int nw = 0, nh = 0;
  fitSize(W, H, limit, nw, nh);
  Image out(nw, nh, 3);
  const Image& src = d.img;
  const int ch = src.Channels;
  std::vector<int> srcX(static_cast<size_t>(nw));
  for (int x = 0; x < nw; x++) srcX[size_t(x)] = std::min(std::min(int(x / s), W - 1) / k, src.Width - 1);
  for (int y = 0; y < nh; y++) {
    const uint8_t* row = src.Row(std::min(std::min(int(y / s), H - 1) / k, src.Height - 1));
    uint8_t* dst = out.Row(y);
    for (int x = 0; x < nw; x++, dst += 3) {
      const uint8_t* p = row + size_t(srcX[size_t(x)]) * ch;
      dst[0] = p[0];
      dst[1] = p[ch == 1 ? 0 : 1];
      dst[2] = p[ch == 1 ? 0 : 2];
    }
  }
  return out;
}

}  // namespace

bool LooksJPEG(std::string_view d) { return d.size() >= 2 && uint8_t(d[0]) == 0xFF && uint8_t(d[1]) == 0xD8; }

core::Result<Decoded> decodeImage(std::string_view data) {
  if (LooksJPEG(data)) {
    auto img = decodeJPEG(data);
    if (!img) return img.error();
    return Decoded{std::move(*img), "jpeg"};
  }
  if (looksPNG(data)) {
    auto img = decodePNG(data);
    if (!img) return img.error();
    return Decoded{std::move(*img), "png"};
  }
  return core::Error("неизвестный формат изображения");
}

core::Result<PageImages> NormalizeToJPEG(std::string_view data, int thumbLimit, bool straighten) {
  core::Result<PageImages> r = NormalizeKeepingInput(data, thumbLimit, straighten);
  if (r && r->AsDelivered) r->PageJPEG = std::string(data);
  return r;
}

core::Result<PageImages> NormalizeKeepingInput(std::string_view data, int thumbLimit, bool straighten) {
  if (LooksJPEG(data)) {
    // A page that decodes is kept byte for byte, so only the thumbnail needs pixels: decode at
    // the smallest DCT scale that still covers the thumbnail. The whole stream is decoded at
    // any scale, so a broken page fails here exactly as at full size.
    jpegDecodeOptions opt;
    opt.thumbLimit = thumbLimit;
    auto d = decodeJPEGWith(data, opt);
    if (d) {
      auto thumb = encodeJPEG(thumbFromScaled(*d, thumbLimit), kThumbQuality);
      if (!thumb) return thumb.error();
      PageImages out{{}, std::move(*thumb), d->fullWidth, d->fullHeight};
      out.AsDelivered = true;
      noteContent(out, d->img, straighten);
      return out;
    }
    if (data.size() > 4) {
      if (auto repaired = repairedScannerStream(data)) return repairedPage(*repaired, thumbLimit, straighten);
    }
    return decodeFailed(d.error());
  }
  if (looksPNG(data)) return pngPage(data, thumbLimit, straighten);
  auto dec = decodeImage(data);
  return decodeFailed(dec.error());
}

core::Result<PageImages> RenderEdit(std::string_view origJPEG, int rotation, std::string_view filter,
                                    int thumbLimit, bool straighten) {
  auto dec = decodeImage(origJPEG);
  if (!dec) return dec.error();
  Image img = std::move(dec->Img);
  if (straighten) img = straightenPage(img);
  if (const int deg = normalizeRotation(rotation); deg != 0) img = rotateImage(img, deg);
  if (!filter.empty() && filter != "original") img = applyFilter(img, filter);
  return buildPage(img, thumbLimit, false, false);
}

}  // namespace pelorix::imgproc
