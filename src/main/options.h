// The command line of pelorix-hub: single- or double-dash options, a text option's value after
// "=" or as the next argument, switches by name, parsing stops at the first non-option.
#pragma once

#include <string>
#include <vector>

namespace pelorix::hubmain {

struct Options {
  std::string Listen;
  std::string Remote;
  std::string Data;
  bool Portable = false;
  bool Service = false;
  bool Web = false;
  bool Headless = false;
  bool Demo = false;
  bool Version = false;
  // What the Windows installer runs: "add" or "remove" the firewall rule; set the service's
  // recovery. Nothing else is done in such a run.
  std::string Firewall;
  bool ServiceRecovery = false;
};

struct ParseOutcome {
  enum Kind { Run, Help, Error } kind = Run;
  Options options;
  std::string message;  // for Help: the option list; for Error: error line and option list
};

ParseOutcome ParseOptions(const std::vector<std::string>& args);  // args without the program name
std::string Usage();
std::string VersionLine();

}  // namespace pelorix::hubmain
