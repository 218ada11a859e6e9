/*
 * Tests InputInjector, which turns the client's normalised pointer positions, buttons, scrolls,
 * key codes and text into calls on an InputSink. A FakeInputSink records each call. sink->take()
 * hands over the calls recorded so far and clears them, so each check sees only the calls made
 * since the last take. A FakeClock drives click counting, which depends on time and distance
 * between presses. The tests cover display mapping, rejection of values that are not finite or are
 * out of range, tracking of held buttons, the remapping of the command modifier, and breaking text
 * into key presses or runs of sixteen UTF-16 units.
 */
#include "session/InputInjector.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "fakes/FakeClock.h"
#include "fakes/FakeInputSink.h"

using namespace LH;
using LHTest::FakeInputSink;
using Call = FakeInputSink::Call;

namespace {


// With no display chosen, points map onto the fake sink's main display. The expected values below
// show that display as 1920 by 1080 at the origin.
class InputInjectorTest : public ::testing::Test {
 protected:
  std::shared_ptr<FakeInputSink> sink = std::make_shared<FakeInputSink>();
  LHTest::FakeClock clock{1000};
  InputInjector injector{sink, clock};

  // Takes every recorded call and keeps only the click state of button calls, in the order they
  // were posted.
  std::vector<int64_t> clickStates() {
    std::vector<int64_t> out;
    for (auto& c : sink->take())
      if (c.kind == Call::Button) out.push_back(c.clickState);
    return out;
  }
};

constexpr float nan = std::numeric_limits<float>::quiet_NaN();
constexpr float inf = std::numeric_limits<float>::infinity();

TEST_F(InputInjectorTest, MapsNormalisedPointsOntoTheDisplay) {
  struct Case {
    float x, y;
    double ex, ey;
  } cases[] = {{0, 0, 0, 0}, {1, 1, 1919, 1079}, {0.5, 0.5, 959.5, 539.5}, {-3, 7, 0, 1079}};
  for (auto c : cases) {
    auto p = injector.mapPoint(c.x, c.y);
    ASSERT_TRUE(p);
    EXPECT_DOUBLE_EQ(p->x, c.ex) << c.x;
    EXPECT_DOUBLE_EQ(p->y, c.ey) << c.y;
  }
}

TEST_F(InputInjectorTest, MapsOntoTheChosenDisplayAndFallsBackToTheMainOne) {
  // The display has id 7, origin (1920, -200) and size 1280 by 800. x = 1 gives 1920 + 1279 =
  // 3199, and y = 0 gives -200.
  sink->displays[7] = {1920, -200, 1280, 800};
  injector.displayID = 7;
  auto p = injector.mapPoint(1, 0);
  EXPECT_DOUBLE_EQ(p->x, 3199);
  EXPECT_DOUBLE_EQ(p->y, -200);
  // An id with no display falls back to the main one.
  injector.displayID = 99;  // unplugged
  EXPECT_DOUBLE_EQ(injector.mapPoint(1, 1)->x, 1919);
}

TEST_F(InputInjectorTest, IgnoresCoordinatesThatAreNotFinite) {
  injector.move(0.5, 0.5);
  sink->take();
  // Each non-finite pair maps to nothing, and move posts nothing for it.
  for (auto [x, y] : {std::pair{nan, 0.5f}, {0.5f, inf}, {-inf, -inf}}) {
    EXPECT_FALSE(injector.mapPoint(x, y));
    injector.move(x, y);
  }
  EXPECT_TRUE(sink->calls.empty());
  // A button with bad coordinates still goes down and up where the pointer is, so nothing sticks.
  injector.buttonAt(0, true, nan, 0);
  injector.buttonAt(0, false, inf, 0);
  auto calls = sink->take();
  ASSERT_EQ(calls.size(), 2u);
  // The down and the up both post at the pointer left by the earlier move (959.5), so the button
  // does not stay held.
  EXPECT_DOUBLE_EQ(calls[1].x, 959.5);
  EXPECT_TRUE(injector.buttonsDown().empty());
}

TEST_F(InputInjectorTest, CountsClicksAcrossButtonsUpToThree) {
  // Four clicks 0.2 apart; the second uses button 1. The count carries across buttons and stops at
  // three. Each click posts a down and an up with the same state, which gives eight values.
  for (int i = 0; i < 4; ++i) {
    injector.button(i == 1 ? 1 : 0, true);
    injector.button(i == 1 ? 1 : 0, false);
    clock.t += 0.2;
  }
  EXPECT_EQ(clickStates(), (std::vector<int64_t>{1, 1, 2, 2, 3, 3, 3, 3}));
}

TEST_F(InputInjectorTest, StartsAgainAfterTheIntervalOrTheDistance) {
  // Chosen so that the sum 0.9 - 0.5 is exactly 0.4 and the bound test is not blurred by rounding.
  clock.t = 0.5;  // 0.9 - 0.5 is exactly 0.4 in binary
  injector.button(0, true);
  clock.t += 0.4;
  // A press exactly one interval later counts as 1 again, so the interval is an exclusive bound.
  injector.button(0, true);  // exactly the interval later
  clock.t += 0.1;
  // Exactly 8 away also starts anew. The next press, only 7.9 further on and 0.1 later, counts as
  // 2.
  injector.position.x += 8;  // exactly the distance away
  injector.button(0, true);
  clock.t += 0.1;
  injector.position.x += 7.9;
  injector.button(0, true);
  EXPECT_EQ(clickStates(), (std::vector<int64_t>{1, 1, 1, 2}));
}

TEST_F(InputInjectorTest, DragsFollowTheHeldButtons) {
  struct Case {
    std::vector<uint8_t> held;
    InputSink::Motion motion;
  } cases[] = {{{}, InputSink::Motion::moved},
               {{0, 1}, InputSink::Motion::leftDragged},
               {{1}, InputSink::Motion::rightDragged},
               {{2}, InputSink::Motion::moved}};
  for (auto& c : cases) {
    for (auto b : c.held) injector.button(b, true);
    sink->take();
    injector.move(0.25, 0.75);
    auto calls = sink->take();
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0].motion, c.motion);
    EXPECT_DOUBLE_EQ(calls[0].x, 479.75);
    // Releases the buttons this case held, so the next case starts with none down.
    for (auto b : c.held) injector.button(b, false);
  }
}

