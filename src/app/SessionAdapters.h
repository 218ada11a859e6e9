#pragma once
#include <atomic>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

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
// queue, which also carries the QUIC connection and the watchdog. What waits there is bounded:
// text beyond maxPendingText is dropped, long texts go in pieces, and the end of a session drops
// whatever of it is still waiting.
class InputAdapter : public SessionInput {
 public:
  // About a minute of typing plain text; a longer backlog would outlast any sense of order.
  static constexpr size_t maxPendingText = 1024 * 1024;
  // Runs of typed text per piece: a session's end waits for one piece at most, and a piece of
  // characters the keymap lacks types at about 70 a second.
  static constexpr size_t runsPerPiece = 4;

  InputAdapter(std::shared_ptr<InputInjector> injector, std::shared_ptr<InputSink> sink);
  ~InputAdapter() override;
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
  void typeUnicode(const std::string& text) override;
  void typeText(const std::string& text) override;
  // The session ended: input still waiting is dropped, then held buttons and keys go up.
  void releaseAll() override;
  void setDisplay(std::optional<uint32_t> display) override;
  // Waits until everything handed over so far has been injected (or dropped).
  void flush() { queue_.sync([] {}); }
  // At quit: every adapter's held buttons and keys go up before the process ends, so no key
  // stays down at the X server (the quit skips destructors).
  static void releaseEverywhere();
  // Bytes of text accepted and not yet typed or dropped.
  size_t pendingText() const { return state_->pendingText.load(); }

  // Pieces of runsPerPiece runs of at most InputInjector::unicodeChunk UTF-16 units, cut exactly
  // where typing the whole text would cut its runs.
  static std::vector<std::string> unicodePieces(std::string_view utf8);
  // Pieces of about pieceBytes bytes, cut between user-perceived characters.
  static std::vector<std::string> characterPieces(std::string_view utf8);

 private:
  // Shared with the queued tasks.
  struct State {
    std::atomic<uint64_t> epoch{0};  // raised at each session end: tasks of an older one are dropped
    std::atomic<size_t> pendingText{0};
    std::atomic<bool> dropping{false};  // said in the log once per overflow
  };
  template <class F>
  void run(F task, size_t textBytes = 0) {
    queue_.post([injector = injector_, state = state_, epoch = state_->epoch.load(), task = std::move(task),
                 textBytes] {
      if (state->epoch.load() == epoch) task(*injector);
      state->pendingText -= textBytes;
    });
  }
  // False (and logged) when the text would make the backlog too long.
  bool admit(size_t bytes);

  std::shared_ptr<InputInjector> injector_;
  std::shared_ptr<InputSink> sink_;
  std::shared_ptr<State> state_ = std::make_shared<State>();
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
