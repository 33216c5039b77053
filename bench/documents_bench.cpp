// Page ingest, PDF export and ZIP export of a 100-page document, each timed side by side with
// a common tool doing the same work on the same files, in one run; prints the ratios.
//
//   bench_documents [--pages N] [--runs R]     generate, measure, print (the default)
//   bench_documents make DIR [N]               only write the N generated pages into DIR
//   bench_documents ingest SRC STORE           add every SRC/*.jpg as one document of a new store
//   bench_documents pdf STORE OUT              export the store's first document as PDF
//   bench_documents zip STORE OUT              export it as ZIP
//
// The sub-commands run one operation as a whole process, for timing from outside (for
// example with /usr/bin/time -v against `vipsthumbnail --size 420 SRC/*.jpg`).
#include "scan_pages.h"

#include "imgproc/imgproc.h"
#include "storage/atomic_file.h"
#include "storage/store.h"

#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace {

using namespace pelorix;
namespace fs = std::filesystem;

constexpr int kScanQuality = 90;

struct Figure {
  double wall = 0;  // seconds
  double cpu = 0;   // user + system seconds
  long peakKB = 0;  // largest resident size of this process so far
};

double seconds(const timeval& t) { return double(t.tv_sec) + double(t.tv_usec) / 1e6; }

[[noreturn]] void die(const std::string& what) {
  std::fprintf(stderr, "bench_documents: %s\n", what.c_str());
  std::exit(1);
}

// The store's own reader: one read of the file's size. A stream copy through ostringstream
// took a fifth of the ingest figure, which is the harness's cost and no part of the page's.
std::string readFile(const fs::path& p) {
  auto data = storage::ReadWholeFile(p.string());
  if (!data) die("cannot read " + p.string() + ": " + data.error().Message());
  return std::move(*data);
}

std::vector<fs::path> jpegsIn(const fs::path& dir) {
  std::vector<fs::path> out;
  for (const auto& e : fs::directory_iterator(dir))
    if (e.is_regular_file() && e.path().extension() == ".jpg") out.push_back(e.path());
  std::sort(out.begin(), out.end());
  return out;
}

void makePages(const fs::path& dir, int n) {
  fs::create_directories(dir);
  std::atomic<int> next{0};
  std::vector<std::thread> workers;
  const int threads = std::clamp(int(std::thread::hardware_concurrency()), 1, 8);
  for (int t = 0; t < threads; t++)
    workers.emplace_back([&] {
      for (int i; (i = next++) < n;) {
        auto jpeg = imgproc::encodeJPEG(bench::scanLikePage(uint32_t(1000 + i)), kScanQuality);
        if (!jpeg) die("encode: " + jpeg.error().Message());
        std::ofstream(dir / fmt::format("scan_{:03d}.jpg", i + 1), std::ios::binary) << *jpeg;
      }
    });
  for (auto& w : workers) w.join();
}

// ---- the operations measured ----

std::shared_ptr<storage::Store> openStore(const fs::path& dir) {
  auto st = storage::NewStore(dir.string());
  if (!st) die("store: " + st.error().Message());
  return *st;
}

std::string ingest(const std::vector<fs::path>& pages, const fs::path& storeDir) {
  auto store = openStore(storeDir);
  const storage::Document doc = store->CreateDocument("Бенчмарк", "bench", "", "");
  // One receive buffer for every page, as a driver that reads page after page would keep.
  protocol::ScannedPage page;
  page.MimeType = "image/jpeg";
  page.DPI = 300;
  for (const auto& p : pages) {
    auto got = storage::ReadFileInto(p.string(), page.Data);
    if (!got) die("cannot read " + p.string() + ": " + got.error().Message());
    page.Data.resize(got->bytes);
    if (auto r = store->AddPage(doc.ID, page); !r) die("add page: " + r.error().Message());
  }
  return doc.ID;
}

std::string firstDocument(const storage::Store& store) {
  const auto docs = store.ListDocuments();
  if (docs.empty()) die("the store holds no document");
  return docs.back().ID;
}

void exportPDF(const storage::Store& store, const std::string& docID, const fs::path& out) {
  std::ofstream f(out, std::ios::binary);
  if (auto r = store.WriteDocumentPDF(docID, "a4", f); !r) die("pdf: " + r.error().Message());
}

void exportZIP(const storage::Store& store, const std::string& docID, const fs::path& out) {
  std::ofstream f(out, std::ios::binary);
  if (auto r = store.WriteDocumentZIP(docID, f); !r) die("zip: " + r.error().Message());
}

// ---- timing ----

