// Boost.Beast lives only in this file (one such translation unit costs ~20 s to compile).
//
// Threads: a few I/O threads run every socket operation; each connection has its own strand.
// A read request goes to the worker pool; the handler's writes are posted back to the strand
// and the worker waits for them. Event streams stay on the strand alone: a push only posts a
// wake-up, the strand writes the newest frames, and a slow client just falls behind.
#include "server/http.h"

#include "core/cores.h"
#include "core/open_files.h"
#include "core/text.h"
#include "server/body_file.h"
#include "server/worker_pool.h"

#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <deque>
#include <future>
#include <map>
#include <mutex>
#include <span>
#include <thread>

namespace pelorix::server {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace http = boost::beast::http;
using tcp = net::ip::tcp;
using error_code = boost::system::error_code;

namespace {

// A change goes to every open stream as one large frame each: with hundreds of browsers that is
// hundreds of megabytes of socket copies, which two threads cannot finish within a frame's
// budget, while one thread per core would only contend with the workers (and threads beyond the
// cores the process may use cost a small answer more CPU than they save).
int ioThreadCount(int asked) {
  if (asked > 0) return asked;
  return std::clamp(core::UsableCores() / 2, 2, 8);
}

constexpr size_t kBufferedBodyLimit = 256u << 10;  // beyond this a body without length goes chunked
// Open files kept for storage, devices and the workers whatever the clients do: a scan in
// progress once failed with "Too many open files" under a thousand idle event streams.
constexpr size_t kReservedFiles = 256;

size_t connectionLimit(size_t configured) {
  if (configured > 0) return configured;
  size_t files = core::OpenFileLimit();
  return files > 2 * kReservedFiles ? files - kReservedFiles : files / 2;
}

std::string statusLine(int status) {
  auto reason = http::obsolete_reason(static_cast<http::status>(status));
  return fmt::format("HTTP/1.1 {} {}\r\n", status, reason.empty() ? std::string_view("Status") : std::string_view(reason.data(), reason.size()));
}

// The Date header's value: made once a second on each thread, not for every answer.
std::string_view httpDate() {
  thread_local std::time_t last = -1;
  thread_local char buf[64];
  thread_local size_t len = 0;
  std::time_t t = std::time(nullptr);
  if (t != last) {
    std::tm tm{};
#ifdef _WIN32
    gmtime_s(&tm, &t);
#else
    gmtime_r(&t, &tm);
#endif
    len = std::strftime(buf, sizeof buf, "%a, %d %b %Y %H:%M:%S GMT", &tm);
    last = t;
  }
  return std::string_view(buf, len);
}

// Memory for the asynchronous operations of one connection. A connection has only a few
// operations in flight at a time (a read or a write, its deadline, a wait, a hand-off to its
// strand), each about the same size from one request to the next: the same few blocks serve
// them all, so a keep-alive client costs the allocator nothing per request (Asio's own cache
// keeps one block per thread, which the nested operations of one request already overflow).
// Every block names its arena in a header and goes back without its handler: Asio frees an
// operation's memory after destroying the handler when the io_context ends with operations
// pending. The arena lives on until the connection and every block it lent are gone.
class HandlerMemory {
 public:
  static HandlerMemory* Make() { return new HandlerMemory(); }
  // The connection's own hold.
  void Release() { drop(); }

  void* Allocate(size_t n) {
    if (n <= kSlotBytes)
      for (int i = 0; i < kSlots; ++i)
        if (!slots_[i].used.exchange(true, std::memory_order_acquire)) {
          refs_.fetch_add(1, std::memory_order_relaxed);
          auto* h = reinterpret_cast<Header*>(slots_[i].bytes);
          h->owner = this;
          h->slot = i;
          return h + 1;
        }
    auto* h = static_cast<Header*>(::operator new(sizeof(Header) + n));
    h->owner = nullptr;
    h->slot = -1;
    return h + 1;
  }
  static void Free(void* p) {
    if (!p) return;
    Header* h = static_cast<Header*>(p) - 1;
    HandlerMemory* m = h->owner;
    if (!m) return ::operator delete(h);
    m->slots_[h->slot].used.store(false, std::memory_order_release);
    m->drop();
  }

 private:
  struct alignas(std::max_align_t) Header {
    HandlerMemory* owner;
    int slot;
  };
  static constexpr int kSlots = 6;
  static constexpr size_t kSlotBytes = 640;
  struct Slot {
    std::atomic<bool> used{false};
    alignas(std::max_align_t) unsigned char bytes[sizeof(Header) + kSlotBytes];
  };
  HandlerMemory() = default;
  void drop() {
    if (refs_.fetch_sub(1, std::memory_order_acq_rel) == 1) delete this;
  }
  std::atomic<int> refs_{1};
  Slot slots_[kSlots];
};

// One hold on an arena, given back when it ends.
struct ArenaHold {
  HandlerMemory* mem;
  explicit ArenaHold(HandlerMemory* m) : mem(m) {}
  ArenaHold(ArenaHold&& o) noexcept : mem(std::exchange(o.mem, nullptr)) {}
  ArenaHold(const ArenaHold&) = delete;
  ArenaHold& operator=(const ArenaHold&) = delete;
  ~ArenaHold() {
    if (mem) mem->Release();
  }
};

template <class T>
struct HandlerAllocator {
  using value_type = T;
  HandlerMemory* mem;
  explicit HandlerAllocator(HandlerMemory* m) noexcept : mem(m) {}
  template <class U>
  HandlerAllocator(const HandlerAllocator<U>& o) noexcept : mem(o.mem) {}
  T* allocate(size_t n) { return static_cast<T*>(mem->Allocate(n * sizeof(T))); }
  void deallocate(T* p, size_t) noexcept { HandlerMemory::Free(p); }
  template <class U>
  bool operator==(const HandlerAllocator<U>& o) const noexcept { return mem == o.mem; }
  template <class U>
  bool operator!=(const HandlerAllocator<U>& o) const noexcept { return mem != o.mem; }
};

// Every connection's I/O runs on its own strand, named by its concrete type: a type-erased
// executor copies and allocates on every operation, several times for each request. The
// strand's executor carries the connection's arena, so even the strand's own hand-offs to the
// I/O threads take their memory from it.
using IoExecutor = net::io_context::basic_executor_type<HandlerAllocator<void>, 0>;
using Strand = net::strand<IoExecutor>;
using Socket = net::basic_stream_socket<tcp, Strand>;
using Timer = net::basic_waitable_timer<std::chrono::steady_clock, net::wait_traits<std::chrono::steady_clock>, Strand>;

// A completion handler whose operations take their memory from its connection's arena, both
// through the allocator Asio asks a handler for and through the older allocation hooks that
// Asio's and Beast's composed operations still forward to.
template <class F>
class Bound {
 public:
  Bound(HandlerMemory* m, F f) : mem_(m), f_(std::move(f)) {}
  template <class... A>
  void operator()(A&&... a) {
    f_(std::forward<A>(a)...);
  }
  using allocator_type = HandlerAllocator<void>;
  allocator_type get_allocator() const noexcept { return allocator_type(mem_); }
  friend void* asio_handler_allocate(std::size_t n, Bound* h) { return h->mem_->Allocate(n); }
  friend void asio_handler_deallocate(void* p, std::size_t, Bound*) { HandlerMemory::Free(p); }
  // Every operation of a connection continues its one chain of work: a completion started on
  // an I/O thread is finished by that same thread once its current handler returns, instead
  // of by another thread that would find the strand still busy and have it scheduled again.
  friend bool asio_handler_is_continuation(Bound*) { return true; }

