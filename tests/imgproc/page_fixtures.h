// The page fixtures made by ImageMagick (tests/testdata/pages/make-fixtures.sh).
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>

namespace pelorix::imgproc::testing {

inline std::string PageFixture(const std::string& name) {
  const char* src = std::getenv("PELORIX_SOURCE_DIR");
  // With PELORIX_SOURCE_DIR unset, the tests must run from the source root.
  const std::string path = std::string(src ? src : ".") + "/tests/testdata/pages/" + name;
  std::ifstream in(path, std::ios::binary);
  // ASSERT_TRUE would not compile in a function returning a value, so a missing file is recorded
  // as a failure and the caller gets an empty string.
  EXPECT_TRUE(in.good()) << "fixture missing: " << path;
  std::ostringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

}  // namespace pelorix::imgproc::testing
