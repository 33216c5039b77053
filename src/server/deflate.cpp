#include "server/deflate.h"

#include <zlib.h>

namespace pelorix::server {

namespace {

// One call of deflate over all the bytes; windowBits chooses raw deflate or a gzip file.
std::string deflateAll(std::string_view bytes, int level, int windowBits, int memLevel, int flush,
                       std::string_view dictionary = {}) {
  z_stream z{};
  deflateInit2(&z, level, Z_DEFLATED, windowBits, memLevel, Z_DEFAULT_STRATEGY);
  if (!dictionary.empty())
    deflateSetDictionary(&z, reinterpret_cast<const Bytef*>(dictionary.data()), static_cast<uInt>(dictionary.size()));
  std::string out(deflateBound(&z, static_cast<uLong>(bytes.size())) + 32, '\0');
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(bytes.data()));
  z.avail_in = static_cast<uInt>(bytes.size());
  z.next_out = reinterpret_cast<Bytef*>(out.data());
  z.avail_out = static_cast<uInt>(out.size());
  deflate(&z, flush);
  out.resize(out.size() - z.avail_out);
  deflateEnd(&z);
  return out;
}

}  // namespace

std::string DeflatePiece(std::string_view bytes, std::string_view dictionary) {
  if (dictionary.size() > kDeflateWindow) dictionary.remove_prefix(dictionary.size() - kDeflateWindow);
  // Level 1: a snapshot piece is compressed once for every stream, but it is compressed on
  // the path of a change; the fastest level already shrinks the JSON about tenfold.
  return deflateAll(bytes, 1, -15, 8, Z_SYNC_FLUSH, dictionary);
}

const std::string& GzipHeader() {
  static const std::string h("\x1f\x8b\x08\x00\x00\x00\x00\x00\x00\xff", 10);
  return h;
}

std::string GzipEnd(uint32_t crc, uint64_t size) {
  // A final fixed-Huffman block holding only its end code.
  std::string out("\x03\x00", 2);
  for (uint32_t v : {crc, static_cast<uint32_t>(size)})
    for (int i = 0; i < 4; ++i) out.push_back(static_cast<char>((v >> (8 * i)) & 0xff));
  return out;
}

std::string GzipWhole(std::string_view bytes) { return deflateAll(bytes, 9, 16 + 15, 9, Z_FINISH); }

}  // namespace pelorix::server