 private:
  HandlerMemory* mem_;
  F f_;
};

}  // namespace

std::optional<std::string> HttpRequest::Query(std::string_view key) const {
  std::string_view q = rawQuery;
  while (!q.empty()) {
    size_t amp = q.find('&');
    std::string_view part = q.substr(0, amp);
    q = amp == std::string_view::npos ? std::string_view() : q.substr(amp + 1);
    if (part.empty()) continue;
    size_t eq = part.find('=');
    std::string k = PercentDecode(part.substr(0, eq), true);
    if (k != key) continue;
    return eq == std::string_view::npos ? std::string() : PercentDecode(part.substr(eq + 1), true);
  }
  return std::nullopt;
}

std::string HttpRequest::RemoteHost() const {
  std::string_view a = remoteAddr;
  if (!a.empty() && a.front() == '[') {
    size_t close = a.find(']');
    if (close != std::string_view::npos && close + 1 < a.size() && a[close + 1] == ':')
      return std::string(a.substr(1, close - 1));
    return std::string(a);
  }
  size_t colon = a.rfind(':');
  if (colon == std::string_view::npos || a.find(':') != colon) return std::string(a);
  return std::string(a.substr(0, colon));
}

namespace {

// Reads one request straight into a request object its connection keeps: the strings keep
// their room, so the request of a steady client costs no allocation (Beast's own parser builds
// its field list node by node, and the request was then copied out of it).
class RequestReader : public http::basic_parser<true> {
 public:
  explicit RequestReader(HttpRequest& r) : r_(r) {
    r_.method.clear();
    r_.target.clear();
    r_.headers.clear();
    // A large upload's room is let go rather than kept by an idle connection.
    if (r_.body.capacity() > kBufferedBodyLimit) r_.body = std::string();
    else r_.body.clear();
  }

 private:
  static std::string_view view(beast::string_view s) { return {s.data(), s.size()}; }
  void on_request_impl(http::verb, beast::string_view method, beast::string_view target, int, error_code&) override {
    r_.method.assign(view(method));
    r_.target.assign(view(target));
  }
  void on_response_impl(int, beast::string_view, int, error_code&) override {}
  void on_field_impl(http::field, beast::string_view name, beast::string_view value, error_code&) override {
    r_.headers.Add(view(name), view(value));
  }
  void on_header_impl(error_code&) override {}
  void on_body_init_impl(const boost::optional<std::uint64_t>& length, error_code& ec) override {
    if (!length) return;
    if (*length > r_.body.max_size()) {
      ec = http::error::buffer_overflow;
      return;
    }
    r_.body.reserve(static_cast<size_t>(*length));
  }
  size_t on_body_impl(beast::string_view b, error_code&) override {
    r_.body.append(b.data(), b.size());
    return b.size();
  }
  void on_chunk_header_impl(std::uint64_t, beast::string_view, error_code&) override {}
  size_t on_chunk_body_impl(std::uint64_t, beast::string_view b, error_code&) override {
    r_.body.append(b.data(), b.size());
    return b.size();
  }
  void on_finish_impl(error_code&) override {}

  HttpRequest& r_;
};

// The target's parts, once the request line is read. The request's other fields start over.
void finishRequest(HttpRequest& req) {
  std::string_view t = req.target;
  if (t.starts_with("http://") || t.starts_with("https://")) {
    size_t slash = t.find('/', t.find("//") + 2);
    t = slash == std::string_view::npos ? std::string_view("/") : t.substr(slash);
  }
  size_t q = t.find('?');
  req.rawPath.assign(t.substr(0, q));
  if (q != std::string_view::npos) req.rawQuery.assign(t.substr(q + 1));
  else req.rawQuery.clear();
  // Nothing to decode in nearly every path: no second string for it.
  if (req.rawPath.find('%') == std::string::npos) req.path.assign(req.rawPath);
  else req.path = PercentDecode(req.rawPath, false);
  req.throttled = false;
  req.pinSlots[0] = req.pinSlots[1] = 0;
  req.params.clear();
}

// Only "chunked" is a coding this server can take off a request body; anything else (or
// anything before it) would be read as plain bytes the client never meant as the body.
bool unsupportedTransferEncoding(const HttpRequest& req) {
  const std::string* first = nullptr;
  int count = 0;
  for (const auto& [k, v] : req.headers)
    if (core::EqualFoldASCII(k, "Transfer-Encoding") && count++ == 0) first = &v;
  if (!first) return false;
  std::string_view v = *first;
  size_t a = v.find_first_not_of(" \t"), b = v.find_last_not_of(" \t");
  v = a == std::string_view::npos ? std::string_view() : v.substr(a, b - a + 1);
  return count > 1 || !core::EqualFoldASCII(v, "chunked");
}

class ServerImpl;

class Session : public EventStream, public std::enable_shared_from_this<Session> {
 public:
  // Takes over mem, the arena the socket's executor allocates from.
  Session(ServerImpl* srv, Socket socket, uint64_t id, HandlerMemory* mem);
  ~Session() override;

  void Begin() { readHeader(); }
  // On the strand: ends idle connections and streams at once, lets a request in progress finish.
  void SoftClose();
  void HardClose();
  uint64_t id() const { return id_; }

  // EventStream
  void SendFirst(Frame frame) override;
  bool Push(Frame frame) override;
  void SetKeepAlive(Frame frame) override;
  void OnClose(std::function<void()> f) override;
  bool Closed() const override { return closed_.load(); }
  void Close() override {
    net::post(socket_.get_executor(), [self = shared_from_this()] { self->closeNow(); });
  }
  size_t Pending() const override {
    std::lock_guard lk(pushMu_);
    return pending_.size();
  }

