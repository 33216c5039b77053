// Tesseract and Leptonica are linked into the Windows executable: no Windows PC has them to
// load. The language data travels with the program instead: the installer puts it into
// "tessdata" beside the executable, and a portable copy finds it beside itself or in the
// "tessdata" folder of its data folder.
#include "imgproc/ocr.h"
#include "imgproc/tesseract_engine.h"
#include "core/path.h"
#include "core/path_windows.h"

#include <leptonica/allheaders.h>
#include <tesseract/baseapi.h>
#include <tesseract/capi.h>

#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>

#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>
#include <system_error>
#include <vector>

namespace pelorix::imgproc {

namespace {

namespace fs = std::filesystem;

using core::PathFromUtf8;
using core::Utf8FromPath;

std::mutex g_mu;
std::string g_dataFolder;

bool holdsLanguages(const fs::path& dir) {
  std::error_code ec;
  for (const char* lang : {"rus", "eng"})
    if (!fs::is_regular_file(dir / (std::string(lang) + ".traineddata"), ec)) return false;
  return true;
}

// Tesseract opens its files with fopen, which takes a name in the ANSI code page: data under a
// Cyrillic user or folder name would never open. Its reader hook gets our UTF-8 name instead.
bool readEngineFile(const char* name, std::vector<char>* data) {
  std::ifstream in(PathFromUtf8(name), std::ios::binary | std::ios::ate);
  if (!in) return false;
  const std::streamoff size = in.tellg();
  if (size < 0) return false;
  data->resize(static_cast<size_t>(size));
  in.seekg(0);
  return static_cast<bool>(in.read(data->data(), size));
}

int initEngine(TessBaseAPI* h, const char* datapath, const char* language) {
  return h->Init(datapath, 0, language, tesseract::OEM_DEFAULT, nullptr, 0, nullptr, nullptr, false, &readEngineFile);
}

}  // namespace

void ocr::SetDataFolder(const std::string& folder) {
  std::lock_guard lk(g_mu);
  g_dataFolder = folder;
}

namespace tesseract_engine {

const Api* LoadApi() {
  static const Api linked = [] {
    // Every engine start asks Leptonica for its debug fonts, which come as TIFF, left out of
    // this build: it would print four errors each time. Nothing the hub shows reads them.
    setMsgSeverity(L_SEVERITY_NONE);
    Api a;
    a.create = &TessBaseAPICreate;
    a.destroy = &TessBaseAPIDelete;
    a.init = &initEngine;
    a.end = &TessBaseAPIEnd;
    a.setPageSegMode = &TessBaseAPISetPageSegMode;
    a.setImage = &TessBaseAPISetImage;
    a.setSourceResolution = &TessBaseAPISetSourceResolution;
    a.recognize = &TessBaseAPIRecognize;
    a.getIterator = &TessBaseAPIGetIterator;
    a.clear = &TessBaseAPIClear;
    a.iteratorDelete = &TessResultIteratorDelete;
    a.pageIterator = &TessResultIteratorGetPageIterator;
    a.next = &TessResultIteratorNext;
    a.utf8Text = &TessResultIteratorGetUTF8Text;
    a.isAtBeginningOf = &TessPageIteratorIsAtBeginningOf;
    a.boundingBox = &TessPageIteratorBoundingBox;
    a.deleteText = &TessDeleteText;
    a.monitorCreate = &TessMonitorCreate;
    a.monitorDelete = &TessMonitorDelete;
    a.monitorSetCancelFunc = &TessMonitorSetCancelFunc;
    a.monitorSetCancelThis = &TessMonitorSetCancelThis;
    // No detectOrientation: the legacy engine it needs is left out of this build.
    a.setVariable = &TessBaseAPISetVariable;
    return a;
  }();
  return &linked;
}

std::string MissingLibraryReason() { return {}; }  // linked in: never missing

// The first folder that holds both languages; with none, the program's own, so that the
// engine fails there and the settings say the data is missing.
std::string DataPath() {
  std::vector<fs::path> candidates;
  if (const std::wstring exe = core::ExecutablePath(); !exe.empty())
    candidates.push_back(fs::path(exe).parent_path() / "tessdata");
  {
    std::lock_guard lk(g_mu);
    if (!g_dataFolder.empty()) candidates.push_back(PathFromUtf8(g_dataFolder) / "tessdata");
  }
  for (const auto& dir : candidates)
    if (holdsLanguages(dir)) return Utf8FromPath(dir);
  return candidates.empty() ? "tessdata" : Utf8FromPath(candidates.front());
}

}  // namespace tesseract_engine

}  // namespace pelorix::imgproc
