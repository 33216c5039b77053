/*
 * Counts the set bits of the process's affinity mask, falling back to the system's processor count
 * when that mask is unavailable or zero.
 */
#include "core/cores.h"

#include <windows.h>

#include <algorithm>
#include <bitset>

namespace pelorix::core {

int UsableCores() {
  DWORD_PTR process = 0, system = 0;
  if (GetProcessAffinityMask(GetCurrentProcess(), &process, &system) && process != 0)
    return std::max(1, int(std::bitset<sizeof(DWORD_PTR) * 8>(process).count()));
  SYSTEM_INFO info;
  GetSystemInfo(&info);
  return std::max(1, int(info.dwNumberOfProcessors));
}

}  // namespace pelorix::core
