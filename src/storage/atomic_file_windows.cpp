// Windows counterparts of the whole-file writes: a temporary file in the same folder,
// FlushFileBuffers, then MoveFileExW with replacement. Paths are UTF-8.
#include "storage/atomic_file.h"

#include "core/path_windows.h"


#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <chrono>
#include <string>

namespace pelorix::storage {

namespace {

// The code is passed in because CloseHandle and DeleteFileW may overwrite the last error, so
// failure paths that clean up read GetLastError first and hand the saved value here.
core::Error winError(std::string_view op, const std::string& path, DWORD code) {
  return core::Errorf("{} {}: {}", op, path, core::SystemMessage(code));
}

// Turns "d/a.txt" into "d/.a.txt.tmp-" plus 8 hex digits. Staying in the target's folder lets the
// later move be a plain rename on the same volume. IsTempFileName recognises this exact shape, so
// changing the format here without changing it there would make RecoverFolder overlook leftovers.
std::string tempNameFor(const std::string& path) {
  size_t cut = path.find_last_of("/\\");
  std::string dir = cut == std::string::npos ? std::string() : path.substr(0, cut + 1);
  std::string base = cut == std::string::npos ? path : path.substr(cut + 1);
  // Unique within the folder is enough (the file is opened exclusively): process, time and
  // a counter mixed into the 8 hex digits that mark a temporary file, no random source, whose
  // start-up costs an idle hub megabytes.
  static std::atomic<uint32_t> counter{0};
  uint64_t h = static_cast<uint64_t>(std::chrono::steady_clock::now().time_since_epoch().count());
  // The counter separates calls that fall on the same clock tick within one process, and the
  // process id separates processes.
  h ^= (static_cast<uint64_t>(GetCurrentProcessId()) << 32) ^ (uint64_t{++counter} * 0x9E3779B97F4A7C15ULL);
  h ^= h >> 33;
  h *= 0xFF51AFD7ED558CCDULL;
  h ^= h >> 33;
  char hex[9];
  // Only the low 32 bits are kept, padded with zeros to 8 digits, since IsTempFileName refuses any
  // other length. The ninth byte holds the terminator.
  std::snprintf(hex, sizeof hex, "%08x", static_cast<unsigned>(h));
  return dir + "." + base + ".tmp-" + hex;
}

}  // namespace

// On success the caller owns the closed temporary file and must move or delete it. After a failed
// write or flush it is already deleted. Empty data skips the loop and gives an empty file.
core::Result<std::string> WriteTempFile(const std::string& path, std::string_view data, bool durable) {
  std::string tmp = tempNameFor(path);
  std::wstring wtmp = core::NativeWidePath(tmp);
  // CREATE_NEW refuses an existing name, so a collision becomes an error instead of overwriting
  // another writer's file. Share mode 0 keeps others out until the handle is closed.
  HANDLE h = CreateFileW(wtmp.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h == INVALID_HANDLE_VALUE) return winError("open", tmp, GetLastError());
  const char* p = data.data();
  size_t left = data.size();
  while (left > 0) {
    // WriteFile takes a 32-bit count, so large data goes in pieces of at most 1 GiB: 2.5 GiB is
    // written as 1, 1 and 0.5.
    DWORD chunk = static_cast<DWORD>(left > (1u << 30) ? (1u << 30) : left);
    DWORD done = 0;
    if (!WriteFile(h, p, chunk, &done, nullptr)) {
      DWORD err = GetLastError();
      // The handle must be closed before the delete, because it was opened without delete sharing.
      CloseHandle(h);
      DeleteFileW(wtmp.c_str());
      return winError("write", tmp, err);
    }
    p += done;
    left -= done;
  }
  // The contents have to reach the disk before the rename, or a power cut could leave the final
  // name pointing at incomplete data.
  if (durable && !FlushFileBuffers(h)) {
    DWORD err = GetLastError();
    CloseHandle(h);
    DeleteFileW(wtmp.c_str());
    return winError("sync", tmp, err);
  }
  CloseHandle(h);
  return tmp;
}

// Consumes the temporary file either way: it becomes the final file, or it is deleted when the
// move fails. With durable set, the call returns only after the move has been written through.
core::Status MoveIntoPlace(const std::string& tempPath, const std::string& path, bool durable) {
  std::wstring wtmp = core::NativeWidePath(tempPath);
  DWORD flags = MOVEFILE_REPLACE_EXISTING | (durable ? MOVEFILE_WRITE_THROUGH : 0);
  if (!MoveFileExW(wtmp.c_str(), core::NativeWidePath(path).c_str(), flags)) {
    DWORD err = GetLastError();
    DeleteFileW(wtmp.c_str());
    return winError("rename", path, err);
  }
  return core::OK();
}

core::Status WriteFileAtomic(const std::string& path, std::string_view data, bool durable) {
  auto tmp = WriteTempFile(path, data, durable);
  if (!tmp) return tmp.error();
  return MoveIntoPlace(*tmp, path, durable);
}

// A link shares the existing file's data and costs no copying. CreateHardLinkW also fails when
// path already exists; the fallback then replaces that file with a copy, holding all the bytes in
// memory meanwhile.
core::Status AddNameOrCopy(const std::string& existing, const std::string& path) {
  // FAT and exFAT volumes have no hard links; any refusal leaves nothing behind.
  if (CreateHardLinkW(core::NativeWidePath(path).c_str(), core::NativeWidePath(existing).c_str(), nullptr)) return core::OK();
  core::Result<std::string> bytes = ReadWholeFile(existing);
  if (!bytes) return bytes.error();
  return WriteFileAtomic(path, *bytes, false);
}

core::Status AppendFileDurable(const std::string& path, std::string_view data) {
  // FILE_APPEND_DATA without general write access puts each write at the current end of the file.
  // Write sharing is withheld, so a second appender fails to open the file while this handle is
  // held.
  HANDLE h = CreateFileW(core::NativeWidePath(path).c_str(), FILE_APPEND_DATA, FILE_SHARE_READ | FILE_SHARE_DELETE, nullptr,
                         OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h == INVALID_HANDLE_VALUE) return winError("open", path, GetLastError());
  const char* p = data.data();
  size_t left = data.size();
  while (left > 0) {
    DWORD chunk = static_cast<DWORD>(left > (1u << 30) ? (1u << 30) : left);
    DWORD done = 0;
    if (!WriteFile(h, p, chunk, &done, nullptr)) {
      DWORD err = GetLastError();
      CloseHandle(h);
      // Pieces already appended are not taken back, so after an error the file may end in part of
      // data.
      return winError("write", path, err);
    }
    p += done;
    left -= done;
  }
  if (!FlushFileBuffers(h)) {
    DWORD err = GetLastError();
    CloseHandle(h);
    return winError("sync", path, err);
  }
  CloseHandle(h);
  return core::OK();
}

core::Result<std::string> ReadWholeFile(const std::string& path) {
  HANDLE h = CreateFileW(core::NativeWidePath(path).c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                         nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h == INVALID_HANDLE_VALUE) return winError("open", path, GetLastError());
  LARGE_INTEGER size{};
  std::string out;
  // The size only saves reallocations. The loop reads until ReadFile reports zero bytes, so a file
  // that changes length meanwhile is still read to its end.
  if (GetFileSizeEx(h, &size) && size.QuadPart > 0) out.reserve(static_cast<size_t>(size.QuadPart));
  char buf[1 << 16];
  for (;;) {
    DWORD got = 0;
    if (!ReadFile(h, buf, sizeof buf, &got, nullptr)) {
      DWORD err = GetLastError();
      CloseHandle(h);
      return winError("read", path, err);
    }
    if (got == 0) break;
    out.append(buf, got);
  }
  CloseHandle(h);
  return out;
}

// buf is meant for reuse: it grows when needed but is not shrunk, so only its first r.bytes bytes
// belong to this file.
core::Result<FileRead> ReadFileInto(const std::string& path, std::string& buf, size_t limit) {
  // Shared for deletion, so that an edit may rename its new rendering over the file meanwhile.
  HANDLE h = CreateFileW(core::NativeWidePath(path).c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                         nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h == INVALID_HANDLE_VALUE) return winError("open", path, GetLastError());
  FileRead r;
  LARGE_INTEGER size{};
  if (GetFileSizeEx(h, &size) && size.QuadPart > 0) r.fileSize = static_cast<uint64_t>(size.QuadPart);
  // The extra byte lets the end be noticed without growing the buffer. With a limit of 4096, a
  // 1000-byte file asks for 1001: one read may fill 1000, and the next, with one byte of room,
  // returns zero.
  const size_t want = r.fileSize < limit ? static_cast<size_t>(r.fileSize) + 1 : limit;
  if (buf.size() < want) buf.resize(want);
  while (r.bytes < limit) {
    // Reached when the file outgrew the size measured above. Doubling stops at the limit, and as
    // r.bytes is below it the buffer does grow. The parentheses keep the min macro of windows.h
    // from expanding.
    if (r.bytes == buf.size()) buf.resize((std::min)(limit, buf.size() * 2));
    const size_t room = buf.size() - r.bytes;
    DWORD got = 0;
    if (!ReadFile(h, buf.data() + r.bytes, static_cast<DWORD>(room > (1u << 30) ? (1u << 30) : room), &got, nullptr)) {
      DWORD err = GetLastError();
      CloseHandle(h);
      return winError("read", path, err);
    }
    if (got == 0) break;
    r.bytes += got;
  }
  CloseHandle(h);
  return r;
}

// The result is dropped on purpose of cleanup: a file that is already gone needs no handling.
void RemoveFileQuietly(const std::string& path) { DeleteFileW(core::NativeWidePath(path).c_str()); }

}  // namespace pelorix::storage
