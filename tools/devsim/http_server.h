// The small HTTP/1.1 server every simulated device runs on: one thread per connection, one
// request per connection, optional TLS with a self-signed certificate made at start. Kept
// behind this narrow interface so that only one file compiles Beast.
#pragma once

#include "core/error.h"

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace pelorix::devsim {

struct Request {
  std::string Method;
  std::string Target;                          // as sent, query included
  std::string Path;                            // target without the query
  std::map<std::string, std::string> Headers;  // lower-case names
  std::string Body;
  std::chrono::steady_clock::time_point Received;  // set when the device's log takes it
  std::string Header(const std::string& lowerName) const {
    auto it = Headers.find(lowerName);
    return it == Headers.end() ? std::string() : it->second;
  }
};

struct Response {
  enum class Mode {
    Reply,  // send the reply
    Hang,   // never answer: hold the connection until the client gives up or the server stops
    Drop,   // close the connection without a reply
    // The reply with its full Content-Length, but only the first CutAfter bytes of its body;
    // then the connection is closed (CutAndDrop) or held open with nothing more (CutAndHang).
    CutAndDrop,
    CutAndHang,
    // The body followed by generated filler up to StreamBytes in all (0: until the client
    // closes the connection), written as it goes and never held: a device that streams a huge
    // or endless page.
    Stream,
  };
  int Status = 200;
  std::vector<std::pair<std::string, std::string>> Headers;
  std::string Body;
  Mode How = Mode::Reply;
  size_t CutAfter = 0;
  uint64_t StreamBytes = 0;

  static Response Hang() {
    Response r;
    r.How = Mode::Hang;
    return r;
  }
  static Response Drop() {
    Response r;
    r.How = Mode::Drop;
    return r;
  }
  // This reply broken off half way through its body, as a device that resets or freezes mid-page.
  Response CutHalfWay(Mode how) && {
    How = how;
    CutAfter = Body.size() / 2;
    return std::move(*this);
  }
};

using Handler = std::function<Response(const Request&)>;

class HTTPServer {
 public:
  // port 0 picks a free port. tls serves https with a fresh self-signed certificate.
  static core::Result<std::unique_ptr<HTTPServer>> Start(const std::string& address, uint16_t port, bool tls,
                                                         Handler handler);
  virtual ~HTTPServer() = default;
  virtual uint16_t Port() const = 0;
  // Closes the listener and every connection (hanging ones included) and joins the threads.
  virtual void Stop() = 0;
};

// A self-signed certificate and key in PEM, made with OpenSSL.
struct SelfSignedCert {
  std::string CertPEM;
  std::string KeyPEM;
};
core::Result<SelfSignedCert> MakeSelfSignedCert(const std::string& commonName);

}  // namespace pelorix::devsim
