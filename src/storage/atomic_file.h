// Whole-file writes that never leave a half-written file under the final name: the data goes
// to a temporary file in the same folder, which is then renamed over the target.
#pragma once

#include "core/error.h"

#include <cstdint>
#include <string>
#include <string_view>

namespace pelorix::storage {

// Writes data to a new temporary file beside `path` (mode 0644 where the platform has modes)
// and returns the temporary file's path. With durable, the data is flushed to the disk first.
core::Result<std::string> WriteTempFile(const std::string& path, std::string_view data, bool durable);

// Renames the temporary file over `path` (replacing it). With durable, the folder entry is
// flushed too. On failure the temporary file is removed.
core::Status MoveIntoPlace(const std::string& tempPath, const std::string& path, bool durable);

// WriteTempFile and MoveIntoPlace in one.
core::Status WriteFileAtomic(const std::string& path, std::string_view data, bool durable);

// Gives a file already in place a second name, `path`, where the file system can (a hard
// link: no second copy of the bytes is written); elsewhere copies it there as WriteFileAtomic
// writes. Sound only for files that are never changed in place: every writer here renames a
// new file over a name, which leaves the other name's bytes as they were.
core::Status AddNameOrCopy(const std::string& existing, const std::string& path);

// Appends data at the end of a file, creating it (mode 0644) when missing, and flushes it to
// the disk; a new file's folder entry is flushed too. One call is one write, so a process
// killed meanwhile leaves at most a cut last record, never a hole before it.
core::Status AppendFileDurable(const std::string& path, std::string_view data);

// The whole content of a file.
core::Result<std::string> ReadWholeFile(const std::string& path);

// Reads a file from its start into buf, at most limit bytes, and keeps buf's room for the
// next call (it grows and never shrinks), so a reader of many files allocates once. The
// file is open only for the call. Answers the bytes read and the file's size when opened.
struct FileRead {
  size_t bytes = 0;
  uint64_t fileSize = 0;
};
core::Result<FileRead> ReadFileInto(const std::string& path, std::string& buf, size_t limit = SIZE_MAX);

// Removes a file, ignoring every failure.
void RemoveFileQuietly(const std::string& path);

}  // namespace pelorix::storage
