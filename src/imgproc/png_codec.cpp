// PNG decoding through libpng's row interface. libpng reports fatal errors through a handler
// that must not return, so every call into it runs in a small function that holds the setjmp
// and touches only the session's plain fields; C++ objects live in the callers.
//
// The transformations are the ones libpng's simplified reader sets up for the formats the hub
// asked of it before rows were read one by one, so stored pages keep their bytes.
#include "imgproc/png_codec.h"

#include <fmt/format.h>
#include <png.h>

#include <algorithm>
#include <csetjmp>
#include <cstdio>
#include <cstring>
#include <new>
#include <string>
#include <vector>

namespace pelorix::imgproc {

struct pngSession {
  const uint8_t* data = nullptr;
  size_t size = 0;
  size_t pos = 0;
  png_structp png = nullptr;
  png_infop info = nullptr;
  std::jmp_buf jump;
  char message[256] = {};
  int width = 0, height = 0;
  int inChannels = 0;  // of libpng's rows: 1, 3 or 4 (with alpha)
  int passes = 1;
  bool open = false;

  ~pngSession() {
    if (png) png_destroy_read_struct(&png, info ? &info : nullptr, nullptr);
  }
};

namespace {

[[noreturn]] void onError(png_structp png, png_const_charp msg) {
  auto* s = static_cast<pngSession*>(png_get_error_ptr(png));
  std::snprintf(s->message, sizeof s->message, "%s", msg && *msg ? msg : "PNG: invalid data");
  std::longjmp(s->jump, 1);
}

void onWarning(png_structp, png_const_charp) {}

void readFromMemory(png_structp png, png_bytep out, png_size_t need) {
  auto* s = static_cast<pngSession*>(png_get_io_ptr(png));
  if (s->size - s->pos < need) png_error(png, "read beyond end of data");
  std::memcpy(out, s->data + s->pos, need);
  s->pos += need;
}

// The chunks the simplified reader looks at; every other known chunk and all unknown ones
// are skipped unread, which also keeps their faults from failing the page.
void skipUnusedChunks(png_structp png) {
  static const png_byte keep[] = {'b', 'K', 'G', 'D', 0, 'c', 'H', 'R', 'M', 0, 'g', 'A', 'M', 'A', 0,
                                  'i', 'C', 'C', 'P', 0, 's', 'B', 'I', 'T', 0, 's', 'R', 'G', 'B', 0};
  png_set_keep_unknown_chunks(png, PNG_HANDLE_CHUNK_NEVER, nullptr, -1);
  png_set_keep_unknown_chunks(png, PNG_HANDLE_CHUNK_AS_DEFAULT, keep, int(sizeof keep / 5));
}

bool openSession(pngSession& s) {
  if (setjmp(s.jump)) return false;
  s.png = png_create_read_struct(PNG_LIBPNG_VER_STRING, &s, onError, onWarning);
  if (!s.png) {
    std::snprintf(s.message, sizeof s.message, "%s", "png_image_read: out of memory");
    return false;
  }
  s.info = png_create_info_struct(s.png);
  if (!s.info) png_error(s.png, "png_image_read: out of memory");
  png_set_read_fn(s.png, &s, readFromMemory);
  png_set_benign_errors(s.png, 1);
  png_read_info(s.png, s.info);
  s.width = int(png_get_image_width(s.png, s.info));
  s.height = int(png_get_image_height(s.png, s.info));
  return true;
}

// Called once the size has been accepted.
bool setUpRows(pngSession& s) {
  if (setjmp(s.jump)) return false;
  png_structp png = s.png;
  const int type = png_get_color_type(png, s.info);
  const int depth = png_get_bit_depth(png, s.info);
  const bool colour = (type & PNG_COLOR_MASK_COLOR) != 0;
  const bool alpha = (type & PNG_COLOR_MASK_ALPHA) != 0 || png_get_valid(png, s.info, PNG_INFO_tRNS) != 0;
  png_set_expand(png);
  // Grey with transparency is read as colour: the alpha is composed into three channels.
  if (alpha && !colour) png_set_gray_to_rgb(png);
  // 16-bit samples without an sRGB mark count as linear light, 8-bit ones as sRGB.
  png_set_alpha_mode_fixed(png, PNG_ALPHA_PNG, depth == 16 ? PNG_GAMMA_LINEAR : PNG_DEFAULT_sRGB);
  if (depth == 16) png_set_scale_16(png);
  png_set_alpha_mode_fixed(png, PNG_ALPHA_PNG, PNG_DEFAULT_sRGB);
  skipUnusedChunks(png);
  s.passes = png_set_interlace_handling(png);
  png_read_update_info(png, s.info);
  s.inChannels = alpha ? 4 : colour ? 3 : 1;
  if (png_get_rowbytes(png, s.info) != size_t(s.width) * size_t(s.inChannels))
    png_error(png, "png_read_image: invalid transformations");
  return true;
}

bool readRow(pngSession& s, uint8_t* row) {
  if (setjmp(s.jump)) return false;
  png_read_row(s.png, row, nullptr);
  return true;
}

// Transparent pixels are composed the way the JPEG encoder sees them: alpha-premultiplied,
// i.e. over black, with the 8-bit value taken from the 16-bit premultiplied colour. dst may
// be src itself (it never runs ahead of it).
void premultiply(const uint8_t* src, uint8_t* dst, size_t pixels) {
  for (size_t i = 0; i < pixels; i++, src += 4, dst += 3) {
    const uint32_t a = src[3];
    const uint8_t r = src[0], g = src[1], b = src[2];
    dst[0] = uint8_t(((uint32_t(r) * 0x101u * a) / 0xFFu) >> 8);
    dst[1] = uint8_t(((uint32_t(g) * 0x101u * a) / 0xFFu) >> 8);
    dst[2] = uint8_t(((uint32_t(b) * 0x101u * a) / 0xFFu) >> 8);
  }
}

core::Error sessionError(const pngSession& s) { return core::Error(s.message[0] ? s.message : "PNG: invalid data"); }

}  // namespace

pngRowReader::pngRowReader() = default;
pngRowReader::~pngRowReader() = default;

int pngRowReader::Width() const { return s_ ? s_->width : 0; }
int pngRowReader::Height() const { return s_ ? s_->height : 0; }
int pngRowReader::Channels() const { return s_ && s_->inChannels == 1 ? 1 : 3; }
bool pngRowReader::Interlaced() const { return s_ && s_->passes > 1; }

core::Status pngRowReader::Open(std::string_view data) {
  s_ = std::make_unique<pngSession>();
  s_->data = reinterpret_cast<const uint8_t*>(data.data());
  s_->size = data.size();
  if (!openSession(*s_)) return sessionError(*s_);
  const uint64_t w = uint64_t(s_->width), h = uint64_t(s_->height);
  if (w * h > kMaxDecodePixels) return core::Error(fmt::format("изображение слишком большое: {}x{}", w, h));
  if (!setUpRows(*s_)) return sessionError(*s_);
  if (s_->passes > 1 && w * h > kMaxInterlacedPixels)
    return core::Error(fmt::format("чересстрочное изображение PNG слишком большое: {}x{} (больше {} млн точек)", w, h,
                                   kMaxInterlacedPixels / 1000000));
  s_->open = true;
  return core::OK();
}

core::Status pngRowReader::ReadRows(const std::function<core::Status(const uint8_t*)>& row) {
  if (!s_ || !s_->open) return core::Error("PNG: invalid data");
  s_->open = false;
  pngSession& s = *s_;
  const size_t pixels = size_t(s.width), inStride = pixels * size_t(s.inChannels);
  if (s.passes == 1) {
    std::vector<uint8_t> line;
    try {
      line.resize(inStride);
    } catch (const std::bad_alloc&) {
      return core::Error("недостаточно памяти для декодирования PNG");
    }
    for (int y = 0; y < s.height; y++) {
      if (!readRow(s, line.data())) return sessionError(s);
      if (s.inChannels == 4) premultiply(line.data(), line.data(), pixels);
      if (core::Status st = row(line.data()); !st) return st;
    }
    return core::OK();
  }
  // Interlaced: every pass writes into the whole raster. Left uninitialised, so a short stream
  // that declares a large page fails having touched only what its passes reached.
  std::unique_ptr<uint8_t[]> raw(new (std::nothrow) uint8_t[inStride * size_t(s.height)]);
  if (!raw) return core::Error("недостаточно памяти для декодирования PNG");
  for (int pass = 0; pass < s.passes; pass++)
    for (int y = 0; y < s.height; y++)
      if (!readRow(s, raw.get() + inStride * size_t(y))) return sessionError(s);
  for (int y = 0; y < s.height; y++) {
    uint8_t* r = raw.get() + inStride * size_t(y);
    if (s.inChannels == 4) premultiply(r, r, pixels);
    if (core::Status st = row(r); !st) return st;
  }
  return core::OK();
}

core::Result<Image> decodePNG(std::string_view data) {
  pngRowReader reader;
  if (core::Status st = reader.Open(data); !st) return st.error();
  Image img;
  img.Width = reader.Width();
  img.Height = reader.Height();
  img.Channels = reader.Channels();
  const size_t stride = img.Stride();
  try {
    // Capacity only: rows are committed as they decode (see the JPEG decoder).
    img.Pixels.reserve(stride * size_t(img.Height));
  } catch (const std::bad_alloc&) {
    return core::Error("недостаточно памяти для декодирования PNG");
  }
  core::Status st = reader.ReadRows([&img, stride](const uint8_t* row) {
    img.Pixels.insert(img.Pixels.end(), row, row + stride);
    return core::OK();
  });
  if (!st) return st.error();
  return img;
}

}  // namespace pelorix::imgproc
