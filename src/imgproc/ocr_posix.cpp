// Tesseract through its C++ API. The engine is loaded once per thread (loading the Russian
// and English models takes longer than reading a page), and the page goes in as a grey
// raster straight from our decoder, so no image file is written or parsed again.
#include "imgproc/ocr.h"

#include <tesseract/baseapi.h>
#include <tesseract/ocrclass.h>
#include <tesseract/resultiterator.h>

#include <dlfcn.h>

#include <memory>
#include <mutex>

namespace pelorix::imgproc::ocr {

namespace {

constexpr const char* kLanguages = "rus+eng";

struct Engine {
  tesseract::TessBaseAPI api;
  bool ready = false;
  bool failed = false;
};

// One page is read by one thread; pages run side by side instead. Tesseract's OpenMP loops
// would spread a page over four threads whose spin-waits, on a busy machine, burn whole cores
// (the tesseract command took 17 CPU minutes for a page it reads in seconds when alone). With
// no active parallel level every such loop runs on the calling thread. Looked up at run time:
// a Tesseract built without OpenMP brings no libgomp.
void keepPagesOnOneThread() {
  static std::once_flag once;
  std::call_once(once, [] {
    using SetLevels = void (*)(int);
    if (auto f = reinterpret_cast<SetLevels>(dlsym(RTLD_DEFAULT, "omp_set_max_active_levels"))) f(0);
  });
}

Engine* threadEngine() {
  thread_local std::unique_ptr<Engine> engine;
  if (!engine) {
    keepPagesOnOneThread();
    engine = std::make_unique<Engine>();
    // The language data's own folder (or TESSDATA_PREFIX) as Tesseract finds it by default.
    engine->ready = engine->api.Init(nullptr, kLanguages, tesseract::OEM_DEFAULT) == 0;
    engine->failed = !engine->ready;
    if (engine->ready) engine->api.SetPageSegMode(tesseract::PSM_AUTO);
  }
  return engine->failed ? nullptr : engine.get();
}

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

}  // namespace

bool Available() {
  static const bool ok = [] {
    tesseract::TessBaseAPI probe;
    const bool r = probe.Init(nullptr, kLanguages, tesseract::OEM_DEFAULT) == 0;
    probe.End();
    return r;
  }();
  return ok;
}

std::string UnavailableReason() {
  if (Available()) return "";
  return "распознавание текста недоступно: не найдены языковые данные Tesseract (rus, eng)";
}

core::Result<RecognizedText> Recognize(const Image& page, int dpi, const std::function<bool()>& cancelled) {
  if (page.Empty()) return RecognizedText{};
  Engine* e = threadEngine();
  if (!e) return core::Error(UnavailableReason());
  const Image grey = toGrey(page);
  e->api.SetImage(grey.Pixels.data(), grey.Width, grey.Height, 1, int(grey.Stride()));
  if (dpi > 0) e->api.SetSourceResolution(dpi);
  tesseract::ETEXT_DESC monitor;
  monitor.cancel = cancelHook;
  monitor.cancel_this = const_cast<std::function<bool()>*>(&cancelled);
  const int rc = e->api.Recognize(&monitor);
  if (cancelled && cancelled()) {
    e->api.Clear();
    return core::Error("распознавание текста прервано", core::ErrorKind::Canceled);
  }
  if (rc != 0) {
    e->api.Clear();
    return core::Error("не удалось распознать текст страницы");
  }
  RecognizedText out;
  out.Width = grey.Width;
  out.Height = grey.Height;
  std::unique_ptr<tesseract::ResultIterator> it(e->api.GetIterator());
  if (it) {
    do {
      std::unique_ptr<char[]> word(it->GetUTF8Text(tesseract::RIL_WORD));
      if (!word || !*word.get()) continue;
      RecognizedWord w;
      w.Text = word.get();
      w.LineStart = it->IsAtBeginningOf(tesseract::RIL_TEXTLINE);
      if (!it->BoundingBox(tesseract::RIL_WORD, &w.Left, &w.Top, &w.Right, &w.Bottom)) continue;
      out.Words.push_back(std::move(w));
    } while (it->Next(tesseract::RIL_WORD));
  }
  e->api.Clear();
  return out;
}

}  // namespace pelorix::imgproc::ocr
