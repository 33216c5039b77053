/*
 * Runs the store on temporary folders and checks what it writes to config.json, what it makes of
 * files it did not write, and how it keeps PINs and scanner profiles. Many tests make a change,
 * then open a second store on the same folder to prove that the change reached the disk. Opening
 * only reads config.json, and the next change rewrites it, so defaults, hashed PINs and the rescue
 * of a broken file show on disk only after a save. Later tests cover a process killed while
 * saving, concurrent access, and the shared settings record that readers hold.
 */
#include "storage/store.h"

#include "core/json.h"
#include "storage/test_util.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <random>
#include <thread>

namespace pelorix::storage {
namespace {

using testing::ReadFile;
using testing::TempDir;
using testing::WriteFile;
using ::testing::StartsWith;

// Opens a store or records a test failure and returns null. The expectation does not stop the
// caller, so a test that dereferences the result after a failed open would crash.
std::shared_ptr<Store> Open(const std::string& dir, protocol::Logger* log = nullptr) {
  auto s = NewStore(dir, log);
  EXPECT_TRUE(s.ok()) << (s.ok() ? "" : s.error().Message());
  return s.ok() ? *s : nullptr;
}

TEST(ConfigTest, NoFileGivesDefaultsAndWritesNothing) {
  TempDir dir;
  auto store = Open(dir.path());
  Config c = store->GetConfig();
  EXPECT_EQ(c.HubName, "Pelorix Hub (Общий сканер)");
  EXPECT_EQ(c.ListenAddr, "0.0.0.0:8787");
  EXPECT_EQ(c.AccessPIN, "");
  EXPECT_EQ(c.AdminPIN, "");
  EXPECT_EQ(c.RetentionHours, 0);
  // The positional values are protocol, source, colour mode, paper size, dpi, brightness, contrast
  // and page limit. The same order holds for the other ScanSettings literals here.
  EXPECT_EQ(c.DefaultSettings, (protocol::ScanSettings{"auto", "platen", "color", "a4", 300, 0, 0, 0}));
  EXPECT_TRUE(c.Scanners.empty());
  EXPECT_EQ(store->BaseDir(), dir.path());
  // Opening does create the docs folder; only config.json waits for the first change.
  EXPECT_TRUE(std::filesystem::is_directory(dir / "docs"));
  EXPECT_FALSE(testing::Exists(dir / "config.json"));
}

TEST(ConfigTest, DocumentsFolderThatCannotBeCreatedIsAnError) {
  TempDir dir;
  // A regular file stands where the base folder should be, so no folder can be made beneath it.
  // Unlike a permission bit, this also fails for a privileged user.
  WriteFile(dir / "file", "x");
  auto s = NewStore(dir / "file");
  ASSERT_FALSE(s.ok());
  EXPECT_THAT(s.error().Message(), ::testing::HasSubstr("docs"));
}

// The file a store writes, byte for byte: two-space indentation, keys in table order, HTML
// characters escaped, no line break at the end.
TEST(ConfigTest, GoldenFile) {
  TempDir dir;
  auto store = Open(dir.path());
  // The name is given with blanks around it and is stored trimmed. Its <, > and & cover the
  // escaping in the expected file.
  EXPECT_TRUE(store->UpdateHubSettingsFull("  Офис <3> & Co  ", "", false, "", false, 24,
                               protocol::ScanSettings{"escl", "adf", "gray", "letter", 200, 10, -5, 3}).ok());
  protocol::ScannerInfo p;
  p.ID = "prof_a";
  // Only a few fields are set, so the expected file also pins what is filled in for the rest, such
  // as the icon "scanner" and native port 54921.
  p.IP = "127.0.0.5";
  p.Name = "Принтер";
  p.Model = "MFC";
  p.HasESCL = true;
  store->SaveProfile(p);
  const char* want = R"({
  "hubName": "Офис \u003c3\u003e \u0026 Co",
  "listenAddr": "0.0.0.0:8787",
  "accessPin": "",
  "adminPin": "",
  "retentionHours": 24,
  "defaultSettings": {
    "protocol": "escl",
    "source": "adf",
    "colorMode": "gray",
    "paperSize": "letter",
    "dpi": 200,
    "brightness": 10,
    "contrast": -5,
    "maxPages": 3
  },
  "scanners": [
    {
      "id": "prof_a",
      "ip": "127.0.0.5",
      "name": "Принтер",
      "model": "MFC",
      "manufacturer": "",
      "serial": "",
      "icon": "scanner",
      "location": "",
      "preferredProtocol": "auto",
      "defaultSource": "platen",
      "defaultColorMode": "color",
      "defaultPaperSize": "a4",
      "defaultDpi": 300,
      "wsdDeviceUrl": "",
      "wsdScanUrl": "",
      "esclBaseUrl": "",
      "nativePort": 54921,
      "hasWsd": false,
      "hasNative54921": false,
      "hasEscl": true,
      "hasWia": false,
      "supportsPlaten": false,
      "supportsAdf": false,
      "supportsDuplex": false,
      "maxPlatenWidth1000": 8500,
      "maxPlatenHeight1000": 11700,
      "maxAdfWidth1000": 8500,
      "maxAdfHeight1000": 14000,
      "supportedDpis": [
        100,
        150,
        200,
        300,
        600
      ],
      "statusText": "",
      "discoverySource": "",
      "online": false,
      "lastCheckedUnix": 0
    }
  ]
})";
  EXPECT_EQ(ReadFile(dir / "config.json"), want);
  // What was written is what a new store reads.
  EXPECT_EQ(Open(dir.path())->GetConfig(), store->GetConfig());
}

