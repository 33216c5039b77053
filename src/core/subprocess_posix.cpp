#include "core/subprocess.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <map>

extern char** environ;

namespace pelorix::core {

namespace {

using Clock = std::chrono::steady_clock;

struct Fd {
  int fd = -1;
  Fd() = default;
  explicit Fd(int f) : fd(f) {}
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() { Close(); }
  void Close() {
    if (fd >= 0) ::close(fd);
    fd = -1;
  }
};

bool makePipe(Fd& r, Fd& w) {
  int p[2];
  if (::pipe2(p, O_CLOEXEC) != 0) return false;
  r.fd = p[0];
  w.fd = p[1];
  return true;
}

std::vector<std::string> buildEnv(const std::vector<std::pair<std::string, std::string>>& overrides) {
  std::map<std::string, std::string> vars;
  std::vector<std::string> order;
  for (char** e = environ; e && *e; ++e) {
    std::string kv(*e);
    auto eq = kv.find('=');
    std::string k = eq == std::string::npos ? kv : kv.substr(0, eq);
    if (!vars.count(k)) order.push_back(k);
    vars[k] = kv;
  }
  for (const auto& [k, v] : overrides) {
    if (!vars.count(k)) order.push_back(k);
    vars[k] = k + "=" + v;
  }
  std::vector<std::string> out;
  out.reserve(order.size());
  for (const auto& k : order) out.push_back(vars[k]);
  return out;
}

int openPidFd(pid_t pid) {
#ifdef SYS_pidfd_open
  int fd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
  if (fd >= 0) ::fcntl(fd, F_SETFD, FD_CLOEXEC);
  return fd;
#else
  return -1;
#endif
}

void appendCapped(std::string& dst, const char* p, size_t n, size_t cap) {
  if (dst.size() >= cap) return;
  dst.append(p, std::min(n, cap - dst.size()));
}

Error exitError(int status) {
  if (WIFEXITED(status)) return Error("exit status " + std::to_string(WEXITSTATUS(status)));
  int sig = WIFSIGNALED(status) ? WTERMSIG(status) : 0;
  if (sig == SIGKILL) return Error("signal: killed");
  const char* name = ::strsignal(sig);
  return Error(std::string("signal: ") + (name ? name : std::to_string(sig)));
}

}  // namespace

ProcessResult RunProcess(const Context& parent, const ProcessOptions& opts) {
  ProcessResult res;
  if (opts.Argv.empty()) {
    res.Err = Error("exec: no command");
    return res;
  }
  Context ctx = opts.Timeout.count() > 0 ? parent.WithTimeout(opts.Timeout) : parent;
  if (ctx.Done()) {
    res.Err = *ctx.Err();
    return res;
  }

  Fd outR, outW, errR, errW, wakeR, wakeW;
  if (!makePipe(wakeR, wakeW) || (opts.CaptureOutput && !makePipe(outR, outW)) ||
      (opts.CaptureOutput && !opts.MergeOutput && !makePipe(errR, errW))) {
    res.Err = Error(std::string("pipe: ") + std::strerror(errno));
    return res;
  }
  ::fcntl(wakeW.fd, F_SETFL, O_NONBLOCK);

  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  if (opts.CaptureOutput) {
    posix_spawn_file_actions_adddup2(&fa, outW.fd, 1);
    posix_spawn_file_actions_adddup2(&fa, opts.MergeOutput ? outW.fd : errW.fd, 2);
  } else {
    posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
  }
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  // A group of its own, so one kill reaches whatever the child starts; default signal
  // dispositions and an empty mask, whatever this process has blocked or ignored.
  posix_spawnattr_setpgroup(&attr, 0);
  sigset_t none, all;
  sigemptyset(&none);
  sigfillset(&all);
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setsigdefault(&attr, &all);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);

  std::vector<char*> argv;
  for (const auto& a : opts.Argv) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  std::vector<std::string> envStore = buildEnv(opts.Env);
  std::vector<char*> envp;
  for (auto& e : envStore) envp.push_back(e.data());
  envp.push_back(nullptr);

