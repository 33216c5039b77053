// The process's command-line arguments after the program name, as UTF-8 texts. On Windows the
// narrow argv is in the ANSI code page, which cannot carry every path (a data folder named in
// Cyrillic on a PC with another code page), so the wide command line is read instead.
#pragma once

#include <string>
#include <vector>

namespace pelorix::hubmain {

std::vector<std::string> CommandLineArguments(int argc, char** argv);

}  // namespace pelorix::hubmain
