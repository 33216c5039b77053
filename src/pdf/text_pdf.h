// A PDF whose pages carry, over each scanned image, the recognised words as invisible text at
// the places they were read, so a viewer's search finds them and text extraction gives them
// back. The images sit exactly where the plain export puts them; only this file's object
// layout differs (the plain export's layout stays as it is).
#pragma once

#include "core/error.h"
#include "imgproc/ocr.h"
#include "pdf/pdf.h"

#include <cstdint>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

namespace pelorix::pdf {

// Where a word stands in the reading order: what it begins, if anything. Each kind implies
// the ones before it (a block's first word also begins a paragraph and a line).
enum class WordStart : uint8_t { None = 0, Line = 1, Paragraph = 2, Block = 3 };

struct TextWord {
  std::string Text;  // UTF-8
  int Left = 0, Top = 0, Right = 0, Bottom = 0;  // pixels of the image that was read
  WordStart Start = WordStart::None;
};

// Words in reading order. When no word says where lines begin (text stored before the
// recogniser kept its structure), lines are told apart by where the words sit.
struct PageText {
  int Width = 0;  // size of the image the boxes refer to
  int Height = 0;
  std::vector<TextWord> Words;
};

// The words the recogniser read, with their lines, paragraphs and blocks.
PageText TextLayerOf(const imgproc::RecognizedText& r);

// Objects: 1 catalog, 2 page tree (written last, when every page's number is known), 3 the
// one empty glyph every invisible character uses, then per page its page, content, image and
// one font with its character map per 255 distinct characters.
class TextLayerWriter {
 public:
  TextLayerWriter(std::ostream& out, std::string_view mode);
  // text may be null or empty: the page is then the image alone.
  core::Status AddPage(const pageEntry& page, const PageText* text);
  core::Status Finish();

 private:
  int newObject();
  void beginObject(int n);
  bool put(std::string_view s);

  std::ostream& out_;
  bool fit_;
  bool broken_ = false;
  bool started_ = false;
  uint64_t written_ = 0;
  std::vector<uint64_t> offsets_;  // by object number; 0 = not yet written
  std::vector<int> pageObjects_;
};

// The whole searchable file for the given pages and their texts (texts[i] may be empty).
core::Status BuildSearchablePDF(const std::vector<std::string>& blocks, const std::vector<PageText>& texts,
                                std::string_view mode, std::ostream& out);

}  // namespace pelorix::pdf
