/*
 * Tests local scanning over two back ends: the PowerShell scripts for Windows WIA are checked as
 * text, while the SANE side runs scanimage or a shell script in its place. Pure helpers come
 * first, such as quoting, list parsing, profile identifiers and page delivery. The SaneTest
 * fixture then points SANE_CONFIG_DIR and TMPDIR at folders of its own before each test and puts
 * the environment back afterwards. Its scan helper gathers the result, pages and statuses of one
 * scan. Several tests end by checking that no temporary folder or process is left.
 */
#include "core/subprocess.h"
#include "imgproc/imgproc.h"
#include "protocol/manager.h"
#include "protocol/wia.h"
#include "support/temp_dir.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <optional>
#include <thread>

using namespace pelorix;
using namespace pelorix::protocol;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

// Reads the PowerShell single-quoted literal that starts at `at` the way PowerShell does:
// any of ' ‘ ’ ‚ ‛ closes it unless the same quote follows at once (then it is one literal quote).
std::string decodePSLiteral(const std::string& s, size_t at, size_t* end = nullptr) {
  // The plain quote is one byte in UTF-8 and the curly ones are three each, so quotes are compared
  // as strings and not as single characters.
  static const std::string quotes[] = {"'", "\u2018", "\u2019", "\u201A", "\u201B"};
  // Gives the length of the quote at i, or 0 if there is none, so one value serves as test and as
  // step. An i equal to the string's size is allowed by compare and gives 0; that happens when the
  // closing quote is the last character.
  auto quoteAt = [&](size_t i) -> size_t {
    for (const auto& q : quotes)
      if (s.compare(i, q.size(), q) == 0) return q.size();
    return 0;
  };
  size_t i = at + quoteAt(at);
  std::string out;
  while (i < s.size()) {
    if (size_t q = quoteAt(i)) {
      // Two quotes in a row stand for one: the first is kept and both are stepped over, so 'a''b'
      // reads as a'b.
      if (size_t q2 = quoteAt(i + q)) {
        out += s.substr(i, q);
        i += q + q2;
        continue;
      }
      // One past the closing quote, so a caller can tell whether the literal covers the whole
      // text.
      if (end) *end = i + q;
      return out;
    }
    out += s[i++];
  }
  ADD_FAILURE() << "unterminated literal";
  return out;
}

std::string lineStarting(const std::string& script, const std::string& prefix) {
  // The leading line feed ties the match to the start of a line, so the same text in mid-line is
  // not taken. The script's very first line cannot match.
  auto p = script.find("\n" + prefix);
  if (p == std::string::npos) return {};
  auto e = script.find('\n', p + 1);
  // On the last line e is npos; the count is then very large and substr stops at the end of the
  // script.
  return script.substr(p + 1, e - p - 1);
}

using TempDir = testsupport::TempDir;

void writeFile(const fs::path& p, const std::string& data) {
  std::ofstream f(p, std::ios::binary);
  f << data;
}

std::vector<fs::path> wiaFolders(const fs::path& dir) {
  std::vector<fs::path> out;
  for (auto& e : fs::directory_iterator(dir))
    if (e.path().filename().string().rfind("pelorix-wia-", 0) == 0) out.push_back(e.path());
  return out;
}

}  // namespace

TEST(WIAScript, QuotingKeepsHostileTextLiteral) {
  // Samples that would close a literal, start a command or expand a variable if PowerShell met
  // them unquoted. The curly quotes belong here because PowerShell accepts them as string
  // delimiters too.
  const std::string hostile[] = {
      R"(\\?\usb#vid_04a9&pid_1909#{6bdd1fc6-810f-11d0-bec7-08002be2092f}\0000)",
      "it's",
      "'; Remove-Item -Recurse C:\\ ; '",
      "$env:USERNAME `whoami` $(Get-Date)",
      "left\u2018 right\u2019 low\u201A rev\u201B",
      "''",
      "line\nbreak \"double\"",
  };
  for (const auto& h : hostile) {
    std::string q = psQuote(h);
    size_t end = 0;
    // Getting the text back is not enough: a literal that closes early would leave the remainder
    // to be read as code, so the end must also be that of the whole string.
    EXPECT_EQ(decodePSLiteral(q, 0, &end), h);
    EXPECT_EQ(end, q.size()) << "literal ends early for " << h;
  }
  EXPECT_EQ(psQuote("a'b"), "'a''b'");
}

TEST(WIAScript, ScanScriptCarriesParameters) {
  ScannerInfo info;
  // The identifier and the folder name each hold a quote, so putting either into the script
  // without quoting makes the decoding below fail.
  info.WIADeviceID = "{X}\\0001'; $x = `y`";
  ScanSettings s;
  s.Source = "adf_duplex";
  s.ColorMode = "bw";
  s.DPI = 200;
  Normalize(s);
  std::string folder = "C:\\Temp\\pelorix-wia-1'2$3";
  auto p = wiaParamsFor(info, s, folder);
  std::string script = BuildWIAScanScript(p);
  std::string idLine = lineStarting(script, "$deviceId = ");
  ASSERT_FALSE(idLine.empty());
  EXPECT_EQ(decodePSLiteral(idLine, std::string("$deviceId = ").size()), info.WIADeviceID);
  std::string dirLine = lineStarting(script, "$outDir = ");
  EXPECT_EQ(decodePSLiteral(dirLine, std::string("$outDir = ").size()), folder);
  // The line feeds on both sides make these matches of whole lines, so 2000 could not pass for
  // 200.
  EXPECT_NE(script.find("\n$dpi = 200\n"), std::string::npos);
  EXPECT_NE(script.find("\n$intent = 4\n"), std::string::npos);
  EXPECT_NE(script.find("\n$useFeeder = 1\n"), std::string::npos);
  EXPECT_NE(script.find("\n$useDuplex = 1\n"), std::string::npos);
  EXPECT_NE(script.find("\n$pageLimit = 100\n"), std::string::npos);
  EXPECT_NE(script.find("-ceq $deviceId"), std::string::npos);  // exact, case-sensitive match
  EXPECT_NE(script.find("throw 'WIA scanner not found'"), std::string::npos);
  EXPECT_NE(script.find("'page_{0:D3}.jpg'"), std::string::npos);
  // This shows only that the identifiers occur somewhere in the script, not how they are used.
  for (const char* id : {"3088", "3096", "3087", "4125", "4098", "6146", "6147", "6148",
                         "{FE131934-F84C-42AD-8DA4-6129CDDD7288}", "{FB607B1F-43F3-488B-855B-FB703EC342A6}",
                         "{B96B3CAE-0728-11D3-9D7B-0000F81EF32E}", "{B96B3CAB-0728-11D3-9D7B-0000F81EF32E}"})
    EXPECT_NE(script.find(id), std::string::npos) << id;
  // Besides the quoted parameters, the script holds no double quote the command line must carry.
  std::string rest = script;
  rest.erase(rest.find(idLine), idLine.size());
  EXPECT_EQ(rest.find('"'), std::string::npos);

  auto argv = wiaPowerShellArgv(script);
  ASSERT_EQ(argv.size(), 7u);
  // The whole script has to be the single argument after -Command, the last of the seven.
  EXPECT_EQ(argv[0], "powershell");
  EXPECT_EQ(argv[5], "-Command");
  EXPECT_EQ(argv[6], script);
}

