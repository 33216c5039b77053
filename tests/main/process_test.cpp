// Process-level tests of the pelorix-hub executable: run modes, banner, signals, service
// readiness and fatal start-up errors.
#include "hub_process.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/un.h>

#include <fstream>
#include <regex>
#include <thread>

using namespace hubtest;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

namespace {

// Returns the port from the banner, or -1 when the text does not hold it. The pattern includes the
// line break, so a banner cut off in the middle of its port number is refused instead of giving a
// shorter, wrong port.
int BannerPort(const std::string& out) {
  std::smatch m;
  static const std::regex re("^Pelorix Hub v1\\.3\\.4 listening on http://127\\.0\\.0\\.1:(\\d+)\n");
  if (!std::regex_search(out, m, re)) return -1;
  return std::stoi(m[1]);
}

// Holds a listening socket on 127.0.0.1 so the hub cannot bind that port.
struct PortHog {
  int fd;
  int port;
  PortHog() {
    fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // The port in the address is still 0 here, so the system picks a free one; getsockname below
    // reads back which one it was.
    bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    listen(fd, 1);
    socklen_t len = sizeof a;
    getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    port = ntohs(a.sin_port);
  }
  void Release() {
    if (fd >= 0) close(fd);
    // Marks the socket as closed, so the destructor does not close the same number again after
    // another open has reused it.
    fd = -1;
  }
  ~PortHog() { Release(); }
};

std::string ReadFile(const fs::path& p) {
  std::ifstream f(p);
  return std::string(std::istreambuf_iterator<char>(f), {});
}

bool WaitForFile(const fs::path& p, std::chrono::milliseconds limit) {
  auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    // An existing but empty file does not count yet: the shell creates the target of a redirection
    // before printf writes to it, so a reader could otherwise see an empty address.
    if (fs::exists(p) && !ReadFile(p).empty()) return true;
    std::this_thread::sleep_for(20ms);
  }
  return false;
}

// A fake browser: records the address it was asked to open.
fs::path FakeBrowser(const fs::path& dir) {
  fs::path script = dir / "browser.sh";
  // printf '%s' adds no line break, so the tests can compare the file with the address exactly.
  // The temporary stream closes at the end of the statement, which completes the script before
  // anything runs it.
  std::ofstream(script) << "#!/bin/sh\nprintf '%s' \"$1\" > '" << (dir / "opened").string() << "'\n";
  fs::permissions(script, fs::perms::owner_all);
  return script;
}

}  // namespace

TEST(Process, VersionPrintsOneLineAndTouchesNothing) {
  // TempDir creates only the parent, so the inner folder exists afterwards only if the program
  // made it.
  fs::path dir = TempDir("version") / "never-created";
  HubProcess p({"-version", "-headless", "-data", dir.string()});
  EXPECT_EQ(p.Wait(), 0);
  EXPECT_EQ(p.Stdout(), "Pelorix Hub v1.3.4 (af21c04, 2026-12-22T11:54:55Z)\n");
  EXPECT_FALSE(fs::exists(dir));
}

// Both cases write the option list to standard error; only the exit code tells them apart, 0 for
// requested help and 2 for a usage error.
TEST(Process, HelpAndUnknownOption) {
  HubProcess help({"-h"});
  EXPECT_EQ(help.Wait(), 0);
  EXPECT_NE(help.Stderr().find("-listen string"), std::string::npos);
  HubProcess bad({"-nosuch"});
  EXPECT_EQ(bad.Wait(), 2);
  EXPECT_NE(bad.Stderr().find("flag provided but not defined: -nosuch"), std::string::npos);
  EXPECT_NE(bad.Stderr().find("-headless"), std::string::npos);
}

TEST(Process, HeadlessBannerThenSigtermClosesQueueThenServer) {
  fs::path dir = TempDir("headless");
  // Port 0 lets the system choose, so parallel runs do not collide; the real port is known only
  // from the banner.
  HubProcess p({"-headless", "-data", dir.string(), "-listen", "127.0.0.1:0"}, {{"PELORIX_TRACE_SHUTDOWN", "1"}});
  std::string out = p.ReadStdoutLines(1);
  int port = BannerPort(out);
  ASSERT_GT(port, 0) << out << p.Stderr();
  p.Signal(SIGTERM);
  EXPECT_EQ(p.Wait(), 0);
  // Headless mode closes the queue before the server; the service test below expects the opposite
  // order. Wait drains standard error after the exit, so both lines are in the text by now.
  EXPECT_NE(p.Stderr().find("shutdown: queue closed\nshutdown: server closed\n"), std::string::npos) << p.Stderr();
}

