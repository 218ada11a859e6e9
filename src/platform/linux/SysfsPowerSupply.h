#pragma once
#include <filesystem>

namespace LH {

// The power source as the kernel lists it under /sys/class/power_supply: a Mains or USB supply
// that is online means mains; a system battery without one means battery; no supply at all, or
// only the batteries of devices such as mice, means mains.
bool sysfsOnAC(const std::filesystem::path& root = "/sys/class/power_supply");

}  // namespace LH
