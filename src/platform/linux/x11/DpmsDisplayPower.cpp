/*
 * Puts the displays to sleep by forcing the DPMS off level on a dedicated X connection.
 * sleepDisplaysNow checks that the server is capable, switches DPMS on when it is disabled and
 * records that in switchedOn_, then forces the level; restoreSetting disables DPMS again only in
 * that case. Failures return false.
 */
#include "platform/linux/x11/DpmsDisplayPower.h"

#include <xcb/dpms.h>

#include <cstdlib>
#include <memory>

#include "base/Log.h"

namespace LH {
namespace {

template <class T>
using Reply = std::unique_ptr<T, decltype(&std::free)>;

// xcb_request_check blocks for the server's answer; the error is freed at once and only whether
// there was one is returned.
bool checked(xcb_connection_t* c, xcb_void_cookie_t cookie) {
  xcb_generic_error_t* error = xcb_request_check(c, cookie);
  std::free(error);
  return !error;
}

}  // namespace

DpmsDisplayPower::DpmsDisplayPower(const char* displayName) {
  c_ = xcb_connect(displayName, nullptr);
  if (!c_ || xcb_connection_has_error(c_)) return;
  const xcb_query_extension_reply_t* ext = xcb_get_extension_data(c_, &xcb_dpms_id);
  dpms_ = ext && ext->present;
}

DpmsDisplayPower::~DpmsDisplayPower() {
  if (c_) xcb_disconnect(c_);
}

bool DpmsDisplayPower::usable() { return dpms_ && !xcb_connection_has_error(c_); }

bool DpmsDisplayPower::sleepDisplaysNow() {
  if (!usable()) {
    if (!absenceLogged_) {
      absenceLogged_ = true;
      hostLog("X サーバーに DPMS がないため、画面を眠らせられません");
    }
    return false;
  }
  Reply<xcb_dpms_capable_reply_t> capable(xcb_dpms_capable_reply(c_, xcb_dpms_capable(c_), nullptr), &std::free);
  if (!capable || !capable->capable) return false;
  Reply<xcb_dpms_info_reply_t> info(xcb_dpms_info_reply(c_, xcb_dpms_info(c_), nullptr), &std::free);
  if (!info) return false;
  // A state of zero means DPMS is disabled, and forcing a level needs it enabled.
  if (!info->state) {
    if (!checked(c_, xcb_dpms_enable_checked(c_))) return false;
    switchedOn_ = true;
  }
  return checked(c_, xcb_dpms_force_level_checked(c_, XCB_DPMS_DPMS_MODE_OFF));
}

bool DpmsDisplayPower::displaysAsleep() {
  if (!usable()) return false;
  Reply<xcb_dpms_info_reply_t> info(xcb_dpms_info_reply(c_, xcb_dpms_info(c_), nullptr), &std::free);
  // With DPMS disabled the displays count as awake whatever power_level says.
  return info && info->state && info->power_level != XCB_DPMS_DPMS_MODE_ON;
}

void DpmsDisplayPower::restoreSetting() {
  if (!switchedOn_) return;
  switchedOn_ = false;
  // Switching DPMS off also wakes the displays.
  if (usable()) checked(c_, xcb_dpms_disable_checked(c_));
}

std::shared_ptr<DisplayPower> makeDisplayPower() { return std::make_shared<DpmsDisplayPower>(); }

}  // namespace LH
