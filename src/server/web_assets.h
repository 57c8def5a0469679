#pragma once

#include <span>
#include <string_view>

namespace ruxo::server {

/// A static file of the viewer, built into the program.
struct WebAsset {
  std::string_view contentType;
  std::string_view body;
};

/// The asset served at "/static/<name>", or null.
const WebAsset* findWebAsset(std::string_view name);

/// The names of every asset, in the order the build lists them.
std::span<const std::string_view> webAssetNames();

}  // namespace ruxo::server
