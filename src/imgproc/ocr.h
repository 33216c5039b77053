// Text recognition of a page image. Behind this one interface each platform brings its
// engine (Tesseract: loaded on Linux, linked in on Windows), or nothing and a Russian reason
// where it is missing, so the rest of the hub asks Available() instead of knowing its build.
#pragma once

#include "core/error.h"
#include "imgproc/imgproc.h"

#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace pelorix::imgproc {

// One recognised word and its box in pixels of the image that was read (left/top inclusive,
// right/bottom exclusive).
struct RecognizedWord {
  std::string Text;  // UTF-8
  int Left = 0;
  int Top = 0;
  int Right = 0;
  int Bottom = 0;
  bool LineStart = false;  // the first word of a text line
  bool ParagraphStart = false;  // ... of a paragraph (always a line start too)
  bool BlockStart = false;      // ... of a block, such as a column (always a paragraph start too)
};

struct RecognizedText {
  int Width = 0;  // size of the image that was read
  int Height = 0;
  std::vector<RecognizedWord> Words;

  // The words in reading order, a space between words and a line break between lines.
  std::string Plain() const;
};

namespace ocr {

// The hub's data folder, told once at start-up before anything is read: a build that carries
// its own language data (Windows) looks for it there too, after the program's own folder.
void SetDataFolder(const std::string& folder);

// Whether this build can recognise text at all, and, when not, why (shown to admins).
bool Available();
std::string UnavailableReason();

// Reads the page in Russian and English. cancelled is polled while the engine works; when it
// returns true the call ends early with an error. Each calling thread keeps its own engine,
// loaded on first use, so pages on different threads never wait for each other.
core::Result<RecognizedText> Recognize(const Image& page, int dpi, const std::function<bool()>& cancelled);

// The engine reads best at 300 to 400 dpi and gains nothing above; a larger page costs its
// raster many times over (a 1200 dpi A4 page is 418 MB in colour). The scale, in eighths
// (libjpeg's DCT scales), a stored page of width x height pixels scanned at dpi is read at:
// 8 for a page at most 400 dpi and 40 million pixels, otherwise the largest that brings it to
// both (dpi 0, unknown, only to the pixel cap).
int ReadingEighths(int width, int height, int dpi);

// Moves the boxes of text read from a reduced copy onto the page's own width x height pixels
// (the grid the stored text and the PDF's text layer use), and sets the text's size to it.
void MapToPage(RecognizedText& text, int width, int height);

// Reads a stored page (a JPEG) as Recognize does, decoding it at ReadingEighths' scale so a
// large page is never whole in memory at full size; the words' boxes are in the page's pixels.
core::Result<RecognizedText> RecognizeJPEG(std::string_view jpeg, int dpi, const std::function<bool()>& cancelled);

// Whether this build can tell which way up a page's text stands (the engine with its
// orientation data, Debian's tesseract-ocr-osd).
bool OrientationAvailable();

// The quarter turn clockwise (0, 90, 180 or 270) that brings the page's text upright; 0 when
// the page holds too little text to tell or the engine is not sure enough. Like Recognize,
// each calling thread keeps its own engine.
core::Result<int> UprightTurn(const Image& page, int dpi);

}  // namespace ocr

}  // namespace pelorix::imgproc