TEST_F(InputInjectorTest, ButtonsOutsideTheTableChangeNothing) {
  // Buttons 3 and 255 are outside the table: nothing is posted, nothing is held, and the click
  // count stays 0.
  injector.button(3, true);
  injector.button(255, false);
  EXPECT_TRUE(sink->calls.empty());
  EXPECT_TRUE(injector.buttonsDown().empty());
  EXPECT_EQ(injector.clickCount(), 0);
}

TEST_F(InputInjectorTest, ReleasingAButtonNotHeldStillPostsIt) {
  // The up is posted even though the injector does not track button 1 as held.
  injector.button(1, false);
  auto calls = sink->take();
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].button, 1);
  EXPECT_FALSE(calls[0].down);
}

TEST_F(InputInjectorTest, ReleaseAllReleasesButtonsAndHeldKeysOnce) {
  injector.move(0.5, 0);
  injector.button(0, true);
  injector.button(2, true);
  sink->take();
  // releaseAll posts an up for each held button in order, at the pointer's position (959.5 from
  // the move to 0.5, 0). It then makes one Release call for the sink's keys.
  injector.releaseAll();
  auto calls = sink->take();
  ASSERT_EQ(calls.size(), 3u);
  EXPECT_EQ(calls[0].button, 0);
  EXPECT_EQ(calls[1].button, 2);
  for (int i = 0; i < 2; ++i) {
    EXPECT_FALSE(calls[i].down);
    EXPECT_DOUBLE_EQ(calls[i].x, 959.5);
  }
  EXPECT_EQ(calls[2].kind, Call::Release);
  EXPECT_TRUE(injector.buttonsDown().empty());
  // A second releaseAll finds no buttons held, so only the Release call is posted.
  injector.releaseAll();
  calls = sink->take();
  ASSERT_EQ(calls.size(), 1u);  // no button again; the sink has nothing left to release
  EXPECT_EQ(calls[0].kind, Call::Release);
}

