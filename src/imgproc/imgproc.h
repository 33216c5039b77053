// Pixel work of the document store: turning delivered page bytes into the stored JPEG
// original, repairing scanner JPEG streams with a zero or wrong frame height, rendering page
// edits (quarter turns and filters) and making thumbnails. Every function here is a pure
// function of its arguments and may run on any number of threads at once.
#pragma once

#include "core/error.h"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace pelorix::imgproc {

// An 8-bit raster, interleaved, top-left pixel first, rows without padding. Channels is 1
// (grey) or 3 (RGB). Images with transparency are kept alpha-premultiplied over black,
// which is what the colour model of the rest of the pipeline sees, so alpha itself is not
// stored: every image this package produces is opaque.
struct Image {
  int Width = 0;
  int Height = 0;
  int Channels = 0;
  std::vector<uint8_t> Pixels;

  Image() = default;
  Image(int w, int h, int channels)
      : Width(w), Height(h), Channels(channels), Pixels(size_t(w) * size_t(h) * size_t(channels)) {}

  bool Empty() const { return Width <= 0 || Height <= 0; }
  size_t Stride() const { return size_t(Width) * size_t(Channels); }
  uint8_t* Row(int y) { return Pixels.data() + size_t(y) * Stride(); }
  const uint8_t* Row(int y) const { return Pixels.data() + size_t(y) * Stride(); }
  bool operator==(const Image&) const = default;
};

// Result of NormalizeToJPEG and RenderEdit: the page JPEG, its thumbnail JPEG and the pixel
// size of the page image.
struct PageImages {
  std::string PageJPEG;
  std::string ThumbJPEG;
  int Width = 0;
  int Height = 0;
  // What the blank-page test saw on the decoded page (measured on every ingest: it costs a
  // pass over the small copy already decoded for the thumbnail).
  bool Blank = false;
  int InkPixels = 0;
  // The input was kept as it was delivered (NormalizeKeepingInput then leaves PageJPEG empty).
  bool AsDelivered = false;
  // Asked for with straighten, from the same decode: the skew straightening would turn by,
  // and whether straightening would change the page at all (a skew worth a turn, or a
  // backing around the sheet to cut away).
  double Skew = 0;
  bool Crooked = false;
};

// Page JPEG quality and thumbnail quality; the thumbnail limit the repository passes.
inline constexpr int kPageQuality = 92;
inline constexpr int kThumbQuality = 80;
inline constexpr int kDemoQuality = 86;
inline constexpr int kThumbLimit = 420;

// Decoders refuse images whose declared pixel count exceeds this, and a job's page is refused
// above it before any decode, so a few hundred bytes of header cannot make the hub allocate
// gigabytes: 150 million, above the largest office scan (A4 at 1200 dpi, 139 million) and far
// below the 400 million (a 20000 x 20000 PNG of 1 MB) that once took the hub to 2.6 GB.
inline constexpr uint64_t kMaxDecodePixels = uint64_t(150) * 1000 * 1000;

// A page's pixel size as its header declares it (the JPEG frame, the PNG header), read without
// decoding anything; none for data that is neither, or a header that says nothing.
struct PageSize {
  int Width = 0;
  int Height = 0;
};
std::optional<PageSize> DeclaredPageSize(std::string_view data);

// Begins as a JPEG does (start-of-image marker); says nothing of whether it decodes.
bool LooksJPEG(std::string_view data);

// The stored original of a delivered page: the input itself when it is a JPEG that decodes
// as it is, otherwise the decoded (or repaired) image re-encoded at quality 92; plus the
// thumbnail fitted into thumbLimit at quality 80. With straighten, also Skew and Crooked.
core::Result<PageImages> NormalizeToJPEG(std::string_view data, int thumbLimit, bool straighten = false);
// The same for a caller that still holds the input: a page kept as delivered is not copied
// into PageJPEG (AsDelivered tells), which spares a page-sized allocation and copy per scan.
core::Result<PageImages> NormalizeKeepingInput(std::string_view data, int thumbLimit, bool straighten = false);

// The original rotated (degrees clockwise, any integer) and filtered, at quality 92, plus
// its thumbnail at quality 80. With straighten, the sheet is first turned straight and cut
// free of the scanner's background (before the quarter turn and the filter).
core::Result<PageImages> RenderEdit(std::string_view origJPEG, int rotation, std::string_view filter,
                                    int thumbLimit, bool straighten = false);

