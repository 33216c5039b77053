// Local scanners on POSIX systems, through SANE's scanimage: the same operations, profile
// fields and page files as the Windows WIA scripts, run without a shell.
#include "core/subprocess.h"
#include "core/text.h"
#include "protocol/wia.h"

#include <fmt/ranges.h>

#include <chrono>

namespace pelorix::protocol {

using namespace std::chrono_literals;

const wiaProduct& wiaPlatformProduct() {
  static const wiaProduct p = wiaSaneProduct();
  return p;
}

namespace {

constexpr auto kListLimit = 5s;
constexpr auto kOptionsLimit = 20s;
constexpr std::string_view kProgram = "scanimage";

bool hasPageFile(const std::filesystem::path& folder) {
  std::error_code ec;
  for (std::filesystem::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
    std::string name = pathUTF8(it->path().filename());
    if (core::HasPrefix(name, "page_") && core::HasSuffix(name, ".jpg")) return true;
  }
  return false;
}

// "    --source Flatbed|Automatic Document Feeder [Flatbed]" -> {"Flatbed", "Automatic Document Feeder"}
std::vector<std::string> choicesAfter(std::string_view line, std::string_view option) {
  std::string_view rest = line.substr(option.size());
  if (rest.empty() || rest[0] != ' ') return {};
  rest = core::TrimSpace(rest);
  if (!rest.empty() && rest.back() == ']') {
    auto open = rest.rfind(" [");
    if (open != std::string_view::npos) rest = core::TrimSpace(rest.substr(0, open));
  }
  std::vector<std::string> out;
  for (auto& c : core::Split(rest, '|'))
    if (auto t = core::TrimSpace(c); !t.empty()) out.emplace_back(t);
  return out;
}

saneChoices readChoices(const core::Context& ctx, const std::string& device) {
  core::ProcessOptions o;
  o.Argv = {std::string(kProgram), "--device-name=" + device, "--all-options"};
  o.Timeout = std::chrono::duration_cast<std::chrono::milliseconds>(kOptionsLimit);
  auto r = core::RunProcess(ctx, o);
  if (r.Err) return {};
  return parseSaneChoices(r.Stdout);
}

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

}  // namespace

saneChoices parseSaneChoices(std::string_view allOptions) {
  saneChoices c;
  c.Known = true;
  for (auto& raw : core::Split(allOptions, '\n')) {
    std::string_view line = core::TrimSpace(raw);
    if (core::HasPrefix(line, "--source")) c.Sources = choicesAfter(line, "--source");
    if (core::HasPrefix(line, "--mode")) c.Modes = choicesAfter(line, "--mode");
  }
  return c;
}

std::string chooseSaneMode(const saneChoices& c, int intent) {
  if (!c.Known) return intent == 1 ? "Color" : intent == 2 ? "Gray" : "Lineart";
  if (intent == 1) return pick(c.Modes, {"color", "colour"});
  if (intent == 4)
    if (auto m = pick(c.Modes, {"lineart", "binary", "black"}); !m.empty()) return m;
  return pick(c.Modes, {"gray", "grey"});
}

// The source for the scan; false when a feeder was asked and the device lists none.
bool chooseSaneSource(const saneChoices& c, const wiaScanParams& p, std::string& out) {
  if (!p.UseFeeder) {
    out = c.Known ? pick(c.Sources, {"flatbed", "platen", "планшет"}) : "";
    return true;
  }
  if (!c.Known) {
    out = p.UseDuplex ? "ADF Duplex" : "Automatic Document Feeder";
    return true;
  }
  if (p.UseDuplex) out = pick(c.Sources, {"duplex"});
  if (out.empty()) out = pick(c.Sources, {"adf", "feeder", "автоподат"}, "duplex");
  return !out.empty();
}

std::vector<ScannerInfo> DiscoverLocalWIAScanners(const core::Context& ctx, Logger* log) {
  core::ProcessOptions o;
  o.Argv = {std::string(kProgram), "--formatted-device-list=%d\t%v\t%m\t%t%n"};
  o.Timeout = std::chrono::duration_cast<std::chrono::milliseconds>(kListLimit);
  auto r = core::RunProcess(ctx, o);
  if (r.Err) return {};
  std::vector<wiaDeviceEntry> entries;
  for (const auto& line : core::Split(r.Stdout, '\n')) {
    auto f = core::Split(line, '\t');
    if (f.size() < 3) continue;
    wiaDeviceEntry e;
    e.ID = std::string(core::TrimSpace(f[0]));
    std::string vendor(core::TrimSpace(f[1])), model(core::TrimSpace(f[2]));
    e.Manufacturer = vendor;
    e.Name = vendor.empty() || core::HasPrefix(core::ToLowerASCII(model), core::ToLowerASCII(vendor)) ? model
                                                                                                     : vendor + " " + model;
    entries.push_back(std::move(e));
  }
  return wiaProfilesFrom(entries, wiaPlatformProduct(), log);
}

ScanResult ScanWIA(const core::Context& ctx, const ScannerInfo& info, const ProgressCallbacks& cb, Logger* log,
                   const ScanSettings& in) {
  const wiaProduct& product = wiaPlatformProduct();
  ScanSettings s = in;
  Normalize(s);
  if (info.WIADeviceID.empty()) return {0, core::Error("не указан WIADeviceID")};
  if (cb.OnStatus) cb.OnStatus(wiaScanStatus(product, s.Source));

  auto folder = wiaTempFolder::Create();
  if (!folder) return {0, folder.error()};
  wiaScanParams p = wiaParamsFor(info, s, pathUTF8(folder->Path()));

  saneChoices choices = readChoices(ctx, p.DeviceID);
  std::string source;
  if (!chooseSaneSource(choices, p, source)) {
    core::Error why("источники устройства: " + fmt::format("{}", fmt::join(choices.Sources, ", ")));
    return {0, core::Error(wiaRunError(product, wiaFeederNotSwitched(product), why))};
  }
  std::string mode = chooseSaneMode(choices, p.Intent);

  core::ProcessOptions o;
  o.Argv = {std::string(kProgram), "--device-name=" + p.DeviceID, "--format=jpeg",
            "--resolution=" + std::to_string(p.DPI)};
  if (!mode.empty()) o.Argv.push_back("--mode=" + mode);
  if (!source.empty()) o.Argv.push_back("--source=" + source);
  if (p.UseFeeder) {
    // The batch name is a printf format: a "%" in the folder's path must stay a "%".
    std::string dir;
    for (char ch : pathUTF8(folder->Path())) dir += ch == '%' ? std::string("%%") : std::string(1, ch);
    o.Argv.push_back("--batch=" + dir + "/page_%03d.jpg");
    o.Argv.push_back("--batch-count=" + std::to_string(p.PageLimit));
  } else {
    o.Argv.push_back("--output-file=" + pathUTF8(folder->Path() / "page_001.jpg"));
  }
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
  return deliverWIAPages(folder->Path(), s.DPI, cb, product);
}

}  // namespace pelorix::protocol
