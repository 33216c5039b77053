// The one rule for paths: inside the hub every path is UTF-8 text, and it becomes a
// std::filesystem::path (or goes back to text) only through these functions. On Windows the
// path's narrow constructor and its string() read and write the ANSI code page (CP1251 on a
// Russian PC), so a Cyrillic folder would come back encoded twice; char8_t is exact on both
// platforms.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>
#include <system_error>

namespace pelorix::core {

std::filesystem::path PathFromUtf8(std::string_view utf8);
// Windows: a "\\?\" long-path prefix is dropped, so that the text is the one a user knows.
std::string Utf8FromPath(const std::filesystem::path& p);

// dir and name joined by the platform's separator (name alone when dir is empty).
std::string JoinPath(std::string_view dir, std::string_view name);
// The last component of a path, as UTF-8.
std::string FileNameOf(const std::filesystem::path& p);

// The readable text of an error code from std::filesystem: on Windows the library's message()
// is in the ANSI code page, so system errors are read through the wide API instead.
std::string ErrorCodeText(const std::error_code& ec);

}  // namespace pelorix::core
