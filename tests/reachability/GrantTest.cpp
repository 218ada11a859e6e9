/*
 * These tests call grant(token) with a main thread that counts the tasks posted to it. A call from
 * another queue posts once to the main thread, and a call already on it runs inline. They check
 * how the rendezvousURL setting becomes the grant's URL, and that stored identifiers that are too
 * short or not strings are made anew and then kept. Revoking all pairings renews lookupKey but
 * keeps hostId.
 */
#include <gtest/gtest.h>

#include <atomic>

#include "base/MainThread.h"
#include "base/SerialQueue.h"
#include "base/Settings.h"
#include "reachability/Grant.h"
#include "session/Pairings.h"
#include "support/MainThreadFixture.h"
#include "support/TestSupport.h"
#include "wire/Protocol.h"

using namespace LH;

namespace {

// Global, so settings and pairings live in a temporary home from before the first test.
LHTest::TempHome gHome;

// Counts the tasks handed to the main thread.
class CountingMainThread : public QueueMainThread {
 public:
  void post(std::function<void()> task) override {
    // Counted before forwarding, so the task still runs as usual.
    ++posted;
    QueueMainThread::post(std::move(task));
  }
  std::atomic<int> posted{0};
};

class GrantTest : public LHTest::MainThreadFixture<CountingMainThread> {};

TEST_F(GrantTest, FilledOnTheMainThreadFromTheServerQueue) {
  SerialQueue server("server");
  auto g = server.sync([] { return grant("token-1"); });
  // One post shows that grant hopped to the main thread while server.sync blocked waiting for it.
  EXPECT_EQ(main->posted.load(), 1);
  EXPECT_EQ(g.token, "token-1");
  EXPECT_EQ(g.hostId.size(), 32u);
  EXPECT_EQ(g.lookupKey.size(), 32u);
  EXPECT_EQ(g.rendezvousURL, std::string(defaultRendezvous));
  EXPECT_EQ(Settings::shared().string("hostId"), g.hostId);
  EXPECT_EQ(Settings::shared().string("lookupKey"), g.lookupKey);
  // Inline when already on the main thread.
  auto again = main->queue().sync([] { return grant("token-2"); });
  // Still 1: called on the main thread's own queue, grant ran without posting.
  EXPECT_EQ(main->posted.load(), 1);
  EXPECT_EQ(again.hostId, g.hostId);
  EXPECT_EQ(again.lookupKey, g.lookupKey);
  EXPECT_EQ(again.token, "token-2");
}

TEST_F(GrantTest, RendezvousSettingDecidesTheUrl) {
  struct {
    Json stored;  // null: absent
    std::optional<std::string> expected;
  } cases[] = {{nullptr, std::string(defaultRendezvous)},
               {"", std::nullopt},
               {"https://own.example/lh/", std::string("https://own.example/lh/")},
               {42, std::string(defaultRendezvous)}};
  // An empty string stored gives no URL at all; a non-string such as 42 falls back to the default.
  for (const auto& c : cases) {
    if (c.stored.is_null()) Settings::shared().remove("rendezvousURL");
    else Settings::shared().set("rendezvousURL", c.stored);
    auto g = grant("t");
    EXPECT_EQ(g.rendezvousURL, c.expected) << c.stored.dump();
    EXPECT_EQ(g.toJson().contains("rendezvousURL"), c.expected.has_value());
  }
}

TEST_F(GrantTest, IdentifiersTooShortOrOfAnotherTypeAreMadeAnew) {
  // Fifteen characters is too short, and a number and an array are not strings, so each must be
  // replaced with 32 characters.
  for (const Json& stored : {Json("fifteen-chars-x"), Json(12345678901234567), Json::array()}) {
    Settings::shared().set("hostId", stored);
    Settings::shared().set("lookupKey", stored);
    auto g = grant("t");
    EXPECT_EQ(g.hostId.size(), 32u) << stored.dump();
    EXPECT_EQ(g.lookupKey.size(), 32u) << stored.dump();
    EXPECT_EQ(Settings::shared().string("hostId"), g.hostId);
    // A second grant returning the same lookupKey shows the new one was stored, not made each
    // time.
    EXPECT_EQ(grant("u").lookupKey, g.lookupKey) << "kept once made";
  }
}

TEST_F(GrantTest, RemovingAllPairingsGivesANewLookupKey) {
  auto first = grant("a");
  Pairings::revokeAll();
  auto second = grant("b");
  EXPECT_EQ(second.hostId, first.hostId);
  EXPECT_NE(second.lookupKey, first.lookupKey);
}

}  // namespace
