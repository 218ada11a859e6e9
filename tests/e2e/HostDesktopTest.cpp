// ctest-lock: logind
// ctest-lock: xserver
// ctest-lock: notify
// The real host's input and clipboard reaching the shared X server, driven by the project's
// QUIC client.
#include <gtest/gtest.h>
#include <xcb/xcb.h>

#include <cmath>
#include <deque>

#include "support/HostFixture.h"
#include "wire/Messages.h"

using namespace LH;
using namespace LHTest;
using namespace std::chrono_literals;

namespace {

// A focused window over the whole screen that records the key and button presses it gets.
class TestWindow {
 public:
  TestWindow() {
    c = xcb_connect(nullptr, nullptr);
    screen = xcb_setup_roots_iterator(xcb_get_setup(c)).data;
    window = xcb_generate_id(c);
    uint32_t values[] = {1, XCB_EVENT_MASK_KEY_PRESS | XCB_EVENT_MASK_BUTTON_PRESS | XCB_EVENT_MASK_STRUCTURE_NOTIFY};
    xcb_create_window(c, XCB_COPY_FROM_PARENT, window, screen->root, 0, 0, screen->width_in_pixels,
                      screen->height_in_pixels, 0, XCB_WINDOW_CLASS_INPUT_OUTPUT, screen->root_visual,
                      XCB_CW_OVERRIDE_REDIRECT | XCB_CW_EVENT_MASK, values);
    xcb_map_window(c, window);
    xcb_flush(c);
    next(XCB_MAP_NOTIFY);
    xcb_set_input_focus(c, XCB_INPUT_FOCUS_POINTER_ROOT, window, XCB_CURRENT_TIME);
    free(xcb_get_input_focus_reply(c, xcb_get_input_focus(c), nullptr));
  }
  ~TestWindow() {
    for (auto* e : events) free(e);
    xcb_destroy_window(c, window);
    xcb_disconnect(c);
  }
  int width() const { return screen->width_in_pixels; }
  int height() const { return screen->height_in_pixels; }

  // The next event of that type (a copy; others before it are dropped), or nothing in time.
  std::optional<xcb_generic_event_t> next(uint8_t type, std::chrono::milliseconds timeout = 20s) {
    std::optional<xcb_generic_event_t> found;
    waitUntil(
        [&] {
          while (auto* e = xcb_poll_for_event(c)) events.push_back(e);
          while (!events.empty()) {
            auto* e = events.front();
            events.pop_front();
            if ((e->response_type & 0x7f) == type) found = *e;
            free(e);
            if (found) return true;
          }
          return false;
        },
        timeout, 5ms);
    return found;
  }
  // The keymap's symbol for a key press, read now (the host maps borrowed keycodes for text).
  uint32_t keysym(const xcb_key_press_event_t& e) {
    auto r = xcb_get_keyboard_mapping_reply(c, xcb_get_keyboard_mapping(c, e.detail, 1), nullptr);
    const xcb_keysym_t* syms = xcb_get_keyboard_mapping_keysyms(r);
    int column = (e.state & XCB_MOD_MASK_SHIFT) && r->keysyms_per_keycode > 1 ? 1 : 0;
    uint32_t k = syms[column] ? syms[column] : syms[0];
    free(r);
    return k;
  }

  xcb_connection_t* c = nullptr;
  xcb_screen_t* screen = nullptr;
  xcb_window_t window = 0;
  std::deque<xcb_generic_event_t*> events;
};

class HostDesktopTest : public HostFixture {
 protected:
  void SetUp() override {
    if (env("LH_TEST_PEERS").empty() || env("DISPLAY").empty()) GTEST_SKIP() << "needs Xvfb (scripts/with-peers)";
    // On the X server itself: the clipboard test needs the X clipboard.
    ASSERT_NO_FATAL_FAILURE(startHost(Json::object(), {"QT_QPA_PLATFORM=xcb"}));
    window = std::make_unique<TestWindow>();
    ASSERT_NO_FATAL_FAILURE(startStreamingSession());
  }
  std::pair<int, int> pointer() {
    auto out = run("xdotool getmouselocation");
    int x = -1, y = -1;
    if (out) std::sscanf(out->c_str(), "x:%d y:%d", &x, &y);
    return {x, y};
  }
  void send(MessageType type, const ByteWriter& w) { session.client->send(type, w.data()); }

