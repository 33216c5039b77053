// Text recognition through Tesseract's C interface, the same on every platform; only where the
// engine comes from differs (tesseract_engine.h). The engine is set up once per thread (loading
// the Russian and English models takes longer than reading a page), and the page goes in as a
// grey raster straight from our decoder, so no image file is written or parsed again.
#include "imgproc/ocr.h"
#include "imgproc/tesseract_engine.h"
#include "imgproc/page_analysis.h"

#include <pthread.h>

#include <algorithm>
#include <memory>
#include <string>

namespace pelorix::imgproc::ocr {

namespace {

constexpr const char* kLanguages = "rus+eng";

using tesseract_engine::Api;
using tesseract_engine::LoadApi;

class Engine {
 public:
  Engine(const Api& a, const char* languages, tesseract::PageSegMode mode) : a_(a), h_(a.create()) {
    const std::string data = tesseract_engine::DataPath();
    ready_ = h_ && a_.init(h_, data.empty() ? nullptr : data.c_str(), languages) == 0;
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

// Each thread keeps its engines in thread-specific slots whose destructor ends them with the
// thread. Not thread_local objects: with mingw-w64 the destructors of thread_local objects run
// after winpthreads has freed their storage, and the Windows hub crashed whenever a thread that
// had read a page ended.
class EngineSlot {
 public:
  EngineSlot() { pthread_key_create(&key_, [](void* e) { delete static_cast<Engine*>(e); }); }

  // This thread's engine, made by make on first use.
  template <class Make>
  Engine* get(Make make) {
    auto* engine = static_cast<Engine*>(pthread_getspecific(key_));
    if (!engine) {
      engine = make();
      pthread_setspecific(key_, engine);
      // No slot destructor runs for the thread that ends the process: its engine goes with the
      // statics instead. Made after the first engine, so it goes before the model cache that
      // engine made inside Tesseract, which would otherwise count the engine's models as leaked.
      static const struct EndAtExit {
        EngineSlot* slot;
        ~EndAtExit() {
          delete static_cast<Engine*>(pthread_getspecific(slot->key_));
          pthread_setspecific(slot->key_, nullptr);
        }
      } endAtExit{this};
    }
    return engine->ready() ? engine : nullptr;
  }

 private:
  pthread_key_t key_;
};

Engine* threadEngine(const Api& a) {
  static EngineSlot slot;
  return slot.get([&] { return new Engine(a, kLanguages, tesseract::PSM_AUTO); });
}

// The orientation engine loads only its small model (about 10 MB), apart from the reader's.
Engine* threadOrientationEngine(const Api& a) {
  static EngineSlot slot;
  return slot.get([&] {
    auto* engine = new Engine(a, "osd", tesseract::PSM_OSD_ONLY);
    // The detection reads the resolution from an image that never carries one and says so on
    // standard error for every page; it works at its assumed resolution all the same.
    if (engine->ready() && a.setVariable) a.setVariable(engine->handle(), "debug_file", "/dev/null");
    return engine;
  });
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
    const Api* a = LoadApi();
    if (!a) return false;
    Engine probe(*a, kLanguages, tesseract::PSM_AUTO);
    return probe.ready();
  }();
  return ok;
}

std::string UnavailableReason() {
  if (Available()) return "";
  if (!LoadApi()) return tesseract_engine::MissingLibraryReason();
  return "распознавание текста недоступно: не найдены языковые данные Tesseract (rus, eng)";
}

bool OrientationAvailable() {
  static const bool ok = [] {
    const Api* a = LoadApi();
    if (!a || !a->detectOrientation) return false;
    Engine probe(*a, "osd", tesseract::PSM_OSD_ONLY);
    return probe.ready();
  }();
  return ok;
}

core::Result<int> UprightTurn(const Image& page, int dpi) {
  if (page.Empty()) return 0;
  const Api* a = LoadApi();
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
  const Api* a = LoadApi();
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