TEST(WIAScript, ParametersFromSettings) {
  // The intent is 1 for colour, 2 for grey and 4 for black and white. The platen gives one page
  // whatever MaxPages says, so 5 becomes 1; a feeder keeps a positive limit and takes 100 for 0 or
  // -1. The source is compared with its case, so ADF in capitals counts as no feeder and gets the
  // platen's limit of 1.
  struct Case {
    std::string source, color;
    int maxPages;
    int intent;
    bool feeder, duplex;
    int limit;
  } cases[] = {
      {"platen", "color", 5, 1, false, false, 1},     {"adf", "grayscale", 0, 2, true, false, 100},
      {"adf", "bw", 3, 4, true, false, 3},            {"adf_duplex", "color", -1, 1, true, true, 100},
      {"ADF", "Color", 3, 1, false, false, 1},
  };
  for (const auto& c : cases) {
    ScanSettings s;
    s.Source = c.source;
    s.ColorMode = c.color;
    s.MaxPages = c.maxPages;
    Normalize(s);
    auto p = wiaParamsFor(ScannerInfo{}, s, "/tmp/x");
    EXPECT_EQ(p.Intent, c.intent) << c.source << c.color;
    EXPECT_EQ(p.UseFeeder, c.feeder) << c.source;
    EXPECT_EQ(p.UseDuplex, c.duplex) << c.source;
    EXPECT_EQ(p.PageLimit, c.limit) << c.source;
  }
  std::string list = BuildWIAListScript();
  EXPECT_NE(list.find("$info.Type -ne 1"), std::string::npos);
  EXPECT_NE(list.find("Write-Output '[]'"), std::string::npos);
  EXPECT_EQ(list.find('"'), std::string::npos);
}

TEST(WIAListing, OutputForms) {
  // No output, an empty list, text that is no JSON and an entry whose id is a number all give an
  // empty list, not an error.
  EXPECT_TRUE(parseWIAListOutput("").empty());
  EXPECT_TRUE(parseWIAListOutput(" []\r\n").empty());
  EXPECT_TRUE(parseWIAListOutput("WARNING: not json").empty());
  EXPECT_TRUE(parseWIAListOutput(R"([{"id":5}])").empty());
  // A single device comes as a bare object instead of a list, as ConvertTo-Json writes one piped
  // item, and must still give one entry.
  auto one = parseWIAListOutput("{\"id\":\"{A}\\\\0001\",\"name\":\"Canon LiDE\",\"manufacturer\":\"Canon\"}\r\n");
  ASSERT_EQ(one.size(), 1u);
  EXPECT_EQ(one[0].ID, "{A}\\0001");
  EXPECT_EQ(one[0].Name, "Canon LiDE");
  // Parsing keeps the entry with the empty id; it is the step to profiles that drops it.
  auto two = parseWIAListOutput(R"([{"id":"a","name":"","manufacturer":"HP"},{"id":"","name":"x"}])");
  ASSERT_EQ(two.size(), 2u);
  auto log = NewLogger(10);
  auto profiles = wiaProfilesFrom(two, wiaWindowsProduct(), log.get());
  ASSERT_EQ(profiles.size(), 1u);  // the entry without an identifier is left out
}

TEST(WIAListing, ProfilesFromEntries) {
  auto log = NewLogger(10);
  // The name is empty, so the product's default stands in for the name, the model and the name in
  // the log line.
  std::vector<wiaDeviceEntry> entries = {{"{6BDD1FC6-810F}\\0001#x", "", "Canon"}};
  auto win = wiaProfilesFrom(entries, wiaWindowsProduct(), log.get());
  ASSERT_EQ(win.size(), 1u);
  const ScannerInfo& s = win[0];
  EXPECT_EQ(s.Name, "Windows WIA Сканер");
  EXPECT_EQ(s.Model, "Windows WIA Сканер");
  EXPECT_EQ(s.IP, "USB / Локальный");
  EXPECT_EQ(s.ID, "wia_" + sanitizeID(entries[0].ID));
  // Braces, hyphen, backslash and # each become one underscore. The opening brace follows wia_
  // directly, which gives the first double underscore, and the closing brace with the backslash
  // gives the second.
  EXPECT_EQ(s.ID, "wia__6BDD1FC6_810F__0001_x");
  EXPECT_EQ(s.Icon, "usb");
  EXPECT_EQ(s.PreferredProtocol, "wia");
  EXPECT_EQ(s.StatusText, "Готов (Windows WIA)");
  EXPECT_EQ(s.DiscoverySource, "Windows WIA (USB/Локальный)");
  EXPECT_TRUE(s.HasWIA && s.SupportsPlaten && s.SupportsADF && s.Online);
  EXPECT_GT(s.LastCheckedUnix, 0);
  ASSERT_EQ(log->Lines().size(), 1u);
  EXPECT_NE(log->Lines()[0].find("[WIA] Обнаружен локальный WIA сканер: Windows WIA Сканер ({6BDD1FC6-810F}\\0001#x)"),
            std::string::npos);
  // The same entry without a logger: nothing is logged, and the wording is now SANE's.
  auto sane = wiaProfilesFrom(entries, wiaSaneProduct(), nullptr);
  EXPECT_EQ(sane[0].Name, "SANE Сканер");
  EXPECT_EQ(sane[0].StatusText, "Готов (SANE)");
}

