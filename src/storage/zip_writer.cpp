/*
 * Writes a ZIP archive strictly forward, so the output stream never has to seek. Add sends a local
 * header with empty CRC and size fields, then the Deflate data, then a descriptor with the real
 * values, and keeps those values in entries_. Finish replays that list as the central directory.
 * All output goes through put, which makes written_ the current offset within the archive. Finish
 * has to follow the last Add, because the destructor writes nothing.
 */
#include "storage/zip_writer.h"

#include <algorithm>
#include <limits>

namespace pelorix::storage {

namespace {

constexpr uint32_t kLocalSig = 0x04034b50;
constexpr uint32_t kDescriptorSig = 0x08074b50;
constexpr uint32_t kCentralSig = 0x02014b50;
// Entries carry no modification time of their own, but an MS-DOS date of 0 (month 0, day 0) is
// no date at all: unzip shows it as garbage and some extractors refuse it. 1980-01-01 00:00,
// the format's earliest moment, says "no particular time" in a valid form.
constexpr uint16_t kDosTime = 0;
// Years since 1980 sit from bit 9 up, the month in bits 5 to 8, the day in the low five: 0x0021.
constexpr uint16_t kDosDate = (0 << 9) | (1 << 5) | 1;
constexpr uint32_t kEndSig = 0x06054b50;
constexpr uint16_t kVersionNeeded = 20;          // 2.0: Deflate, data descriptor
constexpr uint16_t kVersionMadeBy = (3 << 8) | 20;  // Unix, so the mode below counts
constexpr uint16_t kFlags = 0x0008 | 0x0800;     // sizes in the descriptor; UTF-8 names
constexpr uint16_t kDeflate = 8;
constexpr uint32_t kFileMode = 0100644u << 16;  // a regular file, rw-r--r--
constexpr size_t kChunk = 256 * 1024;
constexpr uint64_t kLimit = std::numeric_limits<uint32_t>::max();

class Bytes {
 public:
  // Low byte first on any host, as ZIP requires: kLocalSig comes out as 50 4B 03 04.
  Bytes& u16(uint16_t v) {
    b_.push_back(static_cast<char>(v & 0xFF));
    b_.push_back(static_cast<char>(v >> 8));
    return *this;
  }
  Bytes& u32(uint32_t v) {
    u16(static_cast<uint16_t>(v & 0xFFFF));
    return u16(static_cast<uint16_t>(v >> 16));
  }
  Bytes& str(std::string_view s) {
    b_.append(s);
    return *this;
  }
  const std::string& data() const { return b_; }