  // Used by the response writer from a worker thread.
  bool writeBlocking(std::vector<net::const_buffer> bufs);
  void handlerDone(std::shared_ptr<class Writer> w);
  Strand executor() { return socket_.get_executor(); }

 private:
  friend class Writer;
  // A completion handler that takes its operation's memory from this connection.
  template <class F>
  Bound<F> bound(F f) {
    return Bound<F>(mem_, std::move(f));
  }
  // One deadline for whatever the connection does until it is changed or cleared: past it,
  // the connection is closed and the pending operation fails. The timer stays armed across
  // requests and only looks again when it fires, so a keep-alive client costs it nothing.
  void setDeadline(std::chrono::milliseconds d);
  void clearDeadline() { deadlineAt_ = std::chrono::steady_clock::time_point::max(); }
  void armDeadline();
  void onDeadline(error_code ec);
  void readHeader();
  void onHeader(error_code ec);
  // Answers a request the parser refused, or closes when there is nobody to answer.
  void refuse(error_code ec);
  void onBody(error_code ec);
  void dispatch();
  void runHandler();
  void handle(const std::shared_ptr<HttpRequest>& req);
  void sendSimple(int status, std::string body, bool close);
  void afterResponse(bool keepAlive);
  void sendFile(std::shared_ptr<BodyFile> file, uint64_t offset, bool keepAlive);
  void watchDisconnect();
  void closeNow();
  void startStream(std::shared_ptr<Writer> w);
  void kickStream();
  void armPing();

  ServerImpl* srv_;
  // Before the socket and timers, so that it is given back after them.
  ArenaHold arena_;
  HandlerMemory* mem_;
  Socket socket_;
  beast::flat_buffer buf_;
  std::optional<RequestReader> parser_;
  Timer timer_;
  Timer deadline_;
  std::chrono::steady_clock::time_point deadlineAt_ = std::chrono::steady_clock::time_point::max();
  bool deadlineArmed_ = false;
  uint64_t id_;
  std::string remote_;
  bool keepAlive_ = true;
  bool softClosing_ = false;
  bool handling_ = false;
  bool watching_ = false;
  bool resumeAfterWatch_ = false;
  std::atomic<bool> closed_{false};
  std::shared_ptr<HttpRequest> req_;
  // The request and the writer of the last answer, filled again for the next request while
  // nothing else holds them (their strings and lists keep their room).
  std::shared_ptr<HttpRequest> spareReq_;
  std::shared_ptr<Writer> spareWriter_;
  core::Context reqCtx_;

  // Event stream state. pushMu_ guards pending_, first_, capacity_ and onClose_.
  bool streaming_ = false;
  bool writing_ = false;
  bool pingDue_ = false;
  bool firstDone_ = false;
  mutable std::mutex pushMu_;
  std::deque<Frame> pending_;
  Frame first_;
  size_t capacity_ = 4;
  std::vector<std::function<void()>> onClose_;
  bool onCloseFired_ = false;
  std::atomic<bool> kickPosted_{false};
  Frame pingFrame_;  // under pushMu_; none: the transport's own
  Frame inFlight_;
  std::string chunkHead_;
  std::string answerHead_;  // the head of the answer being written (on the strand)
  std::vector<net::const_buffer> answerBufs_;
  std::vector<net::const_buffer> gather_;
};

// Lives as long as its connection's session (which the handler and every write hold), and
// serves that connection's next answer once this one is out.
class Writer : public ResponseWriter {
 public:
  Writer(Session* s, bool head, bool keepAlive) : s_(s), head_(head), keepAlive_(keepAlive) {}

  // Ready for the next answer on the same connection; the header list and body buffer keep
  // their room (a body beyond the buffered limit is let go, not kept per idle connection).
  void Reset(bool head, bool keepAlive) {
    headers_.clear();
    if (body_.capacity() > kBufferedBodyLimit) body_ = std::string();
    else body_.clear();
    shared_.reset();
    status_ = 0;
    head_ = head;
    keepAlive_ = keepAlive;
    committed_ = chunked_ = failed_ = stream_ = false;
    declared_ = sent_ = 0;
  }

  void SetHeader(std::string_view name, std::string_view value) override {
    if (committed_) return;
    headers_.Set(name, value);
  }
  void DelHeader(std::string_view name) override {
    if (committed_) return;
    headers_.Erase(name);
  }
  std::string GetHeader(std::string_view name) const override {
    const std::string* v = headers_.Find(name);
    return v ? *v : std::string();
  }
  void WriteHeader(int status) override {
    if (status_ == 0) status_ = status;
  }
  bool Write(std::string_view data) override {
    if (status_ == 0) status_ = 200;
    if (failed_) return false;
    if (stream_) return false;
    if (head_) return true;
    if (!committed_) {
      body_.append(data);
      // Small answers go out in one write when the handler ends, length known or not.
      if (body_.size() > kBufferedBodyLimit) return commit();
      return true;
    }
    return sendBody(data);
  }
  bool WriteShared(std::shared_ptr<const SharedBody> body) override {
    if (committed_ || shared_ || !body_.empty() || stream_ || failed_) return Write(body->Flatten());
    if (status_ == 0) status_ = 200;
    shared_ = std::move(body);
    return true;
  }
  bool Flush() override {
    if (status_ == 0) status_ = 200;
    if (failed_ || stream_) return !failed_;
    if (shared_) return true;  // leaves whole when the handler ends
    if (!committed_) return commit();
    return true;
  }
  bool Committed() const override { return committed_; }
  bool Discard() override {
    if (committed_) return false;
    body_.clear();
    shared_.reset();
    status_ = 0;
    return true;
  }
  void Abort() override { failed_ = true; }
  std::shared_ptr<EventStream> StartEventStream(size_t capacity) override {
    if (committed_) return nullptr;
    status_ = 200;
    stream_ = true;
    {
      std::lock_guard lk(s_->pushMu_);
      s_->capacity_ = std::max<size_t>(1, capacity);
    }
    return s_->shared_from_this();
  }

