// Feeds arbitrary and mutated JPEG streams to page normalisation (decode, scanner-stream
// repair, thumbnail) and to the PDF writer's header reader. The first byte picks the mode:
// even, the input is the stream itself; odd, a small real JPEG is damaged by the input
// (bytes XOR-ed in at an offset, then cut to a length, both taken from the input).
// Frames of any declared size are kept: the decoders commit memory only for rows that arrive,
// so a large frame over a few kilobytes of data costs no more than a small one.
#include "imgproc/imgproc.h"
#include "pdf/pdf.h"

#include <sstream>

using namespace pelorix;

namespace {

const std::string& seedJPEG() {
  static const std::string jpeg = [] {
    imgproc::Image img(48, 40, 3);
    for (size_t i = 0; i < img.Pixels.size(); i++) img.Pixels[i] = uint8_t(i * 37 + i / 97);
    return *imgproc::encodeJPEG(img, 75);
  }();
  return jpeg;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  std::string input(reinterpret_cast<const char*>(data + 1), size - 1);
  if (data[0] & 1) {
    std::string s = seedJPEG();
    const size_t at = input.size() > 2 ? (uint8_t(input[0]) | (uint8_t(input[1]) << 8)) % s.size() : 0;
    for (size_t i = 2; i < input.size() && at + i - 2 < s.size(); i++) s[at + i - 2] ^= input[i];
    if (input.size() > 0 && (data[0] & 2)) s.resize(s.size() - (uint8_t(input[0]) % (s.size() / 2)));
    input = std::move(s);
  }
  auto page = imgproc::NormalizeToJPEG(input, imgproc::kThumbLimit);
  if (page) {
    std::ostringstream out;
    (void)pdf::BuildFromJPEGs({page->PageJPEG}, "a4", out);
  }
  (void)imgproc::repairScannerJPEG(input);
  return 0;
}
