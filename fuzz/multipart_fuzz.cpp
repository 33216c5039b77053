// Feeds arbitrary bodies to the multipart splitter and the image extractors of the WSD and
// eSCL drivers. The input is "Content-Type line\nbody".
#include "protocol/multipart.h"
#include "protocol/wsd_scan.h"

#include <cstdlib>
#include <string>

using namespace pelorix::protocol;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);
  auto nl = in.find('\n');
  std::string_view contentType = nl == std::string_view::npos ? std::string_view() : in.substr(0, nl);
  std::string_view body = nl == std::string_view::npos ? in : in.substr(nl + 1);

  size_t total = 0;
  for (const auto& p : ParseMultipart(body, contentType)) total += p.Body.size();
  if (total > body.size()) std::abort();  // parts are pieces of the body

  std::string jpeg = ExtractJPEGBytes(body);
  if (!jpeg.empty() && (jpeg.size() < 2 || static_cast<uint8_t>(jpeg[0]) != 0xFF ||
                        static_cast<uint8_t>(jpeg[1]) != 0xD8 || body.find(jpeg) == std::string_view::npos))
    std::abort();

  WSDImage img = extractWSDImage(contentType, body);
  // An image/* answer is taken whole (the driver judges its size); anything found inside a
  // body carries its type.
  if (img.MimeType.empty() && !img.Data.empty()) std::abort();
  return 0;
}
