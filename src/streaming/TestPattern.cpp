#include "streaming/TestPattern.h"

#include <libyuv.h>
#include <png.h>
#include <turbojpeg.h>

#include <algorithm>
#include <cmath>
#include <fstream>
#include <iterator>
#include <memory>
#include <mutex>

namespace LH::TestPattern {
namespace {

struct Colour {
  double r, g, b;
};

uint8_t component(double v) { return uint8_t(std::lround(std::clamp(v, 0.0, 1.0) * 255.0)); }

// Fills a rectangle given with the origin at the bottom-left, y upwards, as the pattern is
// defined; pixels whose centre lies inside are painted. `pixels` holds rows [firstRow,
// firstRow + rows) of a picture `height` rows high.
void fill(uint8_t* pixels, int width, int height, int firstRow, int rows, double x, double y, double w, double h,
          Colour c) {
  const int x0 = std::max(0, int(std::lround(x)));
  const int x1 = std::min(width, int(std::lround(x + w)));
  const int top = std::max(firstRow, int(std::lround(height - (y + h))));
  const int bottom = std::min(firstRow + rows, int(std::lround(height - y)));
  const uint8_t b = component(c.b), g = component(c.g), r = component(c.r);
  for (int row = top; row < bottom; ++row) {
    uint8_t* p = pixels + (size_t(row - firstRow) * size_t(width) + size_t(x0)) * 4;
    for (int col = x0; col < x1; ++col, p += 4) {
      p[0] = b;
      p[1] = g;
      p[2] = r;
      p[3] = 255;
    }
  }
}

void fill(BgraImage& image, double x, double y, double w, double h, Colour c) {
  fill(image.pixels.data(), image.width, image.height, 0, image.height, x, y, w, h, c);
}

void drawBackground(BgraImage& image) {
  const double w = image.width, h = image.height;
  fill(image, 0, 0, w, h, {0.12, 0.16, 0.24});
  for (int i = 0; i < 8; ++i) {
    fill(image, i * w * 0.125, 0, w * 0.125, h * 0.15, {i / 8.0, 0.6, 1.0 - i / 8.0});
  }
}

constexpr Colour squareColour{1.0, 0.8, 0.2};
double squareX(int64_t index, int width) { return std::fmod(6.0 * double(index), double(width)); }
double squareSide(int width) { return width * 0.08; }
double squareY(int height) { return height * 0.45; }

std::optional<BgraImage> loadPng(const std::vector<uint8_t>& data) {
  png_image png{};
  png.version = PNG_IMAGE_VERSION;
  if (!png_image_begin_read_from_memory(&png, data.data(), data.size())) return std::nullopt;
  png.format = PNG_FORMAT_BGRA;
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
    libyuv::ARGBScale(demoImage->pixels.data(), demoImage->width * 4, demoImage->width, demoImage->height,
                      image.pixels.data(), width * 4, width, height, libyuv::kFilterBox);
    return image;
  }
  drawBackground(image);
  const double side = squareSide(width);
  fill(image, squareX(index, width), squareY(height), side, side, squareColour);
  return image;
}

PictureRef toI420(const BgraImage& image) {
  auto picture = std::make_shared<I420Picture>(image.width, image.height);
  libyuv::ARGBToI420(image.pixels.data(), image.width * 4, picture->y.data(), picture->width, picture->u.data(),
                     picture->chromaWidth(), picture->v.data(), picture->chromaWidth(), picture->width,
                     picture->height);
  return picture;
}

// Pictures go back to the pool when the last holder drops them; a painter that is gone lets them go.
struct Painter::Pool {
  std::mutex mutex;
  std::vector<std::unique_ptr<I420Picture>> free;
};

Painter::Painter(int width, int height, const BgraImage* demoImage)
    : width_(width), height_(height), pool_(std::make_shared<Pool>()) {
  if (demoImage) {
    still_ = toI420(draw(0, width, height, demoImage));
    return;
  }
  background_ = BgraImage{width, height, std::vector<uint8_t>(size_t(width) * size_t(height) * 4)};
  drawBackground(background_);
  backgroundPicture_ = toI420(background_);
  // The rows the square can cover, widened to whole chroma rows.
  const double side = squareSide(width);
  const int top = std::max(0, int(std::lround(height - (squareY(height) + side))));
  const int bottom = std::min(height, int(std::lround(height - squareY(height))));
  bandTop_ = top & ~1;
  bandRows_ = std::max(0, std::min(height, (bottom + 1) & ~1) - bandTop_);
  band_.resize(size_t(width) * size_t(bandRows_) * 4);
}

PictureRef Painter::picture(int64_t index) {
  if (still_) return still_;
  I420Picture* reused = nullptr;
  {
    std::lock_guard lock(pool_->mutex);
    if (!pool_->free.empty()) {
      reused = pool_->free.back().release();
      pool_->free.pop_back();
    }
  }
  // Outside the band every picture equals the background: a new buffer starts as a copy of it.
  I420Picture* target = reused ? reused : new I420Picture(*backgroundPicture_);
  std::shared_ptr<I420Picture> picture(target, [pool = std::weak_ptr<Pool>(pool_)](I420Picture* p) {
    if (auto owner = pool.lock()) {
      std::lock_guard lock(owner->mutex);
      if (owner->free.size() < maxFree) {
        owner->free.emplace_back(p);
        return;
      }
    }
    delete p;
  });
  if (bandRows_ == 0) return picture;
  std::copy_n(background_.pixels.data() + size_t(bandTop_) * size_t(width_) * 4, band_.size(), band_.data());
  const double side = squareSide(width_);
  fill(band_.data(), width_, height_, bandTop_, bandRows_, squareX(index, width_), squareY(height_), side, side,
       squareColour);
  const int cw = picture->chromaWidth();
  libyuv::ARGBToI420(band_.data(), width_ * 4, picture->y.data() + size_t(bandTop_) * size_t(width_), width_,
                     picture->u.data() + size_t(bandTop_ / 2) * size_t(cw), cw,
                     picture->v.data() + size_t(bandTop_ / 2) * size_t(cw), cw, width_, bandRows_);
  return picture;
}

std::optional<BgraImage> loadImage(const std::filesystem::path& file) {
  std::ifstream in(file, std::ios::binary);
  if (!in) return std::nullopt;
  std::vector<uint8_t> data((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (data.size() >= 8 && png_sig_cmp(data.data(), 0, 8) == 0) return loadPng(data);
  if (data.size() >= 3 && data[0] == 0xFF && data[1] == 0xD8 && data[2] == 0xFF) return loadJpeg(data);
  return std::nullopt;
}

}  // namespace LH::TestPattern
