// The state snapshot, its fan-out to the event streams, and the two endpoints that serve it.
#include "core/json.h"
#include "core/record_fields.h"
#include "core/text.h"
#include "protocol/logger.h"
#include "protocol/manager.h"
#include "queue/shared_queue.h"
#include "server/address_cache.h"
#include "server/refusal.h"
#include "server/respond.h"
#include "server/server.h"
#include "storage/pin.h"
#include "server/state_encoder.h"
#include "storage/store.h"
#include "version/version.h"

#include <zlib.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <mutex>
#include <thread>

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


}  // namespace

// The keys are written in ascending order by hand; every value goes through the same JSON
// writer as the rest of the API, so the bytes match a generic encoder's. The documents array
// is left open between the two halves: its contents come as blocks or as one piece.
// Snapshot parts are gathered one lock at a time, in the order store, server, queue, logger.
struct StateParts {
  std::shared_ptr<const storage::Config> cfg;
  std::shared_ptr<const storage::Store::DocumentList> docs;
  bool discovering = false;
  std::string discoveryStatus;
  std::string runtimeMode;
  std::vector<protocol::ScannerInfo> discovered;
  bool paused = false;
  std::vector<queue::Job> jobs;
  std::vector<std::string> logs;
  uint64_t textsVersion = 0;
};

static void buildHead(std::string& out, const StateParts& g, const std::string& dataDir, bool demoMode) {
  out.push_back('{');
  appendKey(out, "adminPinEnabled");
  appendBool(out, !g.cfg->AdminPIN.empty());
  appendKey(out, "dataDir");
  AppendJSONString(out, dataDir);
  appendKey(out, "defaultSettings");
  core::AppendRecordJson(out, g.cfg->DefaultSettings, core::kInState);
  appendKey(out, "demoMode");
  appendBool(out, demoMode);
  appendKey(out, "discovered");
  appendList(out, g.discovered,
             [](std::string& o, const protocol::ScannerInfo& s) { core::AppendRecordJson(o, s, core::kInState); });
  appendKey(out, "discovering");
  appendBool(out, g.discovering);
  appendKey(out, "discoveryStatus");
  AppendJSONString(out, g.discoveryStatus);
  appendKey(out, "documents");
  out.push_back('[');
}

static void buildTail(std::string& out, const StateParts& g, StateEncoder& enc, const std::vector<std::string>& lanURLs,
                      const std::string& localURL, int port) {
  out.push_back(']');
  appendKey(out, "hubName");
  AppendJSONString(out, g.cfg->HubName);
  appendKey(out, "lanUrls");
  appendList(out, lanURLs, [](std::string& o, const std::string& s) { AppendJSONString(o, s); });
  appendKey(out, "localUrl");
  AppendJSONString(out, localURL);
  appendKey(out, "logs");
  appendList(out, g.logs, [](std::string& o, const std::string& l) { AppendJSONString(o, l); });
  appendKey(out, "pinEnabled");
  appendBool(out, !g.cfg->AccessPIN.empty());
  appendKey(out, "port");
  out += std::to_string(port);
  appendKey(out, "queue");
  out += "{\"jobs\":";
  enc.AppendJobs(out, g.jobs);
  out += ",\"paused\":";
  appendBool(out, g.paused);
  out.push_back('}');
  appendKey(out, "retentionHours");
  out += std::to_string(g.cfg->RetentionHours);
  appendKey(out, "runtimeMode");
  AppendJSONString(out, g.runtimeMode);
  appendKey(out, "scanners");
  enc.AppendScanners(out, g.cfg->Scanners);
  // Tells open searches that recognised texts arrived; absent until the first one.
  if (g.textsVersion > 0) {
    appendKey(out, "textsVersion");
    out += std::to_string(g.textsVersion);
  }
  appendKey(out, "version");
  AppendJSONString(out, version::Display());
  out.push_back('}');
}

// One built state: the frame for the streams and the JSON alone for /api/state share the same
// pieces; the flat copy (for callers that want one string) and the compressed forms are made
// once, on first demand.
struct Server::Snapshot {
  std::shared_ptr<const std::string> head, tail;  // frame prefix and JSON up to "[", "]" to suffix
  std::vector<std::shared_ptr<const DocBlock>> blocks;
  std::shared_ptr<const SharedBody> frame, json;
  uint64_t seq = 0;  // builds are numbered in the order they began gathering

  mutable std::once_flag flatOnce, zOnce, gzOnce, zBlocksOnce;
  mutable std::shared_ptr<const std::string> flat;
  mutable std::shared_ptr<const SharedBody> zFrame, gzJson;
  mutable std::vector<std::shared_ptr<const std::string>> zDocs;
  mutable std::atomic<bool> gzReady{false};

