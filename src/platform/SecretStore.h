#pragma once
#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "base/Bytes.h"
#include "base/Log.h"

namespace LH {

// Secrets kept "protected at rest": the desktop's Secret Service when one answers.
// When none does, callers keep the plain form in their own 0600 files and say so once.
class SecretStore {
 public:
  enum class Status { found, missing, unavailable };
  struct Lookup {
    Status status = Status::unavailable;
    Bytes value;
  };

  virtual ~SecretStore() = default;
  // Whether a store answers right now.
  virtual bool available() = 0;
  virtual Lookup load(const std::string& name) = 0;
  // False when the secret could not be kept (the caller then falls back to the plain form).
  virtual bool store(const std::string& name, const Bytes& secret) = 0;
  virtual bool remove(const std::string& name) = 0;

  // The process's store; a store that is never available until one is installed.
  static SecretStore& shared();
  static void install(std::shared_ptr<SecretStore> store);

  // The single log line that secrets are kept in plain files this run.
  static void noteFallbackOnce();
};

class UnavailableSecretStore : public SecretStore {
 public:
  bool available() override { return false; }
  Lookup load(const std::string&) override { return {}; }
  bool store(const std::string&, const Bytes&) override { return false; }
  bool remove(const std::string&) override { return false; }
};

namespace detail {
inline std::mutex& secretStoreLock() {
  static std::mutex m;
  return m;
}
inline std::shared_ptr<SecretStore>& secretStoreSlot() {
  static std::shared_ptr<SecretStore> store = std::make_shared<UnavailableSecretStore>();
  return store;
}
}  // namespace detail

inline SecretStore& SecretStore::shared() {
  std::lock_guard guard(detail::secretStoreLock());
  return *detail::secretStoreSlot();
}

inline void SecretStore::install(std::shared_ptr<SecretStore> store) {
  std::lock_guard guard(detail::secretStoreLock());
  // Kept alive for the process: references handed out earlier stay valid.
  static std::vector<std::shared_ptr<SecretStore>> retired;
  retired.push_back(detail::secretStoreSlot());
  detail::secretStoreSlot() = store ? std::move(store) : std::make_shared<UnavailableSecretStore>();
}

inline void SecretStore::noteFallbackOnce() {
  static std::atomic<bool> said{false};
  if (!said.exchange(true))
    hostLog("秘密情報の保管サービスが応答しないため、鍵と資格情報は本人だけが読めるファイルに保存します");
}

// The Secret Service backend (libsecret); its available() is false when no service answers.
std::shared_ptr<SecretStore> makeSystemSecretStore();

}  // namespace LH
