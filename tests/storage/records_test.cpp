/*
 * Pins how titles become file names and which names count as plain.
 */
#include "storage/records.h"

#include <gtest/gtest.h>

namespace pelorix::storage {
namespace {

TEST(SafeFileNameTest, Cases) {
  EXPECT_EQ(SafeFileName(""), "Pelorix_Document");
  EXPECT_EQ(SafeFileName("  \t "), "Pelorix_Document");
  EXPECT_EQ(SafeFileName("Отчёт: март/2024"), "Отчёт_ март_2024");
  EXPECT_EQ(SafeFileName(" a\\b*c?d\"e<f>g|h "), "a_b_c_d_e_f_g_h");
  EXPECT_EQ(SafeFileName("Скан_20240101_120000"), "Скан_20240101_120000");
}

TEST(IsPlainFileNameTest, Cases) {
  // Dots alone don't disqualify a name: "..." passes, while "." and ".." fail.
  for (const char* ok : {"doc_1_abc", "pg_1_a_orig.jpg", "...", "a..b"}) EXPECT_TRUE(IsPlainFileName(ok)) << ok;
  for (const char* bad : {"", ".", "..", "../x", "a/b", "/etc", "a\\b", "C:x", "..\\..\\x"})
    EXPECT_FALSE(IsPlainFileName(bad)) << bad;
  // The explicit length keeps the NUL inside the view, which would otherwise end after "a".
  EXPECT_FALSE(IsPlainFileName(std::string_view("a\0b", 3)));
}

}  // namespace
}  // namespace pelorix::storage
