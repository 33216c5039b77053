// Tesseract through its C interface, loaded from the shared library on first use: an idle hub
// (and every hub that never reads a page) keeps the engine, Leptonica and the image libraries
// they bring out of its memory. The engine is set up once per thread (loading the Russian and
// English models takes longer than reading a page), and the page goes in as a grey raster
// straight from our decoder, so no image file is written or parsed again.
#include "imgproc/ocr.h"
#include "core/library_symbol_posix.h"
#include "imgproc/page_analysis.h"

#include <tesseract/capi.h>
#include <tesseract/version.h>

#include <dlfcn.h>

#include <memory>
#include <mutex>
#include <string>

namespace pelorix::imgproc::ocr {

namespace {

constexpr const char* kLanguages = "rus+eng";

#define PELORIX_STR2(x) #x
#define PELORIX_STR(x) PELORIX_STR2(x)
constexpr const char* kLibrary = "libtesseract.so." PELORIX_STR(TESSERACT_MAJOR_VERSION);

// The entry points this file calls, looked up once in the loaded library.
struct Api {
  decltype(&TessBaseAPICreate) create = nullptr;
  decltype(&TessBaseAPIDelete) destroy = nullptr;
  decltype(&TessBaseAPIInit3) init = nullptr;
  decltype(&TessBaseAPIEnd) end = nullptr;
  decltype(&TessBaseAPISetPageSegMode) setPageSegMode = nullptr;
  decltype(&TessBaseAPISetImage) setImage = nullptr;
  decltype(&TessBaseAPISetSourceResolution) setSourceResolution = nullptr;
  decltype(&TessBaseAPIRecognize) recognize = nullptr;
  decltype(&TessBaseAPIGetIterator) getIterator = nullptr;
  decltype(&TessBaseAPIClear) clear = nullptr;
  decltype(&TessResultIteratorDelete) iteratorDelete = nullptr;
  decltype(&TessResultIteratorGetPageIterator) pageIterator = nullptr;
  decltype(&TessResultIteratorNext) next = nullptr;
  decltype(&TessResultIteratorGetUTF8Text) utf8Text = nullptr;
  decltype(&TessPageIteratorIsAtBeginningOf) isAtBeginningOf = nullptr;
  decltype(&TessPageIteratorBoundingBox) boundingBox = nullptr;
  decltype(&TessDeleteText) deleteText = nullptr;
  decltype(&TessMonitorCreate) monitorCreate = nullptr;
  decltype(&TessMonitorDelete) monitorDelete = nullptr;
  decltype(&TessMonitorSetCancelFunc) monitorSetCancelFunc = nullptr;
  decltype(&TessMonitorSetCancelThis) monitorSetCancelThis = nullptr;
  // Optional: a build without the legacy engine has no orientation detection.
  decltype(&TessBaseAPIDetectOrientationScript) detectOrientation = nullptr;
  decltype(&TessBaseAPISetVariable) setVariable = nullptr;
};

using core::BindSymbol;

// One page is read by one thread; pages run side by side instead. Tesseract's OpenMP loops
// would spread a page over four threads whose spin-waits, on a busy machine, burn whole cores
// (the tesseract command took 17 CPU minutes for a page it reads in seconds when alone). With
// no active parallel level every such loop runs on the calling thread. Looked up in the
// library's own dependencies: a Tesseract built without OpenMP brings no libgomp.
void keepPagesOnOneThread(void* lib) {
  using SetLevels = void (*)(int);
  if (auto f = reinterpret_cast<SetLevels>(dlsym(lib, "omp_set_max_active_levels"))) f(0);
}

// The loaded library, or none when it is not installed or lacks an entry point.
const Api* api() {
  static const Api* loaded = []() -> const Api* {
    void* lib = dlopen(kLibrary, RTLD_NOW | RTLD_LOCAL);
    if (!lib) return nullptr;
    static Api a;
    bool ok = BindSymbol(lib, "TessBaseAPICreate", a.create) && BindSymbol(lib, "TessBaseAPIDelete", a.destroy) &&
              BindSymbol(lib, "TessBaseAPIInit3", a.init) && BindSymbol(lib, "TessBaseAPIEnd", a.end) &&
              BindSymbol(lib, "TessBaseAPISetPageSegMode", a.setPageSegMode) && BindSymbol(lib, "TessBaseAPISetImage", a.setImage) &&
              BindSymbol(lib, "TessBaseAPISetSourceResolution", a.setSourceResolution) &&
              BindSymbol(lib, "TessBaseAPIRecognize", a.recognize) && BindSymbol(lib, "TessBaseAPIGetIterator", a.getIterator) &&
              BindSymbol(lib, "TessBaseAPIClear", a.clear) && BindSymbol(lib, "TessResultIteratorDelete", a.iteratorDelete) &&
              BindSymbol(lib, "TessResultIteratorGetPageIterator", a.pageIterator) &&
              BindSymbol(lib, "TessResultIteratorNext", a.next) && BindSymbol(lib, "TessResultIteratorGetUTF8Text", a.utf8Text) &&
              BindSymbol(lib, "TessPageIteratorIsAtBeginningOf", a.isAtBeginningOf) &&
              BindSymbol(lib, "TessPageIteratorBoundingBox", a.boundingBox) && BindSymbol(lib, "TessDeleteText", a.deleteText) &&
              BindSymbol(lib, "TessMonitorCreate", a.monitorCreate) && BindSymbol(lib, "TessMonitorDelete", a.monitorDelete) &&
              BindSymbol(lib, "TessMonitorSetCancelFunc", a.monitorSetCancelFunc) &&
              BindSymbol(lib, "TessMonitorSetCancelThis", a.monitorSetCancelThis);
    if (!ok) return nullptr;  // the library stays loaded: unloading a C++ library is not worth its risks
    if (!BindSymbol(lib, "TessBaseAPIDetectOrientationScript", a.detectOrientation)) a.detectOrientation = nullptr;
    if (!BindSymbol(lib, "TessBaseAPISetVariable", a.setVariable)) a.setVariable = nullptr;
    keepPagesOnOneThread(lib);
    return &a;
  }();
  return loaded;
}

class Engine {
 public:
  Engine(const Api& a, const char* languages, tesseract::PageSegMode mode) : a_(a), h_(a.create()) {
    ready_ = h_ && a_.init(h_, nullptr, languages) == 0;
    if (ready_) a_.setPageSegMode(h_, mode);
  }
  ~Engine() {
    if (!h_) return;
    a_.end(h_);
    a_.destroy(h_);
  }
  Engine(const Engine&) = delete;
  Engine& operator=(const Engine&) = delete;
  bool ready() const { return ready_; }
  TessBaseAPI* handle() const { return h_; }

