#pragma once
#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/Bytes.h"
#include "base/SerialQueue.h"
#include "platform/ScreenCapture.h"
#include "streaming/HevcEncoder.h"
#include "streaming/RateControl.h"
#include "streaming/TestPattern.h"
#include "wire/Messages.h"
#include "wire/Protocol.h"

namespace LH {

class Settings;

struct StreamError {
  std::string domain = "LH";
  int64_t code = 0;
  std::string description;
};

// Turns one display into displayInfo, videoFormat and videoFrame messages for its owner.
// Capture samples, encoding and every timer run on the "streamer" queue.
class ScreenStreamer : public std::enable_shared_from_this<ScreenStreamer> {
 public:
  struct Stats {
    int64_t framesSent = 0;
    int64_t bytesSent = 0;
    int64_t framesSkipped = 0;
    int64_t bitrate = 0;
  };

  // `settings` defaults to the user defaults ("testPattern", "demoImage").
  static std::shared_ptr<ScreenStreamer> create(std::shared_ptr<ScreenCapture> capture, Settings* settings = nullptr);
  ~ScreenStreamer();

  // Set once by the owner before the first start; each should hold the owner weakly.
  // Every message carries the tag its run was started with, so the owner can tell runs apart.
  std::function<void(int64_t run, MessageType, const Bytes&)> onMessage;
  std::function<bool()> isCongested;
  std::function<void(const std::string&)> onError;
  // Uptime seconds of each stage of one captured or test picture's first encode.
  struct Timeline {
    double captured = 0, grabbed = 0, converted = 0, encodeStarted = 0, sent = 0;
  };
  // Optional, for benchmarks and debugging; called on the queue.
  std::function<void(const Timeline&)> onTimeline;
  // Seconds a stopped run's encoder is kept for the next run before its memory goes back to the
  // system. Set before the first start.
  double spareLifetime = 60;

  // Stops any running capture, then starts a new run. Returns once capture (or the test
  // picture) runs, or the error that stopped it. Call from a worker thread, never the queue.
  std::optional<StreamError> start(Quality quality, int64_t clientLong, int64_t clientShort,
                                   std::optional<uint32_t> display = std::nullopt, int64_t run = 0);
  // Returns once capture has stopped and the encoder is gone.
  void stop();

  // The same for an owner that must not wait: requests run one at a time, in the order asked, on
  // a thread of the streamer's own. A request that arrives while another still waits replaces it,
  // so a burst ends in one run with the latest values. `done` follows a request that ran.
  void requestStart(Quality quality, int64_t clientLong, int64_t clientShort, std::optional<uint32_t> display,
                    int64_t run, std::function<void(std::optional<StreamError>)> done = nullptr);
  void requestStop(std::function<void()> done = nullptr);

  // A request while a key frame is already pending adds nothing.
  void requestKeyframe();
  void refreshIfPending();

  // Uptime seconds of the last valid sample; the owner's watchdog reads and writes it too.
  std::atomic<double> lastCallback{0};
  Stats stats() const;

  static std::pair<int, int> captureSize(int64_t pixelWidth, int64_t pixelHeight, Quality quality, int64_t clientLong,
                                         int64_t clientShort);
  static Bytes videoFormatPayload(const std::vector<Bytes>& parameterSets);
  static Bytes videoFramePayload(bool key, uint64_t pts, const Bytes& data);
  // When the source may start its next picture, for an encode started at `encodeStarted` (all in
  // seconds; infinity: once the encode has ended). `encodeTime` and `sourceTime` are what an
  // encode and the making of a picture take (0: not known yet).
  static double sourceFreeAt(bool roomBesideEncoder, double encodeStarted, double encodeTime, double sourceTime,
                             double interval);

  SerialQueue& queue() { return *queue_; }

 private:
  ScreenStreamer(std::shared_ptr<ScreenCapture> capture, Settings* settings);

  struct Request {
    bool start = false;
    Quality quality = Quality::balanced;
    int64_t clientLong = 0, clientShort = 0;
    std::optional<uint32_t> display;
    int64_t run = 0;
    std::function<void(std::optional<StreamError>)> started;
    std::function<void()> stopped;
  };
  void request(Request request);
  void runRequests();

  void stopLocked();
  std::optional<StreamError> startCapture(Quality quality, int64_t clientLong, int64_t clientShort,
                                          std::optional<uint32_t> display, int64_t run);
  std::optional<StreamError> startTestPattern(Quality quality, int64_t clientLong, int64_t clientShort, int64_t run);
  // A new run's encoder on the encoder queue, then its picture size to the owner; the run's
  // generation comes back in `generation`.
  std::optional<StreamError> openRun(int width, int height, Quality quality, int64_t run, uint64_t& generation);
  void sendDisplayInfo(int width, int height, int64_t run, uint64_t generation);
  void receiveSample(CaptureSample sample, uint64_t generation);
  void drainSamples();
  void handleSample(CaptureSample sample, bool superseded);
  void handleStop(const std::string& description);
  void noteFrameStatus(int64_t status);

