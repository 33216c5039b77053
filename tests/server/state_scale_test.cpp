// A full inbox: the served snapshot is put together from runs of documents kept from earlier
// snapshots and from the store's shared list; after any change it must still be byte for
// byte what a build from copies of every record gives. Compressed streams must inflate, frame
// by frame, to exactly the frames of a plain stream.
#include "hub_fixture.h"

#include "server/state_encoder.h"

#include <zlib.h>

#include <fstream>
#include <random>

namespace pelorix::server::testing {
namespace {

storage::Document syntheticDocument(int d, int pages) {
  storage::Document doc;
  doc.ID = fmt::format("doc_{}_{:06x}", 1767000000000LL + d, d * 7919 % 0xffffff);
  doc.Title = fmt::format("Счёт <{}> & акт", d);
  doc.Author = "Анна";
  doc.ScannerID = "prof_1";
  doc.ScannerName = "Сканер";
  // Groups of documents share a time, so the order between them comes from their identifiers.
  doc.CreatedAt = doc.UpdatedAt = 1767000000 - d / 3;
  for (int p = 0; p < pages; ++p) {
    storage::PageMeta m;
    m.ID = fmt::format("pg_{}_{:05x}", 1767000000000LL + d * 100 + p, (d * 31 + p) & 0xfffff);
    m.OrigFile = m.ID + "_orig.jpg";
    m.EditFile = m.ID + "_edit.jpg";
    m.ThumbFile = m.ID + "_thumb.jpg";
    m.Width = 1240;
    m.Height = 1754;
    m.DPI = 150;
    m.Protocol = "escl";
    m.Filter = "original";
    m.Version = 1;
    m.CreatedAt = doc.CreatedAt;
    doc.Pages.push_back(m);
  }
  return doc;
}

HubConfig withInbox(int docs) {
  HubConfig cfg;
  cfg.prepare = [docs](const std::string& dir) {
    for (int d = 0; d < docs; ++d) {
      auto doc = syntheticDocument(d, 1 + d % 4);
      std::filesystem::create_directories(std::filesystem::path(dir) / "docs" / doc.ID);
      std::ofstream(std::filesystem::path(dir) / "docs" / doc.ID / "meta.json")
          << core::DumpIndented(storage::ToJson(doc));
    }
  };
  return cfg;
}

void expectListMatchesCopies(storage::Store& store) {
  auto shared = store.SharedDocuments();
  auto copies = store.ListDocuments();
  ASSERT_EQ(shared->size(), copies.size());
  for (size_t i = 0; i < copies.size(); ++i) ASSERT_EQ(*(*shared)[i].Doc, copies[i]) << "at " << i;
}

TEST(StateScale, ServedSnapshotOfAFullInboxEqualsAFreshBuildAfterEveryChange) {
  Hub hub(withInbox(400));
  Server& srv = *hub.server;
  auto docs = hub.store->ListDocuments();
  ASSERT_EQ(docs.size(), 400u);
  ASSERT_EQ(StateOf(*srv.CurrentStateFrame()), srv.buildStateBytes());
  auto list = hub.store->SharedDocuments();
  EXPECT_EQ(hub.store->SharedDocuments(), list) << "an unchanged store hands out the same list";

  std::mt19937 rnd(7);
  auto any = [&] { return docs[rnd() % docs.size()].ID; };
  const std::vector<std::pair<const char*, std::function<void()>>> changes = {
      {"rename an old document", [&] { ASSERT_TRUE(hub.store->RenameDocument(docs.back().ID, "Старый").ok()); }},
      {"rename one anywhere", [&] { ASSERT_TRUE(hub.store->RenameDocument(any(), "Новое имя").ok()); }},
      {"blank rename changes nothing", [&] { ASSERT_TRUE(hub.store->RenameDocument(any(), "  ").ok()); }},
      {"delete one", [&] {
         ASSERT_TRUE(hub.store->DeleteDocument(docs[10].ID).ok());
         docs.erase(docs.begin() + 10);
       }},
      {"create one", [&] { hub.store->CreateDocument("Свежий", "Пётр", "prof_1", "Сканер"); }},
      {"move a page", [&] {
         auto d = hub.store->GetDocument(docs[25].ID).value();
         if (d.Pages.size() > 1) ASSERT_TRUE(hub.store->MovePage(d.ID, d.Pages[0].ID, 1).ok());
       }},
      {"delete a page", [&] {
         auto d = hub.store->GetDocument(docs[26].ID).value();
         if (!d.Pages.empty()) ASSERT_TRUE(hub.store->DeletePage(d.ID, d.Pages[0].ID).ok());
       }},
      {"many changes at once", [&] {
         for (int i = 0; i < 30; ++i) ASSERT_TRUE(hub.store->RenameDocument(any(), fmt::format("Пачка {}", i)).ok());
       }},
      {"more changes than are tracked one by one", [&] {
         for (int i = 0; i < 100; ++i) ASSERT_TRUE(hub.store->RenameDocument(any(), fmt::format("Много {}", i)).ok());
       }},
      {"a log line only", [&] { protocol::Logger::Info(hub.log.get(), "TEST", "строка"); }},
  };
  for (int round = 0; round < 3; ++round)
    for (const auto& [name, change] : changes) {
      SCOPED_TRACE(name);
      change();
      expectListMatchesCopies(*hub.store);
      EXPECT_EQ(StateOf(*srv.CurrentStateFrame()), srv.buildStateBytes());
    }
}

// Inflates a gzip stream chunk by chunk; each chunk must give its whole frame on arrival.
class Inflater {
 public:
  Inflater() { inflateInit2(&z_, 16 + MAX_WBITS); }
  ~Inflater() { inflateEnd(&z_); }
  std::string Feed(const std::string& in) {
    std::string out;
    z_.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
    z_.avail_in = static_cast<uInt>(in.size());
    char buf[65536];
    do {
      z_.next_out = reinterpret_cast<Bytef*>(buf);
      z_.avail_out = sizeof buf;
      int rc = inflate(&z_, Z_SYNC_FLUSH);
      EXPECT_TRUE(rc == Z_OK || rc == Z_BUF_ERROR) << rc;
      out.append(buf, sizeof buf - z_.avail_out);
      if (rc != Z_OK) break;
    } while (z_.avail_in > 0 || z_.avail_out == 0);
    return out;
  }

