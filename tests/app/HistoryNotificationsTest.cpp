// Notifications reach a real org.freedesktop.Notifications server: python3-dbusmock's daemon.
// ctest-lock: notify
#include <gtest/gtest.h>

#include <unistd.h>

#include <atomic>
#include <cstdlib>

#include "fakes/FakeClock.h"
#include "app/ConnectionHistory.h"
#include "support/PrivateBus.h"
#include "base/MainThread.h"
#include "platform/Notifier.h"
#include "support/TestSupport.h"

using namespace LH;
using Kind = ConnectionHistory::Kind;

namespace {

// A namespace-scope object, so it is built before any test runs and lives until the process ends;
// every test in this file shares it.
LHTest::TempHome gHome;

// The Notify calls the server recorded, as JSON: [[app, id, icon, summary, body, actions, hints, timeout], ...].
const char* callsScript =
    "import dbus,json\n"
    "bus=dbus.SessionBus()\n"
    "o=bus.get_object('org.freedesktop.Notifications','/org/freedesktop/Notifications')\n"
    "calls=o.GetMethodCalls('Notify',dbus_interface='org.freedesktop.DBus.Mock')\n"
    "def py(v):\n"
    "  if isinstance(v,dbus.Dictionary): return {str(k):py(x) for k,x in v.items()}\n"
    "  if isinstance(v,(dbus.Array,list,tuple)): return [py(x) for x in v]\n"
    "  if isinstance(v,dbus.Boolean): return bool(v)\n"
    "  if isinstance(v,(dbus.String,str)): return str(v)\n"
    "  return int(v)\n"
    "print(json.dumps([py(c[1]) for c in calls]))\n";

// Runs the recording script with python3, in a fresh temporary directory, under an optional
// command prefix that points it at another bus. A failed run gives a default Json, and parsing
// with exceptions turned off turns bad output into a value that is no array. Callers test
// is_array, so either case reads as "no calls yet" rather than as an error.
Json notifyCalls(const std::string& prefix = "") {
  LHTest::TempDir dir;
  LHTest::writeFile(dir / "calls.py", callsScript);
  auto out = LHTest::run(prefix + "/usr/bin/python3 " + (dir / "calls.py").string());
  if (!out) return Json();
  return Json::parse(*out, nullptr, false);
}

// Tells the mock daemon through gdbus to forget the calls it has recorded, so a test's counts
// start at zero; the prefix chooses a private bus instead of the session bus.
void clearCalls(const std::string& prefix = "") {
  LHTest::run(prefix +
              "gdbus call --session -d org.freedesktop.Notifications -o /org/freedesktop/Notifications -m "
              "org.freedesktop.DBus.Mock.ClearCalls >/dev/null");
}

// Polls every 50 ms for up to 20 s until at least `count` calls are recorded. It returns the last
// reading even on timeout, so callers' size assertions report what did arrive. Because it stops at
// "at least", callers still check the exact size to catch extra calls.
Json waitForCalls(size_t count, const std::string& prefix = "") {
  Json calls;
  LHTest::waitUntil(
      [&] {
        calls = notifyCalls(prefix);
        return calls.is_array() && calls.size() >= count;
      },
      std::chrono::seconds(20), std::chrono::milliseconds(50));
  return calls;
}


class HistoryNotificationsTest : public ::testing::Test {
 protected:
  // Skips unless both the session bus and the peer daemons are there. The shared daemon's old
  // calls are cleared first, then a queue-backed main thread is installed, because the code under
  // test posts work to it.
  void SetUp() override {
    if (LHTest::env("DBUS_SESSION_BUS_ADDRESS").empty() || LHTest::env("LH_TEST_PEERS").empty())
      GTEST_SKIP() << "needs the notification daemon of scripts/with-peers";
    clearCalls();
    main = std::make_shared<QueueMainThread>();
    MainThread::install(main);
  }
  // Uninstalls the main thread so that no later test sees this test's queue after it is destroyed.
  void TearDown() override { MainThread::install(nullptr); }
  std::shared_ptr<QueueMainThread> main;
  LHTest::TempDir dir;
  LHTest::FakeClock clock;
};

TEST_F(HistoryNotificationsTest, EntriesArePostedEscapedWithSoundForWarnings) {
  // The history is built and used on the main thread's queue; sync blocks until each block has run
  // there.
  auto history = main->queue().sync(
      [&] { return std::make_unique<ConnectionHistory>(dir / "history.json", makeDesktopNotifier(), clock); });
  main->queue().sync([&] {
    history->record(Kind::wrongCode, "<b>Eve</b> & co", "外から・203.0.113.9");
    // The fake clock does not move between the two records, so the repeat falls inside the 300 s
    // window.
    history->record(Kind::wrongCode, "<b>Eve</b> & co", "外から・203.0.113.9");  // within 300 s: not posted
    history->record(Kind::connected, "Phone（ID ABCD）", "同じ Wi-Fi・192.168.1.20");
  });
  // Three records but two expected calls: the repeated warning must not reach the server.
  Json calls = waitForCalls(2);
  ASSERT_TRUE(calls.is_array());
  ASSERT_EQ(calls.size(), 2u) << calls.dump();

  // Notify arguments by index: 0 application, 2 icon, 3 summary, 4 body, 5 actions, 6 hints, 7
  // timeout.
  const Json& warning = calls[0];
  EXPECT_EQ(warning[0], "Lumenhaven");
  EXPECT_EQ(warning[3], "Lumenhaven: 接続コードの間違い");
  // The shared daemon takes markup here, so the device name's <, > and & arrive as entities; the
  // next test shows the same text left plain.
  EXPECT_EQ(warning[4],
            "登録していない端末「&lt;b&gt;Eve&lt;/b&gt; &amp; co」が、違う接続コードで接続しようとしました（外から・203.0.113.9）");
  EXPECT_TRUE(warning[6].contains("sound-name"));
  EXPECT_FALSE(warning[6].contains("suppress-sound"));

  const Json& connected = calls[1];
  EXPECT_EQ(connected[3], "Lumenhaven");
  EXPECT_EQ(connected[4], "「Phone（ID ABCD）」がつながりました（同じ Wi-Fi・192.168.1.20）");
  // A connection notice is quiet, while the warning above carries a sound-name hint; a timeout of
  // -1 leaves the duration to the server.
  EXPECT_EQ(connected[6]["suppress-sound"], true);
  EXPECT_EQ(connected[7], -1);
}

TEST_F(HistoryNotificationsTest, ServerWithoutMarkupGetsPlainText) {
  LHTest::PrivateBus bus;
  ASSERT_TRUE(bus.ready());
  // A fresh mock on a private bus advertises only "body", without body markup, and starts with no
  // recorded calls, so no clearing is needed.
  ASSERT_TRUE(bus.startMock("-t notification_daemon -p '{\"capabilities\": \"body\"}'", "org.freedesktop.Notifications"));
  std::string saved = LHTest::env("DBUS_SESSION_BUS_ADDRESS");
  // The notifier reads the bus address from the environment when it is made, so the address is
  // swapped before makeDesktopNotifier and restored only after the wait.
  setenv("DBUS_SESSION_BUS_ADDRESS", bus.address().c_str(), 1);
  auto notifier = makeDesktopNotifier();
  notifier->post({"Title", "a <b> & c", false});
  // The python script must reach the private bus too, so it runs under the same address.
  std::string prefix = "env DBUS_SESSION_BUS_ADDRESS='" + bus.address() + "' ";
  Json calls = waitForCalls(1, prefix);
  setenv("DBUS_SESSION_BUS_ADDRESS", saved.c_str(), 1);
  ASSERT_TRUE(calls.is_array());
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0][4], "a <b> & c");
}

