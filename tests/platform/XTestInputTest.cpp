// ctest-lock: xserver
#include <gtest/gtest.h>
#include <xcb/xcb.h>
#include <xcb/xtest.h>
// xcb's XKB header names a field `explicit`.
#define explicit explicit_
#include <xcb/xkb.h>
#undef explicit

#include <algorithm>
#include <array>
#include <chrono>
#include <cmath>
#include <deque>
#include <limits>
#include <set>
#include <thread>

#include <sys/wait.h>
#include <unistd.h>

#include "base/Unicode.h"
#include "platform/linux/x11/XTestInputSink.h"
#include "session/InputInjector.h"
#include "support/KeyReader.h"
#include "support/PrivateX.h"
#include "support/ScopedEnv.h"
#include "support/TestSupport.h"
#include "wire/Messages.h"

using namespace LH;

namespace {

// A window over the whole screen, focused, that records what the server delivers to it.
class TestWindow {
 public:
  TestWindow() : x(X11Connection::open()) {
    auto* s = x->screen();
    window = xcb_generate_id(x->get());
    uint32_t values[] = {1, XCB_EVENT_MASK_KEY_PRESS | XCB_EVENT_MASK_KEY_RELEASE | XCB_EVENT_MASK_BUTTON_PRESS |
                                XCB_EVENT_MASK_BUTTON_RELEASE | XCB_EVENT_MASK_POINTER_MOTION |
                                XCB_EVENT_MASK_STRUCTURE_NOTIFY};
    xcb_create_window(x->get(), XCB_COPY_FROM_PARENT, window, s->root, 0, 0, s->width_in_pixels,
                      s->height_in_pixels, 0, XCB_WINDOW_CLASS_INPUT_OUTPUT, s->root_visual,
                      XCB_CW_OVERRIDE_REDIRECT | XCB_CW_EVENT_MASK, values);
    xcb_map_window(x->get(), window);
    xcb_flush(x->get());
    next(XCB_MAP_NOTIFY);
    xcb_set_input_focus(x->get(), XCB_INPUT_FOCUS_POINTER_ROOT, window, XCB_CURRENT_TIME);
    free(xcb_get_input_focus_reply(x->get(), xcb_get_input_focus(x->get()), nullptr));
    events.clear();
  }
  ~TestWindow() {
    for (auto* e : events) free(e);
    xcb_destroy_window(x->get(), window);
    xcb_flush(x->get());
  }

  // The next event of that type (others before it are dropped); nothing within the deadline.
  xcb_generic_event_t* next(uint8_t type, std::chrono::milliseconds timeout = std::chrono::seconds(5)) {
    xcb_generic_event_t* found = nullptr;
    LHTest::waitUntil(
        [&] {
          while (auto* e = xcb_poll_for_event(x->get())) events.push_back(e);
          while (!events.empty()) {
            auto* e = events.front();
            events.pop_front();
            if ((e->response_type & 0x7f) == type) {
              found = e;
              return true;
            }
            free(e);
          }
          return false;
        },
        timeout, std::chrono::milliseconds(2));
    held.reset(found);
    return found;
  }
  template <class T>
  T* nextAs(uint8_t type, std::chrono::milliseconds timeout = std::chrono::seconds(5)) {
    return reinterpret_cast<T*>(next(type, timeout));
  }

  std::pair<int, int> pointer() {
    auto r = xcb_query_pointer_reply(x->get(), xcb_query_pointer(x->get(), x->root()), nullptr);
    std::pair<int, int> p{r->root_x, r->root_y};
    free(r);
    return p;
  }
  // The symbol a key event stands for: the keymap's first or (with Shift) second column, read now.
  uint32_t keysym(const xcb_key_press_event_t* e) {
    auto r = xcb_get_keyboard_mapping_reply(x->get(), xcb_get_keyboard_mapping(x->get(), e->detail, 1), nullptr);
    const xcb_keysym_t* syms = xcb_get_keyboard_mapping_keysyms(r);
    int column = (e->state & XCB_MOD_MASK_SHIFT) && r->keysyms_per_keycode > 1 ? 1 : 0;
    uint32_t k = syms[column];
    if (column == 1 && k == 0) k = syms[0];
    free(r);
    return k;
  }
  int keysHeld() {
    auto r = xcb_query_keymap_reply(x->get(), xcb_query_keymap(x->get()), nullptr);
    int n = 0;
    for (uint8_t byte : r->keys) n += __builtin_popcount(byte);
    free(r);
    return n;
  }

