// A real hub for the server tests: a store in a temporary data directory, the protocol log,
// the manager, the shared queue and the Server on 127.0.4.1 with an ephemeral port, plus two
// HTTP clients (libcurl for ordinary requests, a raw socket for event streams). The server
// tests keep to 127.0.4.x so that they never meet another suite's listeners.
#pragma once

#include "protocol/logger.h"
#include "protocol/manager.h"
#include "queue/demo_executor.h"
#include "queue/job_store.h"
#include "queue/store_adapter.h"
#include "queue/shared_queue.h"
#include "server/server.h"
#include "storage/store.h"
#include "support/temp_dir.h"

#include <curl/curl.h>
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

namespace pelorix::server::testing {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

inline constexpr char kHubHost[] = "127.0.4.1";

using TempDir = testsupport::TempDir;

// A file of the source tree (the web client, the docs), as the test sees it.
inline std::string SourceFile(const std::string& rel) {
  const char* src = std::getenv("PELORIX_SOURCE_DIR");
  std::string root = src ? std::string(src) : fs::path(__FILE__).parent_path().parent_path().parent_path().string();
  std::ifstream f(root + "/" + rel, std::ios::binary);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

struct Resp {
  long status = 0;
  std::map<std::string, std::string> headers;  // lower-case names
  std::string body;
  std::string header(const std::string& lower) const {
    auto it = headers.find(lower);
    return it == headers.end() ? std::string() : it->second;
  }
  bool has(const std::string& lower) const { return headers.count(lower) > 0; }
};

inline size_t curlBody(char* p, size_t sz, size_t n, void* ud) {
  static_cast<std::string*>(ud)->append(p, sz * n);
  return sz * n;
}
inline size_t curlHeader(char* p, size_t sz, size_t n, void* ud) {
  std::string line(p, sz * n);
  auto* h = static_cast<std::map<std::string, std::string>*>(ud);
  if (line.starts_with("HTTP/")) h->clear();
  auto colon = line.find(':');
  if (colon != std::string::npos) {
    std::string k = line.substr(0, colon), v = line.substr(colon + 1);
    for (auto& c : k) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    while (!v.empty() && (v.front() == ' ')) v.erase(0, 1);
    while (!v.empty() && (v.back() == '\r' || v.back() == '\n')) v.pop_back();
    (*h)[k] = v;
  }
  return sz * n;
}

// fromAddress, when given, is the local address the request leaves from.
inline Resp Request(const std::string& method, const std::string& url, const std::string& body = "",
                    const std::vector<std::string>& headers = {}, const std::string& fromAddress = "",
                    long timeoutMs = 20000) {
  Resp r;
  CURL* c = curl_easy_init();
  curl_easy_setopt(c, CURLOPT_URL, url.c_str());
  if (!fromAddress.empty()) curl_easy_setopt(c, CURLOPT_INTERFACE, ("host!" + fromAddress).c_str());
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, timeoutMs);
  curl_easy_setopt(c, CURLOPT_PROXY, "");
  if (method == "HEAD") curl_easy_setopt(c, CURLOPT_NOBODY, 1L);
  else curl_easy_setopt(c, CURLOPT_CUSTOMREQUEST, method.c_str());
  if (!body.empty() || method == "POST" || method == "PUT") {
    curl_easy_setopt(c, CURLOPT_POSTFIELDS, body.c_str());
    curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE, static_cast<long>(body.size()));
  }
  struct curl_slist* hl = nullptr;
  for (const auto& h : headers) hl = curl_slist_append(hl, h.c_str());
  hl = curl_slist_append(hl, "Expect:");
  curl_easy_setopt(c, CURLOPT_HTTPHEADER, hl);
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, curlBody);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &r.body);
  curl_easy_setopt(c, CURLOPT_HEADERFUNCTION, curlHeader);
  curl_easy_setopt(c, CURLOPT_HEADERDATA, &r.headers);
  CURLcode rc = curl_easy_perform(c);
  if (rc == CURLE_OK) curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &r.status);
  curl_slist_free_all(hl);
  curl_easy_cleanup(c);
  return r;
}