  std::unique_ptr<TestWindow> window;
};

TEST_F(HostDesktopTest, PointerMovesAndClicksLand) {
  const int w = window->width(), h = window->height();
  struct Case {
    float x, y;
  } cases[] = {{0.25f, 0.5f}, {0.0f, 0.0f}, {1.0f, 1.0f}, {0.75f, 0.125f}};
  for (auto c : cases) {
    send(MessageType::pointerMove, ByteWriter().f32(c.x).f32(c.y));
    std::pair expected{int(std::lround((w - 1) * c.x)), int(std::lround((h - 1) * c.y))};
    EXPECT_TRUE(waitUntil([&] { return pointer() == expected; }, 20s, 20ms))
        << c.x << "," << c.y << " -> " << pointer().first << "," << pointer().second;
  }
  send(MessageType::pointerButton, ByteWriter().u8(uint8_t(MouseButton::right)).u8(1).f32(0.5f).f32(0.5f));
  send(MessageType::pointerButton, ByteWriter().u8(uint8_t(MouseButton::right)).u8(0).f32(0.5f).f32(0.5f));
  auto press = window->next(XCB_BUTTON_PRESS);
  ASSERT_TRUE(press);
  auto* b = reinterpret_cast<xcb_button_press_event_t*>(&*press);
  EXPECT_EQ(b->detail, 3);  // X's right button
  EXPECT_EQ(b->root_x, std::lround((w - 1) * 0.5));
}

TEST_F(HostDesktopTest, KeysAndTextArriveAsTheirSymbols) {
  // 0x00 is the A key; then text, typed by code point.
  send(MessageType::key, ByteWriter().u16(0x00).u8(1).u32(0));
  send(MessageType::key, ByteWriter().u16(0x00).u8(0).u32(0));
  session.client->send(MessageType::text, std::string_view("hé"));
  std::vector<uint32_t> keysyms;
  for (int i = 0; i < 3; ++i) {
    auto e = window->next(XCB_KEY_PRESS);
    ASSERT_TRUE(e) << "after " << keysyms.size() << " key presses";
    keysyms.push_back(window->keysym(*reinterpret_cast<xcb_key_press_event_t*>(&*e)));
  }
  EXPECT_EQ(keysyms, (std::vector<uint32_t>{'a', 'h', 0xe9}));
}

TEST_F(HostDesktopTest, ClipboardBothWays) {
  const std::string fromClient = "電話から e2e";
  session.client->send(MessageType::clipboard, fromClient);
  EXPECT_TRUE(waitUntil([&] { return run("timeout 5 xclip -o -selection clipboard") == fromClient; }, 20s, 50ms))
      << run("timeout 5 xclip -o -selection clipboard").value_or("(nothing)");

  TempDir dir;
  writeFile(dir / "text", "デスクトップから");
  Process owner({"xclip", "-i", "-selection", "clipboard", "-quiet", (dir / "text").string()});
  ASSERT_TRUE(waitUntil([&] { return run("timeout 5 xclip -o -selection clipboard") == "デスクトップから"; }, 20s, 50ms));
  // Qt learns of the new owner a moment later: ask until the answer is the new text.
  std::string answer;
  EXPECT_TRUE(waitUntil([&] {
    session.client->send(MessageType::clipboardRequest, Bytes{});
    auto frame = session.client->waitFor(MessageType::clipboard, 5s);
    answer = frame ? toString(frame->payload) : "";
    return answer == "デスクトップから";
  }, 30s, 100ms)) << answer;
}

}  // namespace