  std::unique_ptr<X11Connection> x;
  xcb_window_t window = 0;
  std::deque<xcb_generic_event_t*> events;
  struct Free {
    void operator()(void* p) { free(p); }
  };
  std::unique_ptr<xcb_generic_event_t, Free> held;
};

class XTestInputTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (LHTest::env("DISPLAY").empty()) GTEST_SKIP() << "no X server";
    sink = XTestInputSink::open();
    ASSERT_TRUE(sink) << "XTest missing";
    window = std::make_unique<TestWindow>();
    injector = std::make_unique<InputInjector>(sink);
  }
  void TearDown() override {
    if (injector) injector->releaseAll();
  }
  void tapKey(uint16_t code, uint32_t modifiers = 0) {
    injector->key(code, true, modifiers);
    injector->key(code, false, modifiers);
  }

  std::shared_ptr<XTestInputSink> sink;
  std::unique_ptr<TestWindow> window;
  std::unique_ptr<InputInjector> injector;
};

TEST_F(XTestInputTest, PointerMovesReadBack) {
  auto [w, h] = std::pair{int(window->x->screen()->width_in_pixels), int(window->x->screen()->height_in_pixels)};
  struct Case {
    float x, y;
    int ex, ey;
  } cases[] = {{0, 0, 0, 0}, {1, 1, w - 1, h - 1}, {0.25, 0.5, int(std::lround((w - 1) * 0.25)), int(std::lround((h - 1) * 0.5))},
               {-2, 3, 0, h - 1}};
  for (auto c : cases) {
    injector->move(c.x, c.y);
    EXPECT_TRUE(LHTest::waitUntil([&] { return window->pointer() == std::pair{c.ex, c.ey}; }))
        << c.x << "," << c.y << " -> " << window->pointer().first << "," << window->pointer().second;
  }
  auto before = window->pointer();
  injector->move(std::numeric_limits<float>::quiet_NaN(), 0.5);
  injector->move(0.5, std::numeric_limits<float>::infinity());
  injector->move(0.75, 0.75);  // a later good move lands; the bad ones changed nothing before it
  EXPECT_NE(before, std::pair(int(std::lround((w - 1) * 0.75)), int(std::lround((h - 1) * 0.75))));
  EXPECT_TRUE(LHTest::waitUntil(
      [&] { return window->pointer() == std::pair{int(std::lround((w - 1) * 0.75)), int(std::lround((h - 1) * 0.75))}; }));
}

TEST_F(XTestInputTest, ClicksAndDragsArriveAtTheWindow) {
  struct Case {
    uint8_t button, xButton;
    uint16_t mask;
  } cases[] = {{0, 1, XCB_BUTTON_MASK_1}, {1, 3, XCB_BUTTON_MASK_3}, {2, 2, XCB_BUTTON_MASK_2}};
  for (auto c : cases) {
    injector->buttonAt(c.button, true, 0.1f, 0.2f);
    auto* press = window->nextAs<xcb_button_press_event_t>(XCB_BUTTON_PRESS);
    ASSERT_TRUE(press) << int(c.button);
    EXPECT_EQ(press->detail, c.xButton);
    EXPECT_EQ(press->root_x, std::lround((window->x->screen()->width_in_pixels - 1) * 0.1));
    injector->move(0.3f, 0.3f);
    auto* motion = window->nextAs<xcb_motion_notify_event_t>(XCB_MOTION_NOTIFY);
    ASSERT_TRUE(motion);
    EXPECT_TRUE(motion->state & c.mask) << "a drag";
    injector->buttonAt(c.button, false, 0.3f, 0.3f);
    auto* release = window->nextAs<xcb_button_release_event_t>(XCB_BUTTON_RELEASE);
    ASSERT_TRUE(release);
    EXPECT_EQ(release->detail, c.xButton);
  }
}

TEST_F(XTestInputTest, PixelScrollBecomesWheelButtons) {
  injector->move(0.5, 0.5);
  struct Case {
    float dx, dy;
    std::vector<uint8_t> buttons;
  } cases[] = {{0, 80, {4, 4}}, {0, -40, {5}}, {30, 0, {}}, {20, 0, {6}}, {-45, 0, {7}}, {0, 1e9f, std::vector<uint8_t>(50, 4)}};
  for (auto& c : cases) {
    injector->scroll(c.dx, c.dy);
    for (uint8_t b : c.buttons) {
      auto* e = window->nextAs<xcb_button_press_event_t>(XCB_BUTTON_PRESS);
      ASSERT_TRUE(e);
      EXPECT_EQ(e->detail, b) << c.dx << "," << c.dy;
    }
    if (c.buttons.empty()) {
      EXPECT_FALSE(window->next(XCB_BUTTON_PRESS, std::chrono::milliseconds(200)));
    }
  }
}

