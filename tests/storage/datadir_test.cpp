/*
 * Checks which folder and mode the data directory rules pick. Each table row is turned into a
 * DataDirEnv by WindowsEnv, run through resolveDataDirWith and compared by path and mode, so those
 * results do not depend on the machine running the tests. A hand-built POSIX environment then
 * repeats part of the order with forward slashes. The last test calls ResolveDataDir, which takes
 * no environment, and so asserts only what can hold on any host.
 */
#include "storage/datadir.h"

#include <gtest/gtest.h>

#include <set>

namespace pelorix::storage {
namespace {

// Rows fill these fields by position, so a new field or a changed order has to be carried through
// each row. The has flags decide whether the matching folder in the environment is set at all, and
// existing lists the only paths reported as present.
struct DirCase {
  const char* name;
  const char* exe;
  std::set<std::string> existing;
  bool hasSystem, hasUser, hasHome;
  const char* custom;
  bool portable, service;
  const char* wantPath;
  const char* wantMode;
};

// The Windows rules, as the Windows build gathers them.
DataDirEnv WindowsEnv(const DirCase& c) {
  DataDirEnv env;
  env.Separator = '\\';
  env.ExePath = c.exe;
  // The lambda owns a copy of the set, so env does not depend on the lifetime of c. The lookup is
  // an exact string match, so a marker path in a row must be spelled just as the resolver builds
  // it.
  env.Exists = [set = c.existing](const std::string& p) { return set.count(p) > 0; };
  if (c.hasSystem) env.SystemDir = "C:\\ProgramData\\PelorixHub";
  if (c.hasUser) env.UserDir = "C:\\Users\\anna\\AppData\\Local\\PelorixHub";
  if (c.hasHome) env.HomeDir = "C:\\Users\\anna\\.pelorix-hub";
  // Set for each case, because it is the last resort: the Temp row switches off both the user and
  // the home folder and must still get a path.
  env.TempDir = "C:\\Temp\\pelorix-hub";
  return env;
}

class DataDirRulesTest : public ::testing::TestWithParam<DirCase> {};

TEST_P(DataDirRulesTest, Resolves) {
  const DirCase& c = GetParam();
  DataDir d = resolveDataDirWith(WindowsEnv(c), c.custom, c.portable, c.service);
  EXPECT_EQ(d.Path, c.wantPath);
  EXPECT_EQ(d.Mode, c.wantMode);
}

// A neutral location: neither a portable name nor Program Files, so rows using it become portable
// or system only through their other columns.
const char* kExe = "C:\\Tools\\Pelorix\\pelorix-hub.exe";

// A custom path fixes the folder, but the flags still choose the mode, and service beats portable:
// CustomService sets both and expects system. The Temp row has a system folder available and still
// ends in Temp, so an ordinary run does not fall back to the system folder.
INSTANTIATE_TEST_SUITE_P(
    Cases, DataDirRulesTest,
    ::testing::Values(
        DirCase{"CustomUser", kExe, {}, true, true, true, "  D:\\Scans  ", false, false, "D:\\Scans", "user"},
        DirCase{"CustomPortable", kExe, {}, true, true, true, "D:\\Scans", true, false, "D:\\Scans", "portable"},
        DirCase{"CustomService", kExe, {}, true, true, true, "D:\\Scans", true, true, "D:\\Scans", "system"},
        DirCase{"BlankCustomIsIgnored", kExe, {}, false, true, true, " \t", false, false,
                "C:\\Users\\anna\\AppData\\Local\\PelorixHub", "user"},
        DirCase{"PortableSwitch", kExe, {}, true, true, true, "", true, false, "C:\\Tools\\Pelorix\\data", "portable"},
        DirCase{"PortableInNameAnyCase", "C:\\Tools\\Pelorix\\PelorixHub-PORTABLE.exe", {}, true, true, true, "",
                false, false, "C:\\Tools\\Pelorix\\data", "portable"},
        DirCase{"PortableNameButServiceMode", "C:\\Tools\\Pelorix\\PelorixHub-Portable.exe", {}, true, true, true, "",
                true, true, "C:\\ProgramData\\PelorixHub", "system"},
        DirCase{"MarkerFile", kExe, {"C:\\Tools\\Pelorix\\portable.mode"}, true, true, true, "", false, false,
                "C:\\Tools\\Pelorix\\data", "portable"},
        DirCase{"InstalledUnderProgramFilesX86", "C:\\Program Files (x86)\\Pelorix\\pelorix-hub.exe", {}, true, true,
                true, "", false, false, "C:\\ProgramData\\PelorixHub", "system"},
        DirCase{"ProgramFilesWithoutProgramData", "C:\\Program Files\\Pelorix\\pelorix-hub.exe", {}, false, true, true,
                "", false, false, "C:\\Users\\anna\\AppData\\Local\\PelorixHub", "user"},
        DirCase{"ServiceWithoutProgramData", kExe, {}, false, true, true, "", false, true,
                "C:\\Users\\anna\\AppData\\Local\\PelorixHub", "user"},
        DirCase{"User", kExe, {}, true, true, true, "", false, false, "C:\\Users\\anna\\AppData\\Local\\PelorixHub",
                "user"},
        DirCase{"Home", kExe, {}, true, false, true, "", false, false, "C:\\Users\\anna\\.pelorix-hub", "user"},
        DirCase{"Temp", kExe, {}, true, false, false, "", false, false, "C:\\Temp\\pelorix-hub", "user"},
        DirCase{"UnknownExecutableSkipsPortableRules", "", {}, true, true, true, "", true, false,
                "C:\\Users\\anna\\AppData\\Local\\PelorixHub", "user"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(DataDirTest, PosixFollowsTheSameOrder) {
  DataDirEnv env;
  env.ExePath = "/opt/pelorix/pelorix-hub";
  env.Exists = [](const std::string& p) { return p == "/opt/pelorix/portable.mode"; };
  env.SystemDir = "/var/lib/pelorix-hub";
  env.UserDir = "/home/anna/.local/share/pelorix-hub";
  env.HomeDir = "/home/anna/.pelorix-hub";
  env.TempDir = "/tmp/pelorix-hub";
  EXPECT_EQ(resolveDataDirWith(env, "", false, false).Path, "/opt/pelorix/data");
  EXPECT_EQ(resolveDataDirWith(env, "", false, true).Path, "/var/lib/pelorix-hub");
  // With no Exists function the marker file cannot be seen, so the same executable now resolves to
  // the user folder. The steps share one env, so their order matters.
  env.Exists = nullptr;
  EXPECT_EQ(resolveDataDirWith(env, "", false, false).Path, "/home/anna/.local/share/pelorix-hub");
  // An executable directly under the root must give /data, without a doubled separator. Exists is
  // null by now, so only the name can make this case portable.
  env.ExePath = "/pelorix-hub-portable";
  EXPECT_EQ(resolveDataDirWith(env, "", false, false).Path, "/data");
}

TEST(DataDirTest, RealResolverHonoursCustomDirectory) {
  DataDir d = ResolveDataDir("  /srv/scans ", false, true);
  EXPECT_EQ(d.Path, "/srv/scans");
  EXPECT_EQ(d.Mode, "system");
  // The default folder depends on the host, so only its presence is checked.
  DataDir dflt = ResolveDataDir("", false, false);
  EXPECT_FALSE(dflt.Path.empty());
}

}  // namespace
}  // namespace pelorix::storage
