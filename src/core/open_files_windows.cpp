#include "core/open_files.h"

namespace pelorix::core {

// Sockets and files opened through the Win32 API are handles, bounded only by memory; the C
// runtime's own table of 512 is not used by the hub.
size_t OpenFileLimit() { return size_t(1) << 16; }

size_t RaiseOpenFileLimit() { return OpenFileLimit(); }

}  // namespace pelorix::core
