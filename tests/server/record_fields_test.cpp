// Every field of every record through every path that carries it: the JSON writer, the strict
// reader, the state encoder and the quick meta.json reader. Each field in turn is given a value
// other than a new record's, so a path that drops or mistypes one field goes red for that field.
#include "queue/job.h"
#include "server/state_encoder.h"
#include "storage/meta_reader.h"
#include "storage/records.h"

#include <gtest/gtest.h>

#include <functional>
#include <optional>

namespace pelorix::server::testing {
namespace {

// A value unlike a new record's, of every kind a field table holds.
void differ(std::string& v) { v = "значение <&> \"\\ \xE2\x80\xA8 \x01"; }
void differ(bool& v) { v = !v; }
void differ(int& v) { v = -2147483647 - 1; }
void differ(int64_t& v) { v = 9007199254740993LL; }
void differ(std::vector<int>& v) { v = {75, -1200, 0}; }
void differ(std::vector<std::string>& v) { v = {"http://intranet:8080", "", "скан"}; }

template <core::Record R>
void differ(std::vector<R>& v);

template <core::Record R>
void differ(R& r) {
  core::ForEachField<R>([&](const auto& f) { differ(r.*f.member); });
}

template <core::Record R>
void differ(std::vector<R>& v) {
  v.assign(2, R{});
  differ(v[0]);
}

// The record as the state shows it: what only the files carry, at every depth, as in a new one.
template <class M>
void stateView(M&) {}
template <core::Record R>
void stateView(std::vector<R>& v);
template <core::Record R>
void stateView(R& r) {
  core::ForEachField<R>([&](const auto& f) {
    if (!(f.shown & core::kInState)) r.*f.member = R{}.*f.member;
    else stateView(r.*f.member);
  });
}
template <core::Record R>
void stateView(std::vector<R>& v) {
  for (auto& e : v) stateView(e);
}

// The paths one record travels; the empty ones it does not take.
template <class R>
struct Paths {
  std::function<core::Json(const R&)> write;
  std::function<core::Status(const core::Json&, R&)> read;
  std::function<std::string(const R&)> state;                   // its bytes in the state snapshot
  std::function<std::optional<R>(const std::string&)> plain;    // the quick reader of its file
};

template <class R>
std::string keysOf(const core::Json& j) {
  std::string s;
  for (auto it = j.begin(); it != j.end(); ++it) s += it.key() + " ";
  return s;
}

template <class R>
void checkEveryField(const Paths<R>& p) {
  size_t k = 0;
  core::ForEachField<R>([&](const auto& f) {
    SCOPED_TRACE(std::string(f.key));
    R r{};
    differ(r.*f.member);
    ASSERT_FALSE(r == R{}) << "the field's value is its default";
    // The writer carries the field under its key...
    const core::Json j = p.write(r);
    ASSERT_TRUE(j.contains(std::string(f.key))) << keysOf<R>(j);
    // ...and reading the written text gives the record back.
    if (p.read) {
      R back{};
      auto text = core::ParseJson(core::DumpIndented(j));
      ASSERT_TRUE(text.ok());
      ASSERT_TRUE(p.read(*text, back).ok()) << core::DumpCompact(j);
      EXPECT_TRUE(back == r) << core::DumpCompact(p.write(back));
      // A value of the wrong kind under this key is refused, naming the field.
      core::Json wrong = j;
      wrong[std::string(f.key)] = j[std::string(f.key)].is_string() ? core::Json(5) : core::Json("x");
      R refused{};
      core::Status st = p.read(wrong, refused);
      ASSERT_FALSE(st.ok()) << core::DumpCompact(wrong);
      const core::Error* rule = st.error().Find(core::ErrorKind::FieldRule);
      ASSERT_NE(rule, nullptr) << st.error().Message();
      EXPECT_NE(rule->Message().find(std::string(f.key)), std::string::npos) << rule->Message();
    }
    if (p.plain) {
      std::optional<R> quick = p.plain(core::DumpIndented(j));
      ASSERT_TRUE(quick.has_value()) << "the quick reader declined what the hub writes";
      EXPECT_TRUE(*quick == r);
    }
    if (p.state) {
      const std::string bytes = p.state(r);
      const bool shown = f.shown & core::kInState;
      EXPECT_EQ(bytes.find("\"" + std::string(f.key) + "\":") != std::string::npos, shown) << bytes;
      // What the state shows reads back as the record, less what it leaves out.
      R want = r;
      stateView(want);
      if (p.read) {
        R back{};
        auto text = core::ParseJson(bytes);
        ASSERT_TRUE(text.ok()) << bytes;
        ASSERT_TRUE(p.read(*text, back).ok()) << bytes;
        EXPECT_TRUE(back == want) << bytes;
      }
      EXPECT_EQ(bytes, core::DumpCompact(p.write(want)));
    }
    ++k;
  });
  EXPECT_GT(k, 0u);
}

// A page travels inside its document.
storage::Document withPage(const storage::PageMeta& p) {
  storage::Document d;
  d.Pages = {p};
  return d;
}

std::string docState(const storage::Document& d) {
  std::string out;
  AppendDocumentJSON(out, d);
  return out;
}

std::optional<storage::Document> docPlain(const std::string& text) {
  storage::Document d;
  if (!storage::ReadPlainDocument(text, d)) return std::nullopt;
  return d;
}

TEST(RecordFields, DocumentEveryFieldEveryPath) {
  checkEveryField<storage::Document>({
      [](const storage::Document& d) { return storage::ToJson(d); },
      [](const core::Json& j, storage::Document& d) { return storage::FromJson(j, d); },
      docState,
      docPlain,
  });
}

TEST(RecordFields, PageEveryFieldEveryPath) {
  checkEveryField<storage::PageMeta>({
      [](const storage::PageMeta& p) { return storage::ToJson(p); },
      [](const core::Json& j, storage::PageMeta& p) { return storage::FromJson(j, p); },
      [](const storage::PageMeta& p) {
        std::string doc = docState(withPage(p));
        // The page's own object inside the document's.
        size_t at = doc.find("\"pages\":[") + 9;
        return doc.substr(at, doc.rfind(']') - at);
      },
      [](const std::string& text) -> std::optional<storage::PageMeta> {
        auto d = docPlain(R"({"pages":[)" + text + "]}");
        if (!d || d->Pages.size() != 1) return std::nullopt;
        return d->Pages[0];
      },
  });
}

TEST(RecordFields, ConfigEveryFieldEveryPath) {
  checkEveryField<storage::Config>({
      [](const storage::Config& c) { return storage::ToJson(c); },
      [](const core::Json& j, storage::Config& c) { return storage::FromJson(j, c); },
      {},
      {},
  });
}

TEST(RecordFields, ScannerEveryFieldEveryPath) {
  checkEveryField<protocol::ScannerInfo>({
      [](const protocol::ScannerInfo& s) { return protocol::ToJson(s); },
      [](const core::Json& j, protocol::ScannerInfo& s) { return protocol::FromJson(j, s); },
      [](const protocol::ScannerInfo& s) {
        StateEncoder enc;
        std::string out;
        enc.AppendScanners(out, {s});
        return out.substr(1, out.size() - 2);
      },
      {},
  });
}

TEST(RecordFields, SettingsEveryFieldEveryPath) {
  checkEveryField<protocol::ScanSettings>({
      [](const protocol::ScanSettings& s) { return protocol::ToJson(s); },
      [](const core::Json& j, protocol::ScanSettings& s) { return protocol::FromJson(j, s); },
      [](const protocol::ScanSettings& s) {
        queue::Job job;
        job.Settings = s;
        StateEncoder enc;
        std::string out;
        enc.AppendJobs(out, {job});
        size_t at = out.find("\"settings\":") + 11;
        return out.substr(at, out.find('}', at) + 1 - at);
      },
      {},
  });
}

TEST(RecordFields, JobEveryFieldEveryPath) {
  checkEveryField<queue::Job>({
      [](const queue::Job& j) { return queue::ToJson(j); },
      {},
      [](const queue::Job& j) {
        StateEncoder enc;
        std::string out;
        enc.AppendJobs(out, {j});
        return out.substr(1, out.size() - 2);
      },
      {},
  });
}

TEST(RecordFields, RequestEveryFieldEveryPath) {
  checkEveryField<queue::EnqueueRequest>({
      [](const queue::EnqueueRequest& r) { return queue::ToJson(r); },
      [](const core::Json& j, queue::EnqueueRequest& r) { return queue::FromJson(j, r); },
      {},
      {},
  });
}

// The state's direct writer gives the bytes of the generic writer's compact text of the same
// record, whatever it holds.
TEST(RecordFields, StateBytesAreTheGenericWritersBytes) {
  storage::Document d;
  differ(d);
  d.Pages[1].Straighten = true;
  core::Json file = storage::ToJson(d);
  for (auto& p : file["pages"]) p.erase("straightenPending"), p.erase("uprightPending");
  file.erase("deliveryDue");
  EXPECT_EQ(docState(d), core::DumpCompact(file));
  protocol::ScannerInfo s;
  differ(s);
  StateEncoder enc;
  std::string scanners;
  enc.AppendScanners(scanners, {s, protocol::ScannerInfo{}});
  EXPECT_EQ(scanners, core::DumpCompact(core::Json::array({protocol::ToJson(s), protocol::ToJson(protocol::ScannerInfo{})})));
  queue::Job j;
  differ(j);
  std::string jobs;
  enc.AppendJobs(jobs, {j, queue::Job{}});
  EXPECT_EQ(jobs, core::DumpCompact(core::Json::array({queue::ToJson(j), queue::ToJson(queue::Job{})})));
}

}  // namespace
}  // namespace pelorix::server::testing
