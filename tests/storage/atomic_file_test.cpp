// The second name a page's edit starts as, on both platforms: it shows the original's bytes,
// and replacing either name leaves the other as it was.
#include "storage/atomic_file.h"

#include "support/temp_dir.h"

#include <gtest/gtest.h>

#include <filesystem>

namespace pelorix::storage {
namespace {

namespace fs = std::filesystem;
using testsupport::TempDir;

std::string Read(const std::string& path) {
  auto r = ReadWholeFile(path);
  return r ? *r : "<" + r.error().Message() + ">";
}

TEST(AddNameOrCopyTest, SecondNameShowsTheBytesAndReplacingOneLeavesTheOther) {
  TempDir dir;
  const std::string a = dir / "page_orig.jpg", b = dir / "page_edit.jpg";
  ASSERT_TRUE(WriteFileAtomic(a, "delivered", false).ok());
  ASSERT_TRUE(AddNameOrCopy(a, b).ok());
  EXPECT_EQ(Read(b), "delivered");

  ASSERT_TRUE(WriteFileAtomic(b, "turned", false).ok());
  EXPECT_EQ(Read(a), "delivered");
  EXPECT_EQ(Read(b), "turned");
  ASSERT_TRUE(WriteFileAtomic(a, "again", false).ok());
  EXPECT_EQ(Read(b), "turned");
}

TEST(AddNameOrCopyTest, TakenNameIsReplacedAndMissingFileIsAnError) {
  TempDir dir;
  const std::string a = dir / "a.jpg", b = dir / "b.jpg";
  ASSERT_TRUE(WriteFileAtomic(a, "new", false).ok());
  ASSERT_TRUE(WriteFileAtomic(b, "old", false).ok());
  ASSERT_TRUE(AddNameOrCopy(a, b).ok());
  EXPECT_EQ(Read(b), "new");

  EXPECT_FALSE(AddNameOrCopy(dir / "missing.jpg", dir / "c.jpg").ok());
  EXPECT_FALSE(fs::exists(dir / "c.jpg"));
}

}  // namespace
}  // namespace pelorix::storage
