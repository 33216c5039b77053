// A simulated Brother network scanner speaking the native protocol on TCP: greeting, lease
// answers (as a line or length-prefixed) with a chosen paper sensor value, the feeder document
// query, JPEG pages cut into image records of each of the three layouts, end of page and end
// of job, the device notices, silence until the next-page request, and the cancel command.
// It records every command it receives.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace pelorix::devsim {

enum class BrotherRecordLayout {
  Header12,  // 0x64, 9 header bytes, 16-bit length, data
  Header11,  // 0x64, 8 header bytes, 16-bit length, data
  VarWrap7,  // 0x64, 16-bit skip length (7 on the first record), header, 16-bit length, data
  VarWrap6,  // the same with a 6-byte first header (so it calibrates like Header11)
};

enum class BrotherLeaseForm { Line, LengthPrefixed, Silent };

// What the device does after its last page.
enum class BrotherEnding {
  EndOfJob,   // 0x80
  NoPaper,    // 0xC2
  Timeout,    // 0xC4
  Cancelled,  // 0x83
  Silence,    // nothing, until the client goes away
  Close,      // closes the connection
};

struct BrotherDeviceOptions {
  std::string Address = "127.0.0.1";
  int Port = 0;  // 0: an ephemeral port
  std::string Greeting = "+OK 200";
  BrotherLeaseForm LeaseForm = BrotherLeaseForm::Line;
  int ScanSource = 2;  // paper sensor in the lease answer
  std::string LeaseText;  // replaces the computed answer when not empty
  int LeaseLengthOverride = -1;  // length-prefixed form: send this length instead of the real one
  int DocInADFReply = -1;  // first byte answered to the feeder query; -1: no answer
  int Pages = 1;
  int PageWidth = 64, PageHeight = 48;  // JPEG size in pixels
  BrotherRecordLayout Layout = BrotherRecordLayout::Header12;
  size_t ChunkSize = 300;  // image bytes per record
  bool WaitForNextPageRequest = false;  // after each page, send nothing until ESC "X" arrives
  BrotherEnding Ending = BrotherEnding::EndOfJob;
  bool SendNotices = false;  // 0x84 xx, 0x85 xx and stray 0x00/CR/LF between records
  bool StallMidPage = false;  // stop after half of the first page and wait (for cancellation)
  int DropMidPage = 0;        // close the connection half way through page N
  int GarbagePage = 0;        // page N's records carry random bytes instead of a JPEG
  std::chrono::milliseconds RecordDelay{0};
  int GrantDPI = 0;         // the lease grants this resolution instead of the one asked (0: as asked)
  bool PageEnd0x82 = false;  // pages end with 0x82 and a nine-byte trailer, as newer engines send
  // Page 1 grows to this many MiB with APP15 segments after its start (a JPEG that still decodes),
  // made as it is sent; -1: its records never end. 0: as made.
  int64_t PageBodyMiB = 0;
};

class BrotherDevice {
 public:
  explicit BrotherDevice(BrotherDeviceOptions opts);
  ~BrotherDevice();
  BrotherDevice(const BrotherDevice&) = delete;
  BrotherDevice& operator=(const BrotherDevice&) = delete;

  // Binds and starts serving; false when the address cannot be bound.
  bool Start();
  void Stop();
  int Port() const { return port_; }

  // Commands received so far, each complete (ending in 0x80, or the two bytes ESC "R").
  std::vector<std::string> Commands() const;
  bool Received(const std::string& command) const;
  // Waits until a command starting with `prefix` has arrived.
  bool WaitForCommand(const std::string& prefix, std::chrono::milliseconds timeout) const;
  int Connections() const { return connections_.load(); }
  // The JPEG image of page k (1-based) as the device sends it.
  std::string PageJPEG(int k) const;

  static std::string MakeJPEG(int width, int height, int seed);

 private:
  void acceptLoop();
  void serve(int fd);
  bool sendAll(int fd, const std::string& bytes);
  // Waits until the client sends a command or goes away. Returns the command or empty.
  std::string nextCommand(size_t& seen, std::chrono::milliseconds timeout, bool& gone);
  bool streamJob(int fd, size_t& seen);
  std::vector<std::string> pageRecords(int page) const;
  std::string record(const std::string& data, bool first, size_t i) const;
  // Page 1 at PageBodyMiB, streamed; false when the client stopped it or went away.
  template <class Interrupted>
  bool streamLargePage(int fd, Interrupted& interrupted);

  BrotherDeviceOptions o_;
  int listenFd_ = -1;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  std::atomic<int> connections_{0};
  std::thread acceptThread_;
  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  std::vector<std::string> commands_;
  bool clientGone_ = false;
  std::vector<std::string> pages_;
};

}  // namespace pelorix::devsim