TEST(Process, SigintExitsZero) {
  fs::path dir = TempDir("sigint");
  HubProcess p({"-headless", "-data", dir.string(), "-listen", "127.0.0.1:0"});
  // Waiting for the banner keeps the signal out of early start-up, where the default action could
  // end the process and Wait would return 130 (128 + 2) instead of 0.
  ASSERT_GT(BannerPort(p.ReadStdoutLines(1)), 0);
  p.Signal(SIGINT);
  EXPECT_EQ(p.Wait(), 0);
}

TEST(Process, BannerShowsFallbackPortWhenAskedPortIsTaken) {
  PortHog hog;
  fs::path dir = TempDir("fallback");
  // The hog keeps its socket until the test ends, so the asked port stays taken during the whole
  // run and the banner has to name another one.
  HubProcess p({"-headless", "-data", dir.string(), "-listen", "127.0.0.1:" + std::to_string(hog.port)});
  int port = BannerPort(p.ReadStdoutLines(1));
  ASSERT_GT(port, 0) << p.Stderr();
  EXPECT_NE(port, hog.port);
  p.Signal(SIGTERM);
  EXPECT_EQ(p.Wait(), 0);
}

TEST(Process, SecondStartOpensWindowOntoRunningHub) {
  fs::path dir = TempDir("second");
  // Used only to learn a free port number. It is released before the first hub starts, because
  // both starts must be given the same known port and port 0 could not provide that.
  PortHog free;
  int port = free.port;
  free.Release();
  std::string listen = "127.0.0.1:" + std::to_string(port);
  HubProcess first({"-headless", "-data", dir.string(), "-listen", listen});
  ASSERT_EQ(BannerPort(first.ReadStdoutLines(1)), port) << first.Stderr();

  fs::path bdir = TempDir("second-browser");
  // Without -headless this start wants a window. The BROWSER entry replaces the harmless "true"
  // that HubProcess sets by default, so the script records the address.
  HubProcess second({"-data", dir.string(), "-listen", listen},
                    {{"BROWSER", FakeBrowser(bdir).string()}, {"USERNAME", "ivanov"}});
  ASSERT_TRUE(WaitForFile(bdir / "opened", 10s)) << second.Stderr();
  EXPECT_EQ(ReadFile(bdir / "opened"), "http://127.0.0.1:" + std::to_string(port) + "?user=ivanov");
  // Nothing is left of the second start once the browser has the address.
  EXPECT_EQ(second.Wait(), 0);
  EXPECT_EQ(second.Stdout(), "") << "no second hub";
  first.Signal(SIGTERM);
  EXPECT_EQ(first.Wait(), 0);
}

// The local hub with a window: the start line always, and the address to open when no browser
// could be started (none installed, or the launcher failed), since nothing else would show it.
TEST(Process, WindowModeTellsTheAddressWhenNoBrowserStarts) {
  // With PATH pointing at an empty folder no launcher can be found by name. The "\x01unset" value
  // makes HubProcess remove BROWSER from the child's environment, and /bin/false still starts
  // because its path is absolute, then exits with a failure.
  fs::path empty = TempDir("window-nopath");
  fs::path bdir = TempDir("window-browser");
  struct Case {
    std::string name;
    std::map<std::string, std::string> env;
    bool browserStarts;
  };
  const std::vector<Case> cases = {
      {"no launcher at all", {{"BROWSER", "\x01unset"}, {"PATH", empty.string()}}, false},
      {"the launcher fails", {{"BROWSER", "/bin/false"}, {"PATH", empty.string()}}, false},
      {"a browser starts", {{"BROWSER", FakeBrowser(bdir).string()}}, true},
  };
  for (const auto& c : cases) {
    // The tag is the same in each round, so TempDir empties and recreates the folder and no case
    // sees data from the one before.
    fs::path dir = TempDir("window-data");
    auto env = c.env;
    env["USERNAME"] = "anna";
    HubProcess p({"-data", dir.string(), "-listen", "127.0.0.1:0", "-portable"}, env);
    // Without a browser two lines are expected, the banner and the address; with one only the
    // banner, and asking for two would just wait out the limit.
    std::string out = p.ReadStdoutLines(c.browserStarts ? 1 : 2, 10s);
    int port = BannerPort(out);
    ASSERT_GT(port, 0) << c.name << ": " << out << p.Stderr();
    const std::string address = "http://127.0.0.1:" + std::to_string(port) + "?user=anna";
    const std::string told = "Браузер не запустился. Откройте в браузере: " + address + "\n";
    if (c.browserStarts) {
      ASSERT_TRUE(WaitForFile(bdir / "opened", 10s)) << c.name;
      EXPECT_EQ(ReadFile(bdir / "opened"), address) << c.name;
      // Absence can only be checked after some time: the pause and the short read give a late
      // message the chance to arrive, and the read collects it into Stdout() for the check below.
      std::this_thread::sleep_for(500ms);
      p.ReadStdoutLines(2, 300ms);
      EXPECT_EQ(p.Stdout().find("Браузер не запустился"), std::string::npos) << c.name << ": " << p.Stdout();
    } else {
      EXPECT_NE(out.find(told), std::string::npos) << c.name << ": " << out;
    }
    EXPECT_TRUE(p.Running()) << c.name << ": the hub keeps serving";
    p.Signal(SIGTERM);
    EXPECT_EQ(p.Wait(), 0) << c.name;
  }
}