TEST(WIAListing, ProfileIdentifiersKeepDevicesApart) {
  // Identifiers short enough to survive sanitising whole keep the plain form.
  EXPECT_EQ(wiaProfileID("test:0"), "wia_test_0");
  EXPECT_EQ(wiaProfileID(std::string(36, 'a')), "wia_" + std::string(36, 'a'));
  // Real WIA identifiers share their first 38 characters, the class GUID.
  const std::string a = "{6BDD1FC6-810F-11D0-BEC7-08002BE2092F}\\0000";
  // The two differ in their last digit, beyond the 36 characters that sanitizeID keeps. Sanitising
  // alone would therefore give two devices one profile identifier.
  const std::string b = "{6BDD1FC6-810F-11D0-BEC7-08002BE2092F}\\0001";
  EXPECT_EQ(sanitizeID(a), sanitizeID(b));
  auto profiles = wiaProfilesFrom({{a, "Canon LiDE 300", "Canon"}, {b, "Epson V39", "Epson"}}, wiaWindowsProduct(),
                                  nullptr);
  ASSERT_EQ(profiles.size(), 2u);
  EXPECT_NE(profiles[0].ID, profiles[1].ID);
  EXPECT_EQ(profiles[0].ID, wiaProfileID(a));  // the same device gets the same identifier each time
  EXPECT_EQ(profiles[0].ID.rfind("wia__6BDD1FC6_810F_11D0_BEC7_08_", 0), 0u) << profiles[0].ID;
  // The prefix wia_ has 4 characters, followed by 27 of the sanitised identifier, an underscore
  // and 8 more that tell devices apart: 40 in all, as long as the longest plain form with 4 + 36.
  EXPECT_EQ(profiles[0].ID.size(), 40u);
}

TEST(WIAPages, DeliveredInOrderSkippingSmallFiles) {
  TempDir d;
  // The files are written out of order and with sizes on both sides of the limit: 100 bytes are
  // delivered, 99 are not. The .part file and the one without the page_ prefix are ignored
  // although they are large enough.
  writeFile(d / "page_003.jpg", std::string(100, 'c'));
  writeFile(d / "page_001.jpg", std::string(500, 'a'));
  writeFile(d / "page_002.jpg", std::string(99, 'b'));
  writeFile(d / "page_004.jpg.part", std::string(500, 'd'));
  writeFile(d / "other.jpg", std::string(500, 'e'));
  std::vector<ScannedPage> pages;
  ProgressCallbacks cb;
  cb.OnPage = [&](ScannedPage p) {
    pages.push_back(std::move(p));
    return core::OK();
  };
  auto r = deliverWIAPages(d.path(), 150, cb, wiaSaneProduct());
  EXPECT_FALSE(r.Err);
  EXPECT_EQ(r.Pages, 2);
  ASSERT_EQ(pages.size(), 2u);
  EXPECT_EQ(pages[0].Data[0], 'a');
  EXPECT_EQ(pages[1].Data[0], 'c');
  // Pages are numbered as they are delivered, so page_003.jpg becomes page 2 once page_002.jpg has
  // been skipped.
  EXPECT_EQ(pages[1].PageNumber, 2);
  EXPECT_EQ(pages[1].DPI, 150);
  EXPECT_EQ(pages[1].UsedProtocol, "wia");
  EXPECT_EQ(pages[1].MimeType, "image/jpeg");

  TempDir empty;
  // A folder without pages is an error, not a success with a count of 0.
  auto none = deliverWIAPages(empty.path(), 150, cb, wiaWindowsProduct());
  ASSERT_TRUE(none.Err);
  EXPECT_EQ(none.Err->Message(), "Windows WIA не вернул изображений");

  int calls = 0;
  cb.OnPage = [&](ScannedPage) -> core::Status {
    ++calls;
    return core::Error("нет места");
  };
  // A refused page ends the delivery, so there is one call for two usable files. That page is
  // still in the count, which is why Pages is 1 and not 0.
  auto failed = deliverWIAPages(d.path(), 150, cb, wiaSaneProduct());
  EXPECT_EQ(failed.Pages, 1);
  EXPECT_EQ(calls, 1);
  ASSERT_TRUE(failed.Err);
  EXPECT_EQ(failed.Err->Message(), "нет места");
}

TEST(WIAPages, TempFolderIsRemovedWithItsContent) {
  fs::path p;
  {
    // The folder belongs to f and goes when the inner block ends; p stays outside to look for it
    // afterwards. The file and the subfolder matter because removing a directory that is not empty
    // needs a recursive delete.
    auto f = wiaTempFolder::Create();
    ASSERT_TRUE(f.ok());
    p = f->Path();
    EXPECT_EQ(p.filename().string().rfind("pelorix-wia-", 0), 0u);
    EXPECT_TRUE(fs::is_directory(p));
    writeFile(p / "page_001.jpg", "x");
    fs::create_directories(p / "sub");
  }
  EXPECT_FALSE(fs::exists(p));
}

