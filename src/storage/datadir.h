// Where the hub keeps its data: a custom folder, a portable folder beside the executable, the
// machine-wide folder of a service or an installed copy, the user's folder, the home folder,
// and last the temporary folder.
#pragma once

#include <functional>
#include <string>
#include <string_view>

namespace pelorix::storage {

struct DataDir {
  std::string Path;
  std::string Mode;  // "system", "portable" or "user"
};

DataDir ResolveDataDir(std::string_view customDir, bool portable, bool service);

// What the rules look at, gathered by the platform's ResolveDataDir. A candidate folder is
// empty when its base is unknown (environment variable unset, no home folder...).
struct DataDirEnv {
  char Separator = '/';
  std::string ExePath;                            // the running executable, empty when unknown
  std::function<bool(const std::string&)> Exists; // file or folder exists
  std::string SystemDir;                          // machine-wide folder
  std::string UserDir;                            // per-user application data folder
  std::string HomeDir;                            // folder inside the home folder
  std::string TempDir;                            // folder inside the temporary folder
};

// The rules themselves, free of any platform call.
DataDir resolveDataDirWith(const DataDirEnv& env, std::string_view customDir, bool portable, bool service);

}  // namespace pelorix::storage