  // After the handler: everything that was not sent yet.
  std::string headerBlock(bool chunked, std::optional<size_t> length) {
    std::string h;
    appendHeaderBlock(h, chunked, length);
    return h;
  }
  // Into a buffer the connection keeps, so an answer's head costs no allocation of its own.
  void appendHeaderBlock(std::string& h, bool chunked, std::optional<size_t> length) {
    const int status = status_ == 0 ? 200 : status_;
    static const std::string ok = statusLine(200);
    h.reserve(h.size() + 512);
    // Appended apart: a conditional of the kept line and a new one would copy the kept one.
    if (status == 200) h += ok;
    else h += statusLine(status);
    bool haveDate = false;
    for (const auto& [k, v] : headers_) {
      if (core::EqualFoldASCII(k, "Content-Length") && (chunked || length)) continue;
      if (core::EqualFoldASCII(k, "Transfer-Encoding") || core::EqualFoldASCII(k, "Connection")) continue;
      if (core::EqualFoldASCII(k, "Date")) haveDate = true;
      h += k;
      h += ": ";
      h += v;
      h += "\r\n";
    }
    if (!haveDate) {
      h += "Date: ";
      h += httpDate();
      h += "\r\n";
    }
    bool bodyless = status_ == 204 || status_ == 304 || (status_ >= 100 && status_ < 200);
    if (!bodyless) {
      if (chunked) h += "Transfer-Encoding: chunked\r\n";
      else if (length) fmt::format_to(std::back_inserter(h), "Content-Length: {}\r\n", *length);
    }
    if (stream_) h += "Connection: keep-alive\r\n";
    else if (!keepAlive_) h += "Connection: close\r\n";
    h += "\r\n";
  }

  bool commit() {
    committed_ = true;
    std::string declared = GetHeader("Content-Length");
    if (!declared.empty()) {
      chunked_ = false;
      try {
        declared_ = std::stoull(declared);
      } catch (...) {
        declared_ = 0;
      }
      auto hdr = std::make_shared<std::string>(headerBlock(false, std::nullopt));
      auto body = std::make_shared<std::string>(std::move(body_));
      body_.clear();
      sent_ += body->size();
      bool ok = s_->writeBlocking({net::buffer(*hdr), net::buffer(*body)});
      if (!ok) failed_ = true;
      return ok;
    }
    chunked_ = true;
    auto hdr = std::make_shared<std::string>(headerBlock(true, std::nullopt));
    bool ok = s_->writeBlocking({net::buffer(*hdr)});
    if (!ok) {
      failed_ = true;
      return false;
    }
    std::string pending = std::move(body_);
    body_.clear();
    if (!pending.empty()) return sendBody(pending);
    return true;
  }

  bool sendBody(std::string_view data) {
    if (data.empty()) return true;
    if (chunked_) {
      std::string head = fmt::format("{:x}\r\n", data.size());
      static const std::string crlf = "\r\n";
      bool ok = s_->writeBlocking({net::buffer(head), net::buffer(data.data(), data.size()), net::buffer(crlf)});
      if (!ok) failed_ = true;
      return ok;
    }
    sent_ += data.size();
    bool ok = s_->writeBlocking({net::buffer(data.data(), data.size())});
    if (!ok) failed_ = true;
    return ok;
  }

  Session* s_;
  HeaderList headers_;
  std::string body_;
  std::shared_ptr<const SharedBody> shared_;  // a body sent from shared pieces
  int status_ = 0;
  bool head_;
  bool keepAlive_;
  bool committed_ = false;
  bool chunked_ = false;
  bool failed_ = false;
  bool stream_ = false;
  uint64_t declared_ = 0;
  uint64_t sent_ = 0;
};

class ServerImpl : public HttpServer {
 public:
  explicit ServerImpl(HttpOptions opt)
      : opt_(std::move(opt)),
        maxConnections_(connectionLimit(opt_.maxConnections)),
        acceptor_(ioc_),
        pool_(opt_.minWorkers, opt_.maxWorkers) {}
  ~ServerImpl() override {
    Shutdown(std::chrono::milliseconds(0));
  }

  core::Status bind(const std::string& address) {
    std::string host = address, port = "0";
    size_t colon = address.rfind(':');
    if (colon != std::string::npos) {
      host = address.substr(0, colon);
      port = address.substr(colon + 1);
    }
    if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
    error_code ec;
    tcp::resolver resolver(ioc_);
    auto results = resolver.resolve(host.empty() ? std::string("0.0.0.0") : host, port.empty() ? "0" : port,
                                    tcp::resolver::passive | tcp::resolver::numeric_service, ec);
    if (ec) return core::Errorf("listen tcp {}: {}", address, ec.message());
    for (const auto& entry : results) {
      tcp::endpoint ep = entry.endpoint();
      acceptor_.open(ep.protocol(), ec);
      if (ec) continue;
      acceptor_.set_option(net::socket_base::reuse_address(true), ec);
      acceptor_.bind(ep, ec);
      if (!ec) acceptor_.listen(net::socket_base::max_listen_connections, ec);
      if (!ec) {
        bound_ = acceptor_.local_endpoint(ec);
        return core::OK();
      }
      error_code ignore;
      acceptor_.close(ignore);
    }
    return core::Errorf("listen tcp {}: {}", address, ec ? ec.message() : std::string("no address"));
  }

  void Start(HttpHandler handler) override {
    handler_ = std::move(handler);
    const int n = ioThreadCount(opt_.ioThreads);
    lanes_.push_back(&ioc_);
    for (int i = 1; i < n; ++i) {
      extra_.push_back(std::make_unique<net::io_context>(1));
      lanes_.push_back(extra_.back().get());
    }
    // A lane with no connection yet must not end its thread.
    for (net::io_context* lane : lanes_) keep_.push_back(net::make_work_guard(*lane));
    accept();
    for (net::io_context* lane : lanes_) threads_.emplace_back([lane] { lane->run(); });
  }
  int Port() const override { return bound_.port(); }
  std::string Address() const override {
    auto a = bound_.address();
    if (a.is_v6()) return fmt::format("[{}]:{}", a.to_string(), bound_.port());
    return fmt::format("{}:{}", a.to_string(), bound_.port());
  }

