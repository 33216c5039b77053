/*
 * Runs a handler behind HTTP, or HTTPS with a certificate made at start, and can spoil the answers
 * on request. Start() binds the port and launches an accept thread, which gives each connection a
 * thread of its own. That thread reads one request, calls the handler and writes the Response as
 * its mode asks: whole, cut short, streamed, held open or dropped. Handlers therefore run
 * concurrently and must do their own locking. Stop() sets stopping_, shuts the sockets down to
 * wake blocked threads, and joins them.
 */
#include "devsim/http_server.h"

#include <utility>

#include <boost/asio.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <fmt/format.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <poll.h>
#include <sys/socket.h>

#include <atomic>
#include <list>
#include <mutex>
#include <sstream>
#include <thread>

namespace pelorix::devsim {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = net::ip::tcp;

// Creates a P-256 key and a certificate signed with it, and returns both as PEM text. The key is
// written without encryption, so it can be loaded with no passphrase.
core::Result<SelfSignedCert> MakeSelfSignedCert(const std::string& commonName) {
  EVP_PKEY* key = EVP_EC_gen("P-256");
  if (!key) return core::Error("cannot generate a key");
  X509* x = X509_new();
  // The version field counts from zero, so 2 means X.509 v3.
  X509_set_version(x, 2);
  ASN1_INTEGER_set(X509_get_serialNumber(x), 1);
  // Validity starts an hour in the past, which tolerates a client whose clock runs slightly
  // behind, and ends 365 days from now.
  X509_gmtime_adj(X509_getm_notBefore(x), -3600);
  X509_gmtime_adj(X509_getm_notAfter(x), 3600L * 24 * 365);
  X509_set_pubkey(x, key);
  X509_NAME* name = X509_get_subject_name(x);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>(commonName.c_str()), -1,
                             -1, 0);
  // Issuer and subject are the same name, which makes the certificate self-signed. Signing has to
  // come last because the signature covers all the fields set before it.
  X509_set_issuer_name(x, name);
  X509_sign(x, key, EVP_sha256());
  auto toPEM = [](auto write) {
    BIO* bio = BIO_new(BIO_s_mem());
    write(bio);
    char* data = nullptr;
    long n = BIO_get_mem_data(bio, &data);
    // The pointer refers to memory owned by the BIO, so the text is copied out before BIO_free.
    std::string s(data, static_cast<size_t>(n));
    BIO_free(bio);
    return s;
  };
  SelfSignedCert out;
  out.CertPEM = toPEM([&](BIO* b) { PEM_write_bio_X509(b, x); });
  out.KeyPEM = toPEM([&](BIO* b) { PEM_write_bio_PrivateKey(b, key, nullptr, nullptr, 0, nullptr, nullptr); });
  X509_free(x);
  EVP_PKEY_free(key);
  return out;
}

namespace {

// Waits until the peer closes the connection or the server stops.
void holdUntilClosed(int fd, const std::atomic<bool>& stopping) {
  while (!stopping) {
    // The 100 ms timeout bounds how long a set stopping flag can go unnoticed. POLLRDHUP reports
    // that the peer has closed its sending side.
    pollfd p{fd, POLLIN | POLLRDHUP, 0};
    int rc = ::poll(&p, 1, 100);
    if (rc < 0 && errno != EINTR) return;
    if (rc > 0) {
      if (p.revents & (POLLRDHUP | POLLHUP | POLLERR | POLLNVAL)) return;
      char c;
      // A peek that returns 0 means end of stream. Otherwise the bytes are read away below, as
      // poll would return at once for them every time and the loop would spin.
      if (::recv(fd, &c, 1, MSG_PEEK | MSG_DONTWAIT) == 0) return;
      // Stray bytes from the client: drain them and keep holding.
      char buf[512];
      (void)::recv(fd, buf, sizeof buf, MSG_DONTWAIT);
    }
  }
}

class ServerImpl : public HTTPServer {
 public:
  ServerImpl(Handler h) : handler_(std::move(h)), acceptor_(ioc_) {}
  ~ServerImpl() override { Stop(); }

