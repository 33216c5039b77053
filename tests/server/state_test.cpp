/*
 * Checks the hub's state JSON along three paths: the answer of GET /api/state, the frames pushed
 * on /api/events, and the encoder's bytes against the generic JSON writer. The stream tests read a
 * stream's first frame before they change anything, so a later frame with the new value must come
 * from that change. Waiting is done with bounded reads or polls, because frames and disconnects
 * reach the other side asynchronously. The encoder tests need no hub and call the encoding
 * functions directly.
 */
#include "hub_fixture.h"

#include "core/json.h"

#include <thread>

namespace pelorix::server::testing {
namespace {

TEST(State, FreshHubSnapshotHasTheGoldenShape) {
  Hub hub;
  hub.server->SetRuntimeMode("Локальный хаб");
  auto r = hub.Get("/api/state");
  ASSERT_EQ(r.status, 200);
  EXPECT_EQ(r.header("content-type"), "application/json; charset=utf-8");
  EXPECT_EQ(r.header("cache-control"), "no-store");
  ASSERT_FALSE(r.body.empty());
  EXPECT_NE(r.body.back(), '\n');
  auto j = core::ParseJson(r.body);
  ASSERT_TRUE(j.ok());
  // The log lines and the port differ from run to run, so both are taken from the running hub and
  // spliced into the expected text. The comparison therefore pins everything but the content of
  // the logs.
  std::string logs = core::DumpCompact((*j)["logs"]);
  std::string port = std::to_string(hub.server->Port());
  // Top-level keys stand in alphabetical order, while defaultSettings keeps its own field order,
  // so a reordering fails here even if the JSON means the same. The directory goes through
  // DumpCompact to get the same escaping as in the answer.
  std::string expected =
      "{\"adminPinEnabled\":false,\"dataDir\":" + core::DumpCompact(core::Json(hub.dir.path())) +
      ",\"defaultSettings\":{\"protocol\":\"auto\",\"source\":\"platen\",\"colorMode\":\"color\",\"paperSize\":\"a4\","
      "\"dpi\":300,\"brightness\":0,\"contrast\":0,\"maxPages\":0},\"demoMode\":true,\"discovered\":[],"
      "\"discovering\":false,\"discoveryStatus\":\"\",\"documents\":[],\"hubName\":\"Pelorix Hub (Общий сканер)\","
      "\"lanUrls\":[],\"localUrl\":\"http://127.0.0.1:" + port + "\",\"logs\":" + logs +
      ",\"pinEnabled\":false,\"port\":" + port +
      ",\"queue\":{\"jobs\":[],\"paused\":false},\"retentionHours\":0,\"runtimeMode\":\"Локальный хаб\","
      "\"scanners\":[],\"version\":\"v1.3.4\"}";
  EXPECT_EQ(r.body, expected);
  // The same bytes come from the builder itself.
  EXPECT_EQ(hub.server->buildStateBytes(), r.body);
}

TEST(State, RecordsLeaveOutEmptyOptionalKeysAndEscapeHTML) {
  Hub hub;
  protocol::ScannerInfo p;
  p.ID = "prof_1";
  p.IP = "127.0.4.5";
  p.Name = "<Сканер & Co>";
  hub.store->SaveProfile(p);
  queue::EnqueueRequest req;
  req.ScannerID = "prof_1";
  // Pausing comes before the enqueue so that the job stays queued. A job that had started could
  // carry startedAt, which must be absent below.
  hub.q->SetPaused(true);
  ASSERT_TRUE(hub.q->Enqueue(req).ok());
  auto body = hub.Get("/api/state").body;
  EXPECT_EQ(body.find("wiaDeviceId"), std::string::npos);
  EXPECT_EQ(body.find("startedAt"), std::string::npos);
  EXPECT_NE(body.find("\\u003cСканер \\u0026 Co\\u003e"), std::string::npos);
  EXPECT_EQ(body.find('<'), std::string::npos);
  // The closing brace is part of the search: paused must be the last key of its object.
  EXPECT_NE(body.find("\"paused\":true}"), std::string::npos);
}

TEST(Events, FirstFrameAtOnceThenKeepAlive) {
  Hub hub({.keepAlive = 150ms});
  SseClient c(hub.server->Port(), "/api/events");
  std::string head = c.Head();
  EXPECT_NE(head.find("HTTP/1.1 200"), std::string::npos) << head;
  EXPECT_NE(head.find("Content-Type: text/event-stream"), std::string::npos) << head;
  EXPECT_NE(head.find("Cache-Control: no-cache"), std::string::npos) << head;
  EXPECT_NE(head.find("Connection: keep-alive"), std::string::npos) << head;
  auto first = c.Next();
  ASSERT_TRUE(first.has_value());
  std::string state = StateOf(*first);
  ASSERT_FALSE(state.empty()) << *first;
  EXPECT_TRUE(core::ParseJson(state).ok());
  for (int i = 0; i < 3; ++i) {
    auto ping = c.Next(2s);
    ASSERT_TRUE(ping.has_value()) << i;
    // A line that starts with a colon is a comment in the event-stream format, so browsers skip it
    // and page code sees no event. Three in a row show that the 150 ms timer repeats.
    EXPECT_EQ(*ping, ": ping\n\n");
  }
}

TEST(Events, QueryPinOpensTheStream) {
  Hub hub({.accessPIN = "4321"});
  SseClient bad(hub.server->Port(), "/api/events");
  EXPECT_NE(bad.Head().find("401"), std::string::npos);
  // A browser's EventSource cannot set request headers, so the PIN has to be accepted in the query
  // as well.
  SseClient good(hub.server->Port(), "/api/events?pin=4321");
  EXPECT_NE(good.Head().find("200"), std::string::npos);
  EXPECT_TRUE(good.Next().has_value());
}

TEST(Events, BroadcastReachesEveryStream) {
  Hub hub;
  std::vector<std::unique_ptr<SseClient>> cs;
  for (int i = 0; i < 5; ++i) {
    cs.push_back(std::make_unique<SseClient>(hub.server->Port(), "/api/events"));
    ASSERT_FALSE(cs.back()->Head().empty());
    // Having read the first frame, the client is known to be registered, so the count of 5 below
    // needs no polling.
    ASSERT_TRUE(cs.back()->Next().has_value());
  }
  EXPECT_EQ(hub.server->StreamCount(), 5u);
  auto r = hub.Post("/api/settings", "{\"hubName\":\"Склад\",\"retentionHours\":-1}");
  ASSERT_EQ(r.status, 200);
  for (auto& c : cs) {
    bool seen = false;
    // Frames without the new name may come first, so the loop reads on until it finds the name or
    // a read yields nothing within 3 s.
    while (auto f = c->Next(3s)) {
      if (StateOf(*f).find("\"hubName\":\"Склад\"") != std::string::npos) {
        seen = true;
        break;
      }
    }
    EXPECT_TRUE(seen);
  }
}

TEST(Events, EnqueueReachesStreamsWithTheJob) {
  Hub hub;
  protocol::ScannerInfo p;
  p.ID = "prof_q";
  p.IP = "127.0.4.6";
  hub.store->SaveProfile(p);
  hub.q->SetPaused(true);
  SseClient c(hub.server->Port(), "/api/events");
  c.Head();
  ASSERT_TRUE(c.Next().has_value());
  auto r = hub.Post("/api/queue/enqueue", "{\"scannerId\":\"prof_q\"}");
  ASSERT_EQ(r.status, 201);
  // The id is known only from the answer, after the stream was opened. A frame that contains it
  // was therefore built after the enqueue.
  std::string id = core::ParseJson(r.body).value()["id"];
  bool seen = false;
  while (auto f = c.Next(3s))
    if (StateOf(*f).find(id) != std::string::npos) {
      seen = true;
      break;
    }
  EXPECT_TRUE(seen);
}

TEST(Events, DisconnectRemovesTheStreamAndCloseEndsTheRest) {
  Hub hub;
  auto gone = std::make_unique<SseClient>(hub.server->Port(), "/api/events");
  gone->Head();
  ASSERT_TRUE(gone->Next().has_value());
  SseClient stay(hub.server->Port(), "/api/events");
  stay.Head();
  ASSERT_TRUE(stay.Next().has_value());
  EXPECT_EQ(hub.server->StreamCount(), 2u);
  gone.reset();
  // The server notices a dropped connection some time after the client goes away, so the count is
  // polled, for about 2 s at most (200 steps of 10 ms).
  for (int i = 0; i < 200 && hub.server->StreamCount() != 1; ++i) std::this_thread::sleep_for(10ms);
  EXPECT_EQ(hub.server->StreamCount(), 1u);
  hub.server->Close();
  EXPECT_TRUE(stay.WaitEnd(3s));
  EXPECT_EQ(hub.server->StreamCount(), 0u);
}

}  // namespace
}  // namespace pelorix::server::testing

