// Announcements through the system's avahi-daemon (libavahi-client over D-Bus). The library is
// loaded on first use, so a hub that never turns the setting on maps neither it nor D-Bus, and
// a machine without avahi still runs the hub: the settings then say why nothing is announced.
#include "esclserver/announcer.h"

#include "core/library_symbol_posix.h"
#include "protocol/logger.h"

#include <avahi-client/client.h>
#include <avahi-client/publish.h>
#include <avahi-common/error.h>
#include <avahi-common/strlst.h>
#include <avahi-common/thread-watch.h>
#include <fmt/format.h>

#include <chrono>
#include <mutex>

namespace pelorix::esclserver {

namespace {

constexpr char kTag[] = "eSCL";
constexpr const char* kNoDaemon =
    "Служба avahi-daemon не запущена: программы не найдут сканеры хаба сами, но подключатся по адресу";

// Pointers to the avahi functions, typed from avahi's own headers. decltype does not evaluate its
// operand, so no link-time dependency on the library arises.
struct AvahiAPI {
  decltype(&avahi_threaded_poll_new) pollNew = nullptr;
  decltype(&avahi_threaded_poll_get) pollGet = nullptr;
  decltype(&avahi_threaded_poll_start) pollStart = nullptr;
  decltype(&avahi_threaded_poll_stop) pollStop = nullptr;
  decltype(&avahi_threaded_poll_free) pollFree = nullptr;
  decltype(&avahi_threaded_poll_lock) pollLock = nullptr;
  decltype(&avahi_threaded_poll_unlock) pollUnlock = nullptr;
  decltype(&avahi_client_new) clientNew = nullptr;
  decltype(&avahi_client_free) clientFree = nullptr;
  decltype(&avahi_client_errno) clientErrno = nullptr;
  decltype(&avahi_entry_group_new) groupNew = nullptr;
  decltype(&avahi_entry_group_reset) groupReset = nullptr;
  decltype(&avahi_entry_group_commit) groupCommit = nullptr;
  decltype(&avahi_entry_group_add_service_strlst) groupAdd = nullptr;
  decltype(&avahi_string_list_add_pair) listAddPair = nullptr;
  decltype(&avahi_string_list_reverse) listReverse = nullptr;
  decltype(&avahi_string_list_free) listFree = nullptr;
  decltype(&avahi_strerror) strerror = nullptr;
  decltype(&avahi_client_get_host_name_fqdn) hostName = nullptr;

  // True only when every symbol was found. The chain stops at the first missing one and leaves the
  // later pointers null, so nothing here may be called after a failure. The library is not closed,
  // which keeps the pointers valid.
  bool Load() {
    void* lib = dlopen("libavahi-client.so.3", RTLD_NOW | RTLD_LOCAL);
    if (!lib) return false;
    using core::BindSymbol;
    return BindSymbol(lib, "avahi_threaded_poll_new", pollNew) && BindSymbol(lib, "avahi_threaded_poll_get", pollGet) &&
           BindSymbol(lib, "avahi_threaded_poll_start", pollStart) &&
           BindSymbol(lib, "avahi_threaded_poll_stop", pollStop) &&
           BindSymbol(lib, "avahi_threaded_poll_free", pollFree) &&
           BindSymbol(lib, "avahi_threaded_poll_lock", pollLock) &&
           BindSymbol(lib, "avahi_threaded_poll_unlock", pollUnlock) && BindSymbol(lib, "avahi_client_new", clientNew) &&
           BindSymbol(lib, "avahi_client_free", clientFree) && BindSymbol(lib, "avahi_client_errno", clientErrno) &&
           BindSymbol(lib, "avahi_entry_group_new", groupNew) && BindSymbol(lib, "avahi_entry_group_reset", groupReset) &&
           BindSymbol(lib, "avahi_entry_group_commit", groupCommit) &&
           BindSymbol(lib, "avahi_entry_group_add_service_strlst", groupAdd) &&
           BindSymbol(lib, "avahi_string_list_add_pair", listAddPair) &&
           BindSymbol(lib, "avahi_string_list_reverse", listReverse) &&
           BindSymbol(lib, "avahi_string_list_free", listFree) && BindSymbol(lib, "avahi_strerror", strerror) &&
           BindSymbol(lib, "avahi_client_get_host_name_fqdn", hostName);
  }
};

// Keeps the wanted services in desired_ and brings avahi's entry group in line with them, either
// from Publish or when the daemon reports that it is running. Avahi's callbacks run on its poll
// thread with the poll's lock held, and Publish takes the same lock to reach the group. mu_ may be
// taken inside either other lock, but no avahi or logger call is made to change the group while it
// is held.
class AvahiAnnouncer : public Announcer {
 public:
  explicit AvahiAnnouncer(protocol::Logger* log) : log_(log) {}
  ~AvahiAnnouncer() override {
    // The thread stops first, so no callback can run during the teardown; the client goes before
    // the poll it is attached to.
    if (poll_) api_.pollStop(poll_);
    if (client_) api_.clientFree(client_);  // frees the group with it
    if (poll_) api_.pollFree(poll_);
  }

