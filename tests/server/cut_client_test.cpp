// The transport on its own, in a process that leaves SIGPIPE at its default: a client that
// hangs up in the middle of a large answer costs that connection only. Every way a body
// leaves is cut: a shared body (sent from its in-memory file where the platform has one), a
// body written piece by piece as an export writes it, and an event stream's frame. Runs under
// wine as well, with the same client.
#include <utility>

#include "server/http.h"

#include <gtest/gtest.h>

#include <boost/asio.hpp>

#include <fmt/format.h>

#include <chrono>
#include <csignal>
#include <memory>
#include <string>
#include <thread>

namespace pelorix::server {
namespace {

namespace net = boost::asio;
using tcp = net::ip::tcp;
using namespace std::chrono_literals;

constexpr char kHost[] = "127.0.4.3";
constexpr size_t kBig = 8u << 20;

std::string bigText() {
  std::string s;
  s.reserve(kBig + 64);
  for (int i = 0; s.size() < kBig; ++i) s += fmt::format("{{\"n\":{}}},", i);
  return s;
}

// Sends the request, reads about `keep` bytes and hangs up with a reset, as a closed tab does
// when its receive buffer still holds data. Returns what arrived.
std::string cutAfter(int port, const std::string& request, size_t keep) {
  net::io_context io;
  tcp::socket s(io);
  boost::system::error_code ec;
  s.open(tcp::v4(), ec);
  s.set_option(net::socket_base::receive_buffer_size(16 << 10), ec);
  s.connect({net::ip::make_address(kHost), static_cast<unsigned short>(port)}, ec);
  if (ec) return {};
  net::write(s, net::buffer(request), ec);
  std::string got;
  char buf[4096];
  while (!ec && got.size() < keep) {
    size_t n = s.read_some(net::buffer(buf), ec);
    got.append(buf, n);
  }
  s.set_option(net::socket_base::linger(true, 0), ec);
  s.close(ec);
  return got;
}

std::string fetch(int port, const std::string& path) {
  net::io_context io;
  tcp::socket s(io);
  boost::system::error_code ec;
  s.connect({net::ip::make_address(kHost), static_cast<unsigned short>(port)}, ec);
  if (ec) return {};
  std::string req = "GET " + path + " HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n";
  net::write(s, net::buffer(req), ec);
  std::string answer;
  net::read(s, net::dynamic_buffer(answer), ec);
  return answer;
}

TEST(CutClient, HangingUpMidBodyCostsOnlyThatConnection) {
#ifdef SIGPIPE
  std::signal(SIGPIPE, SIG_DFL);  // whatever the runner left: the transport must not need it
#endif
  auto text = std::make_shared<const std::string>(bigText());
  auto shared = std::make_shared<const SharedBody>(text);
  auto srv = HttpServer::Listen(std::string(kHost) + ":0", HttpOptions{});
  ASSERT_TRUE(srv.ok());
  auto& server = *srv.value();
  server.Start([&](ResponseWriter& w, HttpRequest& r) {
    if (r.path == "/shared") {
      w.WriteShared(shared);
    } else if (r.path == "/pieces") {
      // An export's way: the body leaves as it is made, chunked, each write waiting for room.
      for (size_t at = 0; at < text->size(); at += 64u << 10)
        if (!w.Write(std::string_view(*text).substr(at, 64u << 10))) return;
    } else if (r.path == "/events") {
      w.SetHeader("Content-Type", "text/event-stream");
      if (auto s = w.StartEventStream(4)) s->SendFirst(shared);
    } else {
      w.Write("ok");
    }
  });
  const int port = server.Port();
  for (const char* path : {"/shared", "/pieces", "/events"}) {
    SCOPED_TRACE(path);
    for (int i = 0; i < 12; ++i) {
      std::string got = cutAfter(port, fmt::format("GET {} HTTP/1.1\r\nHost: x\r\n\r\n", path), 1000 + size_t(i) * 9000);
      EXPECT_EQ(got.rfind("HTTP/1.1 200", 0), 0u) << got.substr(0, 100);
    }
    std::string again = fetch(port, "/other");
    EXPECT_EQ(again.rfind("HTTP/1.1 200", 0), 0u) << again.substr(0, 100);
    EXPECT_TRUE(again.ends_with("ok"));
  }
  // Whole answers still arrive whole after all that.
  std::string whole = fetch(port, "/shared");
  EXPECT_TRUE(whole.ends_with(*text)) << whole.size();
  server.Shutdown(0ms);
}

}  // namespace
}  // namespace pelorix::server