TEST_F(XTestInputTest, KeyCodesGoByPositionUnderTheDefaultLayout) {
  struct Case {
    uint16_t code;
    uint32_t keysym;
  } cases[] = {
      {0x00, 'a'},    {0x01, 's'},    {0x06, 'z'},    {0x0C, 'q'},    {0x10, 'y'},    {0x2E, 'm'},    {0x12, '1'},
      {0x1D, '0'},    {0x19, '9'},    {0x1B, '-'},    {0x18, '='},    {0x21, '['},    {0x1E, ']'},    {0x29, ';'},
      {0x27, '\''},   {0x2B, ','},    {0x2F, '.'},    {0x2C, '/'},    {0x32, '`'},    {0x2A, '\\'},   {0x31, ' '},
      {0x24, 0xff0d}, {0x30, 0xff09}, {0x33, 0xff08}, {0x35, 0xff1b}, {0x75, 0xffff}, {0x7B, 0xff51}, {0x7E, 0xff52},
      {0x7C, 0xff53}, {0x7D, 0xff54}, {0x73, 0xff50}, {0x77, 0xff57}, {0x74, 0xff55}, {0x79, 0xff56}, {0x7A, 0xffbe},
      {0x78, 0xffbf}, {0x60, 0xffc2}, {0x6D, 0xffc7}, {0x6F, 0xffc9}, {0x4C, 0xff8d}, {0x45, 0xffab}, {0x4E, 0xffad},
      {0x43, 0xffaa}, {0x4B, 0xffaf},
      {0x52, 0xffb0}, {0x5C, 0xffb9}, {0x41, 0xffae},  // keypad 0, 9 and decimal point, Num Lock off
  };
  for (auto c : cases) {
    tapKey(c.code);
    auto* e = window->nextAs<xcb_key_press_event_t>(XCB_KEY_PRESS);
    ASSERT_TRUE(e) << c.code;
    EXPECT_EQ(window->keysym(e), c.keysym) << "virtual key " << c.code;
  }
  // The last release travels on the sink's own connection: give the server a moment to see it.
  EXPECT_TRUE(LHTest::waitUntil([&] { return window->keysHeld() == 0; }));
}

TEST_F(XTestInputTest, ModifiersFollowTheMessagesFlags) {
  injector->key(0x00, true, Modifiers::shift);
  auto* shift = window->nextAs<xcb_key_press_event_t>(XCB_KEY_PRESS);
  ASSERT_TRUE(shift);
  EXPECT_EQ(window->keysym(shift), 0xffe1u);  // Shift_L
  auto* a = window->nextAs<xcb_key_press_event_t>(XCB_KEY_PRESS);
  ASSERT_TRUE(a);
  EXPECT_EQ(window->keysym(a), uint32_t('A'));
  injector->key(0x00, false, Modifiers::shift);
  injector->key(0x12, true, Modifiers::shift);
  auto* one = window->nextAs<xcb_key_press_event_t>(XCB_KEY_PRESS);
  ASSERT_TRUE(one);
  EXPECT_EQ(window->keysym(one), uint32_t('!'));
  injector->key(0x12, false, 0);  // flags without shift: shift comes up too
  EXPECT_TRUE(LHTest::waitUntil([&] { return window->keysHeld() == 0; }));

  injector->key(0x08, true, Modifiers::control | Modifiers::command | 0xF0);
  xcb_key_press_event_t* c = nullptr;
  while ((c = window->nextAs<xcb_key_press_event_t>(XCB_KEY_PRESS)) && window->keysym(c) != 'c') {
  }
  ASSERT_TRUE(c);
  EXPECT_TRUE(c->state & XCB_MOD_MASK_CONTROL);
  EXPECT_FALSE(c->state & (XCB_MOD_MASK_SHIFT | XCB_MOD_MASK_1 | XCB_MOD_MASK_4)) << "command is Control here";
  EXPECT_EQ(window->keysHeld(), 2);
  injector->key(0x08, false, 0);
  EXPECT_TRUE(LHTest::waitUntil([&] { return window->keysHeld() == 0; }));

  // The modifier key itself, as a client sends it when only the modifier changes.
  injector->key(0x38, true, Modifiers::shift);
  EXPECT_TRUE(LHTest::waitUntil([&] { return window->keysHeld() == 1; }));
  injector->key(0x38, false, 0);
  EXPECT_TRUE(LHTest::waitUntil([&] { return window->keysHeld() == 0; }));
}

