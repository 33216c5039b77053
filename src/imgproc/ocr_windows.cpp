// The Windows build carries no recognition engine yet: the hub runs without it and says so
// where recognition is switched on and off.
#include "imgproc/ocr.h"

namespace pelorix::imgproc::ocr {

bool Available() { return false; }

std::string UnavailableReason() { return "распознавание текста недоступно в этой сборке для Windows"; }

core::Result<RecognizedText> Recognize(const Image&, int, const std::function<bool()>&) {
  return core::Error(UnavailableReason());
}

bool OrientationAvailable() { return false; }

core::Result<int> UprightTurn(const Image&, int) { return core::Error(UnavailableReason()); }

}  // namespace pelorix::imgproc::ocr
