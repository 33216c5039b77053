// A small PDF writer that wraps each JPEG, unchanged, as the image of one page. The whole file
// is laid out before anything is written, so every object offset is known and any fault of
// the input leaves the output untouched; the JPEG data goes out from the caller's blocks
// without being copied into a second buffer of the size of the file.
#pragma once

#include "core/error.h"

#include <ostream>
#include <string>
#include <string_view>
#include <vector>

namespace pelorix::pdf {

// One page prepared for the file.
struct pageEntry {
  std::string_view jpegBytes;  // embedded unchanged; points into the caller's block
  int width = 0;
  int height = 0;
  std::string colorSpace;      // "/DeviceGray", "/DeviceRGB" (or "/DeviceCMYK")
  bool invertedCMYK = false;   // Adobe CMYK JPEGs store inverted samples
};

// Writes a PDF with one page per readable JPEG block, in order. mode "fit" sizes each page
// to its image's proportions; any other mode centres the image on an A4 sheet.
core::Status BuildFromJPEGs(const std::vector<std::string>& blocks, std::string_view mode,
                            std::ostream& out);

// The whole file as bytes (what BuildFromJPEGs writes).
core::Result<std::string> buildPDF(const std::vector<std::string>& blocks, std::string_view mode);

// JPEG size and components from the header alone (no pixel decoding).
struct jpegInfo {
  int width = 0;
  int height = 0;
  int components = 0;
  bool adobe = false;  // an Adobe marker was present (CMYK samples are then inverted)
};
core::Result<jpegInfo> readJPEGInfo(std::string_view data);

}  // namespace pelorix::pdf
