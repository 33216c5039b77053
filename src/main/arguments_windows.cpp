/*
 * Splits the wide command line and converts it argument by argument; argv serves only if that
 * split fails.
 */
#include "main/arguments.h"

#include "core/path_windows.h"

#include <windows.h>
#include <shellapi.h>

namespace pelorix::hubmain {

std::vector<std::string> CommandLineArguments(int argc, char** argv) {
  int n = 0;
  LPWSTR* wide = CommandLineToArgvW(GetCommandLineW(), &n);
  if (!wide) return std::vector<std::string>(argv + (argc > 0 ? 1 : 0), argv + argc);
  std::vector<std::string> out;
  for (int i = 1; i < n; ++i) out.push_back(core::Utf8FromWide(wide[i]));
  // One block holds the array and its strings.
  LocalFree(wide);
  return out;
}

}  // namespace pelorix::hubmain
