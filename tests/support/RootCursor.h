#pragma once
#include <xcb/xcb.h>
#include <xcb/xfixes.h>

#include <cstdint>
#include <cstdlib>
#include <optional>
#include <vector>

#include "platform/linux/x11/X11Connection.h"

namespace LHTest {

// Core cursors set on the root window, as a desktop sets its pointer. The root's cursor goes
// back to none with the object, unless keepOnRoot() was called.
class RootCursors {
 public:
  explicit RootCursors(LH::X11Connection& x) : x_(x) {}
  ~RootCursors() {
    uint32_t none = XCB_NONE;
    if (!keep_) xcb_change_window_attributes(x_.get(), x_.root(), XCB_CW_CURSOR, &none);
    for (xcb_cursor_t c : made_) xcb_free_cursor(x_.get(), c);
    roundTrip(x_);
  }
  RootCursors(const RootCursors&) = delete;
  RootCursors& operator=(const RootCursors&) = delete;

  // A w×h cursor with its top half in `top` (0xRRGGBB), the rest in `bottom` and the first column
  // clear becomes the root's.
  void set(uint16_t w, uint16_t h, uint16_t hotX, uint16_t hotY, uint32_t top = 0xff0000,
           uint32_t bottom = 0x0000ff) {
    xcb_connection_t* c = x_.get();
    xcb_pixmap_t source = xcb_generate_id(c), mask = xcb_generate_id(c);
    for (auto p : {source, mask}) xcb_create_pixmap(c, 1, p, x_.root(), w, h);
    xcb_gcontext_t gc = xcb_generate_id(c);
    uint32_t zero = 0, one = 1;
    xcb_create_gc(c, gc, source, XCB_GC_FOREGROUND, &zero);
    xcb_rectangle_t all{0, 0, w, h}, upper{0, 0, w, uint16_t(h / 2)}, visible{1, 0, uint16_t(w - 1), h};
    xcb_poly_fill_rectangle(c, source, gc, 1, &all);
    xcb_poly_fill_rectangle(c, mask, gc, 1, &all);
    xcb_change_gc(c, gc, XCB_GC_FOREGROUND, &one);
    xcb_poly_fill_rectangle(c, source, gc, 1, &upper);
    xcb_poly_fill_rectangle(c, mask, gc, 1, &visible);
    auto channel = [](uint32_t rgb, int shift) { return uint16_t(((rgb >> shift) & 0xff) * 0x101); };
    xcb_cursor_t cursor = xcb_generate_id(c);
    xcb_create_cursor(c, cursor, source, mask, channel(top, 16), channel(top, 8), channel(top, 0),
                      channel(bottom, 16), channel(bottom, 8), channel(bottom, 0), hotX, hotY);
    xcb_change_window_attributes(c, x_.root(), XCB_CW_CURSOR, &cursor);
    made_.push_back(cursor);
    xcb_free_gc(c, gc);
    xcb_free_pixmap(c, source);
    xcb_free_pixmap(c, mask);
    roundTrip(x_);
  }

  // The root keeps the last cursor after this object, as after a tool that sets it and quits.
  void keepOnRoot() { keep_ = true; }

  // Puts the pointer over the root window, away from the edges.
  static void warp(LH::X11Connection& x, int16_t px = 300, int16_t py = 200) {
    xcb_warp_pointer(x.get(), XCB_NONE, x.root(), 0, 0, 0, 0, px, py);
    roundTrip(x);
  }

  // What XFixes shows as the pointer now.
  struct Shown {
    uint32_t serial = 0;
    int width = 0, height = 0, hotX = 0, hotY = 0;
  };
  static std::optional<Shown> shown(LH::X11Connection& x) {
    xcb_connection_t* c = x.get();
    free(xcb_xfixes_query_version_reply(c, xcb_xfixes_query_version(c, 5, 0), nullptr));
    auto* reply = xcb_xfixes_get_cursor_image_reply(c, xcb_xfixes_get_cursor_image(c), nullptr);
    if (!reply) return std::nullopt;
    Shown s{reply->cursor_serial, reply->width, reply->height, reply->xhot, reply->yhot};
    free(reply);
    return s;
  }

 private:
  static void roundTrip(LH::X11Connection& x) {
    free(xcb_get_input_focus_reply(x.get(), xcb_get_input_focus(x.get()), nullptr));
  }

  LH::X11Connection& x_;
  std::vector<xcb_cursor_t> made_;
  bool keep_ = false;
};

}  // namespace LHTest
