#include "version/version.h"

#include <cstdio>
#include <cstring>

int main(int argc, char** argv) {
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "-version") == 0 || std::strcmp(argv[i], "--version") == 0) {
      std::printf("Pelorix Hub %s (%s, %s)\n", pelorix::version::Display().c_str(),
                  std::string(pelorix::version::kCommit).c_str(), std::string(pelorix::version::kBuildTime).c_str());
      return 0;
    }
  }
  return 0;
}
