#pragma once
#include <xcb/xcb.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "support/TestSupport.h"

struct xkb_context;
struct xkb_keymap;
struct xkb_state;

namespace LHTest {

// One key event as a client understood it.
struct ReadKey {
  char32_t ch = 0;      // 0 for a symbol with no character (arrows, F keys)
  uint32_t keysym = 0;
  uint8_t keycode = 0;
  uint16_t state = 0;   // the event's modifier and button state
  bool press = true;    // false for a release
  std::chrono::steady_clock::time_point at;
};

// A focused window over the whole screen whose key presses two real X clients read:
// - an xcb client that fetches the keymap again whenever the server says it changed and looks each
//   press up through it with the press's modifiers, as toolkits built on xkbcommon do;
// - xev (Xlib, optional), which refreshes its keymap on the same notifications.
// Both read while the keymap keeps changing, so a keycode rebound too early shows as a wrong character.
class KeyReader {
 public:
  explicit KeyReader(bool withXev = true);
  ~KeyReader();
  KeyReader(const KeyReader&) = delete;
  KeyReader& operator=(const KeyReader&) = delete;

  // Key presses, modifier keys left out.
  std::vector<ReadKey> toolkit();
  std::vector<ReadKey> xev();
  // Every key event, presses and releases, modifier keys included.
  std::vector<ReadKey> toolkitEvents();
  std::vector<ReadKey> xevEvents();
  static std::u32string text(const std::vector<ReadKey>& keys);
  // Until every reader has read at least `count` presses, or no reader read anything new for `quiet`.
  bool waitFor(size_t count, std::chrono::milliseconds quiet = std::chrono::seconds(10));
  xcb_window_t window() const { return window_; }
  bool hasXev() const { return xevOutput_ != nullptr; }

 private:
  void run();
  void loadKeymap();
  void parseXev();

  xcb_connection_t* c_ = nullptr;
  xcb_window_t window_ = 0;
  uint8_t xkbEvent_ = 0;
  int32_t device_ = -1;
  xkb_context* context_ = nullptr;
  xkb_keymap* keymap_ = nullptr;
  xkb_state* state_ = nullptr;
  std::mutex mutex_;
  std::vector<ReadKey> toolkit_;
  std::vector<ReadKey> xev_;
  std::vector<ReadKey> toolkitEvents_;
  std::vector<ReadKey> xevEvents_;
  std::set<uint8_t> xevDown_;
  std::atomic<bool> stop_{false};
  std::thread thread_;
  std::unique_ptr<TempDir> xevDir_;
  std::unique_ptr<Process> xevProcess_;
  std::unique_ptr<std::string> xevOutput_;
  size_t xevParsed_ = 0;
  int xevInEvent_ = 0;  // 1 in a press, -1 in a release
};

// `count` code points of mixed text: an English pangram with digits and every ASCII punctuation
// mark, Japanese (kana, kanji, full-width punctuation), emoji, line ends and tabs.
std::u32string mixedText(size_t count);

}  // namespace LHTest
