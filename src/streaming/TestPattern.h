#pragma once
#include <cstdint>
#include <filesystem>
#include <memory>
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
// The pictures of one run, as draw() and toI420() make them, at a fraction of the cost: only the
// rows the square crosses differ between pictures, so only they are drawn and converted again
// (a demo image is converted once). One caller at a time.
class Painter {
 public:
  Painter(int width, int height, const BgraImage* demoImage);
  PictureRef picture(int64_t index);

 private:
  struct Pool;
  static constexpr size_t maxFree = 4;
  int width_, height_;
  PictureRef still_;  // the demo image
  BgraImage background_;
  PictureRef backgroundPicture_;
  int bandTop_ = 0, bandRows_ = 0;
  std::vector<uint8_t> band_;  // BGRA rows of the band being drawn
  std::shared_ptr<Pool> pool_;
};

// A PNG or JPEG file; nothing when it cannot be read.
std::optional<BgraImage> loadImage(const std::filesystem::path& file);
}  // namespace TestPattern

}  // namespace LH
