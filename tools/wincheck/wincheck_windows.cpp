// A Windows build of the hosting pieces (service host, console signals, desktop window) with
// the executable's resources, linked by the cross compiler to prove they build for Windows.
// The hub itself needs libraries that have no Windows build on this machine.
#include "main/service.h"
#include "main/signals.h"
#include "main/ui.h"

#include <cstdio>
#include <string>

int wmain(int argc, wchar_t** argv) {
  using namespace pelorix::hubmain;
  std::wstring mode = argc > 1 ? argv[1] : L"";
  if (mode == L"-service") {
    auto st = runAsService(kServiceName, [](const pelorix::core::Context& stop, const std::function<void()>& ready) {
      ready();
      stop.SleepFor(std::chrono::hours(1));
      return pelorix::core::Status();
    });
    if (!st.ok()) {
      std::fprintf(stderr, "service error: %s\n", st.error().Message().c_str());
      return 1;
    }
    return 0;
  }
  if (mode == L"-ui") runUI("http://127.0.0.1:8787", argc > 2);
  blockTerminationSignals();
  std::printf("started by service manager: %s\n", startedByServiceManager() ? "yes" : "no");
  return 0;
}
