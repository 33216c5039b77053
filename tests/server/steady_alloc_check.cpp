// A keep-alive client asking for a small /api/state again and again is the hub's busiest
// caller (every open client page polls it); in the steady state such a request must cost the
// hub no heap allocation at all. This binary counts every operator new (and, without a
// sanitizer, every malloc) made by any thread while a raw-socket client that allocates nothing
// itself sends the same request over one connection.
//
// Its own executable: the counting allocator replaces the global one for every test in it.
#include "hub_fixture.h"

#include "imgproc/imgproc.h"

#include <execinfo.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define PELORIX_COUNT_MALLOC 0
#else
#define PELORIX_COUNT_MALLOC 1
#endif

namespace {

std::atomic<bool> g_counting{false};
std::atomic<long> g_news{0};
std::atomic<long> g_mallocs{0};

// PELORIX_ALLOC_TRACE=1: the stack of each allocation of one counted request goes to stderr
// as offsets into this executable ("addr2line -Cfipe BINARY" names them); =all: of every
// counted request.
std::atomic<bool> g_tracing{false};
extern "C" char __executable_start;

void traceAllocation() {
  if (!g_tracing.load(std::memory_order_relaxed)) return;
  void* frames[24];
  int n = backtrace(frames, 24);
  char line[24 * 20 + 8];
  size_t len = 0;
  for (int i = 1; i < n; ++i)
    len += static_cast<size_t>(std::snprintf(line + len, sizeof line - len, " %#lx",
                                             static_cast<unsigned long>(reinterpret_cast<uintptr_t>(frames[i]) -
                                                                        reinterpret_cast<uintptr_t>(&__executable_start))));
  line[len++] = '\n';
  (void)!::write(2, line, len);
}

void* countedNew(std::size_t n) {
  if (g_counting.load(std::memory_order_relaxed)) {
    g_news.fetch_add(1, std::memory_order_relaxed);
    traceAllocation();
  }
  void* p = std::malloc(n ? n : 1);
  if (!p) throw std::bad_alloc();
  return p;
}

void* countedAlignedNew(std::size_t n, std::align_val_t a) {
  if (g_counting.load(std::memory_order_relaxed)) g_news.fetch_add(1, std::memory_order_relaxed);
  void* p = nullptr;
  size_t align = std::max(static_cast<size_t>(a), sizeof(void*));
  if (posix_memalign(&p, align, n ? n : 1) != 0) throw std::bad_alloc();
  return p;
}

}  // namespace

void* operator new(std::size_t n) { return countedNew(n); }
void* operator new[](std::size_t n) { return countedNew(n); }
void* operator new(std::size_t n, const std::nothrow_t&) noexcept {
  try {
    return countedNew(n);
  } catch (...) {
    return nullptr;
  }
}
void* operator new[](std::size_t n, const std::nothrow_t&) noexcept {
  try {
    return countedNew(n);
  } catch (...) {
    return nullptr;
  }
}
void* operator new(std::size_t n, std::align_val_t a) { return countedAlignedNew(n, a); }
void* operator new[](std::size_t n, std::align_val_t a) { return countedAlignedNew(n, a); }
void operator delete(void* p) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t) noexcept { std::free(p); }
void operator delete(void* p, std::align_val_t) noexcept { std::free(p); }
void operator delete[](void* p, std::align_val_t) noexcept { std::free(p); }
void operator delete(void* p, std::size_t, std::align_val_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t, std::align_val_t) noexcept { std::free(p); }

#if PELORIX_COUNT_MALLOC
// glibc lets a program replace malloc, free, calloc and realloc; its own entry points stay
// reachable under these names, so the counting ones only forward.
extern "C" {
void* __libc_malloc(size_t);
void __libc_free(void*);
void* __libc_calloc(size_t, size_t);
void* __libc_realloc(void*, size_t);

void* malloc(size_t n) {
  if (g_counting.load(std::memory_order_relaxed)) g_mallocs.fetch_add(1, std::memory_order_relaxed);
  return __libc_malloc(n);
}
void free(void* p) { __libc_free(p); }
void* calloc(size_t n, size_t m) {
  if (g_counting.load(std::memory_order_relaxed)) g_mallocs.fetch_add(1, std::memory_order_relaxed);
  return __libc_calloc(n, m);
}
void* realloc(void* p, size_t n) {
  if (g_counting.load(std::memory_order_relaxed)) g_mallocs.fetch_add(1, std::memory_order_relaxed);
  return __libc_realloc(p, n);
}
}
#endif

