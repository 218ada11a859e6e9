/*
 * Drives the server's screen saver through one connection that is opened only when first needed.
 * suspend() checks for MIT-SCREEN-SAVER at version 1.1 before sending the suspend request, and
 * reset() forces a saver reset. Each failure stores a reason in why and returns false.
 */
#include "platform/linux/x11/X11ScreenSaver.h"

#include <xcb/screensaver.h>

#include <cstdlib>

namespace LH {

bool X11ScreenSaver::connect(std::string& why) {
  // An xcb connection that has failed stays failed, so it is dropped and reopened here; a failed
  // open leaves x_ empty for the next call to retry.
  if (x_ && xcb_connection_has_error(x_->get())) x_.reset();
  if (!x_) x_ = X11Connection::open();
  if (!x_) why = "X ディスプレイを開けません";
  return x_ != nullptr;
}

bool X11ScreenSaver::suspend(bool on, std::string& why) {
  if (!connect(why)) return false;
  if (!x_->has(&xcb_screensaver_id)) {
    why = "X サーバーに MIT-SCREEN-SAVER がありません";
    return false;
  }
  // Suspend came with version 1.1 of the extension.
  auto* version = xcb_screensaver_query_version_reply(x_->get(), xcb_screensaver_query_version(x_->get(), 1, 1), nullptr);
  bool hasSuspend = version && (version->server_major_version > 1 ||
                                (version->server_major_version == 1 && version->server_minor_version >= 1));
  std::free(version);
  if (!hasSuspend) {
    why = "X サーバーの MIT-SCREEN-SAVER が古すぎます";
    return false;
  }
  // The checked request waits for the server's answer, so a refusal is seen here instead of
  // arriving later as an unrelated event.
  if (auto* error = xcb_request_check(x_->get(), xcb_screensaver_suspend_checked(x_->get(), on ? 1 : 0))) {
    std::free(error);
    why = "X サーバーがスクリーンセーバーの停止を断りました";
    return false;
  }
  return true;
}

bool X11ScreenSaver::reset(std::string& why) {
  if (!connect(why)) return false;
  if (auto* error = xcb_request_check(x_->get(), xcb_force_screen_saver_checked(x_->get(), XCB_SCREEN_SAVER_RESET))) {
    std::free(error);
    why = "X サーバーがスクリーンセーバーのリセットを断りました";
    return false;
  }
  return true;
}

}  // namespace LH
