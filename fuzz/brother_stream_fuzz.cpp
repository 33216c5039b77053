// Feeds arbitrary bytes to the Brother lease reader and record-stream parser. The first byte
// picks the settings (source, page limit), the rest is the device's side of the connection,
// delivered in pieces whose size also comes from the input.
#include "protocol/brother54921.h"

#include <cstring>

using namespace pelorix;
using namespace pelorix::protocol;

namespace {

class FuzzConn : public Conn {
 public:
  FuzzConn(const uint8_t* d, size_t n, size_t piece, bool timeoutAtEnd)
      : d_(d), n_(n), piece_(piece), timeoutAtEnd_(timeoutAtEnd) {}
  core::Result<size_t> Read(char* buf, size_t n) override {
    if (pos_ >= n_) {
      // A bounded number of time-outs, then the end of the stream.
      if (timeoutAtEnd_ && timeouts_++ < 3) return core::Error("read tcp: i/o timeout");
      return core::Error(std::string(kErrEOF));
    }
    size_t take = std::min({n, piece_, n_ - pos_});
    std::memcpy(buf, d_ + pos_, take);
    pos_ += take;
    return take;
  }
  core::Status Write(std::string_view d) override {
    written_ += d.size();
    return core::OK();
  }
  void SetReadDeadline(Clock::time_point) override {}
  void SetWriteDeadline(Clock::time_point) override {}

 private:
  const uint8_t* d_;
  size_t n_, pos_ = 0, piece_;
  bool timeoutAtEnd_;
  int timeouts_ = 0;
  size_t written_ = 0;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  uint8_t sel = data[0];
  ++data;
  --size;
  static const char* sources[] = {"platen", "adf", "adf_duplex", "ADF"};
  ScanSettings s;
  s.Source = sources[sel & 3];
  s.MaxPages = (sel >> 2) & 7;
  Normalize(s);
  size_t piece = 1 + ((sel >> 5) & 3) * 97;
  bool timeoutAtEnd = sel & 0x80;

  FuzzConn c(data, size, piece, timeoutAtEnd);
  BufReader r(c, 512);
  auto lease = queryBrotherLease(r, c, 300, "CGRAY", nullptr);
  if (lease && lease->has_value()) (void)brotherScanSourceText((*lease)->ScanSource);

  int pages = 0;
  ProgressCallbacks cb;
  cb.OnStatus = [](const std::string&) {};
  cb.OnPage = [&](ScannedPage p) -> core::Status {
    if (p.Data.size() <= 100 || p.PageNumber != ++pages) __builtin_trap();
    return core::OK();
  };
  auto res = readBrotherStream(core::Context::Background(), c, r, cb, nullptr, s);
  if (res.Pages != pages) __builtin_trap();
  (void)formatEscCmdForLog(std::string_view(reinterpret_cast<const char*>(data), size));
  return 0;
}
