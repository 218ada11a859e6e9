#pragma once
#include <memory>

#include "base/SerialQueue.h"
#include "platform/InputSink.h"
#include "session/InputInjector.h"
#include "session/SessionPorts.h"
#include "streaming/ScreenStreamer.h"

namespace LH {

// The screen streamer behind the session server's streamer port.
class StreamerAdapter : public SessionStreamer {
 public:
  explicit StreamerAdapter(std::shared_ptr<ScreenStreamer> streamer);
  void start(Quality quality, int64_t clientLong, int64_t clientShort, std::optional<uint32_t> display, int64_t run,
             std::function<void(const std::string& error)> failed) override;
  void stop() override { streamer_->requestStop(); }
  void refreshIfPending() override { streamer_->refreshIfPending(); }
  void requestKeyframe() override { streamer_->requestKeyframe(); }
  double lastCallback() const override { return streamer_->lastCallback.load(); }
  void setLastCallback(double uptime) override { streamer_->lastCallback = uptime; }
  ScreenStreamer& streamer() { return *streamer_; }

 private:
  std::shared_ptr<ScreenStreamer> streamer_;
};

// The input injector behind the session server's input port. Injection runs in order on an
// "input" queue of its own: typing a long text takes seconds and must not hold up the server
// queue, which also carries the QUIC connection and the watchdog.
class InputAdapter : public SessionInput {
 public:
  InputAdapter(std::shared_ptr<InputInjector> injector, std::shared_ptr<InputSink> sink)
      : injector_(std::move(injector)), sink_(std::move(sink)) {}
  void move(float x, float y) override {
    run([=](InputInjector& i) { i.move(x, y); });
  }
  void button(uint8_t button, bool down, float x, float y) override {
    run([=](InputInjector& i) { i.buttonAt(button, down, x, y); });
  }
  void scroll(float dx, float dy) override {
    run([=](InputInjector& i) { i.scroll(dx, dy); });
  }
  void key(uint16_t keyCode, bool down, uint32_t modifiers) override {
    run([=](InputInjector& i) { i.key(keyCode, down, modifiers); });
  }
  void typeUnicode(const std::string& text) override {
    run([text](InputInjector& i) { i.typeUnicode(text); });
  }
  void typeText(const std::string& text) override {
    run([text](InputInjector& i) { i.typeText(text); });
  }
  void releaseAll() override {
    run([](InputInjector& i) { i.releaseAll(); });
  }
  void setDisplay(std::optional<uint32_t> display) override;
  // Waits until everything handed over so far has been injected.
  void flush() { queue_.sync([] {}); }

 private:
  template <class F>
  void run(F task) {
    queue_.post([injector = injector_, task = std::move(task)] { task(*injector); });
  }
  std::shared_ptr<InputInjector> injector_;
  std::shared_ptr<InputSink> sink_;
  SerialQueue queue_{"input"};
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
