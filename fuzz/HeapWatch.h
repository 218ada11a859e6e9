#pragma once
// Counts the heap bytes the current thread holds, through the sanitizer allocator's hooks, so a
// fuzzer can check that the code under test never allocates more than its input justifies.
#include <sanitizer/allocator_interface.h>

#include <cstddef>
#include <cstdint>

namespace HeapWatch {

inline thread_local bool active = false;
inline thread_local int64_t live = 0;
inline thread_local int64_t peak = 0;

inline void onMalloc(const volatile void* p, size_t size) {
  if (!active) return;
  live += int64_t(size);
  if (live > peak) peak = live;
}

inline void onFree(const volatile void* p) {
  if (!active || !p) return;
  live -= int64_t(__sanitizer_get_allocated_size(const_cast<const void*>(p)));
}

inline void install() {
  static bool done = (__sanitizer_install_malloc_and_free_hooks(onMalloc, onFree), true);
  (void)done;
}

// Peak of bytes held above the level at start, while the scope lives.
class Scope {
 public:
  Scope() {
    install();
    live = 0;
    peak = 0;
    active = true;
  }
  ~Scope() { active = false; }
  int64_t peakBytes() const { return peak; }
};

}  // namespace HeapWatch
