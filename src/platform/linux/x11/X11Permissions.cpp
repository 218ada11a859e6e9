/*
 * Tells whether screen capture and input injection work on X11. The constructor and probe() open a
 * connection and note whether it has XTEST. read() then tries a one-pixel grab of the root window
 * over that connection. check() reuses the kept connection, while probe() replaces it first and
 * logs each refusal.
 */
#include "platform/linux/x11/X11Permissions.h"

#include <xcb/xtest.h>

#include <cstdlib>

#include "base/Log.h"

namespace LH {

std::shared_ptr<Permissions> makePermissions() { return std::make_shared<X11Permissions>(); }

X11Permissions::X11Permissions() {
  x_ = X11Connection::open();
  xtest_ = x_ && x_->has(&xcb_test_id);
}

Permissions::State X11Permissions::check() {
  std::lock_guard guard(lock_);
  return read(false);
}

Permissions::State X11Permissions::probe() {
  std::lock_guard guard(lock_);
  x_ = X11Connection::open();
  xtest_ = x_ && x_->has(&xcb_test_id);
  return read(true);
}

// Callers hold lock_, since probe() may swap x_ while check() is reading through it.
Permissions::State X11Permissions::read(bool explain) {
  State state;
  bool grabbed = false;
  if (x_ && !xcb_connection_has_error(x_->get())) {
    auto* image = xcb_get_image_reply(
        x_->get(), xcb_get_image(x_->get(), XCB_IMAGE_FORMAT_Z_PIXMAP, x_->root(), 0, 0, 1, 1, ~0u), nullptr);
    grabbed = image != nullptr;
    std::free(image);
  }
  // A server that went away shows only now, after the round trip.
  if (!x_ || xcb_connection_has_error(x_->get())) {
    if (explain) hostLog("画面を取り込めず、入力も送れません（X ディスプレイを開けません）");
    return state;
  }
  state.screen = grabbed;
  state.input = xtest_;
  if (explain && !state.screen) hostLog("画面を取り込めません（X サーバーが画素の読み出しを断りました）");
  if (explain && !state.input) hostLog("入力を送れません（X サーバーに XTEST がありません）");
  return state;
}

}  // namespace LH