  // Binds and listens, then prepares TLS, and starts the accept thread last, because connection
  // threads read ssl_ without a lock. Each socket step runs only if the one before left ec clear,
  // so the message reports the first failure.
  core::Status Listen(const std::string& address, uint16_t port, bool tls) {
    boost::system::error_code ec;
    auto addr = net::ip::make_address(address, ec);
    if (ec) return core::Errorf("bad address {}: {}", address, ec.message());
    tcp::endpoint ep(addr, port);
    acceptor_.open(ep.protocol(), ec);
    if (!ec) acceptor_.set_option(net::socket_base::reuse_address(true), ec);
    if (!ec) acceptor_.bind(ep, ec);
    if (!ec) acceptor_.listen(64, ec);
    if (ec) return core::Errorf("listen {}:{}: {}", address, port, ec.message());
    // Read back from the socket, so asking for port 0 yields the port the system picked.
    port_ = acceptor_.local_endpoint().port();
    if (tls) {
      auto cert = MakeSelfSignedCert(address);
      if (!cert.ok()) return cert.error();
      ssl_ = std::make_unique<net::ssl::context>(net::ssl::context::tls_server);
      ssl_->use_certificate_chain(net::buffer(cert->CertPEM), ec);
      if (!ec) ssl_->use_private_key(net::buffer(cert->KeyPEM), net::ssl::context::pem, ec);
      if (ec) return core::Errorf("tls: {}", ec.message());
    }
    acceptThread_ = std::thread([this] { acceptLoop(); });
    return core::OK();
  }

  uint16_t Port() const override { return port_; }

  void Stop() override {
    // Only the first call does the work; the destructor's call after an explicit Stop() returns
    // here.
    if (stopping_.exchange(true)) return;
    ::shutdown(acceptor_.native_handle(), SHUT_RDWR);
    // Once the accept thread has ended, no connection can be added, so the list taken below is
    // complete.
    if (acceptThread_.joinable()) acceptThread_.join();
    boost::system::error_code ec;
    acceptor_.close(ec);
    std::list<Conn> conns;
    {
      std::lock_guard<std::mutex> lk(mu_);
      for (auto& c : conns_) ::shutdown(c.fd, SHUT_RDWR);
      conns.splice(conns.end(), conns_);
    }
    // Joining waits for a handler that is still running, so a slow one, such as a simulated page
    // delay, holds up Stop() for that long.
    for (auto& c : conns)
      if (c.thread.joinable()) c.thread.join();
  }

 private:
  // The socket lives as long as its entry, so the descriptor Stop() shuts down is never one
  // the system has already handed to someone else.
  struct Conn {
    std::shared_ptr<tcp::socket> sock;
    int fd = -1;
    std::thread thread;
    std::shared_ptr<std::atomic<bool>> done = std::make_shared<std::atomic<bool>>(false);
  };

  // Joins and removes finished connections; the caller must hold mu_. Because done is the last
  // thing a thread sets, the join is short. A finished entry keeps its descriptor until the next
  // accept or Stop().
  void reapLocked() {
    for (auto it = conns_.begin(); it != conns_.end();) {
      if (*it->done) {
        it->thread.join();
        it = conns_.erase(it);
      } else {
        ++it;
      }
    }
  }

  void acceptLoop() {
    while (!stopping_) {
      boost::system::error_code ec;
      tcp::socket sock(ioc_);
      acceptor_.accept(sock, ec);
      if (ec) {
        if (stopping_) return;
        // Pauses so that a lasting accept error, such as running out of descriptors, does not turn
        // the loop into a busy spin.
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
        continue;
      }
      std::lock_guard<std::mutex> lk(mu_);
      reapLocked();
      if (stopping_) return;
      conns_.emplace_back();
      Conn& c = conns_.back();
      c.sock = std::make_shared<tcp::socket>(std::move(sock));
      c.fd = c.sock->native_handle();
      auto done = c.done;
      // The thread holds its own references to the socket and the flag and never touches the list
      // entry, so it does not depend on where that entry lives.
      c.thread = std::thread([this, s = c.sock, done] {
        serve(*s);
        *done = true;
      });
    }
  }

  template <class Stream>
  void exchange(Stream& stream, int fd) {
    beast::flat_buffer buf;
    http::request_parser<http::string_body> parser;
    // Limits a request body to 64 MiB; a larger one makes the read fail and the connection ends
    // without an answer.
    parser.body_limit(64u << 20);
    boost::system::error_code ec;
    http::read(stream, buf, parser, ec);
    if (ec) return;
    auto& req = parser.get();
    Request r;
    r.Method = std::string(req.method_string());
    r.Target = std::string(req.target());
    r.Path = r.Target.substr(0, r.Target.find('?'));
    for (const auto& f : req) {
      std::string n(f.name_string());
      // Names are stored in lower case because HTTP header names are case-insensitive, so lookups
      // must use lower case too.
      for (auto& ch : n) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
      r.Headers.emplace(std::move(n), std::string(f.value()));
    }
    r.Body = std::move(req.body());
    Response out = handler_(r);
    if (out.How == Response::Mode::Hang) {
      holdUntilClosed(fd, stopping_);
      return;
    }
    if (out.How == Response::Mode::Drop) return;
    if (out.How == Response::Mode::Stream) {
      writeStream(stream, out);
      return;
    }
    http::response<http::string_body> res{static_cast<http::status>(out.Status), 11};
    res.set(http::field::server, "pelorix-devsim");
    for (const auto& [n, v] : out.Headers) res.set(n, v);
    res.body() = std::move(out.Body);
    res.keep_alive(false);
    // Sets Content-Length from the complete body, so it has to follow the body assignment. A cut
    // answer keeps this length and thus promises more than it sends.
    res.prepare_payload();
    if (out.How == Response::Mode::CutAndDrop || out.How == Response::Mode::CutAndHang) {
      writeCut(stream, res, out.CutAfter);
      if (out.How == Response::Mode::CutAndHang) holdUntilClosed(fd, stopping_);
      return;
    }
    http::write(stream, res, ec);
  }