Figure timeInProcess(const std::function<void()>& fn) {
  rusage a{}, b{};
  getrusage(RUSAGE_SELF, &a);
  const auto t0 = std::chrono::steady_clock::now();
  fn();
  const auto t1 = std::chrono::steady_clock::now();
  getrusage(RUSAGE_SELF, &b);
  Figure f;
  f.wall = std::chrono::duration<double>(t1 - t0).count();
  f.cpu = seconds(b.ru_utime) - seconds(a.ru_utime) + seconds(b.ru_stime) - seconds(a.ru_stime);
  f.peakKB = b.ru_maxrss;
  return f;
}

bool onPath(const std::string& tool) {
  const char* path = std::getenv("PATH");
  std::stringstream dirs(path ? path : "/usr/bin:/bin");
  for (std::string d; std::getline(dirs, d, ':');)
    if (!d.empty() && access((fs::path(d) / tool).c_str(), X_OK) == 0) return true;
  return false;
}

// Runs argv with its output sent to stdoutPath (default /dev/null), times it and takes its own
// CPU figures from wait4, so they belong to that child alone.
std::optional<Figure> timeChild(const std::vector<std::string>& argv, const std::string& stdoutPath = "/dev/null") {
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 1, stdoutPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
  pid_t pid = 0;
  const auto t0 = std::chrono::steady_clock::now();
  const int rc = posix_spawnp(&pid, args[0], &fa, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  if (rc != 0) return std::nullopt;
  int status = 0;
  rusage ru{};
  if (wait4(pid, &status, 0, &ru) != pid) return std::nullopt;
  const auto t1 = std::chrono::steady_clock::now();
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    std::fprintf(stderr, "bench_documents: %s exited with %d\n", argv[0].c_str(), status);
    return std::nullopt;
  }
  Figure f;
  f.wall = std::chrono::duration<double>(t1 - t0).count();
  f.cpu = seconds(ru.ru_utime) + seconds(ru.ru_stime);
  return f;
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  const size_t n = v.size();
  return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

struct Pairing {
  std::string name;
  std::string against;
  double target;  // the ratio of wall times that must not be exceeded; 0: a reference only
  std::vector<double> ours{}, theirs{}, ratios{}, oursCPU{}, theirsCPU{};
  long oursPeakKB = 0;
  bool skipped = false;
};

void record(Pairing& p, const Figure& ours, const std::optional<Figure>& theirs) {
  if (!theirs) {
    p.skipped = true;
    return;
  }
  p.ours.push_back(ours.wall);
  p.theirs.push_back(theirs->wall);
  p.ratios.push_back(ours.wall / theirs->wall);
  p.oursCPU.push_back(ours.cpu);
  p.theirsCPU.push_back(theirs->cpu);
  p.oursPeakKB = std::max(p.oursPeakKB, ours.peakKB);
}

std::vector<std::string> withFiles(std::vector<std::string> argv, const std::vector<fs::path>& files) {
  for (const auto& f : files) argv.push_back(f.string());
  return argv;
}

int runAll(int pages, int runs) {
  char tmpl[] = "/tmp/pelorix-bench-XXXXXX";
  if (!mkdtemp(tmpl)) die("mkdtemp");
  const fs::path root = tmpl;
  const fs::path src = root / "scans", out = root / "out";
  fs::create_directories(out);

  std::printf("Generating %d colour scans of 2480 x 3508 at quality %d...\n", pages, kScanQuality);
  makePages(src, pages);
  const std::vector<fs::path> files = jpegsIn(src);
  uintmax_t bytes = 0;
  for (const auto& f : files) bytes += fs::file_size(f);
  std::printf("%zu files, %.1f MB in all\n\n", files.size(), double(bytes) / 1e6);
  {
    // Reading every file once puts both sides on a warm page cache.
    for (const auto& f : files) (void)readFile(f);
  }

  Pairing ingestVsVips{"page ingest (normalise, 420 thumbnail, three files)", "vipsthumbnail --size 420", 0.5};
  Pairing pdfVsCat{"PDF export to /dev/null", "cat > /dev/null", 1.5};
  Pairing pdfVsImg2pdf{"PDF export to a file", "img2pdf -o", 0.1};
  Pairing zipVsZip{"ZIP export to a file", "zip -q -1", 0.1};
  // What only putting the bytes into a file costs here: the floor under any PDF writer.
  Pairing pdfVsCatFile{"PDF export to a file", "cat > a file", 0};

  const bool haveVips = onPath("vipsthumbnail"), haveImg2pdf = onPath("img2pdf"), haveZip = onPath("zip");
  for (int r = 0; r < runs; r++) {
    const fs::path storeDir = root / fmt::format("store{}", r);
    std::string docID;
    const Figure ing = timeInProcess([&] { docID = ingest(files, storeDir); });
    const fs::path thumbs = root / fmt::format("vips{}", r);
    fs::create_directories(thumbs);
    record(ingestVsVips, ing,
           haveVips ? timeChild(withFiles({"vipsthumbnail", "--size", "420", "-o", (thumbs / "%s_thumb.jpg[Q=80]").string()},
                                          files))
                    : std::nullopt);

    auto store = openStore(storeDir);
    record(pdfVsCat, timeInProcess([&] { exportPDF(*store, docID, "/dev/null"); }), timeChild(withFiles({"cat"}, files)));
    // Each side writes a new file: freeing the previous run's 250 MB is no part of an export.
    const auto fresh = [&](const char* name) {
      fs::remove(out / name);
      return out / name;
    };
    const fs::path ourFile = fresh("ours.pdf");
    const Figure toFile = timeInProcess([&] { exportPDF(*store, docID, ourFile); });
    record(pdfVsImg2pdf, toFile,
           haveImg2pdf ? timeChild(withFiles({"img2pdf", "--pagesize", "A4", "-o", fresh("img2pdf.pdf").string()}, files))
                       : std::nullopt);
    record(pdfVsCatFile, toFile, timeChild(withFiles({"cat"}, files), fresh("cat.out").string()));
    fs::remove(out / "cat.out");
    fs::remove(out / "zip.zip");
    record(zipVsZip, timeInProcess([&] { exportZIP(*store, docID, out / "ours.zip"); }),
           haveZip ? timeChild(withFiles({"zip", "-q", "-1", "-j", (out / "zip.zip").string()}, files)) : std::nullopt);
    store.reset();
    fs::remove_all(storeDir);
    fs::remove_all(thumbs);
  }

  std::printf("Medians of %d runs, wall seconds (CPU seconds); ratio = ours / theirs, wall time\n\n", runs);
  bool allMet = true;
  for (const Pairing* p : {&ingestVsVips, &pdfVsCat, &pdfVsImg2pdf, &pdfVsCatFile, &zipVsZip}) {
    if (p->skipped) {
      std::printf("%-52s  skipped: %s did not run\n", p->name.c_str(), p->against.c_str());
      continue;
    }
    const double ratio = median(p->ratios);
    std::printf("%-52s  %7.3f s (%6.3f)   %-26s %7.3f s (%6.3f)   ratio %.3f  ", p->name.c_str(), median(p->ours),
                median(p->oursCPU), p->against.c_str(), median(p->theirs), median(p->theirsCPU), ratio);
    if (p->target <= 0) {
      std::printf("(reference)\n");
      continue;
    }
    const bool met = ratio <= p->target;
    allMet = allMet && met;
    std::printf("target <= %.2g  %s\n", p->target, met ? "met" : "MISSED");
  }
  // A child's own peak is not measurable from here: the kernel counts the resident size of this
  // process, which it is spawned from, into it. Time the sub-commands from outside for that.
  std::printf("\nPeak resident memory of this process: %.0f MB (generation included; run a sub-command for one "
              "operation alone)\n",
              double(pdfVsCat.oursPeakKB) / 1024);
  std::printf("PDF sizes: ours %.1f MB, img2pdf %.1f MB\n", double(fs::file_size(out / "ours.pdf")) / 1e6,
              fs::exists(out / "img2pdf.pdf") ? double(fs::file_size(out / "img2pdf.pdf")) / 1e6 : 0.0);
  fs::remove_all(root);
  std::printf("%s\n", allMet ? "All targets met." : "Some targets missed.");
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  if (!args.empty() && args[0] == "make" && args.size() >= 2) {
    makePages(args[1], args.size() >= 3 ? std::atoi(args[2].c_str()) : 100);
    return 0;
  }
  if (!args.empty() && args[0] == "ingest" && args.size() == 3) {
    if (fs::exists(args[2])) die(args[2] + " exists already; ingest makes a new store");
    ingest(jpegsIn(args[1]), args[2]);
    return 0;
  }
  if (!args.empty() && (args[0] == "pdf" || args[0] == "zip") && args.size() == 3) {
    auto store = openStore(args[1]);
    const std::string doc = firstDocument(*store);
    args[0] == "pdf" ? exportPDF(*store, doc, args[2]) : exportZIP(*store, doc, args[2]);
    return 0;
  }
  int pages = 100, runs = 3;
  for (size_t i = 0; i < args.size(); i++) {
    if (args[i] == "--pages" && i + 1 < args.size()) {
      pages = std::max(1, std::atoi(args[++i].c_str()));
    } else if (args[i] == "--runs" && i + 1 < args.size()) {
      runs = std::max(1, std::atoi(args[++i].c_str()));
    } else {
      std::fprintf(stderr, "usage: see the comment at the top of bench/documents_bench.cpp\n");
      return 64;
    }
  }
  return runAll(pages, runs);
}
