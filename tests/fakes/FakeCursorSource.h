#pragma once
#include <atomic>
#include <mutex>

#include <png.h>

#include "base/Bytes.h"
#include "platform/CursorSource.h"
#include "wire/Protocol.h"

namespace LHTest {

class FakeCursorSource : public LH::CursorSource {
 public:
  std::optional<LH::CursorImage> current() override {
    std::lock_guard g(lock_);
    ++reads;
    return image_;
  }
  void set(std::optional<LH::CursorImage> image) {
    std::lock_guard g(lock_);
    image_ = std::move(image);
  }
  // A w×h picture, each pixel's colour from its position, opaque.
  static LH::CursorImage picture(int w, int h, int hotX, int hotY, uint8_t tint = 0) {
    LH::CursorImage c{w, h, hotX, hotY, std::vector<uint8_t>(size_t(w) * h * 4)};
    for (int y = 0; y < h; ++y)
      for (int x = 0; x < w; ++x) {
        uint8_t* p = &c.rgba[(size_t(y) * w + x) * 4];
        p[0] = uint8_t(x * 10);
        p[1] = uint8_t(y * 10);
        p[2] = tint;
        p[3] = 255;
      }
    return c;
  }
  std::atomic<int> reads{0};

 private:
  std::mutex lock_;
  std::optional<LH::CursorImage> image_;
};

// A PNG decoded as straight RGBA by libpng, or nothing when libpng refuses it.
struct DecodedPNG {
  int width = 0, height = 0;
  std::vector<uint8_t> rgba;
  const uint8_t* at(int x, int y) const { return &rgba[(size_t(y) * width + x) * 4]; }
};
inline std::optional<DecodedPNG> decodePNG(const uint8_t* data, size_t size) {
  png_image image{};
  image.version = PNG_IMAGE_VERSION;
  if (!png_image_begin_read_from_memory(&image, data, size)) return std::nullopt;
  image.format = PNG_FORMAT_RGBA;
  DecodedPNG out{int(image.width), int(image.height), std::vector<uint8_t>(PNG_IMAGE_SIZE(image))};
  if (!png_image_finish_read(&image, nullptr, out.rgba.data(), 0, nullptr)) return std::nullopt;
  return out;
}

// A cursorShape payload: the hot spot as fractions of the size, the size, then the PNG.
struct DecodedCursorShape {
  float hotX = 0, hotY = 0, width = 0, height = 0;
  DecodedPNG png;
};
inline std::optional<DecodedCursorShape> decodeCursorShape(const LH::Bytes& payload) {
  if (payload.size() < 16) return std::nullopt;
  LH::ByteReader r(payload);
  DecodedCursorShape shape;
  shape.hotX = r.f32();
  shape.hotY = r.f32();
  shape.width = r.f32();
  shape.height = r.f32();
  auto png = decodePNG(payload.data() + 16, payload.size() - 16);
  if (!png) return std::nullopt;
  shape.png = std::move(*png);
  return shape;
}

// Whether `s` is a w×h cursor with its hot spot at (hotX, hotY), its picture drawn doubled.
inline bool isShapeOf(const DecodedCursorShape& s, int w, int h, int hotX, int hotY) {
  return s.width == float(w) && s.height == float(h) && s.hotX == float(double(hotX) / w) &&
         s.hotY == float(double(hotY) / h) && s.png.width == 2 * w && s.png.height == 2 * h;
}

}  // namespace LHTest
