// Device quirks by name. Where a model needs behaviour different from what its protocol
// documents, the exchange asks for a named flag here instead of testing the model itself.
// Each entry names the models it applies to and the evidence for it (a public capture or
// report), so that a later reader can judge whether it still holds. A deviation that has to be
// handled before the model is known (a WS-Discovery answer names none) is no flag here: it is
// the general rule where it is handled, with its evidence beside it.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace pelorix::protocol {

enum class Quirk {
  // WS-Scan lists only RGB24 among the colour entries; grey and black-and-white have to be
  // asked for as colour and reduced by the hub.
  WSDColorOnly,
  // WS-Scan PlatenMaximumSize / ADFMaximumSize give the long side as Width: the area is read
  // turned, so that Width is the short side as in every other device's answer and in the
  // device's own DefaultScanTicket. Chosen from the reply (a Width above its Height).
  WSDLandscapeMaximumSize,
};

// The flags that apply to a device, chosen from its model text (MakeAndModel, ModelName or
// the DNS-SD ty= key), compared ignoring case and surrounding blanks.
std::vector<Quirk> QuirksForModel(std::string_view model);
bool HasQuirk(std::string_view model, Quirk q);

// WSDLandscapeMaximumSize from a maximum size as WS-Scan gives it.
bool WSDMaximumSizeIsLandscape(int width, int height);

// The flag's name as written in logs and tests.
std::string_view QuirkName(Quirk q);

}  // namespace pelorix::protocol
