/*
 * Reads a folder of recorded device replies into strings, where an empty string stands for a
 * recording that is not there.
 */
#include "devsim/replay.h"

#include <filesystem>
#include <fstream>
#include <sstream>

namespace pelorix::devsim {

namespace {

// A file that cannot be opened and one of zero length both give an empty string. Binary mode keeps
// the recorded bytes unchanged.
std::string readIfPresent(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  if (!in) return {};
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

}  // namespace

core::Result<ReplayFiles> LoadReplay(const std::string& dir) {
  std::error_code ec;
  // Passing ec keeps is_directory from throwing; on an error it returns false.
  if (!std::filesystem::is_directory(dir, ec)) return core::Errorf("нет папки записей устройства: {}", dir);
  ReplayFiles f;
  std::filesystem::path d(dir);
  f.ESCLCapabilities = readIfPresent(d / "escl-capabilities.xml");
  f.ESCLStatus = readIfPresent(d / "escl-status.xml");
  f.WSDElements = readIfPresent(d / "wsd-scanner-elements.xml");
  if (f.ESCLCapabilities.empty() && f.ESCLStatus.empty() && f.WSDElements.empty())
    return core::Errorf("в папке {} нет ни одной записи ответа устройства", dir);
  return f;
}

}  // namespace pelorix::devsim