  void assemble() {
    auto f = std::make_shared<SharedBody>();
    auto j = std::make_shared<SharedBody>();
    std::string_view h(*head), t(*tail);
    f->Add(head);
    j->Add(head, h.substr(sizeof(kFramePrefix) - 1));
    for (size_t i = 0; i < blocks.size(); ++i) {
      std::string_view b(*blocks[i]->text);
      if (i == 0) b.remove_prefix(1);
      f->Add(blocks[i]->text, b);
      j->Add(blocks[i]->text, b);
    }
    f->Add(tail);
    j->Add(tail, t.substr(0, t.size() - (sizeof(kFrameSuffix) - 1)));
    frame = std::move(f);
    json = std::move(j);
  }
  const std::shared_ptr<const std::string>& Flat() const {
    std::call_once(flatOnce, [this] { flat = std::make_shared<const std::string>(frame->Flatten()); });
    return flat;
  }
  // The documents as deflate pieces, each compressed once for every snapshot that has the same
  // block after the same predecessor. The first compressed snapshot of a big inbox compresses
  // on several threads.
  const std::vector<std::shared_ptr<const std::string>>& compressedDocs() const {
    std::call_once(zBlocksOnce, [this] {
      auto prevOf = [&](size_t i) { return i ? blocks[i - 1].get() : nullptr; };
      std::vector<size_t> missing;
      for (size_t i = 0; i < blocks.size(); ++i)
        if (!blocks[i]->HasCompressed(prevOf(i))) missing.push_back(i);
      std::vector<std::shared_ptr<const std::string>> z(blocks.size());
      size_t threads = missing.size() < 64 ? 1 : std::clamp<size_t>(std::thread::hardware_concurrency(), 1, 8);
      std::atomic<size_t> next{0};
      auto work = [&] {
        for (size_t m; (m = next++) < missing.size();) z[missing[m]] = blocks[missing[m]]->Compressed(prevOf(missing[m]));
      };
      std::vector<std::thread> pool;
      for (size_t t = 1; t < threads; ++t) pool.emplace_back(work);
      work();
      for (auto& t : pool) t.join();
      for (size_t i = 0; i < blocks.size(); ++i)
        if (!z[i]) z[i] = blocks[i]->Compressed(prevOf(i));
      zDocs = std::move(z);
    });
    return zDocs;
  }
  // Head, documents and tail as one run of bytes: a frame leaves in a few large writes.
  std::string joinCompressed(std::string_view headText, std::string_view tailText) const {
    const auto& docs = compressedDocs();
    std::string zHead = DeflatePiece(headText);
    std::string zTail = DeflatePiece(tailText, DictionaryAfter(blocks.empty() ? nullptr : blocks.back().get()));
    size_t n = zHead.size() + zTail.size();
    for (const auto& d : docs) n += d->size();
    std::string out;
    out.reserve(n + 32);
    out += zHead;
    for (const auto& d : docs) out += *d;
    out += zTail;
    return out;
  }
  // The frame, compressed as one deflate run that continues a compressed stream wherever it
  // falls: it refers to nothing before itself, since each stream skips frames of its own.
  const std::shared_ptr<const SharedBody>& Compressed() const {
    std::call_once(zOnce, [this] {
      zFrame = std::make_shared<const SharedBody>(std::make_shared<const std::string>(joinCompressed(*head, *tail)));
    });
    return zFrame;
  }
  // The JSON alone as a whole gzip file, for /api/state.
  const std::shared_ptr<const SharedBody>& Gzipped() const {
    std::call_once(gzOnce, [this] {
      std::string_view h(*head), t(*tail);
      std::string out = GzipHeader();
      out += joinCompressed(h.substr(sizeof(kFramePrefix) - 1), t.substr(0, t.size() - (sizeof(kFrameSuffix) - 1)));
      uLong crc = crc32(0, nullptr, 0);
      for (std::string_view p : json->Pieces()) crc = crc32(crc, reinterpret_cast<const Bytef*>(p.data()), static_cast<uInt>(p.size()));
      out += GzipEnd(static_cast<uint32_t>(crc), json->Size());
      gzJson = std::make_shared<const SharedBody>(std::make_shared<const std::string>(std::move(out)));
      gzReady = true;
    });
    return gzJson;
  }
};

void Server::gather(StateParts& g, bool sharedDocs) {
  g.cfg = store_->Settings();
  g.textsVersion = store_->TextsVersion();
  if (sharedDocs) g.docs = store_->SharedDocuments();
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
}

