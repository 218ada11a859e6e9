#include "platform/linux/x11/DpmsDisplayPower.h"

#include <xcb/dpms.h>

#include <cstdlib>
#include <memory>

#include "base/Log.h"

namespace LH {

DpmsDisplayPower::DpmsDisplayPower(const char* displayName) {
  c_ = xcb_connect(displayName, nullptr);
  if (!c_ || xcb_connection_has_error(c_)) return;
  const xcb_query_extension_reply_t* ext = xcb_get_extension_data(c_, &xcb_dpms_id);
  dpms_ = ext && ext->present;
}

DpmsDisplayPower::~DpmsDisplayPower() {
  if (c_) xcb_disconnect(c_);
}

bool DpmsDisplayPower::sleepDisplaysNow() {
  if (!dpms_ || xcb_connection_has_error(c_)) {
    if (!absenceLogged_) {
      absenceLogged_ = true;
      hostLog("X サーバーに DPMS がないため、画面を眠らせられません");
    }
    return false;
  }
  std::unique_ptr<xcb_dpms_capable_reply_t, decltype(&std::free)> capable(
      xcb_dpms_capable_reply(c_, xcb_dpms_capable(c_), nullptr), &std::free);
  if (!capable || !capable->capable) return false;
  std::unique_ptr<xcb_dpms_info_reply_t, decltype(&std::free)> info(
      xcb_dpms_info_reply(c_, xcb_dpms_info(c_), nullptr), &std::free);
  // Force-level needs DPMS switched on; it stays on, as the desktop would have it.
  if (info && !info->state) xcb_dpms_enable(c_);
  xcb_generic_error_t* error = xcb_request_check(c_, xcb_dpms_force_level_checked(c_, XCB_DPMS_DPMS_MODE_OFF));
  if (error) {
    std::free(error);
    return false;
  }
  return true;
}

std::shared_ptr<DisplayPower> makeDisplayPower() { return std::make_shared<DpmsDisplayPower>(); }

}  // namespace LH
