/*
 * Checks that UTF-8 text survives the way into a filesystem path and back, in memory and through
 * real folders with Cyrillic names, and that system errors come out as readable UTF-8. Tests that
 * touch the disk work inside a TempDir and convert their text with PathFromUtf8 or, in the Windows
 * part, NativeWidePath before calling the system.
 */
#include "core/path.h"
#include "core/text.h"
#include "core/uuid.h"
#ifdef _WIN32
#include "core/path_windows.h"
#include <windows.h>
#endif

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <set>
#include <string>

using namespace pelorix::core;
namespace fs = std::filesystem;

namespace {

// A fresh folder under the temporary folder, removed at the end of the test.
struct TempDir {
  fs::path path;
  // Part of a fresh UUID in the name keeps test processes running side by side out of each other's
  // folders.
  TempDir() : path(fs::temp_directory_path() / ("pelorix-path-" + NewUUID().substr(0, 8))) {
    fs::create_directories(path);
  }
  ~TempDir() {
    // The error_code form does not throw. An exception leaving a destructor would end the whole
    // test program.
    std::error_code ec;
    fs::remove_all(path, ec);
  }
  std::string Utf8() const { return Utf8FromPath(path); }
};

}  // namespace

TEST(PathRule, TextSurvivesTheRoundTrip) {
  for (const std::string s : {"docs", "Рабочий стол/Сканы", "Общие\\Бухгалтерия", "Счёт №5 — «итог».pdf",
                              "日本語 ü ẞ 😀", "a b/c d"}) {
    SCOPED_TRACE(s);
    EXPECT_EQ(Utf8FromPath(PathFromUtf8(s)), s);
    // The sample is cut at the first slash of either kind because a backslash separates names on
    // Windows but is an ordinary character elsewhere. For "docs" nothing is found and the whole
    // text is kept.
    EXPECT_EQ(FileNameOf(PathFromUtf8(JoinPath("x", s.substr(0, s.find_first_of("/\\"))))),
              s.substr(0, s.find_first_of("/\\")));
  }
}

TEST(PathRule, JoinUsesThePlatformSeparator) {
  EXPECT_EQ(JoinPath("", "config.json"), "config.json");
  // On Windows the separator is a wide character, hence the cast.
  const std::string sep(1, static_cast<char>(fs::path::preferred_separator));
  EXPECT_EQ(JoinPath("Данные", "docs"), "Данные" + sep + "docs");
  EXPECT_EQ(JoinPath("Данные" + sep, "docs"), "Данные" + sep + "docs");
}

// What a Russian user's folders look like on disk: the names read back are exactly the names
// written (on Windows a path made from narrow text would have gone through the ANSI code page and
// come back encoded twice).
TEST(PathRule, CyrillicFoldersOnDiskAreNamedAsWritten) {
  TempDir t;
  const std::string dir = JoinPath(JoinPath(t.Utf8(), "Рабочий стол"), "Сканы");
  std::error_code ec;
  ASSERT_TRUE(fs::create_directories(PathFromUtf8(dir), ec)) << ErrorCodeText(ec);
  const std::string file = JoinPath(dir, "Счёт №5.txt");
  { std::ofstream(PathFromUtf8(file)) << "x"; }
  EXPECT_TRUE(fs::exists(PathFromUtf8(file)));
  std::set<std::string> top, inner;
  for (const auto& e : fs::directory_iterator(t.path)) top.insert(FileNameOf(e.path()));
  for (const auto& e : fs::directory_iterator(PathFromUtf8(dir))) inner.insert(FileNameOf(e.path()));
  // Comparing whole sets also catches a second, garbled entry beside the right one.
  EXPECT_EQ(top, std::set<std::string>{"Рабочий стол"});
  EXPECT_EQ(inner, std::set<std::string>{"Счёт №5.txt"});
}

