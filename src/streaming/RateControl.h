#pragma once
#include <cstdint>
#include <optional>

namespace LH {

// The once-a-second bit-rate step: 70 % after a congested second, +15 % per second once
// three seconds in a row were calm, always within [floor, ceiling].
namespace RateControl {
inline constexpr int64_t floor = 250'000;
inline constexpr double congestionFactor = 0.7;
inline constexpr double growthFactor = 1.15;
inline constexpr int64_t calmSecondsNeeded = 3;

// The new rate, or nothing when this step changes nothing. Updates calmSeconds.
inline std::optional<int64_t> step(int64_t old, int64_t ceiling, int64_t congestedThisSecond, int64_t& calmSeconds) {
  int64_t next;
  if (congestedThisSecond >= 1) {
    calmSeconds = 0;
    auto reduced = static_cast<int64_t>(static_cast<double>(old) * congestionFactor);
    next = reduced > floor ? reduced : floor;
  } else {
    calmSeconds += 1;
    if (calmSeconds < calmSecondsNeeded || old >= ceiling) return std::nullopt;
    auto raised = static_cast<int64_t>(static_cast<double>(old) * growthFactor);
    next = raised < ceiling ? raised : ceiling;
  }
  if (next == old) return std::nullopt;
  return next;
}
}  // namespace RateControl

}  // namespace LH
