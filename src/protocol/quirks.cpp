#include "protocol/quirks.h"

#include "core/text.h"

#include <algorithm>

namespace pelorix::protocol {

namespace {

struct Entry {
  std::string_view modelContains;  // lower case; a part of the model text
  Quirk quirk;
};

// Keep one line of evidence beside each entry: the model, what it does, where that is shown.
constexpr Entry kEntries[] = {
    // Brother MFC-L2720DW: PlatenColor and ADFColor hold the single ColorEntry RGB24 in its
    // GetScannerElements reply (sane-airscan issue 49, the reporter's WSD log).
    {"mfc-l2720dw", Quirk::WSDColorOnly},
};

}  // namespace

// Kyocera ECOSYS M2040dn: PlatenMaximumSize and ADFMaximumSize 14016 x 8504 (legal, long side
// first), while its DefaultScanTicket asks for A4 as 8266 x 11690 (go-mfp test data,
// Kyocera-ECOSYS-M2040dn-WSD-GetScannerElementsResponse.xml; tests/testdata/devices).
bool WSDMaximumSizeIsLandscape(int width, int height) { return width > 0 && height > 0 && width > height; }

std::vector<Quirk> QuirksForModel(std::string_view model) {
  std::string lower = core::ToLowerASCII(core::TrimSpace(model));
  std::vector<Quirk> out;
  if (lower.empty()) return out;
  for (const Entry& e : kEntries)
    if (lower.find(e.modelContains) != std::string::npos &&
        std::find(out.begin(), out.end(), e.quirk) == out.end())
      out.push_back(e.quirk);
  return out;
}

bool HasQuirk(std::string_view model, Quirk q) {
  auto list = QuirksForModel(model);
  return std::find(list.begin(), list.end(), q) != list.end();
}

std::string_view QuirkName(Quirk q) {
  switch (q) {
    case Quirk::WSDColorOnly: return "WSDColorOnly";
    case Quirk::WSDLandscapeMaximumSize: return "WSDLandscapeMaximumSize";
  }
  return "?";
}

}  // namespace pelorix::protocol
