#pragma once
#include <memory>

#include "platform/InputSink.h"
#include "session/InputInjector.h"
#include "session/SessionPorts.h"
#include "streaming/ScreenStreamer.h"

namespace LH {

// The screen streamer behind the session server's streamer port.
class StreamerAdapter : public SessionStreamer {
 public:
  explicit StreamerAdapter(std::shared_ptr<ScreenStreamer> streamer);
  std::optional<std::string> start(Quality quality, int64_t clientLong, int64_t clientShort,
                                   std::optional<uint32_t> display) override;
  void stop() override { streamer_->stop(); }
  void refreshIfPending() override { streamer_->refreshIfPending(); }
  void requestKeyframe() override { streamer_->requestKeyframe(); }
  double lastCallback() const override { return streamer_->lastCallback.load(); }
  void setLastCallback(double uptime) override { streamer_->lastCallback = uptime; }
  ScreenStreamer& streamer() { return *streamer_; }

 private:
  std::shared_ptr<ScreenStreamer> streamer_;
};

// The input injector behind the session server's input port (server queue).
class InputAdapter : public SessionInput {
 public:
  InputAdapter(std::shared_ptr<InputInjector> injector, std::shared_ptr<InputSink> sink)
      : injector_(std::move(injector)), sink_(std::move(sink)) {}
  void move(float x, float y) override { injector_->move(x, y); }
  void button(uint8_t button, bool down, float x, float y) override { injector_->buttonAt(button, down, x, y); }
  void scroll(float dx, float dy) override { injector_->scroll(dx, dy); }
  void key(uint16_t keyCode, bool down, uint32_t modifiers) override { injector_->key(keyCode, down, modifiers); }
  void typeUnicode(const std::string& text) override { injector_->typeUnicode(text); }
  void typeText(const std::string& text) override { injector_->typeText(text); }
  void releaseAll() override { injector_->releaseAll(); }
  void setDisplay(std::optional<uint32_t> display) override;

 private:
  std::shared_ptr<InputInjector> injector_;
  std::shared_ptr<InputSink> sink_;
};

// Cursor shapes, the curtain and the after-disconnect action (main thread).
class DisplayAdapter : public SessionDisplay {
 public:
  void startCursorWatch(std::function<void(Bytes payload)> onShape) override;
  void stopCursorWatch() override;
  void prepare(bool curtain, int64_t clientLong, int64_t clientShort,
               std::function<void(std::optional<uint32_t> display)> done) override;
  void afterDisconnect(bool bye, AfterDisconnect action, double graceSeconds) override;
  bool lockedNow() override;
};

}  // namespace LH
