// Test doubles for the queue: an in-memory store, an executor that blocks until the test
// tells it what to do, and a watcher that waits for a condition on queue changes.
#pragma once

#include "queue/job_store.h"
#include "queue/shared_queue.h"

#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace pelorix::queue::qtest {

using namespace std::chrono_literals;

inline protocol::ScannerInfo Profile(std::string id, std::string name = "", std::string model = "Model X") {
  protocol::ScannerInfo p;
  p.ID = std::move(id);
  p.Name = std::move(name);
  p.Model = std::move(model);
  return p;
}

// Keeps scanners and documents in maps under one mutex, since the test and the queue's threads use
// them at the same time. Setting up data, injecting failures and holding lookups are test controls
// beside the JobStore methods.
class FakeStore : public JobStore {
 public:
  struct Doc {
    std::string title, author, scannerId, scannerName;
    std::vector<protocol::ScannedPage> pages;
  };

  void PutScanner(protocol::ScannerInfo p) {
    std::lock_guard lk(mu_);
    scanners_[p.ID] = std::move(p);
  }
  void RemoveScanner(const std::string& id) {
    std::lock_guard lk(mu_);
    scanners_.erase(id);
  }
  // Stores a document with the given number of empty pages, replacing one with the same id.
  // CreateDocument numbers its ids doc_1, doc_2 and so on and also overwrites, so an id put here
  // should not collide with those.
  std::string PutDocument(std::string id, int pages) {
    std::lock_guard lk(mu_);
    Doc d;
    d.pages.resize(pages);
    docs_[id] = d;
    return id;
  }
  void DeleteDocument(const std::string& id) {
    std::lock_guard lk(mu_);
    docs_.erase(id);
  }
  // Returns a copy, so the test can inspect it while the queue goes on adding pages.
  std::optional<Doc> Document(const std::string& id) {
    std::lock_guard lk(mu_);
    auto it = docs_.find(id);
    if (it == docs_.end()) return std::nullopt;
    return it->second;
  }
  size_t DocumentCount() {
    std::lock_guard lk(mu_);
    return docs_.size();
  }
  // Every further AddPage fails with this message (empty: succeed again).
  void FailPages(std::string msg) {
    std::lock_guard lk(mu_);
    failPages_ = std::move(msg);
  }
  // While closed, GetScanner blocks (lets a test hold a job task before its executor runs).
  void HoldLookups(bool hold) {
    {
      std::lock_guard lk(mu_);
      hold_ = hold;
    }
    cv_.notify_all();
  }
  int BlockedLookups() {
    std::lock_guard lk(mu_);
    return blocked_;
  }
  int Lookups() {
    std::lock_guard lk(mu_);
    return lookups_;
  }

  // Counts the call, then waits while lookups are held. The notification comes first so that
  // WaitBlocked sees the new count. The map is searched only after the wait, so a scanner removed
  // during the hold is reported as missing.
  std::optional<protocol::ScannerInfo> GetScanner(const std::string& id) override {
    std::unique_lock lk(mu_);
    ++lookups_;
    ++blocked_;
    cv_.notify_all();
    cv_.wait(lk, [this] { return !hold_; });
    --blocked_;
    auto it = scanners_.find(id);
    if (it == scanners_.end()) return std::nullopt;
    return it->second;
  }
  bool DocumentExists(const std::string& docId) override {
    std::lock_guard lk(mu_);
    return docs_.count(docId) > 0;
  }
  std::string CreateDocument(const std::string& title, const std::string& author, const std::string& scannerId,
                             const std::string& scannerName) override {
    std::lock_guard lk(mu_);
    std::string id = "doc_" + std::to_string(++nextDoc_);
    docs_[id] = Doc{title, author, scannerId, scannerName, {}};
    return id;
  }
  // The injected failure is checked before the document, so it wins even when the id is unknown. A
  // document deleted in mid-scan gives the not-found error.
  core::Status AddPage(const std::string& docId, const protocol::ScannedPage& page) override {
    std::lock_guard lk(mu_);
    if (!failPages_.empty()) return core::Error(failPages_);
    auto it = docs_.find(docId);
    if (it == docs_.end()) return core::Errorf("документ {} не найден", docId);
    it->second.pages.push_back(page);
    return core::OK();
  }

