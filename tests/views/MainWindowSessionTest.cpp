// The main window over a real model and session server on in-memory transport, with Qt's loop as
// the main thread: a client's hello turns the status green, shows the send rates and marks its
// device; removing that device ends its session.
// (The server fixture's fakes come first: one of them has a member that Qt's keywords would hide.)
#include "support/ServerFixture.h"

#include <QAbstractItemModel>
#include <QApplication>
#include <QListView>
#include <QMessageBox>
#include <QTest>

#include "app/ConnectionHistory.h"
#include "app/HostModel.h"
#include "app/MainWindowAdapters.h"
#include "app/ViewAdapters.h"
#include "app/QtMainThread.h"
#include "app/views/Components.h"
#include "app/views/DesignStyle.h"
#include "app/views/MainWindow.h"
#include "app/views/SettingsSections.h"
#include "app/views/StatusSections.h"
#include "app/views/WindowControls.h"
#include "fakes/FakeLoginItem.h"
#include "fakes/FakeNotifier.h"
#include "fakes/FakePermissions.h"
#include "fakes/FakePowerAssertions.h"
#include "fakes/FakePowerSource.h"
#include "fakes/FakeRemoteAccess.h"
#include "views/ViewTestSupport.h"

using namespace LH;
using namespace LHTest;
using namespace std::chrono_literals;

