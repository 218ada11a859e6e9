/*
 * Holds the process's secret store behind a mutex and wraps whatever is installed in a
 * BoundedSecretStore, so each call through shared() runs on a detached thread and gives up after
 * the limit. install() swaps the slot but keeps each replaced store alive for the rest of the
 * process, so references that shared() returned earlier stay usable. BoundedSecretStore::call
 * counts calls that outlived their limit in a shared counter. While that count is above zero, new
 * calls return their fallback at once and start no thread.
 */
#include "platform/SecretStore.h"

#include <condition_variable>
#include <mutex>
#include <optional>
#include <system_error>
#include <thread>
#include <vector>

namespace LH {
namespace {

std::mutex& slotLock() {
  static std::mutex m;
  return m;
}

// Starts as an unavailable store with the default time-out, and is only read or replaced under
// slotLock().
std::shared_ptr<SecretStore>& slot() {
  static std::shared_ptr<SecretStore> store =
      std::make_shared<BoundedSecretStore>(std::make_shared<UnavailableSecretStore>(), SecretStore::timeout);
  return store;
}

}  // namespace

SecretStore& SecretStore::shared() {
  std::lock_guard guard(slotLock());
  return *slot();
}

void SecretStore::install(std::shared_ptr<SecretStore> store, std::chrono::milliseconds limit) {
  // A null store becomes an unavailable one, so the slot never holds null.
  if (!store) store = std::make_shared<UnavailableSecretStore>();
  std::lock_guard guard(slotLock());
  // Kept alive for the process: references handed out earlier stay valid.
  static std::vector<std::shared_ptr<SecretStore>> retired;
  retired.push_back(slot());
  slot() = std::make_shared<BoundedSecretStore>(std::move(store), limit);
}

std::string SecretStore::reason(Status status) {
  switch (status) {
    case Status::ok: return "保管サービスに保存済み";
    case Status::missing: return "保管サービスに見当たりません";
    case Status::unavailable: return "このセッションには秘密情報の保管サービスがありません";
    case Status::promptRequired:
      return "保管サービスのキーリングがロックされているか、まだありません（パスワードの入力は求めません）";
    case Status::refused: return "保管サービスが断りました";
    case Status::timedOut: return "保管サービスが時間内に答えません";
  }
  return {};
}

BoundedSecretStore::BoundedSecretStore(std::shared_ptr<SecretStore> inner, std::chrono::milliseconds limit)
    : inner_(std::move(inner)), limit_(limit) {}

template <typename T, typename Op>
T BoundedSecretStore::call(Op op, T late) {
  if (late_->load() > 0) return late;
  struct Pending {
    std::mutex lock;
    std::condition_variable done;
    std::optional<T> result;
    bool abandoned = false;
  };
  auto pending = std::make_shared<Pending>();
  try {
    // The thread holds its own references to the pending state, the inner store and the counter,
    // so all it touches outlives both this call and this object.
    std::thread([pending, inner = inner_, lateCount = late_, op = std::move(op)] {
      T result = op(*inner);
      std::lock_guard guard(pending->lock);
      pending->result = std::move(result);
      // Runs under the same lock as the give-up below: if the waiter already raised the counter,
      // this late finish lowers it again, which lets later calls start threads.
      if (pending->abandoned) --*lateCount;
      pending->done.notify_all();
    }).detach();
  } catch (const std::system_error&) {
    // No thread could be started, so the call answers as if late.
    return late;
  }
  std::unique_lock guard(pending->lock);
  if (pending->done.wait_for(guard, limit_, [&] { return pending->result.has_value(); }))
    return std::move(*pending->result);
  // Setting abandoned and raising the counter happen under pending->lock with no result stored
  // yet, so the worker always sees abandoned when it finishes.
  pending->abandoned = true;
  ++*late_;
  return late;
}

bool BoundedSecretStore::available() {
  return call([](SecretStore& s) { return s.available(); }, false);
}

SecretStore::Lookup BoundedSecretStore::load(const std::string& name) {
  return call([name](SecretStore& s) { return s.load(name); }, Lookup{Status::timedOut, {}});
}

SecretStore::Status BoundedSecretStore::store(const std::string& name, const Bytes& secret) {
  return call([name, secret](SecretStore& s) { return s.store(name, secret); }, Status::timedOut);
}

SecretStore::Status BoundedSecretStore::remove(const std::string& name) {
  return call([name](SecretStore& s) { return s.remove(name); }, Status::timedOut);
}

}  // namespace LH