  void Publish(std::vector<ServiceRecord> services) override {
    {
      std::lock_guard lk(mu_);
      // Stored before the start is tried: if the daemon is not there yet, onClient reads the list
      // once it is running.
      desired_ = std::move(services);
      if (!poll_ && desired_.empty()) return;  // nothing to withdraw, nothing to load
    }
    if (!start()) return;
    // Keeps avahi's thread away from group_, state_ and renamed_ while they are used here.
    api_.pollLock(poll_);
    applyLocked(client_);
    api_.pollUnlock(poll_);
  }

  std::string Problem() const override {
    std::lock_guard lk(mu_);
    return problem_;
  }

  std::string HostName() const override {
    std::lock_guard lk(mu_);
    return host_;
  }

 private:
  bool start() {
    std::lock_guard lk(startMu_);
    if (poll_) return true;
    // Without a system bus the client cannot even wait for a daemon: try again now and then.
    auto now = std::chrono::steady_clock::now();
    // If an attempt at 0 s fails, a call at 4 s returns at once and one at 12 s tries again. Calls
    // turned away here do not move lastTry_.
    if (tried_ && now - lastTry_ < std::chrono::seconds(10)) return false;
    lastTry_ = now;
    // A library that could not be loaded is not looked for again by this object; only failures
    // after loading are retried.
    if (tried_ && !loaded_) return false;
    tried_ = true;
    if (!loaded_ && !(loaded_ = api_.Load())) {
      setProblem("Библиотека avahi (libavahi-client3) не установлена: программы не найдут сканеры хаба сами, но "
                 "подключатся по адресу");
      return false;
    }
    AvahiThreadedPoll* poll = api_.pollNew();
    if (!poll) {
      setProblem("avahi: не удалось начать работу");
      return false;
    }
    // onClient may already be called from inside clientNew, before client_ is set, which is why it
    // works with the client passed to it.
    int err = 0;
    // NO_FAIL: without a daemon the client waits for one, and announces once it appears.
    AvahiClient* client = api_.clientNew(api_.pollGet(poll), AVAHI_CLIENT_NO_FAIL, &AvahiAnnouncer::onClient, this, &err);
    if (!client) {
      api_.pollFree(poll);
      protocol::Logger::Warn(log_, kTag, "avahi: {}", api_.strerror(err));
      setProblem(kNoDaemon);
      return false;
    }
    // Both are set before the thread starts, because onGroup reads client_ on that thread.
    client_ = client;
    poll_ = poll;
    if (api_.pollStart(poll_) < 0) {
      setProblem("avahi: не удалось запустить поток");
      return false;
    }
    return true;
  }

  // Logs only when the text changes, so repeated callbacks with the same problem give one line.
  // The logger is called after mu_ is released, and an empty text clears the problem silently.
  void setProblem(std::string text) {
    bool changed;
    {
      std::lock_guard lk(mu_);
      changed = problem_ != text;
      problem_ = text;
    }
    if (changed && !text.empty()) protocol::Logger::Warn(log_, kTag, "{}", text);
  }