TEST(WIAText, RunErrorShape) {
  // The program's output is trimmed of blanks and line ends, and the process error follows in
  // brackets.
  EXPECT_EQ(wiaRunError(wiaWindowsProduct(), "  WIA scanner not found\r\n", core::Error("exit status 1")),
            "ошибка Windows WIA: WIA scanner not found (exit status 1)");
  EXPECT_EQ(wiaScanStatus(wiaWindowsProduct(), "platen"), "Сканирование с планшета (Windows WIA)...");
  EXPECT_EQ(wiaScanStatus(wiaSaneProduct(), "adf"), "Сканирование из АПД (SANE)...");
}

TEST(SaneChoices, SourceAndModeFromTheDeviceOptions) {
  // The choices are split at each bar, and the value in brackets at the end is the current one.
  // Brackets may also be part of a choice, as in 24bit Color[Fast], so only the last group, set
  // apart by a blank, is cut off.
  saneChoices brother = parseSaneChoices(
      "Options specific to device `brother4:net1;dev0':\n"
      "  Mode:\n"
      "    --mode Black & White|Gray[Error Diffusion]|True Gray|24bit Color[Fast] [24bit Color]\n"
      "    --resolution 100|150|200|300|400|600|1200dpi [200]\n"
      "    --source FlatBed|Automatic Document Feeder(left aligned)|Automatic Document Feeder(centrally "
      "aligned)|Automatic Document Feeder(left aligned,Duplex) [Automatic Document Feeder(left aligned)]\n");
  saneChoices flatbedOnly = parseSaneChoices("    --mode Lineart|Gray|Color [Color]\n    --source Flatbed\n");
  saneChoices unknown;  // the options could not be read
  ASSERT_TRUE(brother.Known);
  EXPECT_EQ(brother.Sources.size(), 4u);
  EXPECT_EQ(flatbedOnly.Modes, (std::vector<std::string>{"Lineart", "Gray", "Color"}));

  // The result is the device's own spelling, FlatBed on one and Flatbed on the other, since the
  // backend expects its own words. Known options without a feeder refuse the scan. With unknown
  // options a feeder scan falls back on a common SANE name, and a platen scan names no source at
  // all.
  struct Case {
    const saneChoices* c;
    std::string source;
    bool ok;
    std::string want;
  } sources[] = {
      {&brother, "platen", true, "FlatBed"},
      {&brother, "adf", true, "Automatic Document Feeder(left aligned)"},
      {&brother, "adf_duplex", true, "Automatic Document Feeder(left aligned,Duplex)"},
      {&flatbedOnly, "platen", true, "Flatbed"},
      {&flatbedOnly, "adf", false, ""},
      {&flatbedOnly, "adf_duplex", false, ""},
      {&unknown, "platen", true, ""},
      {&unknown, "adf", true, "Automatic Document Feeder"},
  };
  for (const auto& c : sources) {
    ScanSettings s;
    s.Source = c.source;
    Normalize(s);
    std::string got;
    EXPECT_EQ(chooseSaneSource(*c.c, wiaParamsFor(ScannerInfo{}, s, "/tmp"), got), c.ok) << c.source;
    EXPECT_EQ(got, c.want) << c.source;
  }
  EXPECT_EQ(chooseSaneMode(brother, 1), "24bit Color[Fast]");
  EXPECT_EQ(chooseSaneMode(brother, 2), "Gray[Error Diffusion]");
  EXPECT_EQ(chooseSaneMode(flatbedOnly, 4), "Lineart");
  // With no line-art mode on offer, black and white is scanned in grey; the test with the Grid
  // picture below checks that such a page still comes out in two tones.
  EXPECT_EQ(chooseSaneMode(parseSaneChoices("--mode Gray|Color [Gray]"), 4), "Gray");
  EXPECT_EQ(chooseSaneMode(unknown, 2), "Gray");
}

// ---- the POSIX implementation over SANE's test backend