namespace pelorix::server::testing {
namespace {

struct Counts {
  long news = 0, mallocs = 0;
};

// Everything the counted stretch needs is made before it: the client's buffers are fixed
// arrays and it parses answers in place.
class KeepAliveClient {
 public:
  explicit KeepAliveClient(int port) {
    fd_ = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    inet_pton(AF_INET, kHubHost, &a.sin_addr);
    if (connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
      ::close(fd_);
      fd_ = -1;
    }
  }
  ~KeepAliveClient() {
    if (fd_ >= 0) ::close(fd_);
  }
  bool ok() const { return fd_ >= 0; }

  // One request and its whole answer; the answer's status, or 0 when the exchange failed.
  // The answer's head length and body length are left in headBytes / bodyBytes.
  int Exchange(const char* req, size_t len) {
    if (::write(fd_, req, len) != static_cast<ssize_t>(len)) return 0;
    size_t have = 0;
    const char* end = nullptr;
    while (!end) {
      if (have == sizeof buf_) return 0;
      ssize_t n = ::read(fd_, buf_ + have, sizeof buf_ - have);
      if (n <= 0) return 0;
      have += static_cast<size_t>(n);
      end = static_cast<const char*>(memmem(buf_, have, "\r\n\r\n", 4));
    }
    headBytes = static_cast<size_t>(end - buf_) + 4;
    const char* cl = static_cast<const char*>(memmem(buf_, headBytes, "\r\nContent-Length: ", 18));
    if (!cl) return 0;
    bodyBytes = std::strtoul(cl + 18, nullptr, 10);
    int status = static_cast<int>(std::strtol(buf_ + 9, nullptr, 10));
    size_t body = have - headBytes;
    while (body < bodyBytes) {
      ssize_t n = ::read(fd_, buf_, std::min(sizeof buf_, bodyBytes - body));
      if (n <= 0) return 0;
      body += static_cast<size_t>(n);
    }
    return body == bodyBytes ? status : 0;
  }

  size_t headBytes = 0, bodyBytes = 0;