  // Waits (bounded) until a GetScanner call is blocked by HoldLookups.
  bool WaitBlocked(int n, std::chrono::milliseconds limit = 20s) {
    std::unique_lock lk(mu_);
    return cv_.wait_for(lk, limit, [&] { return blocked_ >= n; });
  }

 private:
  std::mutex mu_;
  // Shared by held lookups and by WaitBlocked, which wait for different conditions, hence
  // notify_all throughout.
  std::condition_variable cv_;
  std::map<std::string, protocol::ScannerInfo> scanners_;
  std::map<std::string, Doc> docs_;
  std::string failPages_;
  bool hold_ = false;
  int blocked_ = 0;
  int lookups_ = 0;
  int nextDoc_ = 0;
};

// One executor call, steered by the test. The executor thread runs the test's commands one
// at a time; Finish makes it return. With returnOnCancel it returns by itself once its
// token is cancelled, like a well-behaved driver.
class Session {
 public:
  Session(std::string scannerId, protocol::ScanSettings settings, core::Context ctx)
      : scannerId_(std::move(scannerId)), settings_(std::move(settings)), ctx_(std::move(ctx)) {}

  const std::string& ScannerID() const { return scannerId_; }
  const protocol::ScanSettings& Settings() const { return settings_; }
  bool Cancelled() const { return ctx_.Done(); }

  // Runs on the executor thread and waits for it to be done.
  core::Status Page(int n = 1) {
    // The page number is captured by value, and delivered grows only when OnPage accepts the page,
    // so a refused page is not in the count returned on cancel.
    return run([n](const protocol::ProgressCallbacks& cb, int& delivered) -> core::Status {
      protocol::ScannedPage p;
      p.Data = "page-" + std::to_string(n);
      p.MimeType = "image/jpeg";
      p.PageNumber = n;
      p.DPI = 300;
      p.UsedProtocol = "test";
      core::Status st = cb.OnPage(p);
      if (st.ok()) ++delivered;
      return st;
    });
  }
  void Status(std::string text) {
    (void)run([text](const protocol::ProgressCallbacks& cb, int&) -> core::Status {
      cb.OnStatus(text);
      return core::OK();
    });
  }
  // Does not wait for the executor. Commands already queued still run first, because serve looks
  // at the result only when the queue of commands is empty.
  void Finish(protocol::ScanResult r) {
    std::lock_guard lk(mu_);
    result_ = std::move(r);
    cv_.notify_all();
  }
  void Finish(int pages) { Finish(protocol::ScanResult{pages, std::nullopt}); }
  void Fail(std::string msg, int pages = 0) { Finish(protocol::ScanResult{pages, core::Error(std::move(msg))}); }

  // The executor body.
  protocol::ScanResult Serve(const protocol::ProgressCallbacks& cb, bool returnOnCancel) {
    protocol::ScanResult r = serve(cb, returnOnCancel);
    std::lock_guard lk(mu_);
    ended_ = true;
    cv_.notify_all();
    return r;
  }
  bool Ended() {
    std::lock_guard lk(mu_);
    return ended_;
  }

 private:
  using Fn = std::function<core::Status(const protocol::ProgressCallbacks&, int& delivered)>;
  struct Command {
    Fn fn;
    // Empty until the command has run, then holds its status. It is shared because the waiting
    // caller and the executor thread both hold it, and either may let go first.
    std::shared_ptr<std::optional<core::Status>> done;
  };
  // Queues a command and blocks until the executor thread has run it or the session has ended. Do
  // not call it from inside a callback: that runs on the executor thread, which would then wait
  // for itself.
  core::Status run(Fn fn) {
    auto done = std::make_shared<std::optional<core::Status>>();
    std::unique_lock lk(mu_);
    if (ended_) return core::Error("executor already returned");
    commands_.push_back({std::move(fn), done});
    cv_.notify_all();
    cv_.wait(lk, [&] { return done->has_value() || ended_; });
    return done->has_value() ? **done : core::Status(core::Error("executor already returned"));
  }
  // Loops over three checks in a fixed order: pending commands, then the test's result, then
  // cancellation. So a page requested before Finish is still delivered, and an explicit result
  // wins over a cancel.
  protocol::ScanResult serve(const protocol::ProgressCallbacks& cb, bool returnOnCancel) {
    std::unique_lock lk(mu_);
    auto stop = ctx_.StopToken();
    for (;;) {
      if (!commands_.empty()) {
        auto c = std::move(commands_.front());
        commands_.pop_front();
        // The callback runs without the lock, so the test can queue more commands or call Finish
        // while the queue is handling a page.
        lk.unlock();
        core::Status st = c.fn(cb, delivered_);
        lk.lock();
        *c.done = st;
        cv_.notify_all();
        continue;
      }
      if (result_) return *result_;
      if (returnOnCancel && stop.stop_requested()) return {delivered_, core::CanceledError()};
      // The stop token wakes this wait on a cancel, and the next round returns the cancelled
      // result. Without returnOnCancel the session plays a driver that ignores cancelling and goes
      // on until Finish.
      if (returnOnCancel) cv_.wait(lk, stop, [&] { return !commands_.empty() || result_.has_value(); });
      else cv_.wait(lk, [&] { return !commands_.empty() || result_.has_value(); });
    }
  }

