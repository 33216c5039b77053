// Feeds arbitrary text to what the store reads at start: config.json and a document's
// meta.json, both through the decoders directly and through a store opened on a data folder
// holding them. Whatever loads must write back and load again to the same record; a store
// opened on any files opens and answers.
#include "core/json.h"
#include "storage/records.h"
#include "storage/store.h"

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

using namespace pelorix;
using namespace pelorix::storage;
namespace fs = std::filesystem;

namespace {

template <class T>
void roundTrip(const core::Json& j) {
  T rec;
  if (!FromJson(j, rec)) return;
  std::string out = core::DumpIndented(ToJson(rec));
  T back;
  auto parsed = core::ParseJson(out);
  if (!parsed || !FromJson(*parsed, back)) std::abort();  // what the store writes it must read
  if (core::DumpIndented(ToJson(back)) != out) std::abort();
}

const fs::path& folder() {
  static fs::path p = [] {
    fs::path base = fs::exists("/dev/shm") ? fs::path("/dev/shm") : fs::temp_directory_path();
    return base / ("pelorix-fuzz-store-" + std::to_string(::getpid()));
  }();
  return p;
}

void write(const fs::path& p, std::string_view data) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary | std::ios::trunc) << data;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);
  if (auto j = core::ParseJson(in)) {
    roundTrip<Config>(*j);
    roundTrip<Document>(*j);
    roundTrip<PageMeta>(*j);
  }
  // One in four inputs also goes through a real start: as config.json and as a meta.json.
  if (size == 0 || data[0] % 4 != 0) return 0;
  std::error_code ec;
  fs::remove_all(folder(), ec);
  write(folder() / "config.json", in);
  write(folder() / "docs" / "doc_1" / "meta.json", in);
  auto store = NewStore(folder().string());
  if (!store) std::abort();
  (void)(*store)->GetConfig();
  for (const auto& d : (*store)->ListDocuments()) {
    for (const auto& p : d.Pages) (void)(*store)->GetPageFilePath(d.ID, p.ID, false);
    (void)core::DumpCompact(ToJson(d));
  }
  return 0;
}
