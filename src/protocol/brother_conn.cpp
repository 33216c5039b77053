#include "protocol/brother_conn.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace pelorix::protocol {

using core::Error;
using core::Result;
using core::Status;

bool IsEOF(const Error& e) { return e.Message() == kErrEOF || e.Message() == kErrUnexpectedEOF; }
bool IsTimeout(const Error& e) {
  const auto& m = e.Message();
  return m.size() >= kErrTimeout.size() && m.compare(m.size() - kErrTimeout.size(), kErrTimeout.size(), kErrTimeout) == 0;
}

namespace {

using Clock = Conn::Clock;

Error sysError(std::string_view op, int err) { return Error(std::string(op) + ": " + std::strerror(err)); }

// Milliseconds until the deadline (rounded up), -1 without one, 0 when passed.
int msUntil(int64_t ticks) {
  if (ticks == 0) return -1;
  auto left = Clock::time_point(Clock::duration(ticks)) - Clock::now();
  if (left <= Clock::duration::zero()) return 0;
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(left + std::chrono::microseconds(999)).count();
  return static_cast<int>(std::min<int64_t>(ms, 1 << 30));
}

}  // namespace

Result<std::unique_ptr<TcpConn>> TcpConn::Dial(const core::Context& ctx, const std::string& host, int port,
                                               Clock::duration timeout) {
  std::string addr = host + ":" + std::to_string(port);
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* list = nullptr;
  int gai = ::getaddrinfo(host.c_str(), std::to_string(port).c_str(), &hints, &list);
  if (gai != 0) return Error("dial tcp " + addr + ": " + ::gai_strerror(gai));
  std::unique_ptr<addrinfo, decltype(&::freeaddrinfo)> guard(list, ::freeaddrinfo);

  auto deadline = Clock::now() + timeout;
  Error last("dial tcp " + addr + ": no address");
  for (addrinfo* ai = list; ai; ai = ai->ai_next) {
    int fd = ::socket(ai->ai_family, ai->ai_socktype | SOCK_CLOEXEC | SOCK_NONBLOCK, ai->ai_protocol);
    if (fd < 0) {
      last = Error("dial tcp " + addr + ": " + std::strerror(errno));
      continue;
    }
    std::unique_ptr<TcpConn> c(new TcpConn(fd));
    if (::connect(fd, ai->ai_addr, ai->ai_addrlen) == 0) return c;
    if (errno != EINPROGRESS) {
      last = Error("dial tcp " + addr + ": connect: " + std::strerror(errno));
      continue;
    }
    // Waiting in short slices keeps a cancelled context from holding the caller for long.
    for (;;) {
      if (ctx.Done()) return Error::Wrap("dial tcp " + addr + ": " + ctx.Err()->Message(), *ctx.Err());
      auto left = deadline - Clock::now();
      if (left <= Clock::duration::zero()) return Error("dial tcp " + addr + ": " + std::string(kErrTimeout));
      int ms = static_cast<int>(std::min<int64_t>(
          50, std::chrono::duration_cast<std::chrono::milliseconds>(left).count() + 1));
      pollfd p{fd, POLLOUT, 0};
      int n = ::poll(&p, 1, ms);
      if (n < 0 && errno != EINTR) return Error("dial tcp " + addr + ": " + std::strerror(errno));
      if (n > 0) break;
    }
    int soerr = 0;
    socklen_t len = sizeof soerr;
    ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &soerr, &len);
    if (soerr == 0) {
      int one = 1;
      ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
      return c;
    }
    last = Error("dial tcp " + addr + ": connect: " + std::strerror(soerr));
  }
  return last;
}

TcpConn::~TcpConn() {
  if (fd_ >= 0) ::close(fd_);
}

