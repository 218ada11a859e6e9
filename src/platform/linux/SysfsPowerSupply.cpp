#include "platform/linux/SysfsPowerSupply.h"

#include <fstream>
#include <string>

namespace LH {
namespace {

// The file's first line without trailing blanks; empty when it cannot be read.
std::string attribute(const std::filesystem::path& supply, const char* name) {
  std::ifstream in(supply / name);
  std::string line;
  if (!in || !std::getline(in, line)) return {};
  while (!line.empty() && (line.back() == ' ' || line.back() == '\r' || line.back() == '\t')) line.pop_back();
  return line;
}

}  // namespace

bool sysfsOnAC(const std::filesystem::path& root) {
  std::error_code ec;
  bool systemBattery = false;
  for (auto it = std::filesystem::directory_iterator(root, ec); !ec && it != std::filesystem::directory_iterator();
       it.increment(ec)) {
    const auto& supply = it->path();
    std::string type = attribute(supply, "type");
    // USB_C, USB_PD and the other USB kinds are USB supplies too.
    if (type == "Mains" || type.rfind("USB", 0) == 0) {
      if (attribute(supply, "online") == "1") return true;
    } else if (type == "Battery") {
      if (attribute(supply, "scope") == "Device") continue;  // a mouse or keyboard battery
      if (attribute(supply, "present") == "0") continue;     // an empty battery bay
      systemBattery = true;
    }
  }
  return !systemBattery;
}

}  // namespace LH
