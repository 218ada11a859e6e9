#pragma once
#include <memory>
#include <string>

#include "platform/linux/x11/X11Connection.h"

namespace LH {

// The X server's screen saver: suspended through MIT-SCREEN-SAVER (which also holds off DPMS)
// and reset as if the user had touched something. A suspension belongs to the connection, so
// the connection is kept for the life of the object. Not thread-safe.
class X11ScreenSaver {
 public:
  // False, with the reason, when the display or the extension is missing.
  bool suspend(bool on, std::string& why);
  bool reset(std::string& why);

 private:
  bool connect(std::string& why);
  std::unique_ptr<X11Connection> x_;
};

}  // namespace LH
