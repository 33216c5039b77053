// Local scanners on POSIX systems, through SANE's scanimage: the same operations, profile
// fields and page files as the Windows WIA scripts, run without a shell.
#include "core/subprocess.h"
#include "core/text.h"
#include "protocol/color_plan.h"
#include "protocol/wia.h"

#include "core/path.h"

#include <fmt/ranges.h>

#include <chrono>
#include <cmath>
#include <cstdlib>

namespace pelorix::protocol {

using namespace std::chrono_literals;

// Built on the first call and kept until the program ends, so callers such as ScanWIA can hold the
// reference.
const wiaProduct& wiaPlatformProduct() {
  static const wiaProduct p = wiaSaneProduct();
  return p;
}

namespace {

constexpr auto kListLimit = 5s;
// A scan may wait longer for the option list than discovery does: discovery asks its devices one
// after another, so its limit counts once per device.
constexpr auto kOptionsLimit = 20s;
constexpr auto kDiscoveryOptionsLimit = 5s;
constexpr std::string_view kProgram = "scanimage";

// True when a batch left at least one finished page. The suffix test passes over a cut-off
// "page_002.jpg.part", and a folder that cannot be read sets ec, which ends the loop and counts as
// no page.
bool hasPageFile(const std::filesystem::path& folder) {
  std::error_code ec;
  for (std::filesystem::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
    std::string name = core::FileNameOf(it->path());
    if (core::HasPrefix(name, "page_") && core::HasSuffix(name, ".jpg")) return true;
  }
  return false;
}

// "    --source Flatbed|Automatic Document Feeder [Flatbed]" -> {"Flatbed", "Automatic Document Feeder"}
std::vector<std::string> choicesAfter(std::string_view line, std::string_view option) {
  // The caller has already matched the option as the line's prefix. The next character must be a
  // space, so a longer option name that merely starts the same gives no choices.
  std::string_view rest = line.substr(option.size());
  if (rest.empty() || rest[0] != ' ') return {};
  rest = core::TrimSpace(rest);
  if (!rest.empty() && rest.back() == ']') {
    // Only the last bracket group is cut off, the one holding the default; "Flatbed|ADF [Flatbed]"
    // leaves "Flatbed|ADF".
    auto open = rest.rfind(" [");
    if (open != std::string_view::npos) rest = core::TrimSpace(rest.substr(0, open));
  }
  std::vector<std::string> out;
  for (auto& c : core::Split(rest, '|'))
    if (auto t = core::TrimSpace(c); !t.empty()) out.emplace_back(t);
  return out;
}

// "1..1200dpi (in steps of 1) [300]" or "75|150|300dpi [75]": the value part without the
// default, and the step when a range names one.
struct optionValues {
  // Filled for a list of values, with positive numbers only; it stays empty when Range is true.
  std::vector<double> List;
  double Min = 0, Max = 0, Step = 0;
  bool Range = false;
};

// Reads the number at the start and ignores a unit after it, so "300dpi" gives 300. Text without a
// number gives -1, which callers filter out or clamp. The copy is there because strtod needs a
// terminated string.
double leadingNumber(std::string_view s) {
  std::string t(core::TrimSpace(s));
  char* end = nullptr;
  double v = std::strtod(t.c_str(), &end);
  return end == t.c_str() ? -1 : v;
}

// "50..1200dpi (in steps of 10) [300]" loses its default first, then yields Step 10, and the ".."
// splits the rest into Min 50 and Max 1200. "75|150|300dpi [75]" has no "..", so it becomes the
// List 75, 150, 300.
optionValues valuesAfter(std::string_view line, std::string_view option) {
  optionValues v;
  std::string_view rest = line.substr(option.size());
  if (rest.empty() || rest[0] != ' ') return v;
  rest = core::TrimSpace(rest);
  if (!rest.empty() && rest.back() == ']') {
    auto open = rest.rfind(" [");
    if (open != std::string_view::npos) rest = core::TrimSpace(rest.substr(0, open));
  }
  if (auto steps = rest.find("(in steps of "); steps != std::string_view::npos) {
    // 13 is the length of "(in steps of ", so the number starts right there.
    v.Step = leadingNumber(rest.substr(steps + 13));
    rest = core::TrimSpace(rest.substr(0, steps));
  }
  if (auto dots = rest.find(".."); dots != std::string_view::npos) {
    v.Range = true;
    v.Min = leadingNumber(rest.substr(0, dots));
    v.Max = leadingNumber(rest.substr(dots + 2));
    return v;
  }
  // A piece that is a word rather than a number, such as "auto", reads as -1 and is dropped here.
  for (auto& piece : core::Split(rest, '|'))
    if (double d = leadingNumber(piece); d > 0) v.List.push_back(d);
  return v;
}

// The words must stay the same as those chooseSaneMode looks for with intent 4; otherwise ScanWIA
// would reduce pages that were already scanned as line art.
bool isLineart(std::string_view mode) {
  std::string lower = core::ToLowerASCII(mode);
  for (auto w : {"lineart", "binary", "black"})
    if (lower.find(w) != std::string::npos) return true;
  return false;
}

saneChoices readChoices(const core::Context& ctx, const std::string& device,
                        std::chrono::seconds limit = kOptionsLimit) {
  core::ProcessOptions o;
  o.Argv = {std::string(kProgram), "--device-name=" + device, "--all-options"};
  o.Timeout = std::chrono::duration_cast<std::chrono::milliseconds>(limit);
  auto r = core::RunProcess(ctx, o);
  // The empty result has Known false, which makes the choosers fall back to common names and the
  // requested resolution. A run that succeeds gives Known true, even if it lists no options.
  if (r.Err) return {};
  return parseSaneChoices(r.Stdout);
}

// Returns the first entry, in the device's own order, that contains one of the words; the order of
// the words does not matter. Entries are lowered before the search, so the words must be given in
// lower case. Empty means no match.
std::string pick(const std::vector<std::string>& list, std::initializer_list<std::string_view> words,
                 std::string_view exclude = {}) {
  for (const auto& v : list) {
    if (!exclude.empty() && core::ContainsFoldASCII(v, exclude)) continue;
    std::string lower = core::ToLowerASCII(v);
    for (auto w : words)
      if (lower.find(w) != std::string::npos) return v;
  }
  return {};
}

// scanimage's note when the backend did not take a value: "scanimage: rounded value of
// resolution from 100 to 75".
int roundedResolution(std::string_view output) {
  constexpr std::string_view kNote = "rounded value of resolution from ";
  // The search runs from the end, so the last note counts if there are several. The result 0 means
  // that no usable note was found.
  auto at = output.rfind(kNote);
  if (at == std::string_view::npos) return 0;
  std::string_view rest = output.substr(at + kNote.size());
  auto to = rest.find(" to ");
  if (to == std::string_view::npos) return 0;
  double v = leadingNumber(rest.substr(to + 4));
  return v >= 1 ? static_cast<int>(std::lround(v)) : 0;
}

}  // namespace

saneChoices parseSaneChoices(std::string_view allOptions) {
  saneChoices c;
  c.Known = true;
  for (auto& raw : core::Split(allOptions, '\n')) {
    // Option lines are indented in the output, so the prefix tests work on the trimmed line.
    std::string_view line = core::TrimSpace(raw);
    if (core::HasPrefix(line, "--source")) c.Sources = choicesAfter(line, "--source");
    if (core::HasPrefix(line, "--mode")) c.Modes = choicesAfter(line, "--mode");
    // The space in the prefix keeps out longer options that start with the same word. It is not
    // passed on to valuesAfter, which checks for it itself.
    if (core::HasPrefix(line, "--resolution ")) {
      optionValues v = valuesAfter(line, "--resolution");
      c.Resolutions.clear();
      for (double d : v.List) c.Resolutions.push_back(static_cast<int>(std::lround(d)));
      if (v.Range) {
        // Fractional ends are rounded inwards, so that a whole number chosen later never lies
        // outside the device's range.
        c.ResolutionMin = static_cast<int>(std::ceil(v.Min));
        c.ResolutionMax = static_cast<int>(std::floor(v.Max));
        c.ResolutionStep = static_cast<int>(std::lround(v.Step));
      }
    }
    // The clamp turns the -1 of an unreadable number into 0, the value that stands for "no area".
    // "-x 0..215.9mm [215.9]" gives 215.9.
    if (core::HasPrefix(line, "-x ")) c.MaxWidthMM = std::max(0.0, valuesAfter(line, "-x").Max);
    if (core::HasPrefix(line, "-y ")) c.MaxHeightMM = std::max(0.0, valuesAfter(line, "-y").Max);
  }
  return c;
}

int chooseSaneResolution(const saneChoices& c, int dpi) {
  if (!c.Resolutions.empty()) {
    int best = c.Resolutions.front();
    // With 75, 150 and 300 listed, a request for 200 gives 150 (50 away against 100). A request
    // for 225 is 75 away from both 150 and 300, and the higher one wins.
    for (int r : c.Resolutions)
      if (std::abs(r - dpi) < std::abs(best - dpi) || (std::abs(r - dpi) == std::abs(best - dpi) && r > best)) best = r;
    return best;
  }
  if (c.ResolutionMax > 0 && c.ResolutionMax >= c.ResolutionMin) {
    // std::clamp needs its lower bound not above the upper one; the condition above ensures that,
    // also when the minimum is raised to 1.
    int d = std::clamp(dpi, std::max(1, c.ResolutionMin), c.ResolutionMax);
    if (c.ResolutionStep > 1) {
      int base = std::max(1, c.ResolutionMin);
      // Steps count from the minimum, not from zero: with 50..1120 in steps of 100, 300 is 2.5
      // steps up, rounds to 3 and gives 350. A request for 1120 rounds up to 1150, past the
      // maximum, and one step back gives 1050.
      d = base + static_cast<int>(std::lround(double(d - base) / c.ResolutionStep)) * c.ResolutionStep;
      if (d > c.ResolutionMax) d -= c.ResolutionStep;
    }
    return d;
  }
  return dpi;
}

std::vector<int> saneOfferedResolutions(const saneChoices& c) {
  std::vector<int> out;
  auto add = [&](int r) {
    // Values outside 75 to 1200 are not offered even if the device lists them, and a repeated
    // value is entered once.
    if (r >= 75 && r <= 1200 && std::find(out.begin(), out.end(), r) == out.end()) out.push_back(r);
  };
  if (!c.Resolutions.empty()) {
    for (int r : c.Resolutions) add(r);
  } else if (c.ResolutionMax > 0) {
    // A usual value is offered only if chooseSaneResolution would leave it as it is. With 50..1200
    // in steps of 100, 150 stays, but 300 would become 350 and is left out.
    for (int r : {75, 100, 150, 200, 300, 400, 600, 1200})
      if (r >= c.ResolutionMin && r <= c.ResolutionMax && chooseSaneResolution(c, r) == r) add(r);
  }
  std::sort(out.begin(), out.end());
  return out;
}

std::pair<double, double> saneScanArea(const saneChoices& c, const std::string& paper) {
  if (c.MaxWidthMM <= 0 || c.MaxHeightMM <= 0) return {0, 0};
  if (paper == "auto") return {c.MaxWidthMM, c.MaxHeightMM};
  PaperSpec p = GetPaperSpec(paper);
  // Each side is limited separately, so paper longer than the device's area keeps its width and
  // loses only length.
  return {std::min<double>(p.WidthMM, c.MaxWidthMM), std::min<double>(p.HeightMM, c.MaxHeightMM)};
}

std::string chooseSaneMode(const saneChoices& c, int intent) {
  // Without the option list these are guesses at common names, and scanimage itself has to accept
  // or refuse them.
  if (!c.Known) return intent == 1 ? "Color" : intent == 2 ? "Gray" : "Lineart";
  if (intent == 1) return pick(c.Modes, {"color", "colour"});
  // When no line-art mode is found, control falls through to grey. An empty result means that no
  // grey was found either, and ScanWIA then tries colour.
  if (intent == 4)
    if (auto m = pick(c.Modes, {"lineart", "binary", "black"}); !m.empty()) return m;
  return pick(c.Modes, {"gray", "grey"});
}

// The source for the scan; false when a feeder was asked and the device lists none.
bool chooseSaneSource(const saneChoices& c, const wiaScanParams& p, std::string& out) {
  if (!p.UseFeeder) {
    // A device without a recognisable flatbed entry is no error: the empty value leaves out
    // --source.
    out = c.Known ? pick(c.Sources, {"flatbed", "platen", "планшет"}) : "";
    return true;
  }
  if (!c.Known) {
    out = p.UseDuplex ? "ADF Duplex" : "Automatic Document Feeder";
    return true;
  }
  if (p.UseDuplex) {
    // A simplex feeder would make a document of fronts only: that is refused, not guessed.
    out = pick(c.Sources, {"duplex"});
    return !out.empty();
  }
  // "ADF Duplex" also contains "adf", so without the exclusion a one-sided request could end up
  // with the two-sided source.
  out = pick(c.Sources, {"adf", "feeder", "автоподат"}, "duplex");
  return !out.empty();
}

std::vector<ScannerInfo> DiscoverLocalWIAScanners(const core::Context& ctx, Logger* log) {
  core::ProcessOptions o;
  // One line per device with tabs between device name, vendor, model and type; the type is not
  // used below.
  o.Argv = {std::string(kProgram), "--formatted-device-list=%d\t%v\t%m\t%t%n"};
  o.Timeout = std::chrono::duration_cast<std::chrono::milliseconds>(kListLimit);
  auto r = core::RunProcess(ctx, o);
  if (r.Err) return {};
  std::vector<wiaDeviceEntry> entries;
  for (const auto& line : core::Split(r.Stdout, '\n')) {
    auto f = core::Split(line, '\t');
    // Also drops the empty piece after the last line break.
    if (f.size() < 3) continue;
    wiaDeviceEntry e;
    e.ID = std::string(core::TrimSpace(f[0]));
    std::string vendor(core::TrimSpace(f[1])), model(core::TrimSpace(f[2]));
    e.Manufacturer = vendor;
    // The vendor is put in front only if the model does not already start with it: "Acme" with
    // "100" and "Acme" with "Acme 100" both give "Acme 100".
    e.Name = vendor.empty() || core::HasPrefix(core::ToLowerASCII(model), core::ToLowerASCII(vendor)) ? model
                                                                                                     : vendor + " " + model;
    entries.push_back(std::move(e));
  }
  std::vector<ScannerInfo> profiles = wiaProfilesFrom(entries, wiaPlatformProduct(), log);
  // Offer what the backend offers: its resolutions, sources and area, read from its options.
  for (ScannerInfo& s : profiles) {
    // On cancellation the remaining profiles are still returned, with the values wiaProfilesFrom
    // gave them; the same holds for a device whose options cannot be read.
    if (ctx.Done()) break;
    saneChoices c = readChoices(ctx, s.WIADeviceID, kDiscoveryOptionsLimit);
    if (!c.Known) continue;
    if (auto dpis = saneOfferedResolutions(c); !dpis.empty()) s.SupportedDPIs = dpis;
    // Duplex entries are not excluded here, so a device listing only "ADF Duplex" still counts as
    // having a feeder.
    bool feeder = !pick(c.Sources, {"adf", "feeder", "автоподат"}).empty();
    s.SupportsADF = feeder;
    s.SupportsDuplex = !pick(c.Sources, {"duplex"}).empty();
    // A platen is assumed unless the sources name a feeder and no flatbed.
    s.SupportsPlaten = c.Sources.empty() || !pick(c.Sources, {"flatbed", "platen", "планшет"}).empty() || !feeder;
    if (c.MaxWidthMM > 0 && c.MaxHeightMM > 0) {
      // Millimetres become thousandths of an inch, rounded to the nearest: 215.9 mm gives 8500.
      // The options give a single area, so platen and feeder get the same limits.
      int w = static_cast<int>(c.MaxWidthMM * 1000 / 25.4 + 0.5), h = static_cast<int>(c.MaxHeightMM * 1000 / 25.4 + 0.5);
      s.MaxPlatenWidth1000 = s.MaxADFWidth1000 = w;
      s.MaxPlatenHeight1000 = s.MaxADFHeight1000 = h;
    }
  }
  return profiles;
}

ScanResult ScanWIA(const core::Context& ctx, const ScannerInfo& info, const ProgressCallbacks& cb, Logger* log,
                   const ScanSettings& in) {
  const wiaProduct& product = wiaPlatformProduct();
  ScanSettings s = in;
  // wiaParamsFor requires normalised settings, hence the local copy.
  Normalize(s);
  if (info.WIADeviceID.empty()) return {0, core::Error("не указан WIADeviceID")};
  if (cb.OnStatus) cb.OnStatus(wiaScanStatus(product, s.Source));

  // The holder deletes the folder when this function returns, so the pages have to be delivered
  // before that.
  auto folder = wiaTempFolder::Create();
  if (!folder) return {0, folder.error()};
  wiaScanParams p = wiaParamsFor(info, s, core::Utf8FromPath(folder->Path()));

  saneChoices choices = readChoices(ctx, p.DeviceID);
  std::string source;
  // This has to come before chooseSaneSource, which would also refuse the request, but with the
  // general feeder text instead of the advice to scan one side.
  if (choices.Known && p.UseDuplex && !pick(choices.Sources, {"adf", "feeder", "автоподат"}).empty() &&
      pick(choices.Sources, {"duplex"}).empty())
    return {0, core::Error("сканер не умеет сканировать обе стороны листа (дуплекс): выберите источник «АПД» для "
                           "одной стороны")};
  if (!chooseSaneSource(choices, p, source)) {
    core::Error why("источники устройства: " + fmt::format("{}", fmt::join(choices.Sources, ", ")));
    return {0, core::Error(wiaRunError(product, wiaFeederNotSwitched(product), why))};
  }
  std::string mode = chooseSaneMode(choices, p.Intent);
  // A backend without a line-art mode scans black and white in grey, one without grey in
  // colour; the hub reduces the pages.
  ColorPlan plan;
  if (choices.Known && p.Intent == 4 && !isLineart(mode)) plan.Convert = "bw";
  if (choices.Known && mode.empty()) {
    // With only "Color" listed, a text request arrives here with an empty mode and Convert already
    // "bw"; it scans in colour and keeps that conversion. A greyscale request gets its conversion
    // on the next line.
    mode = pick(choices.Modes, {"color", "colour"});
    if (p.Intent == 2) plan.Convert = "grayscale";
  }
  // Backends round a resolution they do not have (pixma: 100 dpi becomes 75); the hub asks for
  // the one the device will use and records that.
  int dpi = chooseSaneResolution(choices, p.DPI);
  auto [areaW, areaH] = saneScanArea(choices, s.PaperSize);

  core::ProcessOptions o;
  o.Argv = {std::string(kProgram), "--device-name=" + p.DeviceID, "--format=jpeg",
            "--resolution=" + std::to_string(dpi)};
  if (!mode.empty()) o.Argv.push_back("--mode=" + mode);
  if (!source.empty()) o.Argv.push_back("--source=" + source);
  // Offsets of zero make the width and height count from the corner of the area. Without a known
  // area the device keeps its own default.
  if (areaW > 0 && areaH > 0) {
    o.Argv.push_back("-l");
    o.Argv.push_back("0");
    o.Argv.push_back("-t");
    o.Argv.push_back("0");
    o.Argv.push_back("-x");
    o.Argv.push_back(fmt::format("{}", areaW));
    o.Argv.push_back("-y");
    o.Argv.push_back(fmt::format("{}", areaH));
  }
  if (p.UseFeeder) {
    // The batch name is a printf format: a "%" in the folder's path must stay a "%".
    std::string dir;
    for (char ch : core::Utf8FromPath(folder->Path())) dir += ch == '%' ? std::string("%%") : std::string(1, ch);
    // The zero-padded number makes name order equal page order on delivery; unpadded, page 10
    // would sort before page 2.
    o.Argv.push_back("--batch=" + dir + "/page_%03d.jpg");
    o.Argv.push_back("--batch-count=" + std::to_string(p.PageLimit));
  } else {
    // The name fits the "page_*.jpg" pattern that deliverWIAPages looks for.
    o.Argv.push_back("--output-file=" + core::Utf8FromPath(folder->Path() / "page_001.jpg"));
  }
  // The error texts and the rounding note are both read from Stdout below, so the error stream has
  // to be merged into it.
  o.MergeOutput = true;
  auto r = core::RunProcess(ctx, o);
  // Like the WIA script, a feeder batch that fails after its first sheet simply ends there (an
  // empty feeder is how it usually ends); only a failure at the first sheet is an error. Each
  // finished page has its final name, a page cut off is still "*.part", so what is there is
  // whole. A batch killed by cancellation is an error whatever it left behind.
  bool stoppedAfterPages = p.UseFeeder && r.Err && r.Started && r.ExitCode > 0 && !ctx.Done() &&
                           hasPageFile(folder->Path());
  if (stoppedAfterPages) {
    Logger::Warn(log, "WIA", "{}: подача листов остановлена ({}): {}", p.DeviceID, r.Err->Message(),
                 core::TrimSpace(r.Stdout));
  } else if (r.Err) {
    return {0, core::Error::Wrap(wiaRunError(product, r.Stdout, r.Err), *r.Err)};
  }
  // The device's own note overrides the computed value, so the pages carry the resolution really
  // used.
  if (int rounded = roundedResolution(r.Stdout); rounded > 0) dpi = rounded;
  if (dpi != p.DPI) Logger::Info(log, "WIA", "{}: разрешение {} dpi вместо {}", p.DeviceID, dpi, p.DPI);
  if (plan.Convert.empty()) return deliverWIAPages(folder->Path(), dpi, cb, product);
  // Only OnPage is replaced. It holds plan and cb by reference, which is enough because both
  // outlive the delivery call.
  ProgressCallbacks reduced = cb;
  reduced.OnPage = [&](ScannedPage page) -> core::Status {
    auto data = ReducePage(plan, std::move(page.Data));
    // A page that cannot be reduced is reported through the callback's status and is not passed on
    // unconverted.
    if (!data) return core::Wrapf(data.error(), "не удалось перевести страницу #{} в режим {}: {}", page.PageNumber,
                                  plan.Convert, data.error());
    page.Data = std::move(*data);
    if (cb.OnPage) return cb.OnPage(std::move(page));
    return core::OK();
  };
  return deliverWIAPages(folder->Path(), dpi, reduced, product);
}

}  // namespace pelorix::protocol
