// The bytes of the Brother page being received. Image records keep coming until the device
// says the page is over, and nothing in the stream bounds how many: past a few megabytes the
// bytes go on to a file in the page spool folder (as HTTP page bodies do), and a page past the
// cap is refused, so a device that never ends a page costs neither the memory nor the disk.
#pragma once

#include "core/error.h"
#include "core/spool_file.h"
#include "protocol/brother_conn.h"

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>

namespace pelorix::protocol {

struct BrotherPageBounds {
  size_t SpoolAbove;  // 0: the page stays in memory
  size_t MaxBytes;
};

class BrotherPageBuffer {
 public:
  explicit BrotherPageBuffer(BrotherPageBounds b) : b_(b) {}

  // Whether n more bytes keep the page within the cap.
  bool Fits(size_t n) const { return n <= b_.MaxBytes && size_ <= b_.MaxBytes - n; }
  // Exactly n bytes from r, or r's error with nothing appended.
  core::Status ReadFrom(BufReader& r, size_t n);
  core::Status Append(std::string_view bytes);

  size_t Size() const { return size_; }
  bool Spooled() const { return spool_ != nullptr; }
  // Every byte of the page; a spooled page is sealed and mapped for it. Valid until Clear.
  core::Result<std::string_view> View();
  // The page as a file of its own holding exactly `part` (a view from View()): the spool itself
  // when part is all of it. Only for a spooled page; the buffer is empty afterwards.
  core::Result<std::shared_ptr<const core::SpoolFile>> TakeFile(std::string_view part);
  // The bytes of a page held in memory; the buffer is empty afterwards.
  std::string TakeMemory();
  void Clear();

 private:
  core::Status spoolIfLarge();

  BrotherPageBounds b_;
  std::string mem_;
  std::unique_ptr<core::SpoolFile> spool_;
  std::string folder_;   // where spool_ is
  std::string scratch_;  // one record's bytes on their way to the spool
  size_t size_ = 0;
};

}  // namespace pelorix::protocol
