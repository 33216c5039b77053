/*
 * Joins the recognized words into plain text, using their line flags.
 */
#include "imgproc/ocr.h"

namespace pelorix::imgproc {

std::string RecognizedText::Plain() const {
  std::string out;
  for (size_t i = 0; i < Words.size(); i++) {
    // The first word gets no separator, even with LineStart set.
    if (i > 0) out += Words[i].LineStart ? '\n' : ' ';
    out += Words[i].Text;
  }
  return out;
}

}  // namespace pelorix::imgproc
