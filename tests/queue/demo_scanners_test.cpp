/*
 * Seeds an empty store with the demo scanners and checks that two complete profiles come back, and
 * that seeding again adds none.
 */
#include "queue/demo_scanners.h"
#include "storage/store.h"
#include "temp_dir.h"

#include <gtest/gtest.h>

using namespace pelorix;
using namespace pelorix::queue;

namespace {

TEST(DemoScanners, SeedSavesTwoProfilesWithDefaultsFilled) {
  // Declared before the store, so the directory is destroyed after this test's handle to the
  // store.
  qtest::TempDir dir;
  auto store = storage::NewStore(dir.path());
  ASSERT_TRUE(store.ok());
  seedDemoScanners(**store);
  auto list = (*store)->ListScanners();
  ASSERT_EQ(list.size(), 2u);
  // The checks below depend on the order of the list, with the Brother profile ahead of the HP
  // one.
  const auto& b = list[0];
  const auto& h = list[1];
  EXPECT_EQ(b.ID, "demo_brother_l2700dwr");
  EXPECT_EQ(b.Name, "Brother Бухгалтерия");
  EXPECT_EQ(b.Model, "Brother MFC-L2700DWR");
  EXPECT_EQ(b.Location, "Каб. 204");
  EXPECT_EQ(b.PreferredProtocol, "wsd");
  EXPECT_EQ(b.DefaultDPI, 300);
  EXPECT_TRUE(b.HasNative54921);
  EXPECT_FALSE(b.SupportsDuplex);
  EXPECT_EQ(b.NativePort, 54921);
  EXPECT_EQ(b.SupportedDPIs, (std::vector<int>{100, 150, 200, 300, 600}));
  EXPECT_EQ(b.MaxADFHeight1000, 14000);
  // This time depends on the clock, so the test asks only that it was set.
  EXPECT_GT(b.LastCheckedUnix, 0);
  EXPECT_EQ(h.ID, "demo_hp_escl");
  EXPECT_EQ(h.IP, "192.168.1.55");
  EXPECT_EQ(h.Name, "HP Потоковый АПД");
  EXPECT_EQ(h.Icon, "adf");
  EXPECT_EQ(h.Location, "Ресепшен");
  EXPECT_EQ(h.DefaultSource, "adf");
  EXPECT_EQ(h.DefaultColorMode, "grayscale");
  EXPECT_EQ(h.DefaultDPI, 200);
  EXPECT_TRUE(h.HasESCL);
  EXPECT_FALSE(h.HasNative54921);
  EXPECT_TRUE(h.SupportsDuplex);
  // Both profiles must share these values. The empty serial and device addresses show that seeding
  // leaves them blank.
  for (const auto& p : list) {
    EXPECT_EQ(p.StatusText, "Готов (Демо)");
    EXPECT_EQ(p.DiscoverySource, "Демо-режим");
    EXPECT_TRUE(p.Online);
    EXPECT_TRUE(p.HasWSD);
    EXPECT_TRUE(p.SupportsPlaten);
    EXPECT_TRUE(p.SupportsADF);
    EXPECT_FALSE(p.HasWIA);
    EXPECT_EQ(p.Serial, "");
    EXPECT_EQ(p.WSDDeviceURL, "");
    EXPECT_EQ(p.ESCLBaseURL, "");
    EXPECT_EQ(p.WIADeviceID, "");
  }
  // Seeding again merges into the same two profiles.
  seedDemoScanners(**store);
  EXPECT_EQ((*store)->ListScanners().size(), 2u);
}

}  // namespace
