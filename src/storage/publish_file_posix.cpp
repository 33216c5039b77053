#include "storage/publish_file.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <unistd.h>

namespace pelorix::storage {

core::Result<bool> PublishNoReplace(const std::string& tempPath, const std::string& finalPath) {
  // A second name for the same file appears whole or not at all and is refused when the name
  // is taken, which a plain rename would silently replace.
  if (::link(tempPath.c_str(), finalPath.c_str()) == 0) {
    ::unlink(tempPath.c_str());
    return true;
  }
  const int err = errno;
  if (err == EEXIST) return false;
  // Folders on file systems without hard links (shares, FAT): rename after a check; the gap
  // between the two is the best such a folder allows.
  if (err == EPERM || err == ENOTSUP || err == EOPNOTSUPP || err == EXDEV) {
    if (::access(finalPath.c_str(), F_OK) == 0) return false;
    if (std::rename(tempPath.c_str(), finalPath.c_str()) == 0) return true;
    return core::Errorf("rename {}: {}", finalPath, std::strerror(errno));
  }
  return core::Errorf("link {}: {}", finalPath, std::strerror(err));
}

}  // namespace pelorix::storage