  void Shutdown(std::chrono::milliseconds grace) override {
    {
      std::lock_guard lk(mu_);
      if (shutdownDone_) return;
      shutdownDone_ = true;
      stopping_ = true;
    }
    {
      // Wait for the acceptor to close for real: a listening socket left open after the I/O
      // threads stop would take connections that nobody ever answers.
      auto closed = std::make_shared<std::promise<void>>();
      auto done = closed->get_future();
      net::post(ioc_, [this, closed] {
        error_code ec;
        acceptor_.close(ec);
        closed->set_value();
      });
      if (done.wait_for(std::chrono::seconds(1)) != std::future_status::ready) {
        error_code ec;
        acceptor_.cancel(ec);
      }
    }
    for (auto& s : liveSessions()) net::post(s->executor(), [s] { s->SoftClose(); });
    auto deadline = std::chrono::steady_clock::now() + grace;
    {
      std::unique_lock lk(mu_);
      cv_.wait_until(lk, deadline, [&] { return sessions_.empty(); });
    }
    // Whatever is still open after the grace period is cut off; handlers see their context end.
    baseCancel_.Cancel();
    auto rest = liveSessions();
    auto pending = std::make_shared<std::atomic<size_t>>(rest.size());
    for (auto& s : rest)
      net::post(s->executor(), [s, pending] {
        s->HardClose();
        pending->fetch_sub(1);
      });
    for (int i = 0; i < 100 && pending->load() > 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(2));
    ioStopped_.store(true);
    keep_.clear();
    for (net::io_context* lane : lanes_) lane->stop();
    ioc_.stop();
    for (auto& t : threads_)
      if (t.joinable()) t.join();
    threads_.clear();
    error_code ec;
    acceptor_.close(ec);
  }

  size_t OpenConnections() const override {
    std::lock_guard lk(mu_);
    return sessions_.size();
  }

  void removeSession(uint64_t id) {
    std::lock_guard lk(mu_);
    sessions_.erase(id);
    cv_.notify_all();
  }
  bool stopping() {
    std::lock_guard lk(mu_);
    return stopping_;
  }

  // The session registry comes first: sessions still queued in the io_context are destroyed
  // with it and unregister themselves on the way.
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::map<uint64_t, std::weak_ptr<Session>> sessions_;
  HttpOptions opt_;
  size_t maxConnections_;
  // One io_context per I/O thread (a lane), each connection on one lane for its life: a
  // connection's completions never pass between threads, and no thread wakes another for
  // them (with all threads on one io_context, a small answer cost about 40 % more CPU in
  // hand-offs between threads than the same answer from one thread). The first lane also
  // runs the acceptor; connections are dealt to the lanes in turn.
  // The other lanes come first: the first lane ends before them, since its pending accept
  // holds a socket made for another lane, whose strand belongs to that lane.
  std::vector<std::unique_ptr<net::io_context>> extra_;
  net::io_context ioc_{1};
  std::vector<net::io_context*> lanes_;
  std::vector<net::executor_work_guard<net::io_context::executor_type>> keep_;
  size_t nextLane_ = 0;  // on the first lane only (the acceptor's handler)
  tcp::acceptor acceptor_;
  tcp::endpoint bound_;
  HttpHandler handler_;
  std::atomic<bool> ioStopped_{false};
  core::Context baseCancel_ = core::Context::Background().WithCancel();
  // What a connection's context is between requests: one made here, not one per request.
  core::Context idleContext_ = core::Context::Background();
  WorkerPool pool_;  // after ioc_: destroyed first, so no worker outlives the executor it posts to
  BodyFiles files_;

 private:
  void accept() {
    // The arena of the next connection, which its executor allocates from; given back here
    // unless a session takes it over.
    ArenaHold hold(HandlerMemory::Make());
    net::io_context& lane = *lanes_[nextLane_++ % lanes_.size()];
    IoExecutor ex = net::require(lane.get_executor(), net::execution::allocator(HandlerAllocator<void>(hold.mem)));
    acceptor_.async_accept(net::make_strand(ex), [this, hold = std::move(hold)](error_code ec, Socket socket) mutable {
      if (ec) {
        if (ec == net::error::operation_aborted || !acceptor_.is_open()) return;
        // Out of descriptors and the like: try again shortly instead of spinning.
        auto t = std::make_shared<net::steady_timer>(ioc_, std::chrono::milliseconds(50));
        t->async_wait([this, t](error_code) {
          if (acceptor_.is_open()) accept();
        });
        return;
      }
      std::shared_ptr<Session> s;
      {
        std::lock_guard lk(mu_);
        if (stopping_) return;
        if (sessions_.size() < maxConnections_) {
          s = std::make_shared<Session>(this, std::move(socket), ++nextID_, std::exchange(hold.mem, nullptr));
          sessions_[s->id()] = s;
        }
      }
      // Full: the connection is shed at once, so the reserve of open files stays for storage.
      if (!s) {
        error_code ignore;
        socket.close(ignore);
        return accept();
      }
      s->Begin();
      accept();
    });
  }
  std::vector<std::shared_ptr<Session>> liveSessions() {
    std::vector<std::shared_ptr<Session>> out;
    std::lock_guard lk(mu_);
    for (auto& [id, w] : sessions_)
      if (auto s = w.lock()) out.push_back(std::move(s));
    return out;
  }

