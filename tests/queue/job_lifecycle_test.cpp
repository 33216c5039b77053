// Every event from every state of a job's lifecycle: what the legal moves do, and that every
// other move is refused and leaves the job untouched.
#include "queue/job_lifecycle.h"

#include <gtest/gtest.h>

#include <map>
#include <optional>
#include <vector>

namespace pelorix::queue {
namespace {

using S = JobState;
using E = JobEvent;

// The main test crosses these two lists, 6 states by 14 events, or 84 pairs. A state or event
// added to the enums must be added here as well, or its pairs go untested.
const std::vector<S> kStates = {S::Queued, S::Running, S::Cancelling, S::Completed, S::Failed, S::Cancelled};
const std::vector<E> kEvents = {E::Start,  E::Cancel,      E::Progress, E::PageStored, E::DocumentChosen,
                                E::ProfileMissing, E::Stopped, E::DriverError, E::Done, E::HubStop,
                                E::Retry,  E::Pause,       E::Resume,   E::Remove};

// Put on a job before the event, so a message that still reads this way was not touched.
constexpr char kBefore[] = "прежний текст";

// The expected outcome of one legal move. The defaults describe a move that changes the job, keeps
// its 2 pages, sets no error and asks for neither cancelling nor removal.
struct Move {
  S to;
  std::optional<std::string> message;  // none: unchanged
  std::string error = "";
  int pages = 2;                       // PagesScanned after the move (2 before)
  bool cancelToken = false, remove = false, changed = true;
};

// An accepted event without any effect, which differs from a refused one: the call succeeds but
// reports no change.
Move stay(S s) { return {s, std::nullopt, "", 2, false, false, false}; }

// Legal moves; every (state, event) pair missing here must be refused.
std::map<std::pair<S, E>, Move> legalMoves() {
  std::map<std::pair<S, E>, Move> m;
  for (S s : kStates)
    for (E e : {E::Retry, E::Pause, E::Resume}) m[{s, e}] = stay(s);

  m[{S::Queued, E::Start}] = {S::Running, "Подготовка сканера..."};
  m[{S::Queued, E::Cancel}] = {S::Cancelled, "Отменено в очереди"};
  m[{S::Queued, E::HubStop}] = stay(S::Queued);

  for (S s : {S::Running, S::Cancelling}) {
    // Once cancelling, late progress text is ignored so that the cancel message stays visible. A
    // page stored late still counts, 2 + 1 = 3, but does not replace the message either.
    bool c = s == S::Cancelling;
    // Cancelling again is legal and asks for the token to be cancelled once more.
    m[{s, E::Cancel}] = {S::Cancelling, "Отмена сканирования...", "", 2, true};
    m[{s, E::Progress}] = c ? stay(s) : Move{s, "сканирую"};
    m[{s, E::PageStored}] = {s, c ? std::nullopt : std::optional<std::string>("Получено страниц: 3"), "", 3};
    m[{s, E::DocumentChosen}] = {s, std::nullopt};
    m[{s, E::ProfileMissing}] = {S::Failed, "Сканер удалён из списка", "сканер не найден"};
    m[{s, E::Stopped}] = {S::Cancelled, "Отменено пользователем"};
    // The event's text becomes the job's error here, while the visible message is a fixed phrase.
    m[{s, E::DriverError}] = {S::Failed, "Ошибка сканирования", "сканирую"};
    // The 7 in the message comes from the event's page count. PagesScanned is not overwritten by
    // it and stays at 2.
    m[{s, E::Done}] = {S::Completed, "Готово (7 стр.)"};
    // Stopping the hub cancels the token but leaves the job as it is, so no change is reported.
    // The final state has to come from a later event.
    m[{s, E::HubStop}] = {s, std::nullopt, "", 2, true, false, false};
  }
  for (S s : {S::Completed, S::Failed, S::Cancelled}) {
    m[{s, E::Cancel}] = stay(s);
    m[{s, E::HubStop}] = stay(s);
    // Removal is legal only for finished jobs. The job itself stays as it was, and the remove flag
    // tells the caller to drop it.
    m[{s, E::Remove}] = {s, std::nullopt, "", 2, false, true, true};
  }
  return m;
}

// Builds a job that fits the state, with created, started and finished times of 100, 110 and 120
// where they apply. Calling it again gives an identical job to compare against.
Job jobIn(S s) {
  Job j;
  j.ID = "job_1_abcde";
  j.ScannerID = "s1";
  j.Position = 2;
  j.Status = std::string(PublicStatus(s));
  j.StatusMessage = kBefore;
  j.PagesScanned = 2;
  j.CreatedAt = 100;
  j.StartedAt = s == S::Queued ? 0 : 110;
  j.FinishedAt = IsActive(s) ? 0 : 120;
  return j;
}

TEST(JobLifecycle, EveryEventFromEveryState) {
  const auto legal = legalMoves();
  // One set of data serves all events. Its values differ from those in jobIn, 7 pages against 2
  // and time 500 against at most 120, so a field taken from the event is easy to tell from an old
  // one.
  const JobEventData data{.text = "сканирую", .pages = 7, .docId = "doc_1", .now = 500};
  for (S from : kStates) {
    for (E ev : kEvents) {
      std::string what = std::string(Name(ev)) + " from " + std::string(Name(from));
      Job job = jobIn(from);
      S state = from;
      auto fx = ApplyJobEvent(job, state, ev, data);
      auto it = legal.find({from, ev});
      if (it == legal.end()) {
        EXPECT_FALSE(fx.ok()) << what << " must be refused";
        EXPECT_EQ(state, from) << what;
        // The whole job is compared, so a refusal that had already changed some field would show
        // up.
        EXPECT_EQ(job, jobIn(from)) << what << ": a refused move leaves the job untouched";
        continue;
      }
      ASSERT_TRUE(fx.ok()) << what << ": " << fx.error().Message();
      const Move& m = it->second;
      EXPECT_EQ(state, m.to) << what;
      EXPECT_EQ(job.Status, PublicStatus(m.to)) << what;
      EXPECT_EQ(job.StatusMessage, m.message.value_or(kBefore)) << what;
      EXPECT_EQ(job.Error, m.error) << what;
      EXPECT_EQ(job.PagesScanned, m.pages) << what;
      EXPECT_EQ(fx->cancelToken, m.cancelToken) << what;
      EXPECT_EQ(fx->remove, m.remove) << what;
      EXPECT_EQ(fx->changed, m.changed) << what;
      // FinishedAt is stamped with 500 only when the move leaves the active states. Otherwise it
      // keeps its former 0 or 120.
      bool finishes = IsActive(from) && !IsActive(m.to);
      EXPECT_EQ(job.FinishedAt, finishes ? 500 : jobIn(from).FinishedAt) << what;
      if (ev == E::Start) {
        EXPECT_EQ(job.StartedAt, 500);
        EXPECT_EQ(job.Position, 0);
      }
      if (ev == E::DocumentChosen) {
        EXPECT_EQ(job.TargetDocID, "doc_1");
      }
      if (!m.changed) {
        EXPECT_EQ(job, jobIn(from)) << what << " changes nothing";
      }
      // Ties the two functions together: if an event stamps a time that EventTakesTime does not
      // announce, the queue would pass on a time it never read.
      if (job.StartedAt != jobIn(from).StartedAt || job.FinishedAt != jobIn(from).FinishedAt) {
        EXPECT_TRUE(EventTakesTime(ev)) << what << " stamps a time, so the queue must read its clock";
      }
    }
  }
}

// A finished job never changes again, whatever happens after.
TEST(JobLifecycle, FinishedJobsAreFinal) {
  for (S s : {S::Completed, S::Failed, S::Cancelled}) {
    for (E ev : kEvents) {
      Job job = jobIn(s);
      S state = s;
      (void)ApplyJobEvent(job, state, ev, {.text = "x", .pages = 1, .docId = "d", .now = 999});
      EXPECT_EQ(state, s) << Name(ev);
      EXPECT_EQ(job, jobIn(s)) << Name(ev);
    }
  }
}

TEST(JobLifecycle, PublicStatusOfEachState) {
  EXPECT_EQ(PublicStatus(S::Queued), "queued");
  EXPECT_EQ(PublicStatus(S::Running), "running");
  // Cancelling is visible only inside the queue. Outside, the job still reads as running, and it
  // keeps its scanner occupied until it really ends.
  EXPECT_EQ(PublicStatus(S::Cancelling), "running");
  EXPECT_EQ(PublicStatus(S::Completed), "completed");
  EXPECT_EQ(PublicStatus(S::Failed), "failed");
  EXPECT_EQ(PublicStatus(S::Cancelled), "cancelled");
  EXPECT_TRUE(OccupiesScanner(S::Cancelling));
  EXPECT_FALSE(OccupiesScanner(S::Queued));
}

}  // namespace
}  // namespace pelorix::queue
