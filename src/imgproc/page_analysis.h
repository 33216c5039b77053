// Looking at a page rather than changing it: whether a feeder page is empty, how far a sheet
// came out of the feeder turned, and where the sheet ends and the scanner's background begins.
// Everything works on a small grey copy, so the cost stays a sliver of the page's ingest.
#pragma once

#include "imgproc/imgproc.h"

#include <optional>
#include <vector>

namespace pelorix::imgproc {

// A grey copy whose longer side is at most maxSide, each pixel the mean of the block it
// covers (so a thin pen line still darkens its block, while single specks of dust fade).
Image greyReduced(const Image& img, int maxSide);

// The same copy made from rows as they arrive, so a page that is never whole in memory (a
// PNG decoded a row at a time) is measured exactly as a whole one.
class greyReducer {
 public:
  greyReducer(int width, int height, int channels, int maxSide);
  // The next row of the page, width x channels bytes; rows past the last are ignored.
  void Add(const uint8_t* row);
  Image Take() { return std::move(out_); }

 private:
  int width_, height_, channels_, k_, kx_, y_ = 0, rows_ = 0;
  Image out_;
  std::vector<int> acc_;
};

// What the blank-page test saw. Ink counts pixels of the reduced copy that stand clearly
// darker than the paper around them and touch another such pixel; the border band where
// punch holes, staples and the sheet's edge shadow sit is left out.
// Too little ink for its share of the page can still be a reader's page: a page number, a
// date stamp, a tick. Those are told from dust by their shape, a compact group of marks
// larger than a speck, looked for over the whole sheet but its outermost rim.
struct ContentMeasure {
  int InkPixels = 0;
  int Counted = 0;     // pixels looked at (the page without its border band)
  int PaperLevel = 0;  // the grey value taken as paper
  int Marks = 0;       // compact groups of marks larger than dust (looked for only when ink is scarce)
  bool Blank() const;
};

// Measured on any decoded copy of the page; a reduced decode (the one ingest makes for the
// thumbnail) is as good as the full page.
ContentMeasure measureContent(const Image& page);

// Skew of the text lines (or the sheet edges), in degrees: the page must be turned by minus
// this to be straight. Searched within ±15 degrees; 0 when the page has too little content to
// tell.
double detectSkew(const Image& page);

// What straightenPage would do, decided on any decoded copy of the page (the reduced decode
// that ingest makes for the thumbnail is enough): the skew it would turn by, and whether it
// would change the page at all.
struct StraightenPlan {
  double Skew = 0;
  bool Changes = false;
};
StraightenPlan planStraighten(const Image& page);

// What ingest looks at on the reduced decode it makes for the thumbnail: the blank test
// always, the straightening plan when the job asks for it.
struct PageLook {
  ContentMeasure Content;
  std::optional<StraightenPlan> Plan;
};
PageLook lookAtPage(const Image& page, bool straighten);

// lookAtPage fed a row at a time: the grey copies it measures on are all it keeps.
class pageLooker {
 public:
  pageLooker(int width, int height, int channels, bool straighten);
  void Add(const uint8_t* row);
  PageLook Take();

 private:
  int width_, height_;
  bool straighten_;
  greyReducer content_;
  std::optional<greyReducer> skew_;  // only where the content copy is too small to search on
};

// Turns the page straight (by -skew, any fraction of a degree) and cuts away the scanner's
// background around the sheet where that background differs from the paper. Always three
// channels, like every rendering.
Image straightenPage(const Image& page);

}  // namespace pelorix::imgproc