// A page made black and white by the hub for a scanner without a 1-bit mode: the "bw"
// filter's curve, then every pixel that curve renders below mid-grey black and the rest
// white; a one-component JPEG at quality 92. Takes JPEG or PNG.
core::Result<std::string> ToBlackAndWhite(std::string_view data);
// A grey one-component JPEG at quality 92 of a colour page, for a scanner without a grey mode.
core::Result<std::string> ToGrayscale(std::string_view data);

// The demo scanner's page number n: a synthetic A4 page at 4 pixels per millimetre, JPEG at
// quality 86. Same n, same bytes.
std::string GenerateDemoScanJPEG(int n);

// ---- Building blocks (used by the operations above and by tests) ----

// Decoded image plus the format name: "jpeg", "png" or, from the repair, "repaired_jpeg".
struct Decoded {
  Image Img;
  std::string Format;
};

// Decodes JPEG or PNG, recognised by signature. A JPEG must decode completely: a stream that
// ends early or hits a marker inside the scan data is an error, not a grey-filled image.
core::Result<Decoded> decodeImage(std::string_view data);
core::Result<Image> decodeJPEG(std::string_view data);
core::Result<Image> decodePNG(std::string_view data);

// Baseline JPEG at the given quality: one component for a grey image, three otherwise.
core::Result<std::string> encodeJPEG(const Image& img, int quality);

// Size and component count from the header, without decoding the scan data (jpeg_read_header
// stops at the start of scan: about a microsecond a page).
struct JPEGHeader {
  int Width = 0;
  int Height = 0;
  int Components = 0;
  bool Adobe = false;  // an Adobe marker was present (CMYK samples are then inverted)
};
// With ranOut, also tells whether the data ended before the header did, in which case more of
// the file may change the answer.
core::Result<JPEGHeader> readJPEGHeader(std::string_view data, bool* ranOut = nullptr);

// The frame scan of a JPEG header (see repairScannerJPEG).
struct SOFInfo {
  long long sofPos = -1;   // offset of the 0xFF that begins the last accepted start-of-frame
  int height = 0;          // declared lines
  int width = 0;           // declared samples per line
  int mcuHeight = 8;       // 8 x the largest vertical sampling factor
  size_t scanStart = 0;    // offset just past the start-of-scan segment
  bool found = false;
};
SOFInfo parseJPEGSOF(std::string_view data);

// Makes a scanner stream with a zero frame height (with or without a DNL segment) or with
// fewer lines than declared decodable: the DNL line count first, then the largest number of
// whole MCU rows that decodes.
core::Result<Image> repairScannerJPEG(std::string_view data);

// Quarter turns clockwise (90, 180, 270); any other value returns the image unchanged.
Image rotateImage(const Image& img, int degrees);
// "bw", "grayscale", "document"; any other name gives the plain image. Always three channels.
Image applyFilter(const Image& img, std::string_view filter);
// Nearest-neighbour fit into limit x limit; unchanged when limit <= 0 or it already fits.
Image resizeFit(const Image& img, int limit);

// A turn by any angle, bilinear in fixed point: clockwise by degrees about the centre, onto
// a canvas that holds the whole turned image, the corners filled with fill (a grey value).
// Three channels, like every rendering.
Image rotateFine(const Image& img, double degrees, uint8_t fill);
// The size of rotateFine's canvas for a width x height image.
void fineTurnCanvas(int width, int height, double degrees, int& outWidth, int& outHeight);
// A part of that canvas (width < 0: all of it); what lies outside the canvas is filled.
struct FineWindow {
  int X = 0, Y = 0, Width = -1, Height = -1;
};
// Only the window is computed, so turning and cropping cost what the kept part costs.
// channels 1 keeps a grey source grey (for measuring); otherwise three channels.
Image rotateFineWindow(const Image& img, double degrees, uint8_t fill, const FineWindow& window, int channels = 3);

// Rotation in degrees reduced to 0..359 (negative turns count backwards).
int normalizeRotation(int degrees);

// The demo page raster before encoding.
Image demoScanImage(int n);

}  // namespace pelorix::imgproc
