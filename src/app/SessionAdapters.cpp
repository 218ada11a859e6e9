#include "app/SessionAdapters.h"

#include "session/CursorWatcher.h"
#include "session/LockMonitor.h"
#include "streaming/CurtainKeeper.h"
#include "streaming/VirtualScreen.h"

namespace LH {

StreamerAdapter::StreamerAdapter(std::shared_ptr<ScreenStreamer> streamer) : streamer_(std::move(streamer)) {
  // The server sets this adapter's callbacks after construction: read them at each call.
  streamer_->onMessage = [this](int64_t run, MessageType type, const Bytes& payload) {
    if (onMessage) onMessage(run, type, payload);
  };
  streamer_->isCongested = [this] { return isCongested && isCongested(); };
  streamer_->onError = [this](const std::string& error) {
    if (onError) onError(error);
  };
}

void StreamerAdapter::start(Quality quality, int64_t clientLong, int64_t clientShort, std::optional<uint32_t> display,
                            int64_t run, std::function<void(const std::string& error)> failed) {
  streamer_->requestStart(quality, clientLong, clientShort, display, run,
                          [failed = std::move(failed)](std::optional<StreamError> error) {
                            if (error && failed) failed(error->description);
                          });
}

void InputAdapter::setDisplay(std::optional<uint32_t> display) {
  run([display, sink = sink_](InputInjector& i) { i.displayID = display ? *display : (sink ? sink->mainDisplay() : 0); });
}

void DisplayAdapter::startCursorWatch(std::function<void(Bytes payload)> onShape) {
  auto& watcher = CursorWatcher::shared();
  watcher.onChange = [onShape = std::move(onShape)](const Bytes& payload) { onShape(payload); };
  watcher.start();
}

void DisplayAdapter::stopCursorWatch() { CursorWatcher::shared().stop(); }

void DisplayAdapter::prepare(bool curtain, int64_t clientLong, int64_t clientShort,
                             std::function<void(std::optional<uint32_t> display)> done) {
  auto size = VirtualScreen::shared().macPixelSize();
  if (!curtain) {
    CurtainKeeper::shared().release();
    done(std::nullopt);
    return;
  }
  int64_t width = size ? size->width : clientLong;
  int64_t height = size ? size->height : clientShort;
  CurtainKeeper::shared().ensure(width, height, [done = std::move(done)](std::optional<DisplayID> display) {
    done(display ? std::optional<uint32_t>(uint32_t(*display)) : std::nullopt);
  });
}

void DisplayAdapter::afterDisconnect(bool bye, AfterDisconnect action, double graceSeconds) {
  if (bye) CurtainKeeper::shared().performAfterDisconnect(action);
  else CurtainKeeper::shared().scheduleRelease(action, graceSeconds);
}

bool DisplayAdapter::lockedNow() { return LockMonitor::lockedNow(); }

}  // namespace LH
