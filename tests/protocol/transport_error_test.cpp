/*
 * Provokes transport failures and checks both the message shown and the cause beneath it. A small
 * peer on a loopback port accepts one connection and plays a scripted fault, while the HTTP client
 * calls it with a limit of 700 ms. The message must name the host and port, and the cause must
 * begin with the request's method and URL. A failed name lookup is fed in as a curl code instead,
 * and a last table covers how host and port are read from a URL.
 */
#include "protocol/http_client.h"
#include "protocol/transport_error.h"

#include "core/context.h"
#include "core/text.h"

#include <boost/asio.hpp>
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <string>
#include <thread>

using namespace pelorix;
using namespace std::chrono_literals;
namespace net = boost::asio;
using tcp = net::ip::tcp;

namespace {

// A one-connection peer on 127.0.0.1 that does what a failing device does with the request.
class Peer {
 public:
  // Port 0 lets the system pick a free port. The acceptor already listens when the constructor
  // ends, so a client may connect before the thread has reached accept. The thread works on its
  // own copy of behave.
  explicit Peer(std::function<void(tcp::socket&)> behave) : acceptor_(io_, {net::ip::make_address("127.0.0.1"), 0}) {
    port_ = acceptor_.local_endpoint().port();
    thread_ = std::thread([this, behave] {
      boost::system::error_code ec;
      tcp::socket s(io_);
      acceptor_.accept(s, ec);
      if (!ec) behave(s);
    });
  }
  ~Peer() {
    boost::system::error_code ec;
    acceptor_.close(ec);
    // Destroying a thread that is still joinable would end the program. The join also keeps the
    // socket's io_context alive until behave is done, so the timed-out case lasts its full 1.5
    // seconds.
    thread_.join();
  }
  unsigned short Port() const { return port_; }

 private:
  // Declared before the acceptor, which refers to it and must be destroyed first.
  net::io_context io_;
  tcp::acceptor acceptor_;
  unsigned short port_ = 0;
  std::thread thread_;
};

// Takes the request off the socket up to the blank line after the headers. Closing with unread
// input can make TCP send a reset, which would turn an orderly close into another failure.
void readRequest(tcp::socket& s) {
  net::streambuf buf;
  boost::system::error_code ec;
  net::read_until(s, buf, "\r\n\r\n", ec);
}

void resetConnection(tcp::socket& s) {
  // Lingering for zero seconds makes close send a reset instead of the orderly end of a
  // connection.
  s.set_option(net::socket_base::linger(true, 0));
  s.close();
}

unsigned short closedPort() {
  net::io_context io;
  tcp::acceptor a(io, {net::ip::make_address("127.0.0.1"), 0});
  return a.local_endpoint().port();  // closed again when a goes
}

protocol::HTTPResponse get(const std::string& url, std::chrono::milliseconds timeout = 5s) {
  return protocol::DoHTTP(core::Context::Background(), protocol::NewScannerHTTPClient(timeout), "GET", url, "", std::nullopt);
}

}  // namespace

