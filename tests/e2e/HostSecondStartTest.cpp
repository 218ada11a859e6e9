// ctest-lock: notify
// ctest-lock: logind
// The program started a second time by the same user, with the first host's window closed (on a
// desktop without a tray that leaves nothing to click): the second start brings the first host's
// window back and ends with status 0; the first one goes on serving. With and without
// XDG_RUNTIME_DIR. Each host has a private X server of its own and private settings folders,
// so other tests' hosts are other users to it.
#include <gtest/gtest.h>
#include <xcb/xcb.h>

#include <cstdlib>
#include <cstring>

#include "support/HostProcess.h"
#include "support/PrivateX.h"
#include "support/ScopedEnv.h"

using namespace LH;
using namespace LHTest;
using namespace std::chrono_literals;

namespace {

// The X server as a client sees it: the host's top-level window by its title.
class Desktop {
 public:
  explicit Desktop(const std::string& display) : c_(xcb_connect(display.c_str(), nullptr)) {
    root_ = xcb_setup_roots_iterator(xcb_get_setup(c_)).data->root;
  }
  ~Desktop() { xcb_disconnect(c_); }
  bool ok() const { return !xcb_connection_has_error(c_); }

  // A shown top-level window with this title (Qt makes a new one each time the window opens).
  xcb_window_t shown(const std::string& title) {
    xcb_window_t found = XCB_NONE;
    auto tree = xcb_query_tree_reply(c_, xcb_query_tree(c_, root_), nullptr);
    if (!tree) return found;
    xcb_window_t* children = xcb_query_tree_children(tree);
    for (int i = 0; i < xcb_query_tree_children_length(tree) && !found; ++i) {
      auto name = xcb_get_property_reply(
          c_, xcb_get_property(c_, 0, children[i], XCB_ATOM_WM_NAME, XCB_GET_PROPERTY_TYPE_ANY, 0, 256), nullptr);
      if (name && std::string(static_cast<const char*>(xcb_get_property_value(name)),
                              size_t(xcb_get_property_value_length(name))) == title && viewable(children[i]))
        found = children[i];
      free(name);
    }
    free(tree);
    return found;
  }
  bool viewable(xcb_window_t w) {
    auto a = xcb_get_window_attributes_reply(c_, xcb_get_window_attributes(c_, w), nullptr);
    bool shown = a && a->map_state == XCB_MAP_STATE_VIEWABLE;
    free(a);
    return shown;
  }
  // What a window manager sends for the title bar's close button.
  void close(xcb_window_t w) {
    xcb_client_message_event_t event{};
    event.response_type = XCB_CLIENT_MESSAGE;
    event.format = 32;
    event.window = w;
    event.type = atom("WM_PROTOCOLS");
    event.data.data32[0] = atom("WM_DELETE_WINDOW");
    event.data.data32[1] = XCB_CURRENT_TIME;
    xcb_send_event(c_, 0, w, XCB_EVENT_MASK_NO_EVENT, reinterpret_cast<const char*>(&event));
    xcb_flush(c_);
  }

 private:
  xcb_atom_t atom(const char* name) {
    auto r = xcb_intern_atom_reply(c_, xcb_intern_atom(c_, 0, uint16_t(strlen(name)), name), nullptr);
    xcb_atom_t a = r ? r->atom : XCB_NONE;
    free(r);
    return a;
  }
  xcb_connection_t* c_;
  xcb_window_t root_ = XCB_NONE;
};

class HostSecondStartTest : public ::testing::TestWithParam<bool> {};

TEST_P(HostSecondStartTest, BringsTheRunningHostsWindowBackAndEnds) {
  if (env("LH_TEST_PEERS").empty()) GTEST_SKIP() << "needs the test peers (scripts/with-peers)";
  const bool runtimeDir = GetParam();
  std::optional<ScopedEnv> bare;
  if (!runtimeDir) bare.emplace("XDG_RUNTIME_DIR", std::nullopt);
  PrivateX x;
  ASSERT_FALSE(x.display().empty()) << "no Xvfb";
  HostProcess first(Json{{"designStyle", "normal"}}, {"DISPLAY=" + x.display(), "QT_QPA_PLATFORM=xcb"});
  ASSERT_FALSE(first.start()) << first.log();
  Desktop desktop(x.display());
  ASSERT_TRUE(desktop.ok());
  const std::string title = "Lumenhaven Host";
  xcb_window_t window = XCB_NONE;
  ASSERT_TRUE(waitUntil([&] { return (window = desktop.shown(title)) != XCB_NONE; }, 20s)) << "the window never came up";
  desktop.close(window);
  ASSERT_TRUE(waitUntil([&] { return !desktop.shown(title); }, 10s)) << "the window stayed up";

  const auto& home = first.home();
  const std::string command = "env HOME=" + home.string() + " XDG_CONFIG_HOME=" + (home / "config").string() +
                              " XDG_DATA_HOME=" + (home / "data").string() + " XDG_STATE_HOME=" +
                              (home / "state").string() + " XDG_CACHE_HOME=" + (home / "cache").string() +
                              " DISPLAY=" + x.display() + " QT_QPA_PLATFORM=xcb timeout 30 " LH_HOST_BINARY +
                              " 2>&1; echo \"status=$?\"";
  const auto started = std::chrono::steady_clock::now();
  const std::string second = run(command).value_or("");
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
  EXPECT_NE(second.find("status=0"), std::string::npos) << second;
  EXPECT_LT(seconds, 5.0) << second;
  EXPECT_EQ(second.find("Address already in use"), std::string::npos) << second;

  EXPECT_TRUE(waitUntil([&] { return desktop.shown(title) != XCB_NONE; }, 10s)) << "the window did not come back\n"
                                                                                 << first.log();
  EXPECT_TRUE(first.waitLog("もう一度起動されたので、ウインドウを前に出します", 1s)) << first.log();
  std::string failure;
  auto session = helloSession(first, helloJson(HostProcess::code), "127.0.0.1", &failure);
  EXPECT_TRUE(session.ok()) << failure << session.ack.dump();
  session.client->close();
  EXPECT_EQ(first.stop(), 0) << first.output();
  std::printf("[ figures  ] second start ended in %.2f s\n", seconds);
}

INSTANTIATE_TEST_SUITE_P(RuntimeFolder, HostSecondStartTest, ::testing::Bool(),
                         [](const auto& info) { return info.param ? "Given" : "Missing"; });

}  // namespace
