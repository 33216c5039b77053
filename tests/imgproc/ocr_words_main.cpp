// Prints the words the hub's text recognition reads on a JPEG page at 300 dpi, one a line.
// Built for Linux and for Windows from this one file, so that scripts/windows-tests can set
// what the Windows build reads under wine beside what the Linux build reads.
#include "imgproc/ocr.h"

#include <cstdio>
#include <fstream>
#include <sstream>

int main(int argc, char** argv) {
  using namespace pelorix::imgproc;
  if (argc != 2) {
    std::fprintf(stderr, "usage: ocr_words <page.jpg>\n");
    return 2;
  }
  std::ifstream in(argv[1], std::ios::binary);
  std::stringstream data;
  data << in.rdbuf();
  auto img = decodeJPEG(data.str());
  if (!img.ok()) {
    std::fprintf(stderr, "%s: %s\n", argv[1], img.error().Message().c_str());
    return 1;
  }
  auto text = ocr::Recognize(*img, 300, {});
  if (!text.ok()) {
    std::fprintf(stderr, "%s\n", text.error().Message().c_str());
    return 1;
  }
  for (const auto& w : text->Words) std::printf("%s\n", w.Text.c_str());
  return 0;
}