TEST(ConfigTest, EmptyProfileListIsWrittenAsEmptyArray) {
  TempDir dir;
  // Removing an unknown profile still saves, which makes it a short way to get a file written
  // without changing a setting.
  Open(dir.path())->RemoveScanner("nobody");
  EXPECT_EQ(ReadFile(dir / "config.json"), R"json({
  "hubName": "Pelorix Hub (Общий сканер)",
  "listenAddr": "0.0.0.0:8787",
  "accessPin": "",
  "adminPin": "",
  "retentionHours": 0,
  "defaultSettings": {
    "protocol": "auto",
    "source": "platen",
    "colorMode": "color",
    "paperSize": "a4",
    "dpi": 300,
    "brightness": 0,
    "contrast": 0,
    "maxPages": 0
  },
  "scanners": []
})json");
}

TEST(ConfigTest, PlainTextPINFromOldFileIsAcceptedAndHashedAtNextSave) {
  TempDir dir;
  WriteFile(dir / "config.json", R"({"accessPin": "1234", "adminPin": "  "})");
  auto store = Open(dir.path());
  Config c = store->GetConfig();
  // The plain PIN is hashed in memory while loading, although the file keeps the old text until
  // something saves.
  EXPECT_THAT(c.AccessPIN, StartsWith("pbkdf2-sha256$100000$"));
  EXPECT_TRUE(VerifyPIN(c.AccessPIN, "1234"));
  EXPECT_FALSE(VerifyPIN(c.AccessPIN, "12345"));
  EXPECT_THAT(ReadFile(dir / "config.json"), ::testing::HasSubstr("\"1234\""));  // opening writes nothing

  // Nothing named x exists; the call is there only to force a save.
  store->RemoveScanner("x");
  std::string text = ReadFile(dir / "config.json");
  EXPECT_THAT(text, ::testing::Not(::testing::HasSubstr("\"1234\"")));
  auto reopened = Open(dir.path());
  // A PIN already in hashed form is taken as it is. Hashing again would use a new salt and give a
  // different text.
  EXPECT_EQ(reopened->GetConfig().AccessPIN, c.AccessPIN);
  EXPECT_TRUE(VerifyPIN(reopened->GetConfig().AccessPIN, "1234"));
}

// One config.json text and the check for what it loads as. The name becomes the end of the test's
// name, so it may hold only letters, digits and underscores and must be unique.
struct LoadCase {
  const char* name;
  const char* file;
  std::function<void(const Config&)> check;
};

class ConfigLoadTest : public ::testing::TestWithParam<LoadCase> {};

