#include "storage/publish_file.h"

#include <windows.h>

#include <string>

namespace pelorix::storage {

namespace {

std::wstring wide(const std::string& s) {
  if (s.empty()) return {};
  int n = MultiByteToWideChar(CP_UTF8, 0, s.data(), int(s.size()), nullptr, 0);
  std::wstring w(size_t(n), L'\0');
  MultiByteToWideChar(CP_UTF8, 0, s.data(), int(s.size()), w.data(), n);
  return w;
}

}  // namespace

core::Result<bool> PublishNoReplace(const std::string& tempPath, const std::string& finalPath) {
  // Without MOVEFILE_REPLACE_EXISTING the move fails when the name is taken.
  if (MoveFileExW(wide(tempPath).c_str(), wide(finalPath).c_str(), MOVEFILE_WRITE_THROUGH)) return true;
  const DWORD err = GetLastError();
  if (err == ERROR_ALREADY_EXISTS || err == ERROR_FILE_EXISTS) return false;
  return core::Errorf("move {}: ошибка Windows {}", finalPath, unsigned(err));
}

}  // namespace pelorix::storage
