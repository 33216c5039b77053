#pragma once
#include <string>
#include <string_view>

namespace pelorix::version {

// Build texts, fixed in the executable.
inline constexpr std::string_view kVersion = "1.3.4";
inline constexpr std::string_view kCommit = "af21c04";
inline constexpr std::string_view kBuildTime = "2026-12-22T11:54:55Z";

// The version for people: trimmed, one leading "v" dropped, empty becomes "1.0.0", then "v" in front.
std::string Display();
std::string DisplayOf(std::string_view version);

}  // namespace pelorix::version