// A notification server of its own on a private bus, made the session bus while it lives.
class PrivateNotificationServer {
 public:
  // The environment is swapped only once the bus and mock are both up; otherwise ready_ stays
  // false and the destructor leaves the address alone.
  PrivateNotificationServer() {
    if (!bus_.ready() || !bus_.startMock("-t notification_daemon", "org.freedesktop.Notifications")) return;
    saved_ = LHTest::env("DBUS_SESSION_BUS_ADDRESS");
    setenv("DBUS_SESSION_BUS_ADDRESS", bus_.address().c_str(), 1);
    ready_ = true;
  }
  ~PrivateNotificationServer() {
    if (ready_) setenv("DBUS_SESSION_BUS_ADDRESS", saved_.c_str(), 1);
  }
  bool ready() const { return ready_; }
  // The command prefix for notifyCalls and waitForCalls, so that their scripts query this private
  // bus.
  std::string prefix() const { return bus_.command(""); }
  // Connections this process holds to the bus, by the bus's own account.
  int connectionsOfThisProcess() const {
    LHTest::TempDir dir;
    LHTest::writeFile(dir / "count.py",
                      "import dbus,sys\n"
                      "bus=dbus.SessionBus()\n"
                      "d=dbus.Interface(bus.get_object('org.freedesktop.DBus','/org/freedesktop/DBus'),'org.freedesktop.DBus')\n"
                      "n=0\n"
                      "for name in d.ListNames():\n"
                      "  if name.startswith(':') and name!=bus.get_unique_name():\n"
                      "    try: n+=int(d.GetConnectionUnixProcessID(name))==int(sys.argv[1])\n"
                      "    except dbus.DBusException: pass\n"
                      "print(n)\n");
    auto out = LHTest::run(prefix() + "/usr/bin/python3 " + (dir / "count.py").string() + " " + std::to_string(getpid()));
    return out ? std::atoi(out->c_str()) : -1;
  }