TEST_F(InputInjectorTest, RoundsScrollHalvesAwayFromZero) {
  struct Case {
    float dx, dy;
    int32_t ex, ey;
  } cases[] = {{0.5, -0.5, 1, -1}, {1.4, -1.6, 1, -2}, {0.49, 0, 0, 0}, {-2147483648.f, 3, INT32_MIN, 3}};
  for (auto c : cases) {
    injector.scroll(c.dx, c.dy);
    auto calls = sink->take();
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0].dx, c.ex);
    EXPECT_EQ(calls[0].dy, c.ey);
  }
}

TEST_F(InputInjectorTest, DropsScrollThatNoWheelEventCanCarry) {
  // A value outside the int32 range, like 3e9, drops the whole event rather than being clamped.
  // NaN and infinity on either axis are dropped too.
  for (auto [dx, dy] : {std::pair{nan, 1.f}, {1.f, inf}, {3e9f, 0.f}, {0.f, -3e9f}}) injector.scroll(dx, dy);
  EXPECT_TRUE(sink->calls.empty());
}

TEST_F(InputInjectorTest, KeysGoToTheirPositionWithExactlyTheMessagesModifiers) {
  struct Case {
    uint16_t code;
    uint32_t modifiers;
    uint16_t evdev;
    uint32_t held;
  } cases[] = {
      {0x00, 0, 30, 0},                                               // a
      {0x08, 2 | 8, 46, InputSink::control},                          // c with control and command
      {0x24, 1, 28, InputSink::shift},                                // Return
      {0x7E, 4, 103, InputSink::alt},                                 // up arrow
      {0x7A, 0xFFF0, 59, 0},                                          // F1, unknown bits only
      {0x52, 0xFFFF, 82, InputSink::shift | InputSink::control | InputSink::alt},
  };
  // Going by the cases, bit 1 gives shift, 2 gives control, 4 gives alt, and 8 adds control rather
  // than meta. Bits above these are ignored, as 0xFFF0 and 0xFFFF show.
  for (auto c : cases) {
    injector.key(c.code, true, c.modifiers);
    auto calls = sink->take();
    ASSERT_EQ(calls.size(), 1u) << c.code;
    EXPECT_EQ(calls[0].code, c.evdev) << c.code;
    EXPECT_EQ(calls[0].modifiers, c.held) << c.code;
    EXPECT_TRUE(calls[0].down);
  }
  // flags ignores bits it does not know: with only the low four bits cleared, it returns 0.
  EXPECT_EQ(InputInjector::flags(2 | 8), 0x140000u);
  EXPECT_EQ(InputInjector::flags(0xFFFFFFF0), 0u);
}

