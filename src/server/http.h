// The hub's HTTP/1.1 transport, kept behind this small interface so that Boost.Beast stays
// inside one translation unit. Requests are read asynchronously on a few I/O threads and the
// handler runs on an elastic worker pool, so a handler may block (device probes, exports,
// page renders) without stalling any other connection. Event streams are handed back to the
// I/O threads and cost no thread while idle.
#pragma once

#include "core/context.h"
#include "core/text.h"

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace pelorix::server {

// Header names and values whose strings keep their room from one use to the next: a
// connection's request and answer fill the same list again, so a steady client costs no
// allocation for them. Entries keep the order they were added in.
class HeaderList {
 public:
  using Entry = std::pair<std::string, std::string>;
  const Entry* begin() const { return items_.data(); }
  const Entry* end() const { return items_.data() + size_; }
  size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }
  // Forgets the entries, keeping their strings' room.
  void clear() { size_ = 0; }
  void Add(std::string_view name, std::string_view value) {
    if (size_ == items_.size()) items_.emplace_back();
    items_[size_].first.assign(name);
    items_[size_].second.assign(value);
    ++size_;
  }
  // The first value of name (case-insensitive), nullptr when absent.
  const std::string* Find(std::string_view name) const {
    for (size_t i = 0; i < size_; ++i)
      if (core::EqualFoldASCII(items_[i].first, name)) return &items_[i].second;
    return nullptr;
  }
  // Replaces the first value of name, or adds it.
  void Set(std::string_view name, std::string_view value) {
    for (size_t i = 0; i < size_; ++i)
      if (core::EqualFoldASCII(items_[i].first, name)) {
        items_[i].second.assign(value);
        return;
      }
    Add(name, value);
  }
  // Removes every entry of name; the others keep their order.
  void Erase(std::string_view name) {
    size_t kept = 0;
    for (size_t i = 0; i < size_; ++i) {
      if (core::EqualFoldASCII(items_[i].first, name)) continue;
      if (kept != i) std::swap(items_[kept], items_[i]);
      ++kept;
    }
    size_ = kept;
  }

 private:
  std::vector<Entry> items_;
  size_t size_ = 0;
};

struct HttpRequest {
  std::string method;    // as sent ("GET", "POST", ...)
  std::string target;    // the raw request target
  std::string path;      // the percent-decoded path of the target
  std::string rawPath;   // the path as sent
  std::string rawQuery;  // the part after "?", undecoded
  HeaderList headers;
  std::string body;
  std::string remoteAddr;  // "host:port", IPv6 hosts in brackets
  // Set by the admission step when the PINs this request shows are refused unchecked (too many
  // wrong ones just now); the guard then answers "too many" without looking at them.
  bool throttled = false;
  // The throttle's slots this request took per kind of PIN (access, admin) that are not yet
  // settled by a check; whatever no check settled goes back when the request is done.
  mutable int pinSlots[2] = {0, 0};
  // Ends when the client goes away or the server shuts down.
  core::Context ctx = core::Context::Background();
  // The values of the matched route's "{name}" parts, set by the router.
  std::vector<std::pair<std::string, std::string>> params;

  // The first value of a header (case-insensitive name), empty when absent.
  std::string Header(std::string_view name) const { return std::string(HeaderView(name)); }
  // The same, as a view into the request (valid while the request is unchanged).
  std::string_view HeaderView(std::string_view name) const {
    const std::string* v = headers.Find(name);
    return v ? std::string_view(*v) : std::string_view();
  }
  // The first value of a query parameter, percent-decoded ("+" is a blank); none when absent.
  std::optional<std::string> Query(std::string_view key) const;
  // The host part of remoteAddr, without brackets; remoteAddr itself when it has no port.
  std::string RemoteHost() const;
  // The value of a "{name}" part of the matched route pattern, empty when it has none.
  const std::string& Param(std::string_view name) const;
};

// Bytes made of shared immutable pieces: one snapshot, built once, goes to every stream and
// every answer as it is, without a copy per receiver. The pieces stay valid while it lives.
class SharedBody {
 public:
  SharedBody() = default;
  explicit SharedBody(std::shared_ptr<const std::string> whole) { Add(std::move(whole)); }
  // `piece` lies inside *owner.
  void Add(std::shared_ptr<const std::string> owner, std::string_view piece) {
    if (piece.empty()) return;
    pieces_.push_back(piece);
    size_ += piece.size();
    if (owners_.empty() || owners_.back() != owner) owners_.push_back(std::move(owner));
  }
  void Add(std::shared_ptr<const std::string> owner) {
    std::string_view all(*owner);
    Add(std::move(owner), all);
  }
  void Add(const SharedBody& other) {
    owners_.insert(owners_.end(), other.owners_.begin(), other.owners_.end());
    pieces_.insert(pieces_.end(), other.pieces_.begin(), other.pieces_.end());
    size_ += other.size_;
  }
  const std::vector<std::string_view>& Pieces() const { return pieces_; }
  size_t Size() const { return size_; }
  std::string Flatten() const {
    std::string out;
    out.reserve(size_);
    for (auto p : pieces_) out += p;
    return out;
  }

 private:
  std::vector<std::shared_ptr<const std::string>> owners_;
  std::vector<std::string_view> pieces_;
  size_t size_ = 0;
};

