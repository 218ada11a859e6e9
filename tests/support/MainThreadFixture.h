#pragma once
#include <gtest/gtest.h>

#include <memory>

#include "base/MainThread.h"
#include "base/Settings.h"

namespace LHTest {

// A test with empty settings and a main thread of its own (a queue, `Main`), installed for the
// test and removed after it.
template <class Main = LH::QueueMainThread>
class MainThreadFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    LH::Settings::shared().update([](LH::Json& root) {
      root = LH::Json::object();
      return true;
    });
    main = std::make_shared<Main>();
    LH::MainThread::install(main);
  }
  void TearDown() override { LH::MainThread::install(nullptr); }

  std::shared_ptr<Main> main;
};

}  // namespace LHTest