// Built afresh from copies of every record, with no block or document reused: what the served
// snapshots must equal.
std::string Server::buildStateBytes() {
  StateParts g;
  g.cfg = store_->Settings();
  std::vector<storage::Document> docs = store_->ListDocuments();
  gather(g, false);
  std::string out;
  buildHead(out, g, store_->BaseDir(), demoMode_);
  for (size_t i = 0; i < docs.size(); ++i) {
    if (i) out.push_back(',');
    AppendDocumentJSON(out, docs[i]);
  }
  buildTail(out, g, *encoder_, LANURLs(), LocalURL(), port_);
  return out;
}

std::shared_ptr<const Server::Snapshot> Server::buildSnapshot() {
  const std::vector<std::string> lanURLs = LANURLs();
  auto snap = std::make_shared<Snapshot>();
  snap->seq = buildSeq_.fetch_add(1) + 1;
  StateParts g;
  gather(g, true);
  auto head = std::make_shared<std::string>(kFramePrefix);
  buildHead(*head, g, store_->BaseDir(), demoMode_);
  snap->blocks = encoder_->DocumentBlocks(g.docs);
  auto tail = std::make_shared<std::string>();
  buildTail(*tail, g, *encoder_, lanURLs, LocalURL(), port_);
  *tail += kFrameSuffix;
  snap->head = std::move(head);
  snap->tail = std::move(tail);
  snap->assemble();
  return snap;
}

Server::StateStamp Server::stateStamp() const {
  StateStamp s;
  s.addresses = addresses_->Generation();
  s.store = store_->Version();
  s.texts = store_->TextsVersion();
  s.server = version_.load(std::memory_order_acquire);
  s.queue = queue_->Version();
  s.logger = logger();
  if (s.logger) s.log = s.logger->Version();
  return s;
}

// A snapshot tagged with a stamp was gathered after the stamp was read, and every source
// raises its counter only after a change is made; so while the stamp is still current, the
// snapshot shows exactly what a fresh one would. Two builds racing may leave the older one
// behind; its stamp then no longer matches and the next caller builds again.
std::shared_ptr<const Server::Snapshot> Server::currentSnapshot() {
  StateStamp stamp = stateStamp();
  {
    std::lock_guard lk(stateMu_);
    if (lastSnap_ && lastStamp_ == stamp) return lastSnap_;
  }
  std::shared_ptr<const Snapshot> snap = buildSnapshot();
  std::lock_guard lk(stateMu_);
  lastStamp_ = std::move(stamp);
  lastSnap_ = snap;
  return snap;
}

bool Server::answersAtOnce(const HttpRequest& r) {
  if ((r.method != "GET" && r.method != "HEAD") || r.path != "/api/state") return false;
  if (!store_->GetPINForms().Access.empty()) return false;
  StateStamp stamp = stateStamp();
  std::lock_guard lk(stateMu_);
  // A compression still to be made is work for a worker, not for an I/O thread.
  if (lastSnap_ && AcceptsGzip(r) && !lastSnap_->gzReady) return false;
  return lastSnap_ && stamp == lastStamp_;
}

std::shared_ptr<const std::string> Server::CurrentStateFrame() { return currentSnapshot()->Flat(); }
std::shared_ptr<const SharedBody> Server::CurrentStateBody() { return currentSnapshot()->frame; }

void Server::BroadcastState() {
  {
    std::lock_guard lk(mu_);
    if (stopped_ || sseClients_.empty()) return;
  }
  pushSnapshot(currentSnapshot());
}

// Hands one snapshot to every stream, compressed for those that asked. A snapshot older than
// one already handed out (two broadcasts racing) is dropped: every stream has a newer one.
void Server::pushSnapshot(const std::shared_ptr<const Snapshot>& snap) {
  bool anyGzip = false;
  {
    std::lock_guard lk(mu_);
    for (auto& [key, c] : sseClients_) anyGzip = anyGzip || c.gzip;
  }
  EventStream::Frame plain = snap->frame, z;
  if (anyGzip) z = snap->Compressed();
  std::lock_guard lk(mu_);
  if (snap->seq < pushedSeq_) return;
  pushedSeq_ = snap->seq;
  for (auto& [key, c] : sseClients_) c.stream->Push(c.gzip && z ? z : plain);
}

// The queue's changes (a scan's pages and progress texts) are only noted here: the
// broadcaster builds and hands out the snapshot on its own task, so a scan never waits for a
// build, and changes that come while a build is under way are folded into the next one.
void Server::scheduleBroadcast() {
  {
    std::lock_guard lk(mu_);
    if (stopped_ || sseClients_.empty()) return;
    broadcastDue_ = true;
    if (!broadcaster_.joinable()) broadcaster_ = std::thread([this] { broadcastLoop(); });
  }
  broadcastCv_.notify_one();
}

