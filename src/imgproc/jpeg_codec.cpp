// JPEG decoding and encoding through the libjpeg API.
//
// libjpeg reports fatal errors through error_exit and expects it not to return, so every
// session runs inside one function that holds the setjmp; the state it touches lives in a
// struct owned by the caller, so nothing that longjmp skips over needs destroying.
#include "imgproc/jpeg_codec.h"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <csetjmp>
#include <cstdio>
#include <cstring>
#include <new>
#include <optional>

#include <jerror.h>
#include <jpeglib.h>

namespace pelorix::imgproc {

namespace {

// The member pub must stay first: libjpeg knows only the jpeg_error_mgr pointer stored in c->err,
// and the callbacks below cast that pointer back to errorManager.
struct errorManager {
  jpeg_error_mgr pub;
  std::jmp_buf jump;
  char message[JMSG_LENGTH_MAX];
  bool ranOut;  // the memory source was asked for bytes past the end
};

// Formats the message before jumping, because the setjmp branch that catches the jump copies it
// into the session's error. The jump is valid only while the function that called setjmp is still
// running, so each function that drives libjpeg sets its own.
[[noreturn]] void failSession(j_common_ptr c) {
  auto* e = reinterpret_cast<errorManager*>(c->err);
  (*c->err->format_message)(c, e->message);
  std::longjmp(e->jump, 1);
}

// By default libjpeg treats a stream that ends early as a warning and fills the missing rows
// with grey. Here that is a failure: the repair search depends on telling a complete height
// from one that runs past the data.
void onMessage(j_common_ptr c, int level) {
  if (level >= 0) return;  // trace messages
  const int code = c->err->msg_code;
  // Set before failSession, which does not return; readJPEGHeader passes the flag on to its
  // caller.
  if (code == JWRN_JPEG_EOF) reinterpret_cast<errorManager*>(c->err)->ranOut = true;
  // These three mean that the entropy data ended early or lost its place, so the pixels would be
  // wrong. Other warnings are only counted and decoding goes on.
  if (code == JWRN_JPEG_EOF || code == JWRN_HIT_MARKER || code == JWRN_MUST_RESYNC) failSession(c);
  c->err->num_warnings++;
}

// The default output_message prints to stderr; here the text travels in errorManager::message
// instead.
void silent(j_common_ptr) {}

// jpeg_std_error fills in the whole table, so the overrides have to come after it. Runs before the
// jpeg_create call, which can already report an error.
void installErrors(errorManager& e) {
  jpeg_std_error(&e.pub);
  e.pub.error_exit = failSession;
  e.pub.emit_message = onMessage;
  e.pub.output_message = silent;
  e.message[0] = '\0';
  e.ranOut = false;
}

std::string sizeError(uint64_t w, uint64_t h) {
  return fmt::format("изображение слишком большое: {}x{}", w, h);
}

// ---- decoding ----

struct decodeSession {
  std::string_view data;
  jpegDecodeOptions opt;
  jpegDecoded out;
  std::vector<uint8_t> line;  // scratch rows for CMYK conversion or dropped pixels
  std::vector<uint8_t> rgb;   // a CMYK row converted for onRow
  std::string error;
  std::optional<core::Error> rowError;  // what onRow refused with
  errorManager err;
  jpeg_decompress_struct cinfo;
};

// Tries the strongest reduction first and takes the first one that covers the fitted size on both
// sides. For 2480x3508 and limit 800 the target is 566x800: 1/8 gives 310x439, too small, and 1/4
// gives 620x877, so the result is 4. An image already within the limit gives 1.
int chooseScale(const jpeg_decompress_struct& c, int limit) {
  int tw = 0, th = 0;
  fitSize(int(c.image_width), int(c.image_height), limit, tw, th);
  if (tw == int(c.image_width) && th == int(c.image_height)) return 1;
  for (int d : {8, 4, 2}) {
    // Rounded up, as libjpeg does when it computes its output size.
    const int sw = int((c.image_width + d - 1) / d), sh = int((c.image_height + d - 1) / d);
    if (sw >= tw && sh >= th) return d;
  }
  return 1;
}

// Works on inverted samples, where 255 means no ink, so each colour is simply scaled by k: c = 200
// and k = 128 give 200 * 128 / 255 = 100. Adobe files already store CMYK this way, hence the
// marker passed as inverted; other samples are flipped first.
void cmykToRGB(const uint8_t* src, uint8_t* dst, size_t n, bool inverted) {
  for (size_t i = 0; i < n; i++, src += 4, dst += 3) {
    unsigned c = src[0], m = src[1], y = src[2], k = src[3];
    if (!inverted) c = 255 - c, m = 255 - m, y = 255 - y, k = 255 - k;
    dst[0] = uint8_t(c * k / 255);
    dst[1] = uint8_t(m * k / 255);
    dst[2] = uint8_t(y * k / 255);
  }
}

// Outside runDecode's setjmp frame: the caller's row function is C++ and may fail.
bool handRow(decodeSession& s, size_t width, bool cmyk) {
  const uint8_t* row = s.line.data();
  if (cmyk) {
    // runDecode sizes rgb only when there is both a row function and a CMYK stream, which is
    // exactly when this branch runs.
    cmykToRGB(s.line.data(), s.rgb.data(), width, s.cinfo.saw_Adobe_marker);
    row = s.rgb.data();
  }
  core::Status st = s.opt.onRow(row);
  if (st) return true;
  // Kept apart from s.error so that decodeJPEGWith returns the caller's own error unchanged.
  s.rowError = st.error();
  return false;
}

bool runDecode(decodeSession& s) {
  jpeg_decompress_struct& c = s.cinfo;
  c.err = &s.err.pub;
  installErrors(s.err);
  // Returns 0 on the first pass and 1 when failSession jumps back from a libjpeg call further
  // down. The branch relies on nothing but the session, since locals changed after setjmp have no
  // dependable value here.
  if (setjmp(s.err.jump)) {
    s.error = s.err.message;
    jpeg_destroy_decompress(&c);
    return false;
  }
  jpeg_create_decompress(&c);
  // The source reads the caller's bytes in place, so they must outlive the decode.
  jpeg_mem_src(&c, reinterpret_cast<const unsigned char*>(s.data.data()), (unsigned long)s.data.size());
  if (jpeg_read_header(&c, TRUE) != JPEG_HEADER_OK) {
    s.error = "JPEG datastream contains no image";
    jpeg_destroy_decompress(&c);
    return false;
  }
  // Checked against the full frame size even for a reduced decode, and before
  // jpeg_start_decompress allocates its working buffers.
  if (uint64_t(c.image_width) * c.image_height > kMaxDecodePixels) {
    s.error = sizeError(c.image_width, c.image_height);
    jpeg_destroy_decompress(&c);
    return false;
  }
  s.out.fullWidth = int(c.image_width);
  s.out.fullHeight = int(c.image_height);

  bool cmyk = false;
  // libjpeg turns YCCK into CMYK but has no conversion from CMYK to RGB, so four components are
  // taken as CMYK and converted here row by row.
  if (c.num_components == 1) {
    c.out_color_space = JCS_GRAYSCALE;
  } else if (c.num_components == 4) {
    c.out_color_space = JCS_CMYK;
    cmyk = true;
  } else {
    c.out_color_space = JCS_RGB;
  }
  const int denom = s.opt.thumbLimit > 0 ? chooseScale(c, s.opt.thumbLimit) : s.opt.scaleDenom;
  c.scale_num = s.opt.thumbLimit > 0 ? 1u : unsigned(std::max(1, s.opt.scaleNum));
  c.scale_denom = unsigned(denom);
  s.out.scaleDenom = denom;

  // Colour space and scale must be set by now: this call fixes the output dimensions and component
  // counts read below.
  jpeg_start_decompress(&c);
  // Channels of the result, not of the decoded row: a CMYK row has 4 bytes a pixel in line but 3
  // in the image.
  const int outChannels = c.out_color_components == 1 ? 1 : 3;
  const size_t width = c.output_width;
  if (s.opt.keepPixels) {
    Image& img = s.out.img;
    img.Width = int(c.output_width);
    img.Height = int(c.output_height);
    img.Channels = outChannels;
  }
  const bool direct = s.opt.keepPixels && !cmyk;
  // No libjpeg call stands inside the try, so a longjmp never crosses it.
  try {
    // Capacity only: the rows are committed as they decode, so a small stream that declares a
    // large frame fails before it has touched more memory than its data could fill.
    if (s.opt.keepPixels) s.out.img.Pixels.reserve(width * outChannels * c.output_height);
    s.line.resize(width * size_t(c.output_components));
    if (s.opt.onRow && cmyk) s.rgb.resize(width * 3);
  } catch (const std::bad_alloc&) {
    s.error = "недостаточно памяти для декодирования JPEG";
    jpeg_destroy_decompress(&c);
    return false;
  }
  while (c.output_scanline < c.output_height) {
    const JDIMENSION y = c.output_scanline;
    if (s.opt.keepPixels) {
      std::vector<uint8_t>& px = s.out.img.Pixels;
      const size_t stride = width * outChannels;
      // Grows 16 rows at a time: with 100 rows, y = 0 makes room for 16, y = 16 for 32, and y = 96
      // is capped at 100. The size never passes the reserved capacity, so this neither reallocates
      // nor throws.
      if (px.size() < (size_t(y) + 1) * stride) px.resize(std::min<size_t>(size_t(y) + 16, c.output_height) * stride);
    }
    JSAMPROW row = direct ? s.out.img.Row(int(y)) : s.line.data();
    jpeg_read_scanlines(&c, &row, 1);
    if (cmyk && s.opt.keepPixels) cmykToRGB(s.line.data(), s.out.img.Row(int(y)), width, c.saw_Adobe_marker);
    if (s.opt.onRow && !s.opt.keepPixels && !handRow(s, width, cmyk)) {
      jpeg_abort_decompress(&c);
      jpeg_destroy_decompress(&c);
      return false;
    }
  }
  // Finishing reads up to the end marker, so a stream cut off after its last row still fails here,
  // through failSession.
  if (s.opt.finish)
    jpeg_finish_decompress(&c);
  else
    jpeg_abort_decompress(&c);
  jpeg_destroy_decompress(&c);
  return true;
}

// ---- encoding ----

struct stringDestination {
  jpeg_destination_mgr pub;
  // Until destTerm runs, the string's size is the room in the buffer, not the number of bytes
  // written.
  std::string* out;
};

void destInit(j_compress_ptr c) {
  auto* d = reinterpret_cast<stringDestination*>(c->dest);
  d->pub.next_output_byte = reinterpret_cast<JOCTET*>(d->out->data());
  d->pub.free_in_buffer = d->out->size();
}

// Called when the buffer is full, so the whole current size counts as used: 4096 becomes 8192 with
// 4096 free. Resizing may move the string, so the write pointer is taken afresh.
boolean destGrow(j_compress_ptr c) {
  auto* d = reinterpret_cast<stringDestination*>(c->dest);
  const size_t used = d->out->size();
  bool grown = true;
  try {
    d->out->resize(used * 2);
  } catch (const std::bad_alloc&) {
    grown = false;
  }
  // Raised after the try block has ended, so the longjmp does not leave a catch handler halfway.
  if (!grown) ERREXIT(c, JERR_OUT_OF_MEMORY);
  d->pub.next_output_byte = reinterpret_cast<JOCTET*>(d->out->data() + used);
  d->pub.free_in_buffer = d->out->size() - used;
  return TRUE;
}

// Cuts off the unused tail: a buffer of 8192 with 3000 free leaves a JPEG of 5192 bytes.
void destTerm(j_compress_ptr c) {
  auto* d = reinterpret_cast<stringDestination*>(c->dest);
  d->out->resize(d->out->size() - d->pub.free_in_buffer);
}

}  // namespace

// Outside the unnamed namespace: jpegRowEncoder names it.
struct encodeSession {
  std::string out;
  std::string error;
  stringDestination dest;
  errorManager err;
  jpeg_compress_struct cinfo;
  bool live = false;  // between a successful start and the finish (or a failure)
};

namespace {

bool startEncode(encodeSession& s, int width, int height, int channels, int quality, size_t sizeHint) {
  jpeg_compress_struct& c = s.cinfo;
  c.err = &s.err.pub;
  installErrors(s.err);
  try {
    // Never empty, because destGrow doubles the size and could not grow from zero. This comes
    // before jpeg_create_compress, so a failure here has nothing to destroy.
    s.out.resize(std::max<size_t>(sizeHint, 4096));
  } catch (const std::bad_alloc&) {
    s.error = "недостаточно памяти для кодирования JPEG";
    return false;
  }
  if (setjmp(s.err.jump)) {
    s.error = s.err.message;
    jpeg_destroy_compress(&c);
    return false;
  }
  jpeg_create_compress(&c);
  s.dest.out = &s.out;
  s.dest.pub.init_destination = destInit;
  s.dest.pub.empty_output_buffer = destGrow;
  s.dest.pub.term_destination = destTerm;
  c.dest = &s.dest.pub;
  // A negative size becomes 0, which libjpeg refuses as an empty image, instead of wrapping to a
  // huge unsigned value.
  c.image_width = JDIMENSION(std::max(width, 0));
  c.image_height = JDIMENSION(std::max(height, 0));
  c.input_components = channels == 1 ? 1 : 3;
  c.in_color_space = channels == 1 ? JCS_GRAYSCALE : JCS_RGB;
  // The defaults depend on in_color_space and reset the quality tables, so this call belongs
  // between those two settings.
  jpeg_set_defaults(&c);
  jpeg_set_quality(&c, quality, TRUE);
  jpeg_start_compress(&c, TRUE);
  s.live = true;
  return true;
}

bool writeEncodeRow(encodeSession& s, const uint8_t* row) {
  jpeg_compress_struct& c = s.cinfo;
  // The jump buffer filled by startEncode expired when that function returned, so it is set again
  // for every row.
  if (setjmp(s.err.jump)) {
    s.error = s.err.message;
    // The compressor is destroyed here, so later Write and Finish calls must be refused and the
    // destructor must leave it alone.
    s.live = false;
    jpeg_destroy_compress(&c);
    return false;
  }
  JSAMPROW r = const_cast<JSAMPROW>(row);
  jpeg_write_scanlines(&c, &r, 1);
  return true;
}

bool finishEncode(encodeSession& s) {
  jpeg_compress_struct& c = s.cinfo;
  // Cleared up front because both ways out destroy the compressor. Finishing with fewer rows than
  // the declared height is a libjpeg error and takes the jump.
  s.live = false;
  if (setjmp(s.err.jump)) {
    s.error = s.err.message;
    jpeg_destroy_compress(&c);
    return false;
  }
  jpeg_finish_compress(&c);
  jpeg_destroy_compress(&c);
  return true;
}

struct headerSession {
  std::string_view data;
  JPEGHeader out;
  std::string error;
  errorManager err;
  jpeg_decompress_struct cinfo;
};

bool runHeader(headerSession& s) {
  jpeg_decompress_struct& c = s.cinfo;
  c.err = &s.err.pub;
  installErrors(s.err);
  if (setjmp(s.err.jump)) {
    s.error = s.err.message;
    jpeg_destroy_decompress(&c);
    return false;
  }
  jpeg_create_decompress(&c);
  jpeg_mem_src(&c, reinterpret_cast<const unsigned char*>(s.data.data()), (unsigned long)s.data.size());
  const int rc = jpeg_read_header(&c, TRUE);
  s.out = {int(c.image_width), int(c.image_height), c.num_components, c.saw_Adobe_marker != 0};
  jpeg_destroy_decompress(&c);
  if (rc != JPEG_HEADER_OK) {
    s.error = "JPEG datastream contains no image";
    return false;
  }
  return true;
}

}  // namespace

// The smaller ratio wins, so both sides fit and the image is never enlarged. Each side stays at
// least 1: 3000x10 with limit 100 gives 100x1, although 10 / 30 rounds to 0.
void fitSize(int width, int height, int limit, int& outWidth, int& outHeight) {
  outWidth = width;
  outHeight = height;
  if (limit <= 0 || (width <= limit && height <= limit)) return;
  const double s = std::min(double(limit) / width, double(limit) / height);
  outWidth = std::max(1, int(std::round(width * s)));
  outHeight = std::max(1, int(std::round(height * s)));
}

core::Result<jpegDecoded> decodeJPEGWith(std::string_view data, const jpegDecodeOptions& opt) {
  auto s = std::make_unique<decodeSession>();
  s->data = data;
  s->opt = opt;
  if (!runDecode(*s)) return s->rowError ? *s->rowError : core::Error(s->error);
  return std::move(s->out);
}

core::Result<Image> decodeJPEG(std::string_view data) {
  auto r = decodeJPEGWith(data, {});
  if (!r) return r.error();
  return std::move(r->img);
}

core::Result<std::string> encodeJPEG(const Image& img, int quality) {
  if (img.Channels != 1 && img.Channels != 3) return core::Error("неподдерживаемое число каналов изображения");
  // Guards the row pointers taken below; an empty image skips this and is refused by Start.
  if (img.Width > 0 && img.Height > 0 && img.Pixels.size() < img.Stride() * size_t(img.Height))
    return core::Error("повреждённый растр изображения");
  // A compressed page is rarely above a sixth of its raw size; the buffer doubles if it is.
  jpegRowEncoder enc;
  if (core::Status st = enc.Start(img.Width, img.Height, img.Channels, quality, img.Pixels.size() / 6); !st)
    return st.error();
  for (int y = 0; y < img.Height; y++)
    if (core::Status st = enc.Write(img.Row(y)); !st) return st.error();
  return enc.Finish();
}

jpegRowEncoder::jpegRowEncoder() = default;

// Frees the compressor of a page abandoned between Start and Finish.
jpegRowEncoder::~jpegRowEncoder() {
  if (s_ && s_->live) jpeg_destroy_compress(&s_->cinfo);
}

core::Status jpegRowEncoder::Start(int width, int height, int channels, int quality, size_t sizeHint) {
  s_ = std::make_unique<encodeSession>();
  if (!startEncode(*s_, width, height, channels, quality, sizeHint)) return core::Error(s_->error);
  return core::OK();
}

core::Status jpegRowEncoder::Write(const uint8_t* row) {
  if (!s_ || !s_->live) return core::Error("кодирование JPEG не начато");
  if (!writeEncodeRow(*s_, row)) return core::Error(s_->error);
  return core::OK();
}

// Moves the bytes out and leaves the session no longer live, so a second call returns the error.
core::Result<std::string> jpegRowEncoder::Finish() {
  if (!s_ || !s_->live) return core::Error("кодирование JPEG не начато");
  if (!finishEncode(*s_)) return core::Error(s_->error);
  return std::move(s_->out);
}

core::Result<JPEGHeader> readJPEGHeader(std::string_view data, bool* ranOut) {
  auto s = std::make_unique<headerSession>();
  s->data = data;
  const bool ok = runHeader(*s);
  // Filled in on success and failure alike, so a caller can tell a header that was cut short from
  // one that is malformed.
  if (ranOut) *ranOut = s->err.ranOut;
  if (!ok) return core::Error(s->error);
  return s->out;
}

}  // namespace pelorix::imgproc