TEST_F(XTestInputTest, UnicodeTextArrivesAsItsCodePoints) {
  injector->typeUnicode("あé😀\nx");
  std::vector<uint32_t> keysyms;
  for (int i = 0; i < 5; ++i) {
    auto* e = window->nextAs<xcb_key_press_event_t>(XCB_KEY_PRESS);
    ASSERT_TRUE(e);
    keysyms.push_back(window->keysym(e));
  }
  EXPECT_EQ(keysyms, (std::vector<uint32_t>{0x1003042, 0xe9, 0x101f600, 0xff0d, 'x'}));
  EXPECT_EQ(window->keysHeld(), 0);
  // The borrowed keycodes get their symbols back at the end of the session.
  injector->releaseAll();
  auto stillBound = [&] {
    auto r = xcb_get_keyboard_mapping_reply(window->x->get(),
                                            xcb_get_keyboard_mapping(window->x->get(), 9, 255 - 9 + 1), nullptr);
    const xcb_keysym_t* syms = xcb_get_keyboard_mapping_keysyms(r);
    bool found = false;
    for (int i = 0; i < xcb_get_keyboard_mapping_keysyms_length(r); ++i)
      found |= syms[i] == 0x1003042u || syms[i] == 0x101f600u;
    free(r);
    return found;
  };
  EXPECT_TRUE(LHTest::waitUntil([&] { return !stillBound(); }));
}

TEST_F(XTestInputTest, LockedTypingUsesTheKeysOfTheLayout) {
  injector->typeText("Hi 7é");
  std::vector<uint32_t> keysyms;
  for (int i = 0; i < 6; ++i) {
    auto* e = window->nextAs<xcb_key_press_event_t>(XCB_KEY_PRESS);
    ASSERT_TRUE(e);
    uint32_t k = window->keysym(e);
    if (k != 0xffe1) keysyms.push_back(k);  // Shift_L for the capital
  }
  EXPECT_EQ(keysyms, (std::vector<uint32_t>{'H', 'i', ' ', '7', 0xe9}));
}

// Keycodes with no symbols now: the spare ones text may borrow.
std::set<uint8_t> emptyKeycodes() {
  auto x = X11Connection::open();
  const xcb_setup_t* setup = xcb_get_setup(x->get());
  auto r = xcb_get_keyboard_mapping_reply(
      x->get(), xcb_get_keyboard_mapping(x->get(), setup->min_keycode, setup->max_keycode - setup->min_keycode + 1),
      nullptr);
  std::set<uint8_t> out;
  const xcb_keysym_t* syms = xcb_get_keyboard_mapping_keysyms(r);
  for (int kc = setup->min_keycode; kc <= setup->max_keycode; ++kc) {
    const xcb_keysym_t* s = syms + size_t(kc - setup->min_keycode) * r->keysyms_per_keycode;
    if (std::all_of(s, s + r->keysyms_per_keycode, [](xcb_keysym_t k) { return k == 0; })) out.insert(uint8_t(kc));
  }
  free(r);
  return out;
}

// The layout as setxkbmap set it, put back however the test ends.
struct LayoutGuard {
  LayoutGuard() {
    auto query = LHTest::run("setxkbmap -query");
    layout = "us";
    if (query) {
      auto at = query->find("layout:");
      if (at != std::string::npos) {
        auto start = query->find_first_not_of(" ", at + 7);
        layout = query->substr(start, query->find('\n', start) - start);
      }
    }
  }
  ~LayoutGuard() { LHTest::run("setxkbmap -layout " + layout); }
  std::string layout;
};

TEST_F(XTestInputTest, CharactersOfTheLayoutGoThroughItsOwnKeysAndLevels) {
  LayoutGuard guard;
  std::u32string ascii;
  for (char32_t c = 0x20; c < 0x7f; ++c) ascii.push_back(c);
  struct Case {
    const char* layout;
    bool capsLock;
    std::u32string text;
    std::u32string thirdLevel;  // characters that need the third-level key
  } cases[] = {
      {"us", false, ascii + U"\n\t", U""},
      {"us", true, U"aBc 1!", U""},
      {"de", false, U"Grüße: @€{[]}\\|äöüßÄÖÜ°§²³µ y=z", U"@€{[]}\\|²³µ"},
  };
  for (const auto& c : cases) {
    ASSERT_TRUE(LHTest::run(std::string("setxkbmap -layout ") + c.layout)) << "setxkbmap";
    auto spares = emptyKeycodes();
    LHTest::KeyReader reader;
    if (c.capsLock) tapKey(0x39);
    injector->typeUnicode(Unicode::encode(c.text));
    if (c.capsLock) tapKey(0x39);
    ASSERT_TRUE(reader.waitFor(c.text.size())) << c.layout;
    for (const auto& keys : {reader.toolkit(), reader.xev()}) {
      std::u32string typed;
      for (const auto& k : keys) {
        typed.push_back(k.ch);
        EXPECT_FALSE(spares.count(k.keycode)) << c.layout << ": U+" << std::hex << uint32_t(k.ch) << " on a spare key";
        bool third = k.state & XCB_MOD_MASK_5;
        EXPECT_EQ(third, c.thirdLevel.find(k.ch) != std::u32string::npos) << c.layout << ": U+" << std::hex << uint32_t(k.ch);
      }
      EXPECT_EQ(Unicode::encode(typed), Unicode::encode(c.text)) << c.layout << (c.capsLock ? " with Caps Lock" : "");
    }
  }
}

