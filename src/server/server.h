// The hub's only network face: one HTTP listener that serves the web client carried in the
// executable, the JSON API under /api/ with its PIN checks, and the live event stream that
// pushes the whole hub state after every change. It also runs the periodic retention purge.
#pragma once

#include "core/context.h"
#include "core/error.h"
#include "protocol/types.h"
#include "server/http.h"
#include "server/pin_limiter.h"
#include "server/router.h"
#include "server/scan_clients.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <initializer_list>
#include <memory>
#include <optional>
#include <mutex>
#include <map>
#include <string>
#include <thread>
#include <vector>

namespace pelorix::storage {
class Store;
}
namespace pelorix::queue {
class SharedQueue;
}
namespace pelorix::protocol {
class Manager;
class Logger;
}

namespace pelorix::server {

class StateEncoder;
class AddressCache;
struct StateParts;

// Where the hub listens when the requested address cannot be bound: any free port on the
// requested host address; all interfaces only when no host or "0.0.0.0" was asked for.
std::string FallbackListenAddress(std::string_view requested);

class Server {
 public:
  using DiscoverFunc = std::function<std::vector<protocol::ScannerInfo>(
      const core::Context&, bool deep, std::function<void(const std::string&)> onStatus)>;
  using ProbeFunc = std::function<protocol::ScannerInfo(const core::Context&, const std::string& ip,
                                                        const std::string& wsdHint, const std::string& esclHint,
                                                        int nativePort)>;

  // Knobs that production leaves alone; tests shorten the intervals and replace the network.
  struct Options {
    std::chrono::milliseconds keepAliveInterval{15000};
    std::chrono::milliseconds cleanupInterval{900000};
    std::chrono::milliseconds shutdownGrace{2000};
    DiscoverFunc discover;                              // default: discovery::Discover
    ProbeFunc probe;                                    // default: Manager::ProbeIPWithPort
    std::function<std::vector<std::string>()> localAddresses;  // default: discovery::LocalIPv4Addresses
    PinLimiter::Policy pinPolicy;
    // Open event streams at most, from one client address and from all together: every stream
    // is a connection and an open file, and a thousand idle ones once made the hub unreachable.
    size_t maxStreamsPerAddress = 32;
    size_t maxStreams = 512;
    // Transport bounds of a stream (HttpOptions): a client that stops taking its frames.
    std::chrono::milliseconds streamStallLimit{30000};
    int ioThreads = 0;  // HttpOptions::ioThreads; 0: from the machine's cores
    // Scanning programs served through the hub (eSCL); none: those routes answer 404.
    std::shared_ptr<ScanClients> scanClients;
  };

  // Binds (falling back to any free port on all interfaces), registers the state broadcast as
  // the queue's change callback, starts serving and the cleanup task, and logs the start line.
  static core::Result<std::unique_ptr<Server>> New(std::shared_ptr<storage::Store> store,
                                                   std::shared_ptr<protocol::Manager> mgr,
                                                   std::shared_ptr<queue::SharedQueue> queue,
                                                   const std::string& listenAddr, bool demoMode);
  static core::Result<std::unique_ptr<Server>> New(std::shared_ptr<storage::Store> store,
                                                   std::shared_ptr<protocol::Manager> mgr,
                                                   std::shared_ptr<queue::SharedQueue> queue,
                                                   const std::string& listenAddr, bool demoMode, Options options);
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  void SetRuntimeMode(std::string mode);
  // How many pages wait for their text, shown on the settings page; none set: not shown.
  void SetPagesWaitingForText(std::function<int()> count);
  // "http://<ip>:<port>" for every private IPv4 address of the machine.
  std::vector<std::string> LANURLs() const;
  std::string LocalURL() const;  // "http://127.0.0.1:<port>"
  int Port() const { return port_; }
  // Ends the cleanup task and every event stream, then shuts the listener down, waiting at most
  // two seconds for requests in progress. Safe to call more than once and from any thread.
  void Close();
  // Builds one snapshot and offers the same bytes to every open event stream; never waits for
  // a client.
  void BroadcastState();
  // One state snapshot, compact JSON, built afresh.
  std::string buildStateBytes();
  // The snapshot that the endpoints serve, framed as an event-stream state frame: the last one
  // built, as long as nothing it shows has changed since, else a new one. Its JSON has the same
  // bytes as buildStateBytes at that moment.
  std::shared_ptr<const std::string> CurrentStateFrame();
  // The same frame as the streams get it: shared pieces, never copied into one string.
  std::shared_ptr<const SharedBody> CurrentStateBody();
  size_t StreamCount() const;

