// The Windows local-scanner operations end to end, with fake_powershell.exe first on PATH: the
// scripts reach PowerShell unchanged through the command line (the device identifier with
// quotes, "$", back-ticks and Cyrillic included), pages are read in order with short files
// skipped, the temporary folder goes on every exit, and cancellation kills PowerShell.
#include "check_main.h"
#include "core/uuid.h"
#include "protocol/wia.h"

#include <fstream>
#include <sstream>
#include <thread>

using namespace pelorix;
using namespace pelorix::protocol;
using wincheck::expect;

static std::string slurp(const std::string& p) {
  std::ifstream f(p, std::ios::binary);
  std::stringstream s;
  s << f.rdbuf();
  return s.str();
}
// Any failure to read the attributes counts as gone, an empty path included, so the caller has to
// know that it holds a real path.
static bool gone(const std::string& p) { return GetFileAttributesA(p.c_str()) == INVALID_FILE_ATTRIBUTES; }

int wmain() {
  std::string self = wincheck::selfPath();
  std::string dir = self.substr(0, self.rfind('\\'));
  // The test's own folder goes first, so a program looked up by bare name is found there before
  // the system's copy. Child processes inherit the changed variable.
  std::string path = dir + ";" + (std::getenv("PATH") ? std::getenv("PATH") : "");
  SetEnvironmentVariableA("PATH", path.c_str());
  std::string dump = dir + "\\script.txt";
  SetEnvironmentVariableA("FAKE_PS_DUMP", dump.c_str());

  // The raw string holds a JSON escape, so its two backslashes decode to the single one that the
  // expected identifier below also has. The empty name makes the listing fall back to its default
  // name.
  SetEnvironmentVariableA("FAKE_PS_LIST",
                          R"({"id":"{6BDD1FC6-810F-11D0-BEC7-08002BE2092F}\\0000","name":"","manufacturer":"Canon"})");
  auto log = NewLogger(50);
  auto list = DiscoverLocalWIAScanners(core::Context::Background(), log.get());
  expect(list.size() == 1 && list[0].Name == "Windows WIA Сканер" && list[0].Manufacturer == "Canon" &&
             list[0].WIADeviceID == "{6BDD1FC6-810F-11D0-BEC7-08002BE2092F}\\0000",
         "listing", list.empty() ? "none" : list[0].ID);
  expect(slurp(dump) == BuildWIAListScript(), "listing script arrives unchanged");

  ScannerInfo info;
  // These characters are special to PowerShell: a straight or curly single quote can end a
  // literal, "$" expands and a back-tick escapes. One left unescaped would change the identifier
  // that the script assigns.
  info.WIADeviceID = "{X}\\0001'; $y = `z` \"dq\" ‘Кир’";
  ScanSettings s;
  s.Source = "adf";
  s.DPI = 200;
  // Nothing empties these two vectors between the three scans, so their sizes are checked right
  // after the first.
  std::vector<ScannedPage> pages;
  std::vector<std::string> statuses;
  ProgressCallbacks cb;
  cb.OnStatus = [&](const std::string& t) { statuses.push_back(t); };
  cb.OnPage = [&](ScannedPage p) {
    pages.push_back(std::move(p));
    return core::OK();
  };
  SetEnvironmentVariableA("FAKE_PS_PAGES", "3");
  auto r = ScanWIA(core::Context::Background(), info, cb, log.get(), s);
  std::string script = slurp(dump);
  std::string outDir = wincheck::psLiteralAfter(script, "$outDir");
  expect(!r.Err && r.Pages == 2 && pages.size() == 2 && pages[1].PageNumber == 2 && pages[1].Data[0] == 'D',
         "feeder scan delivers the whole pages in order", r.Err ? r.Err->Message() : std::to_string(r.Pages));
  expect(wincheck::psLiteralAfter(script, "$deviceId") == info.WIADeviceID, "device identifier arrives literally");
  // The name is tested first because an empty path would pass gone() too.
  expect(outDir.find("\\pelorix-wia-") != std::string::npos && gone(outDir), "temporary folder removed", outDir);
  expect(statuses.size() == 1 && statuses[0] == "Сканирование из АПД (Windows WIA)...", "status text");

  SetEnvironmentVariableA("FAKE_PS_FAIL", "1");
  r = ScanWIA(core::Context::Background(), info, cb, log.get(), s);
  expect(r.Err && r.Err->Message() == "ошибка Windows WIA: WIA scanner not found (exit status 1)",
         "script failure text", r.Err ? r.Err->Message() : "-");
  // A null value deletes the variable; left set, it would be inherited by the PowerShell of the
  // cancellation run.
  SetEnvironmentVariableA("FAKE_PS_FAIL", nullptr);

  wincheck::ReadyEvent ready;
  SetEnvironmentVariableA("FAKE_PS_HANG", ready.Name().c_str());
  auto ctx = core::Context::Background().WithCancel();
  DWORD cancelledAt = 0;
  // ScanWIA blocks this thread, so the cancel comes from another one, and only after the ready
  // event, to hit a running process. It is sent even when the wait fails, so that the scan can
  // still end.
  std::thread canceller([&] {
    bool started = ready.Wait();
    cancelledAt = GetTickCount();
    ctx.Cancel();
    expect(started, "PowerShell started");
  });
  r = ScanWIA(ctx, info, cb, log.get(), s);
  // Unsigned subtraction stays right when the tick counter wraps: from 0xFFFFFF00 to 0x100 gives
  // 512 ms.
  DWORD took = GetTickCount() - cancelledAt;
  canceller.join();
  outDir = wincheck::psLiteralAfter(slurp(dump), "$outDir");
  expect(took < 3000 && r.Err && r.Err->Is(core::ErrorKind::Canceled) &&
             r.Err->Message().rfind("ошибка Windows WIA: ", 0) == 0 && gone(outDir),
         "cancellation kills PowerShell and removes the folder",
         std::to_string(took) + " ms after the cancel, " + (r.Err ? r.Err->Message() : "-"));
  return wincheck::failures;
}