// A raw event-stream client: reads the answer head, then de-chunks frames as they come.
class SseClient {
 public:
  SseClient(int port, const std::string& path)
      : SseClient(port, "GET " + path + " HTTP/1.1\r\nHost: 127.0.4.1\r\nAccept: text/event-stream\r\n\r\n", 0) {}
  // from, when given, is the local address the connection leaves from.
  SseClient(int port, const std::string& req, int, const char* host = kHubHost, const char* from = nullptr) {
    fd_ = socket(AF_INET, SOCK_STREAM, 0);
    if (from) {
      sockaddr_in l{};
      l.sin_family = AF_INET;
      inet_pton(AF_INET, from, &l.sin_addr);
      if (bind(fd_, reinterpret_cast<sockaddr*>(&l), sizeof l) != 0) {
        ::close(fd_);
        fd_ = -1;
        return;
      }
    }
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    inet_pton(AF_INET, host, &a.sin_addr);
    if (connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
      ::close(fd_);
      fd_ = -1;
      return;
    }
    (void)!::write(fd_, req.data(), req.size());
  }
  ~SseClient() { Close(); }
  void Close() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }
  bool ok() const { return fd_ >= 0; }

  // The status line and headers (blank line excluded); empty on time-out.
  std::string Head(std::chrono::milliseconds limit = 5s) {
    auto deadline = std::chrono::steady_clock::now() + limit;
    while (true) {
      auto e = raw_.find("\r\n\r\n");
      if (e != std::string::npos) {
        head_ = raw_.substr(0, e);
        raw_.erase(0, e + 4);
        return head_;
      }
      if (!fill(deadline)) return {};
    }
  }
  // The next frame's payload; none on time-out or end of stream.
  std::optional<std::string> Next(std::chrono::milliseconds limit = 5s) {
    auto deadline = std::chrono::steady_clock::now() + limit;
    while (true) {
      auto nl = raw_.find("\r\n");
      if (nl != std::string::npos) {
        size_t size = std::strtoul(raw_.substr(0, nl).c_str(), nullptr, 16);
        if (size == 0 && nl > 0) return std::nullopt;
        if (raw_.size() >= nl + 2 + size + 2) {
          std::string payload = raw_.substr(nl + 2, size);
          raw_.erase(0, nl + 2 + size + 2);
          return payload;
        }
      }
      if (!fill(deadline)) return std::nullopt;
    }
  }
  // True when the server ends the connection within the limit.
  bool WaitEnd(std::chrono::milliseconds limit = 5s) {
    auto deadline = std::chrono::steady_clock::now() + limit;
    while (fill(deadline)) raw_.clear();
    return eof_;
  }

 private:
  bool fill(std::chrono::steady_clock::time_point deadline) {
    if (fd_ < 0 || eof_) return false;
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return false;
    pollfd p{fd_, POLLIN, 0};
    if (poll(&p, 1, static_cast<int>(left.count())) <= 0) return false;
    char buf[65536];
    ssize_t n = ::read(fd_, buf, sizeof buf);
    if (n <= 0) {
      eof_ = true;
      return false;
    }
    raw_.append(buf, static_cast<size_t>(n));
    return true;
  }
  int fd_ = -1;
  bool eof_ = false;
  std::string raw_, head_;
};

// Sends raw request bytes; reads like an event-stream client.
class RawClient : public SseClient {
 public:
  RawClient(int port, const std::string& raw) : SseClient(port, raw, 0) {}
};

// The bytes as Debian's gzip decompresses them (it checks the CRC and length in the trailer);
// none when it refuses them.
inline std::optional<std::string> Gunzip(const std::string& bytes) {
  TempDir dir;
  std::string in = dir.path() + "/body.gz";
  std::ofstream(in, std::ios::binary) << bytes;
  FILE* f = popen(("gzip -dc < '" + in + "' 2>/dev/null").c_str(), "r");
  if (!f) return std::nullopt;
  std::string out;
  char buf[65536];
  for (size_t n; (n = fread(buf, 1, sizeof buf, f)) > 0;) out.append(buf, n);
  if (pclose(f) != 0) return std::nullopt;
  return out;
}

inline std::string StateOf(const std::string& frame) {
  const std::string prefix = "event: state\ndata: ";
  if (!frame.starts_with(prefix) || !frame.ends_with("\n\n")) return {};
  return frame.substr(prefix.size(), frame.size() - prefix.size() - 2);
}

