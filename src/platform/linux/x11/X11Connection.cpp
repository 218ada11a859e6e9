#include "platform/linux/x11/X11Connection.h"

#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>
#include <xcb/randr.h>
#include <xcb/xcbext.h>

#include <cstdlib>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <map>
#include <string>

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

namespace {

// X-Resource, asked by hand: libxcb-res is not among the libraries the program links.
xcb_extension_t xResource = {"X-Resource", 0};
constexpr uint8_t xResQueryVersion = 0, xResQueryClients = 1, xResQueryClientIds = 4;
constexpr uint32_t xResLocalClientPid = 2;

// Sends one X-Resource request (its header is filled in by xcb) and waits for the reply.
void* xResRequest(xcb_connection_t* c, uint8_t minor, void* body, size_t size) {
  xcb_protocol_request_t request{};
  request.count = 1;
  request.ext = &xResource;
  request.opcode = minor;
  request.isvoid = 0;
  // xcb_send_request wants two spare vectors before the first.
  iovec parts[3];
  parts[2].iov_base = body;
  parts[2].iov_len = size;
  unsigned sequence = xcb_send_request(c, XCB_REQUEST_CHECKED, parts + 2, &request);
  if (!sequence) return nullptr;
  xcb_generic_error_t* error = nullptr;
  void* reply = xcb_wait_for_reply(c, sequence, &error);
  free(error);
  return reply;
}

uint32_t word(const uint8_t* p) {
  uint32_t v;
  std::memcpy(&v, p, 4);
  return v;
}

}  // namespace

std::optional<std::map<uint32_t, int>> x11ClientsByProcess(xcb_connection_t* c) {
  const xcb_query_extension_reply_t* ext = xcb_get_extension_data(c, &xResource);
  if (!ext || !ext->present) return std::nullopt;
  // Client ids (the PIDs of local clients) came with 1.2.
  uint8_t version[8] = {0, 0, 0, 0, 1, 2, 0, 0};
  auto* v = static_cast<uint8_t*>(xResRequest(c, xResQueryVersion, version, sizeof version));
  if (!v) return std::nullopt;
  uint16_t major, minor;
  std::memcpy(&major, v + 8, 2);
  std::memcpy(&minor, v + 10, 2);
  free(v);
  if (major < 1 || (major == 1 && minor < 2)) return std::nullopt;

  uint8_t list[4] = {};
  auto* clients = static_cast<uint8_t*>(xResRequest(c, xResQueryClients, list, sizeof list));
  if (!clients) return std::nullopt;
  const uint32_t count = word(clients + 8);
  const uint32_t length = word(clients + 4);  // in 4-byte units after the 32-byte header
  std::map<uint32_t, uint32_t> processOf;      // client base -> PID
  // Base 0 is the server's own client, never a connection.
  for (uint32_t i = 0; i < count && 2 * (i + 1) <= length; ++i)
    if (uint32_t base = word(clients + 32 + 8 * i)) processOf[base] = 0;
  free(clients);

  uint8_t ids[16] = {};
  uint32_t one = 1, all = 0, mask = xResLocalClientPid;
  std::memcpy(ids + 4, &one, 4);
  std::memcpy(ids + 8, &all, 4);
  std::memcpy(ids + 12, &mask, 4);
  auto* reply = static_cast<uint8_t*>(xResRequest(c, xResQueryClientIds, ids, sizeof ids));
  if (!reply) return std::nullopt;
  const uint32_t idCount = word(reply + 8);
  const size_t end = 32 + size_t(word(reply + 4)) * 4;
  size_t at = 32;
  for (uint32_t i = 0; i < idCount && at + 12 <= end; ++i) {
    const uint32_t client = word(reply + at), kind = word(reply + at + 4), bytes = word(reply + at + 8);
    if (at + 12 + bytes > end) break;
    auto found = processOf.find(client & ~xcb_get_setup(c)->resource_id_mask);
    if (kind == xResLocalClientPid && bytes == 4 && found != processOf.end()) found->second = word(reply + at + 12);
    at += 12 + bytes;
  }
  free(reply);
  std::map<uint32_t, int> out;
  for (auto& [base, pid] : processOf) ++out[pid];
  return out;
}

