// A hub for the server benchmarks, built in process on 127.0.4.1: a data directory that
// already holds a given number of documents (written as meta.json files, so no image work is
// needed), a few profiles, a paused queue with jobs, and a log with lines in it.
#pragma once

#include "core/json.h"
#include "protocol/logger.h"
#include "protocol/manager.h"
#include "queue/demo_executor.h"
#include "queue/shared_queue.h"
#include "queue/store_adapter.h"
#include "server/server.h"
#include "storage/records.h"
#include "storage/store.h"

#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace pelorix::bench {

namespace fs = std::filesystem;

inline constexpr char kBenchHost[] = "127.0.4.1";

// Some hubs live for the whole run on purpose (their destruction would race the benchmark
// library's exit); their folders are removed when the process ends all the same.
inline void removeAtExit(const std::string& dir) {
  static std::vector<std::string>* dirs = [] {
    auto* v = new std::vector<std::string>;
    std::atexit([] {
      for (const auto& d : *dirs) {
        std::error_code ec;
        fs::remove_all(d, ec);
      }
    });
    return v;
  }();
  dirs->push_back(dir);
}

// Document d of a synthetic inbox: a scanned letter of `pages` A4 pages, its identifiers made
// like the hub's own (time in milliseconds, then hex), the newest first.
inline storage::Document syntheticDocument(int d, int pages) {
  const int64_t now = 1767000000;
  storage::Document doc;
  doc.ID = fmt::format("doc_{}_{:06x}", now * 1000 + d, d);
  doc.Title = fmt::format("Скан {} — счёт № {}", d, 1000 + d);
  doc.Author = "Анна";
  doc.ScannerID = "prof_bench";
  doc.ScannerName = "Brother MFC-L2700DW (бухгалтерия)";
  doc.CreatedAt = doc.UpdatedAt = now - d;
  for (int p = 0; p < pages; ++p) {
    storage::PageMeta m;
    m.ID = fmt::format("pg_{}_{:05x}", now * 1000 + int64_t(d) * 100 + p, (d * 31 + p) & 0xfffff);
    m.OrigFile = m.ID + "_orig.jpg";
    m.EditFile = m.ID + "_edit.jpg";
    m.ThumbFile = m.ID + "_thumb.jpg";
    m.Width = 2480;
    m.Height = 3508;
    m.DPI = 300;
    m.Protocol = "escl";
    m.Filter = "original";
    m.Version = 1;
    m.CreatedAt = now - d;
    doc.Pages.push_back(m);
  }
  return doc;
}

// Writes `docs` synthetic documents into dir/docs, on several threads.
inline void writeSyntheticStore(const std::string& dir, int docs, int pages) {
  fs::create_directories(fs::path(dir) / "docs");
  std::atomic<int> next{0};
  std::vector<std::thread> workers;
  const int threads = std::clamp(int(std::thread::hardware_concurrency()), 1, 8);
  for (int t = 0; t < threads; ++t)
    workers.emplace_back([&] {
      for (int d; (d = next++) < docs;) {
        storage::Document doc = syntheticDocument(d, pages);
        fs::path folder = fs::path(dir) / "docs" / doc.ID;
        fs::create_directories(folder);
        std::ofstream(folder / "meta.json") << core::DumpIndented(storage::ToJson(doc));
      }
    });
  for (auto& w : workers) w.join();
}

// I/O threads of every hub built here; 0: the hub's own choice (set by --io-threads, to compare).
inline int ioThreads = 0;

inline std::string makeTempDir() {
  std::string tmpl = (fs::temp_directory_path() / "pelorix-bench-XXXXXX").string();
  return mkdtemp(tmpl.data());
}

struct BenchHub {
  // realAddresses: list the machine's addresses for lanUrls as production does, instead of a
  // fixed list.
  BenchHub(int docs, int pages, int logLines, bool realAddresses = false) {
    dir = makeTempDir();
    removeAtExit(dir);
    writeSyntheticStore(dir, docs, pages);
    store = storage::NewStore(dir).value();
    for (int i = 0; i < 5; ++i) {
      protocol::ScannerInfo p;
      p.ID = fmt::format("prof_{}", i);
      p.IP = fmt::format("127.0.4.{}", 100 + i);
      p.Name = fmt::format("Сканер {}", i);
      store->SaveProfile(p);
    }
    log = protocol::NewLogger(std::max(400, logLines));
    for (int i = 0; i < logLines; ++i)
      protocol::Logger::Info(log.get(), "SCAN", "Страница {} получена по eSCL (2480x3508, 300 dpi) <ok>", i);
    mgr = std::make_shared<protocol::Manager>(log);
    q = queue::NewSharedQueue(std::make_shared<queue::StoreAdapter>(store), log, protocol::ScanFunc(queue::demoExecute),
                              true);
    q->SetPaused(true);
    for (int i = 0; i < 20; ++i) {
      queue::EnqueueRequest r;
      r.ScannerID = "prof_1";
      r.Author = "Пётр";
      (void)q->Enqueue(r);
    }
    server::Server::Options opt;
    // The fan-out figures open hundreds of streams from one address: past the shipped limits.
    opt.maxStreamsPerAddress = opt.maxStreams = 100000;
    opt.ioThreads = ioThreads;
    if (!realAddresses) opt.localAddresses = [] { return std::vector<std::string>{"127.0.4.20"}; };
    server = server::Server::New(store, mgr, q, std::string(kBenchHost) + ":0", true, opt).value();
  }
  ~BenchHub() {
    q->Close();
    server->Close();
    server.reset();
    std::error_code ec;
    fs::remove_all(dir, ec);
  }
  BenchHub(const BenchHub&) = delete;
  BenchHub& operator=(const BenchHub&) = delete;
  std::string url(const std::string& path) const {
    return fmt::format("http://{}:{}{}", kBenchHost, server->Port(), path);
  }

  std::string dir;
  std::shared_ptr<storage::Store> store;
  std::shared_ptr<protocol::Logger> log;
  std::shared_ptr<protocol::Manager> mgr;
  std::shared_ptr<queue::SharedQueue> q;
  std::unique_ptr<server::Server> server;
};

}  // namespace pelorix::bench
