#pragma once

namespace LH {

// What the desktop libraries expect of the environment, set up before the first of them runs,
// for a host started outside a full desktop session (from a terminal, a display manager without
// a session bus, an autostart entry under a bare window manager):
// - XDG_RUNTIME_DIR: when unset, a private folder of the user's (0700) under the temporary
//   folder, made and checked here, so Qt does not warn on the terminal;
// - DBUS_SESSION_BUS_ADDRESS: when unset, the user's bus at $XDG_RUNTIME_DIR/bus where there is
//   one, else "disabled:", so that no library (libdbus through Qt, GLib through libsecret)
//   autolaunches a session bus that would outlive the host. The D-Bus backends then report
//   themselves unavailable, as without a bus.
void prepareSessionEnvironment();

}  // namespace LH
