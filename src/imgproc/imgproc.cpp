#include "imgproc/imgproc.h"

namespace pelorix::imgproc {

namespace {
core::Error notReady() { return core::Error("обработка изображений ещё не готова"); }
}  // namespace

core::Result<PageImages> NormalizeToJPEG(std::string_view, int) { return notReady(); }
core::Result<PageImages> RenderEdit(std::string_view, int, std::string_view, int) { return notReady(); }
std::string GenerateDemoScanJPEG(int) { return {}; }
core::Result<Decoded> decodeImage(std::string_view) { return notReady(); }
core::Result<Image> decodeJPEG(std::string_view) { return notReady(); }
core::Result<Image> decodePNG(std::string_view) { return notReady(); }
core::Result<std::string> encodeJPEG(const Image&, int) { return notReady(); }
core::Result<JPEGHeader> readJPEGHeader(std::string_view) { return notReady(); }
SOFInfo parseJPEGSOF(std::string_view) { return {}; }
core::Result<Image> repairScannerJPEG(std::string_view) { return notReady(); }
Image rotateImage(const Image& img, int) { return img; }
Image applyFilter(const Image& img, std::string_view) { return img; }
Image resizeFit(const Image& img, int) { return img; }
int normalizeRotation(int d) { return ((d % 360) + 360) % 360; }
Image demoScanImage(int) { return {}; }

}  // namespace pelorix::imgproc