void Server::broadcastLoop() {
  std::unique_lock lk(mu_);
  for (;;) {
    broadcastCv_.wait(lk, [&] { return stopped_ || broadcastDue_; });
    if (stopped_) return;
    broadcastDue_ = false;
    lk.unlock();
    pushSnapshot(currentSnapshot());
    lk.lock();
  }
}

// A client that accepts gzip gets the JSON compressed, made once per snapshot for all of them;
// every other client the same bytes as always.
core::Status Server::handleState(ResponseWriter& w, HttpRequest& r) {
  auto snap = currentSnapshot();
  w.SetHeader("Content-Type", "application/json; charset=utf-8");
  w.SetHeader("Cache-Control", "no-store");
  w.SetHeader("Vary", "Accept-Encoding");
  const bool gzip = AcceptsGzip(r);
  if (gzip) w.SetHeader("Content-Encoding", "gzip");
  w.WriteHeader(200);
  w.WriteShared(gzip ? snap->Gzipped() : snap->json);
  return core::OK();
}

// A client that accepts gzip gets the stream compressed: every frame is a run of deflate
// pieces compressed once for all such streams, so the same bytes serve each of them.
// A stream more than the hub takes from this address or from everyone is refused before it
// opens (503), with a text that says which.
core::Status Server::streamRoomLocked(const std::string& host) const {
  size_t fromHost = 0;
  for (const auto& [key, client] : sseClients_) fromHost += client.host == host;
  if (fromHost >= opt_.maxStreamsPerAddress)
    return core::Error(fmt::format("С адреса {} уже открыто {} окон хаба: закройте лишние вкладки и обновите страницу",
                                   host, fromHost),
                       refusal::Busy);
  if (sseClients_.size() >= opt_.maxStreams)
    return core::Error(fmt::format("Хаб уже показывает {} окнам: подключитесь позже", sseClients_.size()),
                       refusal::Busy);
  return core::OK();
}

core::Status Server::handleSSE(ResponseWriter& w, HttpRequest& r) {
  const std::string host = r.RemoteHost();
  {
    std::lock_guard lk(mu_);
    if (core::Status room = streamRoomLocked(host); !room) return room;
  }
  const bool gzip = AcceptsGzip(r);
  w.SetHeader("Content-Type", "text/event-stream");
  w.SetHeader("Cache-Control", "no-cache");
  w.SetHeader("Connection", "keep-alive");
  if (gzip) {
    w.SetHeader("Content-Encoding", "gzip");
    w.SetHeader("Vary", "Accept-Encoding");
  }
  std::shared_ptr<EventStream> stream = w.StartEventStream(kStreamQueue);
  if (!stream) {
    w.DelHeader("Content-Encoding");
    w.DelHeader("Vary");
    return core::Error("SSE unsupported");
  }
  if (gzip) {
    static const auto ping = std::make_shared<const SharedBody>(std::make_shared<const std::string>(DeflatePiece(": ping\n\n")));
    stream->SetKeepAlive(ping);
  }
  const EventStream* key = stream.get();
  std::vector<std::string> pins;
  for (std::string p : {r.Header("X-Scan-Pin"), r.Query("pin").value_or("")})
    if (!p.empty()) pins.push_back(std::move(p));
  {
    std::lock_guard lk(mu_);
    if (stopped_) return core::OK();  // the transport is shutting down and ends the stream itself
    // Checked again with the stream in hand: parallel requests may have filled the room.
    if (!streamRoomLocked(host)) {
      stream->Close();
      return core::OK();
    }
    sseClients_[key] = StreamClient{stream, gzip, pins, host};
  }
  stream->OnClose([this, key] {
    std::lock_guard lk(mu_);
    sseClients_.erase(key);
  });
  // An access PIN set between the guard's check and the registration above would miss this
  // stream when it closes the others: checked once more now that the stream is registered.
  if (!hasPin(r, PinKind::Access)) {
    stream->Close();
    return core::OK();
  }
  auto snap = currentSnapshot();
  if (!gzip) {
    stream->SendFirst(snap->frame);
    return core::OK();
  }
  auto first = std::make_shared<SharedBody>();
  static const auto header = std::make_shared<const std::string>(GzipHeader());
  first->Add(header);
  first->Add(*snap->Compressed());
  stream->SendFirst(std::move(first));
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
    for (const auto& [key, client] : sseClients_) open.emplace_back(client.stream, client.pins);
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
