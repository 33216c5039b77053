// A small writer of DNS response datagrams for the tests: records in wire form, names
// compressed against earlier names as responders do, and raw bytes for the broken cases.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

namespace pelorix::discovery::testing {

// Builds a DNS message by appending big-endian bytes to one string, so records land in the order
// of the calls. The constructor writes the twelve-byte header with zero counts; nothing counts
// records as they are added, so the caller sets the counts, and may set them wrong on purpose.
// Record writers share one table of name offsets, which is what lets later names point back into
// earlier bytes.
class DNSPacket {
 public:
  explicit DNSPacket(uint16_t id = 0, uint16_t flags = 0x8400) {
    u16(id);
    u16(flags);
    for (int i = 0; i < 4; ++i) u16(0);
  }
  void SetCounts(uint16_t qd, uint16_t an, uint16_t ns, uint16_t ar) {
    put16(4, qd);
    put16(6, an);
    put16(8, ns);
    put16(10, ar);
  }
  // A name; with compression, the longest suffix already written becomes a pointer.
  void Name(const std::string& name, bool compress = true) {
    // Peels one label per pass. With "_uscan._tcp.local" written at offset 12, "_tcp.local" is
    // remembered at 19 and "local" at 24, so a later "x.local" becomes the label x and the pointer
    // 0xC018.
    std::string rest = name;
    while (!rest.empty()) {
      if (compress) {
        auto it = offsets_.find(lower(rest));
        if (it != offsets_.end()) {
          u16(static_cast<uint16_t>(0xC000 | it->second));
          // A pointer ends the name, so no zero byte may follow it.
          return;
        }
      }
      // A pointer has only 14 bits for the offset; names further in are written but not
      // remembered.
      if (data_.size() < 0x3FFF) offsets_[lower(rest)] = data_.size();
      size_t dot = rest.find('.');
      std::string label = rest.substr(0, dot);
      data_ += static_cast<char>(label.size());
      data_ += label;
      rest = dot == std::string::npos ? "" : rest.substr(dot + 1);
    }
    data_ += '\0';
  }
  void Question(const std::string& name, uint16_t type) {
    Name(name);
    u16(type);
    u16(1);
  }
  void PTR(const std::string& name, const std::string& target, uint32_t ttl = 4500) {
    header(name, 12, ttl);
    size_t at = beginData();
    Name(target);
    endData(at);
  }
  // Priority and weight are zero and precede the port.
  void SRV(const std::string& name, const std::string& host, uint16_t port) {
    header(name, 33, 120);
    size_t at = beginData();
    u16(0);
    u16(0);
    u16(port);
    Name(host);
    endData(at);
  }
  void TXT(const std::string& name, const std::vector<std::string>& texts) {
    header(name, 16, 4500);
    size_t at = beginData();
    for (const std::string& t : texts) {
      data_ += static_cast<char>(t.size());
      data_ += t;
    }
    endData(at);
  }
  void A(const std::string& name, uint8_t a, uint8_t b, uint8_t c, uint8_t d) {
    header(name, 1, 120);
    u16(4);
    data_ += static_cast<char>(a);
    data_ += static_cast<char>(b);
    data_ += static_cast<char>(c);
    data_ += static_cast<char>(d);
  }
  void AAAA(const std::string& name, const std::string& raw16) {
    header(name, 28, 120);
    u16(16);
    data_ += raw16;
  }
  void Raw(const std::string& bytes) { data_ += bytes; }
  void u16(uint16_t v) {
    data_ += static_cast<char>(v >> 8);
    data_ += static_cast<char>(v & 0xFF);
  }
  const std::string& Bytes() const { return data_; }
  std::string& Mutable() { return data_; }

 private:
  static std::string lower(std::string s) {
    for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return s;
  }
  void header(const std::string& name, uint16_t type, uint32_t ttl) {
    Name(name);
    u16(type);
    u16(0x8001);  // IN with the cache-flush bit, as responders set it
    u16(static_cast<uint16_t>(ttl >> 16));
    u16(static_cast<uint16_t>(ttl & 0xFFFF));
  }
  // Reserves the length field, since compression makes the data's size unknown until it is
  // written.
  size_t beginData() {
    u16(0);
    return data_.size();
  }
  // Patches the two bytes just before the data, so at must come from beginData.
  void endData(size_t at) { put16(at - 2, static_cast<uint16_t>(data_.size() - at)); }
  void put16(size_t at, uint16_t v) {
    data_[at] = static_cast<char>(v >> 8);
    data_[at + 1] = static_cast<char>(v & 0xFF);
  }

  std::string data_;
  std::map<std::string, size_t> offsets_;
};

}  // namespace pelorix::discovery::testing
