// PNG decoding through libpng's simplified API, which converts every colour
// type and depth and reports errors without longjmp crossing our frames.
#include <new>
#include <string>

#include <png.h>

#include "kiln/image.h"

namespace kiln {

Result<Image> image_from_png(std::span<const uint8_t> png) {
  if (png.empty()) return fail("invalid PNG: no data");
  png_image img{};
  img.version = PNG_IMAGE_VERSION;
  if (!png_image_begin_read_from_memory(&img, png.data(), png.size())) {
    std::string why = img.message;
    png_image_free(&img);
    return fail("invalid PNG: " + why);
  }
  img.format = PNG_FORMAT_RGBA;  // 8-bit, straight alpha
  Image out;
  out.width = img.width;
  out.height = img.height;
  try {
    out.rgba.resize(PNG_IMAGE_SIZE(img));
  } catch (const std::bad_alloc&) {
    png_image_free(&img);
    return fail("invalid PNG: " + std::to_string(img.width) + "x" + std::to_string(img.height) +
                " pixels is too large");
  }
  if (!png_image_finish_read(&img, nullptr, out.rgba.data(), 0, nullptr)) {
    std::string why = img.message;
    png_image_free(&img);
    return fail("invalid PNG: " + why);
  }
  png_image_free(&img);
  return out;
}

}  // namespace kiln
