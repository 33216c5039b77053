// "--key value" / "--key=value" options of pelorix-devsim, read by each device's starter.
#pragma once

#include "core/error.h"

#include <map>
#include <set>
#include <string>
#include <vector>

namespace pelorix::devsim {

class Args {
 public:
  static core::Result<Args> Parse(const std::vector<std::string>& argv);

  bool Has(const std::string& key) const { return values_.count(key) > 0; }
  // Each getter marks the key as known; Unknown() lists the keys nobody asked for.
  std::string Str(const std::string& key, const std::string& dflt);
  core::Result<int> Int(const std::string& key, int dflt);
  core::Result<bool> Bool(const std::string& key, bool dflt);
  std::vector<std::string> Unknown() const;

 private:
  std::map<std::string, std::string> values_;
  std::set<std::string> used_;
};

}  // namespace pelorix::devsim