TEST_P(ConfigLoadTest, Loads) {
  TempDir dir;
  WriteFile(dir / "config.json", GetParam().file);
  // A failed ASSERT inside check leaves only that function, so nothing that relies on it should be
  // added after this call.
  GetParam().check(Open(dir.path())->GetConfig());
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ConfigLoadTest,
    ::testing::Values(
        LoadCase{"EmptyNameAndAddressKeepDefaults", R"({"hubName": "", "listenAddr": ""})",
                 [](const Config& c) {
                   EXPECT_EQ(c.HubName, "Pelorix Hub (Общий сканер)");
                   EXPECT_EQ(c.ListenAddr, "0.0.0.0:8787");
                 }},
        LoadCase{"KeysMatchWithoutCase", R"({"HUBNAME": "Склад", "ListenAddr": "127.0.0.1:9000", "Extra": 1})",
                 [](const Config& c) {
                   // Keys match whatever their case, and the unknown key "Extra" does no harm.
                   EXPECT_EQ(c.HubName, "Склад");
                   EXPECT_EQ(c.ListenAddr, "127.0.0.1:9000");
                 }},
        LoadCase{"NegativeRetentionIsKept", R"({"retentionHours": -5})",
                 [](const Config& c) { EXPECT_EQ(c.RetentionHours, -5); }},
        LoadCase{"DefaultSettingsAreNormalised", R"({"defaultSettings": {"dpi": 5000}})",
                 [](const Config& c) {
                   // A resolution out of range falls back to 300 instead of being cut to the
                   // nearest allowed value; the fields missing from the file get their defaults
                   // too.
                   EXPECT_EQ(c.DefaultSettings, (protocol::ScanSettings{"auto", "platen", "color", "a4", 300, 0, 0, 0}));
                 }},
        LoadCase{"NullScannersGiveEmptyList", R"({"scanners": null})",
                 [](const Config& c) { EXPECT_TRUE(c.Scanners.empty()); }},
        LoadCase{"ProfilesGetDefaultsAndNullEntriesAreDropped",
                 R"({"scanners": [{"id": "b", "ip": "127.0.0.9"}, null, {"id": "a"}, {"id": "b"}]})",
                 [](const Config& c) {
                   // Four entries less the null one leave b, a, b in file order.
                   ASSERT_EQ(c.Scanners.size(), 3u);  // duplicates are not merged
                   EXPECT_EQ(c.Scanners[0].ID, "b");
                   EXPECT_EQ(c.Scanners[0].NativePort, 54921);
                   EXPECT_EQ(c.Scanners[0].SupportedDPIs, (std::vector<int>{100, 150, 200, 300, 600}));
                   EXPECT_EQ(c.Scanners[1].ID, "a");
                 }}),
    [](const auto& info) { return std::string(info.param.name); });

// The parameter is the raw file text. The cases fail in three ways: JSON cut off in the middle,
// valid JSON whose root is a list, and a number field that holds a string.
class BrokenConfigTest : public ::testing::TestWithParam<const char*> {};

// A file that exists but does not load leaves the defaults in force and is kept aside at the
// first save instead of being lost.
TEST_P(BrokenConfigTest, IsMovedAsideAtFirstSave) {
  TempDir dir;
  WriteFile(dir / "config.json", GetParam());
  protocol::Logger log(100);
  auto store = Open(dir.path(), &log);
  // The load error does not stop the store from opening; it reaches the user through the log,
  // which is checked at the end.
  EXPECT_EQ(store->GetConfig(), DefaultConfig());
  EXPECT_EQ(ReadFile(dir / "config.json"), GetParam());  // untouched until a change

  EXPECT_TRUE(store->UpdateHubSettingsFull("Новое имя", "", false, "", false, -1, std::nullopt).ok());
  std::vector<std::string> aside;
  // The end of the kept file's name is not fixed, so the folder is searched by prefix; rfind with
  // position 0 tests only the start of the name.
  for (const auto& e : std::filesystem::directory_iterator(dir.path()))
    if (e.path().filename().string().rfind("config.json.broken-", 0) == 0) aside.push_back(e.path().string());
  // This must be fatal, since the lines below index the first element.
  ASSERT_EQ(aside.size(), 1u);
  EXPECT_EQ(ReadFile(aside[0]), GetParam());
  EXPECT_TRUE(core::ParseJson(ReadFile(dir / "config.json")).ok());
  // The broken file was moved away, not merged: the new config.json loads and carries the change
  // that caused the save.
  EXPECT_EQ(Open(dir.path())->GetConfig().HubName, "Новое имя");
  std::string lines;
  for (const auto& l : log.Lines()) lines += l + "\n";
  EXPECT_THAT(lines, ::testing::HasSubstr(std::filesystem::path(aside[0]).filename().string()));
  EXPECT_THAT(lines, ::testing::HasSubstr("[WARN]"));
}

