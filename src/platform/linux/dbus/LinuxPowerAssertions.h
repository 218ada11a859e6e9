#pragma once
#include <cstdint>
#include <map>
#include <optional>
#include <string>

#include "platform/PowerAssertions.h"
#include "platform/linux/x11/X11ScreenSaver.h"

struct sd_bus;

namespace LH {

// System sleep: a logind "sleep" inhibitor, held as the file descriptor logind hands out.
// Display sleep and user activity: org.freedesktop.ScreenSaver on the session bus (over one
// connection kept for the run, since the service drops a client's inhibitors when its
// connection closes), else the X server's screen saver. Each missing service is said once in
// the log; the next call tries again. One thread at a time.
class LinuxPowerAssertions : public PowerAssertions {
 public:
  LinuxPowerAssertions() = default;
  ~LinuxPowerAssertions() override;

  uint32_t create(Kind kind, const std::string& name) override;
  void release(uint32_t id) override;
  void declareUserActivity(const std::string& name) override;

 private:
  struct Held {
    int fd = -1;                    // logind's inhibitor
    std::optional<uint32_t> cookie;  // the screen saver service's
    bool x11 = false;               // the X screen saver's suspension
  };
  int inhibitSleep(const std::string& name, std::string& why);
  std::optional<uint32_t> inhibitScreenSaver(const std::string& name, std::string& why);
  bool callScreenSaver(const char* method, std::string& why, const char* types = nullptr, uint32_t cookie = 0);
  sd_bus* session(std::string& why);
  void dropSessionIfClosed();
  // Logs `text` once until `said` is cleared by a success.
  static void sayOnce(bool& said, const std::string& text);

  sd_bus* session_ = nullptr;
  X11ScreenSaver x11_;
  std::map<uint32_t, Held> held_;
  uint32_t next_ = 1;
  bool saidNoSleepInhibit_ = false;
  bool saidScreenSaverMissing_ = false;
  bool saidNoDisplayInhibit_ = false;
  bool saidNoActivity_ = false;
};

}  // namespace LH
