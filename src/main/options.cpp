/*
 * Turns the argument list into a ParseOutcome, driven by one table of known options. ParseOptions
 * splits an argument into name and value, finds the name in the table and lets Assign store the
 * result in the matching field. The same table produces the usage text, which also follows the
 * error line of a failed parse.
 */
#include "main/options.h"

#include "version/version.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>

namespace pelorix::hubmain {

namespace {

struct OptionDef {
  const char* name;
  // A switch takes a value only after "="; a text option may also take the next argument.
  bool isSwitch;
  const char* help;
};

// A new option needs an entry here and a branch in Assign; without the branch it is accepted and
// has no effect. The array size must equal the number of entries: a spare element would have a
// null name, which Find cannot compare.
constexpr std::array<OptionDef, 11> kOptions = {{
    {"data", false, "Custom directory for config and scanned documents"},
    {"demo", true, "Enable simulated scanners for testing the shared queue without hardware"},
    {"firewall", false, "Add or remove the Windows Firewall rule of this program (add or remove; run by the installer)"},
    {"headless", true, "Run Hub server in background without opening a UI window"},
    {"listen", false, "Network address for Shared Scan Queue Hub (default from config or 0.0.0.0:8787)"},
    {"portable", true, "Force portable mode (store data next to executable in ./data)"},
    {"remote", false, "Connect desktop UI directly to a remote Pelorix Hub URL (e.g. http://192.168.1.10:8787)"},
    {"service", true, "Run as Windows Service (PelorixHub)"},
    {"service-recovery", true, "Make the PelorixHub service restart after a failure (run by the installer)"},
    {"version", true, "Print version and exit"},
    {"web", true, "Open UI in default browser instead of native WebView2 window"},
}};

// Exact, case-sensitive match. The pointer refers to the static table and stays valid; null means
// an unknown name.
const OptionDef* Find(const std::string& name) {
  for (const auto& o : kOptions)
    if (name == o.name) return &o;
  return nullptr;
}

// The result tells whether the text was recognised, not its value: "F" returns true with out set
// to false, while "yes" returns false and leaves out unchanged.
bool ParseBool(const std::string& v, bool& out) {
  static const char* kTrue[] = {"1", "t", "T", "TRUE", "true", "True"};
  static const char* kFalse[] = {"0", "f", "F", "FALSE", "false", "False"};
  // The comma operator assigns out first and then returns its right-hand operand.
  for (const char* t : kTrue)
    if (v == t) return out = true, true;
  for (const char* f : kFalse)
    if (v == f) return out = false, true;
  return false;
}

// Text options use value and ignore flag, switches the reverse. A repeated option overwrites the
// earlier one, so the last wins.
void Assign(Options& o, const std::string& name, const std::string& value, bool flag) {
  if (name == "listen") o.Listen = value;
  else if (name == "remote") o.Remote = value;
  else if (name == "data") o.Data = value;
  else if (name == "portable") o.Portable = flag;
  else if (name == "service") o.Service = flag;
  else if (name == "web") o.Web = flag;
  else if (name == "headless") o.Headless = flag;
  else if (name == "demo") o.Demo = flag;
  else if (name == "version") o.Version = flag;
  else if (name == "firewall") o.Firewall = value;
  else if (name == "service-recovery") o.ServiceRecovery = flag;
}

// Starts from a fresh outcome, so options already parsed are dropped on an error.
ParseOutcome Fail(std::string line) {
  ParseOutcome out;
  out.kind = ParseOutcome::Error;
  out.message = line + "\n" + Usage();
  return out;
}

}  // namespace

std::string Usage() {
  std::string s = "Usage of pelorix-hub:\n";
  for (const auto& o : kOptions) {
    s += fmt::format("  -{}{}\n    \t{}\n", o.name, o.isSwitch ? "" : " string", o.help);
  }
  return s;
}

std::string VersionLine() {
  return fmt::format("Pelorix Hub {} ({}, {})", version::Display(), version::kCommit, version::kBuildTime);
}

ParseOutcome ParseOptions(const std::vector<std::string>& args) {
  ParseOutcome out;
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
    // A lone "-" is too short to be an option and ends parsing like any other plain argument.
    if (a.size() < 2 || a[0] != '-') break;  // first non-option ends parsing
    // "-data=x" and "--data=x" both leave "data=x" as the body.
    size_t dashes = (a[1] == '-') ? 2 : 1;
    if (dashes == 2 && a.size() == 2) break;  // "--" ends the options
    std::string body = a.substr(dashes);
    // Catches "---data" and "-=x", which have no usable name.
    if (body.empty() || body[0] == '-' || body[0] == '=') return Fail(fmt::format("bad flag syntax: {}", a));
    std::string name = body, value;
    bool hasValue = false;
    if (auto eq = body.find('='); eq != std::string::npos) {
      name = body.substr(0, eq);
      value = body.substr(eq + 1);
      hasValue = true;
    }
    // Not in the table, hence checked before the lookup. Later arguments are not examined, but an
    // error before this point has already won.
    if (name == "h" || name == "help") {
      out.kind = ParseOutcome::Help;
      out.message = Usage();
      return out;
    }
    const OptionDef* def = Find(name);
    if (!def) return Fail(fmt::format("flag provided but not defined: -{}", name));
    if (def->isSwitch) {
      bool flag = true;
      // "-web" alone leaves the flag true and "-web=false" clears it. In "-web false" the second
      // word is not consumed; it ends parsing as a non-option.
      if (hasValue && !ParseBool(value, flag))
        return Fail(fmt::format("invalid boolean value \"{}\" for -{}: parse error", value, name));
      Assign(out.options, name, "", flag);
      continue;
    }
    if (!hasValue) {
      if (i + 1 >= args.size()) return Fail(fmt::format("flag needs an argument: -{}", name));
      // Taken as it is, even with a leading dash: "-data -web" makes "-web" the directory.
      // Advancing i keeps the value from being parsed as an option.
      value = args[++i];
    }
    Assign(out.options, name, value, false);
  }
  return out;
}

}  // namespace pelorix::hubmain
