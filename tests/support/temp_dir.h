// A fresh folder under the system temporary folder for one test, removed with everything in
// it when the test ends.
#pragma once

#include "core/uuid.h"

#include <filesystem>
#include <stdexcept>
#include <string>
#include <string_view>

namespace pelorix::testsupport {

class TempDir {
 public:
  explicit TempDir(std::string_view tag = "pelorix-test") {
    // A random name that create_directory refuses when taken: the mkdtemp contract, also on
    // Windows, where some of these suites run too.
    std::error_code ec;
    auto root = std::filesystem::temp_directory_path(ec);
    for (int tries = 0; tries < 16 && path_.empty(); ++tries) {
      auto p = root / (std::string(tag) + "-" + core::NewUUID().substr(0, 12));
      if (std::filesystem::create_directory(p, ec)) path_ = p.string();
    }
    if (path_.empty()) throw std::runtime_error("no temporary folder under " + root.string());
  }
  ~TempDir() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::string& path() const { return path_; }
  std::string operator/(std::string_view name) const { return (std::filesystem::path(path_) / name).string(); }

 private:
  std::string path_;
};

}  // namespace pelorix::testsupport
