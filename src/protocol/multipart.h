// Cutting images out of whatever a device wraps them in: multipart bodies and JPEG streams
// embedded in other data.
#pragma once

#include <map>
#include <string>
#include <string_view>
#include <vector>

namespace pelorix::protocol {

struct MimePart {
  std::map<std::string, std::string> Headers;  // lower-case name -> trimmed value
  std::string Body;
};

// Splits a multipart body. The boundary comes from the Content-Type or, failing that, from a
// first body line "--boundary". Empty when no boundary can be found; never fails.
std::vector<MimePart> ParseMultipart(std::string_view body, std::string_view contentType);

// From the first FF D8 FF (else FF D8) to the last FF D9 (else the end); empty when the data
// holds no JPEG start.
std::string ExtractJPEGBytes(std::string_view data);
// The same bytes as a view into data, for data too large to copy.
std::string_view FindJPEGBytes(std::string_view data);

}  // namespace pelorix::protocol
