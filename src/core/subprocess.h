// Running a child program without a shell: argv as given, environment overrides, captured
// output, and a bounded life. The child runs in a process group (a job object on Windows) of
// its own, so cancelling the context or running out of time kills the child together with
// everything it started, and the child is always reaped. A grandchild that outlives its parent
// and keeps the output pipes open does not hold up the return: after the child has exited the
// pipes are drained for at most PipeGrace and then abandoned.
#pragma once

#include "core/context.h"
#include "core/error.h"

#include <chrono>
#include <cstddef>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace pelorix::core {

struct ProcessOptions {
  // Argv[0] is the program; without a directory part it is looked up on PATH.
  std::vector<std::string> Argv;
  // Set (or replace) these variables in the child's copy of the environment.
  std::vector<std::pair<std::string, std::string>> Env;
  // Collect standard error into Stdout as well (in arrival order) instead of into Stderr.
  bool MergeOutput = false;
  // Capture the child's output; when false it goes to the null device.
  bool CaptureOutput = true;
  // A limit of its own on top of the context's; zero means none.
  std::chrono::milliseconds Timeout{0};
  // How long to keep reading after the child has exited, for output still in flight.
  std::chrono::milliseconds PipeGrace{200};
  // Bytes kept per stream; the rest is read and dropped so the child never blocks on a full pipe.
  size_t MaxOutput = 16u << 20;
  // Windows: start without a console window (CREATE_NO_WINDOW).
  bool HideWindow = true;
};

struct ProcessResult {
  bool Started = false;
  int ExitCode = -1;  // -1 when not started or ended by a signal
  int Signal = 0;     // POSIX: the signal that ended the child
  std::string Stdout;  // with MergeOutput: both streams
  std::string Stderr;
  // None only for a child that ran and exited with status 0. Otherwise a start failure
  // ("exec: ..."), "exit status N", "signal: killed"; a kill caused by the context wraps
  // the context's error, so Is(ErrorKind::Canceled / DeadlineExceeded) tells why.
  std::optional<Error> Err;
};

// Runs the program to its end (or until the context ends or the time-out passes) and reports.
ProcessResult RunProcess(const Context& ctx, const ProcessOptions& opts);

}  // namespace pelorix::core