INSTANTIATE_TEST_SUITE_P(Cases, BrokenConfigTest,
                         ::testing::Values("{\"hubName\": \"cut off", "[1, 2]", R"({"retentionHours": "24"})"));

TEST(ConfigTest, SettingsChangeWithBlankNameAndNoPINFlagsChangesOnlyRetentionAndDefaults) {
  TempDir dir;
  auto store = Open(dir.path());
  // Gives every field a value of its own first, so that the next call can show which ones it
  // leaves alone.
  EXPECT_TRUE(store->UpdateHubSettingsFull("Офис", "1111", true, "2222", true, 5, std::nullopt).ok());
  Config before = store->GetConfig();
  // The flag after each PIN decides whether it is applied: "9999" comes with false and is ignored.
  // The blank name likewise keeps the old one.
  Config after = store->UpdateHubSettingsFull("   ", "9999", false, "", false, 48,
                                              protocol::ScanSettings{"", "", "", "", 5000, 99, 0, 0}).value();
  EXPECT_EQ(after.HubName, "Офис");
  EXPECT_EQ(after.AccessPIN, before.AccessPIN);
  EXPECT_EQ(after.AdminPIN, before.AdminPIN);
  EXPECT_EQ(after.RetentionHours, 48);
  // Two kinds of correction meet here: a resolution of 5000 is replaced by the default 300, while
  // a brightness of 99 is cut to the limit of 50.
  EXPECT_EQ(after.DefaultSettings, (protocol::ScanSettings{"auto", "platen", "color", "a4", 300, 50, 0, 0}));
  EXPECT_EQ(store->GetConfig(), after);
  // A negative retention and absent settings change nothing.
  after = store->UpdateHubSettingsFull("", "", false, "", false, -1, std::nullopt).value();
  EXPECT_EQ(after.RetentionHours, 48);
}

TEST(ConfigTest, PINsAreStoredHashedTrimmedAndBlankTurnsThemOff) {
  TempDir dir;
  auto store = Open(dir.path());
  Config c = store->UpdateHubSettingsFull("", "  4321 ", true, "admin", true, -1, std::nullopt).value();
  // The salt is 22 base64 characters and two pads, so 16 bytes; the hash is 43 and one pad, so 32
  // bytes, the size of a SHA-256 result.
  EXPECT_THAT(c.AccessPIN, ::testing::MatchesRegex(R"(pbkdf2-sha256\$100000\$[A-Za-z0-9+/]{22}==\$[A-Za-z0-9+/]{43}=)"));
  EXPECT_TRUE(VerifyPIN(c.AccessPIN, "4321"));
  // Blanks are trimmed when a PIN is set, not when it is checked, so the caller has to present the
  // exact text.
  EXPECT_FALSE(VerifyPIN(c.AccessPIN, "  4321 "));
  EXPECT_TRUE(VerifyPIN(c.AdminPIN, "admin"));
  std::string file = ReadFile(dir / "config.json");
  EXPECT_THAT(file, ::testing::Not(::testing::HasSubstr("4321")));
  // The quotes are needed in the search, because the key adminPin contains the same letters.
  EXPECT_THAT(file, ::testing::Not(::testing::HasSubstr("\"admin\"")));
  // Same PIN, new salt: the stored forms differ.
  EXPECT_NE(store->UpdateHubSettingsFull("", "4321", true, "", false, -1, std::nullopt).value().AccessPIN, c.AccessPIN);

  // A blank PIN with its flag set switches the check off, whereas the admin PIN, with its flag
  // false, stays in force.
  c = store->UpdateHubSettingsFull("", " \t ", true, "", false, -1, std::nullopt).value();
  EXPECT_EQ(c.AccessPIN, "");
  EXPECT_TRUE(VerifyPIN(c.AdminPIN, "admin"));
}

// A stored text without the pbkdf2-sha256 prefix is compared as plain text. One with the prefix
// must be well formed: a zero or non-numeric round count, lost base64 padding, or a missing or
// extra field gives no match instead of an error.
struct PINCase {
  const char* stored;
  const char* presented;
  bool match;
};

