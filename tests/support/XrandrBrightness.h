#pragma once
#include <optional>
#include <string>

#include "support/TestSupport.h"

namespace LHTest {

// The X server's screen brightness as xrandr reads it from the RandR gamma ramp: what the
// curtain and the screen-off fallback change.
struct XrandrBrightness {
  // The first connected output; empty when RandR names none.
  static std::string output() {
    std::string name = run("xrandr --current | awk '/ connected/ {print $1; exit}'").value_or("");
    while (!name.empty() && name.back() == '\n') name.pop_back();
    return name;
  }
  // -1 when xrandr shows none.
  static double read() {
    auto out = run("xrandr --verbose --current");
    auto at = out ? out->find("Brightness: ") : std::string::npos;
    return at == std::string::npos ? -1 : std::stod(out->substr(at + 12));
  }
  // Xvfb starts with an all-zero ramp: a test gives it a real one to come back to.
  static bool set(const std::string& output, double level) {
    return run("xrandr --output " + output + " --brightness " + std::to_string(level)).has_value();
  }
  static bool dark() {
    double b = read();
    return b >= 0 && b < 0.01;
  }
};

}  // namespace LHTest
