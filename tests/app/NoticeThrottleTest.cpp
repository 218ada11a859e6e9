// Which failed attempts reach the desktop, kind by kind, with the clock in the test's hand.
#include <gtest/gtest.h>

#include "app/ConnectionHistory.h"
#include "base/Log.h"
#include "fakes/FakeClock.h"
#include "fakes/FakeNotifier.h"
#include "support/MainThreadFixture.h"
#include "support/TestSupport.h"

using namespace LH;
using Kind = ConnectionHistory::Kind;

namespace {

LHTest::TempHome gHome;

class NoticeThrottleTest : public LHTest::MainThreadFixture<> {
 protected:
  void SetUp() override {
    MainThreadFixture::SetUp();
    Log::setFile(dir / "host.log");
    history = main->queue().sync([&] { return std::make_shared<ConnectionHistory>(dir / "history.json", notifier, clock); });
  }
  void TearDown() override {
    history->flush();
    main->queue().sync([&] { history.reset(); });
    Log::flush();
    MainThreadFixture::TearDown();
  }
  void record(Kind kind, const std::string& device, int times = 1) {
    main->queue().sync([&] {
      for (int i = 0; i < times; ++i) {
        clock.t += 0.01;
        history->record(kind, device, "外から・198.51.100.7");
      }
    });
  }
  // Strangers' wrong codes, each under a name of its own, enough to spend the kind's budget.
  void strangersFlood(int count) {
    main->queue().sync([&] {
      for (int i = 0; i < count; ++i) {
        clock.t += 0.01;
        history->record(Kind::wrongCode, "名前" + std::to_string(i), "外から・198.51.100.7");
      }
    });
  }
  std::vector<Notifier::Notification> postedSince(size_t before) {
    auto all = notifier->posted();
    return {all.begin() + std::ptrdiff_t(before), all.end()};
  }

  LHTest::TempDir dir;
  std::shared_ptr<LHTest::FakeNotifier> notifier = std::make_shared<LHTest::FakeNotifier>();
  LHTest::FakeClock clock;
  std::shared_ptr<ConnectionHistory> history;
};

// After strangers spent the wrong-code budget within the interval, every other kind is still
// told; only more wrong codes wait, and the next wrong-code notice counts them.
TEST_F(NoticeThrottleTest, AFloodOfOneKindSilencesNoOther) {
  constexpr int flood = int(ConnectionHistory::maxFailureNotices) + 36;
  struct Case {
    Kind kind;
    const char* device;
    bool told;
    const char* title;
  } cases[] = {
      {Kind::wrongCode, "もう一人", false, nullptr},
      {Kind::revoked, "解除した iPad", true, "Lumenhaven: 解除した端末からの接続"},
      {Kind::locked, "名前3", true, "Lumenhaven: 受け付けを一時停止"},
      {Kind::lockedOut, "名前4", true, "Lumenhaven: 停止中の接続を拒否"},
      {Kind::badInvite, "名前5", true, "Lumenhaven: 無効な登録用コード"},
  };
  strangersFlood(flood);
  EXPECT_EQ(notifier->posted().size(), ConnectionHistory::maxFailureNotices);
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(ConnectionHistory::rawValue(c.kind)));
    const size_t before = notifier->posted().size();
    record(c.kind, c.device);
    auto posted = postedSince(before);
    ASSERT_EQ(posted.size(), c.told ? 1u : 0u);
    if (c.told) {
      EXPECT_EQ(posted[0].title, c.title);
      EXPECT_TRUE(posted[0].sound);
    }
  }
  // The 36 strangers over the budget and the one after them.
  clock.t += ConnectionHistory::noticeInterval;
  const size_t before = notifier->posted().size();
  record(Kind::wrongCode, "名前0");
  auto posted = postedSince(before);
  ASSERT_EQ(posted.size(), 1u);
  EXPECT_EQ(posted[0].title, "Lumenhaven: 接続コードの間違い（ほか 37 件）");
  EXPECT_EQ(posted[0].body, "登録していない端末「名前0」が、違う接続コードで接続しようとしました（外から・198.51.100.7）");
}

// Each kind: how repeated attempts within one interval are folded, and what the first notice
// after the interval says about them.
TEST_F(NoticeThrottleTest, RepeatsAreFoldedPerKindAndLabelAndCounted) {
  struct Case {
    Kind kind;
    std::vector<const char*> devices;  // in order, within one interval
    size_t told;                       // notices for them
    size_t foldedAfter;                // "ほか N 件" on the next notice of the kind
  } cases[] = {
      // Per label: a second name is a second notice.
      {Kind::wrongCode, {"Eve", "Eve", "Eve", "Mallory", "Eve"}, 2, 3},
      {Kind::revoked, {"旧 iPad", "旧 iPad", "旧 iPhone"}, 2, 1},
      // These notices name no device: one for the kind, whatever names come.
      {Kind::locked, {"a", "b", "c", "d"}, 1, 3},
      {Kind::lockedOut, {"a", "a", "b"}, 1, 2},
      {Kind::badInvite, {"a", "b"}, 1, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(ConnectionHistory::rawValue(c.kind)));
    size_t before = notifier->posted().size();
    for (const char* device : c.devices) record(c.kind, device);
    auto posted = postedSince(before);
    ASSERT_EQ(posted.size(), c.told);
    for (const auto& p : posted) EXPECT_EQ(p.title.find("ほか"), std::string::npos) << p.title;

    clock.t += ConnectionHistory::noticeInterval;
    before = notifier->posted().size();
    record(c.kind, c.devices[0]);
    posted = postedSince(before);
    ASSERT_EQ(posted.size(), 1u);
    EXPECT_EQ(posted[0].title, "Lumenhaven: " + std::string(historyTitle(c.kind)) + "（ほか " +
                                   std::to_string(c.foldedAfter) + " 件）");
    // Told once: the notice after that one stands for itself alone.
    clock.t += ConnectionHistory::noticeInterval;
    before = notifier->posted().size();
    record(c.kind, c.devices[0]);
    posted = postedSince(before);
    ASSERT_EQ(posted.size(), 1u);
    EXPECT_EQ(posted[0].title, "Lumenhaven: " + std::string(historyTitle(c.kind)));
    clock.t += ConnectionHistory::noticeInterval;
  }
}

}  // namespace
