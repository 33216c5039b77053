// The Windows folders: ProgramData for a service or an installed copy, LOCALAPPDATA for the
// user, then USERPROFILE and the temporary folder. Texts are handled as UTF-8 throughout.
#include "storage/datadir.h"

#include "core/path_windows.h"

#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>

#include <string>

namespace pelorix::storage {

namespace {

std::string envVar(const wchar_t* name) {
  // The first call returns the size with the terminator, the second the length without it: for
  // "C:\Users" n is 9 and got is 8.
  DWORD n = GetEnvironmentVariableW(name, nullptr, 0);
  if (n == 0) return {};
  std::wstring buf(n, L'\0');
  DWORD got = GetEnvironmentVariableW(name, buf.data(), n);
  // A result of n or more means the value grew between the two calls; it is treated as unset.
  if (got == 0 || got >= n) return {};
  buf.resize(got);
  return core::Utf8FromWide(buf);
}

std::string tempPath() {
  wchar_t buf[MAX_PATH + 2];
  DWORD n = GetTempPathW(MAX_PATH + 1, buf);
  // When the buffer is too small, GetTempPathW returns the size it needs and no usable path, hence
  // the upper check.
  if (n == 0 || n > MAX_PATH + 1) return "C:\\Windows\\Temp";
  std::wstring w(buf, n);
  while (!w.empty() && (w.back() == L'\\' || w.back() == L'/')) w.pop_back();
  return core::Utf8FromWide(w);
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
  env.ExePath = core::Utf8FromWide(core::ExecutablePath());
  env.Exists = [](const std::string& p) { return GetFileAttributesW(core::NativeWidePath(p).c_str()) != INVALID_FILE_ATTRIBUTES; };
  // The empty check matters: join would turn an unset variable into the bare relative name, and
  // resolveDataDirWith would accept it instead of moving on to the next candidate.
  if (std::string v = envVar(L"ProgramData"); !v.empty()) env.SystemDir = join(v, "PelorixHub");
  if (std::string v = envVar(L"LOCALAPPDATA"); !v.empty()) env.UserDir = join(v, "PelorixHub");
  if (std::string v = envVar(L"USERPROFILE"); !v.empty()) env.HomeDir = join(v, ".pelorix-hub");
  // Never empty, so the last rule always has a folder to give.
  env.TempDir = join(tempPath(), "pelorix-hub");
  return resolveDataDirWith(env, customDir, portable, service);
}

}  // namespace pelorix::storage
