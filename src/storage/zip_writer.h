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

  // How an entry's Deflate data is made. Every entry is method 8, which every reader takes;
  // data that is compressed already (a JPEG) goes as stored Deflate blocks, which cost a copy
  // and a CRC where compressing it again would spend seconds to save a few tenths of a percent.
  enum class Packing { Compress, Store };
  // The packing that suits data: Store for a JPEG (it starts with its SOI marker).
  static Packing PackingFor(std::string_view data);

  // Adds one entry (method 8, Deflate) holding data.
  core::Status Add(std::string_view name, std::string_view data, Packing packing = Packing::Compress);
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
  // Writes data as Deflate and returns the compressed size, or an error.
  core::Result<uint64_t> deflateData(std::string_view data);
  core::Result<uint64_t> storeData(std::string_view data);

  std::ostream& out_;
  int level_;
  uint64_t written_ = 0;
  std::vector<Entry> entries_;
  std::vector<unsigned char> buf_;
  bool finished_ = false;
};

}  // namespace pelorix::storage
