// A page's declared size, from its header alone. Kept apart from the decoders: the queue asks
// it of every page before anything is decoded, and needs none of them for that.
#include "imgproc/imgproc.h"

namespace pelorix::imgproc {

std::optional<PageSize> DeclaredPageSize(std::string_view data) {
  if (data.size() >= 2 && uint8_t(data[0]) == 0xFF && uint8_t(data[1]) == 0xD8) {
    auto h = readJPEGHeader(data);
    if (h) return PageSize{h->Width, h->Height};
    // A header libjpeg refuses (height 0 before a DNL segment) is read by the repair's scan.
    const SOFInfo sof = parseJPEGSOF(data);
    if (sof.found) return PageSize{sof.width, sof.height};
    return std::nullopt;
  }
  // PNG: the signature, then IHDR's length and type, then width and height, big-endian.
  if (data.size() >= 24 && data.substr(0, 8) == std::string_view("\x89PNG\r\n\x1a\n", 8) && data.substr(12, 4) == "IHDR") {
    auto be32 = [&](size_t at) {
      return uint32_t(uint8_t(data[at])) << 24 | uint32_t(uint8_t(data[at + 1])) << 16 |
             uint32_t(uint8_t(data[at + 2])) << 8 | uint32_t(uint8_t(data[at + 3]));
    };
    const uint32_t w = be32(16), h = be32(20);
    if (w > 0x7FFFFFFF || h > 0x7FFFFFFF) return PageSize{0x7FFFFFFF, 0x7FFFFFFF};
    return PageSize{int(w), int(h)};
  }
  return std::nullopt;
}

}  // namespace pelorix::imgproc
