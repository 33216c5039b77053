#include "storage/publish_file.h"

#include "core/path_windows.h"

#include <windows.h>

#include <string>

namespace pelorix::storage {

core::Result<bool> PublishNoReplace(const std::string& tempPath, const std::string& finalPath) {
  // Without MOVEFILE_REPLACE_EXISTING the move fails when the name is taken.
  if (MoveFileExW(core::NativeWidePath(tempPath).c_str(), core::NativeWidePath(finalPath).c_str(), MOVEFILE_WRITE_THROUGH)) return true;
  const DWORD err = GetLastError();
  if (err == ERROR_ALREADY_EXISTS || err == ERROR_FILE_EXISTS) return false;
  return core::Errorf("move {}: {}", finalPath, core::SystemMessage(err));
}

}  // namespace pelorix::storage
