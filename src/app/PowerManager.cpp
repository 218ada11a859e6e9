/*
 * Keeps at most one system-sleep assertion, held only while on mains power and the setting allows,
 * and at most one display assertion, with zero meaning none held. start subscribes to the source's
 * hints, which hop to the main thread and refresh only while this instance is alive. Each refresh
 * reads the setting again, so a changed setting takes effect on the next refresh. onChange runs at
 * the end of every refresh.
 */
#include "app/PowerManager.h"

namespace LH {

PowerManager::PowerManager(std::shared_ptr<PowerSource> source, std::shared_ptr<PowerAssertions> assertions,
                           Settings& settings, MainThread& main)
    : source_(std::move(source)), assertions_(std::move(assertions)), settings_(settings), main_(main) {}

PowerManager::~PowerManager() {
  // Assertions end with the process; an instance that goes earlier (tests) gives its own back.
  if (systemAssertion_) assertions_->release(systemAssertion_);
  if (displayAssertion_) assertions_->release(displayAssertion_);
}

PowerManager& PowerManager::shared() {
  // The shared instance is never deleted, so it stays valid until exit and its destructor never
  // runs.
  static PowerManager* manager = new PowerManager(makePowerSource(), makePowerAssertions());
  return *manager;
}

void PowerManager::start() {
  if (started_) return;
  started_ = true;
  // Hints may arrive after destruction; the weak pointer to alive_ lets a late post see that and
  // skip the refresh.
  std::weak_ptr<int> alive = alive_;
  // The source tells on its own thread; the refresh runs on the main thread.
  source_->onHint([this, alive] {
    main_.post([this, alive] {
      if (alive.lock()) refresh();
    });
  });
  refresh();
}

void PowerManager::refresh() {
  onAC_ = source_->onAC();
  if (keepAwakeOnAC() && onAC_) {
    // A zero id is the only sign that none is held, so repeated refreshes never stack assertions.
    if (systemAssertion_ == 0)
      systemAssertion_ = assertions_->create(PowerAssertions::Kind::preventSystemSleep, systemAssertionName);
  } else if (systemAssertion_ != 0) {
    assertions_->release(systemAssertion_);
    systemAssertion_ = 0;
  }
  if (onChange) onChange();
}

void PowerManager::keepDisplayAwake() {
  // User activity is declared on every call, even when the display assertion is already held.
  assertions_->declareUserActivity(userActivityName);
  if (displayAssertion_ == 0)
    displayAssertion_ = assertions_->create(PowerAssertions::Kind::preventDisplaySleep, displayAssertionName);
}

void PowerManager::releaseDisplayAssertion() {
  if (displayAssertion_ == 0) return;
  assertions_->release(displayAssertion_);
  displayAssertion_ = 0;
}

}  // namespace LH
