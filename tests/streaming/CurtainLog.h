#pragma once
#include <algorithm>
#include <fstream>
#include <string>
#include <vector>

#include "base/Log.h"
#include "support/TestSupport.h"

namespace LHTest {

// Points the host log at a fresh file for the life of the object and reads its messages back.
class CurtainLog {
 public:
  CurtainLog() : previous_(LH::Log::file()) {
    LH::Log::flush();
    LH::Log::setFile(dir_ / "host.log");
  }
  ~CurtainLog() {
    LH::Log::flush();
    LH::Log::setFile(previous_);
  }
  // The messages written so far, without their time stamps.
  std::vector<std::string> lines() const {
    LH::Log::flush();
    std::vector<std::string> out;
    std::ifstream in(dir_ / "host.log");
    for (std::string line; std::getline(in, line);) out.push_back(line.size() > 21 ? line.substr(21) : line);
    return out;
  }
  size_t count(const std::string& message) const {
    auto all = lines();
    return size_t(std::count(all.begin(), all.end(), message));
  }

 private:
  TempDir dir_;
  std::filesystem::path previous_;
};

}  // namespace LHTest
