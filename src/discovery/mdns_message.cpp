/*
 * Writes the mDNS query datagram and turns answer datagrams into records, then into services.
 * ParseMessage checks the header, skips the questions and reads each record through a Reader whose
 * cursor only moves forward, while names inside record data are read by offset and leave the
 * cursor alone. AssembleServices then joins records by name, so it needs the records of all
 * answers in one list, in any order. No state is kept between calls.
 */
#include "discovery/mdns_message.h"

#include "core/text.h"

#include <algorithm>
#include <cstdio>
#include <optional>

namespace pelorix::discovery::mdns {

namespace {

// The ID, the flags and four counts, 16 bits each. ParseMessage tests for this size once and then
// reads all six without checking.
constexpr size_t kHeaderSize = 12;
constexpr size_t kMaxNameLength = 255;  // RFC 1035, 3.1: the encoded name, length octets included
constexpr int kMaxPointerJumps = 32;    // far more than any honest answer needs
constexpr uint16_t kFlagResponse = 0x8000;

// A cursor over a borrowed datagram, which must outlive it. A failed read may leave the cursor
// partway, so callers stop at the first failure. byte() checks nothing: the index must already be
// known to lie inside the datagram.
class Reader {
 public:
  explicit Reader(std::string_view d) : d_(d) {}

  size_t Pos() const { return pos_; }
  // Compares by subtraction after checking pos_, so a huge n cannot wrap the sum.
  bool Has(size_t n) const { return pos_ <= d_.size() && d_.size() - pos_ >= n; }
  std::optional<uint16_t> U16() {
    if (!Has(2)) return std::nullopt;
    uint16_t v = static_cast<uint16_t>((byte(pos_) << 8) | byte(pos_ + 1));
    pos_ += 2;
    return v;
  }
  std::optional<uint32_t> U32() {
    auto hi = U16();
    auto lo = hi ? U16() : std::nullopt;
    if (!lo) return std::nullopt;
    return (uint32_t{*hi} << 16) | *lo;
  }
  bool Skip(size_t n) {
    if (!Has(n)) return false;
    pos_ += n;
    return true;
  }
  // A possibly compressed name starting here; the reader moves past its first part only.
  std::optional<std::string> Name() {
    auto r = nameAt(pos_, &pos_);
    return r;
  }
  // A name inside record data, which may point anywhere before it.
  std::optional<std::string> NameAt(size_t at) const { return nameAt(at, nullptr); }
  std::string_view Bytes(size_t at, size_t n) const { return d_.substr(at, n); }
  // The cast matters where char is signed: 0xC0 would otherwise turn negative and spoil lengths
  // and shifts.
  unsigned byte(size_t i) const { return static_cast<unsigned char>(d_[i]); }

 private:
  // Joins the labels with dots, following compression pointers. `end`, when given, receives the
  // position after the name as it stands at `at`, wherever the pointers lead; on failure it is
  // left unchanged. The root name gives an empty string.
  std::optional<std::string> nameAt(size_t at, size_t* end) const {
    std::string out;
    size_t encoded = 1;  // the closing zero octet
    size_t p = at;
    // Each pointer must lead strictly backwards from the label that holds it: a loop, or a
    // chain that runs forward into data not yet checked, cannot be followed.
    size_t limit = at;
    int jumps = 0;
    bool jumped = false;
    while (true) {
      if (p >= d_.size()) return std::nullopt;
      unsigned len = byte(p);
      if ((len & 0xC0) == 0xC0) {
        if (p + 1 >= d_.size()) return std::nullopt;
        // The low 14 bits are an offset from the start of the datagram: C0 0C points to 12, the
        // first octet after the header.
        size_t target = ((len & 0x3F) << 8) | byte(p + 1);
        // Only the first pointer ends the name in place; later ones lie elsewhere in the datagram.
        if (!jumped && end) *end = p + 2;
        // The limit is the start of the current run of labels, not the pointer's own position: a
        // name starting at 40 with a pointer at 45 may jump to 39 at most. As the limit falls with
        // each jump, the loop must end.
        if (target >= limit || ++jumps > kMaxPointerJumps) return std::nullopt;
        jumped = true;
        limit = target;
        p = target;
        continue;
      }
      if (len & 0xC0) return std::nullopt;  // 0x40 and 0x80 label types are not in use
      if (len == 0) {
        if (!jumped && end) *end = p + 1;
        return out;
      }
      if (p + 1 + len > d_.size()) return std::nullopt;
      // Pointers cost nothing here, only labels do: "_uscan._tcp.local" counts 1 + 7 + 5 + 6 = 19.
      encoded += len + 1;
      if (encoded > kMaxNameLength) return std::nullopt;
      if (!out.empty()) out += '.';
      out.append(d_.substr(p + 1, len));
      p += 1 + len;
    }
  }

