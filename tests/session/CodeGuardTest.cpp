/*
 * Checks CodeGuard's lockout schedule on a FakeClock. The tests cover the pure lockSeconds table,
 * the lock and log line at the fifth failure, the rounding of remaining seconds, doubling after an
 * expired lock, and reset.
 */
#include <gtest/gtest.h>

#include "base/Log.h"
#include "fakes/FakeClock.h"
#include "session/CodeGuard.h"
#include "support/TestSupport.h"

using namespace LH;
using namespace LHTest;

TEST(CodeGuard, LockDurationDoublesUpToAnHour) {
  struct Case {
    int64_t failures, seconds;
  } cases[] = {{0, 0},       {4, 0},       {5, 60},      {6, 120},     {7, 240},      {8, 480},
               {9, 960},     {10, 1920},   {11, 3600},   {12, 3600},   {70, 3600},    {INT64_MAX, 3600}};
  for (const auto& c : cases) EXPECT_EQ(CodeGuard::lockSeconds(c.failures), c.seconds) << c.failures;
}

TEST(CodeGuard, FifthFailureLocksAndLogs) {
  TempHome home;
  // The log goes into a temporary home so the lock message can be read back after flush().
  Log::setFile(home.path() / "host.log");
  FakeClock clock;
  CodeGuard guard(clock);
  for (int i = 0; i < 4; ++i) guard.recordFailure();
  EXPECT_FALSE(guard.remainingLockSeconds());
  guard.recordFailure();
  EXPECT_EQ(guard.remainingLockSeconds(), 60);
  Log::flush();
  EXPECT_NE(readFile(home.path() / "host.log").find("接続コードの間違いが5回続きました。60秒間、コードでの接続を止めます"),
            std::string::npos);

  clock.advance(59.5);
  // Half a second left still reads as 1; only zero remaining counts as unlocked.
  EXPECT_EQ(guard.remainingLockSeconds(), 1) << "rounded up";
  clock.advance(0.5);
  EXPECT_FALSE(guard.remainingLockSeconds());
  guard.recordFailure();
  EXPECT_EQ(guard.remainingLockSeconds(), 120) << "the next wrong code after a lockout doubles at once";
}

TEST(CodeGuard, ResetClearsTheCount) {
  FakeClock clock;
  CodeGuard guard(clock);
  for (int i = 0; i < 3; ++i) guard.recordFailure();
  guard.reset();
  guard.recordFailure();
  guard.recordFailure();
  EXPECT_FALSE(guard.remainingLockSeconds());
  EXPECT_EQ(guard.failures(), 2);
}