struct HubConfig {
  std::string accessPIN, adminPIN;
  bool demo = true;
  std::chrono::milliseconds keepAlive{15000};
  Server::DiscoverFunc discover;
  Server::ProbeFunc probe;
  PinPolicy pinPolicy;
  protocol::ScanFunc executor;
  std::chrono::milliseconds cleanupInterval{900000};
  std::function<void(const std::string& dataDir)> prepare;  // runs before the store opens
  std::function<std::vector<std::string>()> localAddresses;  // default: none
  // Far above the hub's own limits: tests open many streams from one address; the limits'
  // own tests set theirs.
  size_t maxStreamsPerAddress = 100000;
  size_t maxStreams = 100000;
  // The service for scanning programs (eSCL), made once the queue exists; none by default.
  std::function<std::shared_ptr<ScanClients>(std::shared_ptr<storage::Store>, std::shared_ptr<queue::SharedQueue>,
                                             protocol::Logger*)>
      scanClients;
};

class Hub {
 public:
  explicit Hub(HubConfig cfg = {}) {
    static bool once = [] {
      curl_global_init(CURL_GLOBAL_DEFAULT);
      return true;
    }();
    (void)once;
    if (cfg.prepare) cfg.prepare(dir.path());
    auto st = storage::NewStore(dir.path());
    EXPECT_TRUE(st.ok());
    store = st.value();
    if (!cfg.accessPIN.empty() || !cfg.adminPIN.empty())
      EXPECT_TRUE(store->UpdateHubSettingsFull("", cfg.accessPIN, !cfg.accessPIN.empty(), cfg.adminPIN, !cfg.adminPIN.empty(), -1,
                                   std::nullopt).ok());
    log = protocol::NewLogger(400);
    mgr = std::make_shared<protocol::Manager>(log);
    auto jobs = std::make_shared<queue::StoreAdapter>(store);
    protocol::ScanFunc exec = cfg.executor;
    q = queue::NewSharedQueue(jobs, log, exec ? exec : protocol::ScanFunc(queue::demoExecute), cfg.demo && !exec);
    Server::Options opt;
    opt.keepAliveInterval = cfg.keepAlive;
    opt.cleanupInterval = cfg.cleanupInterval;
    opt.discover = cfg.discover;
    opt.probe = cfg.probe;
    opt.localAddresses = cfg.localAddresses ? cfg.localAddresses : [] { return std::vector<std::string>{}; };
    opt.pinPolicy = cfg.pinPolicy;
    opt.maxStreamsPerAddress = cfg.maxStreamsPerAddress;
    opt.maxStreams = cfg.maxStreams;
    if (cfg.scanClients) opt.scanClients = scanClients = cfg.scanClients(store, q, log.get());
    auto s = Server::New(store, mgr, q, std::string(kHubHost) + ":0", cfg.demo, opt);
    EXPECT_TRUE(s.ok()) << (s.ok() ? "" : s.error().Message());
    if (s.ok()) server = std::move(s.value());
  }
  ~Hub() {
    if (q) q->Close();
    if (server) server->Close();
    server.reset();
    scanClients.reset();
  }
  std::string base() const { return fmt::format("http://{}:{}", kHubHost, server->Port()); }
  std::string url(const std::string& path) const { return base() + path; }
  Resp Get(const std::string& path, const std::vector<std::string>& h = {}) { return Request("GET", url(path), "", h); }
  Resp Post(const std::string& path, const std::string& body = "", const std::vector<std::string>& h = {}) {
    return Request("POST", url(path), body, h);
  }
  Resp Do(const std::string& m, const std::string& path, const std::string& body = "",
          const std::vector<std::string>& h = {}) {
    return Request(m, url(path), body, h);
  }

  TempDir dir;
  std::shared_ptr<storage::Store> store;
  std::shared_ptr<protocol::Logger> log;
  std::shared_ptr<protocol::Manager> mgr;
  std::shared_ptr<queue::SharedQueue> q;
  std::shared_ptr<ScanClients> scanClients;
  std::unique_ptr<Server> server;
};

}  // namespace pelorix::server::testing