class VerifyPINTest : public ::testing::TestWithParam<PINCase> {};

TEST_P(VerifyPINTest, Matches) {
  // Twice: the second answer may come from the cache and must be the same.
  EXPECT_EQ(VerifyPIN(GetParam().stored, GetParam().presented), GetParam().match);
  EXPECT_EQ(VerifyPIN(GetParam().stored, GetParam().presented), GetParam().match);
}

// Forms computed independently (Python's hashlib.pbkdf2_hmac), so the format and the
// derivation interoperate with other tools.
INSTANTIATE_TEST_SUITE_P(
    Cases, VerifyPINTest,
    ::testing::Values(
        PINCase{"pbkdf2-sha256$1$c2FsdA==$Eg+2z/z4syxD5yJSVsT4N6hlSMkszDVICAWYfLcL4Xs=", "password", true},
        PINCase{"pbkdf2-sha256$1$c2FsdA==$Eg+2z/z4syxD5yJSVsT4N6hlSMkszDVICAWYfLcL4Xs=", "Password", false},
        PINCase{"pbkdf2-sha256$1000$MDEyMzQ1Njc4OWFiY2RlZg==$SX7f/mpuEKp1AvqYXt4T1tIgj3nIeI2Y+FKAZvuGRjU=", "пин 1",
                true},
        PINCase{"pbkdf2-sha256$1000$MDEyMzQ1Njc4OWFiY2RlZg==$SX7f/mpuEKp1AvqYXt4T1tIgj3nIeI2Y+FKAZvuGRjU=", "пин 1 ",
                false},
        PINCase{"", "", false},
        PINCase{"", "1234", false},
        PINCase{"1234", "1234", true},
        PINCase{"1234", "1234 ", false},
        PINCase{"pbkdf2-sha256$", "", false},
        PINCase{"pbkdf2-sha256$0$c2FsdA==$Eg+2z/z4syxD5yJSVsT4N6hlSMkszDVICAWYfLcL4Xs=", "password", false},
        PINCase{"pbkdf2-sha256$x$c2FsdA==$Eg+2z/z4syxD5yJSVsT4N6hlSMkszDVICAWYfLcL4Xs=", "password", false},
        PINCase{"pbkdf2-sha256$1$c2FsdA$Eg+2z/z4syxD5yJSVsT4N6hlSMkszDVICAWYfLcL4Xs=", "password", false},
        PINCase{"pbkdf2-sha256$1$c2FsdA==$Eg+2z/z4syxD5yJSVsT4N6hlSMkszDVICAWYfLcL4Xs", "password", false},
        PINCase{"pbkdf2-sha256$1$c2FsdA==", "password", false},
        PINCase{"pbkdf2-sha256$1$c2FsdA==$Eg+2z/z4syxD5yJSVsT4N6hlSMkszDVICAWYfLcL4Xs=$x", "password", false}));

TEST(VerifyPINCacheTest, RepeatedRightTextDoesNotLetAWrongOneThrough) {
  std::string form = *HashPIN("2468");
  EXPECT_TRUE(VerifyPIN(form, "2468"));
  EXPECT_TRUE(VerifyPIN(form, "2468"));
  // Differs from the cached text in the last digit only. The right PIN is tried again at the end
  // to show that failed attempts do not spoil the cached answer.
  EXPECT_FALSE(VerifyPIN(form, "2469"));
  EXPECT_FALSE(VerifyPIN(form, ""));
  EXPECT_TRUE(VerifyPIN(form, "2468"));
}

// Builds a profile from the four fields that matter for matching and naming; the rest keep the
// defaults of ScannerInfo.
protocol::ScannerInfo Profile(std::string id, std::string ip, std::string name, std::string model) {
  protocol::ScannerInfo p;
  p.ID = std::move(id);
  p.IP = std::move(ip);
  p.Name = std::move(name);
  p.Model = std::move(model);
  return p;
}

