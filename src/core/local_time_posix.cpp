/*
 * Breaks a time into local calendar fields with localtime_r, which fills the caller's own struct
 * instead of a shared one.
 */
#include "core/local_time.h"

namespace pelorix::core {

std::tm LocalTime(std::time_t t) {
  std::tm tm{};
  localtime_r(&t, &tm);
  return tm;
}

}  // namespace pelorix::core
