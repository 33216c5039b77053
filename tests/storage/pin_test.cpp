#include "storage/pin.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

using namespace pelorix::storage;

// The stored form itself, built here from a fixed salt, must be byte for byte the one Python's
// hashlib gives: the same test runs in the Windows build (CNG) and the Linux build (OpenSSL), so
// a config.json carried between them keeps its PINs.
TEST(HashPINTest, StoredFormIsTheSameOnEveryPlatform) {
  struct Case {
    std::string pin, salt;
    int iterations;
    std::string form;
  };
  const std::vector<Case> cases = {
      {"password", "salt", 1, "pbkdf2-sha256$1$c2FsdA==$Eg+2z/z4syxD5yJSVsT4N6hlSMkszDVICAWYfLcL4Xs="},
      {" пин 1\t", "0123456789abcdef", 1000,
       "pbkdf2-sha256$1000$MDEyMzQ1Njc4OWFiY2RlZg==$SX7f/mpuEKp1AvqYXt4T1tIgj3nIeI2Y+FKAZvuGRjU="},
      {"   ", "salt", 1, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.pin);
    auto form = HashPINWithSalt(c.pin, c.salt, c.iterations);
    ASSERT_TRUE(form.has_value());
    EXPECT_EQ(*form, c.form);
  }
  EXPECT_FALSE(HashPINWithSalt("1234", "salt", 0).has_value());
}
