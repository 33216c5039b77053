// Text recognition, blank-page detection and straightening, each beside what it is measured
// against in the same run:
//   - recognition of an A4 300 dpi page by the hub (engine kept per thread, as the background
//     worker keeps it) against the `tesseract` command on the same file, same languages;
//   - the orientation detection (job option "upright") per page beside the page's ingest and
//     beside `tesseract --psm 0`;
//   - the blank-page measure and the skew search against the page's ingest (NormalizeToJPEG,
//     which decodes the page for its thumbnail), on a colour A4 300 dpi scan; the full
//     straightening (done off the scan path for a job) against ImageMagick's -deskew.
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

#include <stdlib.h>
#include <unistd.h>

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

  // ---- orientation of a page turned sideways, against its ingest and tesseract --psm 0 ----
  if (!imgproc::ocr::OrientationAvailable()) {
    std::printf("orientation: not available (tesseract-ocr-osd)\n");
  } else {
    const std::string jpeg = readFile(page);
    auto img = imgproc::decodeJPEG(jpeg);
    const imgproc::Image sideways = imgproc::rotateImage(*img, 90);
    const std::string sidewaysJPEG = *imgproc::encodeJPEG(sideways, 85);
    int turn = -1;
    auto detect = [&] {
      auto d = imgproc::decodeJPEG(sidewaysJPEG);
      auto t = imgproc::ocr::UprightTurn(*d, 300);
      turn = t ? *t : -1;
    };
    const double cold = timeIt(detect);
    const double warm = median(repeat(runs * 3, detect));
    const double ingest =
        median(repeat(runs * 3, [&] { (void)imgproc::NormalizeToJPEG(sidewaysJPEG, imgproc::kThumbLimit); }));
    char tmpl[] = "/tmp/bench_osd_XXXXXX";
    double cli = 0;
    if (mkdtemp(tmpl)) {
      const std::string in = std::string(tmpl) + "/page.jpg";
      std::ofstream(in, std::ios::binary) << sidewaysJPEG;
      const std::string cmd = "tesseract '" + in + "' stdout --psm 0 >/dev/null 2>&1";
      cli = median(repeat(runs, [&] { (void)std::system(cmd.c_str()); }));
      std::remove(in.c_str());
      rmdir(tmpl);
    }
    std::printf("orientation of %s turned 90 degrees (found the turn back: %d), median:\n", page.c_str(), turn);
    std::printf("  ingest of the page (NormalizeToJPEG)  %8.2f ms\n", ingest * 1e3);
    std::printf("  orientation per page (decode+detect)  %8.2f ms   %5.1f x ingest  (first page %.2f ms; "
                "in the background, job option only)\n",
                warm * 1e3, warm / ingest, cold * 1e3);
    std::printf("  tesseract --psm 0 command             %8.2f ms   (process start included)\n", cli * 1e3);
  }

  // ---- blank pages and straightening against ingest ----
  // The sheet came out of the feeder turned by 3 degrees, so straightening has real work.
  const imgproc::Image straight = bench::scanLikePage();
  int cw = 0, chh = 0;
  imgproc::fineTurnCanvas(straight.Width, straight.Height, 3.0, cw, chh);
  const imgproc::Image scan = imgproc::rotateFineWindow(
      straight, 3.0, 236, {(cw - straight.Width) / 2, (chh - straight.Height) / 2, straight.Width, straight.Height});
  const std::string scanJPEG = *imgproc::encodeJPEG(scan, 90);
  const double ingest = median(repeat(runs * 3, [&] { (void)imgproc::NormalizeToJPEG(scanJPEG, imgproc::kThumbLimit); }));
  const double ingestStraighten =
      median(repeat(runs * 3, [&] { (void)imgproc::NormalizeToJPEG(scanJPEG, imgproc::kThumbLimit, true); }));
  // What ingest hands the blank measure and the skew search: the reduced decode made for the
  // thumbnail (1/8 of an A4 300 dpi page).
  imgproc::Image reduced = imgproc::resizeFit(scan, 440);
  const double blank = median(repeat(runs * 5, [&] { (void)imgproc::measureContent(reduced); }));
  const double plan = median(repeat(runs * 5, [&] { (void)imgproc::planStraighten(reduced); }));
  const double both = median(repeat(runs * 5, [&] { (void)imgproc::lookAtPage(reduced, true); }));
  const double skewFull = median(repeat(runs * 3, [&] { (void)imgproc::detectSkew(scan); }));
  const double straighten = median(repeat(runs * 3, [&] { (void)imgproc::straightenPage(scan); }));
  const double turn = median(repeat(runs * 3, [&] { (void)imgproc::rotateFine(scan, -3.0, 236); }));
  // The whole background rendering of one page: decode, detect, turn and crop, encode page and
  // thumbnail (also what the "Выровнять" edit costs).
  const double render =
      median(repeat(runs * 3, [&] { (void)imgproc::RenderEdit(scanJPEG, 0, "", imgproc::kThumbLimit, true); }));
  std::printf("on a colour A4 300 dpi scan turned by 3 degrees (found %.2f), median:\n", imgproc::detectSkew(scan));
  std::printf("  ingest (NormalizeToJPEG)              %8.2f ms\n", ingest * 1e3);
  std::printf("  ingest with the straighten option     %8.2f ms   (+%.2f ms)\n", ingestStraighten * 1e3,
              (ingestStraighten - ingest) * 1e3);
  std::printf("  blank-page measure (reduced decode)   %8.2f ms   %5.1f %% of ingest\n", blank * 1e3,
              100 * blank / ingest);
  std::printf("  skew + plan on the reduced decode     %8.2f ms   %5.1f %% of ingest  (target <= 5 %%, +-15 degrees)\n", plan * 1e3,
              100 * plan / ingest);
  std::printf("  blank + skew as ingest runs them      %8.2f ms   %5.1f %% of ingest  (one grey copy)\n",
              both * 1e3, 100 * both / ingest);
  std::printf("  skew search on the full page          %8.2f ms\n", skewFull * 1e3);
  std::printf("  straighten pixels (detect+turn+crop)  %8.2f ms\n", straighten * 1e3);
  std::printf("  of which the turn of the whole page   %8.2f ms\n", turn * 1e3);
  std::printf("  full straighten (RenderEdit: decode,\n"
              "    detect, turn, crop, re-encode)      %8.2f ms   (in the background for a job)\n",
              render * 1e3);

  // The well-known peer on the same page: ImageMagick's deskew (decode, detect and turn,
  // encode), with its own threads and on one thread like ours.
  char tmpl[] = "/tmp/bench_text_XXXXXX";
  if (mkdtemp(tmpl) && std::system("convert -version 2>/dev/null | grep -q '^Version: ImageMagick'") == 0) {
    const std::string in = std::string(tmpl) + "/page.jpg", out = std::string(tmpl) + "/out.jpg";
    std::ofstream(in, std::ios::binary) << scanJPEG;
    for (const char* limit : {"", "-limit thread 1 "}) {
      const std::string cmd = "convert " + std::string(limit) + "'" + in + "' -deskew 40% -quality 92 '" + out + "'";
      bool failed = false;
      const double im = median(repeat(runs, [&] { failed = failed || std::system(cmd.c_str()) != 0; }));
      if (failed) {
        std::printf("  ImageMagick convert -deskew 40%%: failed (%s)\n", cmd.c_str());
        break;
      }
      std::printf("  ImageMagick -deskew 40%% %-14s%8.2f ms   (process start included)\n",
                  *limit ? "(one thread)" : "(its threads)", im * 1e3);
    }
    std::remove(in.c_str());
    std::remove(out.c_str());
    rmdir(tmpl);
  } else {
    std::printf("  ImageMagick convert: not installed (scripts/install-deps installs it)\n");
  }
  return 0;
}