class SaneTest : public ::testing::Test {
 protected:
  // The old values are saved before the new ones are set, so that TearDown can bring them back.
  void SetUp() override {
    conf_ = root_ / "sane.d";
    tmp_ = root_ / "tmp";
    fs::create_directories(conf_);
    fs::create_directories(tmp_);
    // SANE reads here which backends to load, one on each line; a test that rewrites the file
    // changes what gets listed.
    writeFile(conf_ / "dll.conf", "test\n");
    // Never the machine's own configuration: only the test backend, on its own folders.
    saved_ = {save("SANE_CONFIG_DIR"), save("TMPDIR")};
    ::setenv("SANE_CONFIG_DIR", conf_.c_str(), 1);
    ::setenv("TMPDIR", tmp_.c_str(), 1);
  }
  // The folders go with the fixture: later tests must not see a TMPDIR that no longer exists.
  void TearDown() override {
    for (const auto& [name, value] : saved_) {
      if (value) ::setenv(name.c_str(), value->c_str(), 1);
      else ::unsetenv(name.c_str());
    }
  }
  // The value is copied at once, because a later setenv may make the pointer from getenv invalid.
  // An unset variable is kept as nullopt and removed again afterwards, which differs from setting
  // it to an empty string.
  static std::pair<std::string, std::optional<std::string>> save(const char* name) {
    const char* v = std::getenv(name);
    return {name, v ? std::optional<std::string>(v) : std::nullopt};
  }
  // The running processes that carry this test's SANE configuration and `arg` on their command line.
  std::vector<std::string> ourScanimages(const std::string& arg) const { return ourProcesses("scanimage", arg); }
  // Looks through /proc for processes whose environment holds this test's SANE_CONFIG_DIR. Child
  // processes inherit that variable, so programs started by the test are found, and a scanimage
  // run by somebody else is not. An empty arg matches any command line.
  std::vector<std::string> ourProcesses(const std::string& program, const std::string& arg = "") const {
    auto slurp = [](const fs::path& p) {
      std::ifstream f(p, std::ios::binary);
      return std::string((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
    };
    std::vector<std::string> out;
    std::error_code ec;
    // Processes may end while the directory is being read. The error-code forms stop the loop
    // instead of throwing, and a file that cannot be opened reads as empty text, which fails the
    // match below.
    for (fs::directory_iterator it("/proc", ec), end; !ec && it != end; it.increment(ec)) {
      std::string env = slurp(it->path() / "environ");
      // Entries in environ end with a NUL byte. With it in the search text the whole value must
      // match, not just the start of a longer path.
      if (env.find("SANE_CONFIG_DIR=" + conf_.string() + '\0') == std::string::npos) continue;
      std::string cmd = slurp(it->path() / "cmdline");
      if (cmd.find(program) != std::string::npos && cmd.find(arg) != std::string::npos) out.push_back(cmd);
    }
    return out;
  }
  // Left-over children of a stand-in scanimage ("sleep" with this test's configuration).
  std::vector<std::string> ourSleeps() const { return ourProcesses("sleep"); }
  // Puts a stand-in scanimage (a shell script) first on PATH.
  void fakeScanimage(const std::string& script) {
    fs::path bin = root_ / "bin";
    fs::create_directories(bin);
    writeFile(bin / "scanimage", script);
    // Without the execute bit the script could not be started as scanimage.
    fs::permissions(bin / "scanimage", fs::perms::owner_all);
    // The old PATH stays behind the new folder, because the scripts themselves call programs such
    // as head and sleep.
    std::string path = bin.string() + ":" + (std::getenv("PATH") ? std::getenv("PATH") : "");
    saved_.push_back(save("PATH"));
    ::setenv("PATH", path.c_str(), 1);
  }
  // Slows down reading in the test backend, so that a scan lasts long enough to be cancelled
  // halfway.
  void slowBackend() { writeFile(conf_ / "test.conf", "read-delay true\nread-delay-duration 20000\n"); }

  struct Outcome {
    ScanResult res;
    std::vector<ScannedPage> pages;
    std::vector<std::string> statuses;
  };
  // Runs one scan without a logger and hands the settings on as given, without calling Normalize.
  // The callbacks write into the local r, so they are of use only while ScanWIA is running.
  Outcome scan(ScanSettings s, std::string id = "test:0", core::Context ctx = core::Context::Background()) {
    Outcome r;
    ScannerInfo info;
    info.WIADeviceID = std::move(id);
    ProgressCallbacks cb;
    cb.OnStatus = [&](const std::string& t) { r.statuses.push_back(t); };
    cb.OnPage = [&](ScannedPage p) {
      r.pages.push_back(std::move(p));
      return core::OK();
    };
    r.res = ScanWIA(ctx, info, cb, nullptr, s);
    return r;
  }
  // 75 dpi is the lowest resolution Normalize accepts and keeps the pictures small.
  static ScanSettings settings(std::string source, int maxPages = 0, std::string color = "color") {
    ScanSettings s;
    s.Source = std::move(source);
    s.MaxPages = maxPages;
    s.ColorMode = std::move(color);
    s.DPI = 75;
    return s;
  }

  TempDir root_;
  fs::path conf_, tmp_;
  std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

TEST_F(SaneTest, ListsTestBackendDevices) {
  auto log = NewLogger(10);
  auto list = DiscoverLocalWIAScanners(core::Context::Background(), log.get());
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(list[0].WIADeviceID, "test:0");
  EXPECT_EQ(list[0].ID, "wia_test_0");
  // Vendor and model, joined by a blank, make up the name.
  EXPECT_EQ(list[0].Name, "Noname frontend-tester");
  EXPECT_EQ(list[0].Manufacturer, "Noname");
  EXPECT_EQ(list[0].StatusText, "Готов (SANE)");
  EXPECT_EQ(list[0].PreferredProtocol, "wia");
  EXPECT_EQ(list[1].ID, "wia_test_1");
  EXPECT_EQ(log->Lines().size(), 2u);

  // A configuration with no backend lists nothing.
  writeFile(conf_ / "dll.conf", "\n");
  EXPECT_TRUE(DiscoverLocalWIAScanners(core::Context::Background(), nullptr).empty());
}

TEST_F(SaneTest, AHangingListingEndsEmptyAtItsLimit) {
  // Prints one complete device line and then hangs. Because of exec, sleep takes the place of the
  // shell, so ending the started process ends the sleep as well.
  fakeScanimage("#!/bin/sh\necho 'test:0\tNoname\tfrontend-tester\tvirtual device'\nexec sleep 60\n");
  auto start = std::chrono::steady_clock::now();
  auto list = DiscoverLocalWIAScanners(core::Context::Background(), nullptr);
  auto took = std::chrono::steady_clock::now() - start;
  EXPECT_TRUE(list.empty());  // a listing cut off by its limit counts as none
  // The limit is about 5 seconds: the listing must neither give up early nor run much past it. The
  // lower bound leaves a tenth of a second for timer differences.
  EXPECT_GE(took, 4900ms);
  EXPECT_LT(took, 8s);
  EXPECT_TRUE(ourScanimages("").empty() && ourSleeps().empty());
}

TEST_F(SaneTest, ManagerScansADiscoveredLocalScanner) {
  // Goes the whole way from listing to pages through Manager. The profile is used just as
  // discovery made it, so the identifier and preferred protocol set there have to be enough to
  // reach the right scan code.
  auto list = DiscoverLocalWIAScanners(core::Context::Background(), nullptr);
  ASSERT_FALSE(list.empty());
  Manager mgr;
  std::vector<ScannedPage> pages;
  ProgressCallbacks cb;
  cb.OnPage = [&](ScannedPage p) {
    pages.push_back(std::move(p));
    return core::OK();
  };
  auto r = mgr.Scan(core::Context::Background(), list[0], settings("adf", 2), cb);
  ASSERT_FALSE(r.Err) << r.Err->Message();
  EXPECT_EQ(r.Pages, 2);
  ASSERT_EQ(pages.size(), 2u);
  EXPECT_EQ(pages[1].UsedProtocol, "wia");
}

TEST_F(SaneTest, FlatbedScanDeliversOnePage) {
  // Five pages are allowed, but the platen gives one.
  auto r = scan(settings("platen", 5));
  ASSERT_FALSE(r.res.Err) << r.res.Err->Message();
  EXPECT_EQ(r.res.Pages, 1);
  ASSERT_EQ(r.pages.size(), 1u);
  // FF D8 starts a JPEG. The cast is needed because char may be signed, and the byte would then
  // compare as -1.
  EXPECT_EQ(static_cast<uint8_t>(r.pages[0].Data[0]), 0xFF);
  EXPECT_EQ(static_cast<uint8_t>(r.pages[0].Data[1]), 0xD8);
  EXPECT_EQ(r.pages[0].DPI, 75);
  EXPECT_EQ(r.pages[0].UsedProtocol, "wia");
  EXPECT_EQ(r.statuses, std::vector<std::string>{"Сканирование с планшета (SANE)..."});
  EXPECT_TRUE(wiaFolders(tmp_).empty());
}

TEST_F(SaneTest, FeederBatchHonoursThePageLimitAndTheEmptyFeeder) {
  auto three = scan(settings("adf", 3, "grayscale"));
  ASSERT_FALSE(three.res.Err) << three.res.Err->Message();
  EXPECT_EQ(three.res.Pages, 3);
  ASSERT_EQ(three.pages.size(), 3u);
  EXPECT_EQ(three.pages[2].PageNumber, 3);
  EXPECT_EQ(three.statuses, std::vector<std::string>{"Сканирование из АПД (SANE)..."});
  // A MaxPages of 0 becomes a limit of 100, so what ends this batch is the feeder running empty
  // after its tenth sheet; that end is not an error.
  auto all = scan(settings("adf", 0));  // the test feeder holds 10 sheets
  ASSERT_FALSE(all.res.Err) << all.res.Err->Message();
  EXPECT_EQ(all.res.Pages, 10);
  // No duplex source on this device: a document of fronts only is refused, not made.
  auto duplex = scan(settings("adf_duplex", 2, "bw"));
  ASSERT_TRUE(duplex.res.Err);
  EXPECT_EQ(duplex.res.Err->Message(),
            "сканер не умеет сканировать обе стороны листа (дуплекс): выберите источник «АПД» для одной стороны");
  EXPECT_EQ(duplex.res.Pages, 0);
  EXPECT_TRUE(wiaFolders(tmp_).empty());
}

TEST_F(SaneTest, FailuresCarryTheProgramOutput) {
  auto none = scan(settings("platen"), "");
  ASSERT_TRUE(none.res.Err);
  EXPECT_EQ(none.res.Err->Message(), "не указан WIADeviceID");

  // The identifier reaches the program as one argument, quotes and all.
  const std::string hostile = "test:9'; touch pwned; '$(id)";
  auto bad = scan(settings("platen"), hostile);
  ASSERT_TRUE(bad.res.Err);
  const std::string& msg = bad.res.Err->Message();
  EXPECT_EQ(msg.rfind("ошибка SANE: ", 0), 0u) << msg;
  EXPECT_NE(msg.find(hostile), std::string::npos) << msg;
  EXPECT_NE(msg.find("(exit status "), std::string::npos) << msg;
  // A shell would have run the touch command and left this file in the working folder. Together
  // with the unchanged text in the message, its absence shows that the identifier was not
  // interpreted.
  EXPECT_FALSE(fs::exists("pwned"));
  EXPECT_TRUE(bad.pages.empty());
  EXPECT_TRUE(wiaFolders(tmp_).empty());
}

// A stand-in scanimage that feeds `sheets` pages (and a cut-off one) and then stops with SANE
// status `status`, the way a jammed or emptied feeder ends a batch.
TEST_F(SaneTest, FeederStoppingAfterItsFirstSheetKeepsThePages) {
  // The option query is answered first and leaves at once. A batch call then writes SHEETS files
  // of 200 bytes and a .part file, puts WHY on the error output and exits with STATUS. These
  // values come from the environment, which the script inherits from the test.
  fakeScanimage(R"SH(#!/bin/sh
for a in "$@"; do
  case "$a" in
  --all-options) echo '    --source Flatbed|ADF [Flatbed]'; exit 0 ;;
  --batch=*) fmt=${a#--batch=} ;;
  esac
done
i=1
while [ "$i" -le "$SHEETS" ]; do
  head -c 200 /dev/zero > "$(printf "$fmt" "$i")"
  i=$((i + 1))
done
head -c 50 /dev/zero > "$(printf "$fmt" "$i").part"
echo "scanimage: sane_read: $WHY" >&2
exit "$STATUS"
)SH");

  // Two sheets before the jam make a success with 2 pages, and the reason goes to the log.
  // Stopping with no sheet at all is an error that carries the same kind of text to the caller.
  struct Case {
    int sheets, status;
    const char* why;
    int pages;  // -1: an error
  } cases[] = {{2, 6, "Document feeder jammed", 2}, {0, 7, "Document feeder out of documents", -1}};
  for (const auto& c : cases) {
    ::setenv("SHEETS", std::to_string(c.sheets).c_str(), 1);
    ::setenv("STATUS", std::to_string(c.status).c_str(), 1);
    ::setenv("WHY", c.why, 1);
    auto log = NewLogger(10);
    Outcome r;
    ScannerInfo info;
    info.WIADeviceID = "fake:0";
    ProgressCallbacks cb;
    cb.OnPage = [&](ScannedPage p) {
      r.pages.push_back(std::move(p));
      return core::OK();
    };
    r.res = ScanWIA(core::Context::Background(), info, cb, log.get(), settings("adf"));
    if (c.pages < 0) {
      ASSERT_TRUE(r.res.Err);
      EXPECT_EQ(r.res.Err->Message(),
                std::string("ошибка SANE: scanimage: sane_read: ") + c.why + " (exit status 7)");
      EXPECT_TRUE(r.pages.empty());
    } else {
      ASSERT_FALSE(r.res.Err) << r.res.Err->Message();
      EXPECT_EQ(r.res.Pages, c.pages);
      EXPECT_EQ(r.pages.size(), static_cast<size_t>(c.pages));
      ASSERT_EQ(log->Lines().size(), 1u);
      EXPECT_NE(log->Lines()[0].find(c.why), std::string::npos) << log->Lines()[0];
    }
    EXPECT_TRUE(wiaFolders(tmp_).empty());
  }
  // These three are not in saved_, so TearDown would leave them set.
  for (const char* v : {"SHEETS", "STATUS", "WHY"}) ::unsetenv(v);
}

TEST_F(SaneTest, CancellingASlowScanKillsItAndRemovesTheFolder) {
  slowBackend();
  // Shared by the scan in this thread, which blocks until it ends, and by the canceller thread
  // that stops it.
  auto ctx = core::Context::Background().WithCancel();
  std::chrono::steady_clock::time_point cancelledAt;
  bool sawScan = false;
  std::thread canceller([&] {
    // Cancel once the scan itself (not the option query before it) is running.
    auto deadline = std::chrono::steady_clock::now() + 20s;
    // Only the scan proper has --output-file= on its command line. If it never shows up, the
    // deadline ends the wait and the context is cancelled all the same, so the scan call does not
    // hang.
    while (!(sawScan = !ourScanimages("--output-file=").empty()) && std::chrono::steady_clock::now() < deadline)
      std::this_thread::sleep_for(5ms);
    cancelledAt = std::chrono::steady_clock::now();
    ctx.Cancel();
  });
  ScanSettings s = settings("platen");
  // A larger picture than at 75 dpi, which helps to keep the scan running until the cancel
  // arrives.
  s.DPI = 300;
  auto r = scan(s, "test:0", ctx);
  auto returned = std::chrono::steady_clock::now();
  // sawScan and cancelledAt are plain variables written by the other thread. The join has to come
  // before they are read.
  canceller.join();
  ASSERT_TRUE(sawScan) << "scanimage never started";
  EXPECT_LT(returned - cancelledAt, 2s);
  ASSERT_TRUE(r.res.Err);
  EXPECT_EQ(r.res.Err->Message().rfind("ошибка SANE: ", 0), 0u) << r.res.Err->Message();
  EXPECT_NE(r.res.Err->Message().find("(signal: killed)"), std::string::npos) << r.res.Err->Message();
  // The text names the kill signal, yet the error must still count as a cancellation, so that
  // callers can tell it from a failure of the device.
  EXPECT_TRUE(r.res.Err->Is(core::ErrorKind::Canceled));
  EXPECT_TRUE(r.pages.empty());
  EXPECT_TRUE(wiaFolders(tmp_).empty());
  EXPECT_TRUE(ourScanimages("").empty());
}

// ---- the backend's own options decide (SANE's test backend, configured through test.conf)

namespace {
// Reports a page that does not parse as a test failure and returns an empty header, so callers can
// go on to their size checks without touching an empty optional.
imgproc::JPEGHeader headerOf(const ScannedPage& p) {
  auto h = imgproc::readJPEGHeader(p.Data);
  EXPECT_TRUE(h) << "page is no JPEG";
  return h ? *h : imgproc::JPEGHeader{};
}
}  // namespace

TEST_F(SaneTest, OptionsOfTheTestBackendAreRead) {
  core::ProcessOptions o;
  // Calls scanimage directly, so the parser is tried on the program's real output. A change in how
  // the options are printed shows up here, apart from any scan.
  o.Argv = {"scanimage", "--device-name=test:0", "--all-options"};
  o.Timeout = std::chrono::seconds(20);
  auto r = core::RunProcess(core::Context::Background(), o);
  ASSERT_FALSE(r.Err) << r.Err->Message();
  saneChoices c = parseSaneChoices(r.Stdout);
  EXPECT_EQ(c.Modes, (std::vector<std::string>{"Gray", "Color"}));
  EXPECT_EQ(c.Sources, (std::vector<std::string>{"Flatbed", "Automatic Document Feeder"}));
  // The backend states a range and not a list, so the list stays empty and minimum, maximum and
  // step are filled instead.
  EXPECT_TRUE(c.Resolutions.empty());
  EXPECT_EQ(c.ResolutionMin, 1);
  EXPECT_EQ(c.ResolutionMax, 1200);
  EXPECT_EQ(c.ResolutionStep, 1);
  EXPECT_DOUBLE_EQ(c.MaxWidthMM, 200);
  EXPECT_DOUBLE_EQ(c.MaxHeightMM, 200);
}

TEST_F(SaneTest, DiscoveredProfileOffersWhatTheBackendOffers) {
  writeFile(conf_ / "test.conf", "resolution_min 75.0\nresolution_max 600.0\nresolution_quant 75.0\n");
  auto list = DiscoverLocalWIAScanners(core::Context::Background(), nullptr);
  ASSERT_FALSE(list.empty());
  const ScannerInfo& s = list[0];
  // The backend accepts multiples of 75 up to 600, but only common resolutions on that grid are
  // offered: 225 is valid yet left out, and 100 and 200 are not multiples of 75.
  EXPECT_EQ(s.SupportedDPIs, (std::vector<int>{75, 150, 300, 600}));
  EXPECT_TRUE(s.SupportsPlaten);
  EXPECT_TRUE(s.SupportsADF);
  EXPECT_FALSE(s.SupportsDuplex);
  EXPECT_EQ(s.MaxPlatenWidth1000, 7874);  // 200 mm
  EXPECT_EQ(s.MaxPlatenHeight1000, 7874);
}

// pixma and others round a resolution they lack ("rounded value of resolution from 100 to 75");
// the page records the resolution it was scanned at, and A4 is cut to the 200 mm the backend has.
TEST_F(SaneTest, ResolutionTheBackendUsesIsRecordedAndThePaperIsTheArea) {
  writeFile(conf_ / "test.conf", "resolution_min 75.0\nresolution_max 600.0\nresolution_quant 75.0\n");
  auto st = settings("platen");
  // On a grid of 75 the neighbours of 100 are 75 and 150, and 75 is nearer. The picture must agree
  // with it: 200 / 25.4 * 75 is about 590 pixels, where 100 dpi would give 787.
  st.DPI = 100;
  st.PaperSize = "a4";
  auto r = scan(st);
  ASSERT_FALSE(r.res.Err) << r.res.Err->Message();
  ASSERT_EQ(r.pages.size(), 1u);
  EXPECT_EQ(r.pages[0].DPI, 75);
  auto h = headerOf(r.pages[0]);
  EXPECT_NEAR(h.Width, 590, 2);  // 200 mm at 75 dpi
  EXPECT_NEAR(h.Height, 590, 2);

  auto a5 = settings("platen");
  a5.PaperSize = "a5";  // 148 x 210 mm: the height is cut to 200 mm
  auto r5 = scan(a5);
  ASSERT_FALSE(r5.res.Err) << r5.res.Err->Message();
  auto h5 = headerOf(r5.pages.at(0));
  EXPECT_NEAR(h5.Width, 437, 2);  // 148 mm at 75 dpi
  EXPECT_NEAR(h5.Height, 590, 2);
}

// When the options cannot be read, scanimage's own note of the rounding is what counts.
TEST_F(SaneTest, RoundingNoteOfScanimageIsRecorded) {
  // The option query fails, so nothing is known of the resolutions, and the note on the error
  // output is the one sign that 75 was used. The page is 300 zero bytes, which are delivered
  // although they are no JPEG.
  fakeScanimage(R"SH(#!/bin/sh
for a in "$@"; do
  case "$a" in
  --all-options) exit 1 ;;
  --output-file=*) out=${a#--output-file=} ;;
  esac
done
head -c 300 /dev/zero > "$out"
echo "scanimage: rounded value of resolution from 100 to 75" >&2
exit 0
)SH");
  auto st = settings("platen");
  st.DPI = 100;
  auto r = scan(st, "fake:0");
  ASSERT_FALSE(r.res.Err) << r.res.Err->Message();
  ASSERT_EQ(r.pages.size(), 1u);
  EXPECT_EQ(r.pages[0].DPI, 75);
}

TEST_F(SaneTest, BlackAndWhiteOnABackendWithoutLineArtIsThresholdedGrey) {
  // The test backend offers grey and colour but no line art, so this request goes through the grey
  // fallback. The Grid picture has black and white fields, and both tones must still be there at
  // the end.
  writeFile(conf_ / "test.conf", "test-picture \"Grid\"\n");
  auto r = scan(settings("platen", 0, "bw"));
  ASSERT_FALSE(r.res.Err) << r.res.Err->Message();
  ASSERT_EQ(r.pages.size(), 1u);
  auto img = imgproc::decodeJPEG(r.pages[0].Data);
  ASSERT_TRUE(img);
  EXPECT_EQ(img->Channels, 1);
  size_t dark = 0, light = 0, mid = 0;
  // The conditional selects the counter itself, which is then raised. Thresholded pixels lie near
  // 0 or 255, but JPEG compression blurs the edges a little, so up to 5 percent may fall from 40
  // to 215.
  for (uint8_t p : img->Pixels) (p < 40 ? dark : p > 215 ? light : mid)++;
  EXPECT_GT(dark, 0u);
  EXPECT_GT(light, 0u);
  EXPECT_LT(double(mid) / double(img->Pixels.size()), 0.05);
}

TEST(SaneChoices, ResolutionsAndAreaFromListsAndRanges) {
  saneChoices pixma = parseSaneChoices(
      "    --resolution 75|150|300|600|1200dpi [75]\n    -x 0..216.069mm [216.069]\n    -y 0..297.011mm [297.011]\n");
  EXPECT_EQ(pixma.Resolutions, (std::vector<int>{75, 150, 300, 600, 1200}));
  // 100 is 25 away from 75 and 50 away from 150. By the same rule 250 goes to 300, and 2400 ends
  // at the largest value, 1200.
  EXPECT_EQ(chooseSaneResolution(pixma, 100), 75);
  EXPECT_EQ(chooseSaneResolution(pixma, 250), 300);
  EXPECT_EQ(chooseSaneResolution(pixma, 2400), 1200);
  EXPECT_EQ(saneOfferedResolutions(pixma), (std::vector<int>{75, 150, 300, 600, 1200}));
  // Legal paper is 216 mm wide here, which fits within 216.069 and stays, while its length is cut
  // to the 297.011 mm of the device. The auto size takes the whole area.
  auto [w, h] = saneScanArea(pixma, "legal");
  EXPECT_DOUBLE_EQ(w, 216);
  EXPECT_DOUBLE_EQ(h, 297.011);
  auto [aw, ah] = saneScanArea(pixma, "auto");
  EXPECT_DOUBLE_EQ(aw, 216.069);
  EXPECT_DOUBLE_EQ(ah, 297.011);

  saneChoices range = parseSaneChoices("    --resolution 50..600dpi (in steps of 50) [100]\n");
  // 75 is as far from 50 as from 100, and the tie goes up. Values outside the range move to its
  // nearer end, so 30 gives 50 and 1200 gives 600.
  EXPECT_EQ(chooseSaneResolution(range, 75), 100);  // on the grid 50, 100, 150...
  EXPECT_EQ(chooseSaneResolution(range, 30), 50);
  EXPECT_EQ(chooseSaneResolution(range, 1200), 600);
  EXPECT_EQ(saneOfferedResolutions(range), (std::vector<int>{100, 150, 200, 300, 400, 600}));
  saneChoices none = parseSaneChoices("    --mode Color [Color]\n");
  // With no resolutions stated, the wish is passed through as it is.
  EXPECT_EQ(chooseSaneResolution(none, 300), 300);
  // Without a stated area the width is 0, not that of A4.
  EXPECT_EQ(saneScanArea(none, "a4").first, 0);
}
