#include "streaming/HevcEncoder.h"

#include <dirent.h>
#include <sched.h>
#include <sys/sysinfo.h>
#include <x265.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <iterator>

namespace LH {
namespace {
std::atomic<int> liveEncoders{0};
std::atomic<int> idleEncoders{0};
std::atomic<int> openedEncoders{0};
std::atomic<int> poolSize{0};

int64_t toKbps(int64_t bitsPerSecond) {
  return std::clamp<int64_t>(bitsPerSecond / 1000, 1, HevcEncoder::maxKbps);
}

// IRAP NAL unit types (BLA, IDR, CRA) start a picture a decoder can begin with.
bool isIrap(int nalType) { return nalType >= 16 && nalType <= 21; }

// This process's threads.
std::vector<int> threadIds() {
  std::vector<int> ids;
  if (DIR* dir = opendir("/proc/self/task")) {
    while (dirent* entry = readdir(dir))
      if (entry->d_name[0] != '.') ids.push_back(std::atoi(entry->d_name));
    closedir(dir);
  }
  std::sort(ids.begin(), ids.end());
  return ids;
}

}  // namespace

int HevcEncoder::allowedCpus() {
  cpu_set_t set;
  if (sched_getaffinity(0, sizeof set, &set) != 0) return get_nprocs();
  return CPU_COUNT(&set);
}

HevcEncoder::WorkerConfinement::WorkerConfinement() : before_(threadIds()), allowed_(sizeof(cpu_set_t)) {
  auto* set = reinterpret_cast<cpu_set_t*>(allowed_.data());
  if (sched_getaffinity(0, sizeof(cpu_set_t), set) != 0) return;
  wholeMachine_ = CPU_COUNT(set) >= get_nprocs_conf();
}

void HevcEncoder::WorkerConfinement::confine() {
  if (wholeMachine_) return;  // nothing to escape from
  if (workers_.empty()) {
    const std::vector<int> now = threadIds();
    std::set_difference(now.begin(), now.end(), before_.begin(), before_.end(), std::back_inserter(workers_));
  }
  for (int id : workers_) sched_setaffinity(id, sizeof(cpu_set_t), reinterpret_cast<cpu_set_t*>(allowed_.data()));
}

int HevcEncoder::live() { return liveEncoders.load(); }
int HevcEncoder::working() { return liveEncoders.load() - idleEncoders.load(); }
int HevcEncoder::opened() { return openedEncoders.load(); }
void HevcEncoder::setPoolSize(int workers) { poolSize = std::max(workers, 0); }
int HevcEncoder::poolWorkers() { return std::clamp(poolSize ? poolSize.load() : allowedCpus(), 1, poolSize ? 8 : 4); }

void HevcEncoder::setIdle(bool idle) {
  if (idle == idle_) return;
  idle_ = idle;
  idleEncoders += idle ? 1 : -1;
}

void HevcEncoder::restart(int64_t bitsPerSecond) {
  setBitrate(bitsPerSecond);
  keyPending_ = true;
}

bool HevcEncoder::hostParams(x265_param* p, int width, int height, int fps, int64_t bitsPerSecond) {
  if (x265_param_default_preset(p, "ultrafast", "zerolatency") < 0) return false;
  p->sourceWidth = width;
  p->sourceHeight = height;
  p->internalCsp = X265_CSP_I420;
  p->fpsNum = uint32_t(std::max(fps, 1));
  p->fpsDenom = 1;
  p->logLevel = X265_LOG_NONE;
  // The preset still leaves periodic key frames, open GOP, Annex B and the info SEI on.
  p->keyframeMax = 100000;
  p->bOpenGOP = 0;
  p->bAnnexB = 0;
  p->bEmitInfoSEI = 0;
  p->bRepeatHeaders = 0;
  p->bframes = 0;
  // SAO stays off as the preset has it. x265 3.5 then leaves its SAO buffers behind at close
  // (about 170 KB an encoder), which is why the streamer keeps its encoder across streams of the
  // same size instead of closing it.
  // Four workers, or one per CPU the host may use when it has fewer: at 1590x994 a worker per
  // core spent a fifth more CPU per picture for no more pictures a second on eight cores, and two
  // workers managed a fifth fewer there; on two CPUs two workers beat four by a twentieth in
  // pictures a second and CPU per picture.
  static const char* const poolSizes[] = {"1", "2", "3", "4", "5", "6", "7", "8"};
  const int cpus = allowedCpus();
  p->numaPools = poolSizes[poolWorkers() - 1];
  // On two CPUs or fewer the wavefront has no use for many short rows: 64-pixel blocks took a
  // twentieth less CPU a picture and gave 4-8 % more pictures a second at 1590x994, for about a
  // tenth of a dB; on eight cores they gained nothing.
  if (cpus <= 2) p->maxCUSize = 64;
  // CRF under a VBV ceiling is the form whose ceiling can move on a live encoder.
  p->rc.rateControlMode = X265_RC_CRF;
  p->rc.rfConstant = 18;
  p->rc.vbvMaxBitrate = int(toKbps(bitsPerSecond));
  p->rc.vbvBufferSize = 500;  // fixed: scaling it with the rate made changes lag
  p->rc.vbvBufferInit = 0.1;
  // Say what the pictures are, so no decoder guesses: libyuv's ARGBToI420 makes them from sRGB
  // pixels with the BT.601 matrix in limited range.
  p->vui.bEnableVideoSignalTypePresentFlag = 1;
  p->vui.videoFormat = 5;  // unspecified
  p->vui.bEnableVideoFullRangeFlag = 0;
  p->vui.bEnableColorDescriptionPresentFlag = 1;
  p->vui.colorPrimaries = HevcEncoder::colourPrimaries;
  p->vui.transferCharacteristics = HevcEncoder::transferCharacteristics;
  p->vui.matrixCoeffs = HevcEncoder::matrixCoefficients;
  return x265_param_apply_profile(p, "main") >= 0;
}

std::unique_ptr<HevcEncoder> HevcEncoder::open(int width, int height, int fps, int64_t bitsPerSecond, int& status) {
  status = 0;
  std::unique_ptr<HevcEncoder> self(new HevcEncoder);
  self->param_ = x265_param_alloc();
  self->scratch_ = x265_param_alloc();
  x265_param* p = self->param_;
  // x265_param_free follows pointers inside the struct: both must be initialised first.
  if (p) x265_param_default(p);
  if (self->scratch_) x265_param_default(self->scratch_);
  if (!p || !self->scratch_) {
    status = -1;
    return nullptr;
  }
  if (!hostParams(p, width, height, fps, bitsPerSecond)) {
    status = -2;
    return nullptr;
  }
  self->appliedKbps_ = self->wantedKbps_ = p->rc.vbvMaxBitrate;
  self->confinement_ = std::make_unique<WorkerConfinement>();
  self->encoder_ = x265_encoder_open(p);
  self->confinement_->confine();
  if (!self->encoder_) {
    status = -3;
    return nullptr;
  }
  ++liveEncoders;
  ++openedEncoders;
  self->fps_ = std::max(fps, 1);
  self->width_ = width;
  self->height_ = height;
  x265_nal* nals = nullptr;
  uint32_t count = 0;
  if (x265_encoder_headers(self->encoder_, &nals, &count) < 0) {
    status = -4;
    return nullptr;
  }
  for (uint32_t i = 0; i < count; ++i) {
    const x265_nal& nal = nals[i];
    if (nal.sizeBytes <= 4) continue;
    if (nal.type != NAL_UNIT_VPS && nal.type != NAL_UNIT_SPS && nal.type != NAL_UNIT_PPS) continue;
    self->parameterSets_.emplace_back(nal.payload + 4, nal.payload + nal.sizeBytes);
  }
  return self;
}

HevcEncoder::~HevcEncoder() {
  if (encoder_) {
    x265_encoder_close(encoder_);
    --liveEncoders;
    setIdle(false);
  }
  if (param_) x265_param_free(param_);
  if (scratch_) x265_param_free(scratch_);
}

void HevcEncoder::setBitrate(int64_t bitsPerSecond) { wantedKbps_ = toKbps(bitsPerSecond); }

int HevcEncoder::encode(const I420Picture& picture, int64_t ptsMicros, bool forceKey,
                        std::vector<EncodedPicture>& out) {
  if (picture.width != width_ || picture.height != height_) return -1;
  if (wantedKbps_ != appliedKbps_) {
    // Only the reconfigure-only path (forceFlush differing from what the encoder holds; it
    // clears the flag again at the next picture) moves the cap; a plain reconfigure would
    // silently keep the old rate for good. At most one such call per picture, hence the
    // coalescing in setBitrate.
    x265_encoder_parameters(encoder_, scratch_);
    scratch_->rc.vbvMaxBitrate = int(wantedKbps_);
    scratch_->forceFlush = 1;
    if (x265_encoder_reconfig(encoder_, scratch_) == 0) appliedKbps_ = wantedKbps_;
  }
  x265_picture in;
  x265_picture_init(param_, &in);
  in.colorSpace = X265_CSP_I420;
  in.bitDepth = 8;
  in.planes[0] = const_cast<uint8_t*>(picture.y.data());
  in.planes[1] = const_cast<uint8_t*>(picture.u.data());
  in.planes[2] = const_cast<uint8_t*>(picture.v.data());
  in.stride[0] = picture.width;
  in.stride[1] = picture.chromaWidth();
  in.stride[2] = picture.chromaWidth();
  in.pts = ptsMicros;
  in.sliceType = forceKey || keyPending_ ? X265_TYPE_IDR : X265_TYPE_AUTO;
  x265_picture result;
  x265_picture_init(param_, &result);
  x265_nal* nals = nullptr;
  uint32_t count = 0;
  int status = x265_encoder_encode(encoder_, &nals, &count, &in, &result);
  if (confinement_) {
    confinement_->confine();
    confinement_.reset();
  }
  if (status < 0) return status;
  keyPending_ = false;
  if (status == 0 || count == 0) return 0;
  EncodedPicture encoded;
  encoded.pts = result.pts;
  size_t total = 0;
  for (uint32_t i = 0; i < count; ++i) total += nals[i].sizeBytes;
  encoded.data.reserve(total);
  for (uint32_t i = 0; i < count; ++i) {
    // Without Annex B every payload already starts with its 4-byte length.
    encoded.data.insert(encoded.data.end(), nals[i].payload, nals[i].payload + nals[i].sizeBytes);
    if (isIrap(int(nals[i].type))) encoded.key = true;
  }
  out.push_back(std::move(encoded));
  return 1;
}

}  // namespace LH