TEST(ProfileTest, SaveProfileFillsNameAndModel) {
  TempDir dir;
  auto store = Open(dir.path());
  EXPECT_FALSE(store->SaveProfile(std::nullopt).has_value());
  auto a = store->SaveProfile(Profile("", "127.0.0.5", " ", "MFC-L2700"));
  // A blank name is taken from the model. With no model either, the name is made from the address,
  // or is a fixed text when that is missing too, and the model then copies the name.
  EXPECT_EQ(a->Name, "MFC-L2700");
  EXPECT_EQ(a->Model, "MFC-L2700");
  EXPECT_THAT(a->ID, StartsWith("prof_127_0_0_5_"));
  // Shares its address with the first profile, yet the list below has three entries: SaveProfile
  // matches by identifier alone, unlike UpsertScanner.
  auto b = store->SaveProfile(Profile("b", "127.0.0.5", "", ""));
  EXPECT_EQ(b->Name, "Сканер 127.0.0.5");
  EXPECT_EQ(b->Model, "Сканер 127.0.0.5");
  auto c = store->SaveProfile(Profile("c", "", "", ""));
  EXPECT_EQ(c->Name, "Новый сканер");
  EXPECT_EQ(c->Model, "Новый сканер");

  // Replacing keeps the position and takes the whole new profile.
  protocol::ScannerInfo repl = Profile("b", "127.0.0.6", "Второй", "M");
  auto r = store->SaveProfile(repl);
  std::vector<protocol::ScannerInfo> list = store->ListScanners();
  ASSERT_EQ(list.size(), 3u);
  // The returned record is the one stored, with the gaps filled, not the argument as passed.
  EXPECT_EQ(list[1], *r);
  EXPECT_EQ(list[1].IP, "127.0.0.6");
  EXPECT_EQ(store->GetScanner("b"), r);
  EXPECT_FALSE(store->GetScanner("zzz").has_value());
  EXPECT_EQ(Open(dir.path())->ListScanners(), list);
}

TEST(ProfileTest, UpsertMatchesByAddressAndKeepsWhatTheUserSet) {
  TempDir dir;
  auto store = Open(dir.path());
  protocol::ScannerInfo probe = Profile("", "127.0.0.7", "Brother MFC", "MFC-1");
  probe.HasESCL = true;
  probe.StatusText = "Готов";
  store->UpsertScanner(probe);
  auto list = store->ListScanners();
  ASSERT_EQ(list.size(), 1u);
  EXPECT_THAT(list[0].ID, StartsWith("prof_"));

  // Starts from the stored record because it carries the generated identifier; saving without it
  // would add a second profile.
  protocol::ScannerInfo edited = list[0];
  edited.Name = "Бухгалтерия";
  edited.Icon = "mfp";
  edited.Location = "2 этаж";
  store->SaveProfile(edited);

  // The second probe has no identifier and can match only by address. It differs from the stored
  // record in nearly every field, to show which side wins.
  protocol::ScannerInfo again = Profile("", "127.0.0.7", "Brother MFC", "MFC-2");
  again.HasESCL = false;
  again.HasWSD = true;
  again.StatusText = "Занят";
  again.Online = true;
  again.LastCheckedUnix = 1700000000;
  again.SupportedDPIs = {300};
  again.ESCLBaseURL = "   ";
  store->UpsertScanner(again);
  list = store->ListScanners();
  ASSERT_EQ(list.size(), 1u);
  // Identifier, name, icon and location stay as the user left them. Model, protocol flags, status
  // and resolutions follow the latest probe, even when a flag goes from true to false.
  const auto& m = list[0];
  EXPECT_EQ(m.ID, edited.ID);
  EXPECT_EQ(m.Name, "Бухгалтерия");
  EXPECT_EQ(m.Icon, "mfp");
  EXPECT_EQ(m.Location, "2 этаж");
  EXPECT_EQ(m.Model, "MFC-2");
  EXPECT_FALSE(m.HasESCL);
  EXPECT_TRUE(m.HasWSD);
  EXPECT_EQ(m.StatusText, "Занят");
  EXPECT_TRUE(m.Online);
  EXPECT_EQ(m.LastCheckedUnix, 1700000000);
  EXPECT_EQ(m.SupportedDPIs, std::vector<int>{300});
  EXPECT_EQ(m.ESCLBaseURL, "");

  // A match by identifier keeps the stored address.
  protocol::ScannerInfo byID = Profile(edited.ID, "127.0.0.8", "", "");
  store->UpsertScanner(byID);
  EXPECT_EQ(store->ListScanners().at(0).IP, "127.0.0.7");
  store->UpsertScanner(std::nullopt);
  EXPECT_EQ(store->ListScanners().size(), 1u);
}

