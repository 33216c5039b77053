// Byte connections with deadlines for the Brother native driver: a small interface (so the
// record parser can also run over memory, in tests and the fuzzer), the TCP implementation
// with connect time-outs and read/write deadlines (Boost.Asio, one code path for POSIX and
// Windows), and a buffered reader over it.
#pragma once

#include "core/context.h"
#include "core/error.h"

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace pelorix::protocol {

// Texts of the read errors that callers tell apart.
inline constexpr std::string_view kErrEOF = "EOF";
inline constexpr std::string_view kErrUnexpectedEOF = "unexpected EOF";
inline constexpr std::string_view kErrTimeout = "i/o timeout";
inline constexpr std::string_view kErrClosed = "use of closed network connection";

bool IsEOF(const core::Error& e);
bool IsTimeout(const core::Error& e);

class Conn {
 public:
  using Clock = std::chrono::steady_clock;
  virtual ~Conn() = default;
  // At least one byte, or an error: EOF at the end of the stream, "i/o timeout" past the read
  // deadline, "use of closed network connection" after Abort().
  virtual core::Result<size_t> Read(char* buf, size_t n) = 0;
  // All bytes or an error ("i/o timeout" past the write deadline).
  virtual core::Status Write(std::string_view data) = 0;
  // A default-constructed time point clears the deadline.
  virtual void SetReadDeadline(Clock::time_point t) = 0;
  virtual void SetWriteDeadline(Clock::time_point t) = 0;
  void SetDeadline(Clock::time_point t) {
    SetReadDeadline(t);
    SetWriteDeadline(t);
  }
};

class TcpConn final : public Conn {
 public:
  // Connects to host:port, giving up after `timeout` or when the context ends.
  static core::Result<std::unique_ptr<TcpConn>> Dial(const core::Context& ctx, const std::string& host, int port,
                                                      Clock::duration timeout);
  ~TcpConn() override;

  core::Result<size_t> Read(char* buf, size_t n) override;
  core::Status Write(std::string_view data) override;
  void SetReadDeadline(Clock::time_point t) override { readDeadline_.store(t.time_since_epoch().count()); }
  void SetWriteDeadline(Clock::time_point t) override { writeDeadline_.store(t.time_since_epoch().count()); }

  // Safe from another thread while a Read is pending: sends `lastWords` without blocking (best
  // effort) and shuts the connection down, so the pending and every later operation fail.
  void Abort(std::string_view lastWords);

  struct Impl;  // the socket and its io_context (Boost.Asio), kept out of this header

 private:
  explicit TcpConn(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
  std::atomic<bool> aborted_{false};
  std::atomic<int64_t> readDeadline_{0};
  std::atomic<int64_t> writeDeadline_{0};
};

// A buffered reader over a Conn, with the one-byte push-back the lease reader needs.
class BufReader {
 public:
  BufReader(Conn& c, size_t size) : conn_(c), buf_(size) {}
  Conn& conn() { return conn_; }

  core::Result<uint8_t> ReadByte();
  // Puts back the byte just read by ReadByte.
  void UnreadByte();
  // Exactly n bytes: "EOF" when nothing came, "unexpected EOF" when the stream ended inside.
  core::Status ReadFull(char* dst, size_t n);
  // Appends exactly n bytes to dst, copied straight from the buffer and the connection.
  core::Status ReadFullAppend(std::string& dst, size_t n);
  // Up to max bytes: what the buffer holds, or else one read of the connection.
  core::Result<size_t> ReadSome(char* dst, size_t max);
  size_t Buffered() const { return end_ - pos_; }

 private:
  core::Status fill();
  Conn& conn_;
  std::vector<char> buf_;
  size_t pos_ = 0, end_ = 0;
  bool canUnread_ = false;
};

}  // namespace pelorix::protocol