  std::string_view d_;
  size_t pos_ = 0;
};

void putU16(std::string& out, uint16_t v) {
  out += static_cast<char>(v >> 8);
  out += static_cast<char>(v & 0xFF);
}

// Writes each label behind its length and closes with a zero: "_tcp.local" becomes 4 "_tcp" 5
// "local" 0. A label is cut at 63 octets, because the two top bits of the length mark a pointer;
// the rest of a cut label is dropped.
void putName(std::string& out, std::string_view name) {
  while (!name.empty() && name.back() == '.') name.remove_suffix(1);
  size_t i = 0;
  while (i < name.size()) {
    size_t dot = name.find('.', i);
    if (dot == std::string_view::npos) dot = name.size();
    size_t len = std::min<size_t>(dot - i, 63);
    out += static_cast<char>(len);
    out.append(name.substr(i, len));
    i = dot + 1;
  }
  out += '\0';
}

std::string ipv4Text(std::string_view raw) {
  std::string s;
  for (size_t i = 0; i < 4; ++i) {
    if (i) s += '.';
    s += std::to_string(static_cast<unsigned char>(raw[i]));
  }
  return s;
}

// RFC 5952: lower-case hexadecimal groups, the longest run of two or more zero groups as "::".
std::string ipv6Text(std::string_view raw) {
  uint16_t g[8];
  for (int i = 0; i < 8; ++i)
    g[i] = static_cast<uint16_t>((static_cast<unsigned char>(raw[2 * i]) << 8) | static_cast<unsigned char>(raw[2 * i + 1]));
  // A strict comparison keeps the first of two equal runs: 2001:db8:0:0:1:0:0:1 becomes
  // "2001:db8::1:0:0:1". bestAt stays -1 when no run has two groups.
  int bestAt = -1, bestLen = 0;
  for (int i = 0; i < 8;) {
    int j = i;
    while (j < 8 && g[j] == 0) ++j;
    if (j - i > bestLen && j - i >= 2) bestAt = i, bestLen = j - i;
    i = j == i ? i + 1 : j;
  }
  std::string s;
  char buf[8];
  for (int i = 0; i < 8; ++i) {
    if (i == bestAt) {
      s += "::";
      // One less than the run, as the loop's own step adds the last group.
      i += bestLen - 1;
      continue;
    }
    // After "::" no further colon is due.
    if (!s.empty() && s.back() != ':') s += ':';
    std::snprintf(buf, sizeof buf, "%x", g[i]);
    s += buf;
  }
  return s;
}

// The record data of a known type; false when it does not fit what the type requires.
bool decodeData(const Reader& r, size_t at, size_t len, Record& rec) {
  // The caller has checked that len bytes exist at `at`, so each case only tests len against its
  // own layout.
  switch (rec.Type) {
    case kTypeA:
      if (len != 4) return false;
      rec.Address = ipv4Text(r.Bytes(at, 4));
      return true;
    case kTypeAAAA:
      if (len != 16) return false;
      rec.Address = ipv6Text(r.Bytes(at, 16));
      return true;
    case kTypePTR: {
      // Read from the whole datagram, since compression pointers lead outside the record's own
      // bytes.
      auto n = r.NameAt(at);
      if (!n) return false;
      rec.Target = *n;
      return true;
    }
    case kTypeSRV: {
      // Six octets of priority, weight and port, and at least one for the target name.
      if (len < 7) return false;
      rec.Priority = static_cast<uint16_t>((r.byte(at) << 8) | r.byte(at + 1));
      rec.Weight = static_cast<uint16_t>((r.byte(at + 2) << 8) | r.byte(at + 3));
      rec.Port = static_cast<uint16_t>((r.byte(at + 4) << 8) | r.byte(at + 5));
      auto n = r.NameAt(at + 6);
      if (!n) return false;
      rec.Target = *n;
      return true;
    }
    case kTypeTXT: {
      // Strings behind one length octet each must fill the data exactly. One that runs past the
      // end fails the whole record, including the strings already collected.
      size_t p = at, end = at + len;
      while (p < end) {
        size_t n = r.byte(p);
        if (p + 1 + n > end) return false;
        rec.Texts.emplace_back(r.Bytes(p + 1, n));
        p += 1 + n;
      }
      return true;
    }
    // Other types pass with their name, class and TTL but no decoded data.
    default:
      return true;
  }
}

// The key for comparing names: "_USCAN._tcp.local." and "_uscan._tcp.local" become equal.
std::string lower(std::string_view s) {
  std::string l = core::ToLowerASCII(s);
  while (!l.empty() && l.back() == '.') l.pop_back();
  return l;
}

void addUnique(std::vector<std::string>& list, const std::string& v) {
  if (!v.empty() && std::find(list.begin(), list.end(), v) == list.end()) list.push_back(v);
}

}  // namespace

std::string BuildQuery(uint16_t id, const std::vector<Question>& questions) {
  std::string out;
  putU16(out, id);
  putU16(out, 0);  // a standard query
  putU16(out, static_cast<uint16_t>(questions.size()));
  putU16(out, 0);
  putU16(out, 0);
  putU16(out, 0);
  for (const Question& q : questions) {
    putName(out, q.Name);
    putU16(out, q.Type);
    // Class IN, with the top bit set to ask for a unicast answer: 0x8001.
    putU16(out, static_cast<uint16_t>(1 | (q.UnicastResponse ? 0x8000 : 0)));
  }
  return out;
}

core::Result<Message> ParseMessage(std::string_view d) {
  if (d.size() > kMaxMessageSize) return core::Errorf("ответ mDNS длиннее {} байт", kMaxMessageSize);
  if (d.size() < kHeaderSize) return core::Error("ответ mDNS короче заголовка");
  Reader r(d);
  Message m;
  m.ID = *r.U16();
  m.Flags = *r.U16();
  if (!(m.Flags & kFlagResponse)) return core::Error("это запрос mDNS, а не ответ");
  uint16_t qd = *r.U16(), an = *r.U16(), ns = *r.U16(), ar = *r.U16();

  for (unsigned i = 0; i < qd; ++i) {
    if (!r.Name() || !r.Skip(4)) {
      m.Complete = false;
      return m;
    }
  }
  // At most 3 * 65535 = 196605. Counts larger than the datagram can hold do no harm, as the first
  // read past its end stops the loop.
  const unsigned total = unsigned{an} + ns + ar;
  for (unsigned i = 0; i < total; ++i) {
    Record rec;
    // Each read runs only if the one before succeeded, so testing len alone covers the whole
    // record head.
    auto name = r.Name();
    auto type = name ? r.U16() : std::nullopt;
    auto cls = type ? r.U16() : std::nullopt;
    auto ttl = cls ? r.U32() : std::nullopt;
    auto len = ttl ? r.U16() : std::nullopt;
    if (!len || !r.Has(*len)) {
      m.Complete = false;
      return m;
    }
    rec.Name = std::move(*name);
    rec.Type = *type;
    rec.Class = *cls & 0x7FFF;
    rec.TTL = *ttl;
    // The cursor moves by the declared length, not by what decoding used, so the next record is
    // found even after a malformed one.
    size_t at = r.Pos();
    r.Skip(*len);
    // A record whose data breaks its own type is dropped, the rest of the answer still counts.
    if (decodeData(r, at, *len, rec)) m.Records.push_back(std::move(rec));
    else m.Complete = false;
  }
  return m;
}

std::vector<Service> AssembleServices(const std::vector<Record>& records, const std::vector<std::string>& types) {
  std::vector<Service> out;
  for (const std::string& type : types) {
    std::string ltype = lower(type);
    for (const Record& ptr : records) {
      if (ptr.Type != kTypePTR || lower(ptr.Name) != ltype || ptr.Target.empty()) continue;
      std::string instance = lower(ptr.Target);
      // Checked across all types: an instance already found under an earlier type is not added
      // again.
      bool seen = std::any_of(out.begin(), out.end(), [&](const Service& s) { return lower(s.Instance) == instance; });
      if (seen) continue;
      Service s;
      s.Instance = ptr.Target;
      s.Type = type;
      for (const Record& r : records) {
        if (lower(r.Name) != instance) continue;
        // The first SRV with a target supplies both host and port; later ones are ignored, so the
        // two never come from different records.
        if (r.Type == kTypeSRV && s.Host.empty()) {
          s.Host = r.Target;
          s.Port = r.Port;
        } else if (r.Type == kTypeTXT) {
          for (const std::string& t : r.Texts) {
            size_t eq = t.find('=');
            // "rs=eSCL" gives key "rs" and value "eSCL"; a string without "=" is a key with an
            // empty value, and one that starts with "=" is skipped. emplace leaves an existing key
            // untouched.
            std::string key = core::ToLowerASCII(t.substr(0, eq));
            if (key.empty()) continue;
            s.Txt.emplace(key, eq == std::string::npos ? std::string() : t.substr(eq + 1));
          }
        }
      }
      // A second pass, because address records may stand before the SRV that names their host.
      if (!s.Host.empty()) {
        std::string host = lower(s.Host);
        for (const Record& r : records) {
          if (lower(r.Name) != host) continue;
          if (r.Type == kTypeA) addUnique(s.IPv4, r.Address);
          if (r.Type == kTypeAAAA) addUnique(s.IPv6, r.Address);
        }
      }
      out.push_back(std::move(s));
    }
  }
  return out;
}

}  // namespace pelorix::discovery::mdns
