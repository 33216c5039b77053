// The Windows folders: ProgramData for a service or an installed copy, LOCALAPPDATA for the
// user, then USERPROFILE and the temporary folder. Texts are handled as UTF-8 throughout.
#include "storage/datadir.h"

#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>

#include <string>
#include <vector>

namespace pelorix::storage {

namespace {

std::string toUTF8(const std::wstring& w) {
  if (w.empty()) return {};
  int n = WideCharToMultiByte(CP_UTF8, 0, w.data(), static_cast<int>(w.size()), nullptr, 0, nullptr, nullptr);
  std::string out(static_cast<size_t>(n > 0 ? n : 0), '\0');
  if (n > 0) WideCharToMultiByte(CP_UTF8, 0, w.data(), static_cast<int>(w.size()), out.data(), n, nullptr, nullptr);
  return out;
}

std::wstring toWide(const std::string& s) {
  if (s.empty()) return {};
  int n = MultiByteToWideChar(CP_UTF8, 0, s.data(), static_cast<int>(s.size()), nullptr, 0);
  std::wstring out(static_cast<size_t>(n > 0 ? n : 0), L'\0');
  if (n > 0) MultiByteToWideChar(CP_UTF8, 0, s.data(), static_cast<int>(s.size()), out.data(), n);
  return out;
}

std::string envVar(const wchar_t* name) {
  DWORD n = GetEnvironmentVariableW(name, nullptr, 0);
  if (n == 0) return {};
  std::wstring buf(n, L'\0');
  DWORD got = GetEnvironmentVariableW(name, buf.data(), n);
  if (got == 0 || got >= n) return {};
  buf.resize(got);
  return toUTF8(buf);
}

std::string exePath() {
  std::vector<wchar_t> buf(MAX_PATH);
  for (;;) {
    DWORD n = GetModuleFileNameW(nullptr, buf.data(), static_cast<DWORD>(buf.size()));
    if (n == 0) return {};
    if (n < buf.size()) return toUTF8(std::wstring(buf.data(), n));
    if (buf.size() >= 32768) return {};
    buf.resize(buf.size() * 2);
  }
}

std::string tempPath() {
  wchar_t buf[MAX_PATH + 2];
  DWORD n = GetTempPathW(MAX_PATH + 1, buf);
  if (n == 0 || n > MAX_PATH + 1) return "C:\\Windows\\Temp";
  std::wstring w(buf, n);
  while (!w.empty() && (w.back() == L'\\' || w.back() == L'/')) w.pop_back();
  return toUTF8(w);
}

std::string join(const std::string& dir, const char* name) {
  std::string out = dir;
  if (!out.empty() && out.back() != '\\' && out.back() != '/') out += '\\';
  return out + name;
}

}  // namespace

DataDir ResolveDataDir(std::string_view customDir, bool portable, bool service) {
  DataDirEnv env;
  env.Separator = '\\';
  env.ExePath = exePath();
  env.Exists = [](const std::string& p) { return GetFileAttributesW(toWide(p).c_str()) != INVALID_FILE_ATTRIBUTES; };
  if (std::string v = envVar(L"ProgramData"); !v.empty()) env.SystemDir = join(v, "PelorixHub");
  if (std::string v = envVar(L"LOCALAPPDATA"); !v.empty()) env.UserDir = join(v, "PelorixHub");
  if (std::string v = envVar(L"USERPROFILE"); !v.empty()) env.HomeDir = join(v, ".pelorix-hub");
  env.TempDir = join(tempPath(), "pelorix-hub");
  return resolveDataDirWith(env, customDir, portable, service);
}

}  // namespace pelorix::storage