 private:
  const Api& a_;
  TessBaseAPI* h_;
  bool ready_ = false;
};

Engine* threadEngine(const Api& a) {
  thread_local std::unique_ptr<Engine> engine;
  if (!engine) engine = std::make_unique<Engine>(a, kLanguages, tesseract::PSM_AUTO);
  return engine->ready() ? engine.get() : nullptr;
}

// The orientation engine loads only its small model (about 10 MB), apart from the reader's.
Engine* threadOrientationEngine(const Api& a) {
  thread_local std::unique_ptr<Engine> engine;
  if (!engine) {
    engine = std::make_unique<Engine>(a, "osd", tesseract::PSM_OSD_ONLY);
    // The detection reads the resolution from an image that never carries one and says so on
    // standard error for every page; it works at its assumed resolution all the same.
    if (engine->ready() && a.setVariable) a.setVariable(engine->handle(), "debug_file", "/dev/null");
  }
  return engine->ready() ? engine.get() : nullptr;
}

// Below this confidence the engine's verdict is not acted on. Pages without text score
// about 1 to 4 (and then mostly "upside down"), a short letter of nine lines about 15.
constexpr float kMinOrientationConfidence = 8.0f;
// How far below the paper's level a pixel still counts as paper for the orientation engine
// (the blank-page test takes ink to begin 45 levels below it).
constexpr int kPaperMargin = 30;

bool cancelHook(void* data, int) {
  const auto* f = static_cast<const std::function<bool()>*>(data);
  return f && *f && (*f)();
}

Image toGrey(const Image& page) {
  if (page.Channels == 1) return page;
  Image g(page.Width, page.Height, 1);
  const uint8_t* s = page.Pixels.data();
  uint8_t* d = g.Pixels.data();
  const size_t n = size_t(page.Width) * size_t(page.Height);
  for (size_t i = 0; i < n; i++, s += page.Channels) d[i] = uint8_t((77 * s[0] + 150 * s[1] + 29 * s[2]) >> 8);
  return g;
}

// The words of the last recognition, in reading order.
void collectWords(const Api& a, TessBaseAPI* h, RecognizedText& out) {
  TessResultIterator* it = a.getIterator(h);
  if (!it) return;
  const TessPageIterator* pit = a.pageIterator(it);
  do {
    char* word = a.utf8Text(it, tesseract::RIL_WORD);
    if (!word) continue;
    RecognizedWord w;
    w.Text = word;
    a.deleteText(word);
    if (w.Text.empty()) continue;
    w.LineStart = a.isAtBeginningOf(pit, tesseract::RIL_TEXTLINE);
    w.ParagraphStart = w.LineStart && a.isAtBeginningOf(pit, tesseract::RIL_PARA);
    w.BlockStart = w.ParagraphStart && a.isAtBeginningOf(pit, tesseract::RIL_BLOCK);
    if (!a.boundingBox(pit, tesseract::RIL_WORD, &w.Left, &w.Top, &w.Right, &w.Bottom)) continue;
    out.Words.push_back(std::move(w));
  } while (a.next(it, tesseract::RIL_WORD));
  a.iteratorDelete(it);
}

}  // namespace

bool Available() {
  static const bool ok = [] {
    const Api* a = api();
    if (!a) return false;
    Engine probe(*a, kLanguages, tesseract::PSM_AUTO);
    return probe.ready();
  }();
  return ok;
}

std::string UnavailableReason() {
  if (Available()) return "";
  if (!api()) return std::string("распознавание текста недоступно: не найдена библиотека Tesseract (") + kLibrary + ")";
  return "распознавание текста недоступно: не найдены языковые данные Tesseract (rus, eng)";
}

bool OrientationAvailable() {
  static const bool ok = [] {
    const Api* a = api();
    if (!a || !a->detectOrientation) return false;
    Engine probe(*a, "osd", tesseract::PSM_OSD_ONLY);
    return probe.ready();
  }();
  return ok;
}

core::Result<int> UprightTurn(const Image& page, int dpi) {
  if (page.Empty()) return 0;
  const Api* a = api();
  Engine* e = a && a->detectOrientation ? threadOrientationEngine(*a) : nullptr;
  if (!e) return core::Error("определение ориентации страниц недоступно: не найдены данные Tesseract (osd)");
  TessBaseAPI* h = e->handle();
  // A page with too little ink for text stays as it is, without asking the engine. On the
  // others the paper is made plain white first: the engine otherwise spends a second or more
  // on the grain of the paper, which tells nothing about which way is up.
  const ContentMeasure content = measureContent(page);
  if (content.Blank()) return 0;
  Image grey = toGrey(page);
  const int paper = std::max(0, content.PaperLevel - kPaperMargin);
  for (uint8_t& v : grey.Pixels)
    if (v >= paper) v = 255;
  a->setImage(h, grey.Pixels.data(), grey.Width, grey.Height, 1, int(grey.Stride()));
  a->setSourceResolution(h, dpi > 0 ? dpi : 300);
  int degrees = 0;
  float confidence = 0, scriptConfidence = 0;
  const char* script = nullptr;
  // False when the page has too few characters to tell: it stays as it is. The script's name
  // points into the engine's own tables (not a copy to free, whatever the C header says).
  const bool found = a->detectOrientation(h, &degrees, &confidence, &script, &scriptConfidence);
  a->clear(h);
  if (!found || confidence < kMinOrientationConfidence) return 0;
  // The engine names the turn the text has (counter-clockwise); undoing it is the turn back.
  return (360 - ((degrees % 360) + 360) % 360) % 360;
}

core::Result<RecognizedText> Recognize(const Image& page, int dpi, const std::function<bool()>& cancelled) {
  if (page.Empty()) return RecognizedText{};
  const Api* a = api();
  Engine* e = a ? threadEngine(*a) : nullptr;
  if (!e) return core::Error(UnavailableReason());
  TessBaseAPI* h = e->handle();
  const Image grey = toGrey(page);
  a->setImage(h, grey.Pixels.data(), grey.Width, grey.Height, 1, int(grey.Stride()));
  if (dpi > 0) a->setSourceResolution(h, dpi);
  std::unique_ptr<ETEXT_DESC, decltype(a->monitorDelete)> monitor(a->monitorCreate(), a->monitorDelete);
  a->monitorSetCancelFunc(monitor.get(), cancelHook);
  a->monitorSetCancelThis(monitor.get(), const_cast<std::function<bool()>*>(&cancelled));
  const int rc = a->recognize(h, monitor.get());
  if (cancelled && cancelled()) {
    a->clear(h);
    return core::Error("распознавание текста прервано", core::ErrorKind::Canceled);
  }
  if (rc != 0) {
    a->clear(h);
    return core::Error("не удалось распознать текст страницы");
  }
  RecognizedText out;
  out.Width = grey.Width;
  out.Height = grey.Height;
  collectWords(*a, h, out);
  a->clear(h);
  return out;
}

}  // namespace pelorix::imgproc::ocr
