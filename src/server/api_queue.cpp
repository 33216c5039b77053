// Queue endpoints: thin wrappers over the shared queue. The queue announces its own changes
// through the change callback, so these handlers never broadcast.
#include "core/json.h"
#include "queue/shared_queue.h"
#include "server/respond.h"
#include "server/server.h"
#include "storage/records.h"
#include "core/text.h"

namespace pelorix::server {

namespace {

// {"jobId": text}; a body that does not decode leaves the id empty.
std::string jobIdOf(const std::string& body) {
  std::string id;
  if (auto j = core::ParseJson(body)) {
    core::JsonReader rd(*j, "server.jobRequest");
    rd.Str("jobId", id);
    if (!rd.ok()) id.clear();
  }
  return id;
}

}  // namespace

core::Status Server::handleEnqueue(ResponseWriter& w, HttpRequest& r) {
  queue::EnqueueRequest req;
  auto j = core::ParseJson(r.body);
  if (!j || !queue::FromJson(*j, req)) return core::Error("Неверный формат запроса", core::ErrorKind::Invalid);
  for (auto [text, what] : {std::pair{&req.DocTitle, "Название документа"}, std::pair{&req.Author, "Имя автора"}})
    if (storage::CharCount(core::TrimSpace(*text)) > storage::kMaxNameChars) return storage::NameTooLong(what);
  // Who asked is what the connection says, never what the body claims.
  req.ClientHost = r.RemoteHost();
  auto job = queue_->Enqueue(std::move(req));
  // The queue's refusal (an unknown scanner) is a request the client should not have sent.
  if (!job) return core::WithKind(job.error(), core::ErrorKind::Invalid);
  WriteJSON(w, 201, queue::ToJson(*job));
  return core::OK();
}

core::Status Server::handleCancelJob(ResponseWriter& w, HttpRequest& r) {
  auto st = queue_->Cancel(jobIdOf(r.body));
  if (!st) return core::WithKind(st.error(), core::ErrorKind::NotFound);
  WriteJSON(w, 200, SortedObject({{"ok", true}}));
  return core::OK();
}

// Both an unknown job and a refused new one (its profile was deleted meanwhile) are "not found".
core::Status Server::handleRetryJob(ResponseWriter& w, HttpRequest& r) {
  auto job = queue_->Retry(jobIdOf(r.body));
  if (!job) return core::WithKind(job.error(), core::ErrorKind::NotFound);
  WriteJSON(w, 200, queue::ToJson(*job));
  return core::OK();
}

core::Status Server::handlePauseQueue(ResponseWriter& w, HttpRequest& r) {
  bool paused = false;
  if (auto j = core::ParseJson(r.body)) {
    core::JsonReader rd(*j, "server.pauseRequest");
    rd.Bool("paused", paused);
    if (!rd.ok()) paused = false;
  }
  queue_->SetPaused(paused);
  WriteJSON(w, 200, SortedObject({{"paused", queue_->IsPaused()}}));
  return core::OK();
}

core::Status Server::handleClearQueue(ResponseWriter& w, HttpRequest&) {
  int n = queue_->ClearFinished();
  WriteJSON(w, 200, SortedObject({{"cleared", n}}));
  return core::OK();
}

}  // namespace pelorix::server
