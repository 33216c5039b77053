#include "pdf/pdf.h"

namespace pelorix::pdf {

core::Status BuildFromJPEGs(const std::vector<std::string>&, std::string_view, std::ostream&) {
  return core::Error("PDF ещё не готов");
}
core::Result<std::string> buildPDF(const std::vector<std::string>&, std::string_view) {
  return core::Error("PDF ещё не готов");
}
core::Result<jpegInfo> readJPEGInfo(std::string_view) { return core::Error("PDF ещё не готов"); }

}  // namespace pelorix::pdf
