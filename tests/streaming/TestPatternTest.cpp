// The test pattern's colours through the whole video path, and the demo images it can show.
#include "streaming/TestPattern.h"

#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <string>

#include "streaming/HevcEncoder.h"
#include "streaming/ScreenStreamer.h"
#include "streaming/StreamDecoder.h"
#include "support/TestSupport.h"

using namespace LH;

namespace {

using Rgb = std::array<double, 3>;  // 0...255

// Back to RGB as a player does it, by the matrix and range the stream signals. A stream that
// signals nothing gets what decoders assume for HD: BT.709, limited range.
Rgb toRgb(double y, double cb, double cr, AVColorSpace matrix, AVColorRange range) {
  double kr = 0.2126, kb = 0.0722;
  if (matrix == AVCOL_SPC_SMPTE170M || matrix == AVCOL_SPC_BT470BG) kr = 0.299, kb = 0.114;
  double yn, cbn, crn;
  if (range == AVCOL_RANGE_JPEG) {
    yn = y / 255, cbn = (cb - 128) / 255, crn = (cr - 128) / 255;
  } else {
    yn = (y - 16) / 219, cbn = (cb - 128) / 224, crn = (cr - 128) / 224;
  }
  const double r = yn + 2 * (1 - kr) * crn;
  const double b = yn + 2 * (1 - kb) * cbn;
  const double g = (yn - kr * r - kb * b) / (1 - kr - kb);
  return {r * 255, g * 255, b * 255};
}

struct Spot {
  std::string name;
  double x, yFromBottom;  // fractions of the width and the height
  Rgb expected;           // the pattern's colour, 0...1
};

// The pattern of picture 0 encoded, decoded by FFmpeg and turned back into RGB with the colour
// description the stream carries: every bar, the background and the square keep the colours the
// pattern is drawn with.
TEST(PatternColourTest, DecodedBarsKeepTheirColours) {
  const int w = 1280, h = 800;
  int status = 0;
  auto encoder = HevcEncoder::open(w, h, 60, 12'000'000, status);
  ASSERT_TRUE(encoder) << status;
  LHTest::StreamDecoder decoder;
  ASSERT_TRUE(decoder.setFormat(ScreenStreamer::videoFormatPayload(encoder->parameterSets())));
  PictureRef picture = TestPattern::toI420(TestPattern::draw(0, w, h, nullptr));
  std::vector<EncodedPicture> out;
  for (int i = 0; i < 3; ++i) ASSERT_GE(encoder->encode(*picture, i, i == 0, out), 0);
  for (auto& p : out)
    ASSERT_TRUE(decoder.decode(ScreenStreamer::videoFramePayload(p.key, uint64_t(p.pts), p.data))) << decoder.error();
  ASSERT_TRUE(decoder.flush());
  ASSERT_EQ(decoder.width(), w);

  // What ffprobe shows of the stream.
  EXPECT_EQ(decoder.primaries(), AVCOL_PRI_BT709);
  EXPECT_EQ(decoder.transfer(), AVCOL_TRC_IEC61966_2_1);
  EXPECT_EQ(decoder.matrix(), AVCOL_SPC_SMPTE170M);
  EXPECT_EQ(decoder.range(), AVCOL_RANGE_MPEG);

  std::vector<Spot> spots;
  for (int i = 0; i < 8; ++i)
    spots.push_back({"bar " + std::to_string(i), (i + 0.5) / 8, 0.075, {i / 8.0, 0.6, 1 - i / 8.0}});
  spots.push_back({"background", 0.5, 0.3, {0.12, 0.16, 0.24}});
  spots.push_back({"square", 0.04, 0.45 + 0.04 * w / h, {1.0, 0.8, 0.2}});
  for (auto& spot : spots) {
    SCOPED_TRACE(spot.name);
    // The mean over an 8x8 block and its 4x4 chroma, well inside the area.
    const int x0 = (int(spot.x * w) - 4) & ~1, y0 = (int(h - spot.yFromBottom * h) - 4) & ~1;
    double y = 0, cb = 0, cr = 0;
    for (int row = 0; row < 8; ++row)
      for (int col = 0; col < 8; ++col) y += decoder.luma()[size_t(y0 + row) * w + x0 + col];
    for (int row = 0; row < 4; ++row)
      for (int col = 0; col < 4; ++col) {
        size_t at = size_t(y0 / 2 + row) * (w / 2) + x0 / 2 + col;
        cb += decoder.cb()[at];
        cr += decoder.cr()[at];
      }
    Rgb rgb = toRgb(y / 64, cb / 16, cr / 16, decoder.matrix(), decoder.range());
    for (int k = 0; k < 3; ++k) EXPECT_NEAR(rgb[k], spot.expected[k] * 255, 4.0) << "component " << k;
  }
}

struct JpegCase {
  const char* format;  // FFmpeg's pixel format for the JPEG
  const char* colour;
  Rgb expected;
};

// JFIF demo images in every common layout decode to their colours: full-range YCbCr read as
// such, 4:2:2 and greyscale loaded like the others.
TEST(DemoImageTest, JpegLayoutsDecodeToTheirColours) {
  const JpegCase cases[] = {
      {"yuvj420p", "0x3366CC", {0x33, 0x66, 0xCC}},
      {"yuvj422p", "0x3366CC", {0x33, 0x66, 0xCC}},
      {"yuvj444p", "0x3366CC", {0x33, 0x66, 0xCC}},
      {"gray", "0x5A5A5A", {0x5A, 0x5A, 0x5A}},
  };
  LHTest::TempDir dir;
  for (auto& c : cases) {
    SCOPED_TRACE(c.format);
    auto file = dir / (std::string(c.format) + ".jpg");
    auto made = LHTest::run(std::string("ffmpeg -v error -y -f lavfi -i color=c=") + c.colour +
                            ":s=64x48,format=" + c.format + " -frames:v 1 -q:v 2 " + file.string() + " && echo ok");
    ASSERT_TRUE(made && made->find("ok") != std::string::npos);
    auto image = TestPattern::loadImage(file);
    ASSERT_TRUE(image);
    EXPECT_EQ(image->width, 64);
    EXPECT_EQ(image->height, 48);
    // Every pixel: a flat colour has no edge to blur.
    int worst = 0;
    for (size_t i = 0; i < image->pixels.size(); i += 4)
      for (int k = 0; k < 3; ++k)
        worst = std::max(worst, std::abs(int(image->pixels[i + 2 - k]) - int(c.expected[k])));
    EXPECT_LE(worst, 3) << "first pixel " << int(image->pixels[2]) << "," << int(image->pixels[1]) << ","
                        << int(image->pixels[0]);
  }
}

TEST(DemoImageTest, AFileThatIsNoJpegGivesNothing) {
  LHTest::TempDir dir;
  // The JPEG signature followed by nothing a decoder can use.
  LHTest::writeFile(dir / "broken.jpg", std::string("\xFF\xD8\xFF\xE0", 4) + "not really a picture");
  EXPECT_FALSE(TestPattern::loadImage(dir / "broken.jpg"));
}

}  // namespace
