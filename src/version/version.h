#pragma once
#include <string>
#include <string_view>

namespace pelorix::version {

#ifndef PELORIX_VERSION_TEXT
#define PELORIX_VERSION_TEXT "1.3.4"
#endif

// Build texts, fixed in the executable (the version is the build's, see CMakeLists.txt).
inline constexpr std::string_view kVersion = PELORIX_VERSION_TEXT;
inline constexpr std::string_view kCommit = "af21c04";
inline constexpr std::string_view kBuildTime = "2026-12-22T11:54:55Z";

// The version for people: trimmed, one leading "v" dropped, empty becomes "1.0.0", then "v" in front.
std::string Display();
std::string DisplayOf(std::string_view version);

}  // namespace pelorix::version
