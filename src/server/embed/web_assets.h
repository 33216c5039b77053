// The web client files carried inside the executable (generated from web/ at build time).
#pragma once

#include <span>
#include <string_view>

namespace pelorix::server::embed {

struct WebAsset {
  std::string_view name;  // file name inside web/, e.g. "index.html"
  std::string_view data;
};

std::span<const WebAsset> WebAssets();

}  // namespace pelorix::server::embed
