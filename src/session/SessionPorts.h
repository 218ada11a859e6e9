#pragma once
#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "base/Bytes.h"
#include "wire/Messages.h"

namespace LH {

// The screen streamer as the session server drives it.
class SessionStreamer {
 public:
  virtual ~SessionStreamer() = default;
  // Asks for a new run tagged `run` (any running one stops first) and returns at once. Starts and
  // stops run in the order asked; one that arrives while another still waits replaces it, so a
  // burst ends in one run with the latest values. `failed` gets the error text of a failed start.
  virtual void start(Quality quality, int64_t clientLong, int64_t clientShort, std::optional<uint32_t> display,
                     int64_t run, std::function<void(const std::string& error)> failed) = 0;
  // Queued like a start.
  virtual void stop() = 0;
  virtual void refreshIfPending() = 0;
  virtual void requestKeyframe() = 0;
  // Uptime of the last captured frame; read and written from several threads.
  virtual double lastCallback() const = 0;
  virtual void setLastCallback(double uptime) = 0;

  // Set once by the server. `run` is the tag of the start whose run made the message.
  std::function<void(int64_t run, MessageType type, Bytes payload)> onMessage;
  std::function<bool()> isCongested;
  std::function<void(const std::string& error)> onError;
};

// The input injector as the session server drives it (server queue).
class SessionInput {
 public:
  virtual ~SessionInput() = default;
  virtual void move(float x, float y) = 0;
  // Sets the current position to the mapped point, then presses or releases the button.
  virtual void button(uint8_t button, bool down, float x, float y) = 0;
  virtual void scroll(float dx, float dy) = 0;
  virtual void key(uint16_t keyCode, bool down, uint32_t modifiers) = 0;
  virtual void typeUnicode(const std::string& text) = 0;  // runs of Unicode text
  virtual void typeText(const std::string& text) = 0;     // key by key, for the lock screen
  // The session ended: input not yet injected is dropped, then held buttons and keys go up.
  virtual void releaseAll() = 0;
  // The display the pointer's fractions refer to; nothing means the main display.
  virtual void setDisplay(std::optional<uint32_t> display) = 0;
};

// Main-thread work of a session: cursor shapes, the curtain and the after-disconnect action.
class SessionDisplay {
 public:
  virtual ~SessionDisplay() = default;
  virtual void startCursorWatch(std::function<void(Bytes payload)> onShape) = 0;
  virtual void stopCursorWatch() = 0;
  // With the curtain on, provides the curtain and calls done with the display to stream
  // (nothing: the main display); with it off, removes any curtain and calls done(nothing).
  virtual void prepare(bool curtain, int64_t clientLong, int64_t clientShort,
                       std::function<void(std::optional<uint32_t> display)> done) = 0;
  // After a bye at once, else after the grace period (cancelled by a new session).
  virtual void afterDisconnect(bool bye, AfterDisconnect action, double graceSeconds) = 0;
  virtual bool lockedNow() = 0;
};

}  // namespace LH
