#pragma once
#include <memory>

namespace LH {

// Whether the host may see the screen and send input.
class Permissions {
 public:
  struct State {
    bool screen = false;  // the screen can be captured
    bool input = false;   // input can be injected
    bool operator==(const State&) const = default;
  };

  virtual ~Permissions() = default;
  // Cheap enough for every second: no new connection.
  virtual State check() = 0;
  // Looks again from scratch and says in the log why a permission is missing.
  virtual State probe() = 0;
};

std::shared_ptr<Permissions> makePermissions();

}  // namespace LH
