// Tesseract loaded from the system's shared library on first use: an idle hub (and every hub
// that never reads a page) keeps the engine, Leptonica and the image libraries they bring out
// of its memory. The language data is the system's (tesseract-ocr-rus, tesseract-ocr-eng).
#include "imgproc/ocr.h"
#include "imgproc/tesseract_engine.h"
#include "core/library_symbol_posix.h"

#include <tesseract/version.h>

#include <dlfcn.h>

#include <string>

namespace pelorix::imgproc {

namespace {

#define PELORIX_STR2(x) #x
#define PELORIX_STR(x) PELORIX_STR2(x)
constexpr const char* kLibrary = "libtesseract.so." PELORIX_STR(TESSERACT_MAJOR_VERSION);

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

}  // namespace

void ocr::SetDataFolder(const std::string&) {}

namespace tesseract_engine {

// The loaded library, or none when it is not installed or lacks an entry point.
const Api* LoadApi() {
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

std::string MissingLibraryReason() {
  return std::string("распознавание текста недоступно: не найдена библиотека Tesseract (") + kLibrary + ")";
}

// Tesseract's own search: TESSDATA_PREFIX, else the folder it was built for.
std::string DataPath() { return {}; }

}  // namespace tesseract_engine

}  // namespace pelorix::imgproc