 private:
  std::string b_;
};

core::Error tooLarge() { return core::Error("архив ZIP слишком большой (более 4 ГБ или 65535 файлов)"); }

}  // namespace

ZipWriter::ZipWriter(std::ostream& out, int level) : out_(out), level_(level), buf_(kChunk) {}

ZipWriter::~ZipWriter() = default;

// written_ grows only after a successful write, since entry offsets and the directory's start are
// taken from it.
core::Status ZipWriter::put(const void* data, size_t n) {
  out_.write(static_cast<const char*>(data), static_cast<std::streamsize>(n));
  if (!out_) return core::Error("ошибка записи ZIP");
  written_ += n;
  return core::OK();
}

ZipWriter::Packing ZipWriter::PackingFor(std::string_view data) {
  return data.size() >= 3 && data.substr(0, 3) == std::string_view("\xFF\xD8\xFF", 3) ? Packing::Store : Packing::Compress;
}

core::Status ZipWriter::Add(std::string_view name, std::string_view data, Packing packing) {
  if (finished_) return core::Error("ошибка записи ZIP: архив уже закрыт");
  // Checked before any output, so a refusal here leaves the archive as it was. The entry count is
  // a 16-bit field: with 65534 entries one more fits, with 65535 none does.
  if (entries_.size() >= 0xFFFF || written_ > kLimit || data.size() > kLimit || name.size() > 0xFFFF) return tooLarge();
  Entry e;
  e.name = std::string(name);
  e.offset = static_cast<uint32_t>(written_);
  Bytes local;
  local.u32(kLocalSig).u16(kVersionNeeded).u16(kFlags).u16(kDeflate).u16(kDosTime).u16(kDosDate);
  // CRC and both sizes stay zero because flag bit 3 defers them to the descriptor; the last zero
  // is the extra field's length.
  local.u32(0).u32(0).u32(0).u16(static_cast<uint16_t>(name.size())).u16(0).str(name);
  if (auto st = put(local.data().data(), local.data().size()); !st) return st;

  core::Result<uint64_t> compressed = packing == Packing::Store ? storeData(data) : deflateData(data);
  if (!compressed) return compressed.error();
  // Output can outgrow its input, as stored blocks add five bytes each, so the limits are tested
  // again.
  if (*compressed > kLimit || written_ > kLimit) return tooLarge();

  // The CRC covers the original bytes, whichever packing was used.
  e.crc = static_cast<uint32_t>(crc32_z(0L, reinterpret_cast<const Bytef*>(data.data()), data.size()));
  e.compressed = static_cast<uint32_t>(*compressed);
  e.size = static_cast<uint32_t>(data.size());
  Bytes desc;
  desc.u32(kDescriptorSig).u32(e.crc).u32(e.compressed).u32(e.size);
  if (auto st = put(desc.data().data(), desc.data().size()); !st) return st;
  // Listed only once its descriptor is out, so a failed Add never appears in the central
  // directory.
  entries_.push_back(std::move(e));
  return core::OK();
}

core::Result<uint64_t> ZipWriter::deflateData(std::string_view data) {
  z_stream zs{};
  // Negative window bits give raw Deflate, without the zlib header and trailer that ZIP does not
  // expect.
  if (deflateInit2(&zs, level_, Z_DEFLATED, -MAX_WBITS, 8, Z_DEFAULT_STRATEGY) != Z_OK)
    return core::Error("ошибка сжатия ZIP");
  uint64_t compressed = 0;
  const auto* in = reinterpret_cast<const Bytef*>(data.data());
  size_t left = data.size();
  int rc = Z_OK;
  // Runs once even for empty data, which still needs a final Deflate block.
  do {
    // zlib counts in 32-bit units; hand it the input in pieces it can count.
    size_t piece = std::min<size_t>(left, 1u << 30);
    zs.next_in = const_cast<Bytef*>(in);
    zs.avail_in = static_cast<uInt>(piece);
    int flush = piece == left ? Z_FINISH : Z_NO_FLUSH;
    // A completely filled buffer may mean more output is pending, so deflate is called again until
    // it leaves room.
    do {
      zs.next_out = buf_.data();
      zs.avail_out = static_cast<uInt>(buf_.size());
      rc = deflate(&zs, flush);
      // Z_BUF_ERROR is not fatal: it only says that no progress was possible in this call.
      if (rc == Z_STREAM_ERROR) {
        deflateEnd(&zs);
        return core::Error("ошибка сжатия ZIP");
      }
      size_t have = buf_.size() - zs.avail_out;
      if (have > 0) {
        if (auto st = put(buf_.data(), have); !st) {
          deflateEnd(&zs);
          return st.error();
        }
        compressed += have;
      }
    } while (zs.avail_out == 0);
    in += piece;
    left -= piece;
  } while (left > 0);
  deflateEnd(&zs);
  if (rc != Z_STREAM_END) return core::Error("ошибка сжатия ZIP");
  return compressed;
}

// Deflate's stored blocks (RFC 1951, 3.2.4): a block header byte, then LEN and its complement,
// then up to 65535 bytes as they are; the last block says it is the last. The bytes go to the
// output straight from the caller's buffer.
core::Result<uint64_t> ZipWriter::storeData(std::string_view data) {
  constexpr size_t kMaxStored = 0xFFFF;
  uint64_t compressed = 0;
  do {
    // For 70000 bytes: a block of 65535 with header 00 FF FF 00 00, then 4465 with 01 71 11 8E EE,
    // 70010 bytes in all. Empty data gives a single empty last block.
    size_t n = std::min(data.size(), kMaxStored);
    const bool last = n == data.size();
    const uint16_t len = static_cast<uint16_t>(n);
    const unsigned char head[5] = {static_cast<unsigned char>(last ? 1 : 0), static_cast<unsigned char>(len & 0xFF),
                                   static_cast<unsigned char>(len >> 8), static_cast<unsigned char>(~len & 0xFF),
                                   static_cast<unsigned char>((~len >> 8) & 0xFF)};
    if (auto st = put(head, sizeof head); !st) return st.error();
    if (auto st = put(data.data(), n); !st) return st.error();
    compressed += sizeof head + n;
    data.remove_prefix(n);
    if (last) break;
  } while (true);
  return compressed;
}

core::Status ZipWriter::Finish() {
  if (finished_) return core::OK();
  // Set before the directory is written, so Add refuses from here on, whatever the outcome.
  finished_ = true;
  if (written_ > kLimit) return tooLarge();
  uint64_t start = written_;
  Bytes cd;
  for (const auto& e : entries_) {
    cd.u32(kCentralSig).u16(kVersionMadeBy).u16(kVersionNeeded).u16(kFlags).u16(kDeflate).u16(kDosTime).u16(kDosDate);
    cd.u32(e.crc).u32(e.compressed).u32(e.size).u16(static_cast<uint16_t>(e.name.size()));
    // The zeros are the extra and comment lengths, the disk number and the internal attributes.
    cd.u16(0).u16(0).u16(0).u16(0).u32(kFileMode).u32(e.offset).str(e.name);
  }
  // Measured before the end record joins the same buffer, as the size field counts the directory
  // alone.
  uint64_t size = cd.data().size();
  if (start + size > kLimit) return tooLarge();
  cd.u32(kEndSig).u16(0).u16(0).u16(static_cast<uint16_t>(entries_.size()));
  cd.u16(static_cast<uint16_t>(entries_.size())).u32(static_cast<uint32_t>(size));
  cd.u32(static_cast<uint32_t>(start)).u16(0);
  if (auto st = put(cd.data().data(), cd.data().size()); !st) return st;
  // Flushed before the last check, so that an error in writing buffered bytes is reported too.
  out_.flush();
  return out_ ? core::OK() : core::Status(core::Error("ошибка записи ZIP"));
}

}  // namespace pelorix::storage
