/*
 * Produces the synthetic pictures a stream shows when it has no real screen, and loads a still
 * image that can be shown in their place. draw() either box-scales a given BGRA image to the
 * requested size, or paints a background, eight colour bars and a square whose position follows
 * the picture index. toI420() converts any such BGRA picture into a shared I420 picture.
 * loadImage() tells PNG from JPEG by their first bytes and decodes either into an opaque BGRA
 * image no larger than 16384 pixels on a side.
 */
#include "streaming/TestPattern.h"

#include <libyuv.h>
#include <png.h>
#include <turbojpeg.h>

#include <algorithm>
#include <cmath>
#include <fstream>
#include <iterator>
#include <memory>

namespace LH::TestPattern {
namespace {

struct Colour {
  double r, g, b;
};

// Clamps to 0…1 before scaling and rounds to the nearest value, so 0.6 gives 153 and 0.12 gives 31
// (30.6 rounded).
uint8_t component(double v) { return uint8_t(std::lround(std::clamp(v, 0.0, 1.0) * 255.0)); }

// Fills a rectangle given with the origin at the bottom-left, y upwards, as the pattern is
// defined; pixels whose centre lies inside are painted.
void fill(BgraImage& image, double x, double y, double w, double h, Colour c) {
  const int x0 = std::max(0, int(std::lround(x)));
  const int x1 = std::min(image.width, int(std::lround(x + w)));
  // Flips y: in a 720-row image, a band at y 0 with h 108 covers rows 612 up to, but not
  // including, 720.
  const int top = std::max(0, int(std::lround(image.height - (y + h))));
  const int bottom = std::min(image.height, int(std::lround(image.height - y)));
  const uint8_t b = component(c.b), g = component(c.g), r = component(c.r);
  for (int row = top; row < bottom; ++row) {
    uint8_t* p = image.pixels.data() + (size_t(row) * image.width + x0) * 4;
    for (int col = x0; col < x1; ++col, p += 4) {
      p[0] = b;
      p[1] = g;
      p[2] = r;
      p[3] = 255;
    }
  }
}

std::optional<BgraImage> loadPng(const std::vector<uint8_t>& data) {
  png_image png{};
  png.version = PNG_IMAGE_VERSION;
  if (!png_image_begin_read_from_memory(&png, data.data(), data.size())) return std::nullopt;
  // Set after begin_read, so that PNG_IMAGE_SIZE and finish_read both work in 4-byte BGRA.
  png.format = PNG_FORMAT_BGRA;
  // Empty or oversized dimensions are refused before any pixel buffer is allocated.
  if (png.width == 0 || png.height == 0 || png.width > 16384 || png.height > 16384) {
    png_image_free(&png);
    return std::nullopt;
  }
  BgraImage image{int(png.width), int(png.height), std::vector<uint8_t>(PNG_IMAGE_SIZE(png))};
  if (!png_image_finish_read(&png, nullptr, image.pixels.data(), 0, nullptr)) {
    png_image_free(&png);
    return std::nullopt;
  }
  // Drawn over black, as a premultiplied picture shows it.
  for (size_t i = 0; i + 3 < image.pixels.size(); i += 4) {
    const unsigned a = image.pixels[i + 3];
    // Rounded multiply by alpha: a value of 200 at alpha 128 gives (25600 + 127) / 255 = 100.
    for (int k = 0; k < 3; ++k) image.pixels[i + k] = uint8_t((image.pixels[i + k] * a + 127) / 255);
    image.pixels[i + 3] = 255;
  }
  return image;
}

std::optional<BgraImage> loadJpeg(const std::vector<uint8_t>& data) {
  // libjpeg-turbo reads every subsampling, greyscale and JFIF's full-range YCbCr as they are.
  std::unique_ptr<void, decltype(&tjDestroy)> decoder(tjInitDecompress(), &tjDestroy);
  if (!decoder) return std::nullopt;
  int width = 0, height = 0, subsampling = 0, colourspace = 0;
  if (tjDecompressHeader3(decoder.get(), data.data(), data.size(), &width, &height, &subsampling, &colourspace) != 0)
    return std::nullopt;
  if (width <= 0 || height <= 0 || width > 16384 || height > 16384) return std::nullopt;
  // Same side limit as PNG; the buffer size is computed in size_t, with a row pitch of width * 4
  // bytes.
  BgraImage image{width, height, std::vector<uint8_t>(size_t(width) * height * 4)};
  // Warnings (a cut-off file, say) still leave a picture; only errors count.
  if (tjDecompress2(decoder.get(), data.data(), data.size(), image.pixels.data(), width, width * 4, height, TJPF_BGRA,
                    TJFLAG_ACCURATEDCT) != 0 &&
      tjGetErrorCode(decoder.get()) == TJERR_FATAL)
    return std::nullopt;
  return image;
}

}  // namespace

BgraImage draw(int64_t index, int width, int height, const BgraImage* demoImage) {
  BgraImage image{width, height, std::vector<uint8_t>(size_t(width) * height * 4)};
  if (demoImage) {
    // A demo image replaces the whole pattern and is stretched with box filtering to the output
    // size, whatever its aspect ratio.
    libyuv::ARGBScale(demoImage->pixels.data(), demoImage->width * 4, demoImage->width, demoImage->height,
                      image.pixels.data(), width * 4, width, height, libyuv::kFilterBox);
    return image;
  }
  const double w = width, h = height;
  fill(image, 0, 0, w, h, {0.12, 0.16, 0.24});
  for (int i = 0; i < 8; ++i) {
    // Eight bars, each an eighth of the width and 15% of the height, with red rising and blue
    // falling from left to right.
    fill(image, i * w * 0.125, 0, w * 0.125, h * 0.15, {i / 8.0, 0.6, 1.0 - i / 8.0});
  }
  // Moves 6 pixels a picture and wraps at the width: index 300 at width 1280 puts the left edge at
  // 1800 mod 1280 = 520. Both sides are w * 0.08, so the shape stays square in pixels.
  fill(image, std::fmod(6.0 * double(index), w), h * 0.45, w * 0.08, w * 0.08, {1.0, 0.8, 0.2});
  return image;
}

PictureRef toI420(const BgraImage& image) {
  auto picture = std::make_shared<I420Picture>(image.width, image.height);
  // libyuv's ARGB is B, G, R, A in memory, which matches BgraImage; both chroma planes use the
  // picture's chroma width as their stride.
  libyuv::ARGBToI420(image.pixels.data(), image.width * 4, picture->y.data(), picture->width, picture->u.data(),
                     picture->chromaWidth(), picture->v.data(), picture->chromaWidth(), picture->width,
                     picture->height);
  return picture;
}

std::optional<BgraImage> loadImage(const std::filesystem::path& file) {
  std::ifstream in(file, std::ios::binary);
  if (!in) return std::nullopt;
  std::vector<uint8_t> data((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // The format is chosen by signature only: the 8-byte PNG signature, or the JPEG start-of-image
  // marker followed by a marker byte. Anything else, including an empty or unreadable file, gives
  // nothing.
  if (data.size() >= 8 && png_sig_cmp(data.data(), 0, 8) == 0) return loadPng(data);
  if (data.size() >= 3 && data[0] == 0xFF && data[1] == 0xD8 && data[2] == 0xFF) return loadJpeg(data);
  return std::nullopt;
}

}  // namespace LH::TestPattern