 private:
  z_stream z_{};
};

RawClient gzipClient(int port, const std::string& acceptEncoding) {
  return RawClient(port, "GET /api/events HTTP/1.1\r\nHost: 127.0.4.1\r\nAccept-Encoding: " + acceptEncoding + "\r\n\r\n");
}

TEST(StateScale, CompressedStreamInflatesToThePlainFramesOneByOne) {
  HubConfig cfg = withInbox(120);
  cfg.keepAlive = 300ms;
  Hub hub(cfg);
  SseClient plain(hub.server->Port(), "/api/events");
  RawClient z = gzipClient(hub.server->Port(), "deflate, gzip;q=0.8, br");
  EXPECT_EQ(plain.Head().find("Content-Encoding"), std::string::npos);
  std::string zh = z.Head();
  EXPECT_NE(zh.find("Content-Encoding: gzip"), std::string::npos) << zh;
  Inflater inf;
  auto p1 = plain.Next();
  auto z1 = z.Next();
  ASSERT_TRUE(p1 && z1);
  EXPECT_LT(z1->size() * 3, p1->size()) << "compressed";
  EXPECT_EQ(inf.Feed(*z1), *p1);
  EXPECT_EQ(StateOf(*p1), hub.server->buildStateBytes());

  for (int i = 0; i < 3; ++i) {
    ASSERT_TRUE(hub.store->RenameDocument(hub.store->ListDocuments().back().ID, fmt::format("Документ {}", i)).ok());
    hub.server->BroadcastState();
    std::string want = hub.server->buildStateBytes();
    // Frames until the change shows (a ping may come first); the two streams stay in step.
    for (;;) {
      auto p = plain.Next(3s);
      auto q = z.Next(3s);
      ASSERT_TRUE(p && q);
      EXPECT_EQ(inf.Feed(*q), *p);
      if (StateOf(*p) == want) break;
    }
  }
  // With nothing changing, the keep-alive comes compressed too.
  for (auto q = z.Next(2s); q; q = z.Next(2s)) {
    if (inf.Feed(*q) == ": ping\n\n") return SUCCEED();
  }
  FAIL() << "no compressed keep-alive";
}

// /api/state compressed for a client that takes gzip is, after every kind of change, a gzip
// file that Debian's gzip takes and that holds exactly the plain answer; a new compressed
// stream's first frame inflates to the plain frame. Runs of documents are compressed against
// the run before them, so a run that moves must never keep a piece made after another one.
TEST(StateScale, CompressedStateEqualsThePlainOneAfterEveryChange) {
  Hub hub(withInbox(400));
  auto docs = hub.store->ListDocuments();
  std::mt19937 rnd(11);
  auto any = [&] { return docs[rnd() % docs.size()].ID; };
  const std::vector<std::pair<const char*, std::function<void()>>> changes = {
      {"nothing yet", [] {}},
      {"rename the oldest", [&] { ASSERT_TRUE(hub.store->RenameDocument(docs.back().ID, "Старый").ok()); }},
      {"rename one anywhere", [&] { ASSERT_TRUE(hub.store->RenameDocument(any(), "Новое имя").ok()); }},
      {"delete one", [&] {
         ASSERT_TRUE(hub.store->DeleteDocument(docs[10].ID).ok());
         docs.erase(docs.begin() + 10);
       }},
      {"create one", [&] { hub.store->CreateDocument("Свежий", "Пётр", "prof_1", "Сканер"); }},
      {"many at once", [&] {
         for (int i = 0; i < 40; ++i) ASSERT_TRUE(hub.store->RenameDocument(any(), fmt::format("Пачка {}", i)).ok());
       }},
      {"a log line only", [&] { protocol::Logger::Info(hub.log.get(), "TEST", "строка"); }},
  };
  for (int round = 0; round < 2; ++round)
    for (const auto& [name, change] : changes) {
      SCOPED_TRACE(name);
      change();
      const std::string want = hub.server->buildStateBytes();
      auto plain = hub.Get("/api/state");
      auto z = hub.Get("/api/state", {"Accept-Encoding: gzip"});
      ASSERT_EQ(plain.body, want);
      EXPECT_FALSE(plain.has("content-encoding"));
      EXPECT_EQ(plain.header("vary"), "Accept-Encoding");
      EXPECT_EQ(z.header("content-encoding"), "gzip");
      EXPECT_EQ(z.header("vary"), "Accept-Encoding");
      EXPECT_EQ(z.header("content-length"), std::to_string(z.body.size()));
      EXPECT_LT(z.body.size() * 5, want.size());
      EXPECT_EQ(Gunzip(z.body).value_or("(refused)"), want);

      RawClient stream = gzipClient(hub.server->Port(), "gzip");
      EXPECT_NE(stream.Head().find("Content-Encoding: gzip"), std::string::npos);
      auto first = stream.Next();
      ASSERT_TRUE(first);
      Inflater inf;
      EXPECT_EQ(inf.Feed(*first), "event: state\ndata: " + want + "\n\n");
    }
}

TEST(StateScale, ClientsThatRefuseGzipGetThePlainStream) {
  Hub hub;
  for (const char* ae : {"identity", "gzip;q=0", "deflate", "br, identity;q=1"}) {
    SCOPED_TRACE(ae);
    RawClient c = gzipClient(hub.server->Port(), ae);
    EXPECT_EQ(c.Head().find("Content-Encoding"), std::string::npos);
    auto f = c.Next();
    ASSERT_TRUE(f);
    EXPECT_EQ(StateOf(*f), hub.server->buildStateBytes());
  }
}

// A burst of queue changes costs the task that makes them no build, and the streams end up
// with the last state after fewer frames than there were changes.
TEST(StateScale, ABurstOfQueueChangesFoldsIntoFewerFramesAndEndsCurrent) {
  Hub hub(withInbox(200));
  protocol::ScannerInfo p;
  p.ID = "prof_1";
  p.IP = "127.0.4.6";
  hub.store->SaveProfile(p);
  hub.q->SetPaused(true);
  SseClient c(hub.server->Port(), "/api/events");
  c.Head();
  ASSERT_TRUE(c.Next());
  const int changes = 60;
  for (int i = 0; i < changes; ++i) {
    queue::EnqueueRequest r;
    r.ScannerID = "prof_1";
    r.Author = fmt::format("Автор {}", i);
    ASSERT_TRUE(hub.q->Enqueue(r).ok());
  }
  std::string want = hub.server->buildStateBytes();
  int frames = 0;
  for (;;) {
    auto f = c.Next(5s);
    ASSERT_TRUE(f) << "the last state never came";
    ++frames;
    if (StateOf(*f) == want) break;
  }
  EXPECT_LT(frames, changes / 2);
}

TEST(StateEncoding, DocumentsMatchTheGenericWriter) {
  storage::Document d = syntheticDocument(3, 3);
  d.Title = "кавычка \" слэш \\ <b>&amp;</b> \xE2\x80\xA8 перевод\nстроки";
  d.Author = "bad \xC3\x28 utf8";
  d.Pages[1].Filter = "bw";
  d.Pages[1].RotationDeg = 270;
  d.Pages[2].CreatedAt = -5;
  d.Pages[2].Straighten = true;
  d.DeliveredFile = "Акт.pdf";
  d.UpdatedAt = 9007199254740993LL;
  storage::Document empty;
  for (const auto* doc : {&d, &empty}) {
    std::string got;
    AppendDocumentJSON(got, *doc);
    EXPECT_EQ(got, core::DumpCompact(storage::ToJson(*doc)));
  }
}

}  // namespace
}  // namespace pelorix::server::testing
