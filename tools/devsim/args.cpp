/*
 * Turns a command line into a map from option name to text and converts a value only when a getter
 * asks for it. Parse fills the map, where a repeated option keeps its last value. The getters
 * record each key they are asked for, so Unknown gives a useful answer only after they have run.
 */
#include "devsim/args.h"

#include <charconv>

namespace pelorix::devsim {

core::Result<Args> Args::Parse(const std::vector<std::string>& argv) {
  Args a;
  for (size_t i = 0; i < argv.size(); ++i) {
    const std::string& s = argv[i];
    if (s.rfind("--", 0) != 0 || s.size() < 3) return core::Errorf("unexpected argument {}", s);
    std::string key = s.substr(2), value;
    if (auto eq = key.find('='); eq != std::string::npos) {
      value = key.substr(eq + 1);
      key = key.substr(0, eq);
    } else if (i + 1 < argv.size() && argv[i + 1].rfind("--", 0) != 0) {
      // The value word is stepped over here. A next word starting with "--" is left for its own
      // round, but -1 is taken as a value.
      value = argv[++i];
    } else {
      value = "true";  // a bare flag
    }
    a.values_[key] = value;
  }
  return a;
}

std::string Args::Str(const std::string& key, const std::string& dflt) {
  used_.insert(key);
  auto it = values_.find(key);
  return it == values_.end() ? dflt : it->second;
}

core::Result<int> Args::Int(const std::string& key, int dflt) {
  used_.insert(key);
  auto it = values_.find(key);
  if (it == values_.end()) return dflt;
  int v = 0;
  const std::string& s = it->second;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  // from_chars stops at the first character that does not fit, so "12x" yields 12 without an
  // error; comparing p with the end refuses it.
  if (ec != std::errc() || p != s.data() + s.size()) return core::Errorf("--{}: not a number: {}", key, s);
  return v;
}

core::Result<bool> Args::Bool(const std::string& key, bool dflt) {
  used_.insert(key);
  auto it = values_.find(key);
  if (it == values_.end()) return dflt;
  if (it->second == "true" || it->second == "1" || it->second == "yes") return true;
  if (it->second == "false" || it->second == "0" || it->second == "no") return false;
  return core::Errorf("--{}: expected true or false, got {}", key, it->second);
}

std::vector<std::string> Args::Unknown() const {
  std::vector<std::string> out;
  for (const auto& [k, v] : values_)
    if (!used_.count(k)) out.push_back(k);
  return out;
}

}  // namespace pelorix::devsim