// What reaches the desktop for the client's command key, event by event: "key EVDEV +/-" with the
// modifiers held (S shift, C control, A alt, M meta), "mods", "button", "wheel", "text".
TEST_F(InputInjectorTest, CommandIsControlForShortcutsAndSuperAlone) {
  // Defaults let the button, scroll and text steps be written with only the kind and, for a
  // button, its code and direction.
  struct Step {
    char kind;  // k key, b button, s scroll, t text
    uint16_t code = 0;
    bool down = false;
    uint32_t modifiers = 0;
  };
  auto k = [](uint16_t code, bool down, uint32_t modifiers) { return Step{'k', code, down, modifiers}; };
  struct Case {
    const char* name;
    std::vector<Step> steps;
    std::vector<std::string> posted;
  } cases[] = {
      {"command-C",
       {k(0x37, true, 8), k(0x08, true, 8), k(0x08, false, 8), k(0x37, false, 0)},
       {"key 46 + C", "key 46 - C", "mods"}},
      {"command alone", {k(0x37, true, 8), k(0x37, false, 0)}, {"key 125 +", "key 125 -"}},
      {"right command alone", {k(0x36, true, 8), k(0x36, false, 0)}, {"key 126 +", "key 126 -"}},
      {"command-shift-Z",
       {k(0x37, true, 8), k(0x38, true, 9), k(0x06, true, 9), k(0x06, false, 9), k(0x38, false, 8), k(0x37, false, 0)},
       {"key 42 + S", "key 44 + SC", "key 44 - SC", "key 42 - C", "mods"}},
      {"command and shift alone",
       {k(0x37, true, 8), k(0x38, true, 9), k(0x38, false, 8), k(0x37, false, 0)},
       {"key 42 + S", "key 42 -", "key 125 +", "key 125 -"}},
      {"control-C stays control",
       {k(0x3B, true, 2), k(0x08, true, 2), k(0x08, false, 2), k(0x3B, false, 0)},
       {"key 29 + C", "key 46 + C", "key 46 - C", "key 29 -"}},
      {"command flag without the command key", {k(0x08, true, 8), k(0x08, false, 0)}, {"key 46 + C", "key 46 -"}},
      {"command-click",
       {k(0x37, true, 8), {'b', 0, true}, {'b', 0, false}, k(0x37, false, 0)},
       {"mods C", "button 0 +", "button 0 -", "mods"}},
      {"command-scroll", {k(0x37, true, 8), {'s'}, k(0x37, false, 0)}, {"mods C", "wheel", "mods"}},
      {"text while command is down", {k(0x37, true, 8), {'t'}, k(0x37, false, 0)}, {"text"}},
      {"command-C, text, command-V",
       {k(0x37, true, 8), k(0x08, true, 8), k(0x08, false, 8), {'t'}, k(0x09, true, 8), k(0x09, false, 8),
        k(0x37, false, 0)},
       {"key 46 + C", "key 46 - C", "mods", "text", "key 47 + C", "key 47 - C", "mods"}},
  };
  // Builds the modifier letters in S, C, A, M order, then one line per kind of call. Any other
  // kind is described as "release".
  auto describe = [](const Call& c) {
    std::string held;
    for (auto [bit, letter] : {std::pair{InputSink::shift, 'S'}, {InputSink::control, 'C'}, {InputSink::alt, 'A'},
                               {InputSink::meta, 'M'}})
      if (c.modifiers & bit) held += letter;
    switch (c.kind) {
      case Call::Key: return "key " + std::to_string(c.code) + (c.down ? " +" : " -") + (held.empty() ? "" : " " + held);
      case Call::Modifiers: return "mods" + (held.empty() ? "" : " " + held);
      case Call::Button: return "button " + std::to_string(c.button) + (c.down ? " +" : " -");
      case Call::Wheel: return std::string("wheel");
      case Call::Text: return std::string("text");
      default: return std::string("release");
    }
  };
  // Replays the steps and compares the posted lines. The sink must hold no modifiers at the end of
  // every case.
  for (const auto& c : cases) {
    for (const auto& s : c.steps) {
      if (s.kind == 'k') injector.key(s.code, s.down, s.modifiers);
      if (s.kind == 'b') injector.button(s.code, s.down);
      if (s.kind == 's') injector.scroll(0, -40);
      if (s.kind == 't') injector.typeUnicode("x");
    }
    std::vector<std::string> posted;
    for (const auto& call : sink->take()) posted.push_back(describe(call));
    EXPECT_EQ(posted, c.posted) << c.name;
    EXPECT_EQ(sink->held, 0u) << c.name;
    // Moves the clock past any click interval, so clicks in one case do not count toward the next.
    clock.advance(1);  // no double clicks across cases
  }
}

