#pragma once
// The web page's files (src/browse/ui), built into the binary.

#include <cstddef>
#include <string_view>

namespace picserver {

struct TWebAsset {
  std::string_view Name;  // relative to ui/, e.g. "app.js"
  std::string_view Bytes;
};
extern const TWebAsset kWebAssets[];
extern const std::size_t kWebAssetCount;

}  // namespace picserver
