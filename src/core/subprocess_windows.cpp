// Windows counterpart of subprocess_posix.cpp: CreateProcessW without a shell, the child in a
// job object (so a cancellation ends it with everything it started), output over overlapped
// pipes read on the calling thread, the window hidden when asked.
#include "core/subprocess.h"

#include "core/path_windows.h"

#include <windows.h>

#include <algorithm>
#include <atomic>
#include <cwchar>
#include <cwctype>
#include <map>

namespace pelorix::core {

namespace {

using Clock = std::chrono::steady_clock;

std::string lastErrorText(const char* op) { return std::string(op) + ": " + SystemMessage(GetLastError()); }

// One argument in the form CommandLineToArgvW (and the C runtime) reads back unchanged.
void appendQuoted(std::wstring& cmd, const std::wstring& arg) {
  if (!arg.empty() && arg.find_first_of(L" \t\n\v\"") == std::wstring::npos) {
    cmd += arg;
    return;
  }
  cmd += L'"';
  for (size_t i = 0;; ++i) {
    size_t backslashes = 0;
    while (i < arg.size() && arg[i] == L'\\') {
      ++i;
      ++backslashes;
    }
    if (i == arg.size()) {
      cmd.append(backslashes * 2, L'\\');
      break;
    }
    if (arg[i] == L'"') {
      cmd.append(backslashes * 2 + 1, L'\\');
      cmd += L'"';
    } else {
      cmd.append(backslashes, L'\\');
      cmd += arg[i];
    }
  }
  cmd += L'"';
}

bool isFile(const std::wstring& p) {
  DWORD a = GetFileAttributesW(p.c_str());
  return a != INVALID_FILE_ATTRIBUTES && !(a & FILE_ATTRIBUTE_DIRECTORY);
}

std::wstring envVar(const wchar_t* name) {
  DWORD n = GetEnvironmentVariableW(name, nullptr, 0);
  if (n == 0) return {};
  std::wstring v(n, L'\0');
  n = GetEnvironmentVariableW(name, v.data(), n);
  v.resize(n);
  return v;
}

// The program on PATH, never from the current directory (CreateProcess would look there first).
std::wstring lookPath(const std::wstring& name) {
  if (name.find_first_of(L"\\/:") != std::wstring::npos) return name;
  std::vector<std::wstring> exts;
  bool hasExt = name.find(L'.') != std::wstring::npos;
  if (hasExt) exts.push_back(L"");
  std::wstring pathext = envVar(L"PATHEXT");
  if (pathext.empty()) pathext = L".COM;.EXE;.BAT;.CMD";
  for (size_t b = 0; b <= pathext.size();) {
    size_t e = pathext.find(L';', b);
    if (e == std::wstring::npos) e = pathext.size();
    if (e > b) exts.push_back(pathext.substr(b, e - b));
    b = e + 1;
  }
  std::wstring path = envVar(L"PATH");
  for (size_t b = 0; b <= path.size();) {
    size_t e = path.find(L';', b);
    if (e == std::wstring::npos) e = path.size();
    std::wstring dir = path.substr(b, e - b);
    b = e + 1;
    if (dir.size() >= 2 && dir.front() == L'"' && dir.back() == L'"') dir = dir.substr(1, dir.size() - 2);
    if (dir.empty() || dir == L".") continue;
    if (dir.back() != L'\\' && dir.back() != L'/') dir += L'\\';
    for (const auto& ext : exts)
      if (isFile(dir + name + ext)) return dir + name + ext;
  }
  return {};
}

std::wstring lowerW(std::wstring s) {
  for (auto& c : s) c = static_cast<wchar_t>(std::towlower(c));
  return s;
}

std::vector<wchar_t> buildEnvBlock(const std::vector<std::pair<std::string, std::string>>& overrides) {
  std::map<std::wstring, std::wstring> vars;  // lower-case name -> "Name=value"
  if (wchar_t* block = GetEnvironmentStringsW()) {
    for (const wchar_t* p = block; *p; p += std::wcslen(p) + 1) {
      std::wstring kv(p);
      size_t eq = kv.find(L'=', 1);  // entries like "=C:=C:\" start with '='
      vars[lowerW(kv.substr(0, eq))] = kv;
    }
    FreeEnvironmentStringsW(block);
  }
  for (const auto& [k, v] : overrides) vars[lowerW(WideFromUtf8(k))] = WideFromUtf8(k) + L"=" + WideFromUtf8(v);
  std::vector<wchar_t> out;
  for (const auto& [_, kv] : vars) {
    out.insert(out.end(), kv.begin(), kv.end());
    out.push_back(L'\0');
  }
  out.push_back(L'\0');
  return out;
}

std::atomic<unsigned> pipeSerial{0};

// A pipe whose read end is overlapped (for this process) and whose write end is inheritable.
bool makePipe(HANDLE& readEnd, HANDLE& writeEnd) {
  wchar_t name[128];
  swprintf(name, 128, L"\\\\.\\pipe\\pelorix-%lu-%u-%llu", GetCurrentProcessId(), pipeSerial.fetch_add(1),
           static_cast<unsigned long long>(GetTickCount64()));
  readEnd = CreateNamedPipeW(name, PIPE_ACCESS_INBOUND | FILE_FLAG_OVERLAPPED | FILE_FLAG_FIRST_PIPE_INSTANCE,
                             PIPE_TYPE_BYTE | PIPE_WAIT | PIPE_REJECT_REMOTE_CLIENTS, 1, 65536, 65536, 0, nullptr);
  if (readEnd == INVALID_HANDLE_VALUE) return false;
  SECURITY_ATTRIBUTES sa{sizeof sa, nullptr, TRUE};
  writeEnd = CreateFileW(name, GENERIC_WRITE, 0, &sa, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (writeEnd == INVALID_HANDLE_VALUE) {
    CloseHandle(readEnd);
    readEnd = INVALID_HANDLE_VALUE;
    return false;
  }
  return true;
}

struct Handle {
  HANDLE h = nullptr;
  Handle() = default;
  explicit Handle(HANDLE x) : h(x == INVALID_HANDLE_VALUE ? nullptr : x) {}
  Handle(const Handle&) = delete;
  Handle& operator=(const Handle&) = delete;
  ~Handle() { Close(); }
  void Close() {
    if (h) CloseHandle(h);
    h = nullptr;
  }
};

// One output stream read with overlapped I/O.
struct Reader {
  Handle pipe;
  Handle event{CreateEventW(nullptr, TRUE, FALSE, nullptr)};
  OVERLAPPED ov{};
  char buf[65536];
  bool pending = false;
  bool open = false;
  std::string* dst = nullptr;
  size_t cap = 0;

  void take(DWORD n) {
    if (dst->size() < cap) dst->append(buf, std::min<size_t>(n, cap - dst->size()));
  }
  // Starts reads until one is pending or the pipe is done.
  void issue() {
    while (open && !pending) {
      ResetEvent(event.h);
      ov = OVERLAPPED{};
      ov.hEvent = event.h;
      DWORD n = 0;
      if (ReadFile(pipe.h, buf, sizeof buf, &n, &ov)) {
        take(n);
        continue;
      }
      if (GetLastError() == ERROR_IO_PENDING)
        pending = true;
      else
        open = false;  // broken pipe: every writer is gone
    }
  }
  void complete() {
    DWORD n = 0;
    pending = false;
    if (GetOverlappedResult(pipe.h, &ov, &n, FALSE))
      take(n);
    else if (GetLastError() != ERROR_MORE_DATA)
      open = false;
    issue();
  }
  void abandon() {
    if (pending) {
      CancelIoEx(pipe.h, &ov);
      DWORD n = 0;
      GetOverlappedResult(pipe.h, &ov, &n, TRUE);
      pending = false;
    }
    open = false;
  }
};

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

  std::wstring program = lookPath(WideFromUtf8(opts.Argv[0]));
  if (program.empty()) {
    res.Err = Error("exec: \"" + opts.Argv[0] + "\": executable file not found in %PATH%");
    return res;
  }
  std::wstring cmd;
  for (size_t i = 0; i < opts.Argv.size(); ++i) {
    if (i) cmd += L' ';
    appendQuoted(cmd, WideFromUtf8(opts.Argv[i]));
  }
  std::vector<wchar_t> cmdBuf(cmd.begin(), cmd.end());
  cmdBuf.push_back(L'\0');
  std::vector<wchar_t> env = buildEnvBlock(opts.Env);

  Reader out, err;
  HANDLE outW = INVALID_HANDLE_VALUE, errW = INVALID_HANDLE_VALUE;
  SECURITY_ATTRIBUTES sa{sizeof sa, nullptr, TRUE};
  Handle nul(CreateFileW(L"NUL", GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, &sa, OPEN_EXISTING,
                         0, nullptr));
  if (opts.CaptureOutput) {
    if (!makePipe(out.pipe.h, outW)) {
      res.Err = Error(lastErrorText("pipe"));
      return res;
    }
    if (!opts.MergeOutput && !makePipe(err.pipe.h, errW)) {
      CloseHandle(outW);
      res.Err = Error(lastErrorText("pipe"));
      return res;
    }
  }
  Handle outWrite(outW), errWrite(errW);

  STARTUPINFOEXW si{};
  si.StartupInfo.cb = sizeof si;
  si.StartupInfo.dwFlags = STARTF_USESTDHANDLES;
  si.StartupInfo.hStdInput = nul.h;
  si.StartupInfo.hStdOutput = opts.CaptureOutput ? outWrite.h : nul.h;
  si.StartupInfo.hStdError = opts.CaptureOutput ? (opts.MergeOutput ? outWrite.h : errWrite.h) : nul.h;
  if (opts.HideWindow) {
    si.StartupInfo.dwFlags |= STARTF_USESHOWWINDOW;
    si.StartupInfo.wShowWindow = SW_HIDE;
  }
  // Only these handles are inherited, so concurrent starts never leak each other's pipes.
  HANDLE inherit[3];
  DWORD nInherit = 0;
  for (HANDLE h : {si.StartupInfo.hStdInput, si.StartupInfo.hStdOutput, si.StartupInfo.hStdError})
    if (h && std::find(inherit, inherit + nInherit, h) == inherit + nInherit) inherit[nInherit++] = h;
  SIZE_T attrSize = 0;
  InitializeProcThreadAttributeList(nullptr, 1, 0, &attrSize);
  std::vector<char> attrBuf(attrSize);
  auto* attrs = reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(attrBuf.data());
  bool haveAttrs = InitializeProcThreadAttributeList(attrs, 1, 0, &attrSize) &&
                   UpdateProcThreadAttribute(attrs, 0, PROC_THREAD_ATTRIBUTE_HANDLE_LIST, inherit,
                                             nInherit * sizeof(HANDLE), nullptr, nullptr);
  si.lpAttributeList = haveAttrs ? attrs : nullptr;

  Handle job(CreateJobObjectW(nullptr, nullptr));
  DWORD flags = CREATE_UNICODE_ENVIRONMENT | CREATE_SUSPENDED | (haveAttrs ? EXTENDED_STARTUPINFO_PRESENT : 0) |
                (opts.HideWindow ? CREATE_NO_WINDOW : 0);
  PROCESS_INFORMATION pi{};
  BOOL started = CreateProcessW(program.c_str(), cmdBuf.data(), nullptr, nullptr, TRUE, flags, env.data(), nullptr,
                                &si.StartupInfo, &pi);
  if (haveAttrs) DeleteProcThreadAttributeList(attrs);
  outWrite.Close();
  errWrite.Close();
  if (!started) {
    res.Err = Error("exec: \"" + opts.Argv[0] + "\": " + lastErrorText("CreateProcess"));
    return res;
  }
  Handle process(pi.hProcess), thread(pi.hThread);
  if (job.h) AssignProcessToJobObject(job.h, process.h);
  ResumeThread(thread.h);
  res.Started = true;

  Handle cancel(CreateEventW(nullptr, TRUE, FALSE, nullptr));
  HANDLE cancelEvent = cancel.h;
  auto hook = ctx.OnDone([cancelEvent] { SetEvent(cancelEvent); });

  for (Reader* r : {&out, &err}) {
    r->open = r->pipe.h != nullptr;
    r->dst = r == &out ? &res.Stdout : &res.Stderr;
    r->cap = opts.MaxOutput;
    r->issue();
  }

  bool exited = false, killed = false;
  Clock::time_point exitedAt;
  for (;;) {
    if (exited && !out.open && !err.open) break;
    DWORD timeout = INFINITE;
    if (exited) {
      auto left = opts.PipeGrace - (Clock::now() - exitedAt);
      if (left <= Clock::duration::zero()) break;  // a grandchild holds the pipe
      timeout = static_cast<DWORD>(std::chrono::duration_cast<std::chrono::milliseconds>(left).count() + 1);
    }
    HANDLE waits[4];
    Reader* owners[4] = {};
    DWORD n = 0;
    if (!exited) waits[n++] = process.h;
    if (!killed && !exited) waits[n++] = cancelEvent;
    for (Reader* r : {&out, &err})
      if (r->pending) {
        owners[n] = r;
        waits[n++] = r->event.h;
      }
    if (n == 0) break;
    DWORD w = WaitForMultipleObjects(n, waits, FALSE, timeout);
    if (w == WAIT_TIMEOUT) continue;
    if (w >= WAIT_OBJECT_0 + n) break;
    HANDLE fired = waits[w - WAIT_OBJECT_0];
    if (fired == process.h) {
      exited = true;
      exitedAt = Clock::now();
    } else if (fired == cancelEvent) {
      if (job.h) TerminateJobObject(job.h, 1);
      TerminateProcess(process.h, 1);
      killed = true;
    } else if (Reader* r = owners[w - WAIT_OBJECT_0]) {
      r->complete();
    }
  }
  out.abandon();
  err.abandon();
  if (!exited) {
    if (job.h) TerminateJobObject(job.h, 1);
    TerminateProcess(process.h, 1);
    WaitForSingleObject(process.h, INFINITE);
  }
  hook.Reset();

  DWORD code = 1;
  GetExitCodeProcess(process.h, &code);
  res.ExitCode = static_cast<int>(code);
  if (killed && ctx.Done())
    res.Err = Error::Wrap("exit status " + std::to_string(code), *ctx.Err());
  else if (code != 0)
    res.Err = Error("exit status " + std::to_string(code));
  return res;
}

}  // namespace pelorix::core