  std::optional<StreamError> configure(int width, int height, Quality quality, int64_t run);
  void applyBitrate();
  void encodeLatest();
  void handleEncoded(EncodedPicture picture);
  void teardown();
  void dropEncoder(std::unique_ptr<HevcEncoder> encoder);
  void dropSpares();
  void releaseSpare();

  void startRateTimer();
  void scheduleRateTick(double at);
  void adjustRate();
  void scheduleRefine();
  void refineStep();
  void endRefineBoost();

  struct PatternRun {
    std::unique_ptr<TestPattern::Painter> painter;
    int64_t counter = 0;  // pictures made
    double interval = 0.016;
    int64_t run = 0;
    uint64_t generation = 0;
    std::shared_ptr<CapturePace> pace;
  };
  void schedulePatternTick(double at, std::shared_ptr<PatternRun> run);
  void patternTick(double at, const std::shared_ptr<PatternRun>& run);
  void drainPattern();
  void stopPatternQueue();

  void holdSource(double encodeStarted);
  bool pictureWaiting();

  std::shared_ptr<SerialQueue> queue_;
  std::shared_ptr<ScreenCapture> capture_;
  Settings* settings_;
  std::mutex startMutex_;  // one start or stop at a time

  // The owner's requests: at most one waits; the control queue runs them in order.
  std::shared_ptr<SerialQueue> control_;
  std::mutex requestMutex_;
  std::optional<Request> waiting_;
  bool requestsPosted_ = false;
  std::atomic<bool> keyframePosted_{false};

  // Written only by start and stop.
  std::unique_ptr<CaptureStream> stream_;

  // Samples waiting for the queue: handled together, so a slow encode never queues old pictures.
  std::mutex inboxMutex_;
  std::vector<std::pair<CaptureSample, uint64_t>> inbox_;  // with the generation of the run that made it
  bool drainPosted_ = false;

  // The test picture is drawn on a queue of its own, beside the encoder; only the newest waits.
  std::shared_ptr<SerialQueue> patternQueue_;
  TimerRef patternTimer_;   // on patternQueue_
  int64_t patternRun_ = 0;  // on patternQueue_; bumped by every stop so a late tick does nothing
  std::mutex patternMutex_;
  PictureRef patternInbox_;
  uint64_t patternInboxGeneration_ = 0;
  Timeline patternInboxTimeline_;
  bool patternPosted_ = false;

  // Tells the run's picture source when the encoder will take the next picture. Made by
  // configure() on the queue, read by the start that follows it.
  std::shared_ptr<CapturePace> pace_;

  // Every configured run gets a generation of its own (tags may repeat: a restart keeps its
  // session's tag). Pictures and messages of another generation than the live one are dropped,
  // and a run's video goes out only once its displayInfo has: nothing of an earlier run (a
  // late sample, a queued picture, an encode's output) reaches the owner under a new run.
  std::atomic<uint64_t> announced_{0};  // the generation whose displayInfo went out; 0 while stopping
  uint64_t nextGeneration_ = 0;         // on the queue

  // Everything below lives on the queue.
  int64_t run_ = 0;  // the running run's tag
  uint64_t generation_ = 0;  // the running run's generation, 0 when none
  std::unique_ptr<HevcEncoder> encoder_;
  // Stopped runs' encoders, idle, for the next run of the same size and frame rate: one for each
  // of the last few sizes, the most recently used last. A client that switches qualities moves
  // between them instead of opening and closing encoders (x265 keeps heap of every one it closes).
  std::vector<std::unique_ptr<HevcEncoder>> spares_;
  static constexpr size_t maxSpares = 3;
  TimerRef spareTimer_;  // lets the spare go after a while without runs
  Quality quality_ = Quality::balanced;
  std::optional<Bytes> lastParamSets_;
  bool forceKeyframe_ = true;
  // Seconds an encode takes and a captured picture takes to make, both smoothed, and whether
  // the source has CPUs of its own beside the encoder's workers.
  double encodeTime_ = 0;
  double sourceTime_ = 0;
  bool roomBesideEncoder_ = false;
  PictureRef latestBuffer_;
  std::optional<Timeline> latestTimeline_;  // until its first encode goes out
  bool pendingRefresh_ = false;
  int64_t refinePasses_ = 0;
  bool refineBoosted_ = false;
  TimerRef refineTimer_;
  bool encoderFailed_ = false;
  int64_t maxBitrate_ = 4'000'000;
  int64_t bitrate_ = 4'000'000;
  int64_t congestedThisSecond_ = 0;
  int64_t calmSeconds_ = 0;
  TimerRef rateTimer_;
  double lastRateLog_ = 0;
  std::map<int64_t, int64_t> statusCounts_;
  double statusLogAt_ = 0;

  mutable std::mutex statsMutex_;
  Stats stats_;
};

}  // namespace LH
