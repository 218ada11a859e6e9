#pragma once
#include <xcb/xcb.h>

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace LH {

// One xcb connection to the X display, with its first screen. Not shared between threads by callers:
// each backend opens its own.
class X11Connection {
 public:
  // Nothing when the display cannot be opened (no $DISPLAY, refused).
  static std::unique_ptr<X11Connection> open(const char* display = nullptr);
  ~X11Connection();
  X11Connection(const X11Connection&) = delete;
  X11Connection& operator=(const X11Connection&) = delete;

  xcb_connection_t* get() const { return c_; }
  xcb_screen_t* screen() const { return screen_; }
  xcb_window_t root() const { return screen_->root; }
  // Whether the server has the extension (queries once per extension).
  bool has(xcb_extension_t* extension) const;

 private:
  X11Connection(xcb_connection_t* c, xcb_screen_t* screen) : c_(c), screen_(screen) {}
  xcb_connection_t* c_;
  xcb_screen_t* screen_;
};

// A RandR monitor as the desktop places it.
struct X11Monitor {
  uint32_t id = 0;  // its first output, or its name atom when it has none
  bool primary = false;
  int x = 0, y = 0, width = 0, height = 0;
};

// The active monitors (RandR 1.5); the whole screen as one monitor when RandR does not answer.
std::vector<X11Monitor> x11Monitors(const X11Connection& x);

// The server's clients counted by process (X-Resource 1.2; 0 stands for those whose process it
// does not know: remote ones). A kept connection counts under its process after that has
// ended. Nothing when the server cannot say.
std::optional<std::map<uint32_t, int>> x11ClientsByProcess(xcb_connection_t* c);

// For the last moments of the process, after it has put the display back as it found it. A
// server started without -noreset resets when its last client leaves, and the reset throws away
// what was just put back (Xvfb comes back with a gamma ramp of zeros: a black screen by its
// brightness). When every client of the server is this process's own, a keeper is started: a
// process of this program (see runServerKeeper) whose one connection keeps its (no) resources,
// so that its leaving, last, does not reset the server; the next client to leave last resets it
// as usual. (A keeper ends what earlier keepers kept: on a server that never resets they would
// fill its table of clients.) False when other clients are connected, the server cannot list
// its clients, or there is no display. The caller ends soon after: the keeper waits for that.
bool keepServerStandingAfterExit(const char* display = nullptr);

// The keeper's side, for main() before anything else: nothing unless the arguments start it;
// then it waits until the process that started it has ended and the server has closed that
// process's connections (two seconds at most), and gives the exit status.
std::optional<int> runServerKeeper(int argc, char** argv);

}  // namespace LH
