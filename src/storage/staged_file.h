#pragma once

#include <string>
#include <utility>

namespace pelorix::storage {

// A file written before its place is known, under a temporary name in the documents folder;
// removed when it goes unused (a dropped blank page), and swept at start after a kill.
class StagedFile {
 public:
  StagedFile() = default;
  explicit StagedFile(std::string path) : path_(std::move(path)) {}
  StagedFile(StagedFile&& o) noexcept : path_(std::exchange(o.path_, {})) {}
  StagedFile& operator=(StagedFile&& o) noexcept;
  StagedFile(const StagedFile&) = delete;
  StagedFile& operator=(const StagedFile&) = delete;
  ~StagedFile();
  const std::string& Path() const { return path_; }
  bool Empty() const { return path_.empty(); }
  // The file was renamed into its place: nothing left to remove.
  void Placed() { path_.clear(); }

 private:
  std::string path_;
};

}  // namespace pelorix::storage
