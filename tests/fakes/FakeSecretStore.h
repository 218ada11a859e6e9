#pragma once
#include <map>
#include <mutex>

#include "platform/SecretStore.h"

namespace LHTest {

// An in-memory secret store that can be switched off, as a locked or absent keyring would be.
class FakeSecretStore : public LH::SecretStore {
 public:
  bool up = true;

  bool available() override { return up; }
  Lookup load(const std::string& name) override {
    std::lock_guard g(lock_);
    if (!up) return {};
    auto it = secrets.find(name);
    if (it == secrets.end()) return {Status::missing, {}};
    return {Status::found, it->second};
  }
  bool store(const std::string& name, const LH::Bytes& secret) override {
    std::lock_guard g(lock_);
    if (!up) return false;
    secrets[name] = secret;
    return true;
  }
  bool remove(const std::string& name) override {
    std::lock_guard g(lock_);
    if (!up) return false;
    return secrets.erase(name) > 0;
  }

  std::map<std::string, LH::Bytes> secrets;

 private:
  std::mutex lock_;
};

}  // namespace LHTest
