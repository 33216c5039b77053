#include "main/arguments.h"
#include "main/hub.h"
#include "main/options.h"
#include "main/signals.h"

#include <curl/curl.h>

#include <cstdio>
#include <string>
#include <vector>

int main(int argc, char** argv) {
  using namespace pelorix::hubmain;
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
  // Before any thread exists, so the signals reach only the watcher that waits for them.
  blockTerminationSignals();
  curl_global_init(CURL_GLOBAL_DEFAULT);
  return Run(parsed.options);
}
