// The records of the shared scan queue: what a client asks for (EnqueueRequest) and the job
// the queue keeps for it (Job), with their JSON forms for the API and the state snapshot.
#pragma once

#include "core/error.h"
#include "core/json.h"
#include "core/record_fields.h"
#include "protocol/types.h"

#include <cstdint>
#include <string>
#include <string_view>

namespace pelorix::queue {

// Job states. "queued" and "running" are active, the other three are finished.
inline constexpr std::string_view kStatusQueued = "queued";
inline constexpr std::string_view kStatusRunning = "running";
inline constexpr std::string_view kStatusCompleted = "completed";
inline constexpr std::string_view kStatusFailed = "failed";
inline constexpr std::string_view kStatusCancelled = "cancelled";

struct EnqueueRequest {
  std::string ScannerID;
  std::string Author;
  std::string ClientHost;  // filled by the hub server from the connection
  std::string DocTitle;
  std::string AppendDocID;  // empty: a new document
  int Priority = 0;         // above 0 means urgent
  protocol::ScanSettings Settings;

  bool operator==(const EnqueueRequest&) const = default;
};

struct Job {
  std::string ID;
  int Position = 0;  // 1-based among the queued jobs of the same scanner; 0 when not queued
  std::string ScannerID;
  std::string ScannerName;
  std::string Author;
  std::string ClientHost;
  std::string DocTitle;
  std::string AppendDocID;
  std::string TargetDocID;  // set at the first stored page
  int Priority = 0;         // 0 or 1
  protocol::ScanSettings Settings;
  std::string Status;
  std::string StatusMessage;
  int PagesScanned = 0;
  std::string Error;
  int64_t CreatedAt = 0;
  int64_t StartedAt = 0;
  int64_t FinishedAt = 0;
  int BlankPagesSkipped = 0;  // pages dropped as blank (key only when some were)

  bool Active() const { return Status == kStatusQueued || Status == kStatusRunning; }
  bool operator==(const Job&) const = default;
};
}  // namespace pelorix::queue

// The field tables, in key order (the API and the state alike).
namespace pelorix::core {

template <>
struct RecordTable<queue::EnqueueRequest> {
  using E = queue::EnqueueRequest;
  static constexpr std::string_view name = "EnqueueRequest";
  static constexpr auto fields = std::tuple{
      Key("scannerId", &E::ScannerID),
      Key("author", &E::Author),
      Key("clientHost", &E::ClientHost),
      Key("docTitle", &E::DocTitle),
      Key("appendDocId", &E::AppendDocID),
      Key("priority", &E::Priority),
      Key("settings", &E::Settings),
  };
};

template <>
struct RecordTable<queue::Job> {
  using J = queue::Job;
  static constexpr std::string_view name = "Job";
  static constexpr auto fields = std::tuple{
      Key("id", &J::ID),
      Key("position", &J::Position),
      Key("scannerId", &J::ScannerID),
      Key("scannerName", &J::ScannerName),
      Key("author", &J::Author),
      Key("clientHost", &J::ClientHost),
      Key("docTitle", &J::DocTitle),
      Key("appendDocId", &J::AppendDocID, Write::UnlessDefault),
      Key("targetDocId", &J::TargetDocID, Write::UnlessDefault),
      Key("priority", &J::Priority),
      Key("settings", &J::Settings),
      Key("status", &J::Status),
      Key("statusMessage", &J::StatusMessage),
      Key("pagesScanned", &J::PagesScanned),
      Key("error", &J::Error, Write::UnlessDefault),
      Key("createdAt", &J::CreatedAt),
      Key("startedAt", &J::StartedAt, Write::UnlessDefault),
      Key("finishedAt", &J::FinishedAt, Write::UnlessDefault),
      Key("blankPagesSkipped", &J::BlankPagesSkipped, Write::UnlessDefault),
  };
};

}  // namespace pelorix::core

namespace pelorix::queue {

core::Json ToJson(const Job& j);
core::Json ToJson(const EnqueueRequest& r);

// Strict decoding of a request body: wrong types are errors, unknown keys are ignored, keys
// match without regard to case, absent or null keys keep what `out` held.
core::Status FromJson(const core::Json& j, EnqueueRequest& out);

}  // namespace pelorix::queue
