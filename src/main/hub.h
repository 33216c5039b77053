// The run modes of pelorix-hub and the assembly of a hub in this process.
#pragma once

#include "main/options.h"

#include <string>

namespace pelorix::hubmain {

// Runs the mode the options choose; returns the process exit code (fatal start-up errors
// end the process with 1 directly).
int Run(const Options& o);

// "http://" in front of a remote address unless it already starts with http:// or https://
// (a case-sensitive test, as the address is typed by people who copy it from the hub).
std::string remoteAddress(const std::string& remote);

// The runtime mode label shown to clients for a data directory mode.
std::string runtimeModeLabel(const std::string& dataDirMode);

// Writes "YYYY/MM/DD HH:MM:SS <message>" to standard error and ends the process with 1.
[[noreturn]] void fatal(const std::string& message);

}  // namespace pelorix::hubmain