  pid_t pid = -1;
  int rc = ::posix_spawnp(&pid, argv[0], &fa, &attr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&fa);
  posix_spawnattr_destroy(&attr);
  outW.Close();
  errW.Close();
  if (rc != 0) {
    if (rc == ENOENT)
      res.Err = Error("exec: \"" + opts.Argv[0] + "\": executable file not found in $PATH");
    else
      res.Err = Error("exec: \"" + opts.Argv[0] + "\": " + std::strerror(rc));
    return res;
  }
  res.Started = true;

  // The hook only writes one byte into a pipe: safe from any thread, never blocks.
  int wakeFd = wakeW.fd;
  auto hook = ctx.OnDone([wakeFd] {
    char c = 1;
    [[maybe_unused]] auto n = ::write(wakeFd, &c, 1);
  });

  Fd pidFd(openPidFd(pid));
  bool reaped = false, killed = false;
  int status = 0;
  std::optional<Clock::time_point> exitedAt;

  auto tryReap = [&](bool block) {
    if (reaped) return;
    pid_t r;
    do r = ::waitpid(pid, &status, block ? 0 : WNOHANG);
    while (r < 0 && errno == EINTR);
    if (r == pid || (r < 0 && errno == ECHILD)) {
      reaped = true;
      exitedAt = Clock::now();
    }
  };
  auto killGroup = [&] {
    if (!reaped) {
      ::killpg(pid, SIGKILL);
      killed = true;
    }
  };

  char buf[65536];
  for (;;) {
    if (!reaped) tryReap(false);
    bool outOpen = outR.fd >= 0, errOpen = errR.fd >= 0;
    if (reaped && !outOpen && !errOpen) break;
    if (reaped && exitedAt && Clock::now() - *exitedAt >= opts.PipeGrace) break;  // a grandchild holds the pipe

    pollfd fds[4];
    int nfds = 0, iOut = -1, iErr = -1, iWake = -1, iPid = -1;
    if (outOpen) fds[iOut = nfds++] = {outR.fd, POLLIN, 0};
    if (errOpen) fds[iErr = nfds++] = {errR.fd, POLLIN, 0};
    if (!killed) fds[iWake = nfds++] = {wakeR.fd, POLLIN, 0};
    if (!reaped && pidFd.fd >= 0) fds[iPid = nfds++] = {pidFd.fd, POLLIN, 0};
    int timeoutMs = -1;
    if (reaped) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(opts.PipeGrace - (Clock::now() - *exitedAt));
      timeoutMs = static_cast<int>(std::max<int64_t>(0, left.count()));
    } else if (pidFd.fd < 0 || killed) {
      timeoutMs = 20;  // no process descriptor: look for the exit now and then
    }
    int n = ::poll(fds, nfds, timeoutMs);
    if (n < 0 && errno != EINTR) break;
    if (n <= 0) continue;
    auto drain = [&](int idx, Fd& fd, std::string& dst) {
      if (idx < 0 || !(fds[idx].revents & (POLLIN | POLLHUP | POLLERR))) return;
      ssize_t got = ::read(fd.fd, buf, sizeof buf);
      if (got > 0)
        appendCapped(dst, buf, static_cast<size_t>(got), opts.MaxOutput);
      else if (got == 0 || (errno != EINTR && errno != EAGAIN))
        fd.Close();
    };
    drain(iOut, outR, res.Stdout);
    drain(iErr, errR, res.Stderr);
    if (iWake >= 0 && (fds[iWake].revents & POLLIN)) killGroup();
    if (iPid >= 0 && (fds[iPid].revents & POLLIN)) tryReap(false);
    if (killed && !reaped) tryReap(true);  // SIGKILL cannot be refused: the wait is short
  }
  if (!reaped) {
    killGroup();
    tryReap(true);
  }
  hook.Reset();

  if (WIFEXITED(status)) res.ExitCode = WEXITSTATUS(status);
  if (WIFSIGNALED(status)) res.Signal = WTERMSIG(status);
  if (killed && WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL && ctx.Done()) {
    res.Err = Error::Wrap("signal: killed", *ctx.Err());
  } else if (!(WIFEXITED(status) && WEXITSTATUS(status) == 0)) {
    res.Err = exitError(status);
  }
  return res;
}

}  // namespace pelorix::core
