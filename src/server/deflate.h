// Deflate pieces that join into one stream, and the gzip frame around them. A snapshot is sent
// compressed to many clients: each run of documents is compressed once and reused in every
// stream and answer, wherever it falls, for as long as the run and the one before it last.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace pelorix::server {

// The window deflate may reach back into: what a piece can use of the bytes before it.
inline constexpr size_t kDeflateWindow = 32u << 10;

// Raw deflate of the bytes, ended by a sync flush and never by a final block: pieces made
// this way, one after another, form one valid deflate stream. With a dictionary, matches may
// reach back into it, so the piece is only valid right after those bytes (its last
// kDeflateWindow bytes are used); that is what keeps runs compressed alone nearly as small as
// the whole compressed at once.
std::string DeflatePiece(std::string_view bytes, std::string_view dictionary = {});

// The gzip member header that opens a compressed stream or answer.
const std::string& GzipHeader();

// What closes a gzip member after sync-flushed pieces: an empty final block, then the CRC-32
// and the length (modulo 2^32) of the uncompressed bytes.
std::string GzipEnd(uint32_t crc, uint64_t size);

// The whole gzip file of the bytes, at the best level: for what is compressed once for good.
std::string GzipWhole(std::string_view bytes);

}  // namespace pelorix::server
