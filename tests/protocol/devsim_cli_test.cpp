// The pelorix-devsim executable as a user starts it: a Brother device on a loopback address that
// the driver scans from, and the refusals of bad options.
#include "core/context.h"
#include "core/subprocess.h"
#include "protocol/brother54921.h"

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <string>
#include <thread>
#include <vector>

using namespace pelorix;
using namespace pelorix::protocol;
using namespace std::chrono_literals;

namespace {

// Blocks until the process exits, ctx is cancelled or 60 seconds pass, so a command that keeps
// serving has to run on another thread.
core::ProcessResult runDevsim(const core::Context& ctx, std::vector<std::string> args) {
  core::ProcessOptions o;
  o.Argv = {PELORIX_DEVSIM_BIN};
  o.Argv.insert(o.Argv.end(), args.begin(), args.end());
  o.Timeout = 60s;
  return core::RunProcess(ctx, o);
}

// Until the device listens; a separate process gives no other signal of readiness.
bool waitUntilListening(const std::string& ip) {
  auto end = std::chrono::steady_clock::now() + 10s;
  while (std::chrono::steady_clock::now() < end) {
    ScannerInfo probe;
    // Each try starts from a blank record and gets at most 500 ms, so one stalled connection
    // cannot use up the ten seconds. A try begun just before the deadline still runs to its end.
    if (ProbeBrotherNative(core::Context::Background().WithTimeout(500ms), ip, 54921, probe, nullptr)) return true;
    std::this_thread::sleep_for(50ms);
  }
  return false;
}

}  // namespace

TEST(DevsimCLI, BrotherDeviceServesAFeederJob) {
  const std::string ip = "127.0.2.91";
  core::Context stop = core::Context::Background().WithCancel();
  // The lambda holds ip and stop by reference. proc is declared after both and so destroyed first,
  // and the destructor of a std::async future waits for its thread, so the references stay valid
  // on an early return too.
  auto proc = std::async(std::launch::async, [&] {
    return runDevsim(stop, {"--device", "brother", "--address", ip, "--pages", "3", "--paper-sensor", "1",
                            "--layout", "varwrap7", "--notices"});
  });
  ASSERT_TRUE(waitUntilListening(ip)) << "the simulated Brother device never listened on " << ip;

  ScannerInfo info;
  info.IP = ip;
  info.NativePort = 54921;
  ScanSettings st;
  st.Source = "adf";
  st.DPI = 300;
  std::vector<ScannedPage> pages;
  ProgressCallbacks cb;
  cb.OnPage = [&](ScannedPage p) {
    pages.push_back(std::move(p));
    return core::OK();
  };
  ScanResult r = ScanBrotherNative(core::Context::Background().WithTimeout(30s), info, cb, nullptr, st);
  // Cancelling has to come before get(): the output is handed over only once the process has
  // ended, and without the cancel get() could wait for the full 60 seconds.
  stop.Cancel();
  core::ProcessResult pr = proc.get();

  // The message is evaluated only when the check fails, so an empty Err is not dereferenced here.
  EXPECT_FALSE(r.Err) << r.Err->Message();
  EXPECT_EQ(r.Pages, 3);
  ASSERT_EQ(pages.size(), 3u);
  for (const auto& p : pages) EXPECT_EQ(p.Data.substr(0, 2), "\xFF\xD8");
  EXPECT_NE(pr.Stdout.find("Brother device 127.0.2.91:54921 (3 pages a job, paper sensor 1)"), std::string::npos)
      << pr.Stdout;
}

TEST(DevsimCLI, HelpAndRefusals) {
  // An empty inStdout or inStderr means that stream is not checked. The cases fix two refusal
  // codes: 2 for an unknown option or device kind, 1 for a known option whose value cannot be
  // used, such as a chunk of 0 or a replay folder that does not exist.
  struct Case {
    std::vector<std::string> args;
    int exitCode;
    std::string inStdout, inStderr;
  } cases[] = {
      {{"--help"}, 0, "--device brother", ""},
      {{"--device", "brother", "--address", "127.0.2.92", "--layout", "spiral"}, 1, "",
       "--layout: unknown value spiral"},
      {{"--device", "brother", "--address", "127.0.2.92", "--end", "never"}, 1, "", "--end: unknown value never"},
      {{"--device", "brother", "--address", "127.0.2.92", "--chunk", "0"}, 1, "", "must be positive"},
      {{"--device", "brother", "--address", "127.0.2.92", "--pages", "x"}, 1, "", "--pages: not a number: x"},
      {{"--device", "brother", "--address", "127.0.2.92", "--port", "54921", "--colour", "red"}, 2, "",
       "unknown option --colour"},
      {{"--device", "toaster", "--address", "127.0.2.92"}, 2, "", "need --device and --address"},
      {{"--device", "escl", "--address", "127.0.2.92", "--port", "0", "--replay", "/nonexistent/fixture"}, 1, "",
       "нет папки записей устройства: /nonexistent/fixture"},
  };
  for (const auto& c : cases) {
    std::string line;
    for (const auto& a : c.args) line += a + " ";
    SCOPED_TRACE(line);
    core::ProcessResult pr = runDevsim(core::Context::Background(), c.args);
    EXPECT_EQ(pr.ExitCode, c.exitCode) << pr.Stderr;
    if (!c.inStdout.empty()) EXPECT_NE(pr.Stdout.find(c.inStdout), std::string::npos) << pr.Stdout;
    if (!c.inStderr.empty()) EXPECT_NE(pr.Stderr.find(c.inStderr), std::string::npos) << pr.Stderr;
  }
}
