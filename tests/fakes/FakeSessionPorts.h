/*
 * Four recording fakes for the session server's ports, each independent of the others. The
 * streamer logs start and stop requests in call order under its own mutex and can fail a start on
 * demand. The input fake turns each event into a text line. The display fake answers prepare at
 * once and records disconnect actions. The pasteboard counts every setText.
 */
#pragma once
// Recording stand-ins for the streamer, the input injector, the session's display work and
// the clipboard, so the session server's rules can be checked without a screen.
#include <atomic>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/Pasteboard.h"
#include "session/SessionPorts.h"

namespace LHTest {

class FakeSessionStreamer : public LH::SessionStreamer {
 public:
  void start(LH::Quality quality, int64_t clientLong, int64_t clientShort, std::optional<uint32_t> display,
             int64_t run, std::function<void(const std::string&)> failed) override {
    // The error is read under the lock, but failed is called after the lock is released, so the
    // callback can call stop, which takes the same lock, without deadlocking.
    std::optional<std::string> error;
    {
      std::lock_guard g(lock);
      starts.push_back({quality, clientLong, clientShort, display, run});
      requests.push_back("start " + std::to_string(run));
      error = startError;
    }
    if (error && failed) failed(*error);
  }
  void stop() override {
    {
      std::lock_guard g(lock);
      requests.push_back("stop");
    }
    ++stops;
  }
  void refreshIfPending() override { ++refreshes; }
  void requestKeyframe() override { ++keyframes; }
  double lastCallback() const override { return last.load(); }
  void setLastCallback(double uptime) override { last = uptime; }

  // Hands the server a message as a run tagged `run` would.
  void emit(int64_t run, LH::MessageType type, LH::Bytes payload = {}) {
    // Does nothing while onMessage is unset.
    if (onMessage) onMessage(run, type, std::move(payload));
  }

  struct Start {
    LH::Quality quality;
    int64_t clientLong, clientShort;
    std::optional<uint32_t> display;
    int64_t run;
  };
  std::vector<Start> startsCopy() {
    std::lock_guard g(lock);
    return starts;
  }
  // "start RUN" and "stop", in the order the server asked.
  std::vector<std::string> requestsCopy() {
    std::lock_guard g(lock);
    return requests;
  }
  std::mutex lock;
  std::vector<Start> starts;
  std::vector<std::string> requests;
  // When set, every start reports this text through its failed callback.
  std::optional<std::string> startError;
  std::atomic<int> stops{0}, refreshes{0}, keyframes{0};
  std::atomic<double> last{0};
};

class FakeSessionInput : public LH::SessionInput {
 public:
  // Coordinates go through std::to_string, so a move to 0.5, 0.25 logs as "move 0.500000
  // 0.250000".
  void move(float x, float y) override { log.push_back("move " + std::to_string(x) + " " + std::to_string(y)); }
  void button(uint8_t b, bool down, float x, float y) override {
    // Only the button number and direction are logged; the coordinates are left out of the line.
    log.push_back("button " + std::to_string(b) + (down ? " down" : " up"));
  }
  void scroll(float dx, float dy) override { log.push_back("scroll"); }
  void key(uint16_t code, bool down, uint32_t modifiers) override {
    // For example, key 12 pressed with modifiers 256 logs "key 12 down 256".
    log.push_back("key " + std::to_string(code) + (down ? " down " : " up ") + std::to_string(modifiers));
  }
  void typeUnicode(const std::string& text) override { log.push_back("unicode " + text); }
  void typeText(const std::string& text) override { log.push_back("keys " + text); }
  void releaseAll() override { ++releases; }
  void setDisplay(std::optional<uint32_t> display) override { this->display = display; }

  std::vector<std::string> log;
  int releases = 0;
  std::optional<uint32_t> display;
};

class FakeSessionDisplay : public LH::SessionDisplay {
 public:
  void startCursorWatch(std::function<void(LH::Bytes)> onShape) override {
    watching = true;
    this->onShape = std::move(onShape);
  }
  void stopCursorWatch() override { watching = false; ++cursorStops; }
  void prepare(bool curtain, int64_t clientLong, int64_t clientShort,
               std::function<void(std::optional<uint32_t>)> done) override {
    prepared.push_back(curtain);
    // Calls done synchronously: a curtained prepare reports curtainDisplay, which is 77 unless the
    // test changes it, and an uncurtained one reports no display.
    done(curtain ? curtainDisplay : std::nullopt);
  }
  void afterDisconnect(bool bye, LH::AfterDisconnect action, double grace) override {
    actions.push_back({bye, action, grace});
  }
  bool lockedNow() override { return locked; }

  struct Action {
    bool bye;
    LH::AfterDisconnect action;
    double grace;
  };
  // lockedNow reads this flag, so a test can flip it from any thread.
  std::atomic<bool> locked{false};
  std::atomic<bool> watching{false};
  std::atomic<int> cursorStops{0};
  std::function<void(LH::Bytes)> onShape;
  std::optional<uint32_t> curtainDisplay = 77;
  std::vector<bool> prepared;
  std::vector<Action> actions;
};

class FakePasteboard : public LH::Pasteboard {
 public:
  int64_t changeCount() override { return count; }
  std::optional<std::string> text() override { return value; }
  void setText(const std::string& text) override {
    value = text;
    // The count rises on every set, even when the text is unchanged, so changeCount tells two
    // writes of the same text apart.
    ++count;
  }
  int64_t count = 0;
  std::optional<std::string> value;
};

}  // namespace LHTest
