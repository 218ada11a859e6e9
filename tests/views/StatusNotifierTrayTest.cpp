// ctest-lock: xserver
// The tray icon in a StatusNotifier tray: a watcher (python3-dbusmock) on a private session bus
// stands in for the desktop's bar, and the host's side of the protocol is played from here: the
// icon's menu read over com.canonical.dbusmenu, its items clicked, the icon activated. Qt picks
// the StatusNotifier tray once per process, when the first tray icon is made: hence a program
// of its own, with the bus in place before the application starts.
#include <gtest/gtest.h>

#include <QGuiApplication>
#include <QScreen>

#include <regex>

#include "app/views/MenuBarExtra.h"
#include "app/views/MenuBarPanel.h"
#include "base/Log.h"
#include "support/PrivateBus.h"
#include "support/TestSupport.h"
#include "views/ViewTestSupport.h"

using namespace LH;
using namespace LHTest;

namespace {

// org.kde.StatusNotifierWatcher with a host registered, recording the items that register.
const char* watcherTemplate =
    "import dbus\n"
    "BUS_NAME = 'org.kde.StatusNotifierWatcher'\n"
    "MAIN_OBJ = '/StatusNotifierWatcher'\n"
    "MAIN_IFACE = 'org.kde.StatusNotifierWatcher'\n"
    "SYSTEM_BUS = False\n"
    "def load(mock, parameters):\n"
    "    mock.AddMethods(MAIN_IFACE, [('RegisterStatusNotifierItem', 's', '', ''),\n"
    "                                 ('RegisterStatusNotifierHost', 's', '', '')])\n"
    "    mock.AddProperties(MAIN_IFACE, {'IsStatusNotifierHostRegistered': dbus.Boolean(True),\n"
    "                                    'ProtocolVersion': dbus.Int32(0),\n"
    "                                    'RegisteredStatusNotifierItems': dbus.Array([], signature='s')})\n";

// What a StatusNotifier host does with an item: argv[1] the item's bus name, argv[2] the step.
const char* hostScript =
    "import dbus,json,sys\n"
    "bus=dbus.SessionBus()\n"
    "item=bus.get_object(sys.argv[1],'/StatusNotifierItem')\n"
    "step=sys.argv[2]\n"
    "if step=='menu':\n"
    "  path=item.Get('org.kde.StatusNotifierItem','Menu',dbus_interface='org.freedesktop.DBus.Properties')\n"
    "  menu=bus.get_object(sys.argv[1],path)\n"
    "  rev,(root,props,children)=menu.GetLayout(0,-1,[],dbus_interface='com.canonical.dbusmenu')\n"
    "  out=[]\n"
    "  for c in children:\n"
    "    cid,cprops,_=c\n"
    "    out.append({'id':int(cid),'label':str(cprops.get('label','')),'visible':bool(cprops.get('visible',True)),\n"
    "                'enabled':bool(cprops.get('enabled',True)),'type':str(cprops.get('type','standard'))})\n"
    "  print(json.dumps({'path':str(path),'items':out}))\n"
    "elif step=='click':\n"
    "  menu=bus.get_object(sys.argv[1],sys.argv[3])\n"
    "  menu.Event(dbus.Int32(int(sys.argv[4])),'clicked',dbus.Int32(0,variant_level=1),dbus.UInt32(0),\n"
    "             dbus_interface='com.canonical.dbusmenu')\n"
    "  print('{}')\n"
    "elif step=='activate':\n"
    "  item.Activate(dbus.Int32(int(sys.argv[3])),dbus.Int32(int(sys.argv[4])),dbus_interface='org.kde.StatusNotifierItem')\n"
    "  print('{}')\n";

PrivateBus* gBus = nullptr;

class StatusNotifierTrayTest : public ::testing::Test, protected PanelPorts {
 protected:
  static void SetUpTestSuite() {
    if (env("DISPLAY").empty()) return;
    static TempDir files;
    writeFile(files / "watcher.py", watcherTemplate);
    gBus = new PrivateBus();
    if (!gBus->ready() ||
        !gBus->startMock("-t " + (files / "watcher.py").string(), "org.kde.StatusNotifierWatcher")) {
      delete gBus;
      gBus = nullptr;
      return;
    }
    // Before Qt's first look at the session bus.
    setenv("DBUS_SESSION_BUS_ADDRESS", gBus->address().c_str(), 1);
    setenv("QT_QPA_PLATFORM", "xcb", 1);
    viewApp();
  }
  void SetUp() override {
    if (env("DISPLAY").empty()) GTEST_SKIP() << "needs Xvfb (scripts/with-peers)";
    ASSERT_TRUE(gBus) << "the StatusNotifier watcher did not start";
    Log::setFile(dir / "host.log");
    writeFile(dir / "host.py", hostScript);
    // Only this test's icon counts.
    run(gBus->command("gdbus call --session -d org.kde.StatusNotifierWatcher -o /StatusNotifierWatcher "
                      "-m org.freedesktop.DBus.Mock.ClearCalls"));
  }