  // One row of the route table (routes.cpp), the only place where a route is declared.
  using Handler = core::Status (Server::*)(ResponseWriter&, HttpRequest&);
  struct RouteRow {
    const char* method;   // "*": any method
    const char* pattern;  // router.h describes the forms
    Guard guard;
    Answers answers;
    Handler handler;
  };
  static const std::vector<RouteRow>& Routes();

  enum class PinKind { Access, Admin };

 private:
  Server(std::shared_ptr<storage::Store> store, std::shared_ptr<protocol::Manager> mgr,
         std::shared_ptr<queue::SharedQueue> queue, bool demoMode, Options options);

  protocol::Logger* logger() const;
  // What a snapshot shows, as change counters of its sources (the machine's addresses
  // included). Read before the sources themselves, so a snapshot tagged with a stamp never
  // shows less than the stamp promises. Reading one allocates nothing.
  struct StateStamp {
    uint64_t store = 0, texts = 0, server = 0, queue = 0, log = 0, addresses = 0;
    const protocol::Logger* logger = nullptr;
    bool operator==(const StateStamp&) const = default;
  };
  StateStamp stateStamp() const;
  struct Snapshot;
  void gather(StateParts& g, bool sharedDocs);
  std::shared_ptr<const Snapshot> buildSnapshot();
  // The last snapshot while nothing it shows has changed, else a new one.
  std::shared_ptr<const Snapshot> currentSnapshot();
  void pushSnapshot(const std::shared_ptr<const Snapshot>& snap);
  // BroadcastState on the broadcaster's task: for the queue's changes.
  void scheduleBroadcast();
  void broadcastLoop();
  void changedLocked() { version_.fetch_add(1, std::memory_order_release); }

  // ---- core ----
  void registerRoutes(Router& r);
  HttpHandler withCORS(HttpHandler h) const;
  // The guard of a route row: the access check first, then the admin check.
  core::Status checkGuard(const HttpRequest& r, const Guard& g);
  // Whether the request shows the PIN of that kind (true while none is set). Every wrong PIN,
  // of either kind and wherever it is shown, is judged here and counted by the throttle.
  bool hasPin(const HttpRequest& r, PinKind kind);
  bool verifyPresented(const HttpRequest& r, PinKind kind, const std::string& stored,
                       std::initializer_list<std::string_view> presented);
  std::chrono::milliseconds admissionDelay(HttpRequest& r);
  // Gives back the throttle's slots of the PINs a request showed that no check looked at.
  void returnUncheckedSlots(const HttpRequest& r);
  // Requests answered on the I/O thread (HttpOptions::answersAtOnce): the state snapshot while
  // the last one built is still current and no access PIN asks for a check.
  bool answersAtOnce(const HttpRequest& r);
  // The Host and Origin checks of every route (site_checks.h).
  core::Status checkSite(const HttpRequest& r, const Guard& g);
  // Ends the event streams whose PIN no longer opens the hub (after an access PIN change).
  void closeStreamsWithoutPin(const std::string& storedAccessPIN);
  core::Status handleAuthStatus(ResponseWriter& w, HttpRequest& r);
  core::Status handleAdminLogin(ResponseWriter& w, HttpRequest& r);
  core::Status handleStatic(ResponseWriter& w, HttpRequest& r);
  core::Status methodNotAllowed(ResponseWriter& w, HttpRequest& r);
  core::Status noSuchTarget(ResponseWriter& w, HttpRequest& r);
  void cleanupLoop();

  // ---- state and events ----
  core::Status handleState(ResponseWriter& w, HttpRequest& r);
  core::Status handleSSE(ResponseWriter& w, HttpRequest& r);

  // ---- profiles and discovery ----
  core::Status listProfiles(ResponseWriter& w, HttpRequest& r);
  core::Status createProfile(ResponseWriter& w, HttpRequest& r);
  core::Status probeProfile(ResponseWriter& w, HttpRequest& r);
  core::Status updateProfile(ResponseWriter& w, HttpRequest& r);
  core::Status deleteProfile(ResponseWriter& w, HttpRequest& r);
  core::Status profilePathElse(ResponseWriter& w, HttpRequest& r);
  core::Status handleDiscover(ResponseWriter& w, HttpRequest& r);
  core::Status handleProbeScanner(ResponseWriter& w, HttpRequest& r);
  core::Status deleteScanner(ResponseWriter& w, HttpRequest& r);
  core::Status scannerPathElse(ResponseWriter& w, HttpRequest& r);
  void runDiscovery(bool deep);
  // The local scanner of that device id among the last discovery run's results.
  std::optional<protocol::ScannerInfo> discoveredLocal(const std::string& wiaDeviceID);
  protocol::ScannerInfo probe(const core::Context& ctx, const std::string& ip, const std::string& wsdHint,
                              const std::string& esclHint, int nativePort, bool stayOnESCLBase = false);

