// Stands in for powershell.exe in wia_check: checks the fixed arguments, saves the script it
// was given to FAKE_PS_DUMP and acts as the WIA scripts would. The listing prints FAKE_PS_LIST;
// a scan writes FAKE_PS_PAGES page files into the script's output folder (page 2 short, so that
// it is skipped), or fails (FAKE_PS_FAIL), or sets the event named FAKE_PS_HANG and hangs.
#include "check_main.h"

#include <cstdlib>
#include <fstream>

static std::string env(const char* n) {
  const char* v = std::getenv(n);
  return v ? v : "";
}

int wmain(int argc, wchar_t** argv) {
  const wchar_t* fixed[] = {L"-NoProfile", L"-NonInteractive", L"-WindowStyle", L"Hidden", L"-Command"};
  if (argc != 7) {
    std::fprintf(stderr, "expected 6 arguments, got %d\n", argc - 1);
    return 9;
  }
  for (int i = 0; i < 5; ++i)
    if (std::wstring(argv[i + 1]) != fixed[i]) {
      std::fprintf(stderr, "argument %d is %s\n", i + 1, wincheck::narrow(argv[i + 1]).c_str());
      return 9;
    }
  std::string script = wincheck::narrow(argv[6]);
  std::ofstream(env("FAKE_PS_DUMP"), std::ios::binary) << script;
  if (script.find("\n$outDir = ") == std::string::npos) {
    std::printf("%s\r\n", env("FAKE_PS_LIST").c_str());
    return 0;
  }
  if (std::string ev = env("FAKE_PS_HANG"); !ev.empty()) {
    if (HANDLE ready = OpenEventA(EVENT_MODIFY_STATE, FALSE, ev.c_str())) SetEvent(ready);
    Sleep(60000);
  }
  if (!env("FAKE_PS_FAIL").empty()) {
    std::fprintf(stderr, "WIA scanner not found\r\n");
    return 1;
  }
  std::string dir = wincheck::psLiteralAfter(script, "$outDir");
  int n = std::atoi(env("FAKE_PS_PAGES").c_str());
  for (int k = 1; k <= n; ++k) {
    char name[32];
    std::snprintf(name, sizeof name, "\\page_%03d.jpg", k);
    std::ofstream(dir + name, std::ios::binary) << std::string(k == 2 ? 50 : 200, static_cast<char>('A' + k));
  }
  std::printf("%d\r\n", n);
  return 0;
}
