/*
 * Wraps FFmpeg's HEVC decoder so tests can check what the host streams. setFormat keeps the
 * parameter sets from a videoFormat payload. decode rewrites a videoFrame payload's
 * length-prefixed NAL units as one Annex B packet, putting the kept sets in front when byte 0 is
 * 1, then sends it and drains every finished picture. Each picture's planes are copied into packed
 * buffers, so only the last one stays readable. flush ends the stream and drains the rest. Every
 * failure stores its cause for error(). psnr compares two such planes.
 */
#pragma once
// FFmpeg's HEVC decoder fed with the host's videoFormat and videoFrame payloads.
extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/frame.h>
}

#include <cmath>
#include <string>
#include <vector>

#include "base/Bytes.h"

namespace LHTest {

class StreamDecoder {
 public:
  StreamDecoder() {
    const AVCodec* codec = avcodec_find_decoder(AV_CODEC_ID_HEVC);
    context_ = avcodec_alloc_context3(codec);
    // With a single thread and low delay, pictures come out of the decode call that fed them
    // rather than being held back.
    context_->thread_count = 1;
    context_->flags |= AV_CODEC_FLAG_LOW_DELAY;
    // AV_EF_EXPLODE makes the decoder reject damaged data instead of concealing it, so a bad
    // stream shows up as a failed decode.
    context_->err_recognition = AV_EF_EXPLODE | AV_EF_CRCCHECK | AV_EF_BITSTREAM;
    // If the codec does not open, every later decode call fails.
    ok_ = avcodec_open2(context_, codec, nullptr) == 0;
    frame_ = av_frame_alloc();
  }
  ~StreamDecoder() {
    av_frame_free(&frame_);
    avcodec_free_context(&context_);
  }

  // The videoFormat payload: count, then 16-bit length and bytes per parameter set.
  bool setFormat(const LH::Bytes& payload) {
    // Sets from an earlier format are dropped even when this payload is then rejected. After an
    // early return, sets_ holds only the sets read so far.
    sets_.clear();
    if (payload.empty()) return false;
    // Example: {2, 0,3, a,b,c, 0,1, d} gives two sets of 3 and 1 bytes, ends with at at 9, which
    // equals the size, and returns true.
    size_t at = 1;
    for (int i = 0; i < payload[0]; ++i) {
      if (at + 2 > payload.size()) return false;
      size_t n = size_t(payload[at]) << 8 | payload[at + 1];
      at += 2;
      if (at + n > payload.size()) return false;
      sets_.emplace_back(payload.begin() + long(at), payload.begin() + long(at + n));
      at += n;
    }
    // Trailing bytes after the announced sets make the payload invalid.
    return at == payload.size();
  }

  // The videoFrame payload; false on any decoder error or malformed framing.
  bool decode(const LH::Bytes& payload) {
    // Bytes 0 to 8 are a header. Only byte 0 is read, and the NAL units start at byte 9.
    if (!ok_ || payload.size() < 9) return fail("short payload");
    std::vector<uint8_t> annexB;
    auto startCode = [&] { annexB.insert(annexB.end(), {0, 0, 0, 1}); };
    if (payload[0] == 1)
      for (const auto& set : sets_) {
        startCode();
        annexB.insert(annexB.end(), set.begin(), set.end());
      }
    size_t at = 9;
    while (at < payload.size()) {
      if (at + 4 > payload.size()) return fail("cut length");
      // A big-endian 32-bit length: 00 00 01 00 means a 256-byte unit.
      size_t n = size_t(payload[at]) << 24 | size_t(payload[at + 1]) << 16 | size_t(payload[at + 2]) << 8 | payload[at + 3];
      at += 4;
      // A zero length or one running past the payload rejects the whole frame before anything is
      // sent.
      if (n == 0 || at + n > payload.size()) return fail("bad NAL length");
      startCode();
      annexB.insert(annexB.end(), payload.begin() + long(at), payload.begin() + long(at + n));
      at += n;
    }
    AVPacket* packet = av_packet_alloc();
    av_new_packet(packet, int(annexB.size()));
    std::copy(annexB.begin(), annexB.end(), packet->data);
    int rc = avcodec_send_packet(context_, packet);
    av_packet_free(&packet);
    if (rc < 0) return fail("send_packet " + std::to_string(rc));
    return drain();
  }