  // ---- queue ----
  core::Status handleEnqueue(ResponseWriter& w, HttpRequest& r);
  core::Status handleCancelJob(ResponseWriter& w, HttpRequest& r);
  core::Status handleRetryJob(ResponseWriter& w, HttpRequest& r);
  core::Status handlePauseQueue(ResponseWriter& w, HttpRequest& r);
  core::Status handleClearQueue(ResponseWriter& w, HttpRequest& r);

  // ---- documents ----
  core::Status deleteDocument(ResponseWriter& w, HttpRequest& r);
  core::Status renameDocument(ResponseWriter& w, HttpRequest& r);
  core::Status downloadPDF(ResponseWriter& w, HttpRequest& r);
  core::Status downloadZIP(ResponseWriter& w, HttpRequest& r);
  core::Status deletePage(ResponseWriter& w, HttpRequest& r);
  core::Status editPage(ResponseWriter& w, HttpRequest& r);
  core::Status movePage(ResponseWriter& w, HttpRequest& r);
  core::Status pageImage(ResponseWriter& w, HttpRequest& r);
  core::Status pageThumbnail(ResponseWriter& w, HttpRequest& r);
  core::Status docsPathElse(ResponseWriter& w, HttpRequest& r);
  core::Status writeExport(ResponseWriter& w, HttpRequest& r, bool pdf);
  core::Status writePageImage(ResponseWriter& w, HttpRequest& r, bool thumb);

  // ---- settings and log ----
  core::Status handleSettings(ResponseWriter& w, HttpRequest& r);
  core::Status handleDocumentSettings(ResponseWriter& w, HttpRequest& r);
  core::Status getDocumentSettings(ResponseWriter& w, HttpRequest& r);
  core::Status searchDocuments(ResponseWriter& w, HttpRequest& r);
  core::Status handleClearLogs(ResponseWriter& w, HttpRequest& r);

  // ---- scanning programs (eSCL) ----
  core::Status handleScanClient(ResponseWriter& w, HttpRequest& r);
  core::Status getScanClientSettings(ResponseWriter& w, HttpRequest& r);
  core::Status setScanClientSettings(ResponseWriter& w, HttpRequest& r);
  core::Status checkScanClient(const HttpRequest& r);

  std::shared_ptr<storage::Store> store_;
  std::shared_ptr<protocol::Manager> mgr_;
  std::shared_ptr<queue::SharedQueue> queue_;
  const bool demoMode_;
  Options opt_;
  std::unique_ptr<HttpServer> http_;
  int port_ = 0;
  std::unique_ptr<StateEncoder> encoder_;
  std::unique_ptr<AddressCache> addresses_;  // the machine's addresses, listed again on change
  PinLimiter limiter_;
  const std::string machineName_ = LocalHostName();

  std::mutex stateMu_;  // guards the last snapshot and its stamp
  StateStamp lastStamp_;
  std::shared_ptr<const Snapshot> lastSnap_;

  mutable std::mutex mu_;  // guards the fields below
  std::atomic<uint64_t> version_{0};  // raised under mu_ after each change of the four that follow
  std::string runtimeMode_;
  std::function<int()> pagesWaitingForText_;
  bool discovering_ = false;
  std::string discoveryStatus_;
  std::vector<protocol::ScannerInfo> discoveredList_;
  struct StreamClient {
    std::shared_ptr<EventStream> stream;
    bool gzip = false;  // frames go out compressed
    std::vector<std::string> pins;  // the access PIN texts it was opened with (none: empty)
    std::string host;               // the client's address
  };
  std::map<const EventStream*, StreamClient> sseClients_;
  core::Status streamRoomLocked(const std::string& host) const;
  bool stopped_ = false;
  uint64_t pushedSeq_ = 0;                  // the newest snapshot handed to the streams
  std::atomic<uint64_t> buildSeq_{0};
  bool broadcastDue_ = false;               // a change waits for the broadcaster
  std::condition_variable broadcastCv_;     // wakes the broadcaster
  std::thread broadcaster_;                 // started with the first broadcast

  core::Context stop_ = core::Context::Background().WithCancel();  // closed once by Close
  std::mutex closeMu_;
  bool closed_ = false;
  std::thread cleanup_;
  std::mutex discoveryThreadMu_;
  std::thread discovery_;
  core::Context discoveryCtx_ = core::Context::Background().WithCancel();  // ends a run only at destruction
};

}  // namespace pelorix::server
