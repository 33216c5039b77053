// A fresh directory under the system temporary folder, removed with everything in it.
#pragma once

#include "core/uuid.h"

#include <filesystem>
#include <string>

namespace pelorix::queue::qtest {

class TempDir {
 public:
  TempDir() {
    // A random name that create_directory refuses when taken: the mkdtemp contract, portably.
    std::error_code ec;
    for (int tries = 0; tries < 16 && path_.empty(); ++tries) {
      auto p = std::filesystem::temp_directory_path(ec) / ("pelorix-queue-" + core::NewUUID().substr(0, 12));
      if (std::filesystem::create_directory(p, ec)) path_ = p.string();
    }
  }
  ~TempDir() {
    std::error_code ec;
    if (!path_.empty()) std::filesystem::remove_all(path_, ec);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::string& Path() const { return path_; }

 private:
  std::string path_;
};

}  // namespace pelorix::queue::qtest
