#pragma once
#include <cstdint>
#include <memory>
#include <string>

namespace LH {

// Keeps the computer or its displays from going to sleep while held.
class PowerAssertions {
 public:
  enum class Kind { preventSystemSleep, preventDisplaySleep };

  virtual ~PowerAssertions() = default;
  // A non-zero identifier of the held assertion; 0 when none could be made (the backend says
  // why once in the log, and tries again at the next call).
  virtual uint32_t create(Kind kind, const std::string& name) = 0;
  virtual void release(uint32_t id) = 0;
  // Counts as local input: the display wakes and its idle time starts again.
  virtual void declareUserActivity(const std::string& name) = 0;
};

// logind's sleep inhibitor; org.freedesktop.ScreenSaver, else the X screen saver.
std::shared_ptr<PowerAssertions> makePowerAssertions();

}  // namespace LH
