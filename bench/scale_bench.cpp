// A big office's year of scans: inboxes of 1,000 and 10,000 documents of 10 pages, hundreds of
// open event streams, a whole hub process started on such an inbox and loaded with wrk. Each
// figure is printed beside its target.
//
//   bench_scale [--hub PATH] [--only NAME[,NAME]] [--io-threads N]
//                                                  measure (rebuild, fanout, startup, memory, ingest)
//   bench_scale make-store DIR DOCS PAGES          only write a synthetic inbox into DIR
//
// Everything runs on loopback (127.0.4.x). The documents are synthetic meta.json files (no
// page images), which is all that the snapshot, the streams and the start-up read.
#include "bench_hub.h"
#include "scan_pages.h"

#include "imgproc/imgproc.h"

#include <fmt/format.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <functional>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

// Measures the hub at large inbox sizes in two ways: in process, through a BenchHub whose server,
// store and log are called directly, and as a separate process started on a data directory and
// polled over HTTP. main picks the groups by name and deletes each in-process hub before it builds
// the next. Figures with a target go through report, which counts the misses in a shared counter;
// that counter chooses the closing line, while the exit status stays 0. A hub that does not answer
// is reported as 1e9, which misses its target.
extern char** environ;

namespace {

using namespace pelorix;
using namespace std::chrono_literals;
using bench::BenchHub;
using Clock = std::chrono::steady_clock;

double ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

// Takes a copy, because sorting must not reorder the caller's samples. An even count averages the
// two middle values, so 1, 2, 4, 10 gives 3; an empty list gives 0 instead of indexing out of
// range.
double median(std::vector<double> v) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  size_t n = v.size();
  return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

int failures = 0;

// One line of the report: what, the figure, the target, met or not.
void report(const std::string& what, double figure, const char* unit, double target, bool atMost = true) {
  // A figure equal to its target counts as met in both directions.
  bool met = atMost ? figure <= target : figure >= target;
  if (!met) ++failures;
  std::printf("%-64s %10.2f %-5s target %s %-8g %s\n", what.c_str(), figure, unit, atMost ? "<=" : ">=", target,
              met ? "met" : "MISSED");
  // Flushed line by line so that a long run shows its progress even through a pipe, where the C
  // library would hold the text back in blocks.
  std::fflush(stdout);
}

void note(const std::string& what) {
  std::printf("%s\n", what.c_str());
  std::fflush(stdout);
}

// Opens a blocking connection to an IPv4 address in dotted form. On success the caller owns the
// descriptor; on a failed connect it is closed here and -1 comes back. SOCK_CLOEXEC keeps it from
// leaking into processes spawned later.
int connectTo(const char* host, int port) {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  inet_pton(AF_INET, host, &a.sin_addr);
  if (connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// ---- state rebuild ----

void benchRebuild(BenchHub& h, const std::string& label, double target) {
  server::Server& s = *h.server;
  // One untimed build first, so that the loop measures rebuilds after a change and not the first
  // snapshot.
  s.CurrentStateBody();
  std::vector<double> logLine, docChange, fresh, listing;
  auto docs = h.store->ListDocuments();
  size_t bytes = 0;
  for (int i = 0; i < 15; ++i) {
    protocol::Logger::Info(h.log.get(), "QUEUE", "Изменение {}", i);
    auto t0 = Clock::now();
    auto f = s.CurrentStateBody();
    logLine.push_back(ms(Clock::now() - t0));
    bytes = f->Size();
    (void)h.store->RenameDocument(docs[size_t(i) * 7 % docs.size()].ID, fmt::format("Переименован {}", i));
    // The clock restarts after the rename, which is therefore in neither figure. The index i * 7
    // modulo the list's length touches documents 0, 7, 14 up to 98 in a list of 1,000, a different
    // one in each of the 15 rounds.
    t0 = Clock::now();
    h.store->SharedDocuments();
    listing.push_back(ms(Clock::now() - t0));
    t0 = Clock::now();
    s.CurrentStateBody();
    docChange.push_back(ms(Clock::now() - t0));
  }
  for (int i = 0; i < 3; ++i) {
    auto t0 = Clock::now();
    auto b = s.buildStateBytes();
    fresh.push_back(ms(Clock::now() - t0));
  }
  note(fmt::format("{}: snapshot {:.1f} MB", label, double(bytes) / 1e6));
  report(label + ": state rebuild after one log line", median(logLine), "ms", target);
  report(label + ": state rebuild after one document renamed", median(docChange), "ms", target);
  note(fmt::format("{}: of which listing the documents after the change: {:.2f} ms", label, median(listing)));
  note(fmt::format("{}: a snapshot built from scratch (buildStateBytes): {:.1f} ms", label, median(fresh)));
}

// ---- event streams ----

// Open event streams, read on several threads. Frames are counted as the chunks of the chunked
// answer that are larger than a keep-alive comment, so a compressed stream is counted without
// inflating it (its frames reach the client when their chunk has arrived).
class StreamFarm {
 public:
  // Connects all streams before it starts a reader. The request is sent while the socket still
  // blocks; only then is it made non-blocking, which readLoop needs to drain it. If a connection
  // fails, ok_ turns false, no reader starts, and the destructor closes what was opened. conns_
  // gets its final size here and must not be resized, since the readers refer to its elements from
  // other threads.
  StreamFarm(int port, int n, const std::string& extraHeaders) : conns_(size_t(n)) {
    std::string req = fmt::format("GET /api/events HTTP/1.1\r\nHost: {}\r\n{}\r\n", bench::kBenchHost, extraHeaders);
    for (auto& c : conns_) {
      c.fd = connectTo(bench::kBenchHost, port);
      if (c.fd < 0) {
        ok_ = false;
        return;
      }
      (void)!::send(c.fd, req.data(), req.size(), MSG_NOSIGNAL);
      fcntl(c.fd, F_SETFL, O_NONBLOCK);
    }
    // Half the hardware threads, held between 1 and 6, as the server being measured runs in this
    // same process: 8 give 4 readers, 16 give 6, and an unknown count of 0 gives 1.
    int threads = std::clamp(int(std::thread::hardware_concurrency()) / 2, 1, 6);
    for (int t = 0; t < threads; ++t) {
      int ep = epoll_create1(EPOLL_CLOEXEC);
      // Stream i goes to reader i modulo the thread count: with 4 readers, reader 1 takes streams
      // 1, 5, 9 and so on. Since a stream has a single reader, feed never runs on the same Conn
      // from two threads.
      for (size_t i = size_t(t); i < conns_.size(); i += size_t(threads)) {
        epoll_event e{};
        e.events = EPOLLIN;
        e.data.u64 = i;
        epoll_ctl(ep, EPOLL_CTL_ADD, conns_[i].fd, &e);
      }
      readers_.emplace_back([this, ep] { readLoop(ep); });
    }
  }
  ~StreamFarm() {
    // An idle reader wakes from epoll_wait within 50 ms and sees this flag. The join must come
    // before the closing below, or a reader could still be using a descriptor that is already
    // closed.
    stop_ = true;
    for (auto& t : readers_) t.join();
    for (auto& c : conns_)
      if (c.fd >= 0) ::close(c.fd);
  }
  bool ok() const { return ok_; }
  // Waits until every stream has seen `frames` frames; the time it took, or none.
  std::optional<double> waitAll(int frames, std::chrono::milliseconds limit, Clock::time_point since) {
    auto deadline = Clock::now() + limit;
    for (;;) {
      bool all = true;
      for (auto& c : conns_)
        if (c.frames.load() < frames) all = false;
      if (all) {
        // The result is the latest arrival time noted by the readers, less the starting time, so
        // the 200 microsecond polling pause does not add to it. Starting from since keeps it from
        // going below zero.
        Clock::time_point last = since;
        for (auto& c : conns_) last = std::max(last, c.lastFrame.load());
        return ms(last - since);
      }
      // A stream that has ended can gain no more frames, so the wait gives up at once and does not
      // run to the deadline.
      if (Clock::now() > deadline || failed_) return std::nullopt;
      std::this_thread::sleep_for(200us);
    }
  }
  // Counts chunk data as it was sent, compressed if the stream is, without the answer's head or
  // the chunk framing. Keep-alive chunks are included.
  uint64_t bytes() const {
    uint64_t b = 0;
    for (auto& c : conns_) b += c.bodyBytes;
    return b;
  }
  std::string head() const { return conns_.empty() ? "" : conns_[0].headText; }

 private:
  struct Conn {
    // -1 until connected; the destructor skips such entries.
    int fd = -1;
    bool headDone = false;
    std::string headText;
    std::string line;      // chunk-size line being read
    uint64_t chunkLeft = 0;  // data bytes of the current chunk still to come
    // The full size is kept because chunkLeft has already reached zero when the chunk is judged to
    // be a frame or a keep-alive.
    uint64_t chunkSize = 0;
    int crlfLeft = 0;      // the CRLF after the chunk data
    uint64_t bodyBytes = 0;
    std::atomic<int> frames{0};
    std::atomic<Clock::time_point> lastFrame{Clock::time_point{}};
  };

  void feed(Conn& c, const char* p, size_t n) {
    size_t i = 0;
    if (!c.headDone) {
      c.headText.append(p, n);
      size_t end = c.headText.find("\r\n\r\n");
      if (end == std::string::npos) return;
      // headText now holds the earlier bytes and all n new ones, and what lies past the blank line
      // is body. With 100 bytes held, n = 80 and the head ending at 150, 30 bytes are body, so
      // parsing goes on at offset 50 of this read.
      size_t consumed = n - (c.headText.size() - (end + 4));
      c.headText.resize(end + 4);
      c.headDone = true;
      i = consumed;
    }
    while (i < n) {
      if (c.chunkLeft > 0) {
        size_t take = size_t(std::min<uint64_t>(c.chunkLeft, n - i));
        c.chunkLeft -= take;
        c.bodyBytes += take;
        i += take;
        if (c.chunkLeft == 0) {
          if (c.chunkSize > 64) {
            // The time is stored before the count goes up, so that a waiter who sees the new count
            // does not pair it with an older time. A chunk of exactly 64 bytes still counts as a
            // keep-alive.
            c.lastFrame.store(Clock::now());
            c.frames.fetch_add(1);
          }
          c.crlfLeft = 2;
        }
        continue;
      }
      // These two bytes must be skipped here. The size-line code below would take them for an
      // empty line, read that as size 0 and mark the stream as ended.
      if (c.crlfLeft > 0) {
        --c.crlfLeft;
        ++i;
        continue;
      }
      char ch = p[i++];
      if (ch == '\n') {
        // strtoull stops at the first character that is not a hex digit, so a chunk extension
        // after a semicolon does no harm.
        c.chunkSize = std::strtoull(c.line.c_str(), nullptr, 16);
        c.chunkLeft = c.chunkSize;
        c.line.clear();
        if (c.chunkSize == 0) failed_ = true;  // the stream ended
      } else if (ch != '\r') {
        c.line.push_back(ch);
      }
    }
  }

  // Serves one reader's share of the streams and owns the epoll descriptor, which it closes on the
  // way out. The 1 MiB buffer is shared by all its streams, since feed keeps nothing from it
  // except the head text and the size line.
  void readLoop(int ep) {
    std::vector<char> buf(1 << 20);
    epoll_event evs[64];
    while (!stop_) {
      int n = epoll_wait(ep, evs, 64, 50);
      for (int k = 0; k < n; ++k) {
        Conn& c = conns_[evs[k].data.u64];
        for (;;) {
          ssize_t r = ::read(c.fd, buf.data(), buf.size());
          if (r > 0) {
            feed(c, buf.data(), size_t(r));
            continue;
          }
          // Zero means that the server closed the connection. A negative result is normally just a
          // drained non-blocking socket, so it ends this inner loop without marking the farm as
          // failed.
          if (r == 0) failed_ = true;
          break;
        }
      }
    }
    ::close(ep);
  }

  std::vector<Conn> conns_;
  std::vector<std::thread> readers_;
  std::atomic<bool> stop_{false};
  std::atomic<bool> failed_{false};
  bool ok_ = true;
};

// One change (a log line, then the broadcast), timed until the last stream has its frame.
void benchFanOut(BenchHub& h, int streams, const std::string& label, const std::string& headers, const char* form,
                 double target) {
  StreamFarm farm(h.server->Port(), streams, headers);
  if (!farm.ok() || !farm.waitAll(1, 120s, Clock::now())) {
    report(fmt::format("{}: {} streams ({}) could not be opened", label, streams, form), 1e9, "ms", target);
    return;
  }
  // Gives the server up to 2 seconds (200 x 10 ms) to count every stream as open, so that the
  // first broadcast reaches them all; after that the run goes on regardless.
  for (int i = 0; i < 200 && h.server->StreamCount() < size_t(streams); ++i) std::this_thread::sleep_for(10ms);
  std::vector<double> times;
  const int rounds = 5;
  // Read after the opening frames have arrived, so that they do not weigh on the per-frame figure.
  uint64_t before = farm.bytes();
  for (int i = 0; i < rounds; ++i) {
    protocol::Logger::Info(h.log.get(), "QUEUE", "Изменение {}", i);
    auto t0 = Clock::now();
    h.server->BroadcastState();
    // The opening frame is number 1, so round 0 waits for a total of 2 frames per stream and round
    // 4 for 6. The rounds do not overlap, as each waits for all streams before the next change is
    // made.
    auto t = farm.waitAll(i + 2, 60s, t0);
    if (!t) {
      report(fmt::format("{}: one change to the last of {} streams ({})", label, streams, form), 1e9, "ms", target);
      return;
    }
    times.push_back(*t);
  }
  // For example, 250 MB received over 5 rounds by 500 streams is 100 KB per frame and stream.
  double perFrame = double(farm.bytes() - before) / rounds / streams;
  report(fmt::format("{}: one change to the last of {} streams ({})", label, streams, form), median(times), "ms",
         target);
  note(fmt::format("    worst {:.1f} ms, {:.0f} KB on the wire per frame and stream", *std::max_element(times.begin(), times.end()),
                   perFrame / 1e3));
}

// ---- whole processes ----

struct Child {
  // Set by the caller from spawn; -1 stands for no process. Only a positive value may reach kill,
  // where 0 or -1 would address a whole group of processes.
  pid_t pid = -1;
  ~Child() { stop(); }
  void stop() {
    if (pid > 0) {
      ::kill(pid, SIGKILL);
      int st;
      // Waiting reaps the child and makes sure it is gone, with its listening port released,
      // before another hub is started on the same address.
      waitpid(pid, &st, 0);
      pid = -1;
    }
  }
};

// Starts argv[0], looked up in PATH, and returns without waiting: the process id, which the caller
// has to reap, or -1 if it could not be started. args holds bare pointers into argv, ended by the
// null that posix_spawnp requires; the const_cast only fits its signature.
pid_t spawn(const std::vector<std::string>& argv, bool quiet = true) {
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  if (quiet) {
    posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
  }
  pid_t pid = -1;
  if (posix_spawnp(&pid, args[0], &fa, nullptr, args.data(), environ) != 0) pid = -1;
  posix_spawn_file_actions_destroy(&fa);
  return pid;
}

// A whole GET with "Connection: close": the status, or 0 when the hub did not answer.
int httpGet(const char* host, int port, const std::string& path, std::string* body = nullptr,
            const std::string& headers = "") {
  int fd = connectTo(host, port);
  if (fd < 0) return 0;
  std::string req = fmt::format("GET {} HTTP/1.1\r\nHost: {}\r\n{}Connection: close\r\n\r\n", path, host, headers);
  (void)!::send(fd, req.data(), req.size(), MSG_NOSIGNAL);
  std::string all;
  char buf[1 << 16];
  // The server closes the connection after its answer, so reading to the end of the stream yields
  // the whole body without parsing a length.
  for (ssize_t n; (n = ::read(fd, buf, sizeof buf)) > 0;) all.append(buf, size_t(n));
  ::close(fd);
  // Twelve characters are the least that can hold a status, as in "HTTP/1.1 200"; the code itself
  // starts after the first nine.
  if (all.size() < 12) return 0;
  if (body) {
    size_t e = all.find("\r\n\r\n");
    *body = e == std::string::npos ? "" : all.substr(e + 4);
  }
  return std::atoi(all.c_str() + 9);
}

// The first compressed /api/state of a fresh snapshot beside `gzip -1` of the same JSON.
void benchGzipState(BenchHub& h, const std::string& label, double target) {
  protocol::Logger::Info(h.log.get(), "QUEUE", "Новый снимок");  // a snapshot nobody compressed yet
  std::string plain, z;
  auto t0 = Clock::now();
  int st = httpGet(bench::kBenchHost, h.server->Port(), "/api/state", &z, "Accept-Encoding: gzip\r\n");
  double first = ms(Clock::now() - t0);
  if (st != 200 || httpGet(bench::kBenchHost, h.server->Port(), "/api/state", &plain) != 200)
    return report(label + ": /api/state did not answer", 1e9, "x", target);
  std::string dir = bench::makeTempDir();
  bench::removeAtExit(dir);
  std::ofstream(dir + "/state.json", std::ios::binary) << plain;
  t0 = Clock::now();
  if (std::system(fmt::format("gzip -1 -c '{0}/state.json' > '{0}/state.json.gz'", dir).c_str()) != 0)
    return note("gzip failed: compressed state size skipped");
  double tool = ms(Clock::now() - t0);
  double peer = double(std::filesystem::file_size(dir + "/state.json.gz"));
  // Only the sizes are held to a target. The times are shown for orientation, as the tool's
  // includes starting a shell and a process and going through files.
  note(fmt::format("{}: state {:.2f} MB; gzip answer {:.0f} KB in {:.0f} ms (first), gzip -1 {:.0f} KB in {:.0f} ms",
                   label, double(plain.size()) / 1e6, double(z.size()) / 1e3, first, peer / 1e3, tool));
  report(label + ": first gzip /api/state size / gzip -1 size", double(z.size()) / peer, "x", target);
}

// Reads the resident size from /proc, where the kernel gives it in kB. The result is 0 if the
// process is gone or the line is absent.
long rssKiB(pid_t pid) {
  std::ifstream f(fmt::format("/proc/{}/status", pid));
  for (std::string line; std::getline(f, line);)
    if (line.rfind("VmRSS:", 0) == 0) return std::atol(line.c_str() + 6);
  return 0;
}

// All spawned hubs listen on this one address and port, so no two of them may run at the same
// time.
constexpr char kProcHost[] = "127.0.4.31";
constexpr int kProcPort = 18931;

std::vector<std::string> hubArgs(const std::string& hub, const std::string& dir, bool demo) {
  std::vector<std::string> a{hub, "-headless", "-data", dir, "-listen", fmt::format("{}:{}", kProcHost, kProcPort)};
  if (demo) a.push_back("-demo");
  return a;
}

// Polls until the path answers 200; the time since start, or none.
std::optional<double> firstAnswer(Clock::time_point start, const std::string& path, std::chrono::seconds limit) {
  while (Clock::now() - start < limit) {
    std::string body;
    // A refused connection comes back as status 0 and simply leads to another try after 1 ms. The
    // limit is checked between requests, so it does not cut short one that is under way.
    if (httpGet(kProcHost, kProcPort, path, &body) == 200 && !body.empty()) return ms(Clock::now() - start);
    std::this_thread::sleep_for(1ms);
  }
  return std::nullopt;
}

void benchStartup(const std::string& hub) {
  std::string dir = bench::makeTempDir();
  bench::removeAtExit(dir);
  // Written once; the three runs start on the same folder, one after the other.
  bench::writeSyntheticStore(dir, 10000, 10);
  std::vector<double> status, state;
  for (int run = 0; run < 3; ++run) {
    Child c;
    auto t0 = Clock::now();
    c.pid = spawn(hubArgs(hub, dir, false));
    auto a = firstAnswer(t0, "/api/auth/status", 30s);
    // Counted from the same start, so it includes the wait for the first path: answers after 250
    // ms and another 40 ms give 250 and 290. On failure the return below still ends the hub,
    // through Child's destructor.
    auto b = firstAnswer(t0, "/api/state", 30s);
    if (!a || !b) {
      report("start-up with 10,000 documents: the hub did not answer", 1e9, "ms", 300);
      return;
    }
    status.push_back(*a);
    state.push_back(*b);
  }
  report("start-up to the first answer (/api/auth/status), 10,000 x 10", median(status), "ms", 300);
  report("start-up to the first /api/state, 10,000 x 10", median(state), "ms", 300);
}

// Asks the shell through its exit status. The name goes into the command unquoted, so it has to be
// a plain word.
bool haveTool(const char* tool) {
  std::string cmd = fmt::format("command -v {} >/dev/null 2>&1", tool);
  return std::system(cmd.c_str()) == 0;
}

void benchMemory(const std::string& hub) {
  {
    std::string dir = bench::makeTempDir();
    bench::removeAtExit(dir);
    // Belongs to this inner block on purpose: the demo hub is killed and reaped at its end, which
    // frees the port for the second hub below.
    Child c;
    auto t0 = Clock::now();
    c.pid = spawn(hubArgs(hub, dir, true));
    if (!firstAnswer(t0, "/api/state", 30s)) return report("idle demo hub: no answer", 1e9, "MB", 8);
    std::this_thread::sleep_for(3s);
    report("idle demo hub, resident memory", double(rssKiB(c.pid)) / 1024, "MB", 8);
  }
  if (!haveTool("wrk")) return note("wrk is not installed: memory under load skipped");
  std::string dir = bench::makeTempDir();
  bench::removeAtExit(dir);
  bench::writeSyntheticStore(dir, 1000, 10);
  Child c;
  auto t0 = Clock::now();
  c.pid = spawn(hubArgs(hub, dir, false));
  if (!firstAnswer(t0, "/api/state", 30s)) return report("1,000-document hub: no answer", 1e9, "x", 1.5);
  std::this_thread::sleep_for(2s);
  long idle = rssKiB(c.pid);
  pid_t w = spawn({"wrk", "-t2", "-c64", "-d3s", fmt::format("http://{}:{}/api/state", kProcHost, kProcPort)});
  int st;
  // wrk holds 64 connections for 3 seconds. Waiting for it to exit means the next reading is taken
  // after the load and not during it.
  waitpid(w, &st, 0);
  long loaded = rssKiB(c.pid);
  std::this_thread::sleep_for(10s);
  long after = rssKiB(c.pid);
  note(fmt::format("1,000-document hub: idle {:.1f} MB, right after wrk -c64 {:.1f} MB, 10 s later {:.1f} MB",
                   double(idle) / 1024, double(loaded) / 1024, double(after) / 1024));
  report("resident memory 10 s after wrk -c64 /api/state, as a multiple of idle", double(after) / double(idle), "x",
         1.5);
}

// ---- page ingest ----

double ingestSeconds(const std::vector<std::string>& pages, int count) {
  std::string dir = bench::makeTempDir();
  auto store = storage::NewStore(dir).value();
  auto doc = store->CreateDocument("Длинный документ", "bench", "", "");
  auto t0 = Clock::now();
  for (int i = 0; i < count; ++i) {
    protocol::ScannedPage p;
    // Cycles through the given pages, so with 8 of them page 8 is page 0 again. The copy is made
    // inside the timed span, equally for each page.
    p.Data = pages[size_t(i) % pages.size()];
    p.MimeType = "image/jpeg";
    p.DPI = 150;
    if (!store->AddPage(doc.ID, p)) return 0;
  }
  // Taken before the store is released and its folder removed, so that cleaning up is not timed.
  double s = std::chrono::duration<double>(Clock::now() - t0).count();
  store.reset();
  std::error_code ec;
  bench::fs::remove_all(dir, ec);
  return s;
}

void benchIngest() {
  // Half-size scans (150 dpi) keep the run short and make the per-page bookkeeping weigh more.
  std::vector<std::string> pages;
  for (uint32_t i = 0; i < 8; ++i) pages.push_back(imgproc::encodeJPEG(bench::scanLikePage(100 + i, 1240, 1754), 85).value());
  std::vector<double> ratios;
  double t50 = 0, t200 = 0;
  for (int run = 0; run < 3; ++run) {
    t50 = ingestSeconds(pages, 50);
    t200 = ingestSeconds(pages, 200);
    // Cost that grows in step with the page count gives 4, and the target of 4.2 leaves 5 percent
    // for work that grows with the document's length. Both times come from the same run, so a
    // machine that is slower in one run affects both sides of the ratio.
    ratios.push_back(t200 / t50);
  }
  note(fmt::format("ingest of one document: 50 pages {:.2f} s, 200 pages {:.2f} s (last run)", t50, t200));
  report("ingest of a 200-page document as a multiple of 50 pages", median(ratios), "x", 4.2);
}

// Goes from the benchmark's own folder to its sibling: /build/bench/bench_scale gives
// /build/src/main/pelorix-hub. A relative argv[0] is resolved against the current directory.
std::string defaultHub(const char* argv0) {
  auto p = bench::fs::absolute(argv0).parent_path().parent_path() / "src" / "main" / "pelorix-hub";
  return p.string();
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  if (args.size() == 4 && args[0] == "make-store") {
    bench::writeSyntheticStore(args[1], std::atoi(args[2].c_str()), std::atoi(args[3].c_str()));
    return 0;
  }
  std::string hub = defaultHub(argv[0]);
  std::set<std::string> only;
  // Options are read in pairs of name and value. An unknown pair is passed over, and so is a last
  // name without a value.
  for (size_t i = 0; i + 1 < args.size(); i += 2) {
    if (args[i] == "--hub") hub = args[i + 1];
    else if (args[i] == "--io-threads") bench::ioThreads = std::atoi(args[i + 1].c_str());
    else if (args[i] == "--only") {
      std::stringstream s(args[i + 1]);
      for (std::string part; std::getline(s, part, ',');) only.insert(part);
    }
  }
  // With no --only, the set is empty and every group is wanted.
  auto want = [&](const char* name) { return only.empty() || only.count(name); };

  if (want("rebuild") || want("fanout")) {
    BenchHub* h1 = new BenchHub(1000, 10, 200);
    if (want("rebuild")) benchRebuild(*h1, "1,000 x 10", 1);
    if (want("fanout")) {
      benchFanOut(*h1, 500, "1,000 x 10", "", "full frames", 100);
      benchFanOut(*h1, 500, "1,000 x 10", "Accept-Encoding: gzip\r\n", "gzip", 100);
    }
    // Deleted before the larger hub is built, so that its threads and memory do not weigh on the
    // next figures.
    delete h1;
    BenchHub* h10 = new BenchHub(10000, 10, 200);
    if (want("rebuild")) benchRebuild(*h10, "10,000 x 10", 5);
    if (want("gzip")) benchGzipState(*h10, "10,000 x 10", 1.2);
    if (want("fanout")) {
      benchFanOut(*h10, 50, "10,000 x 10", "", "full frames", 150);
      benchFanOut(*h10, 50, "10,000 x 10", "Accept-Encoding: gzip\r\n", "gzip", 150);
    }
    delete h10;
  }
  // An office inbox of mostly short documents (two pages each: about 11 MB of state at 10,000),
  // followed by 500 browsers that take gzip.
  if (want("gzip") || want("fanout")) {
    BenchHub* h = new BenchHub(10000, 2, 200);
    if (want("gzip")) benchGzipState(*h, "10,000 x 2", 1.2);
    if (want("fanout")) benchFanOut(*h, 500, "10,000 x 2", "Accept-Encoding: gzip\r\n", "gzip", 50);
    delete h;
  }
  if (want("fanout")) {
    BenchHub* h = new BenchHub(30000, 2, 200);
    benchFanOut(*h, 500, "30,000 x 2", "Accept-Encoding: gzip\r\n", "gzip", 150);
    delete h;
  }
  if (want("startup")) benchStartup(hub);
  if (want("memory")) benchMemory(hub);
  if (want("ingest")) benchIngest();
  std::printf("%s\n", failures ? "Some targets missed." : "All targets met.");
  return 0;
}
