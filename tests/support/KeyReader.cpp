/*
 * Reads back the keys that reach an X window, so tests can check what injected input typed. The
 * constructor connects to the X server, loads the core keyboard's XKB keymap, maps a full-screen
 * override-redirect window and gives it focus. It can also start xev on that same window. Then a
 * thread runs run(), which turns each key event into a ReadKey through the keymap and stores it
 * under mutex_, while parseXev() reads xev's text output bit by bit each time xev() or xevEvents()
 * is called. Both readers keep every press and release, plus a list of non-modifier presses that
 * text() turns into a string and waitFor() counts.
 */
#include "support/KeyReader.h"

#include <poll.h>
// xcb's XKB header names a field `explicit`.
#define explicit explicit_
#include <xcb/xkb.h>
#undef explicit
#include <xcb/xtest.h>
#include <xkbcommon/xkbcommon-x11.h>

#include <cstdio>
#include <cstring>
#include <sstream>

namespace LHTest {
namespace {

// Keysyms in these ranges count as modifiers; their presses stay in the event lists but are left
// out of the typed-key lists.
bool isModifierKeysym(uint32_t sym) {
  return (sym >= 0xffe1 && sym <= 0xffee) || (sym >= 0xfe01 && sym <= 0xfe0f) || sym == 0xff7e || sym == 0xff7f;
}

char32_t characterOf(uint32_t sym) {
  // Return and Tab read as '\n' and '\t' so typed text can match lines like mixedText's; a keysym
  // xkb gives no character for yields 0, which text() shows as U+FFFD.
  if (sym == XKB_KEY_Return) return U'\n';
  if (sym == XKB_KEY_Tab) return U'\t';
  return xkb_keysym_to_utf32(sym);
}

}  // namespace

KeyReader::KeyReader(bool withXev) {
  c_ = xcb_connect(nullptr, nullptr);
  // On a failed connection no window, keymap or thread is made; the destructor still disconnects.
  if (xcb_connection_has_error(c_)) return;
  // The XKB event base lands in xkbEvent_, which run() compares event types against.
  xkb_x11_setup_xkb_extension(c_, XKB_X11_MIN_MAJOR_XKB_VERSION, XKB_X11_MIN_MINOR_XKB_VERSION,
                              XKB_X11_SETUP_XKB_EXTENSION_NO_FLAGS, nullptr, nullptr, &xkbEvent_, nullptr);
  device_ = xkb_x11_get_core_keyboard_device_id(c_);
  context_ = xkb_context_new(XKB_CONTEXT_NO_FLAGS);
  const uint16_t events = XCB_XKB_EVENT_TYPE_NEW_KEYBOARD_NOTIFY | XCB_XKB_EVENT_TYPE_MAP_NOTIFY;
  const uint16_t parts = XCB_XKB_MAP_PART_KEY_TYPES | XCB_XKB_MAP_PART_KEY_SYMS | XCB_XKB_MAP_PART_MODIFIER_MAP |
                         XCB_XKB_MAP_PART_EXPLICIT_COMPONENTS | XCB_XKB_MAP_PART_KEY_ACTIONS |
                         XCB_XKB_MAP_PART_VIRTUAL_MODS | XCB_XKB_MAP_PART_VIRTUAL_MOD_MAP;
  xcb_xkb_select_events_details_t details{};
  details.affectNewKeyboard = details.newKeyboardDetails = XCB_XKB_NKN_DETAIL_KEYCODES;
  // New-keyboard and map-change notices on the core device let run() reload the keymap when a test
  // changes bindings.
  xcb_xkb_select_events_aux(c_, uint16_t(device_), events, 0, 0, parts, parts, &details);
  loadKeymap();

  auto* screen = xcb_setup_roots_iterator(xcb_get_setup(c_)).data;
  window_ = xcb_generate_id(c_);
  // Values follow mask-bit order: override-redirect first, then the event mask. The window covers
  // the whole root screen.
  uint32_t values[] = {1, XCB_EVENT_MASK_KEY_PRESS | XCB_EVENT_MASK_KEY_RELEASE | XCB_EVENT_MASK_STRUCTURE_NOTIFY};
  xcb_create_window(c_, XCB_COPY_FROM_PARENT, window_, screen->root, 0, 0, screen->width_in_pixels,
                    screen->height_in_pixels, 0, XCB_WINDOW_CLASS_INPUT_OUTPUT, screen->root_visual,
                    XCB_CW_OVERRIDE_REDIRECT | XCB_CW_EVENT_MASK, values);
  xcb_map_window(c_, window_);
  xcb_flush(c_);
  // X refuses focus on a window that is not viewable, so focus waits for the map to take effect.
  waitUntil([&] {
    auto r = xcb_get_window_attributes_reply(c_, xcb_get_window_attributes(c_, window_), nullptr);
    bool viewable = r && r->map_state == XCB_MAP_STATE_VIEWABLE;
    free(r);
    return viewable;
  });
  xcb_set_input_focus(c_, XCB_INPUT_FOCUS_POINTER_ROOT, window_, XCB_CURRENT_TIME);
  // The round trip makes sure the server has handled the focus change before going on.
  free(xcb_get_input_focus_reply(c_, xcb_get_input_focus(c_), nullptr));

  if (withXev) {
    xevDir_ = std::make_unique<TempDir>();
    char id[32];
    std::snprintf(id, sizeof id, "0x%x", window_);
    auto out = (*xevDir_ / "xev.out").string();
    xevProcess_ = std::make_unique<Process>(
        std::vector<std::string>{"sh", "-c", "exec xev -id " + std::string(id) + " -event keyboard >" + out + " 2>&1"});
    // xev has selected its events once the window's masks hold the keymap-state mask only it asks for.
    bool ready = waitUntil([&] {
      auto r = xcb_get_window_attributes_reply(c_, xcb_get_window_attributes(c_, window_), nullptr);
      bool selected = r && (r->all_event_masks & XCB_EVENT_MASK_KEYMAP_STATE);
      free(r);
      return selected;
    }, std::chrono::seconds(10));
    // When xev never selects its events, xevOutput_ stays null and parseXev() reads nothing.
    if (ready) {
      xevOutput_ = std::make_unique<std::string>(out);
      // Xlib reads the keymap at a client's first key press, and a keymap change that arrives while
      // it reads is lost: a client that has just started can miss a binding made right then. Let
      // xev read it now with a Shift press, which the readers leave out.
      xcb_keycode_t shift = 0;
      // Looks for a keycode whose first level in the first group is Shift_L; if none is found,
      // shift stays 0.
      for (xkb_keycode_t kc = xkb_keymap_min_keycode(keymap_); kc <= xkb_keymap_max_keycode(keymap_) && !shift; ++kc) {
        const xkb_keysym_t* syms = nullptr;
        if (xkb_keymap_key_get_syms_by_level(keymap_, kc, 0, 0, &syms) == 1 && syms[0] == XKB_KEY_Shift_L)
          shift = xcb_keycode_t(kc);
      }
      xcb_test_fake_input(c_, XCB_KEY_PRESS, shift, XCB_CURRENT_TIME, XCB_NONE, 0, 0, 0);
      xcb_test_fake_input(c_, XCB_KEY_RELEASE, shift, XCB_CURRENT_TIME, XCB_NONE, 0, 0, 0);
      xcb_flush(c_);
      // The wait ends once a KeyRelease header is followed by a complete keycode line.
      waitUntil([&] {
        std::string text = readFile(out);
        size_t release = text.find("KeyRelease event");
        size_t keycode = release == std::string::npos ? release : text.find("keycode", release);
        return keycode != std::string::npos && text.find('\n', keycode) != std::string::npos;
      }, std::chrono::seconds(10));
      // Parsing moves xevParsed_ past the Shift lines, so clearing the lists drops that press for
      // good.
      parseXev();
      xev_.clear();
      xevEvents_.clear();
      xevDown_.clear();
      // The toolkit reader leaves the Shift press out as well: its events are here once the
      // server has answered a request made after them.
      free(xcb_get_input_focus_reply(c_, xcb_get_input_focus(c_), nullptr));
      // Key events queued so far are thrown away before the thread starts; XKB events among them
      // reload the keymap.
      while (xcb_generic_event_t* e = xcb_poll_for_event(c_)) {
        if ((e->response_type & 0x7f) == xkbEvent_) loadKeymap();
        free(e);
      }
    }
  }
  thread_ = std::thread([this] { run(); });
}

KeyReader::~KeyReader() {
  // run() polls with a 20 ms timeout, so it sees stop_ and the join returns shortly after.
  stop_ = true;
  if (thread_.joinable()) thread_.join();
  // xev is let go before the window it watches is destroyed.
  xevProcess_.reset();
  if (state_) xkb_state_unref(state_);
  if (keymap_) xkb_keymap_unref(keymap_);
  if (context_) xkb_context_unref(context_);
  if (c_) {
    if (window_) xcb_destroy_window(c_, window_);
    xcb_disconnect(c_);
  }
}

void KeyReader::loadKeymap() {
  // The new keymap is built first; on failure the old keymap and state stay in use.
  xkb_keymap* keymap = xkb_x11_keymap_new_from_device(context_, c_, device_, XKB_KEYMAP_COMPILE_NO_FLAGS);
  if (!keymap) return;
  if (state_) xkb_state_unref(state_);
  if (keymap_) xkb_keymap_unref(keymap_);
  keymap_ = keymap;
  state_ = xkb_state_new(keymap_);
}

void KeyReader::run() {
  // The 20 ms poll timeout bounds how long a stop request waits.
  pollfd p{xcb_get_file_descriptor(c_), POLLIN, 0};
  while (!stop_) {
    xcb_generic_event_t* e = xcb_poll_for_event(c_);
    if (!e) {
      if (xcb_connection_has_error(c_)) return;
      poll(&p, 1, 20);
      continue;
    }
    // Masking off the high bit accepts events sent with SendEvent as well.
    uint8_t type = e->response_type & 0x7f;
    if (type == xkbEvent_) {
      // The server tells each keyboard device's change; the core keyboard's is the one that counts.
      auto* x = reinterpret_cast<xcb_xkb_map_notify_event_t*>(e);
      if ((x->xkbType == XCB_XKB_NEW_KEYBOARD_NOTIFY || x->xkbType == XCB_XKB_MAP_NOTIFY) && x->deviceID == device_)
        loadKeymap();
    } else if ((type == XCB_KEY_PRESS || type == XCB_KEY_RELEASE) && state_) {
      auto* k = reinterpret_cast<xcb_key_press_event_t*>(e);
      // The low byte of state gives the pressed modifiers, and bits 13–14 the group; because the
      // state is rebuilt from each event, Shift held while the 'a' key goes down yields 'A'.
      xkb_state_update_mask(state_, k->state & 0xff, 0, 0, 0, 0, (k->state >> 13) & 3);
      uint32_t sym = xkb_state_key_get_one_sym(state_, k->detail);
      ReadKey key{characterOf(sym), sym, k->detail, k->state, type == XCB_KEY_PRESS, std::chrono::steady_clock::now()};
      std::lock_guard lock(mutex_);
      toolkitEvents_.push_back(key);
      // toolkitEvents_ keeps every press and release; toolkit_ gets only non-modifier presses.
      if (key.press && !isModifierKeysym(sym)) toolkit_.push_back(key);
    }
    free(e);
  }
}

void KeyReader::parseXev() {
  if (!xevOutput_) return;
  std::string all = readFile(*xevOutput_);
  // Only complete lines are parsed; a partial last line waits for a later call, and xevParsed_
  // marks where the next read starts.
  size_t end = all.rfind('\n');
  if (end == std::string::npos || end + 1 <= xevParsed_) return;
  std::istringstream lines(all.substr(xevParsed_, end + 1 - xevParsed_));
  xevParsed_ = end + 1;
  std::string line;
  while (std::getline(lines, line)) {
    if (line.rfind("KeyPress event", 0) == 0) {
      xevInEvent_ = 1;
    } else if (line.rfind("KeyRelease event", 0) == 0) {
      xevInEvent_ = -1;
    } else if (xevInEvent_) {
      unsigned state = 0, keycode = 0, sym = 0;
      // A header sets xevInEvent_; lines that do not match this pattern are skipped until one
      // does, which ends the event.
      if (std::sscanf(line.c_str(), " state 0x%x, keycode %u (keysym 0x%x", &state, &keycode, &sym) == 3) {
        ReadKey key{characterOf(sym), sym, uint8_t(keycode), uint16_t(state), xevInEvent_ == 1,
                    std::chrono::steady_clock::now()};
        xevInEvent_ = 0;
        // xev, watching a window it did not make, is also sent a release before each press: a
        // release of a key that is not down is left out.
        if (key.press) xevDown_.insert(key.keycode);
        else if (!xevDown_.erase(key.keycode)) continue;
        xevEvents_.push_back(key);
        if (key.press && !isModifierKeysym(sym)) xev_.push_back(key);
      }
    }
  }
}

std::vector<ReadKey> KeyReader::toolkit() {
  // A copy is returned under the lock, so callers can use it while run() keeps adding.
  std::lock_guard lock(mutex_);
  return toolkit_;
}

std::vector<ReadKey> KeyReader::xev() {
  parseXev();
  return xev_;
}

std::vector<ReadKey> KeyReader::toolkitEvents() {
  std::lock_guard lock(mutex_);
  return toolkitEvents_;
}

std::vector<ReadKey> KeyReader::xevEvents() {
  parseXev();
  return xevEvents_;
}

std::u32string KeyReader::text(const std::vector<ReadKey>& keys) {
  std::u32string out;
  for (const auto& k : keys) out.push_back(k.ch ? k.ch : U'\uFFFD');
  return out;
}

// The four lines repeat in turn until count characters are reached, then the result is cut, often
// mid-line; count 0 gives an empty string.
std::u32string mixedText(size_t count) {
  static const std::u32string pieces[] = {
      U"The quick brown fox jumps over the lazy dog 0123456789 !\"#$%&'()*+,-./:;<=>?@[\\]^_`{|}~\n",
      U"いろはにほへと ちりぬるを わかよたれそ つねならむ、うゐのおくやま けふこえて あさきゆめみし ゑひもせす。\n",
      U"Sphinx of black quartz, judge my vow!\t😀🎉👍🚀🌸🍣🐱✨\n",
      U"東京の空は青い。富士山が見える日は、朝から気分がいい。PACK MY BOX WITH FIVE DOZEN LIQUOR JUGS 42\n",
  };
  std::u32string out;
  for (size_t i = 0; out.size() < count; ++i) out += pieces[i % std::size(pieces)];
  out.resize(count);
  return out;
}

// Succeeds once both readers hold at least count typed keys; without xev, b counts as done. There
// is no overall deadline: it fails only after `quiet` passes with no growth in a + b, e.g.
// stalling at 7 of 10 keys for longer than quiet returns false.
bool KeyReader::waitFor(size_t count, std::chrono::milliseconds quiet) {
  size_t last = 0;
  auto since = std::chrono::steady_clock::now();
  while (true) {
    size_t a = toolkit().size(), b = hasXev() ? xev().size() : count;
    if (a >= count && b >= count) return true;
    if (a + b != last) {
      last = a + b;
      since = std::chrono::steady_clock::now();
    } else if (std::chrono::steady_clock::now() - since > quiet) {
      return false;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

}  // namespace LHTest