TEST(Process, RemoteWindowGetsSchemeAndUser) {
  fs::path bdir = TempDir("remote-browser");
  HubProcess p({"-remote", "  127.0.5.9:8787 "}, {{"BROWSER", FakeBrowser(bdir).string()}, {"USERNAME", "anna"}});
  ASSERT_TRUE(WaitForFile(bdir / "opened", 10s)) << p.Stderr();
  EXPECT_EQ(ReadFile(bdir / "opened"), "http://127.0.5.9:8787?user=anna");
  EXPECT_EQ(p.Wait(), 0) << "the launcher ends once the browser is started";
}

TEST(Process, DemoSeedsTwoProfilesOnce) {
  fs::path dir = TempDir("demo");
  // Both rounds use the same data folder, so the second starts on the configuration left by the
  // first and must not add the profiles again.
  for (int run = 0; run < 2; ++run) {
    HubProcess p({"-headless", "-demo", "-data", dir.string(), "-listen", "127.0.0.1:0"});
    ASSERT_GT(BannerPort(p.ReadStdoutLines(1)), 0) << p.Stderr();
    p.Signal(SIGTERM);
    ASSERT_EQ(p.Wait(), 0);
    // Read only after the process has exited, so no write to the file can still be in progress.
    std::string cfg = ReadFile(dir / "config.json");
    size_t n = 0;
    // Counts the occurrences of the key; the ++pos steps past the start of each match, without
    // which find would return the same position forever.
    for (size_t pos = 0; (pos = cfg.find("\"discoverySource\"", pos)) != std::string::npos; ++pos) ++n;
    EXPECT_EQ(n, 2u) << "run " << run;
  }
}

// Text recognition, device HTTP and PIN hashing bring libraries that an idle hub never uses:
// they are loaded on first use, not at start nor to serve the client its state.
TEST(Process, IdleHubLoadsNoRecognitionDeviceOrPinLibraries) {
  fs::path dir = TempDir("lazy");
  HubProcess p({"-headless", "-demo", "-data", dir.string(), "-listen", "127.0.0.1:0"});
  int port = BannerPort(p.ReadStdoutLines(1));
  ASSERT_GT(port, 0) << p.Stderr();
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  // "Connection: close" makes the server end the connection after the answer, which is what ends
  // the read loop below.
  const std::string req = "GET /api/state HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n";
  ASSERT_EQ(write(fd, req.data(), req.size()), static_cast<ssize_t>(req.size()));
  std::string answer;
  char buf[4096];
  for (ssize_t n; (n = read(fd, buf, sizeof buf)) > 0;) answer.append(buf, static_cast<size_t>(n));
  close(fd);
  ASSERT_EQ(answer.rfind("HTTP/1.1 200", 0), 0u) << answer.substr(0, 200);
  // The maps file lists the files mapped into the process, shared libraries included. It must be
  // read while the hub is alive and after the request, so that libraries loaded to serve the state
  // would show up as well.
  std::string maps = ReadFile("/proc/" + std::to_string(p.Pid()) + "/maps");
  ASSERT_FALSE(maps.empty());
  for (const char* lib : {"libtesseract", "liblept", "libcurl", "libcrypto"})
    EXPECT_EQ(maps.find(lib), std::string::npos) << lib << " is mapped";
}

