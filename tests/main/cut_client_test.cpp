// A browser tab closed while a large answer is on its way must never end the hub: the real
// executable, an inbox whose state is several megabytes, and clients that hang up in the
// middle of the state, of a ZIP export and of an event stream's first frame.
#include "hub_process.h"

#include "core/json.h"
#include "storage/records.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <fmt/format.h>

#include <fstream>
#include <random>
#include <regex>

using namespace hubtest;
using namespace std::chrono_literals;
namespace fs = std::filesystem;
using namespace pelorix;

namespace {

constexpr char kBigDoc[] = "doc_1767000000000_bigzip";

storage::Document syntheticDocument(int d, int pages) {
  storage::Document doc;
  doc.ID = fmt::format("doc_{}_{:06x}", 1767000000000LL + d, d * 7919 % 0xffffff);
  doc.Title = fmt::format("Счёт {} за январь", d);
  doc.Author = "Анна";
  doc.ScannerID = "prof_1";
  doc.ScannerName = "Сканер";
  doc.CreatedAt = doc.UpdatedAt = 1767000000 - d;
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

void writeDocument(const fs::path& data, const storage::Document& doc) {
  fs::create_directories(data / "docs" / doc.ID);
  std::ofstream(data / "docs" / doc.ID / "meta.json") << core::DumpIndented(storage::ToJson(doc));
}

// 3,000 documents (a state of several megabytes) and one of six pages of 2 MB each, whose
// bytes do not compress, for the export.
void makeInbox(const fs::path& data) {
  for (int d = 0; d < 3000; ++d) writeDocument(data, syntheticDocument(d, 1 + d % 4));
  storage::Document big = syntheticDocument(5000, 6);
  big.ID = kBigDoc;
  writeDocument(data, big);
  std::mt19937 rng(7);
  std::string bytes(2u << 20, '\0');
  for (const auto& p : big.Pages) {
    for (auto& c : bytes) c = static_cast<char>(rng());
    std::ofstream(data / "docs" / big.ID / p.EditFile, std::ios::binary) << bytes;
  }
}

int bannerPort(const std::string& out) {
  std::smatch m;
  static const std::regex re("listening on http://127\\.0\\.0\\.1:(\\d+)\n");
  if (!std::regex_search(out, m, re)) return -1;
  return std::stoi(m[1]);
}

int connectTo(int port) {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    close(fd);
    return -1;
  }
  // A small receive buffer keeps most of the answer on the hub's side when the client goes.
  int small = 16 << 10;
  setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
  return fd;
}

// Sends the request, reads `keep` bytes of the answer and hangs up the way a closed tab does:
// unread data makes the kernel answer with a reset, which the hub's next write runs into.
// Returns the bytes read.
std::string cutAfter(int port, const std::string& request, size_t keep) {
  int fd = connectTo(port);
  if (fd < 0) return {};
  (void)!write(fd, request.data(), request.size());
  std::string got;
  char buf[4096];
  while (got.size() < keep) {
    ssize_t n = read(fd, buf, sizeof buf);
    if (n <= 0) break;
    got.append(buf, static_cast<size_t>(n));
  }
  linger l{1, 0};
  setsockopt(fd, SOL_SOCKET, SO_LINGER, &l, sizeof l);
  close(fd);
  return got;
}

// One whole answer on a fresh connection.
std::string fetch(int port, const std::string& path) {
  int fd = connectTo(port);
  if (fd < 0) return {};
  std::string req = "GET " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n";
  (void)!write(fd, req.data(), req.size());
  std::string answer;
  char buf[65536];
  for (ssize_t n; (n = read(fd, buf, sizeof buf)) > 0;) answer.append(buf, static_cast<size_t>(n));
  close(fd);
  return answer;
}

std::string get(const std::string& path) {
  return "GET " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
}

}  // namespace

TEST(CutClient, HubIgnoresBrokenPipeFromTheStart) {
  fs::path dir = TempDir("sigpipe");
  HubProcess p({"-headless", "-data", dir.string(), "-listen", "127.0.0.1:0"});
  ASSERT_GT(bannerPort(p.ReadStdoutLines(1)), 0) << p.Stderr();
  std::ifstream status("/proc/" + std::to_string(p.Pid()) + "/status");
  std::string line, ignored;
  while (std::getline(status, line))
    if (line.rfind("SigIgn:", 0) == 0) ignored = line.substr(7);
  ASSERT_FALSE(ignored.empty());
  unsigned long long mask = std::stoull(ignored, nullptr, 16);
  EXPECT_TRUE(mask & (1ull << (SIGPIPE - 1))) << "SigIgn:" << ignored;
}

TEST(CutClient, HangingUpMidAnswerNeverEndsTheHub) {
  fs::path dir = TempDir("cut");
  makeInbox(dir);
  HubProcess p({"-headless", "-data", dir.string(), "-listen", "127.0.0.1:0"});
  int port = bannerPort(p.ReadStdoutLines(1, 60s));
  ASSERT_GT(port, 0) << p.Stderr();
  std::string whole = fetch(port, "/api/state");
  ASSERT_EQ(whole.rfind("HTTP/1.1 200", 0), 0u) << whole.substr(0, 200);
  ASSERT_GT(whole.size(), 2u << 20) << "the state must be large enough to leave in many writes";

  struct Case {
    const char* what;
    std::string request;
  };
  const Case cases[] = {
      {"state", get("/api/state")},
      {"state, gzip", "GET /api/state HTTP/1.1\r\nHost: 127.0.0.1\r\nAccept-Encoding: gzip\r\n\r\n"},
      {"zip export", get(std::string("/api/docs/") + kBigDoc + "/zip")},
      {"event frame", "GET /api/events HTTP/1.1\r\nHost: 127.0.0.1\r\nAccept: text/event-stream\r\n\r\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Several cuts at different depths: the reset lands before, during and between writes.
    for (int i = 0; i < 12; ++i) {
      std::string got = cutAfter(port, c.request, 1000 + size_t(i) * 9000);
      EXPECT_EQ(got.rfind("HTTP/1.1 200", 0), 0u) << got.substr(0, 200);
    }
    std::this_thread::sleep_for(100ms);
    int ended = p.Wait(50ms);
    ASSERT_EQ(ended, -1) << "the hub ended with " << ended << "\n" << p.Stderr();
    std::string again = fetch(port, "/api/state");
    EXPECT_EQ(again.rfind("HTTP/1.1 200", 0), 0u) << again.substr(0, 200);
  }
  p.Signal(SIGTERM);
  EXPECT_EQ(p.Wait(), 0) << p.Stderr();
}
