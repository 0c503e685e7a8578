#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "kiln/result.h"

namespace kiln {

// Straight (not premultiplied) RGBA, rows top to bottom.
struct Image {
  uint32_t width = 0;
  uint32_t height = 0;
  std::vector<uint8_t> rgba;
  bool operator==(const Image&) const = default;
};

// A view of pixels that live in read-only data.
struct ImageView {
  uint32_t width = 0;
  uint32_t height = 0;
  std::span<const uint8_t> rgba;
};

Result<Image> image_from_png(std::span<const uint8_t> png);

}  // namespace kiln
