// Access and admin PINs at rest: "pbkdf2-sha256$<iterations>$<salt b64>$<key b64>", or a
// plain text left by an earlier version of config.json.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace pelorix::storage {

inline constexpr std::string_view kPINPrefix = "pbkdf2-sha256$";
inline constexpr int kPINIterations = 100000;

// The stored form of a PIN (trimmed first); the empty text for a blank PIN; none when the
// key derivation itself failed (the caller then keeps the PIN it had).
std::optional<std::string> HashPIN(std::string_view pin);
// The same with a given salt and iteration count (HashPIN takes 16 random bytes and 100000).
std::optional<std::string> HashPINWithSalt(std::string_view pin, std::string_view salt, int iterations);

// True when the presented text matches the stored form. An empty or malformed form matches
// nothing. Safe to call from any thread; a repeated check of the last matching text of a form
// is answered without deriving the key again.
bool VerifyPIN(std::string_view stored, std::string_view presented);

}  // namespace pelorix::storage
