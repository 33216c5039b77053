#include <utility>

#include "protocol/brother_conn.h"

#include <boost/asio.hpp>

#include <algorithm>
#include <cstring>
#include <functional>
#include <mutex>
#include <optional>

namespace pelorix::protocol {

using core::Error;
using core::Result;
using core::Status;

namespace net = boost::asio;
using net::ip::tcp;
using ErrorCode = boost::system::error_code;

bool IsEOF(const Error& e) { return e.Message() == kErrEOF || e.Message() == kErrUnexpectedEOF; }
bool IsTimeout(const Error& e) {
  const auto& m = e.Message();
  return m.size() >= kErrTimeout.size() && m.compare(m.size() - kErrTimeout.size(), kErrTimeout.size(), kErrTimeout) == 0;
}

namespace {

using Clock = Conn::Clock;

// The platform's own text for a socket error (strerror on POSIX; FormatMessage in the system's
// language, as UTF-8, on Windows).
Error sysError(std::string_view op, const ErrorCode& ec) { return Error(std::string(op) + ": " + ec.message()); }

// Time left until the deadline, capped at `slice` (deadlines may move while we wait); nullopt
// when it has passed. Ticks 0 mean no deadline.
std::optional<Clock::duration> sliceUntil(int64_t ticks, Clock::duration slice) {
  if (ticks == 0) return slice;
  auto left = Clock::time_point(Clock::duration(ticks)) - Clock::now();
  if (left <= Clock::duration::zero()) return std::nullopt;
  return std::min(left, slice);
}

}  // namespace

// All socket calls of the owning thread happen in Read/Write/Dial, one at a time. Abort comes
// from another thread: it takes `mu` (so it never overlaps the start or the cancellation of an
// operation), writes its last words, shuts the socket down and stops the io_context, which
// wakes a pending run at once on every platform.
struct TcpConn::Impl {
  net::io_context ioc;
  tcp::socket sock{ioc};
  std::mutex mu;

  enum class Wait { Done, Deadline, Stopped };

  // Runs the io_context until done() holds, the deadline passes or stopped() holds. An
  // operation that did not finish is cancelled and collected before this returns, so no
  // handler can outlive the caller's frame; the result then says why it was cut short (the
  // operation may still have succeeded in that same moment: callers look at its result first).
  Wait run(const std::function<bool()>& done, const std::function<int64_t()>& deadlineTicks,
           const std::function<bool()>& stopped) {
    Wait why = Wait::Done;
    for (;;) {
      ioc.restart();
      if (done()) return Wait::Done;
      if (stopped()) {
        why = Wait::Stopped;
        break;
      }
      auto slice = sliceUntil(deadlineTicks(), std::chrono::seconds(1));
      if (!slice) {
        why = Wait::Deadline;
        break;
      }
      ioc.run_one_for(*slice);
    }
    collect(done);
    return why;
  }

  void collect(const std::function<bool()>& done) {
    ErrorCode ec;
    {
      std::lock_guard lock(mu);
      sock.cancel(ec);
    }
    for (int round = 0; !done() && round < 50; ++round) {
      ioc.restart();
      if (ioc.run_one_for(std::chrono::milliseconds(100)) == 0 && round >= 10) {
        std::lock_guard lock(mu);
        sock.close(ec);  // a cancel that did not take: closing completes every operation
      }
    }
  }
};

TcpConn::TcpConn(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

Result<std::unique_ptr<TcpConn>> TcpConn::Dial(const core::Context& ctx, const std::string& host, int port,
                                               Clock::duration timeout) {
  std::string addr = host + ":" + std::to_string(port);
  std::unique_ptr<TcpConn> c(new TcpConn(std::make_unique<Impl>()));
  Impl& im = *c->impl_;
  ErrorCode ec;
  tcp::resolver resolver(im.ioc);
  auto endpoints = resolver.resolve(host, std::to_string(port), tcp::resolver::numeric_service, ec);
  if (ec) return Error("dial tcp " + addr + ": " + ec.message());

  const int64_t deadline = (Clock::now() + timeout).time_since_epoch().count();
  std::atomic<bool> ended{false};
  auto hook = ctx.OnDone([&] {
    ended = true;
    im.ioc.stop();
  });
  Error last("dial tcp " + addr + ": no address");
  for (const auto& entry : endpoints) {
    if (im.sock.is_open()) im.sock.close(ec);
    std::optional<ErrorCode> result;
    im.sock.async_connect(entry.endpoint(), [&](const ErrorCode& e) { result = e; });
    auto why = im.run([&] { return result.has_value(); }, [&] { return deadline; }, [&] { return ended.load(); });
    if (why == Impl::Wait::Stopped || ctx.Done())
      return Error::Wrap("dial tcp " + addr + ": " + ctx.Err()->Message(), *ctx.Err());
    if (result && !*result) {
      im.sock.set_option(tcp::no_delay(true), ec);
      hook.Reset();
      return c;
    }
    if (why == Impl::Wait::Deadline) return Error("dial tcp " + addr + ": " + std::string(kErrTimeout));
    last = Error("dial tcp " + addr + ": connect: " + result->message());
  }
  return last;
}

TcpConn::~TcpConn() {
  ErrorCode ec;
  impl_->sock.close(ec);
}

Result<size_t> TcpConn::Read(char* buf, size_t n) {
  if (aborted_.load()) return Error(std::string(kErrClosed));
  std::optional<std::pair<ErrorCode, size_t>> got;
  {
    std::lock_guard lock(impl_->mu);
    impl_->sock.async_read_some(net::buffer(buf, n), [&](const ErrorCode& e, size_t k) { got.emplace(e, k); });
  }
  auto why = impl_->run([&] { return got.has_value(); }, [&] { return readDeadline_.load(); },
                        [&] { return aborted_.load(); });
  if (aborted_.load()) return Error(std::string(kErrClosed));
  auto [ec, k] = *got;
  if (!ec && k > 0) return k;
  if (why == Impl::Wait::Deadline) return Error("read tcp: " + std::string(kErrTimeout));
  if (!ec || ec == net::error::eof) return Error(std::string(kErrEOF));
  return sysError("read", ec);
}

Status TcpConn::Write(std::string_view data) {
  if (aborted_.load()) return Error(std::string(kErrClosed));
  std::optional<ErrorCode> done;
  {
    std::lock_guard lock(impl_->mu);
    net::async_write(impl_->sock, net::buffer(data.data(), data.size()),
                     [&](const ErrorCode& e, size_t) { done = e; });
  }
  auto why = impl_->run([&] { return done.has_value(); }, [&] { return writeDeadline_.load(); },
                        [&] { return aborted_.load(); });
  if (aborted_.load()) return Error(std::string(kErrClosed));
  if (!*done) return core::OK();
  if (why == Impl::Wait::Deadline) return Error("write tcp: " + std::string(kErrTimeout));
  return sysError("write", *done);
}

void TcpConn::Abort(std::string_view lastWords) {
  if (aborted_.exchange(true)) return;
  {
    std::lock_guard lock(impl_->mu);
    ErrorCode ec;
    // A few bytes into an idle send buffer: best effort, and it does not wait in practice.
    if (!lastWords.empty()) impl_->sock.send(net::buffer(lastWords.data(), lastWords.size()), 0, ec);
    impl_->sock.shutdown(tcp::socket::shutdown_both, ec);
  }
  impl_->ioc.stop();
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
