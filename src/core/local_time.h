// The calendar fields of a moment in the process's local time zone (localtime_r on POSIX,
// localtime_s on Windows; both thread-safe).
#pragma once

#include <ctime>

namespace pelorix::core {

std::tm LocalTime(std::time_t t);

}  // namespace pelorix::core
