#pragma once
#include <memory>
#include <mutex>

#include "platform/Permissions.h"
#include "platform/linux/x11/X11Connection.h"

namespace LH {

// On X11 the screen may be captured when the display opens and a one-pixel grab of the root
// window works; input may be sent when the server has XTEST. One connection is kept, so each
// check is a single round trip; probe() opens a new one.
class X11Permissions : public Permissions {
 public:
  X11Permissions();
  State check() override;
  State probe() override;

 private:
  State read(bool explain);

  std::mutex lock_;
  std::unique_ptr<X11Connection> x_;
  bool xtest_ = false;
};

}  // namespace LH
