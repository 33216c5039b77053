/*
 * Spools a body into a uniquely named file, then maps it for reading. Create opens the file,
 * Append adds bytes and counts them, and Seal maps that count and sets the view. The view points
 * into the mapping, so it must not outlive the object, whose destructor unmaps, closes and
 * unlinks.
 */
#include "core/spool_file.h"

#include "core/path.h"
#include "core/uuid.h"

#include <fmt/format.h>

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

namespace pelorix::core {

// A non-null map marks the file as sealed; mapped keeps the length that munmap needs.
struct SpoolFile::Handles {
  int fd = -1;
  void* map = nullptr;
  size_t mapped = 0;
};

namespace {

Error fileError(std::string_view what, const std::string& path, int err) {
  return Errorf("файл приёма страницы {} ({}): {}", path, what, std::strerror(err));
}

}  // namespace

SpoolFile::SpoolFile(std::string path, std::unique_ptr<Handles> h) : path_(std::move(path)), h_(std::move(h)) {}

Result<std::unique_ptr<SpoolFile>> SpoolFile::Create(const std::string& folder, std::string_view base) {
  for (int attempt = 0;; attempt++) {
    const std::string path = JoinPath(folder, fmt::format(".{}.tmp-{}", base, NewUUID().substr(0, 8)));
    const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd >= 0) {
      auto h = std::make_unique<Handles>();
      h->fd = fd;
      return std::unique_ptr<SpoolFile>(new SpoolFile(path, std::move(h)));
    }
    // Only a name collision is retried, with a new random suffix, for four attempts in all.
    if (errno != EEXIST || attempt >= 3) return fileError("open", path, errno);
  }
}

SpoolFile::~SpoolFile() {
  if (h_->map) ::munmap(h_->map, h_->mapped);
  if (h_->fd >= 0) ::close(h_->fd);
  ::unlink(path_.c_str());
}

Status SpoolFile::Append(std::string_view bytes) {
  if (h_->fd < 0 || h_->map) return Error("файл приёма уже закрыт для записи");
  while (!bytes.empty()) {
    const ssize_t n = ::write(h_->fd, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return fileError("write", path_, errno);
    }
    // write may take fewer bytes than asked: the loop goes on with the rest, and size_ counts what
    // was really written, even if a later write fails.
    bytes.remove_prefix(size_t(n));
    size_ += uint64_t(n);
  }
  return OK();
}

Status SpoolFile::Seal() {
  // A repeated call changes nothing. An empty file is left unmapped, since mmap refuses a length
  // of zero.
  if (h_->map || size_ == 0) return OK();
  void* m = ::mmap(nullptr, size_t(size_), PROT_READ, MAP_SHARED, h_->fd, 0);
  if (m == MAP_FAILED) return fileError("mmap", path_, errno);
  h_->map = m;
  h_->mapped = size_t(size_);
  view_ = std::string_view(static_cast<const char*>(m), h_->mapped);
  return OK();
}

}  // namespace pelorix::core
