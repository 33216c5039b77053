/*
 * Carries UTF-8 bytes into a path and back through char8_t, so no locale conversion touches them.
 * Joining and taking a file name go through the same two conversions.
 */
#include "core/path.h"

namespace pelorix::core {

std::filesystem::path PathFromUtf8(std::string_view utf8) {
  return std::filesystem::path(std::u8string_view(reinterpret_cast<const char8_t*>(utf8.data()), utf8.size()));
}

std::string Utf8FromPath(const std::filesystem::path& p) {
  const std::u8string u = p.u8string();
  return std::string(reinterpret_cast<const char*>(u.data()), u.size());
}

std::string JoinPath(std::string_view dir, std::string_view name) {
  if (dir.empty()) return std::string(name);
  // An absolute name replaces dir: "/a" and "/b" give "/b".
  return Utf8FromPath(PathFromUtf8(dir) / PathFromUtf8(name));
}

std::string FileNameOf(const std::filesystem::path& p) { return Utf8FromPath(p.filename()); }

std::string ErrorCodeText(const std::error_code& ec) { return ec.message(); }

}  // namespace pelorix::core
