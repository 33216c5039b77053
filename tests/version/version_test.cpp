/*
 * Checks that version text is trimmed, otherwise kept, and blank becomes v1.0.0.
 */
#include "version/version.h"

#include <gtest/gtest.h>

using pelorix::version::DisplayOf;

TEST(Version, Display) {
  EXPECT_EQ(pelorix::version::Display(), "v1.3.4");
  EXPECT_EQ(DisplayOf(" v2.0 "), "v2.0");
  EXPECT_EQ(DisplayOf("vv1"), "vv1");
  EXPECT_EQ(DisplayOf("  "), "v1.0.0");
}