// Each failure a device gives as the office reads it: Russian, with the device's address, and
// the library's own text one level down.
TEST(TransportError, CommonFailuresReadInRussianWithTheAddress) {
  struct Case {
    const char* name;
    std::function<void(tcp::socket&)> behave;  // none: nothing listens
    const char* scheme;
    const char* expect;
    const char* alsoFine = nullptr;  // wine reports a reset after data as the stream's end
  };
  // The sleep of 1500 ms has to exceed the client's 700 ms, or the peer's close would be reported
  // instead of the timeout. Two rows promise 100000 bytes and send 3: a reset and an orderly close
  // after that have different texts.
  const Case cases[] = {
      {"refused", nullptr, "http", "устройство {} не принимает соединение (отказано в подключении или нет связи)"},
      {"timed out", [](tcp::socket& s) { readRequest(s); std::this_thread::sleep_for(1500ms); }, "http",
       "устройство {} не ответило вовремя (истекло время ожидания)"},
      {"reset mid-reply",
       [](tcp::socket& s) {
         readRequest(s);
         net::write(s, net::buffer(std::string("HTTP/1.1 200 OK\r\nContent-Length: 100000\r\n\r\nabc")));
         std::this_thread::sleep_for(100ms);
         resetConnection(s);
       },
       "http", "соединение с устройством {} разорвано", "ответ устройства {} оборвался на середине"},
      {"cut short",
       [](tcp::socket& s) {
         readRequest(s);
         net::write(s, net::buffer(std::string("HTTP/1.1 200 OK\r\nContent-Length: 100000\r\n\r\nabc")));
         s.close();
       },
       "http", "ответ устройства {} оборвался на середине"},
      {"closed without a reply", [](tcp::socket& s) { readRequest(s); s.close(); }, "http",
       "устройство {} закрыло соединение, не ответив"},
      {"TLS to a plain peer",
       [](tcp::socket& s) {
         boost::system::error_code ec;
         char b[512];
         s.read_some(net::buffer(b), ec);
         net::write(s, net::buffer(std::string("HTTP/1.1 400 Bad Request\r\nContent-Length: 0\r\n\r\n")), ec);
         s.close();
       },
       "https", "не удалось установить защищённое соединение (TLS) с устройством {}"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Lives for one row, so its thread is joined before the next row starts. A row without behave
    // has no peer and takes a port that has just been closed.
    std::optional<Peer> peer;
    unsigned short port = c.behave ? (peer.emplace(c.behave), peer->Port()) : closedPort();
    const std::string address = fmt::format("127.0.0.1:{}", port);
    const std::string url = fmt::format("{}://{}/eSCL/ScannerStatus", c.scheme, address);
    protocol::HTTPResponse r = get(url, 700ms);
    ASSERT_TRUE(r.Err);
    const std::string want = fmt::format(fmt::runtime(c.expect), address);
    if (c.alsoFine && r.Err->Message() != want)
      EXPECT_EQ(r.Err->Message(), fmt::format(fmt::runtime(c.alsoFine), address));
    else
      EXPECT_EQ(r.Err->Message(), want);
    ASSERT_NE(r.Err->Cause(), nullptr);
    EXPECT_TRUE(core::HasPrefix(r.Err->Cause()->Message(), "GET " + core::Quote(url) + ": ")) << r.Err->Cause()->Message();
  }
}

TEST(TransportError, NameNotResolvedAndUnmappedCodes) {
  // Resolution is not tried for real here: a name lookup could leave the machine.
  const core::Error cause("GET \"http://mfp.office/\": Could not resolve host: mfp.office");
  // Code 6 has a text of its own, with the cause kept beneath. Code 47 has none, so the cause
  // itself comes back with nothing under it.
  core::Error e = protocol::TransportError(6 /* CURLE_COULDNT_RESOLVE_HOST */, "mfp.office:80", cause);
  EXPECT_EQ(e.Message(), "не удалось найти устройство mfp.office:80: имя не удаётся преобразовать в адрес");
  ASSERT_NE(e.Cause(), nullptr);
  EXPECT_EQ(e.Cause()->Message(), cause.Message());
  core::Error other = protocol::TransportError(47 /* CURLE_TOO_MANY_REDIRECTS */, "a:1", cause);
  EXPECT_EQ(other.Message(), cause.Message());
  EXPECT_EQ(other.Cause(), nullptr);
}

TEST(TransportError, DeviceAddressNamesHostAndPort) {
  // A URL without a port gets that of its scheme, 443 or 80. An IPv6 host keeps its brackets, and
  // text that is no URL comes back unchanged.
  const std::pair<const char*, const char*> cases[] = {
      {"http://127.0.0.1:8080/eSCL", "127.0.0.1:8080"},
      {"https://127.0.0.1/eSCL", "127.0.0.1:443"},
      {"http://127.0.0.1/WSD/DEVICE", "127.0.0.1:80"},
      {"http://[::1]:631/ipp", "[::1]:631"},
      {"nonsense", "nonsense"},
  };
  for (const auto& [url, want] : cases) EXPECT_EQ(protocol::DeviceAddressOf(url), want) << url;
}
