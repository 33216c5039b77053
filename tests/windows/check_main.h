// A tiny harness for the checks that run as Windows programs under wine (scripts/windows-tests):
// no test framework is cross-built, so each check counts its own failures.
#pragma once

#include <windows.h>

#include <cstdio>
#include <string>

namespace wincheck {

inline int failures = 0;

inline void expect(bool ok, const char* what, const std::string& detail = {}) {
  bool show = !ok && !detail.empty();
  std::printf("%s %s%s%s\n", ok ? "ok  " : "FAIL", what, show ? ": " : "", show ? detail.c_str() : "");
  if (!ok) ++failures;
}

inline std::string narrow(const wchar_t* w) {
  int n = WideCharToMultiByte(CP_UTF8, 0, w, -1, nullptr, 0, nullptr, nullptr);
  std::string s(n > 0 ? n - 1 : 0, '\0');
  WideCharToMultiByte(CP_UTF8, 0, w, -1, s.data(), n, nullptr, nullptr);
  return s;
}

inline std::string selfPath() {
  wchar_t self[MAX_PATH];
  GetModuleFileNameW(nullptr, self, MAX_PATH);
  return narrow(self);
}

// The text of the PowerShell single-quoted literal that follows "\n<name> = " in a script, read
// as PowerShell reads it: any of ' and U+2018..U+201B ends it unless the same quote follows.
inline std::string psLiteralAfter(const std::string& script, const std::string& name) {
  static const std::string quotes[] = {"'", "\u2018", "\u2019", "\u201A", "\u201B"};
  auto quoteAt = [&](size_t i) -> size_t {
    for (const auto& q : quotes)
      if (script.compare(i, q.size(), q) == 0) return q.size();
    return 0;
  };
  auto p = script.find("\n" + name + " = ");
  if (p == std::string::npos) return "<missing>";
  size_t i = p + name.size() + 4;
  size_t open = quoteAt(i);
  if (!open) return "<not a literal>";
  std::string out;
  for (i += open; i < script.size();) {
    if (size_t q = quoteAt(i)) {
      if (script.compare(i + q, q, script, i, q) == 0) {
        out += script.substr(i, q);
        i += 2 * q;
        continue;
      }
      return out;
    }
    out += script[i++];
  }
  return "<unterminated>";
}

// A named event a child sets once it runs, so that a check cancels a running child and not
// one still starting.
class ReadyEvent {
 public:
  ReadyEvent() {
    static int serial = 0;
    name_ = "pelorix-check-" + std::to_string(GetCurrentProcessId()) + "-" + std::to_string(++serial);
    h_ = CreateEventA(nullptr, TRUE, FALSE, name_.c_str());
  }
  ~ReadyEvent() { CloseHandle(h_); }
  const std::string& Name() const { return name_; }
  bool Wait() { return WaitForSingleObject(h_, 20000) == WAIT_OBJECT_0; }

 private:
  std::string name_;
  HANDLE h_;
};

}  // namespace wincheck
