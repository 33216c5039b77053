/*
 * Decides what an event does to a job by switching on the state and then on the event, and tells
 * the caller through JobEffects what is left to do. Start makes a queued job running, a cancel
 * makes a running one cancelling, and the executor's outcome ends either. The code takes no lock
 * and reads no clock: the caller holds the lock and passes the time in the event data.
 */
#include "queue/job_lifecycle.h"

#include <fmt/format.h>

namespace pelorix::queue {

namespace {

using S = JobState;
using E = JobEvent;

// State and public status are written together here, so the record clients see cannot drift from
// the state the queue decides by.
void moveTo(Job& job, JobState& state, JobState to) {
  state = to;
  job.Status = std::string(PublicStatus(to));
}

// The error is overwritten as well: a completed or cancelled job ends with an empty one, which its
// JSON then omits.
void finish(Job& job, JobState& state, JobState to, std::string message, std::string error, int64_t now) {
  moveTo(job, state, to);
  job.StatusMessage = std::move(message);
  job.Error = std::move(error);
  job.FinishedAt = now;
}

// The executor's end and the profile check, alike for a running and a cancelling job.
bool endOfRun(Job& job, JobState& state, JobEvent e, const JobEventData& d) {
  switch (e) {
    case E::ProfileMissing: finish(job, state, S::Failed, "Сканер удалён из списка", "сканер не найден", d.now); return true;
    case E::Stopped: finish(job, state, S::Cancelled, "Отменено пользователем", "", d.now); return true;
    case E::DriverError: finish(job, state, S::Failed, "Ошибка сканирования", d.text, d.now); return true;
    // The state before the event is not looked at, so a cancelling job given Done would end as
    // completed; the caller picks Stopped when the token was cancelled.
    case E::Done: finish(job, state, S::Completed, fmt::format("Готово ({} стр.)", d.pages), "", d.now); return true;
    default: return false;
  }
}

// Events that never move a job, whatever its state.
bool leavesEveryJob(JobEvent e) { return e == E::Retry || e == E::Pause || e == E::Resume; }

}  // namespace

std::string_view PublicStatus(JobState s) {
  switch (s) {
    case S::Queued: return kStatusQueued;
    case S::Running:
    case S::Cancelling: return kStatusRunning;
    case S::Completed: return kStatusCompleted;
    case S::Failed: return kStatusFailed;
    case S::Cancelled: return kStatusCancelled;
  }
  // The switch names every state and has no default, so only a value outside the enumeration gets
  // here.
  return kStatusFailed;
}

bool EventTakesTime(JobEvent e) {
  switch (e) {
    case E::Start:
    case E::Cancel:
    case E::ProfileMissing:
    case E::Stopped:
    case E::DriverError:
    case E::Done: return true;
    default: return false;
  }
}

bool IsActive(JobState s) { return s == S::Queued || OccupiesScanner(s); }
bool OccupiesScanner(JobState s) { return s == S::Running || s == S::Cancelling; }

std::string_view Name(JobState s) {
  switch (s) {
    case S::Queued: return "queued";
    case S::Running: return "running";
    case S::Cancelling: return "cancelling";
    case S::Completed: return "completed";
    case S::Failed: return "failed";
    case S::Cancelled: return "cancelled";
  }
  return "?";
}

std::string_view Name(JobEvent e) {
  switch (e) {
    case E::Start: return "start";
    case E::Cancel: return "cancel";
    case E::Progress: return "progress";
    case E::PageStored: return "page stored";
    case E::DocumentChosen: return "document chosen";
    case E::ProfileMissing: return "profile missing";
    case E::Stopped: return "stopped";
    case E::DriverError: return "driver error";
    case E::Done: return "done";
    case E::HubStop: return "hub stop";
    case E::Retry: return "retry";
    case E::Pause: return "pause";
    case E::Resume: return "resume";
    case E::Remove: return "remove";
  }
  return "?";
}

// An event the state does not allow breaks out of the inner switch and reaches the error at the
// end before anything was written. Done on a queued job, for example, leaves both the record and
// the state as they were.
core::Result<JobEffects> ApplyJobEvent(Job& job, JobState& state, JobEvent e, const JobEventData& d) {
  JobEffects fx;
  if (leavesEveryJob(e)) return fx;
  switch (state) {
    case S::Queued:
      switch (e) {
        case E::Start:
          moveTo(job, state, S::Running);
          // Positions count queued jobs only, so the number is dropped as the job leaves the
          // queue.
          job.Position = 0;
          job.StartedAt = d.now;
          job.StatusMessage = "Подготовка сканера...";
          fx.changed = true;
          return fx;
        case E::Cancel:
          finish(job, state, S::Cancelled, "Отменено в очереди", "", d.now);
          fx.changed = true;
          return fx;
        case E::HubStop: return fx;  // stays queued, and nothing starts it any more
        default: break;
      }
      break;

    case S::Running:
    case S::Cancelling: {
      // Once a cancel is asked, the message says so until the executor returns.
      const bool cancelling = state == S::Cancelling;
      switch (e) {
        // A repeated cancel of a cancelling job takes this path too and simply asks for the
        // token's cancellation again.
        case E::Cancel:
          moveTo(job, state, S::Cancelling);
          job.StatusMessage = "Отмена сканирования...";
          fx.changed = fx.cancelToken = true;
          return fx;
        case E::Progress:
          if (cancelling) return fx;
          job.StatusMessage = d.text;
          fx.changed = true;
          return fx;
        case E::PageStored:
          // Pages still count while cancelling, because the executor may deliver one before it
          // notices the token.
          ++job.PagesScanned;
          if (!cancelling) job.StatusMessage = fmt::format("Получено страниц: {}", job.PagesScanned);
          fx.changed = true;
          return fx;
        case E::DocumentChosen:
          job.TargetDocID = d.docId;
          fx.changed = true;
          return fx;
        case E::HubStop:
          // The record stays as it is for now; the Stopped event ends the job once the executor
          // has returned.
          fx.cancelToken = true;
          return fx;
        default:
          // Here remain the four endings, plus Start and Remove, for which endOfRun returns false
          // and the event is refused.
          if (endOfRun(job, state, e, d)) {
            fx.changed = true;
            return fx;
          }
          break;
      }
      break;
    }

    case S::Completed:
    case S::Failed:
    case S::Cancelled:
      switch (e) {
        case E::Cancel:   // a finished job never changes again; cancelling it is no error
        case E::HubStop: return fx;
        case E::Remove:
          // The record itself is not altered; changed is set because the list is about to lose the
          // job.
          fx.changed = fx.remove = true;
          return fx;
        default: break;
      }
      break;
  }
  return core::Errorf("задание {}: событие «{}» недопустимо в состоянии «{}»", job.ID, Name(e), Name(state));
}

}  // namespace pelorix::queue