Status TcpConn::waitReady(short events, int64_t deadlineTicks, std::string_view op) {
  for (;;) {
    if (aborted_.load()) return Error(std::string(kErrClosed));
    int ms = msUntil(deadlineTicks);
    if (ms == 0) return Error(std::string(op) + " tcp: " + std::string(kErrTimeout));
    pollfd p{fd_, events, 0};
    int n = ::poll(&p, 1, ms < 0 ? 1000 : std::min(ms, 1000));  // deadlines may move while we wait
    if (n < 0 && errno != EINTR) return sysError(op, errno);
    if (n > 0) return core::OK();
  }
}

Result<size_t> TcpConn::Read(char* buf, size_t n) {
  for (;;) {
    if (auto st = waitReady(POLLIN, readDeadline_.load(), "read"); !st) return st.error();
    ssize_t got = ::recv(fd_, buf, n, 0);
    if (aborted_.load()) return Error(std::string(kErrClosed));
    if (got > 0) return static_cast<size_t>(got);
    if (got == 0) return Error(std::string(kErrEOF));
    if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) continue;
    return sysError("read", errno);
  }
}

Status TcpConn::Write(std::string_view data) {
  while (!data.empty()) {
    if (auto st = waitReady(POLLOUT, writeDeadline_.load(), "write"); !st) return st;
    ssize_t put = ::send(fd_, data.data(), data.size(), MSG_NOSIGNAL);
    if (put > 0) {
      data.remove_prefix(static_cast<size_t>(put));
      continue;
    }
    if (put < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) continue;
    return sysError("write", errno);
  }
  return core::OK();
}

void TcpConn::Abort(std::string_view lastWords) {
  if (aborted_.exchange(true)) return;
  if (!lastWords.empty()) [[maybe_unused]] auto n = ::send(fd_, lastWords.data(), lastWords.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
  // shutdown wakes a poll pending on another thread; the descriptor itself is closed by the owner.
  ::shutdown(fd_, SHUT_RDWR);
}

// ---- BufReader

Status BufReader::fill() {
  auto got = conn_.Read(buf_.data(), buf_.size());
  if (!got) return got.error();
  pos_ = 0;
  end_ = *got;
  return core::OK();
}

Result<uint8_t> BufReader::ReadByte() {
  if (pos_ == end_) {
    if (auto st = fill(); !st) {
      canUnread_ = false;
      return st.error();
    }
  }
  canUnread_ = true;
  return static_cast<uint8_t>(buf_[pos_++]);
}

void BufReader::UnreadByte() {
  if (canUnread_ && pos_ > 0) --pos_;
  canUnread_ = false;
}

Status BufReader::ReadFull(char* dst, size_t n) {
  canUnread_ = false;
  size_t done = 0;
  while (done < n) {
    if (pos_ == end_) {
      if (n - done >= buf_.size()) {  // large remainder: read straight into the target
        auto got = conn_.Read(dst + done, n - done);
        if (!got) return done > 0 && IsEOF(got.error()) ? Error(std::string(kErrUnexpectedEOF)) : got.error();
        done += *got;
        continue;
      }
      if (auto st = fill(); !st) return done > 0 && IsEOF(st.error()) ? Error(std::string(kErrUnexpectedEOF)) : st;
    }
    size_t take = std::min(n - done, end_ - pos_);
    std::memcpy(dst + done, buf_.data() + pos_, take);
    pos_ += take;
    done += take;
  }
  return core::OK();
}

Status BufReader::ReadFullAppend(std::string& dst, size_t n) {
  size_t old = dst.size();
  dst.resize(old + n);
  auto st = ReadFull(dst.data() + old, n);
  if (!st) dst.resize(old);
  return st;
}

Result<size_t> BufReader::ReadSome(char* dst, size_t max) {
  canUnread_ = false;
  if (pos_ < end_) {
    size_t take = std::min(max, end_ - pos_);
    std::memcpy(dst, buf_.data() + pos_, take);
    pos_ += take;
    return take;
  }
  return conn_.Read(dst, max);
}

}  // namespace pelorix::protocol
