// The power source read from a sysfs tree of supplies.
#include "platform/linux/SysfsPowerSupply.h"

#include <gtest/gtest.h>

#include <map>

#include "support/TestSupport.h"

using namespace LH;
using namespace LHTest;

namespace {

using Supply = std::map<std::string, std::string>;  // attribute file → content

// A battery counts when its scope file is missing or says System and its present file is not "0";
// such a battery means battery power unless a Mains, USB or USB_C supply reports online "1".
// Device batteries, empty bays and unreadable supplies are ignored.
TEST(PowerSupplyTest, MainsUnlessASystemBatteryRunsAlone) {
  struct Case {
    const char* name;
    std::map<std::string, Supply> supplies;
    bool onAC;
  };
  // Each value ends in a newline, as sysfs files do, so the reader has to trim it before
  // comparing.
  const Supply mainsOn{{"type", "Mains\n"}, {"online", "1\n"}};
  const Supply mainsOff{{"type", "Mains\n"}, {"online", "0\n"}};
  const Supply battery{{"type", "Battery\n"}, {"scope", "System\n"}, {"present", "1\n"}, {"status", "Discharging\n"}};
  // Having no present or scope file still makes this a system battery: the expected result for it
  // alone is false.
  const Supply batteryNoScope{{"type", "Battery\n"}};
  const Supply mouse{{"type", "Battery\n"}, {"scope", "Device\n"}};
  const std::vector<Case> cases = {
      {"no supply at all", {}, true},
      {"mains online beside a battery", {{"AC", mainsOn}, {"BAT0", battery}}, true},
      {"mains offline beside a battery", {{"AC", mainsOff}, {"BAT0", battery}}, false},
      {"a battery without a scope", {{"BAT0", batteryNoScope}}, false},
      {"only a mouse battery", {{"hidpp_battery_0", mouse}}, true},
      {"a mouse battery beside a system battery", {{"hidpp_battery_0", mouse}, {"BAT1", battery}}, false},
      {"USB power beside a battery", {{"usb", {{"type", "USB\n"}, {"online", "1\n"}}}, {"BAT0", battery}}, true},
      {"USB-C power beside a battery", {{"ucsi", {{"type", "USB_C\n"}, {"online", "1\n"}}}, {"BAT0", battery}}, true},
      {"USB-C unplugged beside a battery", {{"ucsi", {{"type", "USB_C\n"}, {"online", "0\n"}}}, {"BAT0", battery}}, false},
      {"mains offline and no battery", {{"AC", mainsOff}}, true},
      {"an empty battery bay", {{"BAT0", {{"type", "Battery\n"}, {"present", "0\n"}}}}, true},
      {"a supply whose files cannot be read", {{"odd", {}}}, true},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh root for each case, so supplies from earlier cases do not carry over.
    TempDir root;
    for (auto& [name, attributes] : c.supplies) {
      // Each supply is a directory named by its key, and each attribute is a file inside it.
      std::filesystem::create_directories(root / name);
      for (auto& [file, content] : attributes) writeFile(root / name / file, content);
    }
    EXPECT_EQ(sysfsOnAC(root.path()), c.onAC);
  }
  // A tree that does not exist is read as having no supply, which means mains.
  EXPECT_TRUE(sysfsOnAC("/nonexistent/power_supply")) << "no tree: no supply";
}

}  // namespace
