// The Tesseract entry points the recognition code calls, and where each platform gets them:
// Linux loads the system's shared library on first use, the Windows build links the engine in
// and carries the language data itself. ocr_tesseract.cpp holds all that is common.
#pragma once

#include <tesseract/capi.h>

#include <string>

namespace pelorix::imgproc::tesseract_engine {

struct Api {
  decltype(&TessBaseAPICreate) create = nullptr;
  decltype(&TessBaseAPIDelete) destroy = nullptr;
  // Same shape as TessBaseAPIInit3 (data path, languages); a platform may read the files itself.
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

// The engine, or none when this machine lacks it (the reason then says which library).
const Api* LoadApi();
std::string MissingLibraryReason();

// The folder (UTF-8) that holds rus.traineddata and eng.traineddata; empty for the engine's
// own default.
std::string DataPath();

}  // namespace pelorix::imgproc::tesseract_engine
