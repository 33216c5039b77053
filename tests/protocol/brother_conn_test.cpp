// The Brother driver's TCP transport on its own, against a loopback peer made here with Asio, so
// the same cases run on Linux and, cross-built, under wine: a refused connection names the
// platform's reason, deadlines end reads and connects, the context and Abort end a pending read
// at once, and bytes written arrive in order.
#include <utility>

#include "protocol/brother_conn.h"

#include <boost/asio.hpp>
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <thread>

using namespace std::chrono_literals;
using namespace pelorix;
using protocol::TcpConn;
namespace net = boost::asio;
using net::ip::tcp;

namespace {

using Clock = std::chrono::steady_clock;

// A listening socket on 127.0.0.1 that accepts one connection and keeps it open until the
// peer goes; what it should send is up to the test.
struct Peer {
  net::io_context ioc;
  tcp::acceptor acceptor{ioc, tcp::endpoint(net::ip::make_address_v4("127.0.0.1"), 0)};
  tcp::socket sock{ioc};
  int Port() const { return acceptor.local_endpoint().port(); }
  void Accept() { acceptor.accept(sock); }
};

// A Cyrillic letter in UTF-8 (a lead byte D0/D1 and a continuation byte), which text in a
// Windows ANSI code page (cp1251 gives D1 EE for "Со") does not have.
bool hasUTF8Cyrillic(const std::string& s) {
  for (size_t i = 0; i + 1 < s.size(); ++i) {
    auto a = static_cast<unsigned char>(s[i]), b = static_cast<unsigned char>(s[i + 1]);
    if ((a == 0xD0 || a == 0xD1) && (b & 0xC0) == 0x80) return true;
  }
  return false;
}

long msSince(Clock::time_point t) {
  return static_cast<long>(std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - t).count());
}

}  // namespace

TEST(TcpConn, RefusedConnectionCarriesThePlatformReason) {
  int port;
  {
    Peer p;
    port = p.Port();
  }  // closed again: nothing listens there now
  auto c = TcpConn::Dial(core::Context::Background(), "127.0.0.1", port, 5s);
  ASSERT_FALSE(c);
  const std::string& m = c.error().Message();
  EXPECT_EQ(m.rfind("dial tcp 127.0.0.1:" + std::to_string(port) + ": connect: ", 0), 0u) << m;
  EXPECT_EQ(m.find("Success"), std::string::npos) << m;
  EXPECT_GT(m.size(), std::string("dial tcp 127.0.0.1:1: connect: ").size()) << m;
  EXPECT_FALSE(protocol::IsTimeout(c.error()));
  // Under a Russian system language the platform's reason is Russian, and UTF-8 (the Windows
  // suites run once more under wine with a Russian locale and this variable set).
  if (const char* v = std::getenv("PELORIX_EXPECT_RUSSIAN_ERRORS"); v && std::string(v) == "1")
    EXPECT_TRUE(hasUTF8Cyrillic(m)) << m;
}

TEST(TcpConn, CancelledContextEndsTheDial) {
  auto ctx = core::Context::Background().WithCancel();
  ctx.Cancel();
  Peer p;
  auto c = TcpConn::Dial(ctx, "127.0.0.1", p.Port(), 5s);
  ASSERT_FALSE(c);
  EXPECT_TRUE(c.error().Is(core::ErrorKind::Canceled)) << c.error().Message();
}

TEST(TcpConn, ReadDeadlineEndsASilentReadAndTheConnectionStaysUsable) {
  Peer p;
  auto c = TcpConn::Dial(core::Context::Background(), "127.0.0.1", p.Port(), 5s);
  ASSERT_TRUE(c) << c.error().Message();
  p.Accept();
  char buf[16];
  auto start = Clock::now();
  (*c)->SetReadDeadline(Clock::now() + 200ms);
  auto r = (*c)->Read(buf, sizeof buf);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(), "read tcp: i/o timeout");
  EXPECT_TRUE(protocol::IsTimeout(r.error()));
  EXPECT_GE(msSince(start), 190);
  EXPECT_LT(msSince(start), 2000);

  // After a timed-out read the next one still gets the bytes, in order, and EOF at the end.
  net::write(p.sock, net::buffer(std::string("+OK 200\r\n")));
  (*c)->SetReadDeadline(Clock::now() + 2s);
  protocol::BufReader rd(**c, 4);
  std::string got;
  ASSERT_TRUE(rd.ReadFullAppend(got, 9));
  EXPECT_EQ(got, "+OK 200\r\n");
  ASSERT_TRUE((*c)->Write("\x1bQ\n"));
  char back[3];
  net::read(p.sock, net::buffer(back, 3));
  EXPECT_EQ(std::string(back, 3), "\x1bQ\n");
  p.sock.close();
  auto end = (*c)->Read(buf, sizeof buf);
  ASSERT_FALSE(end);
  EXPECT_TRUE(protocol::IsEOF(end.error())) << end.error().Message();
}

TEST(TcpConn, AbortFromAnotherThreadEndsAPendingReadAtOnceAndSendsItsLastWords) {
  Peer p;
  auto c = TcpConn::Dial(core::Context::Background(), "127.0.0.1", p.Port(), 5s);
  ASSERT_TRUE(c) << c.error().Message();
  p.Accept();
  TcpConn* raw = c->get();
  std::thread aborter([raw] {
    std::this_thread::sleep_for(150ms);
    raw->Abort("\x1bR\x80");
  });
  char buf[16];
  auto start = Clock::now();
  auto r = raw->Read(buf, sizeof buf);  // no deadline: only Abort can end it
  long took = msSince(start);
  aborter.join();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(), protocol::kErrClosed);
  EXPECT_LT(took, 900) << "a pending read waits for its next one-second slice instead of ending at once";
  char words[3];
  net::read(p.sock, net::buffer(words, 3));
  EXPECT_EQ(std::string(words, 3), "\x1bR\x80");
  EXPECT_FALSE(raw->Write("x"));  // every later operation fails too
}
