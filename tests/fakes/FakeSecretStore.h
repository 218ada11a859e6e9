#pragma once
#include <atomic>
#include <condition_variable>
#include <map>
#include <mutex>

#include "platform/SecretStore.h"

namespace LHTest {

// An in-memory secret store. `answer` other than ok makes every call answer that, as an absent,
// locked or refusing keyring would; hold() makes calls wait until release(), as a service that
// does not answer.
class FakeSecretStore : public LH::SecretStore {
 public:
  std::atomic<Status> answer{Status::ok};
  std::map<std::string, LH::Bytes> secrets;

  bool available() override {
    enter();
    return answer == Status::ok;
  }
  Lookup load(const std::string& name) override {
    enter();
    std::lock_guard g(lock_);
    if (answer != Status::ok) return {answer, {}};
    auto it = secrets.find(name);
    if (it == secrets.end()) return {Status::missing, {}};
    return {Status::ok, it->second};
  }
  Status store(const std::string& name, const LH::Bytes& secret) override {
    enter();
    std::lock_guard g(lock_);
    if (answer != Status::ok) return answer;
    secrets[name] = secret;
    return Status::ok;
  }
  Status remove(const std::string& name) override {
    enter();
    std::lock_guard g(lock_);
    if (answer != Status::ok) return answer;
    return secrets.erase(name) > 0 ? Status::ok : Status::missing;
  }

  void hold() {
    std::lock_guard g(holdLock_);
    held_ = true;
  }
  void release() {
    {
      std::lock_guard g(holdLock_);
      held_ = false;
    }
    released_.notify_all();
  }
  // Calls that reached the store (also those still held).
  int calls() const { return calls_; }

 private:
  void enter() {
    ++calls_;
    std::unique_lock g(holdLock_);
    released_.wait(g, [&] { return !held_; });
  }

  std::mutex lock_;
  std::mutex holdLock_;
  std::condition_variable released_;
  bool held_ = false;
  std::atomic<int> calls_{0};
};

}  // namespace LHTest
