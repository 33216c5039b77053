// The eSCL documents the hub writes as a scanner (capabilities, status) and the one it reads
// from a client (scan settings), in the vocabulary of Mopria's published eSCL protocol that
// driverless clients (Windows, macOS, phones, SANE's airscan) speak.
#pragma once

#include "core/error.h"
#include "protocol/types.h"

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace pelorix::esclserver {

// A UUID that stays the same for a profile across restarts and machines, so a client that
// remembers a scanner finds it again.
std::string ProfileUUID(std::string_view profileId);

// What the hub offers for a profile: only the sources the device has, the resolutions of its
// profile, and all three colour modes (the drivers make black and white from grey where the
// device lacks it).
std::string CapabilitiesXML(const protocol::ScannerInfo& p, std::string_view adminURL);

// eSCL job states as clients read them.
enum class JobState { Pending, Processing, Completed, Canceled, Aborted };
std::string_view JobStateName(JobState s);

struct JobStatus {
  std::string uri;   // "/eSCL/<profile>/ScanJobs/<uuid>"
  std::string uuid;
  int64_t ageSeconds = 0;
  int imagesCompleted = 0;
  int imagesToTransfer = 0;
  JobState state = JobState::Pending;
  std::vector<std::string> reasons;  // pwg:JobStateReason values
};

struct ScannerStatus {
  bool processing = false;  // a job runs on the device now
  bool hasFeeder = false;
  bool feederLoaded = false;
  bool feederUnknown = false;  // the last feeder job failed for another reason than an empty tray
  std::vector<JobStatus> jobs;
};
std::string StatusXML(const ScannerStatus& s);

// A client's ScanSettings, mapped onto the hub's job settings.
struct ClientSettings {
  protocol::ScanSettings settings;
  std::string format;  // "image/jpeg" or "application/pdf"
};
// Invalid: the document is not a ScanSettings or asks for what the profile does not offer.
core::Result<ClientSettings> ParseScanSettings(std::string_view xml, const protocol::ScannerInfo& p);

// The paper key whose size the region (three-hundredths of an inch) is closest to; "auto"
// when it covers the whole glass or tray and matches no paper.
std::string PaperForRegion(int width300, int height300);

}  // namespace pelorix::esclserver
