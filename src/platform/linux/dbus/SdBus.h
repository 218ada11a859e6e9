#pragma once
#include <systemd/sd-bus.h>

#include <cstdint>
#include <string>

namespace LH::SdBus {

// Every call waits at most this long: a bus peer that hangs must not hold the caller up.
constexpr uint64_t callTimeoutUsec = 2'000'000;

// The system or the user's session bus with that call time-out, or null with the reason in `why`.
sd_bus* openSystem(std::string& why);
sd_bus* openUser(std::string& why);

// An sd_bus_error freed with the object.
struct Error {
  sd_bus_error e = SD_BUS_ERROR_NULL;
  Error() = default;
  Error(const Error&) = delete;
  Error& operator=(const Error&) = delete;
  ~Error() { sd_bus_error_free(&e); }
  // The bus's message, else the text of the negative return value `r`.
  std::string text(int r) const;
};

}  // namespace LH::SdBus
