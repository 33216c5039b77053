// Whole-file writes that never leave a half-written file under the final name: the data goes
// to a temporary file in the same folder, which is then renamed over the target.
#pragma once

#include "core/error.h"

#include <string>
#include <string_view>

namespace pelorix::storage {

// Writes data to a new temporary file beside `path` (mode 0644 where the platform has modes)
// and returns the temporary file's path. With durable, the data is flushed to the disk first.
core::Result<std::string> WriteTempFile(const std::string& path, std::string_view data, bool durable);

// Renames the temporary file over `path` (replacing it). With durable, the folder entry is
// flushed too. On failure the temporary file is removed.
core::Status ReplaceFile(const std::string& tempPath, const std::string& path, bool durable);

// WriteTempFile and ReplaceFile in one.
core::Status WriteFileAtomic(const std::string& path, std::string_view data, bool durable);

// The whole content of a file.
core::Result<std::string> ReadWholeFile(const std::string& path);

// Removes a file, ignoring every failure.
void RemoveFileQuietly(const std::string& path);

}  // namespace pelorix::storage