  // Without a length when it has no end: the body then runs until the connection closes.
  template <class Stream>
  void writeStream(Stream& stream, const Response& out) {
    std::string head = fmt::format("HTTP/1.1 {} OK\r\nServer: pelorix-devsim\r\nConnection: close\r\n", out.Status);
    for (const auto& [n, v] : out.Headers) head += n + ": " + v + "\r\n";
    if (out.StreamBytes > 0) head += fmt::format("Content-Length: {}\r\n", out.StreamBytes);
    head += "\r\n";
    boost::system::error_code ec;
    net::write(stream, net::buffer(head), ec);
    uint64_t left = out.StreamBytes > 0 ? out.StreamBytes : UINT64_MAX;
    // The page goes out first and filler makes up the rest. For 1048576 bytes in total and a page
    // of 300000, 748576 filler bytes follow; a page longer than the total is truncated to it.
    std::string_view first = std::string_view(out.Body).substr(0, size_t(std::min<uint64_t>(left, out.Body.size())));
    net::write(stream, net::buffer(first.data(), first.size()), ec);
    left -= first.size();
    std::string filler(1 << 20, '\0');
    for (size_t i = 0; i < filler.size(); i++) filler[i] = char((i * 131) >> 7);
    // Without a length, left starts at UINT64_MAX, so in practice the loop ends when the client
    // disconnects and the write fails, or when the server stops.
    while (!ec && left > 0 && !stopping_) {
      const size_t n = size_t(std::min<uint64_t>(left, filler.size()));
      net::write(stream, net::buffer(filler.data(), n), ec);
      left -= n;
    }
  }

  // The head and the first `bodyBytes` bytes of the body, nothing more.
  template <class Stream>
  static void writeCut(Stream& stream, const http::response<http::string_body>& res, size_t bodyBytes) {
    std::ostringstream head;
    // Writes only the status line and headers; the body is appended by hand to control how much of
    // it is sent.
    head << res.base();
    std::string wire = head.str();
    wire.append(res.body(), 0, std::min(bodyBytes, res.body().size()));
    boost::system::error_code ec;
    net::write(stream, net::buffer(wire), ec);
  }

  void serve(tcp::socket& sock) {
    int fd = sock.native_handle();
    if (ssl_) {
      // The TLS stream only refers to sock, which stays owned by the connection entry and its
      // thread.
      net::ssl::stream<tcp::socket&> stream(sock, *ssl_);
      boost::system::error_code ec;
      stream.handshake(net::ssl::stream_base::server, ec);
      if (ec) return;
      exchange(stream, fd);
      stream.shutdown(ec);
    } else {
      exchange(sock, fd);
      boost::system::error_code ec;
      sock.shutdown(tcp::socket::shutdown_send, ec);
      // Let the client read the reply before the close resets the connection.
      char drain[256];
      pollfd p{fd, POLLIN, 0};
      // Closing a socket with unread input can reset the connection and lose the reply. Up to 20
      // rounds read what is left, and 50 ms of silence or the client's close ends the wait early.
      for (int i = 0; i < 20 && ::poll(&p, 1, 50) > 0; ++i)
        if (::recv(fd, drain, sizeof drain, MSG_DONTWAIT) <= 0) break;
    }
  }

  Handler handler_;
  // Declared before acceptor_, which is constructed from it. It is never run, as all socket calls
  // here are blocking ones.
  net::io_context ioc_;
  tcp::acceptor acceptor_;
  std::unique_ptr<net::ssl::context> ssl_;
  uint16_t port_ = 0;
  std::atomic<bool> stopping_{false};
  std::thread acceptThread_;
  std::mutex mu_;
  std::list<Conn> conns_;
};

}  // namespace

// The server is already accepting when this returns, so the handler may be called before the
// caller has stored the result.
core::Result<std::unique_ptr<HTTPServer>> HTTPServer::Start(const std::string& address, uint16_t port, bool tls,
                                                            Handler handler) {
  auto s = std::make_unique<ServerImpl>(std::move(handler));
  if (auto st = s->Listen(address, port, tls); !st.ok()) return st.error();
  return std::unique_ptr<HTTPServer>(std::move(s));
}

}  // namespace pelorix::devsim
