// The hub as a driverless (eSCL) scanner for every program in the office: each saved profile
// is one scanner under /eSCL/<profile id> on the hub's own port. A client's scan becomes a job
// in the shared queue for that profile, so it waits behind other jobs on the device and its
// pages reach the inbox like any other; the pages also go back to the client as the device
// delivers them. While the admin has it on, every profile is announced by DNS-SD.
#pragma once

#include "esclserver/announcer.h"
#include "esclserver/escl_xml.h"
#include "server/scan_clients.h"

#include <chrono>
#include <condition_variable>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace pelorix::storage {
class Store;
struct Config;
}
namespace pelorix::queue {
class SharedQueue;
struct Job;
}
namespace pelorix::protocol {
class Logger;
struct ScannedPage;
}

namespace pelorix::esclserver {

class Service : public server::ScanClients {
 public:
  struct Options {
    // A NextDocument waits this long for a page before it answers 503 (clients ask again).
    std::chrono::milliseconds pageWait{25000};
    // A job whose client has not asked for anything for this long is taken as abandoned: a
    // client killed between two pages says nothing, it only stops asking (airscan asks for
    // the next page only once its program has taken the last one).
    std::chrono::milliseconds abandonAfter{20000};
    // How often the announcements are checked against the profiles and settings.
    std::chrono::milliseconds syncInterval{1000};
    // The host name in announced addresses; the machine's own name with ".local" when empty.
    std::string hostName;
  };

  Service(std::shared_ptr<storage::Store> store, std::shared_ptr<queue::SharedQueue> queue, protocol::Logger* log,
          std::unique_ptr<Announcer> announcer, Options options);
  Service(std::shared_ptr<storage::Store> store, std::shared_ptr<queue::SharedQueue> queue, protocol::Logger* log,
          std::unique_ptr<Announcer> announcer);
  ~Service() override;

  // Once the server listens: the port goes into the announcements, and the sync task starts.
  void Start(int port);
  // Withdraws every announcement and ends the sync task. Safe to call twice.
  void Stop();

  core::Status Serve(server::ResponseWriter& w, server::HttpRequest& r) override;
  core::Json Settings(const server::HttpRequest& r) override;
  core::Result<core::Json> ChangeSettings(const server::HttpRequest& r) override;

  // What is announced for this configuration (empty while the setting is off).
  std::vector<ServiceRecord> Records(const storage::Config& c) const;
  // Brings the announcements in line with the configuration now.
  void Sync();

 private:
  struct ClientJob {
    std::string uuid;
    std::string profileId;
    std::string queueJobId;
    std::string format;            // what the client asked for
    std::string source;            // the hub's source key
    std::string client;            // the address it came from
    std::deque<std::string> pages;  // delivered, not yet fetched (all of them for a PDF)
    int delivered = 0;
    int fetched = 0;
    bool ended = false;            // the queue job has ended
    std::string endStatus;         // the queue's final status
    std::string reason;            // why it failed
    bool pdfSent = false;
    bool toldEnd = false;          // the client was told there is nothing more
    int waiters = 0;               // NextDocument requests waiting on it now
    std::chrono::steady_clock::time_point lastContact;
    int64_t createdAt = 0;
  };

  bool onPage(const queue::Job& job, const protocol::ScannedPage& page);
  // Reads the queue job's state into the client job; the lock is not held.
  void refresh(const std::string& uuid);
  JobStatus statusOf(const ClientJob& j, const std::string& position) const;
  core::Status capabilities(server::ResponseWriter& w, server::HttpRequest& r, const std::string& profileId);
  core::Status scannerStatus(server::ResponseWriter& w, server::HttpRequest& r, const std::string& profileId);
  core::Status createJob(server::ResponseWriter& w, server::HttpRequest& r, const std::string& profileId);
  core::Status nextDocument(server::ResponseWriter& w, server::HttpRequest& r, const std::string& profileId,
                            const std::string& uuid);
  core::Status deleteJob(server::ResponseWriter& w, server::HttpRequest& r, const std::string& profileId,
                         const std::string& uuid);
  core::Status jobInfo(server::ResponseWriter& w, server::HttpRequest& r, const std::string& profileId,
                       const std::string& uuid);
  void syncLoop();
  void sweep();
  void touch(const std::string& profileId, const std::string& client);
  std::string adminURL() const;

  const std::shared_ptr<storage::Store> store_;
  const std::shared_ptr<queue::SharedQueue> queue_;
  protocol::Logger* const log_;
  const std::unique_ptr<Announcer> announcer_;
  const Options opt_;
  int port_ = 0;

  mutable std::mutex mu_;  // guards the fields below
  std::condition_variable changed_;
  std::map<std::string, ClientJob> jobs_;         // by eSCL job UUID
  std::map<std::string, std::string> byQueueJob_;  // queue job → eSCL job
  int enqueuing_ = 0;  // client jobs being queued now, not yet filed under their queue job
  // The job whose end a client was just told of, by client address: the status it asks for
  // next describes that end, not a job another client has started since.
  struct Told {
    std::string uuid;
    std::chrono::steady_clock::time_point at;
  };
  std::map<std::string, Told> toldEnd_;
  std::vector<ServiceRecord> published_;
  bool stopped_ = false;
  std::thread sync_;
  std::condition_variable stopCv_;
};

}  // namespace pelorix::esclserver
