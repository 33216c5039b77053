/*
 * Checks hashing, key derivation, random bytes and constant-time comparison. Hashes and keys are
 * compared as lower-case hex with fixed tables, so any platform backend has to give the same
 * bytes. Random output has no expected value, so it is tested only for signs that nothing was
 * filled in.
 */
#include "core/crypto.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

using namespace pelorix::core;

namespace {

std::string hex(const unsigned char* p, size_t n) {
  static const char* k = "0123456789abcdef";
  std::string out;
  for (size_t i = 0; i < n; ++i) {
    // High half first, as the expected strings are written: byte 0xba gives k[11] and k[10], "ba".
    out += k[p[i] >> 4];
    out += k[p[i] & 15];
  }
  return out;
}

}  // namespace

// Published vectors (FIPS 180-2 for SHA-256; the PBKDF2-HMAC-SHA-256 vectors that extend RFC
// 6070), checked against Python's hashlib: the same table runs on OpenSSL and on CNG.
TEST(Crypto, SHA256KnownDigests) {
  struct Case {
    std::string in, digest;
  };
  for (const auto& c : std::vector<Case>{
           {"abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
           {"", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
           {"Привет", "dd679c0b9fd408a04148aa7d30c9df393f67b7227f65693fffe0ed6d0f0ade59"},
       }) {
    auto d = SHA256(c.in);
    EXPECT_EQ(hex(d.data(), d.size()), c.digest) << c.in;
  }
}

TEST(Crypto, PBKDF2KnownKeys) {
  struct Case {
    std::string secret, salt;
    int iterations;
    size_t len;
    std::string key;
  };
  for (const auto& c : std::vector<Case>{
           {"password", "salt", 1, 32, "1205e6fc161dddfb14f8287977a37bcd63783cab6d92f937beb974ae29ac28af"},
           {"password", "salt", 4096, 32, "c5e99f135ad1f1ab1a7a8b1647f2e6c444cbc2788dc83cdd2b05aa5405d79f43"},
           {"passwordPASSWORDpassword", "saltSALTsaltSALTsaltSALTsaltSALTsalt", 4096, 40,
            "348c89dbcbd32b2f32d814b8116e84cf2b17347ebc1800181c4e2a1fb8dd53e1c635518c7dac47e9"},
       }) {
    // The 40-byte case exceeds one 32-byte SHA-256 output, so the derivation has to produce a
    // second block and cut it to 8 bytes.
    std::vector<unsigned char> key(c.len);
    ASSERT_TRUE(PBKDF2SHA256(c.secret, c.salt, c.iterations, key.data(), key.size()));
    EXPECT_EQ(hex(key.data(), key.size()), c.key) << c.secret << " " << c.iterations;
  }
  unsigned char key[32];
  // Zero iterations must be refused, not treated as one.
  EXPECT_FALSE(PBKDF2SHA256("password", "salt", 0, key, sizeof key));
}

TEST(Crypto, SecureRandomFillsEveryByteAndDiffers) {
  // 64 bytes that stay zero, or two draws alike, would mean the source did not run.
  unsigned char a[64] = {}, b[64] = {};
  SecureRandom(a, sizeof a);
  SecureRandom(b, sizeof b);
  EXPECT_FALSE(ConstantTimeEqual(a, b, sizeof a));
  int zeros = 0;
  for (unsigned char c : a) zeros += c == 0;
  // Among 64 random bytes about 64/256 = 0.25 zeros are expected, so eight or more practically
  // means that part of the buffer was left unfilled.
  EXPECT_LT(zeros, 8);
}

TEST(Crypto, ConstantTimeEqualSeesEveryPosition) {
  const std::string x = "0123456789";
  for (size_t i = 0; i < x.size(); ++i) {
    std::string y = x;
    // Flips the lowest bit of one character, turning '0' into '1'; moving it through all ten
    // positions catches a comparison that skips any of them.
    y[i] ^= 1;
    EXPECT_FALSE(ConstantTimeEqual(x.data(), y.data(), x.size())) << i;
  }
  EXPECT_TRUE(ConstantTimeEqual(x.data(), x.data(), x.size()));
  // With length 0 there is nothing to differ, so the result is true.
  EXPECT_TRUE(ConstantTimeEqual(x.data(), "", 0));
}
