#pragma once
#include <cstdint>
#include <filesystem>
#include <optional>
#include <vector>

#include "platform/ScreenCapture.h"

namespace LH {

// A BGRA picture, rows top to bottom, 4 bytes a pixel, alpha 255.
struct BgraImage {
  int width = 0;
  int height = 0;
  std::vector<uint8_t> pixels;
};

namespace TestPattern {
// Colour bars along the bottom edge and a square that moves 6 pixels a picture; or, when a
// demo image is given, that image stretched over the whole picture.
BgraImage draw(int64_t index, int width, int height, const BgraImage* demoImage);
PictureRef toI420(const BgraImage& image);
// A PNG or JPEG file; nothing when it cannot be read.
std::optional<BgraImage> loadImage(const std::filesystem::path& file);
}  // namespace TestPattern

}  // namespace LH
