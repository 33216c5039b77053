/*
 * Feeds each row of a page, in a single pass, to the JPEG encoder, then to the optional page
 * checks, then to the thumbnail if that row is sampled. Start comes first, then Add once per row,
 * then Finish, which encodes the thumbnail and gathers the measures. The row counter y_ ties these
 * together, and buildPage drives the same sequence over a raster already in memory.
 */
#include "imgproc/page_builder.h"

#include <algorithm>
#include <cstring>

namespace pelorix::imgproc {

pageBuilder::pageBuilder(int width, int height, int channels, int thumbLimit, bool look, bool straighten)
    : width_(width), height_(height), channels_(channels) {
  if (look) look_.emplace(width, height, channels, straighten);
  // An empty size must leave before the divisions below; thumb_ then stays empty.
  if (width <= 0 || height <= 0) return;
  int tw = 0, th = 0;
  fitSize(width, height, thumbLimit, tw, th);
  thumbWhole_ = tw == width && th == height;
  if (thumbWhole_) {
    // resizeFit hands back the image itself when it fits, grey or not.
    thumb_ = Image(width, height, channels);
    return;
  }
  // Must stay the formula resizeFit uses, or the sampled pixels would differ from its result.
  scale_ = std::min(double(thumbLimit) / width, double(thumbLimit) / height);
  thumb_ = Image(tw, th, 3);
  thumbX_.resize(size_t(tw));
  for (int x = 0; x < tw; x++) thumbX_[size_t(x)] = std::min(int(x / scale_), width - 1);
}

core::Status pageBuilder::Start(size_t sizeHint) {
  return page_.Start(width_, height_, channels_, kPageQuality, sizeHint);
}

core::Status pageBuilder::Add(const uint8_t* row) {
  if (y_ >= height_) return core::OK();
  const int y = y_++;
  // y_ has already advanced, so after a failed write the checks and thumbnail lack this row and
  // the builder cannot be resumed.
  if (core::Status st = page_.Write(row); !st) return st;
  if (look_) look_->Add(row);
  if (thumbWhole_) {
    std::memcpy(thumb_.Row(y), row, thumb_.Stride());
    return core::OK();
  }
  // Nearest neighbour: every thumbnail row whose source row this is (the mapping only grows).
  const int ch = channels_;
  // At scale 0.25, thumbnail row 1 waits for source row 4, so rows 1 to 3 add nothing here.
  while (thumbY_ < thumb_.Height && std::min(int(thumbY_ / scale_), height_ - 1) == y) {
    uint8_t* dst = thumb_.Row(thumbY_++);
    for (int x = 0; x < thumb_.Width; x++, dst += 3) {
      const uint8_t* p = row + size_t(thumbX_[size_t(x)]) * ch;
      dst[0] = p[0];
      dst[1] = p[ch == 1 ? 0 : 1];
      dst[2] = p[ch == 1 ? 0 : 2];
    }
  }
  return core::OK();
}

core::Result<PageImages> pageBuilder::Finish() {
  if (y_ < height_) return core::Error("изображение прочитано не полностью");
  auto page = page_.Finish();
  if (!page) return page.error();
  auto thumb = encodeJPEG(thumb_, kThumbQuality);
  if (!thumb) return thumb.error();
  PageImages out;
  out.PageJPEG = std::move(*page);
  out.ThumbJPEG = std::move(*thumb);
  out.Width = width_;
  out.Height = height_;
  if (look_) {
    const PageLook look = look_->Take();
    out.Blank = look.Content.Blank();
    out.InkPixels = look.Content.InkPixels;
    if (look.Plan) {
      out.Skew = look.Plan->Skew;
      out.Crooked = look.Plan->Changes;
    }
  }
  return out;
}

core::Result<PageImages> buildPage(const Image& img, int thumbLimit, bool look, bool straighten) {
  if (img.Channels != 1 && img.Channels != 3) return core::Error("неподдерживаемое число каналов изображения");
  // Add reads a full stride from every row, so a shorter buffer would be read past its end.
  if (img.Width > 0 && img.Height > 0 && img.Pixels.size() < img.Stride() * size_t(img.Height))
    return core::Error("повреждённый растр изображения");
  pageBuilder b(img.Width, img.Height, img.Channels, thumbLimit, look, straighten);
  if (core::Status st = b.Start(img.Pixels.size() / 6); !st) return st.error();
  for (int y = 0; y < img.Height; y++)
    if (core::Status st = b.Add(img.Row(y)); !st) return st.error();
  return b.Finish();
}

}  // namespace pelorix::imgproc