// One open event stream. Frames are shared immutable buffers; the transport writes them in
// order and never lets a slow client hold up the one who pushes.
class EventStream {
 public:
  using Frame = std::shared_ptr<const SharedBody>;
  virtual ~EventStream() = default;
  // Sends the stream's first frame; frames pushed before it wait behind it.
  virtual void SendFirst(Frame frame) = 0;
  // Offers a frame without waiting: with `capacity` frames already pending, the oldest is
  // dropped. Returns false once the stream has ended.
  virtual bool Push(Frame frame) = 0;
  void SendFirst(std::shared_ptr<const std::string> bytes) { SendFirst(std::make_shared<const SharedBody>(std::move(bytes))); }
  bool Push(std::shared_ptr<const std::string> bytes) { return Push(std::make_shared<const SharedBody>(std::move(bytes))); }
  // Replaces the keep-alive frame of this stream (a compressed stream needs its own).
  virtual void SetKeepAlive(Frame frame) = 0;
  // Runs once when the stream ends (client gone, server shut down, write failed); at once when
  // it already has.
  virtual void OnClose(std::function<void()> f) = 0;
  virtual bool Closed() const = 0;
  // Ends the stream from any thread; OnClose callbacks run as for any other end.
  virtual void Close() = 0;
  // Frames waiting to be written (for tests and diagnostics).
  virtual size_t Pending() const = 0;
};

// Go-style response writer for one request. Headers may change until the status is written;
// the body is buffered and sent with its length when the handler ends, unless it grows large,
// when it is sent as it comes (with the Content-Length the handler set, else chunked). Write
// and Flush block the calling worker thread until the bytes are on their way.
class ResponseWriter {
 public:
  virtual ~ResponseWriter() = default;
  virtual void SetHeader(std::string_view name, std::string_view value) = 0;
  virtual void DelHeader(std::string_view name) = 0;
  virtual std::string GetHeader(std::string_view name) const = 0;
  // The first call wins; later calls are ignored.
  virtual void WriteHeader(int status) = 0;
  // False once the connection is gone.
  virtual bool Write(std::string_view data) = 0;
  // The whole body at once, sent from the shared pieces with its length; the pieces are not
  // copied. Only as the first and only write of an answer; otherwise it writes a copy.
  virtual bool WriteShared(std::shared_ptr<const SharedBody> body) = 0;
  virtual bool Flush() = 0;
  // True once any byte of the answer has left (the status can no longer change).
  virtual bool Committed() const = 0;
  // Forgets the status and body prepared so far (headers stay); false when already committed.
  virtual bool Discard() = 0;
  // Cuts the connection when the handler returns, so a client never mistakes a broken
  // answer for a complete one.
  virtual void Abort() = 0;
  // Turns this answer into an event stream with the headers set so far and status 200. The
  // handler returns right after; the stream lives on in the transport.
  virtual std::shared_ptr<EventStream> StartEventStream(size_t capacity) = 0;
};

using HttpHandler = std::function<void(ResponseWriter&, HttpRequest&)>;

struct HttpOptions {
  std::chrono::milliseconds headerTimeout{10000};  // whole request-header read, also idle keep-alive
  std::chrono::milliseconds bodyTimeout{60000};    // request body read
  size_t maxBodyBytes = 4u << 20;
  size_t maxHeaderBytes = 64u << 10;
  std::chrono::milliseconds keepAliveInterval{15000};  // event-stream ping
  std::string keepAliveFrame = ": ping\n\n";
  int ioThreads = 0;  // 0: half the cores the process may use, at least 2 and at most 8
  int minWorkers = 4;
  int maxWorkers = 64;
  // Open connections at most; more are closed as soon as they are accepted, so that clients
  // never take the files a scan needs. 0: the open-file limit less a reserve for storage.
  size_t maxConnections = 0;
  // An event stream whose client has not taken a frame within this long is closed: its
  // frames would otherwise wait in the hub and the kernel for ever.
  std::chrono::milliseconds streamStallLimit{30000};
  // The send buffer of an event stream's socket: a client that stops reading then holds this
  // much of the kernel's memory (the kernel doubles it), not the megabytes it grew to before.
  int streamSendBuffer = 64 << 10;
  // Called on an I/O thread once a request is read, before the handler is scheduled; a
  // positive answer postpones the handler by that long without holding any thread. It may
  // mark the request (HttpRequest::throttled).
  std::function<std::chrono::milliseconds(HttpRequest&)> admissionDelay;
  // Called on an I/O thread once a request is admitted: true when its handler answers at once
  // from memory, with a buffered or shared body (no disk, no key derivation, no build worth a
  // thread). Such a handler runs right there instead of on a worker, with no disconnect watch.
  std::function<bool(const HttpRequest&)> answersAtOnce;
};

class HttpServer {
 public:
  // Binds address ("host:port"; an empty host means all interfaces). Serving starts with Start.
  static core::Result<std::unique_ptr<HttpServer>> Listen(const std::string& address, HttpOptions options);
  virtual ~HttpServer() = default;

  virtual void Start(HttpHandler handler) = 0;
  virtual int Port() const = 0;
  virtual std::string Address() const = 0;  // the bound address, "ip:port"
  // Stops accepting, ends every event stream, closes idle connections and waits up to
  // `grace` for requests in progress, then closes whatever is left. Safe to call twice.
  virtual void Shutdown(std::chrono::milliseconds grace) = 0;
  virtual size_t OpenConnections() const = 0;
};

// One request read from bytes the way a connection reads it, for tests and fuzzing: the
// request a handler would see, or the status the server would answer instead (0: it would
// close the connection without an answer).
struct ParsedRequest {
  std::optional<HttpRequest> request;
  int status = 0;
  std::string answer;  // the plain text answered with status
  size_t consumed = 0;
};
ParsedRequest ParseRequest(std::string_view bytes, const HttpOptions& options = {});

// The machine's own host name, as the system reports it (empty when it cannot).
std::string LocalHostName();
// True for an IPv4 or IPv6 address literal (no brackets, no port).
bool IsIPAddress(const std::string& text);

using core::PercentDecode;

}  // namespace pelorix::server
