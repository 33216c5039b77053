// The ways a device spoils one page in the middle of a job, as real ones do when a cable is
// pulled, the firmware freezes or a buffer is overrun: the connection closes half way through
// the page, the page stops half way and nothing more comes, or the page is bytes that are no
// image. Each names the page (1-based) it hits; 0 leaves the pages alone.
#pragma once

#include <cstddef>
#include <string>

namespace pelorix::devsim {

struct PageFaults {
  int DropMidPage = 0;   // half of page N, then the connection closes
  int StallMidPage = 0;  // half of page N, then silence with the connection held open
  int GarbagePage = 0;   // page N is random bytes of a page's length, framed as a page
};

// Bytes that no image decoder takes (they never start with a JPEG or PNG signature), the
// same for the same seed.
std::string GarbageBytes(size_t n, int seed);

}  // namespace pelorix::devsim
