/*
 * Remote access that only records: setFingerprint and start each add one line to the shared call
 * log, so tests can check what was asked and in which order.
 */
#pragma once
#include <string>

#include "app/RemoteAccessPort.h"
#include "fakes/CallLog.h"

namespace LHTest {

class FakeRemoteAccess : public LH::NoRemoteAccess {
 public:
  explicit FakeRemoteAccess(CallLog* log) : log_(log) {}
  void setFingerprint(const std::string& fingerprint) override { log_->add("remote.fingerprint " + fingerprint); }
  void start(uint16_t port) override { log_->add("remote.start " + std::to_string(port)); }

 private:
  CallLog* log_;
};

}  // namespace LHTest
