/*
 * Deletes the file a StagedFile still names when a move assignment replaces it or the object dies;
 * an empty path owns nothing.
 */
#include "storage/staged_file.h"

#include "storage/atomic_file.h"

namespace pelorix::storage {

StagedFile& StagedFile::operator=(StagedFile&& o) noexcept {
  if (this != &o) {
    if (!path_.empty()) RemoveFileQuietly(path_);
    path_ = std::exchange(o.path_, {});
  }
  return *this;
}

StagedFile::~StagedFile() {
  if (!path_.empty()) RemoveFileQuietly(path_);
}

}  // namespace pelorix::storage
