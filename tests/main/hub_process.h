// Starts the pelorix-hub executable as a child process for the process-level tests.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>

extern char** environ;

namespace hubtest {

inline std::string HubBinary() {
  if (const char* b = std::getenv("PELORIX_HUB_BIN"); b && *b) return b;
  return PELORIX_HUB_BIN;
}

class HubProcess {
 public:
  // program, when given, is started instead of the hub (a wrapper that execs it, say).
  HubProcess(std::vector<std::string> args, std::map<std::string, std::string> env = {}, std::string program = "") {
    int out[2], err[2];
    pipe2(out, O_CLOEXEC);
    pipe2(err, O_CLOEXEC);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, out[1], 1);
    posix_spawn_file_actions_adddup2(&fa, err[1], 2);
    posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
    std::vector<std::string> argv_s = {program.empty() ? HubBinary() : program};
    argv_s.insert(argv_s.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (auto& a : argv_s) argv.push_back(a.data());
    argv.push_back(nullptr);
    std::map<std::string, std::string> merged;
    for (char** e = environ; *e; ++e) {
      std::string kv = *e;
      auto eq = kv.find('=');
      if (eq != std::string::npos) merged[kv.substr(0, eq)] = kv.substr(eq + 1);
    }
    // Keep the child away from any desktop browser and from systemd detection.
    merged.erase("INVOCATION_ID");
    merged.erase("NOTIFY_SOCKET");
    merged["BROWSER"] = "true";
    for (auto& [k, v] : env) {
      if (v == "\x01unset") merged.erase(k);
      else merged[k] = v;
    }
    std::vector<std::string> env_s;
    for (auto& [k, v] : merged) env_s.push_back(k + "=" + v);
    std::vector<char*> envp;
    for (auto& e : env_s) envp.push_back(e.data());
    envp.push_back(nullptr);
    // Signal dispositions as a login shell leaves them, whatever this test's runner ignores.
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    sigset_t defaults;
    sigemptyset(&defaults);
    sigaddset(&defaults, SIGPIPE);
    posix_spawnattr_setsigdefault(&attr, &defaults);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGDEF);
    spawnError_ = posix_spawn(&pid_, argv_s[0].c_str(), &fa, &attr, argv.data(), envp.data());
    posix_spawnattr_destroy(&attr);
    if (spawnError_ != 0) {
      pid_ = -1;
      ADD_FAILURE() << "cannot start " << argv_s[0] << ": " << std::strerror(spawnError_);
    }
    posix_spawn_file_actions_destroy(&fa);
    close(out[1]);
    close(err[1]);
    out_ = out[0];
    err_ = err[0];
  }
  ~HubProcess() {
    if (pid_ > 0 && !reaped_) {
      kill(pid_, SIGKILL);
      Wait(std::chrono::seconds(5));
    }
    close(out_);
    close(err_);
  }

  // Reads standard output until it holds `lines` line breaks or the time runs out.
  std::string ReadStdoutLines(int lines, std::chrono::milliseconds limit = std::chrono::seconds(15)) {
    auto end = std::chrono::steady_clock::now() + limit;
    while (std::count(stdout_.begin(), stdout_.end(), '\n') < lines && std::chrono::steady_clock::now() < end) {
      if (!Pump(out_, stdout_, 100)) break;
    }
    return stdout_;
  }
  // Waits for exit; returns the exit code, -1 on a time-out, 128+N when killed by signal N.
  int Wait(std::chrono::milliseconds limit = std::chrono::seconds(15)) {
    if (pid_ <= 0) return -1;  // waitpid(-1) would reap somebody else's child
    auto end = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < end) {
      Pump(out_, stdout_, 0);
      Pump(err_, stderr_, 0);
      int st = 0;
      pid_t r = waitpid(pid_, &st, WNOHANG);
      if (r == pid_) {
        reaped_ = true;
        while (Pump(out_, stdout_, 0)) {
        }
        while (Pump(err_, stderr_, 0)) {
        }
        return WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
      }
      usleep(20000);
    }
    return -1;
  }
  // Never with a pid of 0 or -1: those would signal the whole process group or every process.
  void Signal(int sig) {
    if (pid_ > 0 && !reaped_) kill(pid_, sig);
  }
  int SpawnError() const { return spawnError_; }
  pid_t Pid() const { return pid_; }
  bool Running() {
    if (pid_ <= 0) return false;
    int st = 0;
    return !reaped_ && waitpid(pid_, &st, WNOHANG) == 0;
  }
  const std::string& Stdout() const { return stdout_; }
  const std::string& Stderr() const { return stderr_; }

 private:
  // Reads what is available on fd into buf; false at end of file.
  bool Pump(int fd, std::string& buf, int timeoutMs) {
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, timeoutMs) <= 0) return true;
    char tmp[4096];
    ssize_t n = read(fd, tmp, sizeof tmp);
    if (n <= 0) return false;
    buf.append(tmp, static_cast<size_t>(n));
    return true;
  }
  pid_t pid_ = -1;
  int spawnError_ = 0;
  int out_ = -1, err_ = -1;
  bool reaped_ = false;
  std::string stdout_, stderr_;
};

// Folders made by TempDir, removed when the test program ends (whatever the tests did to them).
class TempDirs {
 public:
  static TempDirs& Get() {
    static TempDirs d;
    return d;
  }
  void Add(const std::filesystem::path& p) { dirs_.push_back(p); }
  ~TempDirs() {
    for (const auto& p : dirs_) {
      std::error_code ec;
      std::filesystem::permissions(p, std::filesystem::perms::owner_all, std::filesystem::perm_options::add, ec);
      std::filesystem::remove_all(p, ec);
    }
  }

 private:
  std::vector<std::filesystem::path> dirs_;
};

inline std::filesystem::path TempDir(const std::string& tag) {
  auto p = std::filesystem::temp_directory_path() / ("pelorix-main-" + tag + "-" + std::to_string(getpid()));
  std::filesystem::remove_all(p);
  std::filesystem::create_directories(p);
  TempDirs::Get().Add(p);
  return p;
}

}  // namespace hubtest