namespace {

constexpr char keeperArgument[] = "--keep-x-server-standing";

// Whether a process of that id runs here; one that has ended but is not yet reaped does not.
bool runs(uint32_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string text;
  if (!std::getline(stat, text)) return false;
  auto name = text.rfind(')');
  return name != std::string::npos && name + 2 < text.size() && text[name + 2] != 'Z' && text[name + 2] != 'X';
}

}  // namespace

bool keepServerStandingAfterExit(const char* display) {
  if (!display) display = std::getenv("DISPLAY");
  if (!display || !*display) return false;
  xcb_connection_t* c = xcb_connect(display, nullptr);
  std::optional<std::map<uint32_t, int>> clients;
  if (!xcb_connection_has_error(c)) clients = x11ClientsByProcess(c);
  xcb_disconnect(c);
  if (!clients) return false;
  for (auto& [pid, count] : *clients) {
    // A connection kept by a process that has ended (an earlier keeper's) holds no reset off.
    if (pid != uint32_t(getpid()) && (pid == 0 || runs(pid))) return false;
  }
  // The server resets when the connection that leaves last is not kept: one in a process of
  // its own, closed after the server has let go of all of ours. Through a socket pair the
  // keeper says when its connection is kept, and sees this process end.
  int pair[2];
  if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0) return false;
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, pair[1], 3);
  // Nothing else of ours: not our X connections, whose closing it waits for, nor the port.
  posix_spawn_file_actions_addclosefrom_np(&actions, 4);
  const std::string parent = std::to_string(getpid());
  char* argv[] = {const_cast<char*>("lumenhaven-host"), const_cast<char*>(keeperArgument),
                  const_cast<char*>(parent.c_str()), nullptr};
  // Without the host's blocked stop signals: it can be ended like any process.
  posix_spawnattr_t attributes;
  posix_spawnattr_init(&attributes);
  sigset_t none;
  sigemptyset(&none);
  posix_spawnattr_setsigmask(&attributes, &none);
  posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGMASK);
  pid_t pid = -1;
  bool started = posix_spawn(&pid, "/proc/self/exe", &actions, &attributes, argv, environ) == 0;
  posix_spawnattr_destroy(&attributes);
  posix_spawn_file_actions_destroy(&actions);
  close(pair[1]);
  // Ended before its connection is kept, this process would still reset the server. Once it
  // is, this end stays open (and quiet) until the process ends.
  pollfd ready{pair[0], POLLIN, 0};
  char byte = 0;
  started = started && poll(&ready, 1, 2000) == 1 && read(pair[0], &byte, 1) == 1;
  if (!started) close(pair[0]);
  return started;
}

std::optional<int> runServerKeeper(int argc, char** argv) {
  if (argc != 3 || std::strcmp(argv[1], keeperArgument) != 0) return std::nullopt;
  const uint32_t parent = uint32_t(std::strtoul(argv[2], nullptr, 10));
  xcb_connection_t* c = xcb_connect(nullptr, nullptr);
  if (xcb_connection_has_error(c)) return 1;
  // A kept connection holds its place among the server's clients until a reset, which a server
  // started with -noreset never does: an earlier keeper's goes now, so there is never more than
  // one.
  xcb_kill_client(c, XCB_KILL_ALL_TEMPORARY);
  xcb_set_close_down_mode(c, XCB_CLOSE_DOWN_RETAIN_TEMPORARY);
  free(xcb_get_input_focus_reply(c, xcb_get_input_focus(c), nullptr));
  if (xcb_connection_has_error(c)) return 1;
  char byte = 1;
  if (write(3, &byte, 1) != 1) return 1;
  // Until the host has ended: its end of the pair goes with it.
  while (read(3, &byte, 1) != 0 && errno == EINTR) {
  }
  // Then until the server has closed its connections, for at most two seconds.
  for (int i = 0; i < 200; ++i) {
    auto clients = x11ClientsByProcess(c);
    if (!clients || !clients->count(parent)) break;
    usleep(10'000);
  }
  xcb_disconnect(c);
  return 0;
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
