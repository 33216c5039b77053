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

void Server::handleEnqueue(ResponseWriter& w, HttpRequest& r) {
  if (r.method != "POST") return MethodNotAllowed(w);
  queue::EnqueueRequest req;
  auto j = core::ParseJson(r.body);
  if (!j || !queue::FromJson(*j, req)) {
    WriteJSON(w, 400, ErrorObject("Неверный формат запроса"));
    return;
  }
  for (auto [text, what] : {std::pair{&req.DocTitle, "Название документа"}, std::pair{&req.Author, "Имя автора"}}) {
    if (storage::CharCount(core::TrimSpace(*text)) > storage::kMaxNameChars) {
      WriteJSON(w, 400, ErrorObject(storage::NameTooLong(what).Message()));
      return;
    }
  }
  // Who asked is what the connection says, never what the body claims.
  req.ClientHost = r.RemoteHost();
  auto job = queue_->Enqueue(std::move(req));
  if (!job) {
    WriteJSON(w, 400, ErrorObject(job.error().Message()));
    return;
  }
  WriteJSON(w, 201, queue::ToJson(*job));
}

void Server::handleCancelJob(ResponseWriter& w, HttpRequest& r) {
  auto st = queue_->Cancel(jobIdOf(r.body));
  if (!st) {
    WriteJSON(w, 404, ErrorObject(st.error().Message()));
    return;
  }
  WriteJSON(w, 200, SortedObject({{"ok", true}}));
}

void Server::handleRetryJob(ResponseWriter& w, HttpRequest& r) {
  auto job = queue_->Retry(jobIdOf(r.body));
  if (!job) {
    WriteJSON(w, 404, ErrorObject(job.error().Message()));
    return;
  }
  WriteJSON(w, 200, queue::ToJson(*job));
}

void Server::handlePauseQueue(ResponseWriter& w, HttpRequest& r) {
  bool paused = false;
  if (auto j = core::ParseJson(r.body)) {
    core::JsonReader rd(*j, "server.pauseRequest");
    rd.Bool("paused", paused);
    if (!rd.ok()) paused = false;
  }
  queue_->SetPaused(paused);
  WriteJSON(w, 200, SortedObject({{"paused", queue_->IsPaused()}}));
}

void Server::handleClearQueue(ResponseWriter& w, HttpRequest& r) {
  int n = queue_->ClearFinished();
  WriteJSON(w, 200, SortedObject({{"cleared", n}}));
}

}  // namespace pelorix::server
