#include "streaming/ScreenStreamer.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <limits>
#include <malloc.h>
#include <thread>

#include "base/Clock.h"
#include "base/Log.h"
#include "base/Settings.h"
#include "streaming/TestPattern.h"

namespace LH {
namespace {

constexpr int displayLookups = 20;
constexpr auto lookupPause = std::chrono::milliseconds(100);
constexpr int64_t maxClientSide = 16384;
constexpr double refineDelay = 0.25;
constexpr int64_t refinePassCount = 6;
constexpr double boostFactor = 3.0;
constexpr double boostEndDelay = 0.3;
// Longest hold of one test picture for a busy encoder, as for capture.
constexpr double maxPatternHold = 0.25;

double uptime() { return Clock::system().uptime(); }

uint64_t uptimeMicros() {
  return uint64_t(std::chrono::duration_cast<std::chrono::microseconds>(
                      std::chrono::steady_clock::now().time_since_epoch())
                      .count());
}

bool debugEnabled() { return std::getenv("LH_DEBUG") != nullptr; }

// The demo image is read once per process, on the first picture drawn.
const BgraImage* demoImage(Settings& settings) {
  static std::once_flag once;
  static std::optional<BgraImage> image;
  std::call_once(once, [&] {
    if (auto path = settings.string("demoImage")) image = TestPattern::loadImage(*path);
  });
  return image ? &*image : nullptr;
}

}  // namespace

std::shared_ptr<ScreenStreamer> ScreenStreamer::create(std::shared_ptr<ScreenCapture> capture, Settings* settings) {
  return std::shared_ptr<ScreenStreamer>(new ScreenStreamer(std::move(capture), settings));
}

ScreenStreamer::ScreenStreamer(std::shared_ptr<ScreenCapture> capture, Settings* settings)
    : queue_(std::make_shared<SerialQueue>("streamer")),
      capture_(std::move(capture)),
      settings_(settings),
      control_(std::make_shared<SerialQueue>("stream-control")),
      patternQueue_(std::make_shared<SerialQueue>("stream-pattern")) {}

ScreenStreamer::~ScreenStreamer() {
  // The last owner may let go inside a request: that queue cannot join itself either.
  control_->stop();
  if (control_->isCurrent()) runDetached([q = std::move(control_)] {});
  if (pace_) pace_->end();  // a source may be holding a picture for the encoder
  if (stream_) stream_->stop();
  stream_.reset();
  stopPatternQueue();
  auto cleanup = [this] {
    teardown();
    if (spareTimer_) spareTimer_->cancel();
    dropSpares();
  };
  if (queue_->isCurrent()) {
    // The last owner let go inside a queued task: the queue cannot join its own thread, so
    // another thread ends it once this task returns.
    cleanup();
    queue_->stop();
    runDetached([q = std::move(queue_)] {});
  } else {
    queue_->sync(cleanup);
    queue_->stop();
  }
}

ScreenStreamer::Stats ScreenStreamer::stats() const {
  std::lock_guard lock(statsMutex_);
  return stats_;
}

std::pair<int, int> ScreenStreamer::captureSize(int64_t pixelWidth, int64_t pixelHeight, Quality quality,
                                                int64_t clientLong, int64_t clientShort) {
  const double pw = double(std::max<int64_t>(pixelWidth, 1));
  const double ph = double(std::max<int64_t>(pixelHeight, 1));
  const double q = params(quality).scale;
  // Client sides beyond any real screen are clamped before they can size anything.
  const double L = double(std::max<int64_t>(std::clamp<int64_t>(clientLong, 1, maxClientSide), 640));
  const double S = double(std::max<int64_t>(std::clamp<int64_t>(clientShort, 1, maxClientSide), 360));
  const double scale = std::min({q * S / ph, q * L / pw, 1.0});
  auto side = [](double v) { return std::max(2, int(std::llround(v)) & ~1); };
  return {side(pw * scale), side(ph * scale)};
}

Bytes ScreenStreamer::videoFormatPayload(const std::vector<Bytes>& parameterSets) {
  ByteWriter w;
  w.u8(uint8_t(parameterSets.size()));
  for (const auto& set : parameterSets) {
    w.u16(uint16_t(set.size()));
    w.bytes(set);
  }
  return w.take();
}

Bytes ScreenStreamer::videoFramePayload(bool key, uint64_t pts, const Bytes& data) {
  Bytes payload;
  payload.reserve(9 + data.size());
  payload.push_back(key ? 1 : 0);
  for (int shift = 56; shift >= 0; shift -= 8) payload.push_back(uint8_t(pts >> shift));
  payload.insert(payload.end(), data.begin(), data.end());
  return payload;
}

// MARK: start and stop

std::optional<StreamError> ScreenStreamer::start(Quality quality, int64_t clientLong, int64_t clientShort,
                                                 std::optional<uint32_t> display, int64_t run) {
  std::lock_guard lock(startMutex_);
  stopLocked();
  Settings& settings = settings_ ? *settings_ : Settings::shared();
  if (settings.boolean("testPattern", false)) return startTestPattern(quality, clientLong, clientShort, run);
  return startCapture(quality, clientLong, clientShort, display, run);
}

void ScreenStreamer::requestStart(Quality quality, int64_t clientLong, int64_t clientShort,
                                  std::optional<uint32_t> display, int64_t run,
                                  std::function<void(std::optional<StreamError>)> done) {
  Request r;
  r.start = true;
  r.quality = quality;
  r.clientLong = clientLong;
  r.clientShort = clientShort;
  r.display = display;
  r.run = run;
  r.started = std::move(done);
  request(std::move(r));
}

void ScreenStreamer::requestStop(std::function<void()> done) {
  Request r;
  r.stopped = std::move(done);
  request(std::move(r));
}

// Only the latest request matters: every start stops the running run first, so whatever waited
// before it would be undone at once.
void ScreenStreamer::request(Request request) {
  std::lock_guard lock(requestMutex_);
  waiting_ = std::move(request);
  if (requestsPosted_) return;
  requestsPosted_ = true;
  control_->post([weak = weak_from_this()] {
    if (auto self = weak.lock()) self->runRequests();
  });
}

void ScreenStreamer::runRequests() {
  for (;;) {
    Request r;
    {
      std::lock_guard lock(requestMutex_);
      if (!waiting_) {
        requestsPosted_ = false;
        return;
      }
      r = std::move(*waiting_);
      waiting_.reset();
    }
    if (r.start) {
      auto error = start(r.quality, r.clientLong, r.clientShort, r.display, r.run);
      if (r.started) r.started(std::move(error));
    } else {
      stop();
      if (r.stopped) r.stopped();
    }
  }
}

std::optional<StreamError> ScreenStreamer::startCapture(Quality quality, int64_t clientLong, int64_t clientShort,
                                                        std::optional<uint32_t> display, int64_t run) {
  std::optional<CaptureDisplay> chosen;
  try {
    std::optional<uint32_t> mainId = capture_->mainDisplay();
    std::optional<uint32_t> wanted = display ? display : mainId;
    std::vector<CaptureDisplay> content;
    for (int attempt = 0; attempt < displayLookups && !chosen; ++attempt) {
      content = capture_->displays();
      for (const auto& d : content)
        if (wanted && d.id == *wanted) chosen = d;
      if (!chosen) std::this_thread::sleep_for(lookupPause);
    }
    if (!chosen) {
      mainId = capture_->mainDisplay();
      for (const auto& d : content)
        if (mainId && d.id == *mainId) chosen = d;
      if (!chosen && !content.empty()) chosen = content.front();
    }
  } catch (const CaptureError& e) {
    return StreamError{"LH", 2, e.what()};
  }
  if (!chosen) return StreamError{"LH", 1, "画面が見つかりません"};

  hostLog("画面を映します id=" + std::to_string(chosen->id) + "（" + (display ? "仮想画面" : "本物の画面") + "）");
  auto [width, height] = captureSize(chosen->pixelWidth, chosen->pixelHeight, quality, clientLong, clientShort);

  CaptureConfig config;
  config.width = width;
  config.height = height;
  config.minInterval = quality == Quality::saver ? 1.0 / 30 : 1.0 / 60;
  config.queueDepth = 4;

  uint64_t generation = 0;
  if (auto error = openRun(width, height, quality, run, generation)) return error;
  config.pace = pace_;

  std::weak_ptr<ScreenStreamer> weak = weak_from_this();
  try {
    stream_ = capture_->start(
        chosen->id, config,
        [weak, generation](CaptureSample sample) {
          if (auto self = weak.lock()) self->receiveSample(std::move(sample), generation);
        },
        [weak](std::string description) {
          if (auto self = weak.lock()) self->handleStop(description);
        });
  } catch (const CaptureError& e) {
    return StreamError{"LH", 3, e.what()};
  }
  return std::nullopt;
}

std::optional<StreamError> ScreenStreamer::openRun(int width, int height, Quality quality, int64_t run,
                                                   uint64_t& generation) {
  if (auto error = queue_->sync([&] {
        auto e = configure(width, height, quality, run);
        generation = generation_;
        return e;
      }))
    return error;
  sendDisplayInfo(width, height, run, generation);
  return std::nullopt;
}

void ScreenStreamer::sendDisplayInfo(int width, int height, int64_t run, uint64_t generation) {
  if (onMessage) {
    // The owner frames messages itself: hand over the JSON payload alone.
    std::string text;
    try {
      text = DisplayInfo{width, height}.toJson().dump();
    } catch (const Json::exception&) {
      text.clear();
    }
    onMessage(run, MessageType::displayInfo, toBytes(text));
  }
  // Only now may this run's video follow.
  announced_.store(generation);
}

void ScreenStreamer::stop() {
  std::lock_guard lock(startMutex_);
  stopLocked();
}

void ScreenStreamer::stopLocked() {
  // From here on nothing of the running run reaches the owner.
  announced_.store(0);
  // A tick may be holding its picture for the encoder.
  if (auto pace = queue_->sync([this] { return pace_; })) pace->end();
  patternQueue_->sync([this] {
    if (patternTimer_) patternTimer_->cancel();
    patternTimer_.reset();
    ++patternRun_;
  });
  if (stream_) {
    stream_->stop();
    stream_.reset();
  }
  queue_->sync([this] { teardown(); });
  // The run's pictures went with it: give their pages back rather than keep them as free heap.
  malloc_trim(0);
}

void ScreenStreamer::handleStop(const std::string& description) {
  std::string text = "画面の取得が止まりました: " + description;
  hostLog(text);
  if (onError) onError(text);
}

// MARK: samples

void ScreenStreamer::receiveSample(CaptureSample sample, uint64_t generation) {
  std::lock_guard lock(inboxMutex_);
  inbox_.emplace_back(std::move(sample), generation);
  if (drainPosted_) return;
  drainPosted_ = true;
  queue_->post([weak = weak_from_this()] {
    if (auto self = weak.lock()) self->drainSamples();
  });
}

// Encoding runs on this queue, so samples can pile up behind a slow encode: every one is
// accounted for, but only the newest complete picture is encoded.
void ScreenStreamer::drainSamples() {
  std::vector<CaptureSample> samples;
  {
    std::lock_guard lock(inboxMutex_);
    for (auto& [sample, generation] : inbox_)
      // A late sample of an earlier run (its stream stopped while it was on its way) is dropped.
      if (generation == generation_ && generation_ != 0) samples.push_back(std::move(sample));
    inbox_.clear();
    drainPosted_ = false;
  }
  size_t newest = samples.size();
  for (size_t i = 0; i < samples.size(); ++i)
    if (samples[i].status == FrameStatus::complete && samples[i].picture) newest = i;
  for (size_t i = 0; i < samples.size(); ++i) {
    const bool superseded = i < newest && samples[i].status == FrameStatus::complete && samples[i].picture;
    handleSample(std::move(samples[i]), superseded);
  }
}

void ScreenStreamer::handleSample(CaptureSample sample, bool superseded) {
  // After an encoder failure samples stop counting, so the owner's watchdog restarts the run.
  if (!encoderFailed_) lastCallback.store(uptime());
  if (!sample.status) {
    noteFrameStatus(-1);
    return;
  }
  noteFrameStatus(*sample.status);
  if (*sample.status == FrameStatus::complete && sample.picture && !superseded) {
    latestBuffer_ = std::move(sample.picture);
    latestTimeline_ = Timeline{sample.capturedAt, sample.grabbedAt, sample.convertedAt, 0, 0};
    if (sample.capturedAt > 0 && sample.convertedAt >= sample.capturedAt) {
      const double made = sample.convertedAt - sample.capturedAt;
      sourceTime_ = sourceTime_ > 0 ? sourceTime_ + (made - sourceTime_) / 8 : made;
    }
    refinePasses_ = 0;
    if (refineBoosted_) applyBitrate();
    encodeLatest();
    scheduleRefine();
    return;
  }
  std::lock_guard lock(statsMutex_);
  stats_.framesSkipped += 1;
}

void ScreenStreamer::noteFrameStatus(int64_t status) {
  if (!debugEnabled()) return;
  statusCounts_[status] += 1;
  const double now = uptime();
  if (now > statusLogAt_ + 3.0) {
    std::string line = "フレームの状態 [";
    bool first = true;
    for (const auto& [key, value] : statusCounts_) {
      if (!first) line += ", ";
      first = false;
      line += "(key: " + std::to_string(key) + ", value: " + std::to_string(value) + ")";
    }
    hostLog(line + "]");
    statusCounts_.clear();
    statusLogAt_ = now;
  }
}

// MARK: encoder

std::optional<StreamError> ScreenStreamer::configure(int width, int height, Quality quality, int64_t run) {
  teardown();
  run_ = run;
  quality_ = quality;
  const QualityParams preset = params(quality);
  const int fps = quality == Quality::saver ? 30 : 60;
  int status = 0;
  if (spareTimer_) spareTimer_->cancel();
  spareTimer_.reset();
  auto kept = std::find_if(spares_.begin(), spares_.end(), [&](const auto& e) { return e->fits(width, height, fps); });
  if (kept != spares_.end()) {
    // A new stream on a kept encoder: an IDR picture with the same parameter sets, at the
    // new run's rate.
    encoder_ = std::move(*kept);
    spares_.erase(kept);
    encoder_->restart(preset.bitrate);
    encoder_->setIdle(false);
  } else {
    // Room for the new one first: never more encoders than the kept sizes.
    while (!spares_.empty() && spares_.size() >= maxSpares) {
      dropEncoder(std::move(spares_.front()));
      spares_.erase(spares_.begin());
    }
    encoder_ = HevcEncoder::open(width, height, fps, preset.bitrate, status);
  }
  if (!encoder_) {
    if (status == 0) status = -1;
    return StreamError{"LH", status, "圧縮器を作れません（" + std::to_string(status) + "）"};
  }
  generation_ = ++nextGeneration_;
  maxBitrate_ = preset.bitrate;
  bitrate_ = preset.bitrate;
  applyBitrate();
  encoderFailed_ = false;
  forceKeyframe_ = true;
  lastParamSets_.reset();
  pace_ = std::make_shared<CapturePace>();
  encodeTime_ = sourceTime_ = 0;
  roomBesideEncoder_ = HevcEncoder::allowedCpus() > HevcEncoder::poolWorkers();
  startRateTimer();
  return std::nullopt;
}

void ScreenStreamer::applyBitrate() {
  refineBoosted_ = false;
  if (!encoder_) return;
  // The cap is the only rate x265 can move live; the 1.5x-per-second limit stays within it.
  encoder_->setBitrate(bitrate_);
}

void ScreenStreamer::encodeLatest() {
  // Encoded or not, the encoder is free afterwards: the source may make the next picture.
  // A picture already on its way (made beside this encode) holds the source until it is taken.
  struct FreeAfter {
    ScreenStreamer* self;
    ~FreeAfter() {
      if (self->pace_ && !self->pictureWaiting()) self->pace_->ready();
    }
  } freeAfter{this};
  if (!encoder_ || !latestBuffer_) return;
  if (isCongested && isCongested()) {
    pendingRefresh_ = true;
    congestedThisSecond_ += 1;
    std::lock_guard lock(statsMutex_);
    stats_.framesSkipped += 1;
    return;
  }
  pendingRefresh_ = false;
  const bool key = forceKeyframe_;
  forceKeyframe_ = false;
  const double started = uptime();
  if (latestTimeline_ && latestTimeline_->encodeStarted == 0) latestTimeline_->encodeStarted = started;
  holdSource(started);
  std::vector<EncodedPicture> out;
  int status = encoder_->encode(*latestBuffer_, int64_t(uptimeMicros()), key, out);
  // Rises at once with a slower encode and falls slowly, so a picture made beside the encode
  // seldom waits for it.
  const double took = uptime() - started;
  encodeTime_ = encodeTime_ > 0 ? encodeTime_ + (took - encodeTime_) / (took > encodeTime_ ? 2 : 8) : took;
  if (status < 0) {
    // Not silently lost: the next picture retries as a key frame, and samples stop counting
    // as callbacks so the owner's watchdog restarts the run with a new encoder.
    hostLog("圧縮に失敗しました（" + std::to_string(status) + "）");
    forceKeyframe_ = true;
    encoderFailed_ = true;
    lastCallback.store(0);
    return;
  }
  for (auto& picture : out) handleEncoded(std::move(picture));
}

void ScreenStreamer::handleEncoded(EncodedPicture picture) {
  if (generation_ == 0 || announced_.load() != generation_ || (!picture.key && !lastParamSets_)) {
    // Not this run's to send yet (its displayInfo has not gone out, or it is stopping), or a
    // picture a decoder cannot start with: the run starts over with a key frame.
    forceKeyframe_ = true;
    lastParamSets_.reset();
    return;
  }
  if (picture.key && encoder_) {
    Bytes sets = videoFormatPayload(encoder_->parameterSets());
    if (!lastParamSets_ || *lastParamSets_ != sets) {
      lastParamSets_ = sets;
      if (onMessage) onMessage(run_, MessageType::videoFormat, sets);
    }
  }
  if (picture.data.empty()) return;
  Bytes payload = videoFramePayload(picture.key, uint64_t(std::max<int64_t>(picture.pts, 0)), picture.data);
  {
    std::lock_guard lock(statsMutex_);
    stats_.framesSent += 1;
    stats_.bytesSent += int64_t(payload.size());
  }
  if (onMessage) onMessage(run_, MessageType::videoFrame, payload);
  if (latestTimeline_ && latestTimeline_->encodeStarted > 0) {
    latestTimeline_->sent = uptime();
    if (onTimeline) onTimeline(*latestTimeline_);
    latestTimeline_.reset();
  }
}

// The source makes its next picture for the end of this encode. Where it has CPUs of its own
// beside the encoder's workers and encodes end within a frame interval, it starts as long before
// the end as a picture takes to make, so the next encode can start at once: on eight cores a grab,
// a conversion and an encode one after the other took about as long as a 60 Hz frame, and every
// encode that ran a little long cost a picture. Elsewhere it starts once the encode has ended:
// where the workers take every CPU the grab and conversion only slow the encode, and made at the
// encode's start on two CPUs each picture waited through a whole encode before its own began.
double ScreenStreamer::sourceFreeAt(bool roomBesideEncoder, double encodeStarted, double encodeTime, double sourceTime,
                                   double interval) {
  if (roomBesideEncoder && encodeTime > 0 && encodeTime < interval) return encodeStarted + encodeTime - sourceTime;
  return std::numeric_limits<double>::infinity();
}

void ScreenStreamer::holdSource(double encodeStarted) {
  if (!pace_) return;
  const double interval = quality_ == Quality::saver ? 1.0 / 30 : 1.0 / 60;
  pace_->busyUntil(sourceFreeAt(roomBesideEncoder_, encodeStarted, encodeTime_, sourceTime_, interval));
}

bool ScreenStreamer::pictureWaiting() {
  std::lock_guard lock(inboxMutex_);
  for (const auto& [sample, generation] : inbox_)
    if (sample.status == FrameStatus::complete && sample.picture) return true;
  return false;
}

// A flood of requests must not queue an encode each: one waits on the queue at most, and it adds
// nothing while the next encode is a key frame anyway (none captured yet, or skipped for congestion).
void ScreenStreamer::requestKeyframe() {
  if (keyframePosted_.exchange(true)) return;
  queue_->post([weak = weak_from_this()] {
    auto self = weak.lock();
    if (!self) return;
    self->keyframePosted_ = false;
    if (self->forceKeyframe_) return;
    self->forceKeyframe_ = true;
    self->encodeLatest();
  });
}

void ScreenStreamer::refreshIfPending() {
  queue_->post([weak = weak_from_this()] {
    if (auto self = weak.lock())
      if (self->pendingRefresh_) self->encodeLatest();
  });
}

void ScreenStreamer::teardown() {
  if (refineTimer_) refineTimer_->cancel();
  refineTimer_.reset();
  if (rateTimer_) rateTimer_->cancel();
  rateTimer_.reset();
  // Kept for the next run unless it failed; opening one costs time and x265 leaves heap behind
  // for every encoder closed.
  if (encoder_ && !encoderFailed_) {
    encoder_->setIdle(true);
    spares_.push_back(std::move(encoder_));
    if (spares_.size() > maxSpares) {
      dropEncoder(std::move(spares_.front()));
      spares_.erase(spares_.begin());
    }
    spareTimer_ = queue_->after(seconds(spareLifetime), [weak = weak_from_this()] {
      if (auto self = weak.lock()) self->releaseSpare();
    });
  }
  dropEncoder(std::move(encoder_));
  generation_ = 0;
  latestBuffer_.reset();
  latestTimeline_.reset();
  pendingRefresh_ = false;
}

// An encoder's pictures and tables are tens of megabytes in many blocks: without a trim the heap
// keeps most of them as free space the process never gives back.
void ScreenStreamer::dropEncoder(std::unique_ptr<HevcEncoder> encoder) {
  if (!encoder) return;
  encoder.reset();
  malloc_trim(0);
}

void ScreenStreamer::dropSpares() {
  if (spares_.empty()) return;
  spares_.clear();
  malloc_trim(0);
}

// No run for a while: the kept encoder's memory goes back to the system.
void ScreenStreamer::releaseSpare() {
  spareTimer_.reset();
  if (!spares_.empty()) hostLog("しばらく使われていない圧縮器を閉じます");
  dropSpares();
}

// MARK: rate control

void ScreenStreamer::startRateTimer() {
  if (rateTimer_) rateTimer_->cancel();
  congestedThisSecond_ = 0;
  calmSeconds_ = 0;
  scheduleRateTick(uptime() + 1.0);
}

// Each tick re-arms against fixed deadlines so the step stays once a second.
void ScreenStreamer::scheduleRateTick(double at) {
  rateTimer_ = queue_->after(seconds(std::max(0.0, at - uptime())), [weak = weak_from_this(), at] {
    auto self = weak.lock();
    if (!self) return;
    self->scheduleRateTick(std::max(at + 1.0, uptime()));
    self->adjustRate();
  });
}

void ScreenStreamer::adjustRate() {
  const int64_t old = bitrate_;
  auto next = RateControl::step(old, maxBitrate_, congestedThisSecond_, calmSeconds_);
  congestedThisSecond_ = 0;
  if (!next) return;
  bitrate_ = *next;
  applyBitrate();
  {
    std::lock_guard lock(statsMutex_);
    stats_.bitrate = *next;
  }
  const double now = uptime();
  if (now > lastRateLog_ + 10.0 || *next == RateControl::floor || *next == maxBitrate_) {
    hostLog("回線に合わせて画質を調整: " + std::to_string(*next / 1000) + " kbps（最大 " +
            std::to_string(maxBitrate_ / 1000) + "）");
    lastRateLog_ = now;
  }
}

// MARK: still refinement

void ScreenStreamer::scheduleRefine() {
  if (refineTimer_) refineTimer_->cancel();
  refineTimer_ = queue_->after(seconds(refineDelay), [weak = weak_from_this()] {
    if (auto self = weak.lock()) self->refineStep();
  });
}

void ScreenStreamer::refineStep() {
  if (refinePasses_ >= refinePassCount) return;
  const bool first = refinePasses_ == 0;
  refinePasses_ += 1;
  if (first && congestedThisSecond_ == 0 && encoder_) {
    encoder_->setBitrate(int64_t(double(bitrate_) * boostFactor));
    refineBoosted_ = true;
  }
  encodeLatest();
  if (refinePasses_ >= refinePassCount) {
    if (refineBoosted_) {
      queue_->after(seconds(boostEndDelay), [weak = weak_from_this()] {
        if (auto self = weak.lock()) self->endRefineBoost();
      });
    }
    return;
  }
  scheduleRefine();
}

void ScreenStreamer::endRefineBoost() {
  if (refineBoosted_ && refinePasses_ == refinePassCount) applyBitrate();
}

// MARK: test picture

std::optional<StreamError> ScreenStreamer::startTestPattern(Quality quality, int64_t clientLong, int64_t clientShort,
                                                            int64_t run) {
  CaptureDisplay main{0, 1920, 1080};
  try {
    auto mainId = capture_->mainDisplay();
    auto displays = capture_->displays();
    for (const auto& d : displays)
      if (mainId && d.id == *mainId) main = d;
  } catch (const CaptureError&) {
    // Without a display to measure the picture keeps a common screen size.
  }
  auto [width, height] = captureSize(main.pixelWidth, main.pixelHeight, quality, clientLong, clientShort);
  uint64_t generation = 0;
  if (auto error = openRun(width, height, quality, run, generation)) return error;
  auto pattern = std::make_shared<PatternRun>();
  pattern->generation = generation;
  pattern->interval = quality == Quality::saver ? 0.033 : 0.016;
  Settings& settings = settings_ ? *settings_ : Settings::shared();
  pattern->pace = pace_;
  patternQueue_->sync([&, width = width, height = height] {
    pattern->painter = std::make_unique<TestPattern::Painter>(width, height, demoImage(settings));
    pattern->run = patternRun_;
    schedulePatternTick(uptime(), pattern);
  });
  return std::nullopt;
}

void ScreenStreamer::schedulePatternTick(double at, std::shared_ptr<PatternRun> run) {
  patternTimer_ = patternQueue_->after(seconds(std::max(0.0, at - uptime())), [weak = weak_from_this(), at, run] {
    auto self = weak.lock();
    if (!self || run->run != self->patternRun_) return;
    self->patternTick(at, run);
  });
}

// On the pattern queue. Like capture, a picture is made when the encoder will take it, not
// earlier, and at most once per interval.
void ScreenStreamer::patternTick(double at, const std::shared_ptr<PatternRun>& run) {
  if (!run->pace->wait(maxPatternHold)) return;
  Timeline timeline;
  timeline.captured = uptime();
  PictureRef picture = run->painter->picture(run->counter);
  double next = at + run->interval;
  if (next < timeline.captured) next = timeline.captured + run->interval;
  schedulePatternTick(next, run);
  if (!picture) return;
  run->counter += 1;
  timeline.grabbed = timeline.converted = uptime();
  run->pace->handedOver();
  std::lock_guard lock(patternMutex_);
  patternInbox_ = std::move(picture);
  patternInboxGeneration_ = run->generation;
  patternInboxTimeline_ = timeline;
  if (patternPosted_) return;
  patternPosted_ = true;
  queue_->post([weak = weak_from_this()] {
    if (auto self = weak.lock()) self->drainPattern();
  });
}

void ScreenStreamer::drainPattern() {
  PictureRef picture;
  Timeline timeline;
  uint64_t generation = 0;
  {
    std::lock_guard lock(patternMutex_);
    picture = std::move(patternInbox_);
    generation = patternInboxGeneration_;
    timeline = patternInboxTimeline_;
    patternPosted_ = false;
  }
  if (!picture || !encoder_ || generation != generation_) return;
  latestBuffer_ = std::move(picture);
  latestTimeline_ = timeline;
  lastCallback.store(uptime());
  encodeLatest();
}

void ScreenStreamer::stopPatternQueue() {
  auto cleanup = [this] {
    if (patternTimer_) patternTimer_->cancel();
    patternTimer_.reset();
    ++patternRun_;
  };
  if (patternQueue_->isCurrent()) {
    cleanup();
    patternQueue_->stop();
    runDetached([q = std::move(patternQueue_)] {});
  } else {
    patternQueue_->sync(cleanup);
    patternQueue_->stop();
  }
}

}  // namespace LH
