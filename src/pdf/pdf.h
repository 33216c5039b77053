// A small PDF writer that wraps each JPEG, unchanged, as the image of one page. Offsets are
// taken as the pieces go out, so only the page count must be known before the first byte:
// BuildFromJPEGs checks all its blocks first and so writes nothing for a bad input, and
// StreamWriter takes the pages one at a time for callers that should not hold them all.
#pragma once

#include "core/error.h"

#include <cstdint>
#include <optional>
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

// The page a block becomes, or none when BuildFromJPEGs leaves the block out (9 bytes or
// fewer, no readable JPEG header, or no positive size). The entry points into the block.
std::optional<pageEntry> pageFromJPEG(std::string_view block);

// Writes the file page by page: the page tree near the top names every page, so the count
// is fixed first, and each page goes out as it is added. For the same pages the bytes are
// those of BuildFromJPEGs. Nothing is written before the first page is added, and writing
// stops at the first failure of the output.
class StreamWriter {
 public:
  StreamWriter(std::ostream& out, std::string_view mode, size_t pageCount);
  // The page's three objects, with the JPEG bytes passed straight to the output (they may
  // change after the call returns).
  core::Status AddPage(const pageEntry& page);
  // The cross-reference table and the trailer; an error unless every page was added.
  core::Status Finish();
  // Bytes handed to the output so far.
  uint64_t Written() const { return written_; }

 private:
  bool flush();
  core::Status failed();

  std::ostream& out_;
  bool fit_;
  size_t pageCount_;
  size_t added_ = 0;
  uint64_t written_ = 0;
  bool broken_ = false;
  std::string text_;  // generated text not yet written
  std::vector<uint64_t> offsets_;
};

// JPEG size and components from the header alone (no pixel decoding).
struct jpegInfo {
  int width = 0;
  int height = 0;
  int components = 0;
  bool adobe = false;  // an Adobe marker was present (CMYK samples are then inverted)
};
// With ranOut, also tells whether the data ended before the header did, in which case more
// of the file may change the answer.
core::Result<jpegInfo> readJPEGInfo(std::string_view data, bool* ranOut = nullptr);

}  // namespace pelorix::pdf
