// The Windows process runner: arguments arrive exactly as given, output is captured (apart or
// merged), exit codes come back, and cancellation or the time limit kills the child at once.
#include "check_main.h"
#include "core/subprocess.h"

#include <thread>

using namespace pelorix::core;
using wincheck::expect;

// The program is its own child: --echo and --hang select the child roles, and otherwise it runs
// the checks and returns the failure count, so 0 means all passed.
int wmain(int argc, wchar_t** argv) {
  if (argc >= 2 && std::wstring(argv[1]) == L"--echo") {
    for (int i = 2; i < argc; ++i) std::printf("[%s]\n", wincheck::narrow(argv[i]).c_str());
    std::fflush(stdout);
    std::fprintf(stderr, "to-stderr\n");
    return 3;
  }
  if (argc >= 3 && std::wstring(argv[1]) == L"--hang") {
    // Tell the parent that the child runs, then outlive any check.
    if (HANDLE ready = OpenEventW(EVENT_MODIFY_STATE, FALSE, argv[2])) SetEvent(ready);
    Sleep(60000);
    return 0;
  }
  const std::string me = wincheck::selfPath();
  {
    ProcessOptions o;
    // A Windows child gets one command line and splits it itself, so spaces, quotes, backslashes
    // before a quote and an empty argument each test the quoting.
    o.Argv = {me, "--echo", "plain", "two words", "quote\"inside", "trailing\\", "back\\\\\"q", "",
              "Кириллица $x `y` 'z'", "line1\nline2"};
    auto r = RunProcess(Context::Background(), o);
    std::string want, got;
    // Starts at 2 because the child doesn't echo its path or the mode; "plain" gives "[plain]" and
    // a newline.
    for (size_t i = 2; i < o.Argv.size(); ++i) want += "[" + o.Argv[i] + "]\n";
    // The child's text-mode stdout turns each \n into \r\n, so the \r is dropped before comparing.
    for (char c : r.Stdout)
      if (c != '\r') got += c;
    expect(got == want, "arguments round trip", got);
    expect(r.ExitCode == 3 && r.Err && r.Err->Message() == "exit status 3", "exit code",
           r.Err ? r.Err->Message() : "-");
    expect(r.Stderr.find("to-stderr") != std::string::npos, "standard error apart", r.Stderr);
  }
  {
    ProcessOptions o;
    o.Argv = {me, "--echo", "m"};
    o.MergeOutput = true;
    auto r = RunProcess(Context::Background(), o);
    expect(r.Stdout.find("[m]") != std::string::npos && r.Stdout.find("to-stderr") != std::string::npos,
           "merged output", r.Stdout);
  }
  {
    auto ctx = Context::Background().WithCancel();
    wincheck::ReadyEvent ready;
    DWORD cancelledAt = 0;
    // RunProcess blocks this thread, so the cancel comes from another one, which cancels even if
    // the wait for the child times out.
    std::thread canceller([&] {
      bool started = ready.Wait();
      cancelledAt = GetTickCount();
      ctx.Cancel();
      expect(started, "child started");
    });
    ProcessOptions o;
    o.Argv = {me, "--hang", ready.Name()};
    auto r = RunProcess(ctx, o);
    // Counted from the cancel, so a slow child start doesn't add to it.
    DWORD took = GetTickCount() - cancelledAt;
    canceller.join();
    expect(took < 3000 && r.Err && r.Err->Is(ErrorKind::Canceled), "cancellation kills the child",
           std::to_string(took) + " ms after the cancel");
  }
  {
    ProcessOptions o;
    // No event is created under the name "-", so the child just sleeps its 60 s unless the 500 ms
    // limit ends it.
    o.Argv = {me, "--hang", "-"};
    o.Timeout = std::chrono::milliseconds(500);
    auto r = RunProcess(Context::Background(), o);
    expect(r.Err && r.Err->Is(ErrorKind::DeadlineExceeded), "time limit kills the child");
  }
  {
    ProcessOptions o;
    o.Argv = {"pelorix-no-such-program"};
    auto r = RunProcess(Context::Background(), o);
    expect(!r.Started && r.Err && r.Err->Message().find("executable file not found") != std::string::npos,
           "missing program", r.Err ? r.Err->Message() : "-");
  }
  return wincheck::failures;
}
