/*
 * Reads the time since the last user input from the MIT-SCREEN-SAVER extension, asking about the
 * root window of the screen the display name selects. The constructor finds that root and logs
 * once when the extension is missing. Afterwards a query returns nothing on a broken connection, a
 * missing extension or a failed reply.
 */
#include "platform/linux/x11/ScreenSaverIdleTime.h"

#include <xcb/screensaver.h>

#include <cstdlib>
#include <memory>

#include "base/Log.h"

namespace LH {

ScreenSaverIdleTime::ScreenSaverIdleTime(const char* displayName) {
  int screenNumber = 0;
  c_ = xcb_connect(displayName, &screenNumber);
  if (!c_ || xcb_connection_has_error(c_)) return;
  xcb_screen_iterator_t it = xcb_setup_roots_iterator(xcb_get_setup(c_));
  for (int i = 0; i < screenNumber && it.rem; ++i) xcb_screen_next(&it);
  if (!it.rem) return;
  root_ = it.data->root;
  const xcb_query_extension_reply_t* ext = xcb_get_extension_data(c_, &xcb_screensaver_id);
  present_ = ext && ext->present;
  if (!present_) hostLog("X サーバーに MIT-SCREEN-SAVER がないため、最後の操作からの時間がわかりません");
}

ScreenSaverIdleTime::~ScreenSaverIdleTime() {
  if (c_) xcb_disconnect(c_);
}

std::optional<double> ScreenSaverIdleTime::secondsSinceLastInput() {
  if (!present_ || xcb_connection_has_error(c_)) return std::nullopt;
  std::unique_ptr<xcb_screensaver_query_info_reply_t, decltype(&std::free)> info(
      xcb_screensaver_query_info_reply(c_, xcb_screensaver_query_info(c_, root_), nullptr), &std::free);
  if (!info) return std::nullopt;
  // The server counts in milliseconds: 1500 becomes 1.5 seconds.
  return double(info->ms_since_user_input) / 1000.0;
}

std::shared_ptr<IdleTime> makeIdleTime() { return std::make_shared<ScreenSaverIdleTime>(); }

}  // namespace LH
