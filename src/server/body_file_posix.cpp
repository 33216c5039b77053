#include "server/body_file.h"

#include <cerrno>

#include <sys/mman.h>
#include <sys/sendfile.h>
#include <unistd.h>

namespace pelorix::server {

std::shared_ptr<BodyFile> BodyFile::Make(const SharedBody& body) {
  int fd = memfd_create("pelorix-body", MFD_CLOEXEC);
  if (fd < 0) return nullptr;
  uint64_t at = 0;
  for (std::string_view p : body.Pieces()) {
    while (!p.empty()) {
      ssize_t n = ::pwrite(fd, p.data(), p.size(), off_t(at));
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) {
        ::close(fd);
        return nullptr;
      }
      p.remove_prefix(size_t(n));
      at += uint64_t(n);
    }
  }
  return std::shared_ptr<BodyFile>(new BodyFile(fd, at));
}

BodyFile::~BodyFile() { ::close(fd_); }

bool BodyFile::SendTo(intptr_t socket, uint64_t* offset) const {
  while (*offset < size_) {
    off_t at = off_t(*offset);
    ssize_t n = ::sendfile(int(socket), fd_, &at, size_t(size_ - *offset));
    if (n > 0) {
      *offset = uint64_t(at);
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return true;
    return false;  // an error, or the file ended early (it never shrinks)
  }
  return true;
}

}  // namespace pelorix::server
