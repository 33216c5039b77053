// Brother native scan protocol on TCP 54921: a quick probe (greeting and paper sensor) and the
// scan itself with its flatbed/feeder decision, the image-record parser and the rules that say
// when a multi-page job is over.
#pragma once

#include "core/context.h"
#include "protocol/brother_conn.h"
#include "protocol/brother_page.h"
#include "protocol/driver.h"
#include "protocol/http_client.h"
#include "protocol/logger.h"
#include "protocol/types.h"

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

namespace pelorix::protocol {

inline constexpr int kBrotherDefaultPort = 54921;

// Every time limit of the driver. The defaults are the protocol's; tests shorten them.
struct BrotherTiming {
  using D = std::chrono::steady_clock::duration;
  D ProbeConnect = std::chrono::milliseconds(2200);
  D ProbeSession = std::chrono::milliseconds(3500);  // one deadline over the whole probe
  D ScanConnect = std::chrono::seconds(5);
  D Session = std::chrono::seconds(120);       // until the first byte of the stream
  D DocQuery = std::chrono::milliseconds(2500);  // feeder document query
  D AfterByte = std::chrono::seconds(90);      // after every byte of the stream
  D PageEnded = std::chrono::seconds(4);       // silence after a page before the next-page request
  D AfterRequest = std::chrono::seconds(25);   // silence after the request (or mid-job) before giving up
  D NextPageWrite = std::chrono::seconds(5);
};

// A page's bytes spool and are capped as an HTTP page body's are; tests lower the bounds.
inline constexpr BrotherPageBounds kBrotherPageBounds{kSpoolPageBodiesAbove, kMaxPageBytes};

struct brotherLease {
  int DPIX = 0;
  int DPIY = 0;
  int ScanSource = 0;  // paper sensor: 1 feeder, 2 flatbed (feeder empty), 3 feeder two-sided
  int WidthMM = 0;
  int WidthPx = 0;
  int HeightMM = 0;
  int HeightPx = 0;
};

// Text of a paper-sensor value, for logs and error messages.
std::string brotherScanSourceText(int scanSource);

bool ProbeBrotherNative(const core::Context& ctx, const std::string& ip, int port, ScannerInfo& info, Logger* log,
                        const BrotherTiming& timing = {});

ScanResult ScanBrotherNative(const core::Context& ctx, const ScannerInfo& info, const ProgressCallbacks& cb,
                             Logger* log, const ScanSettings& settings);
ScanResult ScanBrotherNativeWithTiming(const core::Context& ctx, const ScannerInfo& info, const ProgressCallbacks& cb,
                                       Logger* log, const ScanSettings& settings, const BrotherTiming& timing,
                                       const BrotherPageBounds& bounds = kBrotherPageBounds);

// Sends the parameter request and reads the answer (a line, or 0x00 + 16-bit LE length + text).
// An answer with fewer than seven numbers gives no lease and no error.
core::Result<std::optional<brotherLease>> queryBrotherLease(BufReader& r, Conn& c, int dpi, std::string_view mode,
                                                             Logger* log);

// True when the device confirms a document in the feeder (first answer byte 0x80).
bool queryBrotherDocInADF(Conn& c, BufReader& r, Logger* log, const BrotherTiming& timing = {});

// Reads image records until the job is over. Settings must be normalised.
ScanResult readBrotherStream(const core::Context& ctx, Conn& c, BufReader& r, const ProgressCallbacks& cb, Logger* log,
                             const ScanSettings& settings, const BrotherTiming& timing = {},
                             const BrotherPageBounds& bounds = kBrotherPageBounds);

// One line without its trailing CR/LF; fails only when nothing could be read. A line is cut
// at kBrotherMaxLine bytes so that a peer that never sends a line feed cannot grow it without end.
inline constexpr size_t kBrotherMaxLine = 8192;
core::Result<std::string> readASCIILine(BufReader& r);

// ESC as "\x1b", 0x80 as "\x80", line feeds as blanks; trimmed.
std::string formatEscCmdForLog(std::string_view cmd);

// The scan command for the given parameters (exposed for tests).
std::string buildBrotherScanCommand(int dpi, std::string_view mode, int brightness, int contrast, int width,
                                    int height, bool duplex);
// The same with the horizontal and vertical resolution the lease granted.
std::string buildBrotherScanCommand(int dpiX, int dpiY, std::string_view mode, int brightness, int contrast,
                                    int width, int height, bool duplex);

}  // namespace pelorix::protocol