  uint64_t nextID_ = 0;
  bool stopping_ = false;
  bool shutdownDone_ = false;
  std::vector<std::thread> threads_;
};

Session::Session(ServerImpl* srv, Socket socket, uint64_t id, HandlerMemory* mem)
    : srv_(srv),
      arena_(mem),
      mem_(mem),
      socket_(std::move(socket)),
      timer_(socket_.get_executor()),
      deadline_(socket_.get_executor()),
      id_(id),
      reqCtx_(srv->idleContext_) {
  error_code ec;
  auto ep = socket_.remote_endpoint(ec);
  if (!ec) {
    auto a = ep.address();
    if (a.is_v6() && a.to_v6().is_v4_mapped()) a = net::ip::make_address_v4(net::ip::v4_mapped, a.to_v6());
    remote_ = a.is_v6() ? fmt::format("[{}]:{}", a.to_string(), ep.port()) : fmt::format("{}:{}", a.to_string(), ep.port());
  }
  socket_.set_option(tcp::no_delay(true), ec);
  // Synchronous peeks and discards in the disconnect watch must never block an I/O thread.
  socket_.non_blocking(true, ec);
}

Session::~Session() { srv_->removeSession(id_); }

void Session::setDeadline(std::chrono::milliseconds d) {
  deadlineAt_ = std::chrono::steady_clock::now() + d;
  // A wait already armed for this time or earlier looks again when it fires.
  if (deadlineArmed_ && deadline_.expiry() <= deadlineAt_) return;
  armDeadline();
}

void Session::armDeadline() {
  deadlineArmed_ = true;
  // A wait armed for later is cancelled here; its completion sees the abort and does nothing.
  deadline_.expires_at(deadlineAt_);
  deadline_.async_wait(bound([self = shared_from_this()](error_code ec) { self->onDeadline(ec); }));
}

void Session::onDeadline(error_code ec) {
  if (ec || closed_) return;
  deadlineArmed_ = false;
  if (deadlineAt_ == std::chrono::steady_clock::time_point::max()) return;
  if (std::chrono::steady_clock::now() >= deadlineAt_) return closeNow();
  armDeadline();  // moved on meanwhile
}

void Session::readHeader() {
  if (softClosing_ || closed_) return closeNow();
  if (!spareReq_ || spareReq_.use_count() != 1) spareReq_ = std::make_shared<HttpRequest>();
  parser_.emplace(*spareReq_);
  parser_->header_limit(static_cast<uint32_t>(srv_->opt_.maxHeaderBytes));
  parser_->body_limit(srv_->opt_.maxBodyBytes);
  setDeadline(srv_->opt_.headerTimeout);
  http::async_read_header(socket_, buf_, *parser_,
                          bound([self = shared_from_this()](error_code ec, size_t) { self->onHeader(ec); }));
}

// A request the parser refused gets an answer instead of a silent close; a client that went
// away or ran out of time gets nothing (status 0: there is nobody to tell, or it is trickling
// bytes). The connections and ParseRequest (what the fuzzer and the tests drive) answer
// through this one map.
struct ParseRefusal {
  int status = 0;
  const char* text = nullptr;
};

ParseRefusal parseRefusal(error_code ec) {
  if (ec == http::error::header_limit) return {431, "request header too large\n"};
  if (ec == http::error::body_limit) return {413, "request body too large\n"};
  if (ec.category() != http::make_error_code(http::error::bad_method).category()) return {};
  if (ec == http::error::end_of_stream || ec == http::error::partial_message || ec == http::error::need_more ||
      ec == http::error::need_buffer)
    return {};
  return {400, "неверный HTTP-запрос\n"};
}

constexpr ParseRefusal kUnsupportedCoding{501, "неподдерживаемый Transfer-Encoding\n"};

void Session::refuse(error_code ec) {
  const ParseRefusal r = parseRefusal(ec);
  if (r.status == 0) return closeNow();
  sendSimple(r.status, r.text, true);
}

void Session::onHeader(error_code ec) {
  if (ec) return refuse(ec);
  if (unsupportedTransferEncoding(*spareReq_)) return sendSimple(kUnsupportedCoding.status, kUnsupportedCoding.text, true);
  if (core::EqualFoldASCII(spareReq_->HeaderView("Expect"), "100-continue")) {
    static const std::string cont = "HTTP/1.1 100 Continue\r\n\r\n";
    net::async_write(socket_, net::buffer(cont), bound([self = shared_from_this()](error_code ec, size_t) {
      if (ec) return self->closeNow();
      self->setDeadline(self->srv_->opt_.bodyTimeout);
      http::async_read(self->socket_, self->buf_, *self->parser_,
                       self->bound([self](error_code ec, size_t) { self->onBody(ec); }));
    }));
    return;
  }
  // A request without a body (most are) is whole already: no read and no body deadline.
  if (parser_->is_done()) return onBody({});
  setDeadline(srv_->opt_.bodyTimeout);
  http::async_read(socket_, buf_, *parser_, bound([self = shared_from_this()](error_code ec, size_t) { self->onBody(ec); }));
}

void Session::onBody(error_code ec) {
  if (ec) return refuse(ec);
  clearDeadline();
  keepAlive_ = parser_->keep_alive();
  parser_.reset();
  finishRequest(*spareReq_);
  spareReq_->remoteAddr.assign(remote_);
  req_ = spareReq_;
  handling_ = true;
  dispatch();
}

void Session::dispatch() {
  std::chrono::milliseconds delay{0};
  if (srv_->opt_.admissionDelay) delay = srv_->opt_.admissionDelay(*req_);
  if (delay.count() > 0) {
    watchDisconnect();
    timer_.expires_after(delay);
    timer_.async_wait(bound([self = shared_from_this()](error_code ec) {
      if (ec || self->closed_) return;
      self->runHandler();
    }));
    return;
  }
  runHandler();
}

void Session::runHandler() {
  auto self = shared_from_this();
  auto req = req_;
  // Answered from memory on this strand: two thread hand-offs and the watch cost more than
  // the answer itself. handlerDone only posts the write, so nothing here waits for the strand.
  if (!watching_ && srv_->opt_.answersAtOnce && srv_->opt_.answersAtOnce(*req)) {
    req->ctx = srv_->baseCancel_;  // over before a disconnect could be seen: only shutdown ends it
    return handle(req);
  }
  reqCtx_ = srv_->baseCancel_.WithCancel();
  req->ctx = reqCtx_;
  if (!watching_) watchDisconnect();
  srv_->pool_.Submit([self, req] {
    if (self->closed_) return;
    self->handle(req);
  });
}

void Session::handle(const std::shared_ptr<HttpRequest>& req) {
  // The last answer's writer is free once nothing holds it but this session (its writes are
  // done): one request at a time reaches this point per connection.
  std::shared_ptr<Writer> w;
  const bool head = req->method == "HEAD";
  if (spareWriter_ && spareWriter_.use_count() == 1) {
    w = spareWriter_;
    w->Reset(head, keepAlive_);
  } else {
    w = std::make_shared<Writer>(this, head, keepAlive_);
    spareWriter_ = w;
  }
  try {
    srv_->handler_(*w, *req);
  } catch (...) {
    if (w->Discard()) {
      w->SetHeader("Content-Type", "text/plain; charset=utf-8");
      w->WriteHeader(500);
      w->Write("internal error\n");
    } else {
      w->failed_ = true;
    }
  }
  handlerDone(w);
}

// From the worker, once the handler has returned.
void Session::handlerDone(std::shared_ptr<Writer> w) {
  if (w->stream_ && !w->failed_) {
    net::post(socket_.get_executor(), bound([self = shared_from_this(), w] { self->startStream(w); }));
    return;
  }
  if (w->failed_ || (w->committed_ && !w->chunked_ && w->sent_ < w->declared_ && !w->head_)) {
    net::post(socket_.get_executor(), bound([self = shared_from_this()] { self->closeNow(); }));
    return;
  }
  if (!w->committed_ && w->shared_) {
    // The pieces are written where they lie; the writer keeps them alive until they are out.
    // A large body goes from its file instead, once the header is out.
    bool keep = w->keepAlive_;
    std::shared_ptr<BodyFile> file = w->head_ ? nullptr : srv_->files_.For(w->shared_);
    // On the strand the connection's own head buffer and gather list are free: one answer is
    // written at a time, and both keep their capacity from one answer to the next.
    auto send = [self = shared_from_this(), w, keep, file] {
      if (self->closed_) return;
      self->answerHead_.clear();
      w->appendHeaderBlock(self->answerHead_, false, w->shared_->Size());
      if (file) {
        net::async_write(self->socket_, net::buffer(self->answerHead_), self->bound([self, keep, file](error_code ec, size_t) {
          if (ec) return self->closeNow();
          self->sendFile(file, 0, keep);
        }));
        return;
      }
      self->answerBufs_.clear();
      self->answerBufs_.push_back(net::buffer(self->answerHead_));
      if (!w->head_)
        for (auto p : w->shared_->Pieces()) self->answerBufs_.push_back(net::buffer(p.data(), p.size()));
      // A view of the kept list: the write would otherwise copy the list into itself.
      std::span<const net::const_buffer> bufs(self->answerBufs_);
      net::async_write(self->socket_, bufs, self->bound([self, w, keep](error_code ec, size_t) {
        if (ec) return self->closeNow();
        // The body's pieces are let go now, not when the writer serves the next answer.
        w->shared_.reset();
        self->afterResponse(keep);
      }));
    };
    // Answered on the strand already: no second trip through the queue.
    if (socket_.get_executor().running_in_this_thread()) send();
    else net::post(socket_.get_executor(), bound(std::move(send)));
    return;
  }
  auto out = std::make_shared<std::vector<std::string>>();
  if (!w->committed_) {
    out->push_back(w->headerBlock(false, w->head_ && !w->GetHeader("Content-Length").empty()
                                             ? std::optional<size_t>()
                                             : std::optional<size_t>(w->body_.size())));
    if (!w->head_) out->push_back(std::move(w->body_));
  } else if (w->chunked_) {
    out->push_back("0\r\n\r\n");
  }
  bool keep = w->keepAlive_;
  net::post(socket_.get_executor(), bound([self = shared_from_this(), out, keep] {
    if (self->closed_) return;
    if (out->empty()) return self->afterResponse(keep);
    std::vector<net::const_buffer> bufs;
    for (auto& s : *out) bufs.push_back(net::buffer(s));
    net::async_write(self->socket_, bufs, self->bound([self, out, keep](error_code ec, size_t) {
      if (ec) return self->closeNow();
      self->afterResponse(keep);
    }));
  }));
}

// On the strand: the rest of a body file, waiting for room in the socket whenever it is full.
void Session::sendFile(std::shared_ptr<BodyFile> file, uint64_t offset, bool keepAlive) {
  if (closed_) return;
  if (!file->SendTo(static_cast<intptr_t>(socket_.native_handle()), &offset)) return closeNow();
  if (offset >= file->Size()) return afterResponse(keepAlive);
  socket_.async_wait(tcp::socket::wait_write, bound([self = shared_from_this(), file, offset, keepAlive](error_code ec) {
    if (ec || self->closed_) return self->closeNow();
    self->sendFile(file, offset, keepAlive);
  }));
}

void Session::afterResponse(bool keepAlive) {
  handling_ = false;
  reqCtx_ = srv_->idleContext_;
  req_.reset();
  if (!keepAlive || softClosing_) {
    error_code ec;
    socket_.shutdown(tcp::socket::shutdown_send, ec);
    return closeNow();
  }
  if (watching_) {
    // The disconnect watch is still pending: cancel it; its completion starts the next read.
    resumeAfterWatch_ = true;
    error_code ec;
    socket_.cancel(ec);
    return;
  }
  readHeader();
}

// While a handler runs, a readable socket with nothing to read means the client has gone: the
// request's context ends so that probes and exports stop early. Pipelined bytes end the watch.
void Session::watchDisconnect() {
  watching_ = true;
  socket_.async_wait(tcp::socket::wait_read, bound([self = shared_from_this()](error_code ec) {
    self->watching_ = false;
    if (self->closed_) return;
    bool resume = std::exchange(self->resumeAfterWatch_, false);
    if (ec) {
      if (resume) self->readHeader();
      else if (self->streaming_) self->closeNow();
      return;
    }
    // Readiness can be stale: the edge that woke this wait may belong to bytes the header read
    // has already taken. Only a peek tells an orderly end (0 bytes) from nothing to read yet.
    error_code aec;
    char probe;
    size_t n = self->socket_.receive(net::buffer(&probe, 1), tcp::socket::message_peek, aec);
    if (aec == net::error::would_block || aec == net::error::try_again) {
      if (resume) return self->readHeader();
      return self->watchDisconnect();
    }
    if (aec || n == 0) {
      self->reqCtx_.Cancel();
      return self->closeNow();
    }
    if (self->streaming_) {
      // A stream reads nothing more; discard what the client sends and keep watching.
      std::array<char, 512> scratch;
      self->socket_.read_some(net::buffer(scratch), aec);
      if (aec && aec != net::error::would_block && aec != net::error::try_again) return self->closeNow();
      return self->watchDisconnect();
    }
    if (resume || !self->handling_) self->readHeader();
  }));
}

void Session::sendSimple(int status, std::string body, bool close) {
  auto msg = std::make_shared<std::string>(statusLine(status) + "Content-Type: text/plain; charset=utf-8\r\n" +
                                           fmt::format("Content-Length: {}\r\nConnection: close\r\n\r\n", body.size()) + body);
  net::async_write(socket_, net::buffer(*msg), [self = shared_from_this(), msg](error_code, size_t) { self->closeNow(); });
}

bool Session::writeBlocking(std::vector<net::const_buffer> bufs) {
  if (closed_ || srv_->ioStopped_) return false;
  auto done = std::make_shared<std::promise<error_code>>();
  auto fut = done->get_future();
  net::post(socket_.get_executor(), bound([self = shared_from_this(), bufs = std::move(bufs), done] {
    if (self->closed_) return done->set_value(net::error::operation_aborted);
    net::async_write(self->socket_, bufs, self->bound([done](error_code ec, size_t) { done->set_value(ec); }));
  }));
  while (fut.wait_for(std::chrono::milliseconds(100)) != std::future_status::ready) {
    if (srv_->ioStopped_) return false;
  }
  return !fut.get();
}

void Session::SoftClose() {
  softClosing_ = true;
  if (streaming_ || !handling_) closeNow();
}

void Session::HardClose() {
  reqCtx_.Cancel();
  closeNow();
}

void Session::closeNow() {
  if (closed_.exchange(true)) return;
  reqCtx_.Cancel();
  error_code ec;
  timer_.cancel();
  deadline_.cancel();
  socket_.close(ec);
  std::vector<std::function<void()>> fns;
  {
    std::lock_guard lk(pushMu_);
    onCloseFired_ = true;
    fns.swap(onClose_);
    pending_.clear();
    first_.reset();
  }
  for (auto& f : fns) f();
}

// ---- event streams ----

void Session::startStream(std::shared_ptr<Writer> w) {
  if (closed_) return;
  if (softClosing_) return closeNow();  // the server began shutting down while the handler ran
  streaming_ = true;
  handling_ = false;
  buf_.clear();
  buf_.shrink_to_fit();
  // A small send buffer: what a client that stopped reading holds of the kernel's memory.
  error_code bufErr;
  socket_.set_option(net::socket_base::send_buffer_size(srv_->opt_.streamSendBuffer), bufErr);
  auto hdr = std::make_shared<std::string>(w->headerBlock(true, std::nullopt));
  writing_ = true;
  setDeadline(srv_->opt_.streamStallLimit);
  net::async_write(socket_, net::buffer(*hdr), bound([self = shared_from_this(), hdr](error_code ec, size_t) {
    self->writing_ = false;
    self->clearDeadline();
    if (ec) return self->closeNow();
    if (!self->watching_) self->watchDisconnect();
    self->armPing();
    self->kickStream();
  }));
}

void Session::armPing() {
  if (closed_) return;
  timer_.expires_after(srv_->opt_.keepAliveInterval);
  timer_.async_wait(bound([self = shared_from_this()](error_code ec) {
    if (ec || self->closed_) return;
    self->pingDue_ = true;
    self->kickStream();
    self->armPing();
  }));
}

void Session::SendFirst(Frame frame) {
  {
    std::lock_guard lk(pushMu_);
    if (onCloseFired_) return;
    first_ = std::move(frame);
  }
  if (!kickPosted_.exchange(true))
    net::post(socket_.get_executor(), bound([self = shared_from_this()] {
      self->kickPosted_ = false;
      self->kickStream();
    }));
}

bool Session::Push(Frame frame) {
  {
    std::lock_guard lk(pushMu_);
    if (onCloseFired_) return false;
    while (pending_.size() >= capacity_) pending_.pop_front();
    pending_.push_back(std::move(frame));
  }
  if (!kickPosted_.exchange(true))
    net::post(socket_.get_executor(), bound([self = shared_from_this()] {
      self->kickPosted_ = false;
      self->kickStream();
    }));
  return true;
}

void Session::SetKeepAlive(Frame frame) {
  std::lock_guard lk(pushMu_);
  pingFrame_ = std::move(frame);
}

void Session::OnClose(std::function<void()> f) {
  {
    std::lock_guard lk(pushMu_);
    if (!onCloseFired_) {
      onClose_.push_back(std::move(f));
      return;
    }
  }
  f();
}

void Session::kickStream() {
  if (!streaming_ || writing_ || closed_) return;
  Frame next;
  {
    std::lock_guard lk(pushMu_);
    if (!firstDone_) {
      if (!first_) return;
      next = std::move(first_);
      firstDone_ = true;
    } else if (!pending_.empty()) {
      next = std::move(pending_.front());
      pending_.pop_front();
    }
  }
  if (!next) {
    if (!pingDue_ || !firstDone_) return;
    pingDue_ = false;
    {
      std::lock_guard lk(pushMu_);
      next = pingFrame_;
    }
    if (!next) next = std::make_shared<const SharedBody>(std::make_shared<const std::string>(srv_->opt_.keepAliveFrame));
  }
  inFlight_ = std::move(next);
  chunkHead_ = fmt::format("{:x}\r\n", inFlight_->Size());
  static const std::string crlf = "\r\n";
  writing_ = true;
  // The frame's pieces go out where they lie: every stream writes from the same buffers.
  gather_.clear();
  gather_.push_back(net::buffer(chunkHead_));
  for (auto p : inFlight_->Pieces()) gather_.push_back(net::buffer(p.data(), p.size()));
  gather_.push_back(net::buffer(crlf));
  // A frame the client does not take within the limit ends the stream (the deadline closes the
  // socket): the frames behind it would wait for ever.
  setDeadline(srv_->opt_.streamStallLimit);
  std::span<const net::const_buffer> bufs(gather_);
  net::async_write(socket_, bufs, bound([self = shared_from_this()](error_code ec, size_t) {
    self->writing_ = false;
    self->clearDeadline();
    self->inFlight_.reset();
    if (ec) return self->closeNow();
    self->kickStream();
  }));
}

}  // namespace

std::string LocalHostName() {
  error_code ec;
  std::string name = net::ip::host_name(ec);
  return ec ? std::string() : name;
}

bool IsIPAddress(const std::string& text) {
  error_code ec;
  net::ip::make_address(text, ec);
  return !ec;
}

ParsedRequest ParseRequest(std::string_view bytes, const HttpOptions& options) {
  ParsedRequest out;
  HttpRequest req;
  RequestReader parser(req);
  parser.header_limit(static_cast<uint32_t>(options.maxHeaderBytes));
  parser.body_limit(options.maxBodyBytes);
  parser.eager(true);
  error_code ec;
  size_t used = 0;
  while (!ec && used < bytes.size() && !parser.is_done()) {
    size_t n = parser.put(net::buffer(bytes.data() + used, bytes.size() - used), ec);
    used += n;
    if (ec == http::error::need_more) {
      ec = {};
      if (n == 0) break;  // the rest is an incomplete piece: what a closed connection leaves
    }
    // A header's end makes the parser stop once; the body follows with the next call.
    if (!ec && parser.is_header_done() && !parser.is_done() && unsupportedTransferEncoding(req)) {
      out.status = kUnsupportedCoding.status;
      out.answer = kUnsupportedCoding.text;
      return out;
    }
  }
  if (!ec && !parser.is_done()) {
    // Nothing at all arrived: a connection closed before it said anything gets no answer (and
    // the parser must not be told of an end it never saw a start of).
    if (!parser.got_some()) return out;
    parser.put_eof(ec);
    if (!ec && !parser.is_done()) ec = http::error::partial_message;
  }
  if (ec) {
    const ParseRefusal r = parseRefusal(ec);
    out.status = r.status;
    if (r.text) out.answer = r.text;
    return out;
  }
  if (unsupportedTransferEncoding(req)) {
    out.status = kUnsupportedCoding.status;
    out.answer = kUnsupportedCoding.text;
    return out;
  }
  finishRequest(req);
  out.request = std::move(req);
  out.consumed = used;
  return out;
}

core::Result<std::unique_ptr<HttpServer>> HttpServer::Listen(const std::string& address, HttpOptions options) {
  auto srv = std::make_unique<ServerImpl>(std::move(options));
  auto st = srv->bind(address);
  if (!st) return st.error();
  return std::unique_ptr<HttpServer>(std::move(srv));
}

}  // namespace pelorix::server
