/*
 * Keeps one process-wide list of key and sentence pairs behind a mutex, in first-report order.
 * report replaces or appends and clear removes. Each real change goes through changed, which
 * copies the listener, unlocks, then calls it, so the listener may call notices() without
 * deadlocking. Reporting an unchanged sentence or clearing an absent key calls nothing.
 */
#include "base/StorageHealth.h"

#include <mutex>
#include <utility>

namespace LH::StorageHealth {
namespace {

struct State {
  std::mutex mutex;
  std::vector<std::pair<std::string, std::string>> entries;
  std::function<void()> listener;
};

State& state() {
  static State s;
  return s;
}

void changed(std::unique_lock<std::mutex>& lock) {
  // Copied while the lock is held, so a concurrent setOnChange cannot replace it during the call.
  auto listener = state().listener;
  lock.unlock();
  if (listener) listener();
}

}  // namespace

void report(const std::string& key, const std::string& text) {
  auto& s = state();
  std::unique_lock lock(s.mutex);
  for (auto& [k, t] : s.entries) {
    if (k != key) continue;
    if (t == text) return;
    t = text;
    return changed(lock);
  }
  s.entries.emplace_back(key, text);
  changed(lock);
}

void clear(const std::string& key) {
  auto& s = state();
  std::unique_lock lock(s.mutex);
  for (auto it = s.entries.begin(); it != s.entries.end(); ++it) {
    if (it->first != key) continue;
    s.entries.erase(it);
    return changed(lock);
  }
}

std::vector<std::string> notices() {
  auto& s = state();
  std::lock_guard lock(s.mutex);
  std::vector<std::string> out;
  for (const auto& entry : s.entries) out.push_back(entry.second);
  return out;
}

void setOnChange(std::function<void()> listener) {
  auto& s = state();
  std::lock_guard lock(s.mutex);
  s.listener = std::move(listener);
}

}  // namespace LH::StorageHealth
