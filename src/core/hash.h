// FNV-1a: a small, stable hash for names and file digests that must come out the same in every
// build and on every platform (a digest is stored in journal headers on disk).
#pragma once

#include <cstdint>
#include <string_view>

namespace pelorix::core {

inline constexpr uint64_t kFnv64Offset = 1469598103934665603ULL;

constexpr uint64_t Fnv1a64(std::string_view bytes, uint64_t h = kFnv64Offset) {
  for (unsigned char c : bytes) h = (h ^ c) * 1099511628211ULL;
  return h;
}

constexpr uint32_t Fnv1a32(std::string_view bytes) {
  uint32_t h = 2166136261u;
  for (unsigned char c : bytes) h = (h ^ c) * 16777619u;
  return h;
}

}  // namespace pelorix::core