TEST(Process, UncreatableDataDirIsFatal) {
  fs::path dir = TempDir("fatal");
  // A folder below a regular file cannot be created by any user, so the failure does not depend on
  // permissions and also happens when the tests run as root.
  std::ofstream(dir / "file") << "x";
  HubProcess p({"-headless", "-data", (dir / "file" / "sub").string(), "-listen", "127.0.0.1:0"});
  EXPECT_EQ(p.Wait(), 1);
  // The message must follow a log time stamp of the form 2026/01/31 08:05:09.
  EXPECT_TRUE(std::regex_search(p.Stderr(), std::regex("^\\d{4}/\\d{2}/\\d{2} \\d{2}:\\d{2}:\\d{2} init storage: ")))
      << p.Stderr();
  EXPECT_EQ(p.Stdout(), "");
}

namespace {
struct NotifySocket {
  int fd;
  fs::path path;
  // Binds at once, so the socket exists before the hub is started and a message sent early waits
  // in it instead of being lost.
  explicit NotifySocket(const fs::path& p) : path(p) {
    fd = socket(AF_UNIX, SOCK_DGRAM, 0);
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    std::snprintf(a.sun_path, sizeof a.sun_path, "%s", p.c_str());
    bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  }
  ~NotifySocket() { close(fd); }
  // Returns one datagram, which is one whole notification, or an empty string on a time-out or
  // error. Successive calls therefore give the messages in the order of arrival.
  std::string Next(std::chrono::milliseconds limit) {
    pollfd pfd{fd, POLLIN, 0};
    if (poll(&pfd, 1, static_cast<int>(limit.count())) <= 0) return "";
    char buf[256];
    ssize_t n = recv(fd, buf, sizeof buf, 0);
    return n > 0 ? std::string(buf, static_cast<size_t>(n)) : "";
  }
};
}  // namespace

TEST(Process, ServiceReportsReadyThenStopping) {
  fs::path dir = TempDir("service");
  NotifySocket ns(dir / "notify.sock");
  // HubProcess drops an inherited NOTIFY_SOCKET but applies the given entries afterwards, so this
  // one reaches the child. The data folder is kept apart from the folder with the socket.
  HubProcess p({"-service", "-data", (dir / "data").string(), "-listen", "127.0.0.1:0"},
               {{"NOTIFY_SOCKET", ns.path.string()}, {"PELORIX_TRACE_SHUTDOWN", "1"}});
  EXPECT_EQ(ns.Next(15s), "READY=1") << p.Stderr();
  p.Signal(SIGTERM);
  EXPECT_EQ(ns.Next(10s), "STOPPING=1");
  EXPECT_EQ(p.Wait(), 0);
  // In service mode the server closes first and the queue second, the reverse of headless mode.
  EXPECT_NE(p.Stderr().find("shutdown: server closed\nshutdown: queue closed\n"), std::string::npos) << p.Stderr();
}

TEST(Process, ServiceFailingToSetUpExitsOne) {
  fs::path dir = TempDir("service-fail");
  std::ofstream(dir / "file") << "x";
  HubProcess p({"-service", "-data", (dir / "file" / "sub").string(), "-listen", "127.0.0.1:0"});
  EXPECT_EQ(p.Wait(), 1);
  // Only the text from the blank onwards is compared, so whatever prefix the log line has does not
  // matter.
  EXPECT_NE(p.Stderr().find(" service error: init storage: "), std::string::npos) << p.Stderr();
}

// What the Windows installer runs: here there is no Windows Firewall or service manager, which
// is said in Russian, and a value other than add or remove is a usage error.
TEST(Process, InstallerActionsRefuseOffWindows) {
  struct Case {
    std::vector<std::string> args;
    int code;
    std::string says;
  };
  // Code 1 means a valid action that is refused on this platform, code 2 a wrong value. Both ways
  // of writing the value, as the next argument and after "=", are covered.
  const Case cases[] = {
      {{"-firewall", "add"}, 1, "правило брандмауэра Windows настраивает только установщик Windows"},
      {{"-firewall=remove"}, 1, "правило брандмауэра Windows настраивает только установщик Windows"},
      {{"-service-recovery"}, 1, "восстановление службы Windows настраивает только установщик Windows"},
      {{"-firewall", "open"}, 2, "-firewall: ожидается add или remove, получено «open»"},
  };
  for (const auto& c : cases) {
    HubProcess p(c.args);
    EXPECT_EQ(p.Wait(), c.code) << c.args[0];
    EXPECT_NE(p.Stderr().find(c.says), std::string::npos) << c.args[0] << ": " << p.Stderr();
    EXPECT_EQ(p.Stdout(), "") << "no hub starts";
  }
}
