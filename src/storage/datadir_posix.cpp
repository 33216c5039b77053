// The POSIX counterparts of the Windows folders: /var/lib for the machine-wide copy, the XDG
// data folder for the user, then the home folder and the temporary folder.
#include "core/path.h"
#include "storage/datadir.h"

#include <cstdlib>
#include <filesystem>
#include <system_error>

namespace pelorix::storage {

namespace {

std::string envVar(const char* name) {
  const char* v = std::getenv(name);
  return v ? std::string(v) : std::string();
}

}  // namespace

DataDir ResolveDataDir(std::string_view customDir, bool portable, bool service) {
  namespace fs = std::filesystem;
  DataDirEnv env;
  env.Separator = '/';
  std::error_code ec;
  fs::path exe = fs::read_symlink("/proc/self/exe", ec);
  if (!ec) env.ExePath = core::Utf8FromPath(exe);
  env.Exists = [](const std::string& p) {
    std::error_code e;
    return fs::exists(core::PathFromUtf8(p), e);
  };
  env.SystemDir = "/var/lib/pelorix-hub";
  std::string home = envVar("HOME");
  std::string xdg = envVar("XDG_DATA_HOME");
  if (!xdg.empty() && xdg.front() == '/') env.UserDir = core::JoinPath(xdg, "pelorix-hub");
  else if (!home.empty()) env.UserDir = core::Utf8FromPath(core::PathFromUtf8(home) / ".local" / "share" / "pelorix-hub");
  if (!home.empty()) env.HomeDir = core::JoinPath(home, ".pelorix-hub");
  fs::path tmp = fs::temp_directory_path(ec);
  env.TempDir = core::Utf8FromPath((ec ? core::PathFromUtf8("/tmp") : tmp) / "pelorix-hub");
  return resolveDataDirWith(env, customDir, portable, service);
}

}  // namespace pelorix::storage
