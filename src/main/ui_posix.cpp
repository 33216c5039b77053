// POSIX desktop: there is no native web view here, so the address opens in the default
// browser ($BROWSER, else xdg-open) and the hub keeps serving.
#include "main/ui.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

extern char** environ;

namespace pelorix::hubmain {

namespace {

// How long a browser launcher is given to report a failure: xdg-open ends within a second
// when it finds no browser, a browser itself keeps running.
constexpr auto kLaunchVerdict = std::chrono::seconds(3);

// Starts the program on the address; false when it cannot be started or ends with a failure
// within kLaunchVerdict. A program still running then counts as started and is reaped later.
bool launch(const std::string& program, const std::string& address) {
  std::vector<std::string> argv_s = {program, address};
  std::vector<char*> argv;
  for (auto& s : argv_s) argv.push_back(s.data());
  argv.push_back(nullptr);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  // The browser must not write into the hub's console or hold its terminal.
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGMASK);
  posix_spawnattr_setpgroup(&attr, 0);
  sigset_t none;
  sigemptyset(&none);
  posix_spawnattr_setsigmask(&attr, &none);
  pid_t pid = 0;
  int rc = posix_spawnp(&pid, program.c_str(), &fa, &attr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  posix_spawnattr_destroy(&attr);
  if (rc != 0) return false;
  const auto verdictBy = std::chrono::steady_clock::now() + kLaunchVerdict;
  while (std::chrono::steady_clock::now() < verdictBy) {
    int status = 0;
    pid_t r = waitpid(pid, &status, WNOHANG);
    if (r == pid) return WIFEXITED(status) && WEXITSTATUS(status) == 0;
    if (r < 0 && errno != EINTR) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  std::thread([pid] {
    int status = 0;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
  }).detach();
  return true;
}

}  // namespace

bool openInBrowser(const std::string& address) {
  // $BROWSER may list several programs separated by ":"; the first that starts wins.
  if (const char* b = std::getenv("BROWSER"); b && *b) {
    std::string list = b;
    size_t start = 0;
    while (start <= list.size()) {
      size_t end = list.find(':', start);
      std::string prog = list.substr(start, end == std::string::npos ? std::string::npos : end - start);
      if (!prog.empty() && launch(prog, address)) return true;
      if (end == std::string::npos) break;
      start = end + 1;
    }
  }
  return launch("xdg-open", address);
}

void showOnce(const std::string& address, bool) {
  // A machine without a desktop (a server, a session over ssh) opens nothing: the user still
  // has to learn where the hub is.
  if (!openInBrowser(address)) {
    std::printf("Браузер не запустился. Откройте в браузере: %s\n", address.c_str());
    std::fflush(stdout);
  }
}

void runUI(const std::string& address, bool browser) {
  showOnce(address, browser);
  for (;;) std::this_thread::sleep_for(std::chrono::hours(24));
}

}  // namespace pelorix::hubmain