 private:
  LHTest::PrivateBus bus_;
  std::string saved_;
  bool ready_ = false;
};

TEST_F(HistoryNotificationsTest, OneBusConnectionServesEveryNotification) {
  PrivateNotificationServer server;
  ASSERT_TRUE(server.ready());
  auto notifier = makeDesktopNotifier();
  // Ten posts in a row, then one more after they are done, below: the count of 1 both times shows
  // that each post reuses one connection.
  for (int i = 0; i < 10; ++i) notifier->post({"Title", "body " + std::to_string(i), false});
  Json calls = waitForCalls(10, server.prefix());
  ASSERT_EQ(calls.size(), 10u);
  EXPECT_EQ(calls[9][4], "body 9");
  EXPECT_EQ(server.connectionsOfThisProcess(), 1);
  notifier->post({"Title", "later", false});
  EXPECT_EQ(waitForCalls(11, server.prefix()).size(), 11u);
  EXPECT_EQ(server.connectionsOfThisProcess(), 1);
}

TEST_F(HistoryNotificationsTest, ABurstWaitsInABoundedQueue) {
  PrivateNotificationServer server;
  ASSERT_TRUE(server.ready());
  auto notifier = makeDesktopNotifier();
  // 2000 posts go in far faster than the server can take them.
  constexpr int burst = 2000;
  for (int i = 0; i < burst; ++i) notifier->post({"Title", "burst " + std::to_string(i), true});
  // Once a later notice is shown, the burst's survivors have been shown before it.
  Json calls;
  ASSERT_TRUE(LHTest::waitUntil(
      [&] {
        // A fresh "after" is posted on each poll round, so several may be recorded; the loop stops
        // at the first one seen.
        notifier->post({"Title", "after", false});
        calls = notifyCalls(server.prefix());
        if (!calls.is_array()) return false;
        for (const auto& c : calls)
          if (c[4] == "after") return true;
        return false;
      },
      std::chrono::seconds(60), std::chrono::milliseconds(100)));
  size_t shown = 0;
  // Counts everything that is not an "after": these are the burst notices that were kept.
  for (const auto& c : calls) shown += c[4] != "after";
  EXPECT_GE(shown, 1u);
  // At most 64 of the 2000 are shown, so most of the burst is dropped instead of waiting
  // unbounded; the one shown first is the first posted.
  EXPECT_LE(shown, 64u) << "of " << burst;
  EXPECT_EQ(calls[0][4], "burst 0");
}

