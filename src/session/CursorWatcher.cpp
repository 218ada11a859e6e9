/*
 * Polls a cursor source on a repeating main-thread timer and passes a PNG payload to onChange
 * whenever the pointer's picture changes. start clears the remembered key, arms the timer and
 * checks at once. Each firing re-arms the timer before checking, and stop drops the timer so a
 * firing already queued returns early. check validates the image and compares its hash with the
 * last one; payload doubles the pixels, encodes them through libpng and puts the hot spot and size
 * in front.
 */
#include "session/CursorWatcher.h"

#include <png.h>

#include <csetjmp>

#include "wire/Protocol.h"

namespace LH {

CursorWatcher::CursorWatcher(std::shared_ptr<CursorSource> source, MainThread& main)
    : source_(std::move(source)), main_(main) {}

CursorWatcher::~CursorWatcher() {
  if (timer_) timer_->cancel();
}

CursorWatcher& CursorWatcher::shared() {
  static CursorWatcher* instance = new CursorWatcher(CursorSource::system());  // lives for the whole run
  return *instance;
}

void CursorWatcher::start() {
  lastKey_.reset();
  if (timer_) timer_->cancel();
  schedule();
  check();
}

void CursorWatcher::stop() {
  if (timer_) timer_->cancel();
  timer_.reset();
  lastKey_.reset();
}

void CursorWatcher::schedule() {
  // alive_ dies with the watcher, so a firing after destruction finds the weak pointer expired and
  // touches nothing.
  std::weak_ptr<int> alive = alive_;
  timer_ = main_.after(seconds(checkInterval), [this, alive] {
    if (!alive.lock() || !timer_) return;
    schedule();
    check();
  });
}

void CursorWatcher::check() {
  if (!source_) return;
  auto image = source_->current();
  // Rejects a pixel buffer whose length is not width × height × 4, which payload's indexing relies
  // on.
  if (!image || image->width <= 0 || image->height <= 0 ||
      image->rgba.size() != size_t(image->width) * size_t(image->height) * 4)
    return;
  int64_t k = key(*image);
  if (lastKey_ == k) return;
  // Kept before drawing: a picture that fails to draw is not tried again until the cursor changes.
  lastKey_ = k;
  auto bytes = payload(*image);
  if (!bytes) return;
  if (onChange) onChange(*bytes);
}

int64_t CursorWatcher::key(const CursorImage& image) {
  // FNV-1a over the size, the pixels and the hot spot.
  uint64_t h = 1469598103934665603ull;
  auto mix = [&h](const void* p, size_t n) {
    auto* b = static_cast<const uint8_t*>(p);
    for (size_t i = 0; i < n; ++i) h = (h ^ b[i]) * 1099511628211ull;
  };
  int32_t dims[] = {image.width, image.height};
  mix(dims, sizeof dims);
  mix(image.rgba.data(), image.rgba.size());
  int32_t hot[] = {image.hotX, image.hotY};
  mix(hot, sizeof hot);
  return int64_t(h);
}

std::optional<Bytes> CursorWatcher::payload(const CursorImage& image) {
  // Drawn at twice the size: every pixel becomes a 2×2 block, so the edges stay sharp.
  int w = image.width * 2, h = image.height * 2;
  std::vector<uint8_t> doubled(size_t(w) * size_t(h) * 4);
  for (int y = 0; y < h; ++y) {
    // Each output row reads source row y / 2: doubled rows 4 and 5 both copy source row 2.
    const uint8_t* src = &image.rgba[size_t(y / 2) * size_t(image.width) * 4];
    uint8_t* dst = &doubled[size_t(y) * size_t(w) * 4];
    for (int x = 0; x < w; ++x) std::copy_n(src + size_t(x / 2) * 4, 4, dst + size_t(x) * 4);
  }
  auto png = encodePNG(w, h, doubled.data());
  if (!png) return std::nullopt;
  ByteWriter out;
  // The hot spot goes as a fraction of the size: hotX 4 on a 16-wide cursor gives 0.25.
  out.f32(float(double(image.hotX) / image.width))
      .f32(float(double(image.hotY) / image.height))
      .f32(float(image.width))
      .f32(float(image.height))
      .bytes(*png);
  return out.take();
}

namespace {
void appendPNG(png_structp png, png_bytep data, png_size_t length) {
  auto* out = static_cast<Bytes*>(png_get_io_ptr(png));
  // The io pointer is the Bytes set in png_set_write_fn, so each chunk libpng writes is appended
  // to it.
  out->insert(out->end(), data, data + length);
}
}  // namespace

std::optional<Bytes> CursorWatcher::encodePNG(int width, int height, const uint8_t* rgba) {
  if (width <= 0 || height <= 0) return std::nullopt;
  png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
  if (!png) return std::nullopt;
  png_infop info = png_create_info_struct(png);
  if (!info) {
    png_destroy_write_struct(&png, nullptr);
    return std::nullopt;
  }
  Bytes out;
  std::vector<png_const_bytep> rows(static_cast<size_t>(height));
  for (int y = 0; y < height; ++y) rows[size_t(y)] = rgba + size_t(y) * size_t(width) * 4;
  // On a libpng error, control jumps back here with a nonzero value; the structs are freed and no
  // PNG is returned.
  if (setjmp(png_jmpbuf(png))) {
    png_destroy_write_struct(&png, &info);
    return std::nullopt;
  }
  png_set_write_fn(png, &out, appendPNG, nullptr);
  png_set_IHDR(png, info, png_uint_32(width), png_uint_32(height), 8, PNG_COLOR_TYPE_RGBA, PNG_INTERLACE_NONE,
               PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
  png_write_info(png, info);
  // The rows point into the caller's buffer; the cast only fits png_write_image's non-const
  // parameter.
  png_write_image(png, const_cast<png_bytepp>(rows.data()));
  png_write_end(png, nullptr);
  png_destroy_write_struct(&png, &info);
  return out;
}

}  // namespace LH
