#include "storage/atomic_file.h"


#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <chrono>
#include <cerrno>
#include <cstring>

namespace pelorix::storage {

namespace {

// The causes a user can act on in Russian; the rest as the system words them.
std::string reason(int err) {
  switch (err) {
    case ENOSPC: return "на диске нет места";
    case EDQUOT: return "превышена дисковая квота";
    case EACCES:
    case EPERM: return "нет доступа";
    case EROFS: return "файловая система доступна только для чтения";
    case EIO: return "ошибка ввода-вывода";
    case ENOENT: return "файл или папка не найдены";
    default: return std::strerror(err);
  }
}

core::Error sysError(std::string_view op, const std::string& path, int err) {
  return core::Errorf("{} {}: {}", op, path, reason(err));
}

std::string tempNameFor(const std::string& path) {
  size_t cut = path.rfind('/');
  std::string dir = cut == std::string::npos ? std::string() : path.substr(0, cut + 1);
  std::string base = cut == std::string::npos ? path : path.substr(cut + 1);
  // Unique within the folder is enough (the file is opened exclusively): process, time and
  // a counter mixed into the 8 hex digits that mark a temporary file, no random source, whose
  // start-up costs an idle hub megabytes.
  static std::atomic<uint32_t> counter{0};
  uint64_t h = static_cast<uint64_t>(std::chrono::steady_clock::now().time_since_epoch().count());
  h ^= (static_cast<uint64_t>(::getpid()) << 32) ^ (uint64_t{++counter} * 0x9E3779B97F4A7C15ULL);
  h ^= h >> 33;
  h *= 0xFF51AFD7ED558CCDULL;
  h ^= h >> 33;
  char hex[9];
  std::snprintf(hex, sizeof hex, "%08x", static_cast<unsigned>(h));
  return dir + "." + base + ".tmp-" + hex;
}

void syncFolderOf(const std::string& path) {
  size_t cut = path.rfind('/');
  std::string dir = cut == std::string::npos ? "." : cut == 0 ? "/" : path.substr(0, cut);
  int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return;
  ::fsync(fd);
  ::close(fd);
}

}  // namespace

core::Result<std::string> WriteTempFile(const std::string& path, std::string_view data, bool durable) {
  std::string tmp = tempNameFor(path);
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
  if (fd < 0) return sysError("open", tmp, errno);
  // The umask must not narrow what the other users of a shared data folder may read.
  ::fchmod(fd, 0644);
  const char* p = data.data();
  size_t left = data.size();
  while (left > 0) {
    ssize_t n = ::write(fd, p, left);
    if (n < 0) {
      if (errno == EINTR) continue;
      int err = errno;
      ::close(fd);
      ::unlink(tmp.c_str());
      return sysError("write", tmp, err);
    }
    p += n;
    left -= static_cast<size_t>(n);
  }
  if (durable && ::fsync(fd) != 0) {
    int err = errno;
    ::close(fd);
    ::unlink(tmp.c_str());
    return sysError("sync", tmp, err);
  }
  if (::close(fd) != 0) {
    int err = errno;
    ::unlink(tmp.c_str());
    return sysError("close", tmp, err);
  }
  return tmp;
}

core::Status MoveIntoPlace(const std::string& tempPath, const std::string& path, bool durable) {
  if (::rename(tempPath.c_str(), path.c_str()) != 0) {
    int err = errno;
    ::unlink(tempPath.c_str());
    return sysError("rename", path, err);
  }
  if (durable) syncFolderOf(path);
  return core::OK();
}

core::Status WriteFileAtomic(const std::string& path, std::string_view data, bool durable) {
  auto tmp = WriteTempFile(path, data, durable);
  if (!tmp) return tmp.error();
  return MoveIntoPlace(*tmp, path, durable);
}

core::Status AddNameOrCopy(const std::string& existing, const std::string& path) {
  // Any refusal (no links on this file system, a name already there, too many links) leaves
  // nothing behind, so the copy is always a way out.
  if (::link(existing.c_str(), path.c_str()) == 0) return core::OK();
  core::Result<std::string> bytes = ReadWholeFile(existing);
  if (!bytes) return bytes.error();
  return WriteFileAtomic(path, *bytes, false);
}

core::Status AppendFileDurable(const std::string& path, std::string_view data) {
  bool existed = ::access(path.c_str(), F_OK) == 0;
  int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
  if (fd < 0) return sysError("open", path, errno);
  if (!existed) ::fchmod(fd, 0644);
  const char* p = data.data();
  size_t left = data.size();
  while (left > 0) {
    ssize_t n = ::write(fd, p, left);
    if (n < 0) {
      if (errno == EINTR) continue;
      int err = errno;
      ::close(fd);
      return sysError("write", path, err);
    }
    p += n;
    left -= static_cast<size_t>(n);
  }
  if (::fdatasync(fd) != 0) {
    int err = errno;
    ::close(fd);
    return sysError("sync", path, err);
  }
  if (::close(fd) != 0) return sysError("close", path, errno);
  if (!existed) syncFolderOf(path);
  return core::OK();
}

core::Result<std::string> ReadWholeFile(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return sysError("open", path, errno);
  struct stat st {};
  size_t expect = ::fstat(fd, &st) == 0 && st.st_size > 0 ? static_cast<size_t>(st.st_size) : 0;
  // One byte of room past the expected size lets the read that sees the end need no growth.
  std::string out(expect + 1, '\0');
  size_t have = 0;
  for (;;) {
    if (have == out.size()) out.resize(out.size() * 2);
    ssize_t n = ::read(fd, out.data() + have, out.size() - have);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      int err = errno;
      ::close(fd);
      return sysError("read", path, err);
    }
    if (n == 0) break;
    have += static_cast<size_t>(n);
  }
  ::close(fd);
  out.resize(have);
  return out;
}

core::Result<FileRead> ReadFileInto(const std::string& path, std::string& buf, size_t limit) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return sysError("open", path, errno);
  struct stat st {};
  FileRead r;
  r.fileSize = ::fstat(fd, &st) == 0 && st.st_size > 0 ? static_cast<uint64_t>(st.st_size) : 0;
  // One byte past the expected end lets the read that sees the end need no growth.
  const size_t want = r.fileSize < limit ? static_cast<size_t>(r.fileSize) + 1 : limit;
  if (buf.size() < want) buf.resize(want);
  while (r.bytes < limit) {
    if (r.bytes == buf.size()) buf.resize(std::min(limit, buf.size() * 2));
    ssize_t n = ::read(fd, buf.data() + r.bytes, buf.size() - r.bytes);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      int err = errno;
      ::close(fd);
      return sysError("read", path, err);
    }
    if (n == 0) break;
    r.bytes += static_cast<size_t>(n);
  }
  ::close(fd);
  return r;
}

void RemoveFileQuietly(const std::string& path) { ::unlink(path.c_str()); }

}  // namespace pelorix::storage
