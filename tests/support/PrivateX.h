#pragma once
#include <unistd.h>

#include <memory>
#include <string>
#include <vector>

#include "support/TestSupport.h"

namespace LHTest {

// Xvfb on a free display number, with extra arguments. It never resets unless asked to reset when
// its last client leaves, as a server does with no desktop around it.
class PrivateX {
 public:
  enum Reset { never, whenLastClientLeaves };
  explicit PrivateX(const std::string& args = "", Reset reset = never) {
    int fds[2];
    if (pipe(fds) != 0) return;
    server_ = std::make_unique<Process>(std::vector<std::string>{
        "sh", "-c",
        "exec Xvfb -displayfd " + std::to_string(fds[1]) + " -screen 0 640x480x24 -nolisten tcp " +
            (reset == never ? "-noreset " : "") + args + " 2>/dev/null"});
    close(fds[1]);
    std::string number;
    char ch;
    while (read(fds[0], &ch, 1) == 1 && ch != '\n') number += ch;
    close(fds[0]);
    if (!number.empty()) display_ = ":" + number;
  }
  const std::string& display() const { return display_; }
  void stop() {
    if (server_) server_->stop();
  }

 private:
  std::unique_ptr<Process> server_;
  std::string display_;
};

}  // namespace LHTest