// Emits the server's ActionInvoked for notice `id`, as a server does when the user takes an action.
void invokeAction(const std::string& prefix, uint32_t id, const std::string& action) {
  // Emits ActionInvoked with signature "us"; the argument is a text array holding a uint32 id and
  // a string action.
  LHTest::run(prefix +
              "gdbus call --session -d org.freedesktop.Notifications -o /org/freedesktop/Notifications -m "
              "org.freedesktop.DBus.Mock.EmitSignal org.freedesktop.Notifications ActionInvoked us \"[<uint32 " +
              std::to_string(id) + ">, <'" + action + "'>]\" >/dev/null");
}

// Each notice carries the application's icon and names its desktop entry; where the server
// offers actions it carries the default action, and taking it on one of this program's notices
// (not another action, not another program's notice) opens the window.
TEST_F(HistoryNotificationsTest, NoticesCarryTheIconAndAClickOpensTheWindow) {
  // One server offers actions and one does not; the notice should carry the default action only
  // when the server offers actions.
  struct Case {
    const char* capabilities;
    bool actions;
  } cases[] = {{"body body-markup actions", true}, {"body body-markup", false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.capabilities);
    LHTest::PrivateBus bus;
    ASSERT_TRUE(bus.ready());
    ASSERT_TRUE(bus.startMock(std::string("-t notification_daemon -p '{\"capabilities\": \"") + c.capabilities + "\"}'",
                              "org.freedesktop.Notifications"));
    std::string saved = LHTest::env("DBUS_SESSION_BUS_ADDRESS");
    setenv("DBUS_SESSION_BUS_ADDRESS", bus.address().c_str(), 1);
    const std::string prefix = bus.command("");
    // Atomic because onOpen runs on the notifier's thread while the test reads it here.
    std::atomic<int> opened{0};
    {
      auto notifier = makeDesktopNotifier();
      // A path with a blank: a URI for the server.
      notifier->setIcon((dir / "the icon.png").string());
      notifier->setOnOpen([&] { ++opened; });
      notifier->post({"Lumenhaven", "「Phone」がつながりました（r）", false});
      Json calls = waitForCalls(1, prefix);
      ASSERT_EQ(calls.size(), 1u) << calls.dump();
      // The blank in "the icon.png" becomes %20 in the file URI, which is sent both as the icon
      // argument and as the image-path hint.
      const std::string icon = "file://" + dir.path().string() + "/the%20icon.png";
      EXPECT_EQ(calls[0][2], icon);
      EXPECT_EQ(calls[0][6]["image-path"], icon);
      EXPECT_EQ(calls[0][6]["desktop-entry"], "lumenhaven-host");
      EXPECT_EQ(calls[0][5], c.actions ? Json::array({"default", "ウインドウを開く"}) : Json::array());

      // The mock numbers its notices from 1.
      invokeAction(prefix, 7, "default");
      invokeAction(prefix, 1, "other");
      invokeAction(prefix, 1, "default");
      // Without the actions capability, nothing may open even for the default action on notice 1,
      // which is checked after the block.
      if (c.actions)
        EXPECT_TRUE(LHTest::waitUntil([&] { return opened == 1; }, std::chrono::seconds(10)));
      // Nothing more arrives: a later notice's round trip has passed the signals.
      notifier->post({"Lumenhaven", "later", false});
      waitForCalls(2, prefix);
    }
    EXPECT_EQ(opened, c.actions ? 1 : 0);
    setenv("DBUS_SESSION_BUS_ADDRESS", saved.c_str(), 1);
  }
}

TEST_F(HistoryNotificationsTest, NoSessionBusIsHarmless) {
  std::string saved = LHTest::env("DBUS_SESSION_BUS_ADDRESS");
  // The address names a socket that does not exist, so connecting fails.
  setenv("DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent/bus", 1);
  {
    auto notifier = makeDesktopNotifier();
    // Posting must neither throw nor hang when there is no bus.
    notifier->post({"Title", "body", true});
  }  // the queue finishes its work before it goes
  setenv("DBUS_SESSION_BUS_ADDRESS", saved.c_str(), 1);
  // Runs on the restored address: the shared daemon, cleared in SetUp, got nothing from this test.
  EXPECT_TRUE(notifyCalls().empty());
}

}  // namespace
