/*
 * Runs real commands through RunProcess and checks what comes back: exit code, captured streams,
 * start errors, and the ends forced by a cancel, a time limit or the pipe grace. Most tests take
 * options from sh(), change a field and pass a Context. The cancel test also asks the kernel
 * whether the processes are gone. Tests here must not leave children of their own unwaited,
 * because one of them asks waitpid about any child of this process.
 */
#include "core/subprocess.h"

#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>

#include <chrono>
#include <thread>

using namespace pelorix::core;
using namespace std::chrono_literals;

namespace {

ProcessOptions sh(std::string script) {
  ProcessOptions o;
  o.Argv = {"/bin/sh", "-c", std::move(script)};
  return o;
}

// Signal 0 delivers nothing and only tests whether the process id can be signalled.
bool processExists(pid_t pid) { return ::kill(pid, 0) == 0; }

// A zombie still "exists" for kill(); /proc shows its state letter.
char procState(pid_t pid) {
  // The line begins with the id, the name in brackets and the state, as in "123 (sleep) S". Zero
  // is returned when the entry is gone or cannot be read.
  FILE* f = std::fopen(("/proc/" + std::to_string(pid) + "/stat").c_str(), "r");
  if (!f) return 0;
  int p;
  char comm[256], st = 0;
  if (std::fscanf(f, "%d %255s %c", &p, comm, &st) != 3) st = 0;
  std::fclose(f);
  return st;
}

}  // namespace

TEST(Subprocess, CapturesOutputAndExitStatus) {
  auto r = RunProcess(Context::Background(), sh("echo out; echo err >&2; exit 3"));
  EXPECT_TRUE(r.Started);
  EXPECT_EQ(r.ExitCode, 3);
  EXPECT_EQ(r.Stdout, "out\n");
  EXPECT_EQ(r.Stderr, "err\n");
  // A nonzero exit is an error even though the process started and its output is kept.
  ASSERT_TRUE(r.Err);
  EXPECT_EQ(r.Err->Message(), "exit status 3");

  auto ok = RunProcess(Context::Background(), sh("printf 'a b'"));
  EXPECT_FALSE(ok.Err);
  EXPECT_EQ(ok.ExitCode, 0);
  EXPECT_EQ(ok.Stdout, "a b");
}

TEST(Subprocess, ArgumentsReachTheChildVerbatimWithoutAShell) {
  ProcessOptions o;
  // A shell would expand or split this text, so getting it back unchanged shows that none was
  // involved.
  std::string hostile = "a'b\"c $HOME `id` ;|&";
  o.Argv = {"printf", "%s", hostile};
  auto r = RunProcess(Context::Background(), o);
  EXPECT_FALSE(r.Err);
  EXPECT_EQ(r.Stdout, hostile);
}

TEST(Subprocess, MergedOutputAndEnvironmentOverrides) {
  auto o = sh("echo \"$PELORIX_T1\"; echo two >&2");
  o.Env = {{"PELORIX_T1", "one"}, {"PATH", "/usr/bin:/bin"}};
  o.MergeOutput = true;
  auto r = RunProcess(Context::Background(), o);
  EXPECT_FALSE(r.Err);
  // The first echo has finished before the second begins, so one shared stream has a fixed order.
  EXPECT_EQ(r.Stdout, "one\ntwo\n");
  EXPECT_EQ(r.Stderr, "");
}

TEST(Subprocess, MissingProgramIsAStartError) {
  ProcessOptions o;
  o.Argv = {"pelorix-no-such-program-xyz"};
  auto r = RunProcess(Context::Background(), o);
  EXPECT_FALSE(r.Started);
  ASSERT_TRUE(r.Err);
  EXPECT_NE(r.Err->Message().find("executable file not found"), std::string::npos);
}

