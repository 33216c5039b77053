/*
 * Parses one document's JSON in a single forward pass, straight into the record's fields and
 * without a tree. ReadPlainDocument resets the document and calls record, which finds each key in
 * the record's field table and hands the member to the value overload of its type; a list of
 * records comes back to record for each item. They share one Scanner, whose position only moves
 * forward. A false from any level ends the whole read, since nothing steps back to try another
 * form.
 */
#include "storage/meta_reader.h"

#include "core/text.h"

#include <array>
#include <charconv>
#include <cstdint>
#include <limits>

namespace pelorix::storage {

namespace {

class Scanner {
 public:
  explicit Scanner(std::string_view s) : s_(s) {}

  void space() {
    while (i_ < s_.size() && (s_[i_] == ' ' || s_[i_] == '\n' || s_[i_] == '\r' || s_[i_] == '\t')) ++i_;
  }
  bool eat(char c) {
    space();
    if (i_ < s_.size() && s_[i_] == c) {
      ++i_;
      return true;
    }
    return false;
  }
  bool peek(char c) {
    space();
    return i_ < s_.size() && s_[i_] == c;
  }
  bool null() {
    space();
    if (s_.substr(i_, 4) != "null") return false;
    i_ += 4;
    return true;
  }
  bool atEnd() {
    space();
    return i_ == s_.size();
  }

  // A text with the escapes the hub writes; \u only for characters outside the surrogates.
  bool text(std::string& out) {
    if (!eat('"')) return false;
    out.clear();
    // run marks the first byte not yet copied; plain stretches are appended whole at an escape or
    // at the closing quote.
    size_t run = i_;
    bool ascii = true;
    while (i_ < s_.size()) {
      unsigned char c = static_cast<unsigned char>(s_[i_]);
      if (c == '"') {
        out.append(s_.data() + run, i_ - run);
        ++i_;
        // Escapes produce whole sequences, so only raw bytes from 0x80 up call for the UTF-8
        // check.
        return ascii || core::ValidUTF8(out);
      }
      if (c < 0x20) return false;
      if (c >= 0x80) ascii = false;
      if (c != '\\') {
        ++i_;
        continue;
      }
      out.append(s_.data() + run, i_ - run);
      if (++i_ >= s_.size()) return false;
      char e = s_[i_++];
      switch (e) {
        case '"': out.push_back('"'); break;
        case '\\': out.push_back('\\'); break;
        case '/': out.push_back('/'); break;
        case 'b': out.push_back('\b'); break;
        case 'f': out.push_back('\f'); break;
        case 'n': out.push_back('\n'); break;
        case 'r': out.push_back('\r'); break;
        case 't': out.push_back('\t'); break;
        case 'u': {
          if (i_ + 4 > s_.size()) return false;
          unsigned v = 0;
          auto r = std::from_chars(s_.data() + i_, s_.data() + i_ + 4, v, 16);
          // from_chars stops at the first character that is no hex digit, so the end pointer shows
          // whether all four were read; "04g1" declines.
          if (r.ptr != s_.data() + i_ + 4 || (v >= 0xD800 && v <= 0xDFFF)) return false;
          i_ += 4;
          if (v < 0x80) {
            out.push_back(static_cast<char>(v));
          } else if (v < 0x800) {
            // For U+0451, 0x451 >> 6 is 0x11, giving D1, and the low six bits are 0x11, giving 91.
            out.push_back(static_cast<char>(0xC0 | (v >> 6)));
            out.push_back(static_cast<char>(0x80 | (v & 0x3F)));
          } else {
            out.push_back(static_cast<char>(0xE0 | (v >> 12)));
            out.push_back(static_cast<char>(0x80 | ((v >> 6) & 0x3F)));
            out.push_back(static_cast<char>(0x80 | (v & 0x3F)));
          }
          break;
        }
        default: return false;
      }
      run = i_;
    }
    return false;
  }

  bool boolean(bool& out) {
    space();
    if (s_.substr(i_, 4) == "true") {
      out = true;
      i_ += 4;
      return true;
    }
    if (s_.substr(i_, 5) == "false") {
      out = false;
      i_ += 5;
      return true;
    }
    return false;
  }