TEST(PathRule, FileSystemErrorsAreReadableText) {
  TempDir t;
  std::error_code ec;
  // The source does not exist, so the system itself supplies the error code.
  fs::rename(PathFromUtf8(JoinPath(t.Utf8(), "нет такого")), PathFromUtf8(JoinPath(t.Utf8(), "б")), ec);
  ASSERT_TRUE(ec);
  const std::string text = ErrorCodeText(ec);
  EXPECT_FALSE(text.empty());
  EXPECT_TRUE(ValidUTF8(text)) << text;
  // Text whose bad bytes were already replaced would pass ValidUTF8, so the replacement character
  // is looked for separately.
  EXPECT_EQ(text.find("\xEF\xBF\xBD"), std::string::npos) << text;
}

#ifdef _WIN32
TEST(PathRuleWindows, LongPathsGetThePrefixAndLoseItAsText) {
  EXPECT_EQ(NativeWidePath("C:\\Короткий\\путь"), L"C:\\Короткий\\путь");
  // The loop counts UTF-8 bytes. Each added name is 44 bytes but 24 UTF-16 units, so 18 of them
  // give 809 bytes and 445 units, still well past the classic limit of 260.
  std::string longDir = "C:\\Users\\Иван";
  while (longDir.size() < 800) longDir += "\\Очень длинное имя папки";
  const std::wstring native = NativeWidePath(longDir + "/файл.jpg");
  ASSERT_EQ(native.rfind(L"\\\\?\\C:\\Users\\", 0), 0u);
  EXPECT_EQ(native.find(L'/'), std::wstring::npos);  // the prefix turns off the separator's translation
  EXPECT_EQ(Utf8FromPath(fs::path(native)), longDir + "\\файл.jpg");
  // Dropping the first two characters removes "C:", so the rest can follow a share name.
  EXPECT_EQ(NativeWidePath("\\\\server\\share" + longDir.substr(2)).rfind(L"\\\\?\\UNC\\server\\share\\", 0), 0u);
  EXPECT_EQ(Utf8FromPath(fs::path(L"\\\\?\\UNC\\server\\share\\x")), "\\\\server\\share\\x");
}

TEST(PathRuleWindows, LongPathFileIsWrittenAndRead) {
  TempDir t;
  std::string dir = t.Utf8();
  while (dir.size() < 300) dir = JoinPath(dir, "Длинная папка со сканами");
  ASSERT_EQ(CreateDirectoryW(NativeWidePath(dir).c_str(), nullptr), 0);  // parents are missing
  std::string made = t.Utf8();
  // CreateDirectoryW makes one level at a time. This repeats the joins that built dir, so it ends
  // exactly when made equals dir.
  while (made.size() < dir.size()) {
    made = JoinPath(made, "Длинная папка со сканами");
    ASSERT_NE(CreateDirectoryW(NativeWidePath(made).c_str(), nullptr), 0) << SystemMessage(GetLastError());
  }
  const std::string file = JoinPath(dir, "страница.jpg");
  HANDLE h = CreateFileW(NativeWidePath(file).c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW, 0, nullptr);
  ASSERT_NE(h, INVALID_HANDLE_VALUE) << SystemMessage(GetLastError());
  // The file was opened with sharing mode 0, so TempDir could not delete it while the handle is
  // open.
  CloseHandle(h);
  EXPECT_NE(GetFileAttributesW(NativeWidePath(file).c_str()), INVALID_FILE_ATTRIBUTES);
}

TEST(PathRuleWindows, SystemMessagesAreUtf8InTheSystemLanguage) {
  const std::string text = SystemMessage(ERROR_PATH_NOT_FOUND);
  EXPECT_TRUE(ValidUTF8(text)) << text;
  EXPECT_FALSE(text.empty());
  EXPECT_NE(text.back(), '.');
  EXPECT_NE(text.back(), '\n');
  // The wording depends on the system's language, so it is checked only where the environment asks
  // for it.
  if (const char* v = std::getenv("PELORIX_EXPECT_RUSSIAN_ERRORS"); v && std::string(v) == "1") {
    EXPECT_NE(text.find("ут"), std::string::npos) << text;  // «Путь не найден»
  }
  // A code with no system text falls back to its decimal number: 0x7FFFFFF0 is 2147483632.
  EXPECT_EQ(SystemMessage(0x7FFFFFF0u), "ошибка Windows 2147483632");
}
#endif