  std::string scannerId_;
  protocol::ScanSettings settings_;
  core::Context ctx_;
  std::mutex mu_;
  // The _any variant is needed because only it has a wait that takes a stop token.
  std::condition_variable_any cv_;
  std::deque<Command> commands_;
  std::optional<protocol::ScanResult> result_;
  // Touched only on the executor thread, so commands may update it without holding the mutex.
  int delivered_ = 0;
  bool ended_ = false;
};

class ScriptedExecutor {
 public:
  explicit ScriptedExecutor(bool returnOnCancel = true) : returnOnCancel_(returnOnCancel) {}

  // The returned function keeps a pointer to this object, which must therefore outlive the queue
  // that calls it. The session is published before Serve blocks, so the test can find and steer
  // it. Shared ownership keeps it usable after the call has returned.
  ScanExecutor Func() {
    return [this](const core::Context& ctx, const protocol::ScannerInfo& info, const protocol::ProgressCallbacks& cb,
                  protocol::Logger*, const protocol::ScanSettings& settings) {
      auto s = std::make_shared<Session>(info.ID, settings, ctx);
      {
        std::lock_guard lk(mu_);
        sessions_.push_back(s);
      }
      cv_.notify_all();
      return s->Serve(cb, returnOnCancel_);
    };
  }

  // The n-th (0-based) executor call, waiting (bounded) until it has started.
  std::shared_ptr<Session> WaitSession(size_t n, std::chrono::milliseconds limit = 20s) {
    std::unique_lock lk(mu_);
    if (!cv_.wait_for(lk, limit, [&] { return sessions_.size() > n; })) return nullptr;
    return sessions_[n];
  }
  size_t Count() {
    std::lock_guard lk(mu_);
    return sessions_.size();
  }

 private:
  bool returnOnCancel_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::shared_ptr<Session>> sessions_;
};

// Counts change announcements; Wait re-checks a condition after every one (bounded).
class Watcher {
 public:
  // The extra function runs before the version goes up, so whatever it records is in place when
  // Wait checks its condition again. The watcher must outlive the queue's announcements.
  void Attach(SharedQueue& q, std::function<void()> also = nullptr) {
    q.SetOnChange([this, also] {
      if (also) also();
      {
        std::lock_guard lk(mu_);
        ++version_;
      }
      cv_.notify_all();
    });
  }
  // The version is read before the condition is tested, so a change in between is not lost: if 5
  // was seen and the change makes it 6, the wait ends at once. The condition runs without the lock
  // and may call the queue. At the deadline it gets one last check.
  bool Wait(const std::function<bool()>& pred, std::chrono::milliseconds limit = 20s) {
    auto deadline = std::chrono::steady_clock::now() + limit;
    for (;;) {
      uint64_t seen;
      {
        std::lock_guard lk(mu_);
        seen = version_;
      }
      if (pred()) return true;
      std::unique_lock lk(mu_);
      if (!cv_.wait_until(lk, deadline, [&] { return version_ != seen; })) return pred();
    }
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  uint64_t version_ = 0;
};

// Returns a copy of the job with this id, or nothing once it has left the list.
inline std::optional<Job> FindJob(const std::vector<Job>& jobs, const std::string& id) {
  for (const auto& j : jobs)
    if (j.ID == id) return j;
  return std::nullopt;
}

}  // namespace pelorix::queue::qtest
