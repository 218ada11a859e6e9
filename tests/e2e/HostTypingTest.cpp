// ctest-lock: logind
// ctest-lock: xserver
// ctest-lock: notify
// Text typed through the real host at real X clients: xev and a toolkit-style xkbcommon client
// both read every key press while the host binds and rebinds keys for characters the keymap lacks.
#include <gtest/gtest.h>
#include <xcb/xcb.h>

#include <algorithm>
#include <thread>

#include "base/Unicode.h"
#include "session/Messages.h"
#include "support/HostFixture.h"
#include "support/KeyReader.h"

using namespace LH;
using namespace LHTest;
using namespace std::chrono_literals;

namespace {

class HostTypingTest : public HostFixture {
 protected:
  void SetUp() override {
    if (env("LH_TEST_PEERS").empty() || env("DISPLAY").empty()) GTEST_SKIP() << "needs Xvfb (scripts/with-peers)";
    ASSERT_NO_FATAL_FAILURE(startHost());
    reader = std::make_unique<KeyReader>();
    ASSERT_TRUE(reader->hasXev()) << "xev did not start";
    ASSERT_NO_FATAL_FAILURE(startStreamingSession());
  }
  void key(uint16_t code, bool down, uint32_t modifiers) {
    session.client->send(MessageType::key, ByteWriter().u16(code).u8(down ? 1 : 0).u32(modifiers).data());
  }
  // Until both clients have read `count` presses; pings keep the session's watchdog content
  // meanwhile. False once nothing new has arrived for 20 s.
  bool waitTyped(size_t count) {
    size_t seen = 0;
    auto progress = std::chrono::steady_clock::now();
    while (true) {
      size_t toolkit = reader->toolkit().size(), xev = reader->xev().size();
      if (toolkit >= count && xev >= count) return true;
      if (toolkit + xev != seen) {
        seen = toolkit + xev;
        progress = std::chrono::steady_clock::now();
      } else if (std::chrono::steady_clock::now() - progress > 20s) {
        return false;
      }
      session.client->send(MessageType::ping, Bytes{});
      std::this_thread::sleep_for(500ms);
    }
  }

  // Keycodes that now carry a Unicode keysym (the default layout has none).
  static int keysBoundToText() {
    xcb_connection_t* c = xcb_connect(nullptr, nullptr);
    const xcb_setup_t* setup = xcb_get_setup(c);
    auto r = xcb_get_keyboard_mapping_reply(
        c, xcb_get_keyboard_mapping(c, setup->min_keycode, setup->max_keycode - setup->min_keycode + 1), nullptr);
    int n = 0;
    const xcb_keysym_t* syms = xcb_get_keyboard_mapping_keysyms(r);
    for (int kc = 0; kc <= setup->max_keycode - setup->min_keycode; ++kc)
      n += std::any_of(syms + kc * r->keysyms_per_keycode, syms + (kc + 1) * r->keysyms_per_keycode,
                       [](xcb_keysym_t k) { return k >= 0x01000100 && k <= 0x0110FFFF; });
    free(r);
    xcb_disconnect(c);
    return n;
  }

  std::unique_ptr<KeyReader> reader;
};

TEST_F(HostTypingTest, MixedTextArrivesExactAndInOrder) {
  const std::u32string text = mixedText(2000);
  // Several text messages of different lengths, as a phone sends what the user typed or pasted.
  size_t at = 0;
  for (size_t length : {1, 15, 16, 17, 250, 700}) {
    session.client->send(MessageType::text, Unicode::encode(text.substr(at, length)));
    at += length;
  }
  session.client->send(MessageType::text, Unicode::encode(text.substr(at)));
  ASSERT_TRUE(waitTyped(text.size())) << reader->toolkit().size() << " and " << reader->xev().size()
                                      << " of " << text.size() << " characters arrived";
  // Compared as UTF-8 so a failure prints readable text.
  EXPECT_EQ(Unicode::encode(KeyReader::text(reader->toolkit())), Unicode::encode(text)) << "toolkit client";
  EXPECT_EQ(Unicode::encode(KeyReader::text(reader->xev())), Unicode::encode(text)) << "xev";
  // The keys borrowed for the text get their symbols back when the client leaves.
  session.client->close();
  EXPECT_TRUE(waitUntil([] { return keysBoundToText() == 0; }, 10s)) << keysBoundToText() << " keys still bound";
}

TEST_F(HostTypingTest, TextAfterCommandVArrivesWithoutTheCommandKey) {
  key(0x37, true, Modifiers::command);  // command, then V with it
  key(0x09, true, Modifiers::command);
  key(0x09, false, Modifiers::command);
  session.client->send(MessageType::text, std::string_view("x"));
  key(0x37, false, 0);
  ASSERT_TRUE(waitTyped(2));
  for (const auto& keys : {reader->toolkit(), reader->xev()}) {
    ASSERT_EQ(keys.size(), 2u);
    EXPECT_EQ(keys[0].ch, U'v');
    EXPECT_TRUE(keys[0].state & XCB_MOD_MASK_4) << "command-V reached the desktop as Super-V";
    EXPECT_EQ(keys[1].ch, U'x');
    EXPECT_EQ(keys[1].state & (XCB_MOD_MASK_4 | XCB_MOD_MASK_SHIFT | XCB_MOD_MASK_CONTROL | XCB_MOD_MASK_1), 0)
        << "the text carried a modifier";
  }
}

}  // namespace
