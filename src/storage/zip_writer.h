// A streaming ZIP writer: each entry is Deflate-compressed straight to the output, followed
// by a data descriptor, so no entry and no archive is held whole in memory. Names are UTF-8
// (flag bit 11); entries carry no modification time and no comment.
#pragma once

#include "core/error.h"

#include <zlib.h>

#include <cstdint>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

namespace pelorix::storage {

class ZipWriter {
 public:
  // level: zlib compression level. JPEG data is entropy-coded already, so the fastest level
  // gives nearly all the gain there is.
  explicit ZipWriter(std::ostream& out, int level = 1);
  ~ZipWriter();
  ZipWriter(const ZipWriter&) = delete;
  ZipWriter& operator=(const ZipWriter&) = delete;

  // Adds one entry (method 8, Deflate) holding data.
  core::Status Add(std::string_view name, std::string_view data);
  // Writes the central directory; further calls do nothing.
  core::Status Finish();

 private:
  struct Entry {
    std::string name;
    uint32_t crc = 0;
    uint32_t compressed = 0;
    uint32_t size = 0;
    uint32_t offset = 0;
  };
  core::Status put(const void* data, size_t n);

  std::ostream& out_;
  int level_;
  uint64_t written_ = 0;
  std::vector<Entry> entries_;
  std::vector<unsigned char> buf_;
  bool finished_ = false;
};

}  // namespace pelorix::storage