TEST(Subprocess, CancelKillsTheWholeGroupAndReaps) {
  auto ctx = Context::Background().WithCancel();
  // The child starts a grandchild (same group) and reports both ids, then waits.
  auto o = sh("sleep 30 & echo $$ $!; wait");
  std::thread canceller([&] {
    // The pause gives the script time to print both ids before it is killed.
    std::this_thread::sleep_for(300ms);
    ctx.Cancel();
  });
  auto t0 = std::chrono::steady_clock::now();
  auto r = RunProcess(ctx, o);
  // Joined before the first ASSERT, which may return early; destroying a thread that is still
  // joinable ends the program.
  canceller.join();
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 5s);
  ASSERT_TRUE(r.Err);
  EXPECT_EQ(r.Err->Message(), "signal: killed");
  EXPECT_TRUE(r.Err->Is(ErrorKind::Canceled));
  EXPECT_EQ(r.Signal, SIGKILL);
  int child = 0, grandchild = 0;
  ASSERT_EQ(std::sscanf(r.Stdout.c_str(), "%d %d", &child, &grandchild), 2) << r.Stdout;
  // A zombie would still count as existing, so this demands that the child was waited for as well
  // as killed.
  EXPECT_FALSE(processExists(child)) << "child left behind (state " << procState(child) << ")";
  // The grandchild was reparented; give init a moment to reap it, but it must be dead.
  for (int i = 0; i < 100 && processExists(grandchild) && procState(grandchild) != 'Z'; ++i)
    std::this_thread::sleep_for(10ms);
  char st = procState(grandchild);
  EXPECT_TRUE(st == 0 || st == 'Z') << "grandchild still running";
}

TEST(Subprocess, TimeOutKillsWithDeadlineKind) {
  // With exec the shell becomes the sleep itself, so there is one process to kill.
  auto o = sh("exec sleep 30");
  o.Timeout = 200ms;
  auto r = RunProcess(Context::Background(), o);
  ASSERT_TRUE(r.Err);
  EXPECT_TRUE(r.Err->Is(ErrorKind::DeadlineExceeded));
}

TEST(Subprocess, AlreadyCancelledContextStartsNothing) {
  auto ctx = Context::Background().WithCancel();
  ctx.Cancel();
  auto r = RunProcess(ctx, sh("echo never"));
  EXPECT_FALSE(r.Started);
  ASSERT_TRUE(r.Err);
  EXPECT_TRUE(r.Err->Is(ErrorKind::Canceled));
}

TEST(Subprocess, GrandchildHoldingThePipeDoesNotHangTheWait) {
  // The grandchild leaves the group (setsid) so no group kill reaches it, and keeps stdout.
  auto o = sh("setsid sleep 5 & echo done");
  // The shell exits at once, but the pipe stays open for five seconds. The grace ends the wait for
  // its end, keeps the text already read and reports no error.
  o.PipeGrace = 100ms;
  auto t0 = std::chrono::steady_clock::now();
  auto r = RunProcess(Context::Background(), o);
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 3s);
  EXPECT_FALSE(r.Err);
  EXPECT_EQ(r.Stdout, "done\n");
}

TEST(Subprocess, NoZombieAfterManyRuns) {
  for (int i = 0; i < 20; ++i) {
    // Odd runs get 1 ms and may be cut off at any stage; even runs have time to finish.
    auto ctx = Context::Background().WithTimeout(i % 2 ? 1ms : 1s);
    (void)RunProcess(ctx, sh("exit 0"));
  }
  // Every child was waited for: nothing left to reap.
  errno = 0;
  // With children still running the call would return 0; -1 with ECHILD means there are none.
  EXPECT_EQ(::waitpid(-1, nullptr, WNOHANG), -1);
  EXPECT_EQ(errno, ECHILD);
}

TEST(Subprocess, LargeOutputIsCappedWithoutBlockingTheChild) {
  auto o = sh("head -c 3000000 /dev/zero");
  o.MaxOutput = 1000;
  // Output past the cap has to be read and dropped. If reading stopped at 1000 bytes, head would
  // block on a full pipe.
  auto r = RunProcess(Context::Background(), o);
  EXPECT_FALSE(r.Err);
  EXPECT_EQ(r.Stdout.size(), 1000u);
}
