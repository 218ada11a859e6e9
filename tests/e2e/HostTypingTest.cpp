// ctest-lock: logind
// ctest-lock: xserver
// ctest-lock: notify
// Text and keys typed through the real host at real X clients: xev and a toolkit-style
// xkbcommon client both read every key press while the host binds and rebinds keys for characters
// the keymap lacks; the client's shortcuts act on a Qt text field and the X clipboard.
#include <gtest/gtest.h>
#include <unistd.h>
#include <xcb/xcb.h>

#include <algorithm>
#include <filesystem>
#include <thread>

#include "base/Unicode.h"
#include "support/HostFixture.h"
#include "support/KeyReader.h"
#include "wire/Messages.h"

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

// The command key at the desktop, event by event as both clients read them: alone it is Super
// (the overview key); with V it is Control, the desktop's shortcut modifier; text after it
// carries no modifier.
TEST_F(HostTypingTest, CommandIsControlForShortcutsAndSuperAlone) {
  key(0x37, true, Modifiers::command);  // command alone
  key(0x37, false, 0);
  key(0x37, true, Modifiers::command);  // command, then V with it, then text
  key(0x09, true, Modifiers::command);
  key(0x09, false, Modifiers::command);
  session.client->send(MessageType::text, std::string_view("x"));
  key(0x37, false, 0);
  ASSERT_TRUE(waitTyped(2));
  // A release's state is the one before it, with its own modifier.
  const std::vector<std::string> expected = {"+Super_L", "-Super_L Super", "+Control_L", "+v C", "-v C",
                                             "-Control_L C", "+x", "-x"};
  auto describe = [](const std::vector<ReadKey>& events) {
    std::vector<std::string> out;
    for (const auto& e : events) {
      std::string name = e.keysym == 0xffeb ? "Super_L" : e.keysym == 0xffe3 ? "Control_L" : std::string(1, char(e.ch));
      if (e.state & XCB_MOD_MASK_CONTROL) name += " C";
      if (e.state & XCB_MOD_MASK_4) name += " Super";
      out.push_back((e.press ? "+" : "-") + name);
    }
    return out;
  };
  EXPECT_TRUE(waitUntil([&] { return describe(reader->xevEvents()).size() >= expected.size(); }, 10s));
  EXPECT_EQ(describe(reader->toolkitEvents()), expected) << "toolkit client";
  EXPECT_EQ(describe(reader->xevEvents()), expected) << "xev";
}

// Keypad keys type what their caps say; Num Lock is off on the test's X server.
TEST_F(HostTypingTest, KeypadDigitsAreDigits) {
  const std::pair<uint16_t, uint32_t> keys[] = {{0x52, 0xffb0}, {0x5C, 0xffb9}, {0x41, 0xffae}, {0x53, 0xffb1}};
  for (auto [code, keysym] : keys) {
    key(code, true, 0);
    key(code, false, 0);
  }
  ASSERT_TRUE(waitTyped(std::size(keys)));
  for (const auto& read : {reader->toolkit(), reader->xev()}) {
    std::vector<uint32_t> got, expected;
    for (const auto& k : read) got.push_back(k.keysym);
    for (auto [code, keysym] : keys) expected.push_back(keysym);
    EXPECT_EQ(got, expected);
  }
  EXPECT_EQ(Unicode::encode(KeyReader::text(reader->toolkit())), "09.1");
}

// The host's shortcuts at a desktop application: a Qt text field (the project's lh-text-edit)
// with the keyboard focus, the host itself on the X clipboard.
class HostShortcutTest : public HostFixture {
 protected:
  void SetUp() override {
    if (env("LH_TEST_PEERS").empty() || env("DISPLAY").empty()) GTEST_SKIP() << "needs Xvfb (scripts/with-peers)";
    char self[4096] = {};
    ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
    ASSERT_GT(n, 0);
    const auto tool = std::filesystem::path(std::string(self, size_t(n))).parent_path() / "lh-text-edit";
    ASSERT_TRUE(std::filesystem::exists(tool)) << tool << " is not built";
    ASSERT_NO_FATAL_FAILURE(startHost(Json::object(), {"QT_QPA_PLATFORM=xcb"}));
    ASSERT_NO_FATAL_FAILURE(startStreamingSession());
    output = dir / "text-edit.out";
    edit = std::make_unique<Process>(std::vector<std::string>{tool.string(), output.string(), original});
    ASSERT_TRUE(waitUntil([&] { return readFile(output).find("ready\n") != std::string::npos; }, 20s))
        << "the text field never had the focus";
  }
  // command, the key with it, command up: as the client sends a shortcut.
  void shortcut(uint16_t code) {
    auto send = [&](uint16_t c, bool down, uint32_t modifiers) {
      session.client->send(MessageType::key, ByteWriter().u16(c).u8(down ? 1 : 0).u32(modifiers).data());
    };
    send(0x37, true, Modifiers::command);
    send(code, true, Modifiers::command);
    send(code, false, Modifiers::command);
    send(0x37, false, 0);
  }
  // The field's text as it last reported it.
  std::string fieldText() {
    std::string all = readFile(output);
    size_t end = all.rfind('\n');
    if (end == std::string::npos) return "";
    size_t start = all.rfind('\n', end - 1);
    std::string line = all.substr(start == std::string::npos ? 0 : start + 1, end - (start == std::string::npos ? 0 : start + 1));
    return line == "ready" ? original : Json::parse(line).get<std::string>();
  }
  static std::optional<std::string> xclip() { return run("timeout 5 xclip -o -selection clipboard"); }

  const std::string original = "コピーする文字 copy me";
  TempDir dir;
  std::filesystem::path output;
  std::unique_ptr<Process> edit;
};

TEST_F(HostShortcutTest, CommandShortcutsSelectCopyCutPasteAndUndo) {
  shortcut(0x00);  // select all
  shortcut(0x08);  // copy
  EXPECT_TRUE(waitUntil([&] { return xclip() == original; }, 20s, 50ms)) << xclip().value_or("(nothing)");
  // The hand-over that follows a command-key press: the host sends what the copy put there.
  session.client->send(MessageType::clipboardRequest, Bytes{});
  auto copied = session.client->waitFor(MessageType::clipboard, 10s);
  ASSERT_TRUE(copied);
  EXPECT_EQ(toString(copied->payload), original);

  shortcut(0x07);  // cut
  EXPECT_TRUE(waitUntil([&] { return fieldText().empty(); }, 20s, 20ms)) << fieldText();
  shortcut(0x09);  // paste, twice
  shortcut(0x09);
  EXPECT_TRUE(waitUntil([&] { return fieldText() == original + original; }, 20s, 20ms)) << fieldText();
  shortcut(0x06);  // undo the second paste
  EXPECT_TRUE(waitUntil([&] { return fieldText() == original; }, 20s, 20ms)) << fieldText();
  EXPECT_EQ(xclip(), original);
}

}  // namespace