#include "server/state_encoder.h"

namespace pelorix::server::testing {
namespace {

TEST(StateEncoding, StringsMatchTheGenericWriter) {
  // The string with a NUL is built with an explicit length of 8, or it would end after "nul". The
  // \xE2\x80\xA7 case shares its first two bytes with the separators before it, and "cut" ends in
  // the middle of a character.
  std::vector<std::string> cases = {
      "", "plain", "Сканер «Бухгалтерия»", "quote \" and \\ backslash", "<script>&amp;</script>",
      "line\nfeed\ttab\rret\bback\fform", std::string("nul\0byte", 8), "\x01\x1f\x7f", "sep\xE2\x80\xA8para\xE2\x80\xA9",
      "\xE2\x80\xA7 not a separator", "bad utf8 \xC3\x28 here", "cut \xE2\x80", "emoji \xF0\x9F\x93\xA0",
  };
  for (int c = 0; c < 0x20; ++c) cases.push_back(std::string("x") + static_cast<char>(c) + "y");
  for (const auto& s : cases) {
    std::string got;
    AppendJSONString(got, s);
    EXPECT_EQ(got, core::DumpCompact(core::Json(s))) << s;
  }
}

TEST(StateEncoding, CachedRecordsGiveTheBytesOfAFreshEncoding) {
  // One encoder serves all the rounds below, so records kept from an earlier round can be reused.
  // A new one per round would never test that.
  StateEncoder enc;
  std::vector<queue::Job> jobs(3);
  for (size_t i = 0; i < jobs.size(); ++i) {
    jobs[i].ID = "job_" + std::to_string(i);
    jobs[i].Status = "queued";
  }
  auto fresh = [&] {
    core::Json arr = core::Json::array();
    for (const auto& j : jobs) arr.push_back(queue::ToJson(j));
    return core::DumpCompact(arr);
  };
  // The changes add up: job_0, job_1, job_2 at first, then job_1 with two pages, then job_2,
  // job_1, job_0, and at last job_1, job_0. A record cached by position or left stale would show
  // in one of them.
  for (int round = 0; round < 4; ++round) {
    if (round == 1) jobs[1].PagesScanned = 2;                       // one record changes
    if (round == 2) std::swap(jobs[0], jobs[2]);                    // the order changes
    if (round == 3) jobs.erase(jobs.begin());                       // one leaves
    std::string got;
    enc.AppendJobs(got, jobs);
    EXPECT_EQ(got, fresh()) << round;
  }
  std::vector<storage::Document> docs(2);
  docs[0].ID = docs[1].ID = "doc_same";  // a repeated id must not mix the records up
  docs[1].Title = "второй";
  std::string got;
  enc.AppendDocuments(got, docs);
  core::Json arr = core::Json::array();
  for (const auto& d : docs) arr.push_back(storage::ToJson(d));
  EXPECT_EQ(got, core::DumpCompact(arr));
}

}  // namespace
}  // namespace pelorix::server::testing
