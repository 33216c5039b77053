// The hub server: building and broadcasting the state snapshot of a full inbox, the fan-out of
// one change to 500 open event streams, and request throughput over loopback (127.0.4.x).
#include "bench_hub.h"
#include "core/json.h"
#include "discovery/discovery.h"
#include "protocol/logger.h"
#include "protocol/manager.h"
#include "queue/demo_executor.h"
#include "queue/shared_queue.h"
#include "queue/store_adapter.h"
#include "server/server.h"
#include "storage/records.h"
#include "storage/store.h"

#include <benchmark/benchmark.h>
#include <curl/curl.h>
#include <fmt/format.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

namespace {

using namespace pelorix;
namespace fs = std::filesystem;

constexpr const char* kHost = bench::kBenchHost;

using bench::BenchHub;

BenchHub& fullHub() {
  static BenchHub* h = new BenchHub(1000, 10, 200);
  return *h;
}

// Warm: the documents are unchanged since the last snapshot (the usual push: a job's progress).
void BM_BuildState_1000Docs(benchmark::State& st) {
  auto& h = fullHub();
  size_t bytes = 0;
  for (auto _ : st) {
    std::string s = h.server->buildStateBytes();
    bytes = s.size();
    benchmark::DoNotOptimize(s);
  }
  st.counters["snapshot_bytes"] = static_cast<double>(bytes);
}
BENCHMARK(BM_BuildState_1000Docs)->Unit(benchmark::kMillisecond);

// One document changes between snapshots (a page arrived or was edited).
void BM_BuildState_1000Docs_OneChanged(benchmark::State& st) {
  auto& h = fullHub();
  auto docs = h.store->ListDocuments();
  int i = 0;
  for (auto _ : st) {
    st.PauseTiming();
    (void)h.store->RenameDocument(docs[static_cast<size_t>(i++ % 50)].ID, fmt::format("Переименован {}", i));
    st.ResumeTiming();
    std::string s = h.server->buildStateBytes();
    benchmark::DoNotOptimize(s);
  }
}
BENCHMARK(BM_BuildState_1000Docs_OneChanged)->Unit(benchmark::kMillisecond);

// What the endpoints pay for the snapshot they serve while nothing has changed: the change
// counters and the machine's addresses are compared and the last buffer is handed out again.
void BM_ServedState_1000Docs_Unchanged(benchmark::State& st) {
  auto& h = fullHub();
  h.server->CurrentStateFrame();
  for (auto _ : st) {
    auto f = h.server->CurrentStateFrame();
    benchmark::DoNotOptimize(f);
  }
}
BENCHMARK(BM_ServedState_1000Docs_Unchanged)->Unit(benchmark::kMicrosecond);

// The machine's own addresses, the one snapshot source without a change counter: a served
// snapshot lists them on every request (the hub above uses a fixed list) and compares.
void BM_LocalAddresses(benchmark::State& st) {
  for (auto _ : st) {
    auto a = discovery::LocalIPv4Addresses();
    benchmark::DoNotOptimize(a);
  }
}
BENCHMARK(BM_LocalAddresses)->Unit(benchmark::kMicrosecond);

// The same after one log line, the smallest change: a whole new snapshot is built.
void BM_ServedState_1000Docs_AfterLogLine(benchmark::State& st) {
  auto& h = fullHub();
  int i = 0;
  for (auto _ : st) {
    protocol::Logger::Info(h.log.get(), "SCAN", "Страница {} получена", ++i);
    auto f = h.server->CurrentStateFrame();
    benchmark::DoNotOptimize(f);
  }
}
BENCHMARK(BM_ServedState_1000Docs_AfterLogLine)->Unit(benchmark::kMillisecond);

// The part of a snapshot that is the store's copy of its documents.
void BM_ListDocuments_1000Docs(benchmark::State& st) {
  auto& h = fullHub();
  for (auto _ : st) {
    auto docs = h.store->ListDocuments();
    benchmark::DoNotOptimize(docs);
  }
}
BENCHMARK(BM_ListDocuments_1000Docs)->Unit(benchmark::kMillisecond);

// What the snapshot would cost if every document were encoded afresh each time.
void BM_EncodeDocumentsUncached_1000Docs(benchmark::State& st) {
  auto& h = fullHub();
  auto docs = h.store->ListDocuments();
  for (auto _ : st) {
    std::string out = "[";
    for (const auto& d : docs) {
      if (out.size() > 1) out += ',';
      out += core::DumpCompact(storage::ToJson(d));
    }
    out += ']';
    benchmark::DoNotOptimize(out);
  }
}
BENCHMARK(BM_EncodeDocumentsUncached_1000Docs)->Unit(benchmark::kMillisecond);

// ---- event streams ----

int connectTo(int port) {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  inet_pton(AF_INET, kHost, &a.sin_addr);
  if (connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// Open event streams, each read until it has `frames` state frames.
struct Streams {
  explicit Streams(int port, int n) {
    const std::string req = "GET /api/events HTTP/1.1\r\nHost: 127.0.4.1\r\n\r\n";
    for (int i = 0; i < n; ++i) {
      int fd = connectTo(port);
      if (fd < 0) break;
      (void)!::write(fd, req.data(), req.size());
      fds.push_back(fd);
      seen.push_back(0);
      tail.emplace_back();
    }
  }
  ~Streams() {
    for (int fd : fds) ::close(fd);
  }
  // Reads until every stream has seen `frames` state frames; false on time-out.
  bool waitAll(int frames, std::chrono::milliseconds limit) {
    auto deadline = std::chrono::steady_clock::now() + limit;
    std::vector<pollfd> p;
    char buf[1 << 16];
    for (;;) {
      p.clear();
      for (size_t i = 0; i < fds.size(); ++i)
        if (seen[i] < frames) p.push_back({fds[i], POLLIN, 0});
      if (p.empty()) return true;
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) return false;
      if (poll(p.data(), p.size(), static_cast<int>(left.count())) <= 0) return false;
      for (auto& e : p) {
        if (!(e.revents & POLLIN)) continue;
        size_t i = static_cast<size_t>(std::find(fds.begin(), fds.end(), e.fd) - fds.begin());
        ssize_t n = ::read(e.fd, buf, sizeof buf);
        if (n <= 0) return false;
        std::string& t = tail[i];
        t.append(buf, static_cast<size_t>(n));
        size_t pos;
        // A state frame ends with a blank line after its data line.
        while ((pos = t.find("}\n\n")) != std::string::npos) {
          ++seen[i];
          t.erase(0, pos + 3);
        }
        if (t.size() > 16) t.erase(0, t.size() - 16);
      }
    }
  }
  std::vector<int> fds;
  std::vector<int> seen;
  std::vector<std::string> tail;
};

long rssKiB() {
  std::ifstream f("/proc/self/statm");
  long pages = 0, resident = 0;
  f >> pages >> resident;
  return resident * (sysconf(_SC_PAGESIZE) / 1024);
}

// A change on a hub with a small state and 500 open streams: time until every stream holds the
// new frame. Memory per idle stream is the growth of the process's resident set (server side;
// the client sockets cost no user memory) divided by the number of streams.
void BM_FanOut_500Streams(benchmark::State& st) {
  BenchHub h(5, 2, 20);
  const int n = 500;
  long before = rssKiB();
  Streams s(h.server->Port(), n);
  if (static_cast<int>(s.fds.size()) != n || !s.waitAll(1, std::chrono::seconds(20))) {
    st.SkipWithError("could not open the streams");
    return;
  }
  long after = rssKiB();
  int frames = 1;
  double worst = 0;
  for (auto _ : st) {
    ++frames;
    auto t0 = std::chrono::steady_clock::now();
    protocol::Logger::Info(h.log.get(), "QUEUE", "Изменение {}", frames);  // a change, so a new snapshot
    h.server->BroadcastState();
    if (!s.waitAll(frames, std::chrono::seconds(5))) {
      st.SkipWithError("a stream missed the frame");
      return;
    }
    double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    worst = std::max(worst, secs);
    st.SetIterationTime(secs);
  }
  st.counters["worst_ms"] = worst * 1000;
  st.counters["KiB_per_idle_stream"] = static_cast<double>(after - before) / n;
  st.counters["state_bytes"] = static_cast<double>(h.server->buildStateBytes().size());
}
BENCHMARK(BM_FanOut_500Streams)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(50);

// The cost of one broadcast to the caller with the full inbox after a change (one log line), by
// the number of open streams: the snapshot is built once and the same buffer is handed to each
// stream.
void BM_Broadcast_1000Docs(benchmark::State& st) {
  auto& h = fullHub();
  Streams s(h.server->Port(), static_cast<int>(st.range(0)));
  if (!s.waitAll(1, std::chrono::seconds(60))) {
    st.SkipWithError("could not open the streams");
    return;
  }
  // From here on the clients read nothing: their queues fill and drop, the broadcast never waits.
  int i = 0;
  for (auto _ : st) {
    protocol::Logger::Info(h.log.get(), "QUEUE", "Изменение {}", ++i);
    h.server->BroadcastState();
  }
  st.counters["streams"] = static_cast<double>(h.server->StreamCount());
}
BENCHMARK(BM_Broadcast_1000Docs)->Arg(1)->Arg(100)->Arg(500)->Unit(benchmark::kMillisecond)->Iterations(20);

// ---- request throughput (one keep-alive client) ----

size_t sink(char*, size_t sz, size_t n, void* ud) {
  *static_cast<size_t*>(ud) += sz * n;
  return sz * n;
}

void requestLoop(benchmark::State& st, const std::string& url, const char* header = nullptr) {
  static bool once = [] {
    curl_global_init(CURL_GLOBAL_DEFAULT);
    return true;
  }();
  (void)once;
  CURL* c = curl_easy_init();
  size_t bytes = 0;
  curl_easy_setopt(c, CURLOPT_URL, url.c_str());
  curl_easy_setopt(c, CURLOPT_PROXY, "");
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, sink);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &bytes);
  if (std::getenv("BENCH_CURL_VERBOSE")) curl_easy_setopt(c, CURLOPT_VERBOSE, 1L);
  struct curl_slist* hl = header ? curl_slist_append(nullptr, header) : nullptr;
  if (hl) curl_easy_setopt(c, CURLOPT_HTTPHEADER, hl);
  for (auto _ : st) {
    if (CURLcode rc = curl_easy_perform(c); rc != CURLE_OK) {
      st.SkipWithError(curl_easy_strerror(rc));
      break;
    }
  }
  curl_easy_cleanup(c);
  curl_slist_free_all(hl);
  st.SetItemsProcessed(st.iterations());
  st.SetBytesProcessed(static_cast<int64_t>(bytes));
}