  // Runs with the poll's lock held (or on its thread): the group always holds what is desired.
  void applyLocked(AvahiClient* client) {
    // Entries are accepted only in the running state; in any other, onClient calls again when that
    // state is reached.
    if (!client || state_ != AVAHI_CLIENT_S_RUNNING) return;
    std::vector<ServiceRecord> want;
    {
      // Copied so that mu_ is not held during the avahi calls below, whose failures reach
      // setProblem and lock it again.
      std::lock_guard lk(mu_);
      want = desired_;
    }
    // One group is reused for every change. It is null at first and after the daemon was lost, and
    // is then created anew.
    if (!group_) group_ = api_.groupNew(client, &AvahiAnnouncer::onGroup, this);
    if (!group_) {
      setProblem(fmt::format("avahi: {}", api_.strerror(api_.clientErrno(client))));
      return;
    }
    // The reset withdraws all earlier entries, so an empty list is done here. New entries are
    // announced only by the commit, and a failed add returns before it, leaving nothing announced.
    api_.groupReset(group_);
    if (want.empty()) return;
    for (const auto& s : want) {
      AvahiStringList* txt = nullptr;
      for (const auto& [k, v] : s.txt) txt = api_.listAddPair(txt, k.c_str(), v.c_str());
      // listAddPair puts each pair in front, so the list is turned round to restore the order of
      // s.txt.
      txt = api_.listReverse(txt);
      // The counter applies to all services: 0 keeps the plain name, 1 gives "Name #2", 2 gives
      // "Name #3".
      std::string name = renamed_ == 0 ? s.name : fmt::format("{} #{}", s.name, renamed_ + 1);
      // No fixed interface or protocol, and null for domain and host, so the daemon uses its
      // defaults. The entry does not keep txt, which is freed below whatever the result.
      int rc = api_.groupAdd(group_, AVAHI_IF_UNSPEC, AVAHI_PROTO_UNSPEC, AvahiPublishFlags(0), name.c_str(),
                             s.type.c_str(), nullptr, nullptr, uint16_t(s.port), txt);
      api_.listFree(txt);
      if (rc < 0) {
        // A clash with a name this daemon already holds shows up here at once; one with another
        // host comes later through onGroup.
        if (rc == AVAHI_ERR_COLLISION) return renameLocked(client);
        setProblem(fmt::format("avahi: {} ({})", api_.strerror(rc), name));
        return;
      }
    }
    int rc = api_.groupCommit(group_);
    // Success only means that registration has begun; onGroup reports when it is established.
    if (rc < 0) setProblem(fmt::format("avahi: {}", api_.strerror(rc)));
  }

  // Another host took one of the names: all of ours move to the next free suffix.
  void renameLocked(AvahiClient* client) {
    // Also bounds the recursion with applyLocked: "#21" is the last suffix tried, and the next
    // collision gives up.
    if (++renamed_ > 20) {
      setProblem("avahi: все имена заняты другими устройствами сети");
      return;
    }
    applyLocked(client);
  }

  static void onClient(AvahiClient* c, AvahiClientState state, void* self) {
    auto* a = static_cast<AvahiAnnouncer*>(self);
    // Set first, as applyLocked checks it.
    a->state_ = state;
    switch (state) {
      case AVAHI_CLIENT_S_RUNNING:
        // Read on each change to running, since the daemon may have changed the host name after a
        // collision.
        if (const char* h = a->api_.hostName(c)) {
          std::lock_guard lk(a->mu_);
          a->host_ = h;
        }
        a->setProblem("");
        a->applyLocked(c);
        break;
      case AVAHI_CLIENT_S_COLLISION:
      case AVAHI_CLIENT_S_REGISTERING:
        // The entries depend on the host name, which is unsettled in these states; the running
        // state that follows adds them again.
        if (a->group_) a->api_.groupReset(a->group_);
        break;
      case AVAHI_CLIENT_CONNECTING:
        a->group_ = nullptr;  // the client frees its groups when the daemon goes
        a->setProblem(kNoDaemon);
        break;
      case AVAHI_CLIENT_FAILURE:
        a->group_ = nullptr;
        a->setProblem(fmt::format("avahi: {}", a->api_.strerror(a->api_.clientErrno(c))));
        break;
    }
  }

  static void onGroup(AvahiEntryGroup*, AvahiEntryGroupState state, void* self) {
    auto* a = static_cast<AvahiAnnouncer*>(self);
    // Collisions on the network are found only after the commit, while the daemon probes for the
    // names.
    if (state == AVAHI_ENTRY_GROUP_COLLISION) a->renameLocked(a->client_);
    if (state == AVAHI_ENTRY_GROUP_ESTABLISHED) a->setProblem("");
  }

  protocol::Logger* const log_;
  AvahiAPI api_;
  std::mutex startMu_;  // the first start
  bool tried_ = false;
  bool loaded_ = false;
  std::chrono::steady_clock::time_point lastTry_;
  AvahiThreadedPoll* poll_ = nullptr;
  AvahiClient* client_ = nullptr;
  // Touched only under the poll's lock or on its thread.
  AvahiEntryGroup* group_ = nullptr;
  // Begins as not running, so applyLocked does nothing before the first report from the daemon.
  AvahiClientState state_ = AVAHI_CLIENT_CONNECTING;
  // Never goes back to 0, so later Publish calls keep the suffix.
  int renamed_ = 0;

  mutable std::mutex mu_;  // guards the three below (a leaf)
  std::vector<ServiceRecord> desired_;
  std::string problem_;
  std::string host_;
};

}  // namespace

// Loads nothing and starts no thread; the first Publish with a non-empty list does.
std::unique_ptr<Announcer> NewSystemAnnouncer(protocol::Logger* log) { return std::make_unique<AvahiAnnouncer>(log); }

}  // namespace pelorix::esclserver
