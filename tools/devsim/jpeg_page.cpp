/*
 * Draws a striped test page one row at a time and compresses it in memory with libjpeg; no state
 * is kept between calls.
 */
#include "devsim/jpeg_page.h"

#include <cstdio>
// jpeglib.h needs FILE and size_t first.
#include <jpeglib.h>

#include <cstdlib>
#include <vector>

namespace pelorix::devsim {

std::string MakePageJPEG(int pageNumber, int width, int height, bool color) {
  jpeg_compress_struct cinfo{};
  jpeg_error_mgr jerr{};
  cinfo.err = jpeg_std_error(&jerr);
  jpeg_create_compress(&cinfo);
  // A null pointer and size 0 make jpeg_mem_dest allocate the buffer itself. Both values are final
  // only after jpeg_finish_compress, and freeing the buffer is up to this function.
  unsigned char* out = nullptr;
  unsigned long outSize = 0;
  jpeg_mem_dest(&cinfo, &out, &outSize);
  const int comps = color ? 3 : 1;
  cinfo.image_width = static_cast<JDIMENSION>(width);
  cinfo.image_height = static_cast<JDIMENSION>(height);
  cinfo.input_components = comps;
  cinfo.in_color_space = color ? JCS_RGB : JCS_GRAYSCALE;
  jpeg_set_defaults(&cinfo);
  jpeg_set_quality(&cinfo, 85, TRUE);
  jpeg_start_compress(&cinfo, TRUE);
  std::vector<unsigned char> row(static_cast<size_t>(width * comps));
  // The count repeats every 16 pages: pages 1 and 17 both get 2 stripes.
  const int stripes = 1 + (pageNumber % 16);
  while (cinfo.next_scanline < cinfo.image_height) {
    int y = static_cast<int>(cinfo.next_scanline);
    // With height 350 and 2 stripes, y * 4 / 350 is 0 up to row 87, 1 (dark) for 88 to 174, 2 for
    // 175 to 262 and 3 (dark) from 263.
    bool inStripe = (y * stripes * 2 / height) % 2 == 1;
    for (int x = 0; x < width; ++x) {
      unsigned char v = inStripe && x < width * 3 / 4 ? 40 : 245;
      for (int c = 0; c < comps; ++c)
        row[static_cast<size_t>(x * comps + c)] = static_cast<unsigned char>(c == 0 && inStripe ? v + 30 : v);
    }
    JSAMPROW r = row.data();
    jpeg_write_scanlines(&cinfo, &r, 1);
  }
  jpeg_finish_compress(&cinfo);
  std::string data(reinterpret_cast<char*>(out), outSize);
  jpeg_destroy_compress(&cinfo);
  std::free(out);
  return data;
}

}  // namespace pelorix::devsim
