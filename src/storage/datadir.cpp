/*
 * Chooses the data folder by trying rules in a fixed order and returning the first that fits,
 * together with its mode. The facts arrive in DataDirEnv, and the file system is consulted only
 * through its Exists callback. The executable's folder and name are split first, since both can
 * steer the choice. No folder is created here.
 */
#include "storage/datadir.h"

#include "core/text.h"

namespace pelorix::storage {

namespace {

std::string joinPath(const DataDirEnv& env, std::string_view dir, std::string_view name) {
  std::string out(dir);
  if (!out.empty() && out.back() != env.Separator && out.back() != '/') out += env.Separator;
  out += name;
  return out;
}

// Folder and file name of the executable; both separators count on Windows.
std::pair<std::string, std::string> splitExe(const DataDirEnv& env) {
  size_t cut = env.Separator == '/' ? env.ExePath.rfind('/') : env.ExePath.find_last_of("/\\");
  if (cut == std::string::npos) return {"", env.ExePath};
  std::string dir = env.ExePath.substr(0, cut);
  // For "/hub" the cut is at 0 and the folder would come out empty, which the caller takes as
  // unknown; "/" is kept instead.
  if (dir.empty()) dir = env.ExePath.substr(0, 1);  // executable in the root folder
  return {dir, env.ExePath.substr(cut + 1)};
}

}  // namespace

DataDir resolveDataDirWith(const DataDirEnv& env, std::string_view customDir, bool portable, bool service) {
  std::string_view custom = core::TrimSpace(customDir);
  // A custom folder beats every other rule; the flags then only pick the mode, service before
  // portable.
  if (!custom.empty()) return {std::string(custom), service ? "system" : portable ? "portable" : "user"};

  auto [exeDir, exeName] = splitExe(env);
  bool exeKnown = !env.ExePath.empty() && !exeDir.empty();
  if (!service && exeKnown) {
    if (portable || core::ContainsFoldASCII(exeName, "portable")) return {joinPath(env, exeDir, "data"), "portable"};
    if (env.Exists && env.Exists(joinPath(env, exeDir, "portable.mode")))
      return {joinPath(env, exeDir, "data"), "portable"};
  }
  if (!env.SystemDir.empty() && (service || (exeKnown && core::ContainsFoldASCII(exeDir, "program files"))))
    return {env.SystemDir, "system"};
  if (!env.UserDir.empty()) return {env.UserDir, "user"};
  if (!env.HomeDir.empty()) return {env.HomeDir, "user"};
  return {env.TempDir, "user"};
}

}  // namespace pelorix::storage
