// The time limit every caller of the process's secret store relies on.
#include <gtest/gtest.h>

#include <future>

#include "fakes/FakeSecretStore.h"
#include "platform/SecretStore.h"
#include "support/TestSupport.h"

using namespace LH;
using namespace std::chrono_literals;
using Status = SecretStore::Status;

namespace {

// The time limit used by the bounded store in these tests.
constexpr auto limit = 200ms;
// Only catches a call that waited for the store instead of giving up.
constexpr auto hang = 5s;

TEST(SecretStoreTest, AnswersOfTheStorePassThrough) {
  // A fresh fake for each failure, so the wrapper passes that answer through for load, store and
  // remove, and reports unavailable each time.
  for (Status answer : {Status::unavailable, Status::promptRequired, Status::refused, Status::timedOut}) {
    SCOPED_TRACE(SecretStore::reason(answer));
    auto fake = std::make_shared<LHTest::FakeSecretStore>();
    BoundedSecretStore bounded(fake, limit);
    fake->answer = answer;
    EXPECT_EQ(bounded.load("k").status, answer);
    EXPECT_EQ(bounded.store("k", Bytes{1}), answer);
    EXPECT_EQ(bounded.remove("k"), answer);
    EXPECT_FALSE(bounded.available());
  }
  auto fake = std::make_shared<LHTest::FakeSecretStore>();
  BoundedSecretStore bounded(fake, limit);
  // The default fake answers normally: a key never stored is missing, and a value that was stored
  // reads back the same.
  EXPECT_EQ(bounded.load("k").status, Status::missing);
  EXPECT_EQ(bounded.store("k", Bytes{1, 2}), Status::ok);
  EXPECT_EQ(bounded.load("k").value, (Bytes{1, 2}));
  EXPECT_EQ(bounded.remove("k"), Status::ok);
  EXPECT_TRUE(bounded.available());
}

TEST(SecretStoreTest, AStoreThatDoesNotAnswerTimesOutAndHoldsNoFurtherCalls) {
  auto fake = std::make_shared<LHTest::FakeSecretStore>();
  BoundedSecretStore bounded(fake, limit);
  // Hold keeps the fake from answering, so only the wrapper's own limit can end the store call
  // below.
  fake->hold();
  auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(bounded.store("k", Bytes{1}), Status::timedOut);
  EXPECT_LT(std::chrono::steady_clock::now() - start, hang);
  // While that call still waits in the store, others answer at once and never reach it.
  EXPECT_EQ(bounded.load("k").status, Status::timedOut);
  // The load answered timed out without reaching the fake, which still counts just the one held
  // call.
  EXPECT_EQ(fake->calls(), 1);

  fake->release();
  // After release, load eventually finds "k": the held store went through once the fake answered.
  EXPECT_TRUE(LHTest::waitUntil([&] { return bounded.load("k").status == Status::ok; }, hang));
}

TEST(SecretStoreTest, CallsFromSeveralThreadsGoThroughTogether) {
  auto fake = std::make_shared<LHTest::FakeSecretStore>();
  // Uses the long limit so neither call times out while both are held.
  BoundedSecretStore bounded(fake, hang);
  fake->hold();
  auto first = std::async(std::launch::async, [&] { return bounded.store("a", Bytes{1}); });
  auto second = std::async(std::launch::async, [&] { return bounded.store("b", Bytes{2}); });
  // Both calls reach the fake while it is held, so the wrapper lets them run side by side instead
  // of one after another.
  ASSERT_TRUE(LHTest::waitUntil([&] { return fake->calls() == 2; }, hang));
  fake->release();
  EXPECT_EQ(first.get(), Status::ok);
  EXPECT_EQ(second.get(), Status::ok);
}

TEST(SecretStoreTest, TheSharedStoreIsBounded) {
  auto fake = std::make_shared<LHTest::FakeSecretStore>();
  // Installing wraps the fake with the given limit, so the shared store gives up after 200 ms as
  // well.
  SecretStore::install(fake, limit);
  fake->hold();
  auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(SecretStore::shared().load("k").status, Status::timedOut);
  EXPECT_LT(std::chrono::steady_clock::now() - start, hang);
  fake->release();
  // With nothing installed, the shared store answers unavailable.
  SecretStore::install(nullptr);
  EXPECT_EQ(SecretStore::shared().load("k").status, Status::unavailable);
}

}  // namespace
