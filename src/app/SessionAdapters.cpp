/*
 * Binds the session server's streamer, input and display ports to the screen streamer, the input
 * injector and the process-wide cursor, curtain, virtual screen and lock singletons.
 * StreamerAdapter forwards the streamer's callbacks through its own, which the server fills in
 * later. InputAdapter posts each injection through run onto its serial queue, stamping it with the
 * current epoch and the text bytes it carries; admit counts text in before posting, and each task
 * counts its bytes out whether it ran or was dropped. Long texts are cut into pieces so that
 * raising the epoch drops the rest between pieces. A registry of live adapters lets
 * releaseEverywhere reach each one.
 */
#include "app/SessionAdapters.h"

#include <mutex>
#include <set>

#include <algorithm>
#include <utility>

#include "base/Log.h"
#include "base/Unicode.h"
#include "session/CursorWatcher.h"
#include "session/LockMonitor.h"
#include "streaming/CurtainKeeper.h"
#include "streaming/VirtualScreen.h"

namespace LH {

// Each lambda captures this, so the adapter must outlive any call the streamer makes through them.
StreamerAdapter::StreamerAdapter(std::shared_ptr<ScreenStreamer> streamer) : streamer_(std::move(streamer)) {
  // The server sets this adapter's callbacks after construction: read them at each call.
  streamer_->onMessage = [this](int64_t run, MessageType type, const Bytes& payload) {
    if (onMessage) onMessage(run, type, payload);
  };
  // With no isCongested set, the streamer is told it is not congested.
  streamer_->isCongested = [this] { return isCongested && isCongested(); };
  streamer_->onError = [this](const std::string& error) {
    if (onError) onError(error);
  };
}

void StreamerAdapter::start(Quality quality, int64_t clientLong, int64_t clientShort, std::optional<uint32_t> display,
                            int64_t run, std::function<void(const std::string& error)> failed) {
  // Only a failure is passed on: a start without error calls nothing, and a null failed is
  // skipped.
  streamer_->requestStart(quality, clientLong, clientShort, display, run,
                          [failed = std::move(failed)](std::optional<StreamError> error) {
                            if (error && failed) failed(error->description);
                          });
}

void InputAdapter::setDisplay(std::optional<uint32_t> display) {
  // With no display given, the sink's main display is used, or 0 without a sink; the sink pointer
  // is copied into the task so it lives until the task runs.
  run([display, sink = sink_](InputInjector& i) { i.displayID = display ? *display : (sink ? sink->mainDisplay() : 0); });
}

namespace {
// The byte budget of a character piece: the unit count of one unicode piece, taken as bytes.
constexpr size_t pieceBytes = InputAdapter::runsPerPiece * InputInjector::unicodeChunk;
}

// A run closes when the next character would push its UTF-16 units past unicodeChunk; after every
// runsPerPiece closed runs, the piece ends just before that character, so each piece starts a
// fresh run.
std::vector<std::string> InputAdapter::unicodePieces(std::string_view utf8) {
  std::vector<std::string> pieces;
  size_t start = 0, runs = 0, units = 0;
  for (size_t i = 0; i < utf8.size();) {
    auto lead = static_cast<unsigned char>(utf8[i]);
    // 0xF0 and above starts 4 bytes, 0xE0 3, 0xC0 2; ASCII and stray continuation bytes count as
    // one byte each.
    size_t length = lead >= 0xF0 ? 4 : lead >= 0xE0 ? 3 : lead >= 0xC0 ? 2 : 1;
    // A sequence cut off at the end is clipped to the bytes left, so i never passes the end.
    length = std::min(length, utf8.size() - i);
    // Example: with units at unicodeChunk - 1, a 4-byte character (n = 2) closes the run and opens
    // the next one holding 2 units.
    size_t n = length == 4 ? 2 : 1;  // UTF-16 units: a surrogate pair above the BMP
    if (units + n > InputInjector::unicodeChunk) {
      units = 0;
      if (++runs == runsPerPiece) {
        pieces.emplace_back(utf8.substr(start, i - start));
        start = i;
        runs = 0;
      }
    }
    units += n;
    i += length;
  }
  // The rest, fewer than runsPerPiece full runs, is the last piece; an empty input gives no
  // pieces.
  if (start < utf8.size()) pieces.emplace_back(utf8.substr(start));
  return pieces;
}

std::vector<std::string> InputAdapter::characterPieces(std::string_view utf8) {
  std::vector<std::string> pieces;
  std::string piece;
  Unicode::forEachGrapheme(utf8, [&](std::string_view character) {
    // A grapheme is never split: one longer than pieceBytes becomes a piece of its own, since the
    // check needs a non-empty piece first.
    if (!piece.empty() && piece.size() + character.size() > pieceBytes) pieces.push_back(std::exchange(piece, {}));
    piece += character;
    return true;
  });
  if (!piece.empty()) pieces.push_back(std::move(piece));
  return pieces;
}

// Example: 1,000,000 bytes pending plus 100,000 new is past 1,048,576 and refused. The log line is
// written only on the first refusal, as dropping stays true until a text is accepted again.
bool InputAdapter::admit(size_t bytes) {
  size_t pending = state_->pendingText.load();
  if (pending + bytes > maxPendingText) {
    if (!state_->dropping.exchange(true))
      hostLog("入力待ちの文字が多すぎるため、届いた文字を捨てます（" + std::to_string(bytes / 1024) + " KB）");
    return false;
  }
  // Cleared on acceptance, so the next overflow is logged again.
  state_->dropping = false;
  state_->pendingText += bytes;
  return true;
}

void InputAdapter::typeUnicode(const std::string& text) {
  // The whole text is admitted or refused at once; the pieces' sizes add up to text.size(), so the
  // tasks subtract exactly what admit added.
  if (text.empty() || !admit(text.size())) return;
  for (auto& piece : unicodePieces(text)) {
    size_t bytes = piece.size();
    // Each piece is its own task, so a releaseAll between them drops the pieces still waiting.
    run([piece = std::move(piece)](InputInjector& i) { i.typeUnicode(piece); }, bytes);
  }
}

void InputAdapter::typeText(const std::string& text) {
  if (text.empty() || !admit(text.size())) return;
  for (auto& piece : characterPieces(text)) {
    size_t bytes = piece.size();
    run([piece = std::move(piece)](InputInjector& i) { i.typeText(piece); }, bytes);
  }
}

namespace {
// Every live adapter, guarded by adaptersLock, for releaseEverywhere.
std::mutex adaptersLock;
std::set<InputAdapter*> adapters;
}  // namespace

InputAdapter::InputAdapter(std::shared_ptr<InputInjector> injector, std::shared_ptr<InputSink> sink)
    : injector_(std::move(injector)), sink_(std::move(sink)) {
  // Registered for its whole life; the destructor removes it under the same lock.
  std::lock_guard g(adaptersLock);
  adapters.insert(this);
}

InputAdapter::~InputAdapter() {
  std::lock_guard g(adaptersLock);
  adapters.erase(this);
}

// The lock is held throughout, so no adapter is destroyed while it is released; flush waits on
// each queue until its release has run.
void InputAdapter::releaseEverywhere() {
  std::lock_guard g(adaptersLock);
  for (auto* adapter : adapters) {
    adapter->releaseAll();
    adapter->flush();
  }
}

void InputAdapter::releaseAll() {
  // Whatever of the ended session is still queued goes; the release comes before anything of the next.
  ++state_->epoch;
  // Posted after the epoch is raised, so this task carries the new epoch and runs, while older
  // tasks are skipped.
  run([](InputInjector& i) { i.releaseAll(); });
}

void DisplayAdapter::startCursorWatch(std::function<void(Bytes payload)> onShape) {
  auto& watcher = CursorWatcher::shared();
  // Replaces any earlier handler: the shared watcher reports to whichever adapter set it last.
  watcher.onChange = [onShape = std::move(onShape)](const Bytes& payload) { onShape(payload); };
  watcher.start();
}

void DisplayAdapter::stopCursorWatch() { CursorWatcher::shared().stop(); }

void DisplayAdapter::prepare(bool curtain, int64_t clientLong, int64_t clientShort,
                             std::function<void(std::optional<uint32_t> display)> done) {
  auto size = VirtualScreen::shared().macPixelSize();
  // Without a curtain, any curtain in place is released and done runs at once with no display.
  if (!curtain) {
    CurtainKeeper::shared().release();
    done(std::nullopt);
    return;
  }
  // The curtain takes the virtual screen's pixel size when known, else the client's long and short
  // sides.
  int64_t width = size ? size->width : clientLong;
  int64_t height = size ? size->height : clientShort;
  CurtainKeeper::shared().ensure(width, height, [done = std::move(done)](std::optional<DisplayID> display) {
    // The curtain's display id is narrowed to uint32_t for the session port.
    done(display ? std::optional<uint32_t>(uint32_t(*display)) : std::nullopt);
  });
}

void DisplayAdapter::afterDisconnect(bool bye, AfterDisconnect action, double graceSeconds) {
  // A bye acts at once; otherwise the action is scheduled graceSeconds later.
  if (bye) CurtainKeeper::shared().performAfterDisconnect(action);
  else CurtainKeeper::shared().scheduleRelease(action, graceSeconds);
}

bool DisplayAdapter::lockedNow() { return LockMonitor::lockedNow(); }

}  // namespace LH