  // A whole number in the range; no fraction, no exponent.
  bool integer(int64_t& out, int64_t lo, int64_t hi) {
    space();
    size_t start = i_;
    if (i_ < s_.size() && s_[i_] == '-') ++i_;
    size_t digits = i_;
    while (i_ < s_.size() && s_[i_] >= '0' && s_[i_] <= '9') ++i_;
    // At least one digit and no leading zero: "0" passes, "007" and a lone "-" decline.
    if (i_ == digits || (s_[digits] == '0' && i_ - digits > 1)) return false;
    if (i_ < s_.size() && (s_[i_] == '.' || s_[i_] == 'e' || s_[i_] == 'E')) return false;
    auto r = std::from_chars(s_.data() + start, s_.data() + i_, out);
    // "-0" is left to the generic reader, whatever it makes of it.
    if (s_[start] == '-' && out == 0) return false;
    return r.ec == std::errc() && r.ptr == s_.data() + i_ && out >= lo && out <= hi;
  }

 private:
  std::string_view s_;
  size_t i_ = 0;
};

constexpr int64_t kIntMin = std::numeric_limits<int>::min(), kIntMax = std::numeric_limits<int>::max();
constexpr int64_t kI64Min = std::numeric_limits<int64_t>::min(), kI64Max = std::numeric_limits<int64_t>::max();

// Reads one object of known keys: each key at most once, in any order; null leaves a field
// as it was. `field` reads the value of key number k or declines.
template <size_t N, class Field>
bool object(Scanner& sc, const std::array<std::string_view, N>& keys, Field&& field) {
  if (!sc.eat('{')) return false;
  bool seen[N] = {};
  std::string key;
  if (sc.eat('}')) return true;
  do {
    if (!sc.text(key) || !sc.eat(':')) return false;
    size_t k = 0;
    while (k < N && keys[k] != key) ++k;
    if (k == N || seen[k]) return false;
    // Marked before the null test, so a key given as null and then again with a value declines as
    // a duplicate.
    seen[k] = true;
    // continue in a do-while jumps to its condition, so the comma after the null is still taken.
    if (sc.null()) continue;
    if (!field(k)) return false;
  } while (sc.eat(','));
  return sc.eat('}');
}

// Read at 64 bits and checked against the int range before the cast, so 3000000000 declines
// instead of wrapping.
bool integerField(Scanner& sc, int& out) {
  int64_t v;
  if (!sc.integer(v, kIntMin, kIntMax)) return false;
  out = static_cast<int>(v);
  return true;
}

template <core::Record R>
bool record(Scanner& sc, R& out);

// One value of the plain shape into its field; anything else declines.
bool value(Scanner& sc, std::string& out) { return sc.text(out); }
bool value(Scanner& sc, bool& out) { return sc.boolean(out); }
bool value(Scanner& sc, int& out) { return integerField(sc, out); }
bool value(Scanner& sc, int64_t& out) { return sc.integer(out, kI64Min, kI64Max); }

template <core::Record R>
bool value(Scanner& sc, std::vector<R>& out) {
  if (!sc.eat('[')) return false;
  if (sc.eat(']')) return true;
  do {
    // A null item adds nothing: [null, {...}] gives one record.
    if (sc.null()) continue;
    R item;
    if (!record(sc, item)) return false;
    out.push_back(std::move(item));
  } while (sc.eat(','));
  return sc.eat(']');
}

// The fields of the record's table, by its keys; a field of a kind the plain shape has no
// reader for declines the whole file.
template <core::Record R>
bool record(Scanner& sc, R& out) {
  static constexpr auto keys = core::RecordKeys<R>();
  return object(sc, keys, [&](size_t k) {
    return core::VisitFieldAt<R>(k, [&](const auto& f) {
      auto& member = out.*f.member;
      // The test is settled at compile time for each field: a member without a matching overload
      // still compiles, and declines when its key turns up with anything but null.
      if constexpr (requires { value(sc, member); }) return value(sc, member);
      else return false;
    });
  });
}

}  // namespace

bool ReadPlainDocument(std::string_view text, Document& d) {
  Scanner sc(text);
  // Needed when d is reused: absent and null keys leave members alone and list items are appended,
  // so old content would mix in.
  d = Document{};
  return record(sc, d) && sc.atEnd();
}

}  // namespace pelorix::storage