TEST(ProfileTest, UpsertMatchesWIAByDeviceIDAndEmptyAddressOnlyByIdentifier) {
  TempDir dir;
  auto store = Open(dir.path());
  protocol::ScannerInfo wia = Profile("", "", "Canon LiDE", "LiDE 300");
  wia.HasWIA = true;
  wia.WIADeviceID = "{6BDD1FC6}\\0001";
  store->UpsertScanner(wia);
  auto list = store->ListScanners();
  ASSERT_EQ(list.size(), 1u);
  EXPECT_THAT(list[0].ID, StartsWith("wia_"));
  EXPECT_EQ(list[0].Icon, "usb");

  protocol::ScannerInfo wia2 = wia;
  // The identifier now differs, so only the equal WIA device ID can join this record to the stored
  // one.
  wia2.ID = "wia_other";
  wia2.StatusText = "Готов";
  store->UpsertScanner(wia2);
  list = store->ListScanners();
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0].StatusText, "Готов");

  // Two network devices without an address are different devices unless the identifier says so.
  store->UpsertScanner(Profile("n1", "", "A", ""));
  store->UpsertScanner(Profile("n2", "", "B", ""));
  store->UpsertScanner(Profile("n1", "", "C", ""));
  list = store->ListScanners();
  ASSERT_EQ(list.size(), 3u);
  // The third call matched n1 by identifier, so there are three entries, not four, and the name is
  // still A, not C.
  EXPECT_EQ(list[1].Name, "A");
}

TEST(ProfileTest, RemoveScannerDropsEveryCopyAndAlwaysSaves) {
  TempDir dir;
  // The duplicates have to come from a file, since SaveProfile replaces a profile that has the
  // same identifier.
  WriteFile(dir / "config.json", R"({"scanners": [{"id": "a"}, {"id": "b"}, {"id": "a"}, {"id": "c"}]})");
  auto store = Open(dir.path());
  store->RemoveScanner("a");
  auto list = store->ListScanners();
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(list[0].ID, "b");
  EXPECT_EQ(list[1].ID, "c");
  // With the file deleted, its return proves that removing an unknown identifier writes the
  // configuration again.
  std::filesystem::remove(dir / "config.json");
  store->RemoveScanner("unknown");
  EXPECT_TRUE(testing::Exists(dir / "config.json"));
}

TEST(ConfigTest, ReturnedRecordsAreCopies) {
  TempDir dir;
  auto store = Open(dir.path());
  store->SaveProfile(Profile("a", "", "A", ""));
  Config c = store->GetConfig();
  c.Scanners[0].Name = "changed";
  c.HubName = "changed";
  EXPECT_EQ(store->GetConfig().Scanners[0].Name, "A");
  EXPECT_NE(store->GetConfig().HubName, "changed");
}

// A save killed at any moment leaves a config.json that parses and holds every profile: a
// child process saves in a loop and is killed at a random point, several times over.
TEST(ConfigTest, SaveKilledMidWayLeavesParsableFile) {
  TempDir dir;
  {
    auto store = Open(dir.path());
    // Two hundred profiles make each save longer, which gives the kill a better chance to land
    // inside one. They also let the test notice lost entries.
    for (int i = 0; i < 200; ++i) store->SaveProfile(Profile("p" + std::to_string(i), "", "Профиль", "M"));
  }
  // The fixed seed repeats the delays from run to run, but where a kill falls in a save still
  // depends on the machine.
  std::mt19937 rng(12345);
  // All rounds use the same folder, so each child starts from whatever the killed one before it
  // left behind.
  for (int round = 0; round < 8; ++round) {
    int ready[2];
    ASSERT_EQ(::pipe(ready), 0);
    pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    // The child never leaves this block: it loops until killed, or ends through _exit, which skips
    // the destructors and so does not delete the parent's temporary folder.
    if (pid == 0) {
      ::close(ready[0]);
      auto s = NewStore(dir.path());
      if (!s.ok()) ::_exit(2);
      bool told = false;
      for (int i = 0;; ++i) {
        EXPECT_TRUE((*s)->UpdateHubSettingsFull("Имя " + std::to_string(i), "", false, "", false, i % 100, std::nullopt).ok());
        // The byte is sent after the first finished save. Without it the kill could come before
        // any save, and the name checked below would still be the default.
        if (!told) {
          (void)!::write(ready[1], "x", 1);
          told = true;
        }
      }
    }
    ::close(ready[1]);
    char c;
    // The parent has closed its own write end, so if the child dies early this read returns 0 and
    // the test fails instead of hanging.
    ASSERT_EQ(::read(ready[0], &c, 1), 1);
    ::close(ready[0]);
    // Kill at a random point of the loop (not a wait for a state: any moment is a valid one).
    std::this_thread::sleep_for(std::chrono::microseconds(std::uniform_int_distribution<int>(0, 30000)(rng)));
    ::kill(pid, SIGKILL);
    int status = 0;
    ::waitpid(pid, &status, 0);
    ASSERT_TRUE(WIFSIGNALED(status));

    // The raw text is parsed before a store is opened, because a store accepts a broken file and
    // carries on with defaults, which would hide the damage.
    auto parsed = core::ParseJson(ReadFile(dir / "config.json"));
    ASSERT_TRUE(parsed.ok()) << "round " << round;
    auto reopened = Open(dir.path());
    EXPECT_EQ(reopened->ListScanners().size(), 200u) << "round " << round;
    EXPECT_THAT(reopened->GetConfig().HubName, StartsWith("Имя "));
  }
}