TEST_F(InputInjectorTest, UnknownKeyCodesPostNothing) {
  // Codes without an entry in the key table post nothing, even with a modifier set.
  for (uint16_t code : {0x3F, 0x42, 0x7F, 0x80, 0xFFFF}) injector.key(code, true, 1);
  EXPECT_TRUE(sink->calls.empty());
}

TEST_F(InputInjectorTest, EveryCodeOfTheLockedTypingTableHasAKey) {
  // Goes through printable ASCII. Any character that has a key code must also have an evdev code,
  // or locked typing would produce a key that cannot be posted.
  for (char32_t c = 0x20; c < 0x80; ++c) {
    auto code = InputInjector::keyCode(std::u32string(1, c));
    if (code) {
      EXPECT_TRUE(InputInjector::evdevCode(code->first)) << uint32_t(c);
    }
  }
}

TEST_F(InputInjectorTest, KeyCodeForCharacters) {
  struct Case {
    std::u32string character;
    std::optional<std::pair<uint16_t, bool>> code;
  } cases[] = {{U"a", {{0, false}}},  {U"Z", {{6, true}}},  {U"0", {{29, false}}}, {U"9", {{25, false}}},
               {U" ", {{49, false}}}, {U"é", std::nullopt}, {U"!", std::nullopt},  {U"e\u0301", std::nullopt},
               {U"", std::nullopt}};
  for (auto& c : cases) EXPECT_EQ(InputInjector::keyCode(c.character), c.code);
}

TEST_F(InputInjectorTest, TypesKeyByKeyWhileLocked) {
  // "A", "b", space and "9" each post a down and an up (8 calls). The three characters without a
  // key then follow as one text call each, giving 11 calls.
  injector.typeText("Ab 9é😀e\u0301");
  auto calls = sink->take();
  struct Expected {
    uint16_t evdev;
    uint32_t modifiers;
  } keys[] = {{30, InputSink::shift}, {48, 0}, {57, 0}, {10, 0}};
  ASSERT_EQ(calls.size(), 11u);
  for (int i = 0; i < 4; ++i) {
    for (int j = 0; j < 2; ++j) {
      auto& c = calls[i * 2 + j];
      EXPECT_EQ(c.kind, Call::Key);
      EXPECT_EQ(c.code, keys[i].evdev);
      EXPECT_EQ(c.modifiers, keys[i].modifiers);
      EXPECT_EQ(c.down, j == 0);
    }
  }
  EXPECT_EQ(calls[8].text, U"é");
  EXPECT_EQ(calls[9].text, U"😀");
  EXPECT_EQ(calls[10].text, U"e\u0301");  // one character: one run
}

// Text carries no modifier flags, whatever a shortcut before it left held; the next key event sets
// its own again.
TEST_F(InputInjectorTest, TextIsTypedWithTheModifiersCleared) {
  struct Key {
    uint16_t code;
    bool down;
    uint32_t modifiers;
  };
  struct Case {
    const char* name;
    std::vector<Key> before;
    bool locked;
    std::string text;
    uint32_t heldAfterText;
  } cases[] = {
      {"command-V then text", {{0x37, true, 8}, {0x09, true, 8}, {0x09, false, 8}}, false, "x", 0},
      {"shift and option held", {{0x38, true, 1}, {0x3A, true, 1 | 4}}, false, "é😀", 0},
      {"control-C, command still down", {{0x08, true, 2 | 8}, {0x08, false, 2 | 8}}, false, std::string(40, 'y'), 0},
      {"nothing held", {}, false, "z", 0},
      {"command held, locked: letters by key", {{0x37, true, 8}}, true, "aB", 0},
      {"command held, locked: a character without a key", {{0x37, true, 8}}, true, "é", 0},
  };
  // Each case posts its keys, then types either key by key or as text. Every text call must carry
  // no modifiers, and locked key presses may carry only shift.
  for (const auto& c : cases) {
    sink->take();
    for (const auto& k : c.before) injector.key(k.code, k.down, k.modifiers);
    if (c.locked) {
      injector.typeText(c.text);
    } else {
      injector.typeUnicode(c.text);
    }
    bool typedAnything = false;
    for (const auto& call : sink->take()) {
      if (call.kind == Call::Text) {
        typedAnything = true;
        EXPECT_EQ(call.modifiers, 0u) << c.name;
      }
      if (call.kind == Call::Key && c.locked) {
        typedAnything = true;
        EXPECT_EQ(call.modifiers & ~InputSink::shift, 0u) << c.name;
      }
    }
    EXPECT_TRUE(typedAnything) << c.name;
    EXPECT_EQ(sink->held, c.heldAfterText) << c.name;
    // The client's next shortcut holds its modifier again.
    injector.key(0x08, true, 8);
    EXPECT_EQ(sink->held, InputSink::control) << c.name;
    injector.key(0x08, false, 0);
  }
}

