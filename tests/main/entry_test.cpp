/*
 * Covers the steps from a listen address to the address a browser opens: finding the port, adding
 * the user's name to the query and probing for a hub that already answers. The address cases are
 * plain string checks. The environment case changes process-wide variables, so the order of its
 * steps matters, and the probe case talks to a small server on its own thread.
 */
#include "main/entry.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <thread>

using namespace pelorix::hubmain;

// Whatever gives no usable port falls back to 8787: no colon, text, zero, a negative number, or
// several colons without brackets.
TEST(Entry, PortFromListenAddress) {
  struct Case {
    const char* addr;
    int want;
  } cases[] = {{"8080", 8787}, {":9000", 9000}, {"0.0.0.0:8787", 8787}, {"127.0.0.1:1234", 1234},
               {"[::1]:9001", 9001}, {"", 8787}, {"host:abc", 8787}, {"host:0", 8787}, {"host:-5", 8787},
               {"::1:80", 8787}, {" :7000 ", 7000}};
  for (auto c : cases) EXPECT_EQ(portFromListenAddr(c.addr), c.want) << c.addr;
}

TEST(Entry, ListenOptionWinsOverConfig) {
  EXPECT_EQ(detectConfiguredPort("/nonexistent/dir/for/test", ":9100"), 9100);
}

// Adding the name rewrites the query with its keys sorted, a space as + and other letters as
// percent-encoded UTF-8. A filled user parameter wins, an empty one is replaced, and the fragment
// stays last.
TEST(Entry, AppendUserQuery) {
  EXPECT_EQ(appendUserQueryFor("http://127.0.0.1:8787", "ivanov"), "http://127.0.0.1:8787?user=ivanov");
  EXPECT_EQ(appendUserQueryFor("http://h:1/?b=2&a=1", "Пётр Иванов"),
            "http://h:1/?a=1&b=2&user=%D0%9F%D1%91%D1%82%D1%80+%D0%98%D0%B2%D0%B0%D0%BD%D0%BE%D0%B2");
  EXPECT_EQ(appendUserQueryFor("http://h:1/?user=anna", "ivanov"), "http://h:1/?user=anna");
  EXPECT_EQ(appendUserQueryFor("http://h:1/?user=", "ivanov"), "http://h:1/?user=ivanov");
  EXPECT_EQ(appendUserQueryFor("http://h:1/#x", "a b"), "http://h:1/?user=a+b#x");
  EXPECT_EQ(appendUserQueryFor("http://h:1", ""), "http://h:1");
}

TEST(Entry, CurrentUserFromEnvironment) {
  setenv("USERNAME", "  ivanov ", 1);
  EXPECT_EQ(currentOSUser(), "ivanov");
  setenv("USERNAME", "   ", 1);
  EXPECT_EQ(appendUserQuery("http://h:1"), "http://h:1");
  // USERNAME has to go first, since USER is expected to count only without it.
  unsetenv("USERNAME");
  setenv("USER", "petrov", 1);
  EXPECT_EQ(currentOSUser(), "petrov");
}

namespace {
// A one-shot HTTP responder on 127.0.0.1 with an ephemeral port.
struct OneShotServer {
  int fd = -1;
  int port = 0;
  std::thread t;
  explicit OneShotServer(std::string reply, int delayMs = 0) {
    fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    listen(fd, 4);
    socklen_t len = sizeof a;
    // The socket was bound to port 0, so the kernel's choice must be read back. Listening starts
    // before the thread does, so an early client waits in the queue.
    getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    port = ntohs(a.sin_port);
    t = std::thread([this, reply, delayMs] {
      int c = accept(fd, nullptr, nullptr);
      if (c < 0) return;
      char buf[2048];
      (void)read(c, buf, sizeof buf);
      std::this_thread::sleep_for(std::chrono::milliseconds(delayMs));
      (void)write(c, reply.data(), reply.size());
      close(c);
    });
  }
  ~OneShotServer() {
    // Shutting the socket down wakes an accept that is still waiting; without it the join below
    // could block forever when no client came.
    shutdown(fd, SHUT_RDWR);
    close(fd);
    t.join();
  }
};
}  // namespace

TEST(Entry, ProbeRunningHub) {
  {
    OneShotServer ok("HTTP/1.1 200 OK\r\nContent-Length: 2\r\nConnection: close\r\n\r\n{}");
    auto r = probeRunningLocalHub(ok.port);
    ASSERT_TRUE(r);
    EXPECT_EQ(*r, "http://127.0.0.1:" + std::to_string(ok.port));
  }
  {
    OneShotServer notFound("HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
    EXPECT_FALSE(probeRunningLocalHub(notFound.port));
  }
  {
    OneShotServer slow("HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n", 1500);
    auto start = std::chrono::steady_clock::now();
    EXPECT_FALSE(probeRunningLocalHub(slow.port));
    // Measured while the server is still alive, because its destructor waits out the rest of the
    // 1500 ms delay.
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(1200));
  }
}
