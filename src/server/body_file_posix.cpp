#include "server/body_file.h"

#include <cerrno>

#include <pthread.h>
#include <signal.h>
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

namespace {

// sendfile takes no MSG_NOSIGNAL: a peer that has gone would raise SIGPIPE, whose default ends
// the process. The signal is held back on this thread for the call and a SIGPIPE the call
// raised is taken off again, so the transport is safe whatever the process does with SIGPIPE.
class HoldBrokenPipe {
 public:
  HoldBrokenPipe() {
    sigemptyset(&pipe_);
    sigaddset(&pipe_, SIGPIPE);
    pthread_sigmask(SIG_BLOCK, &pipe_, &old_);
    sigset_t pending;
    sigpending(&pending);
    wasPending_ = sigismember(&pending, SIGPIPE) == 1;
  }
  ~HoldBrokenPipe() {
    if (raised_ && !wasPending_) {
      timespec none{0, 0};
      while (sigtimedwait(&pipe_, nullptr, &none) < 0 && errno == EINTR) {
      }
    }
    pthread_sigmask(SIG_SETMASK, &old_, nullptr);
  }
  void Raised() { raised_ = true; }

 private:
  sigset_t pipe_, old_;
  bool wasPending_ = false;
  bool raised_ = false;
};

}  // namespace

bool BodyFile::SendTo(intptr_t socket, uint64_t* offset) const {
  HoldBrokenPipe hold;
  while (*offset < size_) {
    off_t at = off_t(*offset);
    ssize_t n = ::sendfile(int(socket), fd_, &at, size_t(size_ - *offset));
    if (n > 0) {
      *offset = uint64_t(at);
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) break;
    if (n < 0 && errno == EPIPE) hold.Raised();
    return false;  // an error, or the file ended early (it never shrinks)
  }
  return true;
}

}  // namespace pelorix::server
