/*
 * Gives the build's version, or a caller's, one display form.
 */
#include "version/version.h"

namespace pelorix::version {

std::string DisplayOf(std::string_view v) {
  auto is_space = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; };
  while (!v.empty() && is_space(v.front())) v.remove_prefix(1);
  while (!v.empty() && is_space(v.back())) v.remove_suffix(1);
  // Runs after trimming, so " v1.3.4" gives "v1.3.4", and a lone "v" ends up as "v1.0.0".
  if (!v.empty() && v.front() == 'v') v.remove_prefix(1);
  if (v.empty()) v = "1.0.0";
  return "v" + std::string(v);
}

std::string Display() { return DisplayOf(kVersion); }

}  // namespace pelorix::version
