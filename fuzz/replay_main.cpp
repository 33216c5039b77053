// Without libFuzzer (gcc, the normal and sanitizer builds) a fuzz target is linked with this
// main, which runs it once on the empty input and once on every file named on the command line
// (folders: every file in them). The targets then keep compiling with the code they exercise,
// and their seeds run as tests under the sanitizers.
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size);

namespace {

namespace fs = std::filesystem;

std::vector<fs::path> inputsOf(const fs::path& p) {
  std::vector<fs::path> files;
  if (!fs::is_directory(p)) {
    files.push_back(p);
    return files;
  }
  for (const auto& e : fs::recursive_directory_iterator(p)) {
    if (e.is_regular_file()) files.push_back(e.path());
  }
  std::sort(files.begin(), files.end());
  return files;
}

bool replay(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  if (!in) {
    std::fprintf(stderr, "cannot read %s\n", p.c_str());
    return false;
  }
  std::vector<uint8_t> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // libFuzzer never passes a null pointer, not even for an empty input.
  static const uint8_t none = 0;
  LLVMFuzzerTestOneInput(bytes.empty() ? &none : bytes.data(), bytes.size());
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  static const uint8_t none = 0;
  LLVMFuzzerTestOneInput(&none, 0);
  size_t replayed = 1;
  bool ok = true;
  for (int i = 1; i < argc; ++i) {
    for (const auto& f : inputsOf(argv[i])) {
      ok = replay(f) && ok;
      ++replayed;
    }
  }
  std::printf("%zu inputs replayed\n", replayed);
  return ok ? 0 : 1;
}
