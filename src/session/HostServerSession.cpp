// The authenticated session: dispatch of client messages, the start of streaming and the
// session's display work, and the clipboard answer.
#include <cstdio>
#include <utility>

#include "base/Log.h"
#include "base/MainThread.h"
#include "base/Unicode.h"
#include "session/HostServer.h"

namespace LH {

void HostServer::trace(MessageType type, const Bytes& payload) const {
  if (!debugEnabled() || type == MessageType::ping) return;
  char detail[96];
  if (type == MessageType::pointerButton && payload.size() == 10) {
    auto b = PointerButton::decode(payload);
    std::snprintf(detail, sizeof detail, "button=%d down=%d x=%.3f y=%.3f", payload[0], payload[1], double(b.x),
                  double(b.y));
  } else {
    std::snprintf(detail, sizeof detail, "%zuB", payload.size());
  }
  std::fprintf(stderr, "input %s %s\n", name(type), detail);
}

void HostServer::dispatch(MessageType type, const Bytes& payload, const std::shared_ptr<Connection>& from) {
  trace(type, payload);
  auto& input = ports_.input;
  try {
    switch (type) {
      case MessageType::bye:
        byeReceived_ = true;
        endSession(from, std::nullopt);
        break;
      case MessageType::pointerMove: {
        auto m = PointerMove::decode(payload);
        if (input) input->move(m.x, m.y);
        break;
      }
      case MessageType::pointerButton: {
        auto b = PointerButton::decode(payload);
        if (input) input->button(b.button, b.down, b.x, b.y);
        break;
      }
      case MessageType::scroll: {
        auto s = Scroll::decode(payload);
        if (input) input->scroll(s.dx, s.dy);
        break;
      }
      case MessageType::text: {
        std::string text = toString(payload);
        if (!Unicode::isValid(text) || text.empty() || !input) break;
        bool locked = ports_.display && ports_.display->lockedNow();
        if (locked) input->typeText(text);
        else input->typeUnicode(text);
        break;
      }
      case MessageType::key: {
        auto k = KeyEvent::decode(payload);
        if (k.down && k.modifiers.contains(Modifiers::command) && ports_.pasteboard) markClipboard();
        if (input) input->key(k.keyCode, k.down, k.modifiers.raw);
        break;
      }
      case MessageType::clipboard: {
        if (payload.size() > maxClipboard || !ports_.pasteboard) break;
        std::string text = toString(payload);
        if (!Unicode::isValid(text)) break;
        MainThread::shared().sync([&] { ports_.pasteboard->setText(text); });
        break;
      }
      case MessageType::clipboardRequest:
        requestClipboard();
        break;
      case MessageType::setQuality:
        startStreaming(decodeSetQuality(payload), lastClientLong_, lastClientShort_);
        break;
      case MessageType::requestKeyframe:
        if (ports_.streamer) ports_.streamer->requestKeyframe();
        break;
      case MessageType::setAfterDisconnect: {
        auto s = SetAfterDisconnect::decode(payload);
        afterDisconnect_ = s.action;
        if (s.graceSeconds) graceSeconds_ = double(*s.graceSeconds);
        break;
      }
      case MessageType::ping:
        answerPing(payload);
        break;
      default:
        break;  // host-only messages and a second hello
    }
  } catch (const ProtocolError&) {
    // Too short for its fields: ignored, the session goes on.
  }
}

// Requests that come while the answer to an earlier one is on its way are answered once, after
// it: a client that stops reading costs one answer, not one per request.
void HostServer::answerPing(const Bytes& payload) {
  if (pongWaiting_) {
    nextPing_ = payload;
    return;
  }
  pongWaiting_ = true;
  std::weak_ptr<HostServer> weak = weak_from_this();
  bool sent = sendOnSession(MessageType::pong, payload, false, [weak] {
    auto self = weak.lock();
    if (!self) return;
    self->pongWaiting_ = false;
    if (auto next = std::exchange(self->nextPing_, std::nullopt)) self->answerPing(*next);
  });
  if (!sent) pongWaiting_ = false;
}

void HostServer::markClipboard() {
  commandPressed_ = true;
  // One read waiting is enough for any number of presses: it reads the count when it runs.
  if (marks_->readQueued.exchange(true)) return;
  MainThread::shared().post([marks = marks_, pasteboard = ports_.pasteboard] {
    marks->readQueued = false;
    marks->count = pasteboard->changeCount();
  });
}

void HostServer::requestClipboard() {
  if (!ports_.pasteboard) return;
  if (clipboardBusy_) {
    clipboardAgain_ = true;
    return;
  }
  clipboardBusy_ = true;
  std::weak_ptr<HostServer> weak = weak_from_this();
  const int64_t generation = session_.value();
  const bool afterPress = commandPressed_;
  queue_.post([weak, generation, afterPress] {
    if (auto self = weak.lock()) self->sendClipboard(generation, afterPress, std::nullopt, 0);
  });
}

void HostServer::sendClipboard(int64_t generation, bool afterPress, std::optional<int64_t> baseline, int attempt) {
  // The session that asked has ended: its answer goes to no other.
  if (session_.value() != generation || !connection_) return;
  int64_t count = 0;
  std::optional<std::string> text;
  if (afterPress) {
    MainThread::shared().sync([&, marks = marks_] {
      // The press's read was posted before this: its count is there.
      if (!baseline) baseline = marks->count;
      count = ports_.pasteboard->changeCount();
    });
    // Wait up to 0.8 s for the copy the client's command-key press started.
    if (count == *baseline && attempt < 16) {
      std::weak_ptr<HostServer> weak = weak_from_this();
      queue_.after(seconds(0.05), [weak, generation, baseline, attempt] {
        if (auto self = weak.lock()) self->sendClipboard(generation, true, baseline, attempt + 1);
      });
      return;
    }
  }
  MainThread::shared().sync([&] { text = ports_.pasteboard->text(); });
  std::string value = text.value_or("");
  if (value.size() > maxClipboard) {
    hostLog("クリップボードの文字が大きすぎるため送りません（" + std::to_string(value.size() / 1024) + " KB）");
    value.clear();
  }
  std::weak_ptr<HostServer> weak = weak_from_this();
  bool sent = sendOnSession(MessageType::clipboard, toBytes(value), false, [weak] {
    auto self = weak.lock();
    if (!self) return;
    self->clipboardBusy_ = false;
    if (std::exchange(self->clipboardAgain_, false)) self->requestClipboard();
  });
  if (!sent) clipboardBusy_ = false;
}

void HostServer::beginSession(bool cursorShapes, bool curtain, Quality quality, int64_t clientLong,
                              int64_t clientShort) {
  std::weak_ptr<HostServer> weak = weak_from_this();
  const int64_t g = session_.value();
  // The session is live from here to its end; what it defers below acts only while it still is.
  liveSession_ = g;
  MainThread::shared().post([weak, g, cursorShapes] {
    auto self = weak.lock();
    if (!self || self->liveSession_.load() != g || !self->ports_.display) return;
    if (cursorShapes) {
      self->ports_.display->startCursorWatch([weak](Bytes payload) {
        if (auto s = weak.lock()) s->sendAsync(MessageType::cursorShape, std::move(payload), false);
      });
    } else {
      self->ports_.display->stopCursorWatch();
    }
  });
  MainThread::shared().post([weak, g, curtain, quality, clientLong, clientShort] {
    auto self = weak.lock();
    if (!self || self->liveSession_.load() != g) return;
    auto apply = [weak, g, quality, clientLong, clientShort](std::optional<uint32_t> display) {
      auto s = weak.lock();
      if (!s) return;
      s->queue_.post([weak, g, display, quality, clientLong, clientShort] {
        auto s2 = weak.lock();
        // The curtain may take a while: the session may have ended meanwhile, or another one
        // may own the display now.
        if (!s2 || s2->liveSession_.load() != g) return;
        s2->applyDisplay(display, quality, clientLong, clientShort);
      });
    };
    if (self->ports_.display) self->ports_.display->prepare(curtain, clientLong, clientShort, apply);
    else apply(std::nullopt);
  });
}

void HostServer::applyDisplay(std::optional<uint32_t> display, Quality quality, int64_t clientLong,
                              int64_t clientShort) {
  targetDisplay_ = display ? int64_t(*display) : -1;
  if (ports_.input) ports_.input->setDisplay(display);
  startStreaming(quality, clientLong, clientShort);
}

void HostServer::startStreaming(Quality quality, int64_t clientLong, int64_t clientShort) {
  lastClientLong_ = clientLong;
  lastClientShort_ = clientShort;
  lastQuality_ = quality;
  if (!ports_.streamer) return;
  ports_.streamer->setLastCallback(clock_.uptime());
  if (!watchdog_) startWatchdog();
  // Queued in order behind the session's earlier starts and stops; its output is tagged with
  // this session so that none of it reaches another.
  std::weak_ptr<HostServer> weak = weak_from_this();
  ports_.streamer->start(quality, clientLong, clientShort, targetDisplay(), session_.value(),
                         [weak](const std::string& error) {
                           hostLog("画面を送れません: " + error);
                           if (auto self = weak.lock())
                             self->raise({Event::Kind::error, 0,
                                          "画面を送れません: " + error + "（画面収録の許可を確認してください）"});
                         });
}

}  // namespace LH
