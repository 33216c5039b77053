// Real JPEG pages for the simulated devices: a light page with dark stripes whose number and
// position encode the page number and side, so a test can tell pages apart.
#pragma once

#include <string>

namespace pelorix::devsim {

std::string MakePageJPEG(int pageNumber, int width = 248, int height = 350, bool color = true);

}  // namespace pelorix::devsim