// More distinct characters than spare keycodes, twice over: each spare is bound again and again
// while both clients read, and not one character may come out as another.
TEST_F(XTestInputTest, TextExactAtRealClientsWhileSpareKeysAreBoundAgain) {
  size_t distinct = 3 * sink->spareKeycodes() + 5;
  std::u32string text;
  for (int pass = 0; pass < 2; ++pass)
    for (size_t i = 0; i < distinct; ++i) {
      text.push_back(char32_t(0x4E00 + i));  // CJK ideographs, none in the keymap
      if (i % 7 == 0) text.push_back(U'a' + char32_t(i % 26));
    }
  LHTest::KeyReader reader;
  injector->typeUnicode(Unicode::encode(text));
  ASSERT_TRUE(reader.waitFor(text.size()));
  EXPECT_EQ(Unicode::encode(LHTest::KeyReader::text(reader.toolkit())), Unicode::encode(text));
  EXPECT_EQ(Unicode::encode(LHTest::KeyReader::text(reader.xev())), Unicode::encode(text));
}

TEST_F(XTestInputTest, TextAfterAShortcutCarriesNoModifier) {
  LHTest::KeyReader reader;
  injector->key(0x37, true, Modifiers::command);  // command down, then V with it
  injector->key(0x09, true, Modifiers::command);
  injector->key(0x09, false, Modifiers::command);
  injector->typeUnicode("x");
  injector->key(0x37, false, 0);
  // A command key sent without its flag is held all the same: text lets go of it too.
  injector->key(0x37, true, 0);
  injector->typeUnicode("Yé");
  injector->key(0x37, false, 0);
  ASSERT_TRUE(reader.waitFor(4));
  for (const auto& keys : {reader.toolkit(), reader.xev()}) {
    ASSERT_EQ(keys.size(), 4u);
    EXPECT_EQ(keys[0].ch, U'v');
    EXPECT_EQ(keys[0].state & (XCB_MOD_MASK_CONTROL | XCB_MOD_MASK_4), XCB_MOD_MASK_CONTROL)
        << "command-V is the desktop's paste shortcut";
    EXPECT_EQ(LHTest::KeyReader::text({keys.begin() + 1, keys.end()}), U"xYé");
    for (size_t i = 1; i < keys.size(); ++i)
      EXPECT_FALSE(keys[i].state & (XCB_MOD_MASK_4 | XCB_MOD_MASK_CONTROL | XCB_MOD_MASK_1)) << i;
  }
  EXPECT_TRUE(LHTest::waitUntil([&] { return window->keysHeld() == 0; }));
}

// "\r\n" is one line break (one Return), also where the text is cut into runs between the two;
// every other order or repetition gives a Return each.
TEST_F(XTestInputTest, CarriageReturnLineFeedIsOneLineBreak) {
  std::string fifteen(15, 'x');
  struct Case {
    std::string text;
    std::u32string typed;
  } cases[] = {
      {"a\r\nb", U"a\nb"},
      {"a\n\rb", U"a\n\nb"},
      {"a\r\rb", U"a\n\nb"},
      {"a\n\nb", U"a\n\nb"},
      {"a\r\n\r\nb", U"a\n\nb"},
      {fifteen + "\r\nb", Unicode::decode(fifteen) + U"\nb"},
  };
  for (const auto& c : cases) {
    LHTest::KeyReader reader;
    injector->typeUnicode(c.text);
    ASSERT_TRUE(reader.waitFor(c.typed.size()));
    EXPECT_EQ(Unicode::encode(LHTest::KeyReader::text(reader.toolkit())), Unicode::encode(c.typed)) << c.text;
  }
  // Another input between the two: each is its own line break.
  LHTest::KeyReader reader;
  injector->typeUnicode("a\r");
  injector->key(0x7B, true, 0);  // left arrow
  injector->key(0x7B, false, 0);
  injector->typeUnicode("\nb");
  ASSERT_TRUE(reader.waitFor(5));
  auto keys = reader.toolkit();
  ASSERT_EQ(keys.size(), 5u);
  EXPECT_EQ(keys[1].ch, U'\n');
  EXPECT_EQ(keys[2].ch, 0u) << "the arrow";
  EXPECT_EQ(keys[3].ch, U'\n');
}