void BM_Request_AuthStatus(benchmark::State& st) {
  static BenchHub h(5, 2, 20);
  requestLoop(st, h.url("/api/auth/status"));
}
BENCHMARK(BM_Request_AuthStatus)->Unit(benchmark::kMicrosecond);

// With an access PIN on, every request is checked; the derivation (about 33 ms) is paid once
// for the right PIN and then answered from the match cache, so this stays near the open hub's
// figure. A page of thumbnails is the same: one derivation, not one per image.
void BM_Request_AuthStatusWithPin(benchmark::State& st) {
  static BenchHub* h = [] {
    auto* b = new BenchHub(5, 2, 20);
    (void)b->store->UpdateHubSettingsFull("", "4711", true, "", false, -1, std::nullopt);
    return b;
  }();
  requestLoop(st, h->url("/api/auth/status"), "X-Scan-Pin: 4711");
}
BENCHMARK(BM_Request_AuthStatusWithPin)->Unit(benchmark::kMicrosecond);

void BM_Request_StateSmall(benchmark::State& st) {
  static BenchHub h(20, 3, 50);
  requestLoop(st, h.url("/api/state"));
}
BENCHMARK(BM_Request_StateSmall)->Unit(benchmark::kMicrosecond);

void BM_Request_AppJS(benchmark::State& st) {
  static BenchHub h(0, 0, 0);
  requestLoop(st, h.url("/app.js"));
}
BENCHMARK(BM_Request_AppJS)->Unit(benchmark::kMicrosecond);

// For the side-by-side throughput script: a hub with the given inbox on 127.0.4.1, its state
// written to a file for the static server, the port printed; serves until stdin closes.
int serve(int docs, int pages, const std::string& stateFile) {
  // IO_THREADS: the hub's I/O threads, to compare with its own choice.
  if (const char* t = std::getenv("IO_THREADS")) bench::ioThreads = std::atoi(t);
  BenchHub h(docs, pages, 50, true);
  std::ofstream(stateFile, std::ios::binary) << h.server->buildStateBytes();
  std::printf("%d\n", h.server->Port());
  std::fflush(stdout);
  char c;
  while (::read(0, &c, 1) > 0) {
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  // bench_server --serve DOCS PAGES STATE_FILE
  if (argc == 5 && std::string(argv[1]) == "--serve") return serve(std::atoi(argv[2]), std::atoi(argv[3]), argv[4]);
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