TEST_F(InputInjectorTest, TypesUnicodeInRunsOfSixteenUnits) {
  injector.typeUnicode(std::string(40, 'x'));
  auto calls = sink->take();
  // 40 single-unit characters split into runs of 16, 16 and 8.
  ASSERT_EQ(calls.size(), 3u);
  EXPECT_EQ(calls[0].text.size(), 16u);
  EXPECT_EQ(calls[1].text.size(), 16u);
  EXPECT_EQ(calls[2].text.size(), 8u);
}

TEST_F(InputInjectorTest, NeverCutsASurrogatePair) {
  // 15 units, then an emoji of two units: the emoji starts the next run.
  auto runs = InputInjector::unicodeRuns(std::u32string(15, U'a') + U"😀" + std::u32string(15, U'b'));
  ASSERT_EQ(runs.size(), 3u);
  EXPECT_EQ(runs[0], std::u32string(15, U'a'));
  EXPECT_EQ(runs[1], U"😀" + std::u32string(14, U'b'));
  EXPECT_EQ(runs[2], U"b");
  // Nine emoji are 18 UTF-16 units: eight emoji fill a 16-unit run, and the ninth starts a new
  // one.
  auto emoji = InputInjector::unicodeRuns(std::u32string(9, U'😀'));
  ASSERT_EQ(emoji.size(), 2u);
  EXPECT_EQ(emoji[0].size(), 8u);
  EXPECT_EQ(emoji[1].size(), 1u);
}

TEST_F(InputInjectorTest, EmptyAndHugeTexts) {
  injector.typeUnicode("");
  injector.typeText("");
  EXPECT_TRUE(sink->calls.empty());
  std::string big(1 << 20, 'a');
  injector.typeUnicode(big);
  // 1,048,576 one-unit characters in runs of 16 give 65,536 text calls. Typing them key by key
  // posts a down and an up each, which is 2 × 2^20 calls.
  EXPECT_EQ(sink->take().size(), size_t(1 << 20) / 16);
  injector.typeText(big);
  EXPECT_EQ(sink->take().size(), size_t(2) << 20);
  injector.typeUnicode("\xff\xfe");  // invalid UTF-8 becomes replacement characters
  auto calls = sink->take();
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].text, U"\uFFFD\uFFFD");
}

TEST(InputInjectorWithoutSink, KeepsStateAndPostsNothing) {
  // With no sink, calls post nothing, but the held buttons are still tracked and releaseAll still
  // clears them.
  InputInjector injector(nullptr);
  injector.move(0.5, 0.5);
  injector.button(0, true);
  injector.key(0, true, 1);
  injector.typeText("a");
  EXPECT_EQ(injector.buttonsDown().size(), 1u);
  injector.releaseAll();
  EXPECT_TRUE(injector.buttonsDown().empty());
}

}  // namespace