// A host killed mid-session leaves keys bound to its text; the next one clears them as it starts,
// so spare keys never run out over many runs.
TEST_F(XTestInputTest, KeysLeftBoundByAnEndedRunAreClearedAtStart) {
  auto boundTo = [&](uint32_t keysym) {
    auto x = X11Connection::open();
    auto r = xcb_get_keyboard_mapping_reply(x->get(), xcb_get_keyboard_mapping(x->get(), 8, 248), nullptr);
    const xcb_keysym_t* syms = xcb_get_keyboard_mapping_keysyms(r);
    int n = 0;
    for (int i = 0; i < xcb_get_keyboard_mapping_keysyms_length(r); i += r->keysyms_per_keycode)
      n += std::count(syms + i, syms + i + r->keysyms_per_keycode, keysym) > 0;
    free(r);
    return n;
  };
  size_t sparesBefore = sink->spareKeycodes();
  pid_t child = fork();
  if (child == 0) {
    auto other = XTestInputSink::open();
    other->typeText(U"あ😀");
    other->typeText(U"");  // its round trip: the server has handled the rest
    other.release();  // no destructor: gone as if killed
    _exit(0);
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  ASSERT_EQ(boundTo(0x1003042), 1);
  ASSERT_EQ(boundTo(0x101f600), 1);
  auto next = XTestInputSink::open();
  EXPECT_EQ(boundTo(0x1003042), 0);
  EXPECT_EQ(boundTo(0x101f600), 0);
  EXPECT_EQ(next->spareKeycodes(), sparesBefore);
}

TEST_F(XTestInputTest, ReleaseAllLetsGoOfAHeldKeySoItStopsRepeating) {
  injector->key(0x00, true, Modifiers::option);
  injector->buttonAt(0, true, 0.5, 0.5);
  EXPECT_TRUE(LHTest::waitUntil([&] { return window->keysHeld() == 2; }));
  injector->releaseAll();
  EXPECT_TRUE(LHTest::waitUntil([&] { return window->keysHeld() == 0; }));
  ASSERT_TRUE(window->next(XCB_BUTTON_RELEASE));
  // Drain what came before the release, then the server's repeat delay passes with no new press.
  while (window->next(XCB_KEY_PRESS, std::chrono::milliseconds(100))) {
  }
  EXPECT_FALSE(window->next(XCB_KEY_PRESS, std::chrono::milliseconds(1500)));
}

// The server's per-key auto-repeat switches: bit k of the list is keycode k.
std::array<uint8_t, 32> autoRepeats() {
  auto x = X11Connection::open();
  auto r = xcb_get_keyboard_control_reply(x->get(), xcb_get_keyboard_control(x->get()), nullptr);
  std::array<uint8_t, 32> bits{};
  if (r) std::copy(std::begin(r->auto_repeats), std::end(r->auto_repeats), bits.begin());
  free(r);
  return bits;
}
bool repeats(uint8_t keycode) { return autoRepeats()[keycode / 8] & (1u << (keycode % 8)); }
constexpr uint8_t keycodeA = 30 + 8;

// The client asked for one press: a key it holds is pressed once, however long, until it goes up
// or the session ends; a press it repeats is a press again. The server's repeat of that key
// works again afterwards.
TEST_F(XTestInputTest, AHeldKeyDoesNotRepeat) {
  const auto before = autoRepeats();
  ASSERT_TRUE(repeats(keycodeA));
  LHTest::KeyReader reader;
  injector->key(0x38, true, Modifiers::shift);
  injector->key(0x00, true, Modifiers::shift);
  injector->buttonAt(0, true, 0.5f, 0.5f);
  ASSERT_TRUE(reader.waitFor(1));
  EXPECT_FALSE(repeats(keycodeA)) << "its repeat is off while it is held";
  // The server's repeat delay (660 ms on Xvfb) passes with no further press.
  EXPECT_FALSE(reader.waitFor(2, std::chrono::milliseconds(1500)));
  injector->key(0x00, true, Modifiers::shift);  // the client's own repeat
  ASSERT_TRUE(reader.waitFor(2));
  injector->releaseAll();
  EXPECT_TRUE(LHTest::waitUntil([&] { return window->keysHeld() == 0; }));
  for (const auto& keys : {reader.toolkit(), reader.xev()}) {
    ASSERT_EQ(keys.size(), 2u);
    EXPECT_EQ(keys[0].ch, U'A');
    EXPECT_EQ(keys[1].ch, U'A');
  }
  EXPECT_EQ(autoRepeats(), before);

  // A key the client holds and lets go of on its own.
  injector->key(0x00, true, 0);
  EXPECT_FALSE(repeats(keycodeA));
  injector->key(0x00, false, 0);
  EXPECT_EQ(autoRepeats(), before);

  // Held by another XTest client, the key repeats as the server's settings say.
  auto x = X11Connection::open();
  xcb_test_fake_input(x->get(), XCB_KEY_PRESS, keycodeA, XCB_CURRENT_TIME, XCB_NONE, 0, 0, 0);
  xcb_flush(x->get());
  EXPECT_TRUE(reader.waitFor(5, std::chrono::seconds(10))) << "no repeat after the session";
  xcb_test_fake_input(x->get(), XCB_KEY_RELEASE, keycodeA, XCB_CURRENT_TIME, XCB_NONE, 0, 0, 0);
  free(xcb_get_input_focus_reply(x->get(), xcb_get_input_focus(x->get()), nullptr));
}

// A host killed while the client held a key leaves that key's repeat off; the next one switches
// it back on as it starts.
TEST_F(XTestInputTest, RepeatLeftOffByAnEndedRunIsGivenBackAtStart) {
  const auto before = autoRepeats();
  pid_t child = fork();
  if (child == 0) {
    auto other = XTestInputSink::open();
    other->key(30, true, 0);
    other->typeText(U"");  // its round trip: the server has handled the rest
    other.release();  // no destructor: gone as if killed
    _exit(0);
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  EXPECT_FALSE(repeats(keycodeA));
  auto x = X11Connection::open();
  xcb_test_fake_input(x->get(), XCB_KEY_RELEASE, keycodeA, XCB_CURRENT_TIME, XCB_NONE, 0, 0, 0);
  free(xcb_get_input_focus_reply(x->get(), xcb_get_input_focus(x->get()), nullptr));
  auto next = XTestInputSink::open();
  EXPECT_EQ(autoRepeats(), before);
}

// The keycodes down at the server and whether the first three buttons are.
std::pair<std::set<uint8_t>, uint16_t> downAtServer() {
  auto x = X11Connection::open();
  std::set<uint8_t> keys;
  auto map = xcb_query_keymap_reply(x->get(), xcb_query_keymap(x->get()), nullptr);
  for (int kc = 0; kc < 256; ++kc)
    if (map->keys[kc / 8] & (1u << (kc % 8))) keys.insert(uint8_t(kc));
  free(map);
  auto pointer = xcb_query_pointer_reply(x->get(), xcb_query_pointer(x->get(), x->root()), nullptr);
  uint16_t buttons = pointer->mask & (XCB_BUTTON_MASK_1 | XCB_BUTTON_MASK_2 | XCB_BUTTON_MASK_3);
  free(pointer);
  return {keys, buttons};
}

// A run killed while its client held Shift, a letter and the left button (the test's own
// connection keeps the server from resetting): the next run lets go of those, and not of a key
// someone else holds. On an X server of its own: any host starting on the shared one would let
// go of them first.
TEST_F(XTestInputTest, WhatAKilledRunHeldIsLetGoOfAtTheNextStart) {
  LHTest::PrivateX server;
  ASSERT_FALSE(server.display().empty());
  LHTest::ScopedEnv display("DISPLAY", server.display());
  const uint8_t keycodeB = 48 + 8, keycodeShift = 42 + 8;
  auto x = X11Connection::open();
  xcb_test_fake_input(x->get(), XCB_KEY_PRESS, keycodeB, XCB_CURRENT_TIME, XCB_NONE, 0, 0, 0);
  free(xcb_get_input_focus_reply(x->get(), xcb_get_input_focus(x->get()), nullptr));
  pid_t child = fork();
  if (child == 0) {
    auto other = XTestInputSink::open();
    other->key(30, true, InputSink::shift);
    other->button(0, true, 10, 10, 1);
    other.release();  // no destructor: gone as if killed
    _exit(0);
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  const std::set<uint8_t> held{keycodeShift, keycodeA, keycodeB};
  ASSERT_TRUE(LHTest::waitUntil([&] { return downAtServer() == std::pair{held, uint16_t(XCB_BUTTON_MASK_1)}; }))
      << downAtServer().first.size() << " keys down";

  auto next = XTestInputSink::open();
  auto [keysAfter, buttonsAfter] = downAtServer();
  EXPECT_EQ(keysAfter, std::set<uint8_t>{keycodeB});
  EXPECT_EQ(buttonsAfter, 0);
  xcb_test_fake_input(x->get(), XCB_KEY_RELEASE, keycodeB, XCB_CURRENT_TIME, XCB_NONE, 0, 0, 0);
  free(xcb_get_input_focus_reply(x->get(), xcb_get_input_focus(x->get()), nullptr));
}

// Whatever the X server's Num Lock says, and with Shift held, each keypad key types what its cap
// says, read back by xev and an xkbcommon client.
TEST_F(XTestInputTest, KeypadKeysTypeTheirCaps) {
  struct NumLock {
    explicit NumLock(bool on) { set(on); }
    ~NumLock() { set(false); }
    static void set(bool on) {
      auto x = X11Connection::open();
      xcb_xkb_use_extension_reply_t* use =
          xcb_xkb_use_extension_reply(x->get(), xcb_xkb_use_extension(x->get(), 1, 0), nullptr);
      free(use);
      xcb_xkb_latch_lock_state(x->get(), XCB_XKB_ID_USE_CORE_KBD, XCB_MOD_MASK_2, on ? XCB_MOD_MASK_2 : 0, 0, 0, 0, 0,
                               0);
      free(xcb_get_input_focus_reply(x->get(), xcb_get_input_focus(x->get()), nullptr));
    }
  };
  const std::pair<uint16_t, uint32_t> keys[] = {
      {0x52, 0xffb0}, {0x53, 0xffb1}, {0x54, 0xffb2}, {0x55, 0xffb3}, {0x56, 0xffb4}, {0x57, 0xffb5},
      {0x58, 0xffb6}, {0x59, 0xffb7}, {0x5B, 0xffb8}, {0x5C, 0xffb9}, {0x41, 0xffae}, {0x43, 0xffaa},
      {0x45, 0xffab}, {0x4E, 0xffad}, {0x4B, 0xffaf}, {0x4C, 0xff8d}, {0x51, 0xffbd},
  };
  for (bool numLock : {false, true}) {
    for (uint32_t modifiers : {0u, uint32_t(Modifiers::shift)}) {
      SCOPED_TRACE(std::string(numLock ? "Num Lock on" : "Num Lock off") + (modifiers ? ", Shift" : ""));
      NumLock lock(numLock);
      LHTest::KeyReader reader;
      for (auto [code, keysym] : keys) tapKey(code, modifiers);
      injector->key(0x38, false, 0);
      ASSERT_TRUE(reader.waitFor(std::size(keys)));
      for (const auto& read : {reader.toolkit(), reader.xev()}) {
        std::vector<uint32_t> got, expected;
        for (const auto& k : read) got.push_back(k.keysym);
        for (auto [code, keysym] : keys) expected.push_back(keysym);
        EXPECT_EQ(got, expected);
      }
    }
  }
  EXPECT_TRUE(LHTest::waitUntil([&] { return window->keysHeld() == 0; }));
}

TEST_F(XTestInputTest, BadInputLeavesNothingStuck) {
  for (uint16_t code : {0x3F, 0x7F, 0x200, 0xFFFF}) injector->key(code, true, 0xFFFFFFFF);
  injector->button(3, true);
  injector->button(200, true);
  injector->scroll(std::numeric_limits<float>::quiet_NaN(), 1);
  injector->typeUnicode("");
  injector->typeText("");
  window.reset();  // a listening window only slows the server down here
  injector->typeUnicode(std::string(1 << 20, 'b'));
  window = std::make_unique<TestWindow>();
  // Modifiers asked for by the unknown codes are not pressed either: nothing was posted at all.
  EXPECT_TRUE(LHTest::waitUntil([&] { return window->keysHeld() == 0; }));
  auto r = xcb_query_pointer_reply(window->x->get(), xcb_query_pointer(window->x->get(), window->x->root()), nullptr);
  EXPECT_EQ(r->mask & (XCB_BUTTON_MASK_1 | XCB_BUTTON_MASK_2 | XCB_BUTTON_MASK_3), 0);
  free(r);
}

TEST(XTestInputSinkDisplays, TheMainDisplayCoversTheScreen) {
  if (LHTest::env("DISPLAY").empty()) GTEST_SKIP() << "no X server";
  auto sink = XTestInputSink::open();
  ASSERT_TRUE(sink);
  auto rect = sink->displayBounds(sink->mainDisplay());
  ASSERT_TRUE(rect);
  auto x = X11Connection::open();
  EXPECT_EQ(rect->width, x->screen()->width_in_pixels);
  EXPECT_EQ(rect->height, x->screen()->height_in_pixels);
  EXPECT_FALSE(sink->displayBounds(0xdeadbeef));
  EXPECT_GT(sink->spareKeycodes(), 0u);
}

}  // namespace

namespace {

TEST_F(XTestInputTest, FollowsTheChosenMonitorAndRandRChanges) {
  // A second monitor on the right half, added after the sink was made.
  struct Monitor {
    Monitor() { ok = LHTest::run("xrandr --setmonitor lhright 640/100x400/100+640+0 none").has_value(); }
    ~Monitor() { LHTest::run("xrandr --delmonitor lhright"); }
    bool ok;
  } monitor;
  ASSERT_TRUE(monitor.ok);
  auto atom = xcb_intern_atom_reply(window->x->get(), xcb_intern_atom(window->x->get(), 1, 7, "lhright"), nullptr);
  ASSERT_TRUE(atom && atom->atom);
  uint32_t id = atom->atom;
  free(atom);
  ASSERT_TRUE(LHTest::waitUntil([&] { return sink->displayBounds(id).has_value(); }));
  injector->displayID = id;
  injector->move(1, 1);
  EXPECT_TRUE(LHTest::waitUntil([&] { return window->pointer() == std::pair{1279, 399}; }));
  injector->move(0, 0.5);
  EXPECT_TRUE(LHTest::waitUntil([&] { return window->pointer() == std::pair{640, 200}; }));
}

}  // namespace
