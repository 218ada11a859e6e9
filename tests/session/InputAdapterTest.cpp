// The input port's queue: long texts go in pieces, the backlog is bounded, and the end of a
// session drops what is still waiting and lets go of held keys before the next session's input.
#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>

#include "app/SessionAdapters.h"
#include "base/Log.h"
#include "base/Unicode.h"
#include "fakes/FakeInputSink.h"
#include "support/TestSupport.h"

using namespace LH;
using namespace LHTest;

namespace {

// Once armed, holds the next typed run or key until let go, so a test can act while typing is
// under way.
class HeldSink : public FakeInputSink {
 public:
  void typeText(std::u32string_view codePoints) override {
    hold();
    FakeInputSink::typeText(codePoints);
  }
  void key(uint16_t code, bool down, uint32_t modifiers) override {
    hold();
    FakeInputSink::key(code, down, modifiers);
  }
  void arm() {
    std::lock_guard lock(mutex);
    armed = true;
  }
  void waitEntered() {
    std::unique_lock lock(mutex);
    changed.wait(lock, [&] { return entered; });
  }
  void release() {
    std::lock_guard lock(mutex);
    released = true;
    changed.notify_all();
  }

 private:
  void hold() {
    std::unique_lock lock(mutex);
    if (!armed || entered) return;
    entered = true;
    changed.notify_all();
    changed.wait(lock, [&] { return released; });
  }
  std::mutex mutex;
  std::condition_variable changed;
  bool armed = false, entered = false, released = false;
};

class InputAdapterTest : public ::testing::Test {
 protected:
  void SetUp() override {
    Log::setFile(home.path() / "host.log");
    sink->arm();
  }
  void TearDown() override { sink->release(); }
  size_t typedUnits() {
    size_t n = 0;
    for (auto& c : sink->calls)
      if (c.kind == FakeInputSink::Call::Text) n += c.text.size();
    return n;
  }
  std::string log() {
    Log::flush();
    return readFile(home.path() / "host.log");
  }

  TempHome home;
  std::shared_ptr<HeldSink> sink = std::make_shared<HeldSink>();
  InputAdapter adapter{std::make_shared<InputInjector>(sink), sink};
};

TEST_F(InputAdapterTest, TheEndOfASessionDropsWaitingTextAndReleasesFirst) {
  struct Case {
    const char* what;
    void (InputAdapter::*type)(const std::string&);
  } cases[] = {{"unlocked", &InputAdapter::typeUnicode}, {"locked, key by key", &InputAdapter::typeText}};
  for (auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto held = std::make_shared<HeldSink>();
    InputAdapter a{std::make_shared<InputInjector>(held), held};
    a.key(56, true, 0);  // shift, held down
    a.flush();
    held->arm();
    (a.*c.type)(std::string(200 * 1024, 'q'));
    held->waitEntered();
    a.releaseAll();      // the session ends while the first piece is being typed
    a.move(0.5f, 0.5f);  // the next session's first input
    held->release();
    a.flush();
    auto calls = held->take();
    size_t typed = 0, releaseAt = 0, moveAt = 0;
    for (size_t i = 1; i < calls.size(); ++i) {
      if (calls[i].kind == FakeInputSink::Call::Text) typed += calls[i].text.size();
      if (calls[i].kind == FakeInputSink::Call::Key && calls[i].down) ++typed;
      if (calls[i].kind == FakeInputSink::Call::Release) releaseAt = i;
      if (calls[i].kind == FakeInputSink::Call::Move) moveAt = i;
    }
    EXPECT_GT(releaseAt, 0u);
    EXPECT_EQ(moveAt, releaseAt + 1) << "the release comes first, then the next session's input";
    EXPECT_GT(typed, 0u);
    EXPECT_LE(typed, InputAdapter::runsPerPiece * InputInjector::unicodeChunk) << "typed beyond the piece under way";
    EXPECT_EQ(a.pendingText(), 0u);
  }
}

TEST_F(InputAdapterTest, TextBeyondTheBacklogIsDroppedWithALogLine) {
  const size_t part = InputAdapter::maxPendingText / 8;
  adapter.typeUnicode(std::string(part, 'a'));
  sink->waitEntered();
  struct Step {
    size_t bytes;
    bool kept;
  } steps[] = {{5 * part, true}, {3 * part, false}, {4 * part, false}, {2 * part, true}};
  size_t kept = part;
  for (auto& s : steps) {
    adapter.typeUnicode(std::string(s.bytes, 'b'));
    if (s.kept) kept += s.bytes;
    EXPECT_EQ(adapter.pendingText(), kept) << s.bytes;
  }
  sink->release();
  adapter.flush();
  EXPECT_EQ(typedUnits(), kept);
  EXPECT_EQ(adapter.pendingText(), 0u);
  // Said once for the overflow, not once per text.
  auto text = log();
  size_t lines = 0;
  for (size_t at = text.find("入力待ちの文字が多すぎるため"); at != std::string::npos;
       at = text.find("入力待ちの文字が多すぎるため", at + 1))
    ++lines;
  EXPECT_EQ(lines, 1u) << text;
  // Room again once typed.
  adapter.typeUnicode(std::string(InputAdapter::maxPendingText, 'c'));
  adapter.flush();
  EXPECT_EQ(typedUnits(), kept + InputAdapter::maxPendingText);
}

// Cutting into pieces changes nothing of what is typed: the runs are those of the whole text.
TEST(InputPieces, PiecesTypeExactlyLikeTheWholeText) {
  std::string mixed;
  for (int i = 0; i < 400; ++i) mixed += "a日😀e\u0301🇯🇵";
  const std::string texts[] = {std::string(5000, 'x'), mixed, "short", std::string(1024, 'y')};
  for (auto& text : texts) {
    auto pieces = InputAdapter::unicodePieces(text);
    std::string joined;
    std::vector<std::u32string> runs;
    for (auto& p : pieces) {
      joined += p;
      for (auto& r : InputInjector::unicodeRuns(Unicode::decode(p))) runs.push_back(r);
    }
    EXPECT_EQ(joined, text);
    EXPECT_EQ(runs, InputInjector::unicodeRuns(Unicode::decode(text)));
    for (size_t i = 0; i + 1 < pieces.size(); ++i)
      EXPECT_EQ(InputInjector::unicodeRuns(Unicode::decode(pieces[i])).size(), InputAdapter::runsPerPiece);

    auto characters = InputAdapter::characterPieces(text);
    std::vector<std::string> fromPieces;
    joined.clear();
    for (auto& p : characters) {
      joined += p;
      for (auto& g : Unicode::graphemes(p)) fromPieces.push_back(g);
    }
    EXPECT_EQ(joined, text);
    EXPECT_EQ(fromPieces, Unicode::graphemes(text));
  }
}

}  // namespace
