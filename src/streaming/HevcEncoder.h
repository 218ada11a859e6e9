#pragma once
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/Bytes.h"
#include "platform/ScreenCapture.h"

struct x265_encoder;
struct x265_param;

namespace LH {

struct EncodedPicture {
  bool key = false;
  int64_t pts = 0;  // microseconds of uptime, as handed in
  Bytes data;       // NAL units, each behind a 4-byte big-endian length
};

// Low-latency HEVC on libx265: no reordering, no periodic key frames, length-prefixed output,
// and a live bit-rate cap that really takes effect (CRF with a VBV ceiling moved by a
// reconfigure-only call).
class HevcEncoder {
 public:
  ~HevcEncoder();
  HevcEncoder(const HevcEncoder&) = delete;
  HevcEncoder& operator=(const HevcEncoder&) = delete;

  // Nothing and a status (non-zero) when the encoder cannot be made.
  static std::unique_ptr<HevcEncoder> open(int width, int height, int fps, int64_t bitsPerSecond, int& status);

  int width() const { return width_; }
  int height() const { return height_; }
  int fps() const { return fps_; }
  bool fits(int width, int height, int fps) const { return width == width_ && height == height_ && fps == fps_; }

  // Makes this encoder ready for a new stream: the next picture is an IDR picture (the parameter
  // sets stay the same) and the cap is the new stream's rate. Far cheaper than a new encoder, and
  // x265 3.5 leaves heap behind for every encoder it closes.
  void restart(int64_t bitsPerSecond);
  // A kept encoder waiting for the next stream; working() leaves these out.
  void setIdle(bool idle);
  // VPS, SPS and PPS without their length prefixes, in that order.
  const std::vector<Bytes>& parameterSets() const { return parameterSets_; }

  // Takes effect from the next picture; calls in between coalesce.
  void setBitrate(int64_t bitsPerSecond);
  int64_t bitrateCap() const { return appliedKbps_ * 1000; }

  // Encodes one picture. Negative on failure; otherwise the pictures that came out (zero or one).
  int encode(const I420Picture& picture, int64_t ptsMicros, bool forceKey, std::vector<EncodedPicture>& out);

  // The host's settings for a new encoder, on a param struct already defaulted; false when x265
  // refuses them. Benchmarks compare variants of these.
  static bool hostParams(x265_param* p, int width, int height, int fps, int64_t bitsPerSecond);

  // x265 moves its workers onto every CPU of their NUMA node, out of the CPU set the host was
  // started in (taskset, a cgroup cpuset). Made just before x265 starts threads, this notes the
  // CPUs the caller may use; confine() puts the threads started since back on them. Workers set
  // their CPUs when they first run, so confine() again once they have all worked.
  class WorkerConfinement {
   public:
    WorkerConfinement();
    void confine();

   private:
    std::vector<int> before_;   // thread ids
    std::vector<int> workers_;  // thread ids started since
    std::vector<unsigned char> allowed_;  // the caller's cpu_set_t
    bool wholeMachine_ = true;
  };

  static int live();     // encoders open in this process (leak checks)
  static int working();  // of those, the ones not idle
  static int opened();   // encoders opened so far in this process
  // CPUs this thread may run on (taskset, a cgroup cpuset); x265 itself counts every CPU.
  static int allowedCpus();
  // Workers in the pool of the next encoder opened.
  static int poolWorkers();
  // Benchmarks: the pool size for encoders opened from now on; 0 sizes it as the host does.
  static void setPoolSize(int workers);
  // The highest cap x265 takes without a level check (level 4.1).
  static constexpr int64_t maxKbps = 20'000;
  // The colour description in the stream's VUI (H.273 code points), limited range: what the
  // BGRA to I420 conversion of capture and test pattern produces.
  static constexpr int colourPrimaries = 1;           // BT.709, the primaries of sRGB
  static constexpr int transferCharacteristics = 13;  // sRGB (IEC 61966-2-1)
  static constexpr int matrixCoefficients = 6;        // BT.601 (SMPTE 170M)

 private:
  HevcEncoder() = default;
  x265_encoder* encoder_ = nullptr;
  x265_param* param_ = nullptr;
  x265_param* scratch_ = nullptr;
  int width_ = 0, height_ = 0, fps_ = 0;
  bool keyPending_ = false;
  bool idle_ = false;
  std::vector<Bytes> parameterSets_;
  int64_t appliedKbps_ = 0;
  int64_t wantedKbps_ = 0;
  std::unique_ptr<WorkerConfinement> confinement_;  // until the first picture is encoded
};

}  // namespace LH
