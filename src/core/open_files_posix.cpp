#include "core/open_files.h"

#include <sys/resource.h>

namespace pelorix::core {

size_t OpenFileLimit() {
  rlimit rl{};
  if (getrlimit(RLIMIT_NOFILE, &rl) != 0 || rl.rlim_cur == RLIM_INFINITY) return size_t(1) << 20;
  return static_cast<size_t>(rl.rlim_cur);
}

size_t RaiseOpenFileLimit() {
  rlimit rl{};
  if (getrlimit(RLIMIT_NOFILE, &rl) == 0 && rl.rlim_cur < rl.rlim_max) {
    rlimit want = rl;
    want.rlim_cur = rl.rlim_max;
    // Some systems refuse an infinite or very large soft limit: keep what there was then.
    (void)setrlimit(RLIMIT_NOFILE, &want);
  }
  return OpenFileLimit();
}

}  // namespace pelorix::core
