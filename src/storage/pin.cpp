/*
 * Derives storable forms of PINs with PBKDF2 and checks presented texts against them. A form
 * carries its own iteration count and salt, which verifyDerived parses back out to repeat the
 * derivation and compare the keys. VerifyPIN picks the path: a form without the prefix is compared
 * as plain text through digests, while one with it goes first to a cache shared by all threads and
 * only on a miss to the derivation.
 */
#include "storage/pin.h"

#include "core/crypto.h"
#include "core/text.h"

#include <array>
#include <charconv>
#include <cstdint>
#include <mutex>
#include <optional>
#include <unordered_map>
#include <vector>

namespace pelorix::storage {

namespace {

constexpr size_t kSaltBytes = 16;
constexpr size_t kKeyBytes = 32;

constexpr std::string_view kBase64Alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// Standard Base64 with padding, no line breaks.
std::string base64Encode(const unsigned char* data, size_t n) {
  std::string out;
  // Four characters for each started group of three bytes: 16 bytes give 24, 32 give 44.
  out.reserve(4 * ((n + 2) / 3));
  for (size_t i = 0; i < n; i += 3) {
    uint32_t word = uint32_t(data[i]) << 16;
    if (i + 1 < n) word |= uint32_t(data[i + 1]) << 8;
    if (i + 2 < n) word |= uint32_t(data[i + 2]);
    out += kBase64Alphabet[(word >> 18) & 63];
    out += kBase64Alphabet[(word >> 12) & 63];
    out += i + 1 < n ? kBase64Alphabet[(word >> 6) & 63] : '=';
    out += i + 2 < n ? kBase64Alphabet[word & 63] : '=';
  }
  return out;
}

int base64Value(char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+') return 62;
  if (c == '/') return 63;
  return -1;
}

// Standard Base64 with padding, strictly: a form that does not decode is malformed.
std::optional<std::string> base64Decode(std::string_view s) {
  if (s.empty() || s.size() % 4 != 0) return std::nullopt;
  size_t pad = 0;
  if (s.back() == '=') ++pad;
  if (s.size() >= 2 && s[s.size() - 2] == '=') ++pad;
  std::string out;
  out.reserve(s.size() / 4 * 3);
  for (size_t i = 0; i < s.size(); i += 4) {
    bool last = i + 4 == s.size();
    int v[4];
    for (int k = 0; k < 4; ++k) {
      char c = s[i + k];
      // '=' is accepted only in the last group and only in the places pad counted; in "a===" pad
      // is 2, so the '=' at k = 1 falls through to base64Value and declines.
      if (c == '=' && last && k >= 4 - static_cast<int>(pad)) v[k] = 0;
      else if ((v[k] = base64Value(c)) < 0) return std::nullopt;
    }
    uint32_t word = (uint32_t(v[0]) << 18) | (uint32_t(v[1]) << 12) | (uint32_t(v[2]) << 6) | uint32_t(v[3]);
    out += static_cast<char>(word >> 16);
    if (!(last && pad >= 2)) out += static_cast<char>((word >> 8) & 0xFF);
    if (!(last && pad >= 1)) out += static_cast<char>(word & 0xFF);
  }
  return out;
}

bool derive(std::string_view text, std::string_view salt, int iterations, unsigned char* key, size_t keyLen) {
  return core::PBKDF2SHA256(text, salt, iterations, key, keyLen);
}

using Digest = core::SHA256Digest;

Digest digestOf(std::string_view s) { return core::SHA256(s); }

bool equalDigests(const Digest& a, const Digest& b) { return core::ConstantTimeEqual(a.data(), b.data(), a.size()); }

// The access PIN is checked on every request; deriving the key each time would cost tens of
// milliseconds per request. The cache keeps only a digest of the last matching text per stored
// form, so the PIN itself is not kept in memory, and compares it in constant time.
class MatchCache {
 public:
  bool Hit(std::string_view stored, const Digest& presented) {
    // Held through the comparison, since another thread's Remember may clear the map and end the
    // entry.
    std::lock_guard lock(mu_);
    auto it = last_.find(std::string(stored));
    return it != last_.end() && equalDigests(it->second, presented);
  }
  void Remember(std::string_view stored, const Digest& presented) {
    std::lock_guard lock(mu_);
    if (last_.size() >= 16) last_.clear();  // stored forms change only when an admin sets a PIN
    last_[std::string(stored)] = presented;
  }

 private:
  std::mutex mu_;
  std::unordered_map<std::string, Digest> last_;
};

// The static is built once, on first use, even when several threads arrive together.
MatchCache& cache() {
  static MatchCache c;
  return c;
}

// Expects a form that starts with kPINPrefix, which VerifyPIN has tested. '$' is not in the Base64
// alphabet, so it can separate count, salt and key.
bool verifyDerived(std::string_view stored, std::string_view presented) {
  std::vector<std::string> parts = core::Split(stored.substr(kPINPrefix.size()), '$');
  if (parts.size() != 3 || parts[0].empty()) return false;
  int iterations = 0;
  auto [end, ec] = std::from_chars(parts[0].data(), parts[0].data() + parts[0].size(), iterations);
  // The whole part has to be a number: "100000x" stops early and is refused, as are 0 and a count
  // too large for int.
  if (ec != std::errc() || end != parts[0].data() + parts[0].size() || iterations < 1) return false;
  std::optional<std::string> salt = base64Decode(parts[1]);
  std::optional<std::string> key = base64Decode(parts[2]);
  if (!salt || !key || key->empty()) return false;
  std::string got(key->size(), '\0');
  if (!derive(presented, *salt, iterations, reinterpret_cast<unsigned char*>(got.data()), got.size())) return false;
  return core::ConstantTimeEqual(got.data(), key->data(), key->size());
}

}  // namespace

std::optional<std::string> HashPIN(std::string_view pin) {
  std::string salt(kSaltBytes, '\0');
  core::SecureRandom(salt.data(), salt.size());
  return HashPINWithSalt(pin, salt, kPINIterations);
}

std::optional<std::string> HashPINWithSalt(std::string_view pin, std::string_view salt, int iterations) {
  std::string_view text = core::TrimSpace(pin);
  if (text.empty()) return std::string();
  unsigned char key[kKeyBytes];
  if (!derive(text, salt, iterations, key, sizeof key)) return std::nullopt;
  // The count goes into the form, so forms made with another count still verify after
  // kPINIterations changes.
  return std::string(kPINPrefix) + std::to_string(iterations) + "$" +
         base64Encode(reinterpret_cast<const unsigned char*>(salt.data()), salt.size()) + "$" +
         base64Encode(key, sizeof key);
}

bool VerifyPIN(std::string_view stored, std::string_view presented) {
  if (stored.empty()) return false;
  Digest given = digestOf(presented);
  // Digests have one length whatever the lengths of the texts, which the constant-time comparison
  // needs.
  if (!core::HasPrefix(stored, kPINPrefix)) return equalDigests(digestOf(stored), given);
  // The whole stored form is the cache key, so a newly set PIN, having a new form, misses and is
  // derived.
  if (cache().Hit(stored, given)) return true;
  if (!verifyDerived(stored, presented)) return false;
  // Reached only after a full match; a wrong text is never remembered and costs a derivation each
  // time.
  cache().Remember(stored, given);
  return true;
}

}  // namespace pelorix::storage