  // Sending a null packet puts the decoder into draining mode. After this, it takes no new
  // packets.
  bool flush() {
    if (avcodec_send_packet(context_, nullptr) < 0) return fail("flush");
    return drain();
  }

  int decoded() const { return decoded_; }
  int width() const { return width_; }
  int height() const { return height_; }
  const std::string& error() const { return error_; }
  // The last decoded picture's luma plane, packed.
  const std::vector<uint8_t>& luma() const { return luma_; }
  // Its chroma planes (4:2:0, half width and height rounded up), packed.
  const std::vector<uint8_t>& cb() const { return cb_; }
  const std::vector<uint8_t>& cr() const { return cr_; }
  // The colour description as the decoder read it from the stream (what ffprobe shows).
  AVColorPrimaries primaries() const { return context_->color_primaries; }
  AVColorTransferCharacteristic transfer() const { return context_->color_trc; }
  AVColorSpace matrix() const { return context_->colorspace; }
  AVColorRange range() const { return context_->color_range; }

 private:
  // Records the cause for error() and returns false, so callers can write return fail(...).
  bool fail(const std::string& why) {
    error_ = why;
    return false;
  }
  // Loops until the decoder needs input (EAGAIN) or is exhausted (EOF). Each picture overwrites
  // the previous copies, and pictures with concealed errors count as failures.
  bool drain() {
    for (;;) {
      int rc = avcodec_receive_frame(context_, frame_);
      if (rc == AVERROR(EAGAIN) || rc == AVERROR_EOF) return true;
      if (rc < 0) return fail("receive_frame " + std::to_string(rc));
      if (frame_->decode_error_flags) return fail("decode error flags");
      ++decoded_;
      width_ = frame_->width;
      height_ = frame_->height;
      luma_.resize(size_t(width_) * height_);
      // Copied row by row because linesize can exceed the width by padding.
      for (int row = 0; row < height_; ++row)
        std::copy_n(frame_->data[0] + long(row) * frame_->linesize[0], width_, luma_.data() + long(row) * width_);
      // 4:2:0 chroma rounds up: a width of 1281 gives 641 chroma columns.
      const int cw = (width_ + 1) / 2, ch = (height_ + 1) / 2;
      cb_.resize(size_t(cw) * ch);
      cr_.resize(size_t(cw) * ch);
      for (int row = 0; row < ch; ++row) {
        std::copy_n(frame_->data[1] + long(row) * frame_->linesize[1], cw, cb_.data() + long(row) * cw);
        std::copy_n(frame_->data[2] + long(row) * frame_->linesize[2], cw, cr_.data() + long(row) * cw);
      }
      // Releases the frame's buffers before the next receive reuses frame_.
      av_frame_unref(frame_);
    }
  }

  AVCodecContext* context_ = nullptr;
  AVFrame* frame_ = nullptr;
  bool ok_ = false;
  // Raw parameter sets without start codes. decode adds those.
  std::vector<LH::Bytes> sets_;
  int decoded_ = 0;
  int width_ = 0, height_ = 0;
  std::vector<uint8_t> luma_, cb_, cr_;
  std::string error_;
};

// Returns 0 for planes of different sizes or empty planes, and 99 for identical ones. Example: an
// MSE of 1 gives 10·log10(65025) ≈ 48.1 dB.
inline double psnr(const std::vector<uint8_t>& a, const std::vector<uint8_t>& b) {
  if (a.size() != b.size() || a.empty()) return 0;
  double sum = 0;
  for (size_t i = 0; i < a.size(); ++i) {
    double d = double(a[i]) - double(b[i]);
    sum += d * d;
  }
  double mse = sum / double(a.size());
  return mse == 0 ? 99.0 : 10.0 * std::log10(255.0 * 255.0 / mse);
}

}  // namespace LHTest
