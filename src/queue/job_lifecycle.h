// A job's life as one state machine: its states, the events that move it, and the one
// transition function through which the queue makes every change of a job's state (always
// under the queue's lock). docs/architecture.md draws the diagram.
//
// Clients see five statuses; Cancelling is one more state the queue needs: a running job whose
// cancel was asked and whose executor has not returned yet. It shows as "running" with the
// message "Отмена сканирования...", which progress texts no longer replace.
//
// Pausing is a switch of the whole queue, not a state of a job: it keeps queued jobs from
// starting and never stops a running one, so Pause and Resume move no job.
#pragma once

#include "core/error.h"
#include "queue/job.h"

#include <cstdint>
#include <string>
#include <string_view>

namespace pelorix::queue {

enum class JobState { Queued, Running, Cancelling, Completed, Failed, Cancelled };

enum class JobEvent {
  Start,           // the dispatcher picks the job
  Cancel,          // a client cancels it
  Progress,        // the executor reports a status text
  PageStored,      // a page of the job was stored
  DocumentChosen,  // the document receiving the pages was found or made, at the first page
  ProfileMissing,  // the scanner profile was deleted before the job's task got to it
  Stopped,         // the executor returned after the job's token was cancelled (Cancel or Close)
  DriverError,     // the executor returned an error
  Done,            // the executor returned success
  HubStop,         // the queue closes: a running job's token is cancelled, a queued job stays
  Retry,           // a new job is made from this one, which stays as it is
  Pause,           // the queue stops starting jobs
  Resume,          // the queue starts jobs again
  Remove,          // ClearFinished or the history trim drops the job
};

// What an event carries: the progress text or error message, the page count of Done, the
// document of DocumentChosen, and the time (Unix seconds) for StartedAt and FinishedAt.
struct JobEventData {
  std::string text;
  int pages = 0;
  std::string docId;
  int64_t now = 0;

  static JobEventData Text(std::string t) {
    JobEventData d;
    d.text = std::move(t);
    return d;
  }
  static JobEventData Pages(int n) {
    JobEventData d;
    d.pages = n;
    return d;
  }
  static JobEventData Document(std::string id) {
    JobEventData d;
    d.docId = std::move(id);
    return d;
  }
};

// What a legal move asks of the queue besides the change of the record.
struct JobEffects {
  bool changed = false;      // the record changed (the queue's change counter moves)
  bool cancelToken = false;  // cancel the job's token (outside the lock: it runs driver hooks)
  bool remove = false;       // drop the job from the list
};

// Applies the event: sets the state and the record's status, message, error, times and
// counters, and says what else to do. An event that the job's state does not allow is a
// programming error: it is refused with an error and the job stays untouched.
core::Result<JobEffects> ApplyJobEvent(Job& job, JobState& state, JobEvent event, const JobEventData& data = {});

// Whether the event may stamp StartedAt or FinishedAt, so the caller reads its clock only then
// (Close, which runs HubStop, may run when a test's clock is gone).
bool EventTakesTime(JobEvent e);

std::string_view PublicStatus(JobState s);  // "queued", "running", ... as clients see it
bool IsActive(JobState s);                  // queued, running or cancelling
bool OccupiesScanner(JobState s);           // running or cancelling
std::string_view Name(JobState s);
std::string_view Name(JobEvent e);

}  // namespace pelorix::queue
