// Background work that follows the documents (straightening, text recognition, delivery):
// each piece hears of the same two events and is started and stopped with the hub, so the hub
// keeps them in one list instead of wiring each by hand.
#pragma once

#include <string>

namespace pelorix::workers {

class DocumentWorker {
 public:
  virtual ~DocumentWorker() = default;

  // Picks up what a stopped hub left (pending pages, missing texts, half-written files).
  virtual void Start() = 0;
  // Waits for the work in hand; what is still queued stays marked on disk where it matters.
  virtual void Stop() = 0;
  // The document's pages changed; an empty identifier: the settings did. Called with no store
  // lock held, on the thread that made the change: it must only queue, never work.
  virtual void DocumentChanged(const std::string& docID) = 0;
  // A job completed with this document, from the named profile.
  virtual void JobEnded(const std::string& docID, const std::string& profileName) {}
};

}  // namespace pelorix::workers
