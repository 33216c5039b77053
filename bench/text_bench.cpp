// Text recognition, blank-page detection and straightening, each beside what it is measured
// against in the same run:
//   - recognition of an A4 300 dpi page by the hub (engine kept per thread, as the background
//     worker keeps it) against the `tesseract` command on the same file, same languages;
//   - the blank-page measure and the skew search against the page's ingest (NormalizeToJPEG,
//     which decodes the page for its thumbnail), on a colour A4 300 dpi scan.
//
//   bench_text [--runs R] [--page FILE]
#include "scan_pages.h"

#include "imgproc/imgproc.h"
#include "imgproc/ocr.h"
#include "imgproc/page_analysis.h"

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

namespace {

using namespace pelorix;
using Clock = std::chrono::steady_clock;

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

double timeIt(const std::function<void()>& f) {
  const auto t0 = Clock::now();
  f();
  return std::chrono::duration<double>(Clock::now() - t0).count();
}

std::vector<double> repeat(int runs, const std::function<void()>& f) {
  std::vector<double> out;
  for (int i = 0; i < runs; i++) out.push_back(timeIt(f));
  return out;
}

std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

}  // namespace

int main(int argc, char** argv) {
  int runs = 3;
  const char* src = std::getenv("PELORIX_SOURCE_DIR");
  std::string page = std::string(src ? src : PELORIX_SOURCE_DIR_DEFAULT) + "/tests/testdata/pages/ocr_dense.jpg";
  for (int i = 1; i + 1 < argc; i++) {
    if (std::string(argv[i]) == "--runs") runs = std::max(1, std::atoi(argv[++i]));
    else if (std::string(argv[i]) == "--page") page = argv[++i];
  }

  // ---- recognition ----
  if (!imgproc::ocr::Available()) {
    std::printf("recognition: %s\n", imgproc::ocr::UnavailableReason().c_str());
  } else {
    const std::string jpeg = readFile(page);
    if (jpeg.empty()) {
      std::fprintf(stderr, "bench_text: cannot read %s\n", page.c_str());
      return 1;
    }
    size_t words = 0;
    auto ours = [&] {
      auto img = imgproc::decodeJPEG(jpeg);
      auto text = imgproc::ocr::Recognize(*img, 300, {});
      words = text ? text->Words.size() : 0;
    };
    const double cold = timeIt(ours);  // loads the models, once per worker thread
    const double warm = median(repeat(runs, ours));
    const std::string cmd = "tesseract '" + page + "' stdout -l rus+eng >/dev/null 2>&1";
    const double cli = median(repeat(runs, [&] {
      if (std::system(cmd.c_str()) != 0) std::fprintf(stderr, "bench_text: tesseract failed\n");
    }));
    std::printf("recognition of %s (%zu words), median of %d:\n", page.c_str(), words, runs);
    std::printf("  hub, engine loaded   %8.3f s   (first page with model load %.3f s)\n", warm, cold);
    std::printf("  tesseract command    %8.3f s\n", cli);
    std::printf("  ratio hub/tesseract  %8.2f   (first page %.2f)\n", warm / cli, cold / cli);
  }

  // ---- blank pages and straightening against ingest ----
  const imgproc::Image scan = bench::scanLikePage();
  const std::string scanJPEG = *imgproc::encodeJPEG(scan, 90);
  const double ingest = median(repeat(runs * 3, [&] { (void)imgproc::NormalizeToJPEG(scanJPEG, imgproc::kThumbLimit); }));
  // What ingest hands the blank measure: the reduced decode made for the thumbnail.
  imgproc::Image reduced = imgproc::resizeFit(scan, 440);
  const double blank = median(repeat(runs * 3, [&] { (void)imgproc::measureContent(reduced); }));
  const double skew = median(repeat(runs * 3, [&] { (void)imgproc::detectSkew(scan); }));
  const double straighten = median(repeat(runs, [&] { (void)imgproc::straightenPage(scan); }));
  std::printf("on a colour A4 300 dpi scan, median:\n");
  std::printf("  ingest (NormalizeToJPEG)     %8.2f ms\n", ingest * 1e3);
  std::printf("  blank-page measure           %8.2f ms   %5.1f %% of ingest\n", blank * 1e3, 100 * blank / ingest);
  std::printf("  skew search                  %8.2f ms   %5.1f %% of ingest\n", skew * 1e3, 100 * skew / ingest);
  std::printf("  straighten (turn and crop)   %8.2f ms   %5.1f %% of ingest\n", straighten * 1e3,
              100 * straighten / ingest);
  return 0;
}
