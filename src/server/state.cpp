// The state snapshot, its fan-out to the event streams, and the two endpoints that serve it.
#include "core/json.h"
#include "protocol/logger.h"
#include "protocol/manager.h"
#include "queue/shared_queue.h"
#include "server/respond.h"
#include "server/server.h"
#include "storage/pin.h"
#include "server/state_encoder.h"
#include "storage/store.h"
#include "version/version.h"

namespace pelorix::server {

namespace {

constexpr char kFramePrefix[] = "event: state\ndata: ";
constexpr char kFrameSuffix[] = "\n\n";
constexpr size_t kStreamQueue = 4;

void appendKey(std::string& out, std::string_view key) {
  if (out.back() != '{') out.push_back(',');
  out.push_back('"');
  out += key;
  out += "\":";
}

void appendBool(std::string& out, bool v) { out += v ? "true" : "false"; }

template <class T, class F>
void appendList(std::string& out, const std::vector<T>& items, F&& encode) {
  out.push_back('[');
  for (size_t i = 0; i < items.size(); ++i) {
    if (i) out.push_back(',');
    encode(out, items[i]);
  }
  out.push_back(']');
}

void appendJson(std::string& out, const core::Json& j) { out += core::DumpCompact(j); }

}  // namespace

// The keys are written in ascending order by hand; every value goes through the same JSON
// writer as the rest of the API, so the bytes match a generic encoder's.
static void buildState(std::string& out, Server& srv, const storage::Config& cfg, const std::string& dataDir,
                       const std::vector<storage::Document>& docs, StateEncoder& enc, bool demoMode,
                       const std::vector<protocol::ScannerInfo>& discovered, bool discovering,
                       const std::string& discoveryStatus, const std::vector<std::string>& lanURLs,
                       const std::string& localURL, const std::vector<std::string>& logs, int port, bool paused,
                       const std::vector<queue::Job>& jobs, const std::string& runtimeMode) {
  out.push_back('{');
  appendKey(out, "adminPinEnabled");
  appendBool(out, !cfg.AdminPIN.empty());
  appendKey(out, "dataDir");
  AppendJSONString(out, dataDir);
  appendKey(out, "defaultSettings");
  appendJson(out, protocol::ToJson(cfg.DefaultSettings));
  appendKey(out, "demoMode");
  appendBool(out, demoMode);
  appendKey(out, "discovered");
  appendList(out, discovered, [](std::string& o, const protocol::ScannerInfo& s) { appendJson(o, protocol::ToJson(s)); });
  appendKey(out, "discovering");
  appendBool(out, discovering);
  appendKey(out, "discoveryStatus");
  AppendJSONString(out, discoveryStatus);
  appendKey(out, "documents");
  enc.AppendDocuments(out, docs);
  appendKey(out, "hubName");
  AppendJSONString(out, cfg.HubName);
  appendKey(out, "lanUrls");
  appendList(out, lanURLs, [](std::string& o, const std::string& s) { AppendJSONString(o, s); });
  appendKey(out, "localUrl");
  AppendJSONString(out, localURL);
  appendKey(out, "logs");
  appendList(out, logs, [](std::string& o, const std::string& l) { AppendJSONString(o, l); });
  appendKey(out, "pinEnabled");
  appendBool(out, !cfg.AccessPIN.empty());
  appendKey(out, "port");
  out += std::to_string(port);
  appendKey(out, "queue");
  out += "{\"jobs\":";
  enc.AppendJobs(out, jobs);
  out += ",\"paused\":";
  appendBool(out, paused);
  out.push_back('}');
  appendKey(out, "retentionHours");
  out += std::to_string(cfg.RetentionHours);
  appendKey(out, "runtimeMode");
  AppendJSONString(out, runtimeMode);
  appendKey(out, "scanners");
  enc.AppendScanners(out, cfg.Scanners);
  appendKey(out, "version");
  AppendJSONString(out, version::Display());
  out.push_back('}');
}

namespace {
// Snapshot parts are gathered one lock at a time, in the order store, server, queue, logger.
struct Gathered {
  storage::Config cfg;
  std::vector<storage::Document> docs;
  bool discovering = false;
  std::string discoveryStatus;
  std::string runtimeMode;
  std::vector<protocol::ScannerInfo> discovered;
  bool paused = false;
  std::vector<queue::Job> jobs;
  std::vector<std::string> logs;
};
}  // namespace

std::string Server::buildStateBytes() {
  std::string out;
  appendState(out, "", "", LANURLs());
  return out;
}

// One snapshot, already framed as an event-stream "state" frame. The JSON lies between the
// prefix and suffix; handleState serves that part without copying the whole frame again.
std::shared_ptr<const std::string> Server::buildStateShared(const std::vector<std::string>& lanURLs) {
  auto out = std::make_shared<std::string>();
  appendState(*out, kFramePrefix, kFrameSuffix, lanURLs);
  return out;
}

Server::StateStamp Server::stateStamp() const {
  StateStamp s;
  s.store = store_->Version();
  s.server = version_.load(std::memory_order_acquire);
  s.queue = queue_->Version();
  s.logger = logger();
  if (s.logger) s.log = s.logger->Version();
  // The addresses have no change counter; they are cheap to list and are compared instead.
  s.lanURLs = LANURLs();
  return s;
}

// A snapshot tagged with a stamp was gathered after the stamp was read, and every source
// raises its counter only after a change is made; so while the stamp is still current, the
// snapshot shows exactly what a fresh one would. Two builds racing may leave the older one
// behind; its stamp then no longer matches and the next caller builds again.
std::shared_ptr<const std::string> Server::CurrentStateFrame() {
  StateStamp stamp = stateStamp();
  {
    std::lock_guard lk(stateMu_);
    if (lastFrame_ && lastStamp_ == stamp) return lastFrame_;
  }
  std::shared_ptr<const std::string> frame = buildStateShared(stamp.lanURLs);
  std::lock_guard lk(stateMu_);
  lastStamp_ = std::move(stamp);
  lastFrame_ = frame;
  return frame;
}

void Server::appendState(std::string& out, std::string_view prefix, std::string_view suffix,
                         const std::vector<std::string>& lan) {
  Gathered g;
  g.cfg = store_->GetConfig();
  g.docs = store_->ListDocuments();
  {
    std::lock_guard lk(mu_);
    g.discovering = discovering_;
    g.discoveryStatus = discoveryStatus_;
    g.runtimeMode = runtimeMode_;
    g.discovered = discoveredList_;
  }
  g.paused = queue_->IsPaused();
  g.jobs = queue_->Snapshot();
  if (auto* l = logger()) g.logs = l->Lines();

  out.reserve(lastStateSize_.load() + 4096);
  out += prefix;
  buildState(out, *this, g.cfg, store_->BaseDir(), g.docs, *encoder_, demoMode_, g.discovered, g.discovering,
             g.discoveryStatus, lan, LocalURL(), g.logs, port_, g.paused, g.jobs, g.runtimeMode);
  out += suffix;
  lastStateSize_.store(out.size());
}

void Server::BroadcastState() {
  {
    std::lock_guard lk(mu_);
    if (stopped_ || sseClients_.empty()) return;
  }
  std::shared_ptr<const std::string> frame = CurrentStateFrame();
  std::lock_guard lk(mu_);
  for (auto& [key, client] : sseClients_) client->Push(frame);
}

core::Status Server::handleState(ResponseWriter& w, HttpRequest&) {
  auto frame = CurrentStateFrame();
  std::string_view json(*frame);
  json.remove_prefix(sizeof(kFramePrefix) - 1);
  json.remove_suffix(sizeof(kFrameSuffix) - 1);
  w.SetHeader("Content-Type", "application/json; charset=utf-8");
  w.SetHeader("Cache-Control", "no-store");
  w.SetHeader("Content-Length", std::to_string(json.size()));
  w.WriteHeader(200);
  w.Write(json);
  return core::OK();
}

core::Status Server::handleSSE(ResponseWriter& w, HttpRequest& r) {
  w.SetHeader("Content-Type", "text/event-stream");
  w.SetHeader("Cache-Control", "no-cache");
  w.SetHeader("Connection", "keep-alive");
  std::shared_ptr<EventStream> stream = w.StartEventStream(kStreamQueue);
  if (!stream) return core::Error("SSE unsupported");
  const EventStream* key = stream.get();
  std::vector<std::string> pins;
  for (std::string p : {r.Header("X-Scan-Pin"), r.Query("pin").value_or("")})
    if (!p.empty()) pins.push_back(std::move(p));
  {
    std::lock_guard lk(mu_);
    if (stopped_) return core::OK();  // the transport is shutting down and ends the stream itself
    sseClients_[key] = stream;
    streamPins_[key] = pins;
  }
  stream->OnClose([this, key] {
    std::lock_guard lk(mu_);
    sseClients_.erase(key);
    streamPins_.erase(key);
  });
  // An access PIN set between the guard's check and the registration above would miss this
  // stream when it closes the others: checked once more now that the stream is registered.
  if (!hasPin(r, PinKind::Access)) {
    stream->Close();
    return core::OK();
  }
  stream->SendFirst(CurrentStateFrame());
  return core::OK();
}

// Streams opened without the PIN now in force end: one opened before any PIN was set would
// otherwise go on showing every state, the documents included. Each different PIN text is
// derived once, outside the lock.
void Server::closeStreamsWithoutPin(const std::string& storedAccessPIN) {
  if (storedAccessPIN.empty()) return;  // no PIN: every stream may stay
  std::vector<std::pair<std::shared_ptr<EventStream>, std::vector<std::string>>> open;
  {
    std::lock_guard lk(mu_);
    for (const auto& [key, stream] : sseClients_) {
      auto it = streamPins_.find(key);
      open.emplace_back(stream, it == streamPins_.end() ? std::vector<std::string>{} : it->second);
    }
  }
  std::map<std::string, bool> verdict;
  for (auto& [stream, pins] : open) {
    bool ok = false;
    for (const auto& p : pins) {
      auto [it, fresh] = verdict.try_emplace(p, false);
      if (fresh) it->second = storage::VerifyPIN(storedAccessPIN, p);
      if (it->second) ok = true;
    }
    if (!ok) stream->Close();
  }
}

}  // namespace pelorix::server
