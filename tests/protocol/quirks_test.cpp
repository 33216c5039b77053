/*
 * Fixes which special rules a device's model text switches on, and when a WSD maximum size counts
 * as landscape. Both are plain value checks that need no device.
 */
#include "protocol/quirks.h"

#include <gtest/gtest.h>

using namespace pelorix::protocol;

TEST(Quirks, ChosenFromTheModelTextIgnoringCaseAndBlanks) {
  struct Case {
    const char* model;
    std::vector<Quirk> want;
  } cases[] = {
      {"Brother MFC-L2720DW series", {Quirk::WSDColorOnly}},
      {"  brother mfc-l2720dw  ", {Quirk::WSDColorOnly}},
      // Its foreign WS-Discovery addresses are every device's rule in discovery, not a flag.
      {"HP Laser MFP 135w", {}},
      {"HP LaserJet MFP M426fdn", {}},
      {"", {}},
  };
  for (const Case& c : cases) EXPECT_EQ(QuirksForModel(c.model), c.want) << c.model;
  EXPECT_TRUE(HasQuirk("Brother MFC-L2720DW series", Quirk::WSDColorOnly));
  EXPECT_FALSE(HasQuirk("HP Laser MFP 135w", Quirk::WSDColorOnly));
  EXPECT_EQ(QuirkName(Quirk::WSDColorOnly), "WSDColorOnly");
}

TEST(Quirks, WSDMaximumSizeTurnedOnlyWhenTheLongSideComesFirst) {
  EXPECT_TRUE(WSDMaximumSizeIsLandscape(14016, 8504));  // Kyocera ECOSYS M2040dn
  EXPECT_FALSE(WSDMaximumSizeIsLandscape(8500, 11690));
  EXPECT_FALSE(WSDMaximumSizeIsLandscape(8500, 8500));
  // 0 is greater than -1, so comparing the two sides alone would say landscape; sizes that are not
  // positive must give false.
  EXPECT_FALSE(WSDMaximumSizeIsLandscape(0, -1));
}
