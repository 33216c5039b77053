// The record codecs of the hot paths, side by side with nlohmann-json doing the same work on the
// same records in one run: a documents array of a big inbox encoded for the state snapshot, the
// same documents written as meta.json, and start-up's reading of their meta.json files. Prints
// each figure, the ratio to nlohmann's and the ratio's target.
//
//   bench_records [--docs N] [--pages P] [--runs R]
#include "bench_hub.h"

#include "server/state_encoder.h"
#include "storage/meta_reader.h"
#include "storage/records.h"

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <string>
#include <vector>

namespace {

using namespace pelorix;
using Clock = std::chrono::steady_clock;

// The bench inbox's document, with the escapes and optional keys a real inbox has some of.
storage::Document document(int d, int pages) {
  storage::Document doc = bench::syntheticDocument(d, pages);
  doc.Title += fmt::format(" <{}> & \"акт\"", d % 7);
  if (d % 5 == 0) doc.DeliveredFile = fmt::format("2026-01-01_10-00-00_Сканер_Счёт {}.pdf", d);
  for (size_t p = 0; p < doc.Pages.size(); ++p) {
    doc.Pages[p].RotationDeg = int(p % 4) * 90;
    doc.Pages[p].Straighten = p % 6 == 0;
  }
  return doc;
}

// Median of runs, in milliseconds.
double timeIt(int runs, const std::function<void()>& f) {
  std::vector<double> v;
  for (int i = 0; i < runs; ++i) {
    auto t0 = Clock::now();
    f();
    v.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
  }
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

int failures = 0;

void report(const std::string& what, double ours, double theirs, double target) {
  double ratio = ours / theirs;
  bool met = ratio <= target;
  if (!met) ++failures;
  std::printf("%-52s %8.2f ms  nlohmann %8.2f ms  ratio %5.2f  target <= %-5g %s\n", what.c_str(), ours, theirs,
              ratio, target, met ? "met" : "MISSED");
  std::fflush(stdout);
}

volatile size_t sink = 0;

}  // namespace

int main(int argc, char** argv) {
  int docs = 10000, pages = 10, runs = 7;
  for (int i = 1; i + 1 < argc; i += 2) {
    std::string a = argv[i];
    if (a == "--docs") docs = std::atoi(argv[i + 1]);
    else if (a == "--pages") pages = std::atoi(argv[i + 1]);
    else if (a == "--runs") runs = std::atoi(argv[i + 1]);
  }
  std::vector<storage::Document> all;
  for (int d = 0; d < docs; ++d) all.push_back(document(d, pages));
  std::vector<core::Json> trees;
  for (const auto& d : all) trees.push_back(storage::ToJson(d));
  std::printf("%d documents of %d pages\n", docs, pages);

  // The state's documents array: the direct writer against building nlohmann's tree and dumping it.
  double stateOurs = timeIt(runs, [&] {
    std::string out;
    for (const auto& d : all) server::AppendDocumentJSON(out, d);
    sink = sink + out.size();
  });
  double stateTheirs = timeIt(runs, [&] {
    std::string out;
    for (const auto& d : all) out += storage::ToJson(d).dump();
    sink = sink + out.size();
  });
  report("state: documents encoded", stateOurs, stateTheirs, 0.5);

  // meta.json text of trees already built: the hub's writer against nlohmann's dump.
  double fileOurs = timeIt(runs, [&] {
    size_t n = 0;
    for (const auto& t : trees) n += core::DumpIndented(t).size();
    sink = sink + n;
  });
  double fileTheirs = timeIt(runs, [&] {
    size_t n = 0;
    for (const auto& t : trees) n += t.dump(2, ' ', false, core::Json::error_handler_t::replace).size();
    sink = sink + n;
  });
  report("meta.json: tree written as text", fileOurs, fileTheirs, 1.2);

  // Start-up: every meta.json read into its record.
  std::vector<std::string> texts;
  for (const auto& t : trees) texts.push_back(core::DumpIndented(t));
  double readOurs = timeIt(runs, [&] {
    size_t n = 0;
    for (const auto& t : texts) {
      storage::Document d;
      if (!storage::ReadPlainDocument(t, d)) std::abort();
      n += d.Pages.size();
    }
    sink = sink + n;
  });
  double readTheirs = timeIt(runs, [&] {
    size_t n = 0;
    for (const auto& t : texts) {
      storage::Document d;
      if (!storage::FromJson(core::Json::parse(t), d)) std::abort();
      n += d.Pages.size();
    }
    sink = sink + n;
  });
  report("meta.json: files read into records", readOurs, readTheirs, 0.3);
  return failures == 0 ? 0 : 1;
}
