// image_from_png on PNGs written by libpng in each colour type.
#include "kiln/image.h"

#include <gtest/gtest.h>

#include <png.h>

namespace kiln {
namespace {

std::vector<uint8_t> encode(png_image img, const void* pixels, const void* colormap = nullptr) {
  img.version = PNG_IMAGE_VERSION;
  png_alloc_size_t size = 0;
  EXPECT_TRUE(png_image_write_to_memory(&img, nullptr, &size, 0, pixels, 0, colormap));
  std::vector<uint8_t> out(size);
  EXPECT_TRUE(png_image_write_to_memory(&img, out.data(), &size, 0, pixels, 0, colormap));
  out.resize(size);
  return out;
}

png_image header(uint32_t w, uint32_t h, uint32_t format) {
  png_image img{};
  img.width = w;
  img.height = h;
  img.format = format;
  return img;
}

TEST(ImageFromPng, RgbGainsOpaqueAlpha) {
  const uint8_t rgb[] = {255, 0, 0, 0, 255, 0,   // top row: red, green
                         0, 0, 255, 10, 20, 30};  // bottom row: blue, dark
  auto png = encode(header(2, 2, PNG_FORMAT_RGB), rgb);
  auto img = image_from_png(png);
  ASSERT_TRUE(img) << img.error();
  EXPECT_EQ(img->width, 2u);
  EXPECT_EQ(img->height, 2u);
  EXPECT_EQ(img->rgba, (std::vector<uint8_t>{255, 0, 0, 255, 0, 255, 0, 255, 0, 0, 255, 255, 10, 20, 30, 255}));
}

TEST(ImageFromPng, RgbaKeepsStraightAlpha) {
  const uint8_t rgba[] = {200, 100, 50, 128, 0, 0, 0, 0};
  auto img = image_from_png(encode(header(2, 1, PNG_FORMAT_RGBA), rgba));
  ASSERT_TRUE(img) << img.error();
  EXPECT_EQ(img->rgba, (std::vector<uint8_t>(std::begin(rgba), std::end(rgba))));
}

TEST(ImageFromPng, PaletteWithTransparencyExpands) {
  const uint8_t palette[] = {255, 255, 255, 255,  // index 0: white
                             0, 128, 255, 64};    // index 1: translucent blue
  const uint8_t indices[] = {1, 0, 0, 1};
  png_image img = header(2, 2, PNG_FORMAT_RGBA_COLORMAP);
  img.colormap_entries = 2;
  auto decoded = image_from_png(encode(img, indices, palette));
  ASSERT_TRUE(decoded) << decoded.error();
  EXPECT_EQ(decoded->rgba, (std::vector<uint8_t>{0, 128, 255, 64, 255, 255, 255, 255, 255, 255, 255, 255, 0, 128,
                                                 255, 64}));
}

TEST(ImageFromPng, GrayAlphaBecomesRgba) {
  const uint8_t ga[] = {90, 255, 200, 0};
  auto img = image_from_png(encode(header(1, 2, PNG_FORMAT_GA), ga));
  ASSERT_TRUE(img) << img.error();
  EXPECT_EQ(img->rgba, (std::vector<uint8_t>{90, 90, 90, 255, 200, 200, 200, 0}));
}

TEST(ImageFromPng, BadDataIsAnError) {
  const uint8_t rgb[] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12};
  auto good = encode(header(2, 2, PNG_FORMAT_RGB), rgb);
  std::vector<uint8_t> truncated(good.begin(), good.begin() + static_cast<long>(good.size() / 2));
  std::vector<uint8_t> garbage = {'n', 'o', 't', ' ', 'a', ' ', 'p', 'n', 'g', 0, 1, 2, 3};
  std::vector<uint8_t> bad_crc = good;
  bad_crc[20] ^= 0xFF;  // inside the header chunk
  for (const auto* data : {&truncated, &garbage, &bad_crc}) {
    auto img = image_from_png(*data);
    ASSERT_FALSE(img);
    EXPECT_TRUE(img.error().starts_with("invalid PNG: ")) << img.error();
  }
  EXPECT_FALSE(image_from_png({}));
}

}  // namespace
}  // namespace kiln
