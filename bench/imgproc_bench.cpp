// Page ingest, page edit, scanner-stream repair and PDF export on A4 300-dpi pages.
#include "scan_pages.h"

#include "imgproc/imgproc.h"
#include "pdf/pdf.h"

#include <benchmark/benchmark.h>

#include <cstdlib>
#include <fstream>
#include <sstream>

namespace {

using namespace pelorix;

using bench::scanLikePage;

// Times the image and PDF routines with Google Benchmark on generated scan-like pages. Most
// benchmarks share one JPEG, encoded on first use and kept in a function-local static, so its
// encoding happens before their timed loops and not inside them. DoNotOptimize keeps the compiler
// from discarding results that nobody reads. When the environment variable is set, main writes
// that shared page out and returns before a benchmark runs.
const std::string& pageJPEG() {
  static const std::string jpeg = *imgproc::encodeJPEG(scanLikePage(), imgproc::kPageQuality);
  return jpeg;
}

void BM_NormalizeToJPEG_A4(benchmark::State& st) {
  const std::string& page = pageJPEG();
  for (auto _ : st) benchmark::DoNotOptimize(imgproc::NormalizeToJPEG(page, imgproc::kThumbLimit));
  st.counters["pageKB"] = double(page.size()) / 1024;
}
BENCHMARK(BM_NormalizeToJPEG_A4)->Unit(benchmark::kMillisecond);

void BM_DecodeFullA4(benchmark::State& st) {
  const std::string& page = pageJPEG();
  for (auto _ : st) benchmark::DoNotOptimize(imgproc::decodeJPEG(page));
}
BENCHMARK(BM_DecodeFullA4)->Unit(benchmark::kMillisecond);

void BM_RenderEdit_Rotate90Document(benchmark::State& st) {
  const std::string& page = pageJPEG();
  for (auto _ : st) benchmark::DoNotOptimize(imgproc::RenderEdit(page, 90, "document", imgproc::kThumbLimit));
}
BENCHMARK(BM_RenderEdit_Rotate90Document)->Unit(benchmark::kMillisecond);

void BM_RotateImage_A4(benchmark::State& st) {
  // Static, because the library may enter this function several times for each angle; the page is
  // drawn once for all of them.
  static const imgproc::Image page = scanLikePage();
  for (auto _ : st) benchmark::DoNotOptimize(imgproc::rotateImage(page, int(st.range(0))));
}
BENCHMARK(BM_RotateImage_A4)->Arg(90)->Arg(180)->Arg(270)->Unit(benchmark::kMillisecond);

// A full page declared, 2000 lines sent, no end marker.
void BM_NormalizeToJPEG_RepairShortPage(benchmark::State& st) {
  std::string jpeg = *imgproc::encodeJPEG(scanLikePage(12345, 2480, 2000), imgproc::kPageQuality);
  const auto sof = imgproc::parseJPEGSOF(jpeg);
  // In a JPEG frame header the big-endian height starts 5 bytes in, after the marker (2), the
  // length (2) and the precision (1). These two lines raise it from 2000 to 3508, bytes 0x0D and
  // 0xB4, while the compressed data still holds 2000 lines.
  jpeg[size_t(sof.sofPos) + 5] = char(3508 >> 8);
  jpeg[size_t(sof.sofPos) + 6] = char(3508 & 0xFF);
  // Cuts off the two-byte end marker, FF D9, that closes the encoder's output.
  jpeg.resize(jpeg.size() - 2);
  for (auto _ : st) benchmark::DoNotOptimize(imgproc::NormalizeToJPEG(jpeg, imgproc::kThumbLimit));
}
BENCHMARK(BM_NormalizeToJPEG_RepairShortPage)->Unit(benchmark::kMillisecond);

void BM_BuildFromJPEGs_100Pages(benchmark::State& st) {
  const std::vector<std::string> pages(100, pageJPEG());
  size_t bytes = 0;
  for (auto _ : st) {
    std::ostringstream out;
    benchmark::DoNotOptimize(pdf::BuildFromJPEGs(pages, "a4", out));
    // The stream is new in each round, so this is the size of one file and not a running total.
    bytes = out.str().size();
  }
  st.counters["fileMB"] = double(bytes) / (1024 * 1024);
}
BENCHMARK(BM_BuildFromJPEGs_100Pages)->Unit(benchmark::kMillisecond);

// The same into a file, against the cost of reading the 100 page files it is made from.
void BM_BuildFromJPEGs_100PagesToFile(benchmark::State& st) {
  const std::vector<std::string> pages(100, pageJPEG());
  for (auto _ : st) {
    std::ofstream out("/dev/null", std::ios::binary);
    benchmark::DoNotOptimize(pdf::BuildFromJPEGs(pages, "a4", out));
  }
}
BENCHMARK(BM_BuildFromJPEGs_100PagesToFile)->Unit(benchmark::kMillisecond);

}  // namespace

// With PELORIX_BENCH_WRITE_PAGE=path the test page is written out, to compare against other
// tools on the same file.
int main(int argc, char** argv) {
  if (const char* path = std::getenv("PELORIX_BENCH_WRITE_PAGE")) {
    std::ofstream(path, std::ios::binary) << pageJPEG();
    return 0;
  }
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
