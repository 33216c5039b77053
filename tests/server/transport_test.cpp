// The HTTP transport on its own: event-stream queues under a client that does not read,
// blocking handlers next to quick ones, and the request-header time limit.
#include "hub_fixture.h"

#include "server/body_file.h"
#include "server/http.h"

#include <future>
#include <mutex>
#include <set>
#include <thread>

namespace pelorix::server::testing {
namespace {

std::unique_ptr<HttpServer> listen(HttpOptions opt, HttpHandler h) {
  auto srv = HttpServer::Listen(std::string(kHubHost) + ":0", std::move(opt));
  EXPECT_TRUE(srv.ok());
  if (!srv.ok()) return nullptr;
  (*srv)->Start(std::move(h));
  return std::move(srv.value());
}

std::string url(const HttpServer& s, const std::string& path) {
  return fmt::format("http://{}:{}{}", kHubHost, s.Port(), path);
}

TEST(Transport, FullStreamQueueDropsItsOldestWithoutWaiting) {
  std::promise<std::shared_ptr<EventStream>> opened;
  // Far more than loopback socket buffers hold: the write stays blocked while nobody reads.
  const std::string big(32u << 20, 'x');
  auto srv = listen(HttpOptions{}, [&](ResponseWriter& w, HttpRequest&) {
    w.SetHeader("Content-Type", "text/event-stream");
    auto s = w.StartEventStream(4);
    s->SendFirst(std::make_shared<const std::string>(big));
    opened.set_value(s);
  });
  ASSERT_TRUE(srv);
  SseClient c(srv->Port(), "/events");
  auto stream = opened.get_future().get();
  for (int i = 0; i < 10; ++i) EXPECT_TRUE(stream->Push(std::make_shared<const std::string>(fmt::format("f{}", i))));
  EXPECT_EQ(stream->Pending(), 4u);

  ASSERT_NE(c.Head().find(" 200 "), std::string::npos);
  auto first = c.Next(10s);
  ASSERT_TRUE(first.has_value());
  EXPECT_EQ(first->size(), big.size());
  for (int i = 6; i < 10; ++i) EXPECT_EQ(c.Next().value_or("none"), fmt::format("f{}", i));
  EXPECT_FALSE(c.Next(300ms).has_value()) << "nothing else was kept";
  c.Close();
  EXPECT_TRUE(stream->Push(std::make_shared<const std::string>("late")) || stream->Closed());
  srv->Shutdown(0ms);
  EXPECT_TRUE(stream->Closed());
  EXPECT_FALSE(stream->Push(std::make_shared<const std::string>("later"))) << "an ended stream refuses frames";
}

// A client that stopped reading held its stream, its frames and megabytes of the kernel's
// memory for as long as it kept the connection. A frame it has not taken within the limit ends
// the stream now.
TEST(Transport, AStreamWhoseClientStopsReadingIsClosed) {
  std::promise<std::shared_ptr<EventStream>> opened;
  const std::string big(8u << 20, 'x');
  HttpOptions opt;
  opt.streamStallLimit = 1000ms;
  auto srv = listen(opt, [&](ResponseWriter& w, HttpRequest&) {
    w.SetHeader("Content-Type", "text/event-stream");
    auto s = w.StartEventStream(4);
    s->SendFirst(std::make_shared<const std::string>(big));
    opened.set_value(s);
  });
  ASSERT_TRUE(srv);
  SseClient idle(srv->Port(), "/events");
  auto stream = opened.get_future().get();
  bool closed = false;
  for (int i = 0; i < 100 && !closed; ++i) {
    closed = stream->Closed();
    if (!closed) std::this_thread::sleep_for(100ms);
  }
  EXPECT_TRUE(closed) << "the stream of a client that reads nothing ended";
  stream.reset();
  for (int i = 0; i < 100 && srv->OpenConnections() > 0; ++i) std::this_thread::sleep_for(20ms);
  EXPECT_EQ(srv->OpenConnections(), 0u) << "and its connection with it";
  srv->Shutdown(0ms);
}

// Connections past the limit are closed as soon as they are accepted, so the files they would
// take stay for storage; a place that frees up is taken again.
TEST(Transport, ConnectionsPastTheLimitAreShedAtOnce) {
  HttpOptions opt;
  opt.maxConnections = 5;
  auto srv = listen(opt, [](ResponseWriter& w, HttpRequest&) { w.Write("ok"); });
  ASSERT_TRUE(srv);
  std::vector<std::unique_ptr<RawClient>> idle;
  for (int i = 0; i < 5; ++i) idle.push_back(std::make_unique<RawClient>(srv->Port(), ""));
  for (int i = 0; i < 50 && srv->OpenConnections() < 5; ++i) std::this_thread::sleep_for(20ms);
  ASSERT_EQ(srv->OpenConnections(), 5u);
  RawClient extra(srv->Port(), "GET /x HTTP/1.1\r\nHost: 127.0.4.1\r\n\r\n");
  EXPECT_TRUE(extra.WaitEnd(3s)) << "the sixth connection is closed at once";
  EXPECT_EQ(srv->OpenConnections(), 5u);
  idle.pop_back();
  for (int i = 0; i < 50 && srv->OpenConnections() > 4; ++i) std::this_thread::sleep_for(20ms);
  RawClient again(srv->Port(), "GET /x HTTP/1.1\r\nHost: 127.0.4.1\r\nConnection: close\r\n\r\n");
  EXPECT_NE(again.Head().find(" 200 "), std::string::npos) << "a freed place serves again";
  srv->Shutdown(0ms);
}

TEST(Transport, ABlockedHandlerStallsNoOtherRequest) {
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  std::atomic<int> blocked{0};
  HttpOptions opt;
  opt.ioThreads = 1;  // one I/O thread: a handler running on it would stall everything
  opt.minWorkers = 1;
  auto srv = listen(opt, [&](ResponseWriter& w, HttpRequest& r) {
    if (r.path == "/slow") {
      ++blocked;
      released.wait();
    }
    w.Write("ok");
  });
  ASSERT_TRUE(srv);
  std::vector<std::thread> slow;
  for (int i = 0; i < 8; ++i) slow.emplace_back([&] { Request("GET", url(*srv, "/slow")); });
  for (int i = 0; i < 50; ++i) {
    auto r = Request("GET", url(*srv, "/quick"));
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.body, "ok");
  }
  release.set_value();
  for (auto& t : slow) t.join();
  EXPECT_EQ(blocked.load(), 8);
}

// What the hook says it answers at once runs on the connection's own I/O thread; everything
// else still goes to a worker, however quick.
TEST(Transport, AnswersAtOnceRunOnTheIOThreadOthersOnWorkers) {
  std::mutex mu;
  std::set<std::thread::id> quick, other;
  HttpOptions opt;
  opt.ioThreads = 1;
  opt.minWorkers = 1;
  opt.answersAtOnce = [](const HttpRequest& r) { return r.path == "/quick"; };
  auto srv = listen(opt, [&](ResponseWriter& w, HttpRequest& r) {
    {
      std::lock_guard lk(mu);
      (r.path == "/quick" ? quick : other).insert(std::this_thread::get_id());
    }
    w.Write(r.path);
  });
  ASSERT_TRUE(srv);
  for (int i = 0; i < 10; ++i) {
    EXPECT_EQ(Request("GET", url(*srv, "/quick")).body, "/quick");
    EXPECT_EQ(Request("GET", url(*srv, "/other")).body, "/other");
  }
  // Kept alive: the next request on the connection is read after an answer given at once.
  RawClient two(srv->Port(), "GET /quick HTTP/1.1\r\nHost: x\r\n\r\nGET /quick HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
  EXPECT_EQ(two.Head().rfind("HTTP/1.1 200", 0), 0u);
  EXPECT_NE(two.Head().find("HTTP/1.1 200"), std::string::npos) << "the second answer, after the first body";
  EXPECT_TRUE(two.WaitEnd(5s));
  std::lock_guard lk(mu);
  EXPECT_EQ(quick.size(), 1u) << "one I/O thread";
  for (auto id : quick) EXPECT_EQ(other.count(id), 0u) << "a worker answered a request meant for the I/O thread";
}

// A large shared answer goes from its in-memory file: every byte arrives, the connection is
// kept for the next request, a HEAD gets the length alone, and each body has one file.
TEST(Transport, LargeSharedAnswersArriveWhole) {
  std::string text;
  for (int i = 0; text.size() < 3u << 20; ++i) text += fmt::format("{{\"n\":{}}},", i);
  auto piece = std::make_shared<const std::string>(text);
  auto body = std::make_shared<SharedBody>();
  body->Add(piece, std::string_view(*piece).substr(0, 1000));
  body->Add(piece, std::string_view(*piece).substr(1000));
  std::shared_ptr<const SharedBody> shared = body;
  auto srv = listen(HttpOptions{}, [&](ResponseWriter& w, HttpRequest&) { w.WriteShared(shared); });
  ASSERT_TRUE(srv);
  for (int i = 0; i < 3; ++i) {
    auto r = Request("GET", url(*srv, "/big"));
    ASSERT_EQ(r.status, 200);
    EXPECT_EQ(r.header("content-length"), std::to_string(text.size()));
    EXPECT_TRUE(r.body == text) << "got " << r.body.size() << " bytes of " << text.size();
  }
  auto head = Request("HEAD", url(*srv, "/big"));
  EXPECT_EQ(head.header("content-length"), std::to_string(text.size()));
  EXPECT_EQ(head.body, "");
  RawClient two(srv->Port(), "GET /a HTTP/1.1\r\nHost: x\r\n\r\nGET /b HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
  EXPECT_EQ(two.Head().rfind("HTTP/1.1 200", 0), 0u);
  std::string second = two.Head(10s);  // the first body, then the second answer's header
  EXPECT_EQ(second.find("HTTP/1.1 200"), text.size()) << "the second answer follows the first body";
  EXPECT_TRUE(two.WaitEnd(10s));

  BodyFiles files;
  auto f = files.For(shared);
  if (!f) GTEST_SKIP() << "no in-memory files on this platform";
  EXPECT_EQ(f->Size(), text.size());
  EXPECT_EQ(files.For(shared), f) << "one file per body";
  EXPECT_EQ(files.For(std::make_shared<const SharedBody>(std::make_shared<const std::string>("small"))), nullptr);
}

TEST(Transport, HeaderReadHasATimeLimit) {
  HttpOptions opt;
  EXPECT_EQ(opt.headerTimeout, 10s);
  opt.headerTimeout = 300ms;
  auto srv = listen(opt, [](ResponseWriter& w, HttpRequest&) { w.Write("ok"); });
  ASSERT_TRUE(srv);
  RawClient trickle(srv->Port(), "GET / HTTP/1.1\r\nHost: x\r\n");
  RawClient idle(srv->Port(), "");
  EXPECT_TRUE(trickle.WaitEnd(3s)) << "an unfinished header is cut off";
  EXPECT_TRUE(idle.WaitEnd(3s)) << "a connection that sends nothing is cut off";
  EXPECT_EQ(Request("GET", url(*srv, "/")).body, "ok") << "complete requests are still served";
}

TEST(Transport, LargeAnswersStreamWithTheirLength) {
  const std::string blob(3u << 20, 'b');
  auto srv = listen(HttpOptions{}, [&](ResponseWriter& w, HttpRequest& r) {
    if (r.path == "/sized") w.SetHeader("Content-Length", std::to_string(blob.size()));
    for (size_t off = 0; off < blob.size(); off += 100000) w.Write(std::string_view(blob).substr(off, 100000));
  });
  ASSERT_TRUE(srv);
  auto sized = Request("GET", url(*srv, "/sized"));
  EXPECT_EQ(sized.header("content-length"), std::to_string(blob.size()));
  EXPECT_FALSE(sized.has("transfer-encoding"));
  EXPECT_EQ(sized.body, blob);
  auto chunked = Request("GET", url(*srv, "/chunked"));
  EXPECT_EQ(chunked.header("transfer-encoding"), "chunked");
  EXPECT_EQ(chunked.body, blob);
  auto head = Request("HEAD", url(*srv, "/sized"));
  EXPECT_EQ(head.status, 200);
  EXPECT_EQ(head.body, "");
}

}  // namespace
}  // namespace pelorix::server::testing
