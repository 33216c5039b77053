// JPEG frame size and component count for the PDF image dictionary. jpeg_read_header stops
// at the start of scan, so no pixel is decoded (about a microsecond per page).
#include "pdf/pdf.h"

#include <csetjmp>
#include <cstdio>
#include <memory>

#include <jpeglib.h>
#include <jerror.h>

namespace pelorix::pdf {

namespace {

struct errorManager {
  jpeg_error_mgr pub;
  std::jmp_buf jump;
  char message[JMSG_LENGTH_MAX];
  bool ranOut;  // the memory source was asked for bytes past the end
};

[[noreturn]] void failSession(j_common_ptr c) {
  auto* e = reinterpret_cast<errorManager*>(c->err);
  (*c->err->format_message)(c, e->message);
  std::longjmp(e->jump, 1);
}

void silent(j_common_ptr) {}
// The memory source warns when it has to invent an end of image for a short buffer.
void noteMessage(j_common_ptr c, int level) {
  if (level < 0 && c->err->msg_code == JWRN_JPEG_EOF) reinterpret_cast<errorManager*>(c->err)->ranOut = true;
}

// The state lives outside the function holding setjmp, so nothing skipped by longjmp needs
// destroying.
struct headerSession {
  std::string_view data;
  jpegInfo out;
  std::string error;
  errorManager err;
  jpeg_decompress_struct cinfo;
};

bool runHeader(headerSession& s) {
  jpeg_decompress_struct& c = s.cinfo;
  c.err = jpeg_std_error(&s.err.pub);
  s.err.pub.error_exit = failSession;
  s.err.pub.emit_message = noteMessage;
  s.err.ranOut = false;
  s.err.pub.output_message = silent;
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

core::Result<jpegInfo> readJPEGInfo(std::string_view data, bool* ranOut) {
  auto s = std::make_unique<headerSession>();
  s->data = data;
  const bool ok = runHeader(*s);
  if (ranOut) *ranOut = s->err.ranOut;
  if (!ok) return core::Error(s->error);
  return s->out;
}

}  // namespace pelorix::pdf