TEST(ConfigTest, ConcurrentReadersAndWritersSeeWholeRecords) {
  TempDir dir;
  auto store = Open(dir.path());
  std::atomic<bool> stop{false};
  std::thread reader([&] {
    while (!stop) {
      Config c = store->GetConfig();
      // Each writer call keeps the name equal to "N" plus the identifier, so a half-updated record
      // would break this rule.
      for (const auto& s : c.Scanners) ASSERT_EQ(s.Name, "N" + s.ID);
    }
  });
  for (int i = 0; i < 200; ++i) {
    std::string id = std::to_string(i % 20);
    store->SaveProfile(Profile(id, "", "N" + id, ""));
    // Removals make the list shrink as well as grow under the reader. At i = 21, for instance,
    // profile 1 is saved and removed again at once.
    if (i % 7 == 0) store->RemoveScanner(std::to_string(i % 5));
  }
  // Must come before the join, as the reader loops until it sees the flag.
  stop = true;
  reader.join();
}

}  // namespace
}  // namespace pelorix::storage

namespace pelorix::storage {
namespace {

// The settings are read as one shared record: unchanged settings hand out the same one (no
// copy per request), every kind of change a new one, and a record once handed out never changes.
TEST(ConfigTest, SettingsAreOneSharedRecordPerChange) {
  testing::TempDir dir;
  auto store = *NewStore(dir.path());
  auto first = store->Settings();
  // Compares the pointers, not the contents: an equal copy would fail.
  EXPECT_EQ(store->Settings(), first);
  const uint64_t version = store->SettingsVersion();
  store->CreateDocument("Документы не трогают настройки", "", "p", "p");
  EXPECT_EQ(store->Settings(), first);

  ASSERT_TRUE(store->UpdateHubSettingsFull("Склад", "", false, "", false, -1, std::nullopt).ok());
  auto named = store->Settings();
  EXPECT_NE(named, first);
  EXPECT_EQ(named->HubName, "Склад");
  // The record handed out earlier still shows the old name, so a reader may keep using it while
  // the settings change.
  EXPECT_NE(first->HubName, "Склад");
  EXPECT_GT(store->SettingsVersion(), version);

  protocol::ScannerInfo p;
  p.ID = "prof_1";
  p.IP = "127.0.4.9";
  store->SaveProfile(p);
  ASSERT_EQ(store->Settings()->Scanners.size(), 1u);
  // Taken before the profile was saved, so its list must stay empty.
  EXPECT_TRUE(named->Scanners.empty());
  store->RemoveScanner("prof_1");
  EXPECT_TRUE(store->Settings()->Scanners.empty());
  ASSERT_TRUE(store->UpdateDocumentSettings(false, "", "", "").ok());
  EXPECT_FALSE(store->Settings()->TextRecognition);
  EXPECT_EQ(store->GetConfig().HubName, "Склад");
}

}  // namespace
}  // namespace pelorix::storage
