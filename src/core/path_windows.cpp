/*
 * Converts between the hub's UTF-8 text and the UTF-16 strings of Win32, and builds the path,
 * executable and error-text helpers on that pair of conversions. Text on its way to a Win32 file
 * call gets the long-path prefix when it is long; a path on its way back to text loses it.
 */
#include "core/path.h"
#include "core/path_windows.h"

#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>

#include <fmt/format.h>

namespace pelorix::core {

namespace {

// Below this a path is left as it is: MAX_PATH (260) less the room CreateDirectoryW keeps for
// an 8.3 file name, less a margin, since the prefix is harmless but disables "." and "/".
constexpr size_t kLongPath = 240;

// "\\?\C:\x" is "C:\x" and "\\?\UNC\server\x" is "\\server\x".
std::wstring withoutLongPrefix(std::wstring_view w) {
  // The UNC form is tested first because it also begins with the plain prefix: cut by four
  // characters, "\\?\UNC\server\x" would become "UNC\server\x".
  if (w.substr(0, 8) == L"\\\\?\\UNC\\") return L"\\\\" + std::wstring(w.substr(8));
  if (w.substr(0, 4) == L"\\\\?\\") return std::wstring(w.substr(4));
  return std::wstring(w);
}

}  // namespace

std::wstring WideFromUtf8(std::string_view utf8) {
  if (utf8.empty()) return {};
  // The first call only measures, the second fills. With an explicit length no terminator is
  // counted, so n is exactly the size of the result.
  const int n = MultiByteToWideChar(CP_UTF8, 0, utf8.data(), static_cast<int>(utf8.size()), nullptr, 0);
  std::wstring out(static_cast<size_t>(n > 0 ? n : 0), L'\0');
  if (n > 0) MultiByteToWideChar(CP_UTF8, 0, utf8.data(), static_cast<int>(utf8.size()), out.data(), n);
  return out;
}

std::string Utf8FromWide(std::wstring_view wide) {
  if (wide.empty()) return {};
  const int n =
      WideCharToMultiByte(CP_UTF8, 0, wide.data(), static_cast<int>(wide.size()), nullptr, 0, nullptr, nullptr);
  std::string out(static_cast<size_t>(n > 0 ? n : 0), '\0');
  if (n > 0)
    WideCharToMultiByte(CP_UTF8, 0, wide.data(), static_cast<int>(wide.size()), out.data(), n, nullptr, nullptr);
  return out;
}

std::filesystem::path PathFromUtf8(std::string_view utf8) { return std::filesystem::path(WideFromUtf8(utf8)); }

std::string Utf8FromPath(const std::filesystem::path& p) {
  return Utf8FromWide(withoutLongPrefix(p.native()));
}

std::string JoinPath(std::string_view dir, std::string_view name) {
  if (dir.empty()) return std::string(name);
  return Utf8FromPath(PathFromUtf8(dir) / PathFromUtf8(name));
}

std::string FileNameOf(const std::filesystem::path& p) { return Utf8FromPath(p.filename()); }

std::wstring NativeWidePath(std::string_view utf8) {
  std::wstring w = WideFromUtf8(utf8);
  // A path that already has the prefix is returned unchanged, so it is never prefixed twice.
  if (w.size() < kLongPath || w.rfind(L"\\\\?\\", 0) == 0) return w;
  // The prefix turns off the handling of "." and "/", so the path is made full first. This call
  // returns the size needed with the terminator, the next one the length without it; a result of n
  // or more means the buffer no longer sufficed, and the unprefixed path is returned.
  const DWORD n = GetFullPathNameW(w.c_str(), 0, nullptr, nullptr);
  if (n == 0) return w;
  std::wstring full(n, L'\0');
  const DWORD got = GetFullPathNameW(w.c_str(), n, full.data(), nullptr);
  if (got == 0 || got >= n) return w;
  full.resize(got);
  // "\\server\x" drops its two backslashes and becomes "\\?\UNC\server\x"; "C:\x" becomes
  // "\\?\C:\x".
  if (full.rfind(L"\\\\", 0) == 0) return L"\\\\?\\UNC\\" + full.substr(2);
  return L"\\\\?\\" + full;
}

std::wstring ExecutablePath() {
  std::wstring buf(MAX_PATH, L'\0');
  for (;;) {
    const DWORD n = GetModuleFileNameW(nullptr, buf.data(), static_cast<DWORD>(buf.size()));
    if (n == 0) return {};
    // A truncated path reports the full buffer size, so only a smaller n proves it whole. The
    // buffer doubles from 260 up to 33280 characters, then the search gives up.
    if (n < buf.size()) return buf.substr(0, n);
    if (buf.size() >= 32768) return {};
    buf.resize(buf.size() * 2);
  }
}

std::string SystemMessage(uint32_t code) {
  wchar_t* buf = nullptr;
  // Language 0: the message in the language the system shows its own messages in.
  const DWORD n = FormatMessageW(
      FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr, code, 0,
      reinterpret_cast<wchar_t*>(&buf), 0, nullptr);
  std::wstring_view text(buf ? buf : L"", n);
  while (!text.empty() && (text.back() == L'\n' || text.back() == L'\r' || text.back() == L'.' || text.back() == L' '))
    text.remove_suffix(1);
  std::string out = text.empty() ? fmt::format("ошибка Windows {}", code) : Utf8FromWide(text);
  // text points into buf, so buf is freed only after out holds its own copy.
  if (buf) LocalFree(buf);
  return out;
}

std::string ErrorCodeText(const std::error_code& ec) {
  // Only system_category holds Win32 codes; a generic code is an errno value, and its number would
  // find an unrelated message.
  if (ec.category() == std::system_category()) return SystemMessage(static_cast<uint32_t>(ec.value()));
  return ec.message();
}

}  // namespace pelorix::core
