#pragma once
#include <cstdint>
#include <functional>
#include <memory>

#include "base/MainThread.h"
#include "base/Settings.h"
#include "platform/PowerAssertions.h"
#include "platform/PowerSource.h"

namespace LH {

// Keeps the computer awake on mains power (while the "keepAwakeOnAC" setting allows) and the
// displays awake during a session, and tells the model when the power state may have changed.
// Main thread only.
class PowerManager {
 public:
  static constexpr const char* systemAssertionName = "Lumenhaven: 外から接続できるようにこの PC を起こしておく";
  static constexpr const char* displayAssertionName = "Lumenhaven 接続中";
  static constexpr const char* userActivityName = "Lumenhaven 接続";

  PowerManager(std::shared_ptr<PowerSource> source, std::shared_ptr<PowerAssertions> assertions,
               Settings& settings = Settings::shared(), MainThread& main = MainThread::shared());
  ~PowerManager();
  PowerManager(const PowerManager&) = delete;
  PowerManager& operator=(const PowerManager&) = delete;

  // The program's instance over the system's power services, made on first use.
  static PowerManager& shared();

  // Called after every refresh.
  std::function<void()> onChange;

  // Follows the power source from now on and refreshes once; a second call does nothing.
  void start();
  // Reads the power source, takes or drops the system assertion, calls onChange.
  void refresh();
  // At the start of a session: declares user activity and holds the display assertion.
  void keepDisplayAwake();
  // At the end of a session: releases the display assertion when one is held.
  void releaseDisplayAssertion();

  // The setting, read at each use: absent or not a boolean means true.
  bool keepAwakeOnAC() const { return settings_.boolean("keepAwakeOnAC", true); }
  bool onAC() const { return onAC_; }
  uint32_t systemAssertion() const { return systemAssertion_; }
  uint32_t displayAssertion() const { return displayAssertion_; }
  bool started() const { return started_; }

 private:
  std::shared_ptr<PowerSource> source_;
  std::shared_ptr<PowerAssertions> assertions_;
  Settings& settings_;
  MainThread& main_;
  bool onAC_ = false;
  uint32_t systemAssertion_ = 0;
  uint32_t displayAssertion_ = 0;
  bool started_ = false;
  std::shared_ptr<int> alive_ = std::make_shared<int>(0);  // outlived by late hints
};

}  // namespace LH
