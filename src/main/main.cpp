#include "core/memory.h"
#include "main/arguments.h"
#include "main/console.h"
#include "main/hub.h"
#include "main/installer_actions.h"
#include "main/options.h"
#include "main/signals.h"

#include "core/open_files.h"

#include <cstdio>
#include <string>
#include <vector>

int main(int argc, char** argv) {
  using namespace pelorix::hubmain;
  attachParentConsole();
  ignoreBrokenPipe();
  pelorix::core::LimitAllocatorArenas();
  // Every client is an open file: the default limit (1024) let a thousand idle browsers take
  // the files a scan needed. As many as the system allows, before any thread starts.
  pelorix::core::RaiseOpenFileLimit();
  std::vector<std::string> args = CommandLineArguments(argc, argv);
  ParseOutcome parsed = ParseOptions(args);
  switch (parsed.kind) {
    case ParseOutcome::Help:
      std::fputs(parsed.message.c_str(), stderr);
      return 0;
    case ParseOutcome::Error:
      std::fputs(parsed.message.c_str(), stderr);
      return 2;
    case ParseOutcome::Run:
      break;
  }
  if (parsed.options.Version) {
    std::printf("%s\n", VersionLine().c_str());
    return 0;
  }
  if (!parsed.options.Firewall.empty() || parsed.options.ServiceRecovery) return RunInstallerActions(parsed.options);
  // Before any thread exists, so the signals reach only the watcher that waits for them.
  blockTerminationSignals();
  // libcurl is set up at its first use (once, thread-safe since 7.84): its TLS library's
  // start-up alone would keep some megabytes of an idle hub resident that most hubs, busy with
  // the inbox and not with devices, never need.
  return Run(parsed.options);
}
