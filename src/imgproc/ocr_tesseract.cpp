// Text recognition through Tesseract's C interface, the same on every platform; only where the
// engine comes from differs (tesseract_engine.h). The engine is set up once per thread (loading
// the Russian and English models takes longer than reading a page), and the page goes in as a
// grey raster straight from our decoder, so no image file is written or parsed again.
#include "imgproc/ocr.h"
#include "imgproc/tesseract_engine.h"

#include <pthread.h>

#include <memory>
#include <string>

namespace pelorix::imgproc::ocr {

namespace {

constexpr const char* kLanguages = "rus+eng";

using tesseract_engine::Api;
using tesseract_engine::LoadApi;

class Engine {
 public:
  explicit Engine(const Api& a) : a_(a), h_(a.create()) {
    const std::string data = tesseract_engine::DataPath();
    ready_ = h_ && a_.init(h_, data.empty() ? nullptr : data.c_str(), kLanguages) == 0;
    if (ready_) a_.setPageSegMode(h_, tesseract::PSM_AUTO);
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

// Each thread's engine sits in a thread-specific slot whose destructor ends it with the thread.
// Not a thread_local object: with mingw-w64 the destructors of thread_local objects run after
// winpthreads has freed their storage, and the Windows hub crashed whenever a thread that had
// read a page ended.
pthread_key_t engineSlot() {
  static const pthread_key_t key = [] {
    pthread_key_t k;
    pthread_key_create(&k, [](void* e) { delete static_cast<Engine*>(e); });
    return k;
  }();
  return key;
}

Engine* threadEngine(const Api& a) {
  auto* engine = static_cast<Engine*>(pthread_getspecific(engineSlot()));
  if (!engine) {
    engine = new Engine(a);
    pthread_setspecific(engineSlot(), engine);
    // No slot destructor runs for the thread that ends the process: its engine goes with the
    // statics instead. Made after the first engine, so it goes before the model cache that
    // engine made inside Tesseract, which would otherwise count the engine's models as leaked.
    static const struct EndAtExit {
      ~EndAtExit() {
        delete static_cast<Engine*>(pthread_getspecific(engineSlot()));
        pthread_setspecific(engineSlot(), nullptr);
      }
    } endAtExit;
  }
  return engine->ready() ? engine : nullptr;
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
    Engine probe(*a);
    return probe.ready();
  }();
  return ok;
}

std::string UnavailableReason() {
  if (Available()) return "";
  if (!LoadApi()) return tesseract_engine::MissingLibraryReason();
  return "распознавание текста недоступно: не найдены языковые данные Tesseract (rus, eng)";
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
