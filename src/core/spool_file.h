// A body written to a file as it arrives and read back through a read-only mapping, so a page
// of hundreds of megabytes (or a device that never stops sending) costs disk, not memory.
#pragma once

#include "core/error.h"

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

namespace pelorix::core {

class SpoolFile {
 public:
  // A new file in folder, ".<base>.tmp-<8 hex digits>": the form of the store's temporary
  // files, which its start-up sweep removes when a killed hub left one behind.
  static Result<std::unique_ptr<SpoolFile>> Create(const std::string& folder, std::string_view base);
  // Unmaps, closes and removes the file.
  ~SpoolFile();
  SpoolFile(const SpoolFile&) = delete;
  SpoolFile& operator=(const SpoolFile&) = delete;

  Status Append(std::string_view bytes);
  // Ends the writing and maps what was written.
  Status Seal();
  // The bytes, once sealed (empty before, or for an empty file).
  std::string_view View() const { return view_; }
  uint64_t Size() const { return size_; }
  const std::string& Path() const { return path_; }

 private:
  struct Handles;
  SpoolFile(std::string path, std::unique_ptr<Handles> h);
  std::string path_;
  std::unique_ptr<Handles> h_;
  uint64_t size_ = 0;
  std::string_view view_;
};

}  // namespace pelorix::core