 private:
  int fd_ = -1;
  char buf_[1 << 16];
};

// Sends `warm` requests uncounted, then `n` counted; each answer must be 200 and as long as
// the first. Returns what the counted stretch allocated.
Counts countSteadyState(int port, const std::string& request, int warm, int n, std::string& failure) {
  KeepAliveClient c(port);
  if (!c.ok()) {
    failure = "no connection";
    return {};
  }
  for (int i = 0; i < warm; ++i)
    if (c.Exchange(request.data(), request.size()) != 200) {
      failure = "warm-up answer was not 200";
      return {};
    }
  const size_t head = c.headBytes, body = c.bodyBytes;
  int bad = 0;
  g_news = 0;
  g_mallocs = 0;
  static const bool trace = std::getenv("PELORIX_ALLOC_TRACE") != nullptr;
  if (trace) {
    void* warmBacktrace[2];
    backtrace(warmBacktrace, 2);  // its first call loads what it needs, outside the count
  }
  g_counting = true;
  for (int i = 0; i < n; ++i) {
    g_tracing = trace && (i == n / 2 || std::getenv("PELORIX_ALLOC_TRACE")[0] == 'a');
    if (c.Exchange(request.data(), request.size()) != 200 || c.headBytes != head || c.bodyBytes != body) ++bad;
  }
  g_tracing = false;
  g_counting = false;
  if (bad) failure = fmt::format("{} of {} answers differed from the warm-up's", bad, n);
  return {g_news.load(), g_mallocs.load()};
}

// The hub's small state: a profile, two documents of one page, a log line.
void fillSmallInbox(Hub& hub) {
  protocol::ScannerInfo p;
  p.ID = "prof_1";
  p.IP = "127.0.4.7";
  p.Name = "Сканер";
  hub.store->SaveProfile(p);
  protocol::ScannedPage page;
  page.Data = imgproc::GenerateDemoScanJPEG(1);
  page.MimeType = "image/jpeg";
  page.PageNumber = 1;
  page.DPI = 100;
  page.UsedProtocol = "demo";
  for (const char* title : {"Акт", "Счёт"}) {
    std::string doc = hub.store->CreateDocument(title, "Анна", "prof_1", "Сканер").ID;
    ASSERT_TRUE(hub.store->AddPage(doc, page).ok());
  }
  protocol::Logger::Info(hub.log.get(), "TEST", "строка журнала");
}

constexpr int kWarm = 200;
constexpr int kCounted = 2000;
// The header deadline's timer looks again only when it fires (every ten seconds at most), and
// the Date header is made once a second in a kept buffer: nothing is left per request. What
// may remain is Asio's: a strand that finds a completion waiting when its run ends schedules
// itself again with a block from Asio's one-block cache per thread (not from the allocator
// the strand carries), which misses when the block was last freed on another I/O thread.
// Measured: about one in 5,000 requests on a loaded machine; one of the hub's own would be
// one in every request.
constexpr long kAllowed = kCounted / 100;

TEST(SteadyStateAllocations, CounterSeesAllocationsOfOtherThreads) {
  // The count must be able to fail: a string made on another thread while counting shows.
  g_news = 0;
  g_mallocs = 0;
  g_counting = true;
  std::thread([] {
    std::string s(100, 'x');
    asm volatile("" : : "g"(s.data()) : "memory");  // kept: the allocation must happen
  }).join();
  g_counting = false;
  EXPECT_GE(g_news.load(), 1);
  if (PELORIX_COUNT_MALLOC) EXPECT_GE(g_mallocs.load(), 1);
}

TEST(SteadyStateAllocations, SmallStateOnKeepAliveAllocatesNothing) {
  Hub hub;
  fillSmallInbox(hub);
  const std::string host = fmt::format("{}:{}", kHubHost, hub.server->Port());
  struct Case {
    const char* name;
    std::string request;
  };
  const std::vector<Case> cases = {
      {"bare", "GET /api/state HTTP/1.1\r\nHost: " + host + "\r\n\r\n"},
      {"gzip", "GET /api/state HTTP/1.1\r\nHost: " + host + "\r\nAccept-Encoding: gzip\r\n\r\n"},
      // What a browser's page sends: long values (no small-string room), gzip among others.
      {"browser",
       "GET /api/state HTTP/1.1\r\nHost: " + host +
           "\r\nConnection: keep-alive\r\n"
           "User-Agent: Mozilla/5.0 (Windows NT 10.0; Win64; x64) AppleWebKit/537.36 (KHTML, like Gecko) "
           "Chrome/120.0.0.0 Safari/537.36\r\n"
           "Accept: application/json, text/plain, */*\r\n"
           "Referer: http://" + host + "/\r\n"
           "Accept-Encoding: gzip, deflate, br\r\n"
           "Accept-Language: ru-RU,ru;q=0.9,en-US;q=0.8,en;q=0.7\r\n"
           "Sec-Fetch-Site: same-origin\r\nSec-Fetch-Mode: cors\r\nSec-Fetch-Dest: empty\r\n\r\n"},
      {"query", "GET /api/state?t=1704380000000 HTTP/1.1\r\nHost: " + host + "\r\nAccept-Encoding: gzip\r\n\r\n"},
  };
  for (const auto& c : cases) {
    if (std::getenv("PELORIX_ALLOC_TRACE")) std::fprintf(stderr, "case %s\n", c.name);
    std::string failure;
    Counts got = countSteadyState(hub.server->Port(), c.request, kWarm, kCounted, failure);
    EXPECT_EQ(failure, "") << c.name;
    std::printf("%-8s operator new: %ld, malloc: %ld over %d requests\n", c.name, got.news, got.mallocs, kCounted);
    EXPECT_LE(got.news, kAllowed) << c.name << ": " << static_cast<double>(got.news) / kCounted << " per request";
    EXPECT_LE(got.mallocs, kAllowed) << c.name << ": " << static_cast<double>(got.mallocs) / kCounted << " per request";
  }
}

}  // namespace
}  // namespace pelorix::server::testing
