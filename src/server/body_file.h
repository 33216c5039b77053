// A large shared answer (the state of a big inbox) copied once into an in-memory file that
// the kernel sends from without a copy per receiver (POSIX: a memfd and sendfile). Writing the
// same 3 MB from our buffers costs every answer a fresh, zeroed socket buffer for each byte;
// sending from the file hands the kernel pages it already has. None where the platform has no
// such file (the transport then writes the pieces).
#pragma once

#include "server/http.h"

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>

namespace pelorix::server {

class BodyFile {
 public:
  // The body's bytes in a new file, or none.
  static std::shared_ptr<BodyFile> Make(const SharedBody& body);
  ~BodyFile();
  BodyFile(const BodyFile&) = delete;
  BodyFile& operator=(const BodyFile&) = delete;

  uint64_t Size() const { return size_; }
  // Sends from *offset on a non-blocking socket, moving *offset on: false on a failure of the
  // connection; true otherwise, also when the socket is full (*offset then short of Size()).
  bool SendTo(intptr_t socket, uint64_t* offset) const;

 private:
  BodyFile(int fd, uint64_t size) : fd_(fd), size_(size) {}
  int fd_;
  uint64_t size_;
};

// The file of each large body that is still alive, made on the first answer that sends it.
class BodyFiles {
 public:
  static constexpr size_t kMinBytes = 512u << 10;
  // The body's file, or none (small, or no such file here).
  std::shared_ptr<BodyFile> For(const std::shared_ptr<const SharedBody>& body);

 private:
  struct Entry {
    std::weak_ptr<const SharedBody> body;
    std::shared_ptr<BodyFile> file;
  };
  std::mutex mu_;  // guards files_ (a leaf)
  std::map<const SharedBody*, Entry> files_;
};

}  // namespace pelorix::server
