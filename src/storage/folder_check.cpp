/*
 * Decides whether a folder can receive files by asking the file system and, for the stronger
 * check, by really writing a small file there.
 */
#include "storage/folder_check.h"

#include "core/path.h"
#include "storage/atomic_file.h"

#include <fmt/format.h>

#include <filesystem>
#include <system_error>

namespace pelorix::storage {

namespace fs = std::filesystem;

core::Status CheckFolder(const std::string& folder) {
  const fs::path p = core::PathFromUtf8(folder);
  std::error_code ec;
  // The overloads with ec report a failure instead of throwing; a query that fails counts as
  // false, so it ends here as "not found".
  if (!fs::exists(p, ec)) return core::Error(fmt::format("папка доставки {} не найдена", folder), core::ErrorKind::Invalid);
  if (!fs::is_directory(p, ec))
    return core::Error(fmt::format("путь доставки {} не является папкой", folder), core::ErrorKind::Invalid);
  return core::OK();
}

core::Status CheckFolderWritable(const std::string& folder) {
  if (core::Status st = CheckFolder(folder); !st) return st;
  // The same temporary name a delivery writes first, so a leftover is swept like theirs.
  core::Result<std::string> tmp = WriteTempFile(core::JoinPath(folder, "pelorix-hub-check"), "", false);
  if (!tmp)
    return core::WithKind(
        core::Wrapf(tmp.error(), "нет доступа на запись в папку доставки {} ({})", folder, tmp.error().Message()),
        core::ErrorKind::Invalid);
  // Writing the probe was the whole test, so it goes at once and its removal does not change the
  // answer.
  RemoveFileQuietly(*tmp);
  return core::OK();
}

}  // namespace pelorix::storage
