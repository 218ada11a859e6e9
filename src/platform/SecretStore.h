#pragma once
#include <atomic>
#include <chrono>
#include <memory>
#include <string>

#include "base/Bytes.h"

namespace LH {

// Secrets kept "protected at rest": the desktop's Secret Service when one answers.
// No call ever shows a dialog: a secret that only a password prompt would give (a locked
// keyring, no default keyring yet) answers promptRequired, and callers keep the plain form in
// their own 0600 files, saying why.
class SecretStore {
 public:
  enum class Status {
    ok,              // found, kept or removed
    missing,         // the service answers and holds no such entry
    unavailable,     // no service answers on this session
    promptRequired,  // only a password prompt would give access; none is shown
    refused,         // the service said no
    timedOut,        // no answer within the time-out
  };
  struct Lookup {
    Status status = Status::unavailable;
    Bytes value;
  };

  virtual ~SecretStore() = default;
  // Whether a store answers right now.
  virtual bool available() = 0;
  virtual Lookup load(const std::string& name) = 0;
  virtual Status store(const std::string& name, const Bytes& secret) = 0;
  virtual Status remove(const std::string& name) = 0;

  // The longest a call through shared() takes.
  static constexpr std::chrono::milliseconds timeout{3000};

  // The process's store: any thread may call it, and each call returns within the time-out.
  // A store that is never available until one is installed.
  static SecretStore& shared();
  static void install(std::shared_ptr<SecretStore> store, std::chrono::milliseconds limit = timeout);

  // Why a call gave no secret, for the log.
  static std::string reason(Status status);
};

class UnavailableSecretStore : public SecretStore {
 public:
  bool available() override { return false; }
  Lookup load(const std::string&) override { return {}; }
  Status store(const std::string&, const Bytes&) override { return Status::unavailable; }
  Status remove(const std::string&) override { return Status::unavailable; }
};

// Runs each call of another store on a thread of its own and answers timedOut when it takes
// longer than the limit. While a late call still waits inside the store, later calls answer
// timedOut at once instead of leaving more threads waiting behind it.
class BoundedSecretStore : public SecretStore {
 public:
  BoundedSecretStore(std::shared_ptr<SecretStore> inner, std::chrono::milliseconds limit);
  bool available() override;
  Lookup load(const std::string& name) override;
  Status store(const std::string& name, const Bytes& secret) override;
  Status remove(const std::string& name) override;

 private:
  template <typename T, typename Op>
  T call(Op op, T late);

  std::shared_ptr<SecretStore> inner_;
  std::chrono::milliseconds limit_;
  std::shared_ptr<std::atomic<int>> late_ = std::make_shared<std::atomic<int>>(0);
};

// The Secret Service backend (libsecret); it never prompts and gives up after `limit`.
std::shared_ptr<SecretStore> makeSystemSecretStore(std::chrono::milliseconds limit = SecretStore::timeout);

}  // namespace LH
