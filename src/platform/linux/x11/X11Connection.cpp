#include "platform/linux/x11/X11Connection.h"

#include <xcb/randr.h>

#include <cstdlib>

namespace LH {

std::unique_ptr<X11Connection> X11Connection::open(const char* display) {
  if (!display) display = std::getenv("DISPLAY");
  if (!display || !*display) return nullptr;
  int screenNumber = 0;
  xcb_connection_t* c = xcb_connect(display, &screenNumber);
  if (!c || xcb_connection_has_error(c)) {
    if (c) xcb_disconnect(c);
    return nullptr;
  }
  auto it = xcb_setup_roots_iterator(xcb_get_setup(c));
  for (int i = 0; i < screenNumber && it.rem; ++i) xcb_screen_next(&it);
  if (!it.rem) {
    xcb_disconnect(c);
    return nullptr;
  }
  return std::unique_ptr<X11Connection>(new X11Connection(c, it.data));
}

X11Connection::~X11Connection() { xcb_disconnect(c_); }

bool X11Connection::has(xcb_extension_t* extension) const {
  const xcb_query_extension_reply_t* r = xcb_get_extension_data(c_, extension);
  return r && r->present;
}

std::vector<X11Monitor> x11Monitors(const X11Connection& x) {
  std::vector<X11Monitor> out;
  if (x.has(&xcb_randr_id)) {
    auto version = xcb_randr_query_version_reply(x.get(), xcb_randr_query_version(x.get(), 1, 5), nullptr);
    bool monitors = version && (version->major_version > 1 || version->minor_version >= 5);
    free(version);
    if (monitors) {
      auto reply = xcb_randr_get_monitors_reply(x.get(), xcb_randr_get_monitors(x.get(), x.root(), 1), nullptr);
      if (reply) {
        for (auto it = xcb_randr_get_monitors_monitors_iterator(reply); it.rem; xcb_randr_monitor_info_next(&it)) {
          const xcb_randr_monitor_info_t* m = it.data;
          X11Monitor mon;
          mon.id = xcb_randr_monitor_info_outputs_length(m) > 0 ? xcb_randr_monitor_info_outputs(m)[0] : m->name;
          mon.primary = m->primary;
          mon.x = m->x;
          mon.y = m->y;
          mon.width = m->width;
          mon.height = m->height;
          out.push_back(mon);
        }
        free(reply);
      }
    }
  }
  if (out.empty()) {
    X11Monitor whole;
    whole.id = x.root();
    whole.primary = true;
    whole.width = x.screen()->width_in_pixels;
    whole.height = x.screen()->height_in_pixels;
    out.push_back(whole);
  }
  return out;
}

}  // namespace LH