namespace {

// Runs Qt's loop until `done` holds (the server's queue hands its work over through it).
bool pumpUntil(const std::function<bool()>& done) {
  // Processes Qt events every 5 ms for up to 20 s and returns false on timeout, so an ASSERT stops
  // the test instead of hanging.
  return waitUntil(
      [&] {
        QApplication::processEvents();
        return done();
      },
      20s, 5ms);
}

TEST(MainWindowSessionTest, AHelloShowsTheSessionAndRemovingTheDeviceEndsIt) {
  viewApp();
  TempHome home;
  Log::setFile(home.path() / "host.log");
  // Posted main-thread work runs on Qt's own loop here, so pumping Qt events is all it takes to
  // run it.
  auto qtMain = std::make_shared<QtMainThread>();
  MainThread::install(qtMain);
  Settings& settings = Settings::shared();
  settings.set("designStyle", "rich");
  // The hello sent below carries this same code.
  settings.set("connectCode", "135790");

  CallLog calls;
  auto streamer = std::make_shared<FakeSessionStreamer>();
  // Set when the server creates its listener; the connection is handed to it later.
  FakeListener* listener = nullptr;
  ConnectionHistory history(home.path() / "data" / "history.json", std::make_shared<FakeNotifier>());
  auto source = std::make_shared<FakePowerSource>();
  auto assertions = std::make_shared<FakePowerAssertions>();
  PowerManager power(source, assertions, settings, *qtMain);

  HostModel::Parts p;
  p.settings = &settings;
  p.main = qtMain.get();
  p.drawCode = [] { return 1u; };
  p.makeHost = [&](const std::string& code) {
    HostServer::Ports ports;
    ports.loadIdentity = []() -> std::optional<TlsIdentity> {
      return TlsIdentity{Bytes{0x30, 0x01, 0x00}, *Crypto::P256Key::generate()};
    };
    // Captures the raw pointer while the server takes ownership of the listener.
    ports.makeListener = [&](SerialQueue&) {
      auto l = std::make_unique<FakeListener>();
      listener = l.get();
      return l;
    };
    ports.streamer = streamer;
    ports.input = std::make_shared<FakeSessionInput>();
    ports.display = std::make_shared<FakeSessionDisplay>();
    ports.pasteboard = std::make_shared<FakePasteboard>();
    ports.hostName = [] { return std::string("テスト機"); };
    ports.route = [](const std::optional<PeerAddress>&) { return std::string("同じ Wi-Fi"); };
    // Maps the server's kind text to a history kind; a text that kind() does not recognise records
    // nothing.
    ports.record = [&history](const std::string& kind, const std::string& device, const std::string& route) {
      if (auto k = ConnectionHistory::kind(kind)) history.record(*k, device, route);
    };
    ports.grant = [](const std::string& token) { return PairingGrant{"host-id", token, "lookup", std::nullopt}; };
    HostSetup setup;
    setup.server = HostServer::make(code, std::move(ports));
    setup.stats = [] { return ScreenStreamer::Stats{}; };
    // As the host wires it: a removed pairing ends its session.
    std::weak_ptr<HostServer> weak = setup.server;
    Pairings::setOnRevoked([weak](const std::vector<std::string>& hashes) {
      if (auto server = weak.lock()) server->revoked(hashes);
    });
    return setup;
  };
  p.remoteAccess = std::make_shared<FakeRemoteAccess>(&calls);
  p.permissions = std::make_shared<FakePermissions>();
  p.power = &power;
  p.restoreLeftoverBrightness = [] {};
  p.startLockMonitor = [] {};
  p.addLockHandler = [](std::function<void(bool)>) {};
  p.installTerminationHandlers = [](std::function<void()>) {};
  p.devices = [] { return Pairings::devices(); };
  p.releaseCurtain = [] {};
  p.flushHistory = [] {};
  HostModel model(p);
  // Starting the server is asynchronous, and a non-empty fingerprint shows that the identity is
  // loaded and the server is up.
  model.start();
  ASSERT_TRUE(pumpUntil([&] { return !model.fingerprint().empty(); }));

  ModelWindowAdapter adapter(model, [] { return std::string("テスト機"); });
  HistoryFeed historySource(history);
  // Unlike the fixture, remote status and control here are the real adapters over NoRemoteAccess,
  // with the address kept in the shared settings.
  NoRemoteAccess remoteAccess;
  RemoteAccessStatus remote(remoteAccess);
  RemoteControlAdapter remoteControl(remoteAccess, settings);
  StyleSetting style(settings);
  HostView::Ports ports;
  ports.model = &adapter;
  ports.history = &historySource;
  ports.clearHistory = [&] { history.setEntries({}); };
  ports.remote = &remote;
  ports.remoteControl = &remoteControl;
  ports.style = &style;
  ports.settings = &settings;
  ports.main = qtMain.get();
  // Real time, so the history interval and model ticks pass while pumpUntil runs.
  ports.clock = &Clock::system();
  FakeLoginItem loginItem;
  ports.loginItem = &loginItem;
  MainWindow window(ports);
  window.open();
  HostView& view = *window.view();
  // With no client yet, the status pill shows the idle text.
  EXPECT_EQ(view.status().pill()->text(), "待機中");
  EXPECT_TRUE(view.advanced().fingerprintRow()->isVisible());

  auto connection = std::make_shared<FakeConnection>();
  // The listener and the connection belong to the server's queue, so the new connection and its
  // hello frame are delivered from a block posted there.
  model.server()->queue().post([&] {
    listener->onConnection(connection);
    connection->deliver(helloFrame("iPad", "dev-1", "135790"));
  });
  // The pill changes only after the server's event crosses to the Qt loop, hence the pumping. On
  // failure the message shows the actual pill text.
  ASSERT_TRUE(pumpUntil([&] { return view.status().pill()->text() == "iPad と接続中"; }))
      << view.status().pill()->text().toStdString();
  EXPECT_EQ(view.status().pill()->color(), Theme::color(Theme::Named::green));
  EXPECT_TRUE(view.status().sendRow()->isVisible());
  // The fake streamer sends nothing, so both rates read zero.
  EXPECT_EQ(view.status().sendValue()->text(), "0 fps・0 kbps");

  // The model's tick brings the new pairing; the history shows the connection.
  DeviceListModel& rows = view.devices().list()->devices();
  // The new pairing reaches the list only through the model's next tick, which reads the store
  // again.
  ASSERT_TRUE(pumpUntil([&] { return rows.rowCount() == 1 && rows.showsConnected(0); }));
  EXPECT_EQ(rows.device(0).name, "iPad");
  EXPECT_TRUE(rows.data(rows.index(0), Qt::DisplayRole).toString().endsWith("接続中"));
  ASSERT_TRUE(pumpUntil([&] { return view.history().rows()->model()->rowCount() == 1; }));

  // Removing opens a confirmation; pressing "解除" revokes the pairing.
  clickRemove(*view.devices().list(), 0);
  QMessageBox* box = view.confirmation();
  ASSERT_TRUE(box);
  QAbstractButton* confirm = nullptr;
  for (auto* b : box->buttons())
    if (b->text() == "解除") confirm = b;
  ASSERT_TRUE(confirm);
  QTest::mouseClick(confirm, Qt::LeftButton);

  // The revocation runs the handler installed above, which tells the server to drop the sessions
  // of those hashes, and that cancels the connection.
  EXPECT_TRUE(pumpUntil([&] { return connection->cancelled(); }));
  EXPECT_TRUE(pumpUntil([&] { return view.status().pill()->text() == "待機中"; }));
  EXPECT_FALSE(view.status().sendRow()->isVisible());
  // The store, the view and the model all lose the device, and no session stays marked as
  // connected.
  EXPECT_TRUE(Pairings::devices().empty());
  EXPECT_TRUE(view.devices().devices().empty());
  EXPECT_FALSE(model.connectedDevice());

  // Removes the handler before the test's objects go out of scope, so a later revoke cannot reach
  // them.
  Pairings::setOnRevoked(nullptr);
  window.close();
  Log::flush();
}

}  // namespace
