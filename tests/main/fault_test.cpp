// The hub killed at random moments and run on a disk that fills up, as an unlucky office
// would have it. After every restart the data folder must hold only whole records: every
// meta.json loads, every file a record names exists and matches it, no temporary file,
// journal or empty folder is left, and nothing the hub confirmed is lost.
#include "hub_process.h"

#include "core/json.h"
#include "pdf/pdf.h"
#include "storage/file_commit.h"
#include "storage/records.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <fmt/format.h>

#include <atomic>
#include <fstream>
#include <map>
#include <random>
#include <regex>
#include <set>
#include <thread>

using namespace hubtest;
using namespace std::chrono_literals;
namespace fs = std::filesystem;
using namespace pelorix;

namespace {

// A status of 0 means no HTTP answer came: the connection failed, the request was not sent whole,
// or the reply did not start as HTTP/1.1.
struct Answer {
  int status = 0;
  std::string body;
};

// One HTTP/1.1 exchange over a fresh loopback connection (the hub may die at any moment).
Answer Http(int port, const std::string& method, const std::string& path, const std::string& body = "") {
  Answer a;
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(static_cast<uint16_t>(port));
  inet_pton(AF_INET, "127.0.0.1", &sa.sin_addr);
  // Bounds each read to 20 seconds, so a hub that hangs fails the test instead of blocking it.
  timeval tv{20, 0};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  if (connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) {
    close(fd);
    return a;
  }
  // The length counts bytes, which matters for the Cyrillic titles. Connection: close lets the
  // read loop take the end of the stream as the end of the answer.
  std::string req = fmt::format("{} {} HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\nContent-Length: {}\r\n\r\n{}",
                                method, path, body.size(), body);
  if (write(fd, req.data(), req.size()) != static_cast<ssize_t>(req.size())) {
    close(fd);
    return a;
  }
  std::string raw;
  char buf[65536];
  ssize_t n;
  while ((n = read(fd, buf, sizeof buf)) > 0) raw.append(buf, static_cast<size_t>(n));
  close(fd);
  if (raw.rfind("HTTP/1.1 ", 0) != 0) return a;
  // Skips the 9 characters of "HTTP/1.1 "; atoi stops at the space after the code. A kill in the
  // middle of the body can still leave status 200 with a cut body, so callers must check that the
  // JSON parses.
  a.status = std::atoi(raw.c_str() + 9);
  size_t e = raw.find("\r\n\r\n");
  if (e != std::string::npos) a.body = raw.substr(e + 4);
  return a;
}

int BannerPort(const std::string& out) {
  std::smatch m;
  static const std::regex re("listening on http://127\\.0\\.0\\.1:(\\d+)");
  if (!std::regex_search(out, m, re)) return -1;
  return std::stoi(m[1]);
}

// A file that cannot be opened reads as an empty string; there is no separate error.
std::string ReadFile(const fs::path& p) {
  std::ifstream f(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(f), {});
}

// Everything wrong with a data folder, one line each; empty when it is whole.
std::string Problems(const fs::path& data, std::map<std::string, storage::Document>* docs = nullptr) {
  std::string out;
  auto bad = [&](const std::string& what) { out += what + "\n"; };
  for (const auto& e : fs::directory_iterator(data)) {
    std::string name = e.path().filename().string();
    if (storage::IsTempFileName(name)) bad("temporary file " + name);
  }
  for (const auto& e : fs::directory_iterator(data / "docs")) {
    std::string name = e.path().filename().string();
    if (!e.is_directory()) continue;
    if (name.rfind(".trash-", 0) == 0) {
      bad("deleted folder left " + name);
      // One report is enough for such a folder; its contents are not judged as a document.
      continue;
    }
    // The names are gathered first because they are compared both ways: files the record names
    // must exist, and page images on disk must be named by the record.
    std::set<std::string> files;
    for (const auto& f : fs::directory_iterator(e.path())) files.insert(f.path().filename().string());
    if (files.empty()) bad("empty folder " + name);
    for (const auto& f : files)
      if (storage::IsTempFileName(f) || f == storage::kCommitJournal) bad(name + ": left " + f);
    if (!files.count("meta.json")) {
      if (!files.empty()) bad(name + ": no meta.json");
      continue;
    }
    auto j = core::ParseJson(ReadFile(e.path() / "meta.json"));
    storage::Document d;
    if (!j || !storage::FromJson(*j, d)) {
      bad(name + ": meta.json does not load");
      continue;
    }
    std::set<std::string> named = {"meta.json"};
    for (const auto& p : d.Pages) {
      named.insert({p.OrigFile, p.EditFile, p.ThumbFile});
      for (const auto& f : {p.OrigFile, p.EditFile, p.ThumbFile})
        if (!files.count(f)) bad(name + ": missing " + f);
      // Comparing the real image size with the record catches an edit that was only half stored: a
      // quarter turn swaps the sides, so a new image beside an old record no longer agrees with
      // it.
      auto info = pdf::readJPEGInfo(ReadFile(e.path() / p.EditFile));
      if (!info) bad(name + ": " + p.EditFile + " is no JPEG");
      else if (info->width != p.Width || info->height != p.Height)
        bad(fmt::format("{}: {} is {}x{}, its record says {}x{} (rotation {})", name, p.EditFile, info->width,
                        info->height, p.Width, p.Height, p.RotationDeg));
    }
    // Limited to page images; temporary files and the journal have been reported above.
    for (const auto& f : files)
      if (!named.count(f) && f.rfind("pg_", 0) == 0 && f.ends_with(".jpg")) bad(name + ": unlisted " + f);
    // Only documents whose meta.json loads get this far, so the map holds what a restart can
    // really show. The key is the ID inside the record, not the folder name.
    if (docs) (*docs)[d.ID] = d;
  }
  return out;
}

// What the hub confirmed; a restart must show all of it.
struct Confirmed {
  // Guards the fields below, which several client threads fill at once. The record lives through
  // all rounds, so a loss that shows up only after a later kill is still noticed.
  std::mutex mu;
  std::set<std::string> deletedDocs;
  std::map<std::string, int> editVersion;  // page id -> version the edit answered with
  int hubNameSeq = -1;                     // "Хаб <n>": the last n answered 200
};

// Scans, page edits, renames, page and document deletes and settings changes, over and over,
// until the hub stops answering. Only one client changes the settings: two changes in flight
// at once may be applied in either order, and the last one confirmed need not be the last one
// written.
void Churn(int port, uint64_t seed, Confirmed& ok, std::atomic<bool>& stop, std::atomic<int>& seq, bool changesSettings) {
  // Each client has its own generator, as the standard ones must not be shared between threads
  // without a lock.
  std::mt19937_64 rnd(seed);
  while (!stop) {
    Answer st = Http(port, "GET", "/api/state");
    // The usual way out once the hub has been killed; the stop flag covers the case where a
    // request is not needed to notice it.
    if (st.status != 200) return;
    auto state = core::ParseJson(st.body);
    if (!state) return;
    const auto& docs = (*state)["documents"];
    // Of ten draws, 0 to 2 scan, 3 to 6 edit a page if the document has one, 7 renames, 8 deletes
    // and 9 changes the settings. With no documents yet, any draw becomes a scan.
    int op = static_cast<int>(rnd() % 10);
    if (op < 3 || docs.empty()) {
      std::string scanner = (*state)["scanners"].empty() ? "" : (*state)["scanners"][rnd() % (*state)["scanners"].size()]["id"];
      Http(port, "POST", "/api/queue/enqueue",
           fmt::format(R"({{"scannerId":"{}","author":"Тест","docTitle":"Скан {}","settings":{{"source":"adf"}}}})",
                       scanner, seq.load()));
      continue;
    }
    const auto& d = docs[rnd() % docs.size()];
    std::string id = d["id"];
    if (op < 7 && !d["pages"].empty()) {
      const auto& p = d["pages"][rnd() % d["pages"].size()];
      std::string pid = p["id"];
      int rot = static_cast<int>(rnd() % 4) * 90;
      Answer a = Http(port, "POST", "/api/docs/" + id + "/pages/" + pid + "/edit",
                      fmt::format(R"({{"rotationDeg":{},"filter":"{}"}})", rot, rnd() % 2 ? "bw" : "grayscale"));
      if (a.status == 200) {
        auto m = core::ParseJson(a.body);
        std::lock_guard lk(ok.mu);
        // Clients may edit the same page and get here in another order than the hub answered, so
        // the highest version is kept: 5 followed by a late 4 stays 5.
        if (m) ok.editVersion[pid] = std::max(ok.editVersion[pid], (*m)["version"].get<int>());
      }
    } else if (op == 7) {
      Http(port, "POST", "/api/docs/" + id + "/rename", fmt::format(R"({{"title":"Переименован {}"}})", seq.load()));
    } else if (op == 8) {
      // A document with several pages loses its first page; otherwise the whole document goes.
      // Only the latter is recorded, and only after a 200, since a delete cut off by the kill may
      // end either way.
      if (d["pages"].size() > 1)
        Http(port, "DELETE", "/api/docs/" + id + "/pages/" + std::string(d["pages"][0]["id"]));
      else if (Http(port, "DELETE", "/api/docs/" + id).status == 200) {
        std::lock_guard lk(ok.mu);
        ok.deletedDocs.insert(id);
      }
    } else if (changesSettings) {
      // The number is taken before the request is sent, so an unanswered change uses one up too.
      // The file may therefore hold a higher number than the last confirmed one, which is why the
      // check after the restart is "at least".
      int n = ++seq;
      if (Http(port, "POST", "/api/settings", fmt::format(R"({{"hubName":"Хаб {}","retentionHours":-1}})", n)).status == 200) {
        std::lock_guard lk(ok.mu);
        ok.hubNameSeq = std::max(ok.hubNameSeq, n);
      }
    }
  }
}

TEST(Faults, FiftyKillsDuringScansEditsDeletesAndSettingsLoseNothing) {
  fs::path dir = TempDir("kills");
  // The fixed seed repeats the drawn delays and client seeds, though thread timing still differs
  // between runs.
  std::mt19937_64 rnd(20261231);
  Confirmed ok;
  std::atomic<int> seq{0};
  int killsDuringWork = 0;
  // There are 51 starts for 50 kills: the last start only checks what the final kill left and then
  // leaves the loop.
  for (int round = 0; round <= 50; ++round) {
    HubProcess hub({"-headless", "-demo", "-data", dir.string(), "-listen", "127.0.0.1:0"});
    int port = BannerPort(hub.ReadStdoutLines(1));
    ASSERT_GT(port, 0) << "round " << round << ": " << hub.Stdout() << hub.Stderr();
    // The restart has cleaned up what the kill left: check before anything new happens.
    std::map<std::string, storage::Document> docs;
    std::string problems = Problems(dir, &docs);
    ASSERT_EQ(problems, "") << "after kill " << round;
    {
      std::lock_guard lk(ok.mu);
      for (const auto& id : ok.deletedDocs) EXPECT_FALSE(docs.count(id)) << "deleted document came back: " << id;
      // Walks the pages that exist, so a page deleted after its edit does not count as a lost
      // edit. A version above the confirmed one is fine, because an edit can be stored without its
      // answer getting through.
      for (const auto& [id, d] : docs)
        for (const auto& p : d.Pages)
          if (auto v = ok.editVersion.find(p.ID); v != ok.editVersion.end())
            EXPECT_GE(p.Version, v->second) << "a confirmed edit was lost: " << p.ID;
      if (ok.hubNameSeq >= 0) {
        auto cfg = core::ParseJson(ReadFile(dir / "config.json"));
        ASSERT_TRUE(cfg.ok()) << "config.json does not load";
        std::string name = (*cfg)["hubName"];
        // Skips the prefix by its size in bytes, 7 in UTF-8 for three two-byte letters and a
        // space, so "Хаб 12" gives 12.
        EXPECT_GE(std::atoi(name.c_str() + std::string("Хаб ").size()), ok.hubNameSeq) << name;
      }
    }
    auto st = core::ParseJson(Http(port, "GET", "/api/state").body);
    ASSERT_TRUE(st.ok());
    EXPECT_EQ((*st)["documents"].size(), docs.size()) << "the hub lists what the folder holds";
    if (round == 50) break;

    std::atomic<bool> stop{false};
    std::vector<std::thread> clients;
    for (int c = 0; c < 3; ++c) {
      uint64_t seed = rnd() + c;  // drawn here: the generator is this thread's
      // The client number and seed are copied because they change or end with the loop step. The
      // rest is taken by reference and outlives the threads, which are joined before the round
      // ends. Only client 0 changes the settings.
      clients.emplace_back([&, c, seed] { Churn(port, seed, ok, stop, seq, c == 0); });
    }
    // Gives 300 to 1799 ms of work before the kill, so it lands at different points of scans and
    // edits.
    std::this_thread::sleep_for(std::chrono::milliseconds(300 + rnd() % 1500));
    hub.Signal(SIGKILL);
    // SIGKILL cannot be caught, so the hub gets no chance to tidy up; Wait reports it as 128 + 9 =
    // 137.
    EXPECT_EQ(hub.Wait(), 128 + SIGKILL);
    // Set only after the kill, so that the clients are still sending requests when it strikes.
    // Joining them before the next round also means that the checks there read finished records.
    stop = true;
    for (auto& t : clients) t.join();
    ++killsDuringWork;
  }
  EXPECT_EQ(killsDuringWork, 50);
}

// The data folder on a small file system of its own (a tmpfs in a private mount namespace,
// which needs root): a full disk gives clear refusals and keeps what is stored; once room
// returns, scans, edits and settings work again.
TEST(Faults, FullDiskRefusesClearlyKeepsEverythingAndRecovers) {
  if (geteuid() != 0) GTEST_SKIP() << "mounting a tmpfs needs root";
  fs::path dir = TempDir("fulldisk");
  // exec puts the hub in the place of the shell, so the process id held by the test is the hub's
  // own. The signal and the /proc path below rely on that.
  std::string cmd = fmt::format("mount -t tmpfs -o size=32m tmpfs '{}' && exec '{}' -headless -demo -data '{}' -listen 127.0.0.1:0",
                                dir.string(), HubBinary(), dir.string());
  HubProcess hub({"-m", "--propagation", "private", "sh", "-c", cmd}, {}, "/usr/bin/unshare");
  int port = BannerPort(hub.ReadStdoutLines(1));
  if (port <= 0) GTEST_SKIP() << "no private mount: " << hub.Stderr();
  // The mount is visible only in the hub's namespace, so the test reaches the folder through the
  // process's root link. relative_path drops the leading slash; joining an absolute path would
  // discard everything before it.
  fs::path inside = fs::path("/proc") / std::to_string(hub.Pid()) / "root" / dir.relative_path();
  ASSERT_TRUE(fs::exists(inside / "docs"));

  auto state = [&] { return core::ParseJson(Http(port, "GET", "/api/state").body).value(); };
  // Queues a scan and polls every 100 ms, up to 300 times or about 30 seconds, until that job is
  // completed or failed. Returns the job as the state shows it, or an empty value with a test
  // failure when time runs out.
  auto scan = [&](const std::string& title) {
    core::Json st = state();
    std::string scanner = st["scanners"][0]["id"];
    Answer a = Http(port, "POST", "/api/queue/enqueue",
                    fmt::format(R"({{"scannerId":"{}","docTitle":"{}","settings":{{"source":"adf"}}}})", scanner, title));
    EXPECT_EQ(a.status, 201) << a.body;
    auto job = core::ParseJson(a.body).value();
    for (int i = 0; i < 300; ++i) {
      core::Json now = state();
      for (const auto& j : now["queue"]["jobs"])
        if (j["id"] == job["id"] && (j["status"] == "completed" || j["status"] == "failed")) return j;
      std::this_thread::sleep_for(100ms);
    }
    ADD_FAILURE() << "job did not end: " << state()["queue"].dump();
    return core::Json();
  };

  core::Json done = scan("До заполнения");
  ASSERT_EQ(done["status"], "completed");
  std::map<std::string, storage::Document> before;
  ASSERT_EQ(Problems(inside, &before), "");
  ASSERT_EQ(before.size(), 1u);
  // A copy of the record before the disk fills, compared later as a whole.
  const storage::Document doc = before.begin()->second;

  // Fill the disk to the last byte.
  {
    std::ofstream filler(inside / "filler", std::ios::binary);
    std::string block(1 << 16, 'x');
    while (filler.write(block.data(), block.size())) {
    }
  }
  {
    // The 64 KiB blocks can leave a small rest, which single bytes use up. Each byte is flushed,
    // as buffering would hide the moment the disk refuses. The enclosing blocks close both files
    // before the hub is tried.
    std::ofstream more(inside / "filler2", std::ios::binary);
    char c = 'x';
    while (more.write(&c, 1).flush()) {
    }
  }
  core::Json failed = scan("На полном диске");
  EXPECT_EQ(failed["status"], "failed");
  EXPECT_NE(std::string(failed.value("error", "")).find("на диске нет места"), std::string::npos) << failed.dump();
  Answer edit = Http(port, "POST", "/api/docs/" + doc.ID + "/pages/" + doc.Pages[0].ID + "/edit", R"({"rotationDeg":90})");
  EXPECT_EQ(edit.status, 500);
  EXPECT_NE(edit.body.find("на диске нет места"), std::string::npos) << edit.body;
  Answer rename = Http(port, "POST", "/api/docs/" + doc.ID + "/rename", R"({"title":"Новое"})");
  EXPECT_EQ(rename.status, 500) << rename.body;
  Answer pin = Http(port, "POST", "/api/settings", R"({"accessPin":"2468","retentionHours":-1})");
  EXPECT_EQ(pin.status, 500) << pin.body;
  // This request carries no PIN, so a setting that was refused but still applied in memory would
  // show here.
  EXPECT_EQ(Http(port, "GET", "/api/state").status, 200) << "no PIN took effect";
  std::map<std::string, storage::Document> during;
  // The filler files do not count as problems, because at the top of the data folder only
  // temporary names are reported.
  EXPECT_EQ(Problems(inside, &during), "");
  EXPECT_EQ(during.size(), 1u) << "no empty document from the failed scan";
  EXPECT_EQ(during.begin()->second, doc) << "nothing stored changed";

  // Room again: everything works.
  fs::remove(inside / "filler");
  // Both fillers have to go before the same kinds of request that were refused are sent again.
  fs::remove(inside / "filler2");
  EXPECT_EQ(scan("Снова есть место")["status"], "completed");
  EXPECT_EQ(Http(port, "POST", "/api/docs/" + doc.ID + "/pages/" + doc.Pages[0].ID + "/edit", R"({"rotationDeg":90})").status, 200);
  EXPECT_EQ(Http(port, "POST", "/api/settings", R"({"hubName":"После","retentionHours":-1})").status, 200);
  std::map<std::string, storage::Document> after;
  EXPECT_EQ(Problems(inside, &after), "");
  // The first scan and the one after the space came back; the failed scan between them must have
  // left nothing.
  EXPECT_EQ(after.size(), 2u);
  hub.Signal(SIGTERM);
  hub.Wait();
}

}  // namespace