  // Children still holding the test's output would keep ctest waiting.
  static void TearDownTestSuite() {
    delete gBus;
    gBus = nullptr;
  }
  // The bus name under which the icon registered with the watcher.
  std::string registeredItem() {
    std::string item;
    pumpUntil([&] {
      auto out = run(gBus->command("gdbus call --session -d org.kde.StatusNotifierWatcher -o /StatusNotifierWatcher "
                                   "-m org.freedesktop.DBus.Mock.GetMethodCalls RegisterStatusNotifierItem"));
      std::smatch m;
      // Qt registers its unique name; the item is at /StatusNotifierItem.
      if (out && std::regex_search(*out, m, std::regex("\\[<'([^']+)'>\\]"))) item = m[1].str();
      return !item.empty();
    });
    return item;
  }
  // One step of the host's, run beside Qt's loop (the icon answers on it); its printed JSON.
  Json host(const std::vector<std::string>& args) {
    std::string line = "/usr/bin/python3 " + (dir / "host.py").string();
    for (const auto& a : args) line += " '" + a + "'";
    const auto out = dir / "out.json", done = dir / "done";
    std::filesystem::remove(out);
    std::filesystem::remove(done);
    Process step({"sh", "-c", gBus->command(line) + " >" + out.string() + " 2>" + (dir / "err").string() +
                                  "; echo $? >" + done.string()});
    if (!pumpUntil([&] { return !readFile(done).empty(); }, std::chrono::seconds(20))) return Json();
    return Json::parse(readFile(out), nullptr, false);
  }
};

TEST_F(StatusNotifierTrayTest, TheMenuOffersThePanelsActions) {
  MenuBarExtra extra(sources());
  ASSERT_TRUE(QSystemTrayIcon::isSystemTrayAvailable());
  int opened = 0, quit = 0;
  QObject::connect(&extra, &MenuBarExtra::openWindowRequested, [&] { ++opened; });
  QObject::connect(&extra, &MenuBarExtra::quitRequested, [&] { ++quit; });
  const std::string item = registeredItem();
  ASSERT_FALSE(item.empty()) << "the icon never registered";

  Json menu = host({item, "menu"});
  ASSERT_TRUE(menu.is_object()) << readFile(dir / "err");
  ASSERT_EQ(menu["items"].size(), 2u) << menu.dump();
  const char* labels[] = {"ウインドウを開く", "終了"};
  for (size_t i = 0; i < 2; ++i) {
    EXPECT_EQ(menu["items"][i]["label"], labels[i]);
    EXPECT_TRUE(menu["items"][i]["visible"]);
    EXPECT_TRUE(menu["items"][i]["enabled"]);
  }
  ASSERT_TRUE(host({item, "click", menu["path"], std::to_string(int(menu["items"][0]["id"]))}).is_object());
  EXPECT_TRUE(pumpUntil([&] { return opened == 1; }));
  ASSERT_TRUE(host({item, "click", menu["path"], std::to_string(int(menu["items"][1]["id"]))}).is_object());
  EXPECT_TRUE(pumpUntil([&] { return quit == 1; }));
  EXPECT_EQ(opened, 1);
}

// A StatusNotifier tray keeps the icon's place to itself: a click on an icon in a bar at the
// bottom opens the panel over the pointer, not at the top of the screen.
TEST_F(StatusNotifierTrayTest, ThePanelOpensByTheIconAtTheBottom) {
  MenuBarExtra extra(sources());
  const std::string item = registeredItem();
  ASSERT_FALSE(item.empty());
  const QRect screen = QGuiApplication::primaryScreen()->geometry();
  const QPoint icon(screen.right() - 60, screen.bottom() - 10);
  ASSERT_TRUE(run("xdotool mousemove " + std::to_string(icon.x()) + " " + std::to_string(icon.y())));
  ASSERT_TRUE(host({item, "activate", std::to_string(icon.x()), std::to_string(icon.y())}).is_object())
      << readFile(dir / "err");
  ASSERT_TRUE(pumpUntil([&] { return extra.panel() && extra.panel()->isVisible(); }));
  QRect placed = extra.panel()->frameGeometry();
  EXPECT_TRUE(screen.contains(placed));
  EXPECT_LE(placed.bottom(), icon.y());
  EXPECT_LE(icon.y() - placed.bottom(), 40) << placed.bottom();
  EXPECT_LE(std::abs(placed.center().x() - icon.x()), placed.width());
  extra.closePanel();
}

}  // namespace
