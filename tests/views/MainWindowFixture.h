/*
 * Builds the main window for view tests over a real HostModel, pairing store and connection
 * history kept in a temporary home. Power, permissions, login item, notifier and transport come
 * from fakes, and a ManualMainThread runs posted work and moves time only when the test calls it.
 * A test sets settings first, then calls open(), which builds the missing parts lazily and a new
 * window whose ports point at them and at FakeRemote. After each change, settle() runs the server
 * queue, the main thread and Qt's events. TearDown destroys the window first and the model last,
 * so nothing outlives what it refers to.
 */
#pragma once
// The main window over the real application model (fake platform parts, virtual time), the
// real pairing store and history in a temporary home, and remote access as a stand-in whose
// state the test sets.
#include <gtest/gtest.h>

#include <QAbstractButton>
#include <QApplication>
#include <QLabel>
#include <QMessageBox>
#include <QPushButton>
#include <QTest>

#include <memory>

#include "app/ConnectionHistory.h"
#include "app/HostModel.h"
#include "app/MainWindowAdapters.h"
#include "app/ViewAdapters.h"
#include "app/views/DesignStyle.h"
#include "app/views/HostView.h"
#include "app/views/MainWindow.h"
#include "base/Crypto.h"
#include "base/Log.h"
#include "base/Settings.h"
#include "fakes/FakeLoginItem.h"
#include "fakes/FakeNotifier.h"
#include "fakes/FakePermissions.h"
#include "fakes/FakePowerAssertions.h"
#include "fakes/FakePowerSource.h"
#include "fakes/FakeRemoteAccess.h"
#include "fakes/FakeTransport.h"
#include "fakes/ManualMainThread.h"
#include "session/Pairings.h"
#include "support/TestSupport.h"
#include "views/ViewTestSupport.h"

namespace LHTest {

// Remote access as the window sees it, with every value the test's to set. setServer stores
// what remote access stores: the text without blanks and line breaks at either end.
class FakeRemote : public LH::RemoteStatus, public LH::RemoteControl {
 public:
  // Each getter returns the public field of the same meaning, so a test changes what the window
  // reads by assigning a field and then calling tell().
  std::string status() const override { return statusText; }
  std::vector<std::string> routes() const override { return routeLabels; }
  std::optional<std::string> lastError() const override { return error; }
  std::optional<Invite> invite() const override { return code; }
  std::optional<std::string> inviteError() const override { return codeError; }
  void createInvite() override { ++invites; }
  // Keeps the raw text in `typed` for the test, writes the trimmed text to the shared settings,
  // then restarts. Restarting emits changed, so the window reads the stored value again.
  void setServer(const std::string& text) override {
    typed.push_back(text);
    const char* blanks = " \t\r\n\v\f";
    size_t first = text.find_first_not_of(blanks), last = text.find_last_not_of(blanks);
    // For empty or all-blank text, find_first_not_of gives npos and an empty string is stored.
    // Otherwise the substring runs from the first to the last non-blank. For "  ab " first is 2
    // and last is 3, so "ab" is stored.
    LH::Settings::shared().set("rendezvousURL", first == std::string::npos ? "" : text.substr(first, last - first + 1));
    restart();
  }
  // Tests count restarts; for example, removing all devices must cause exactly one.
  void restart() override {
    ++restarts;
    emit changed();
  }
  // Reads the address back through the real adapter's reading of the settings, so the field shows
  // what the application would show for the same stored value.
  std::string serverURL() const override { return LH::RemoteControlAdapter::storedServerURL(LH::Settings::shared()); }
  void tell() { emit changed(); }

  std::string statusText = "待ち合わせサーバーが未設定です";
  std::vector<std::string> routeLabels;
  std::optional<std::string> error, codeError;
  std::optional<Invite> code;
  // Every text passed to setServer, untrimmed and in call order; tests read the last one.
  std::vector<std::string> typed;
  int invites = 0, restarts = 0;
};

class MainWindowFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    viewApp();
    // The log goes into the temporary home, so each test writes to its own file.
    LH::Log::setFile(home.path() / "host.log");
    // Installed before anything is built, because the model and history post their work to
    // whatever main thread is installed.
    LH::MainThread::install(main);
  }
  void TearDown() override {
    window.reset();
    historySource.reset();
    history.reset();
    adapter.reset();
    model.reset();
    LH::Pairings::setOnRevoked(nullptr);
    LH::Log::flush();
  }

  LH::Settings& settings() { return LH::Settings::shared(); }
  // settings.json as it stands on disk.
  LH::Json stored() {
    auto text = readFile(settings().file());
    return text.empty() ? LH::Json::object() : LH::Json::parse(text);
  }

  LH::HostModel::Parts parts() {
    LH::HostModel::Parts p;
    p.settings = &settings();
    p.main = main.get();
    // The code drawer always returns the same value, so every run of the model draws the same
    // code.
    p.drawCode = [] { return 123456u; };
    p.makeHost = [this](const std::string& code) {
      LH::HostServer::Ports ports;
      // Each host gets a freshly generated P-256 key paired with the fixture's fixed certificate
      // bytes. That is why the fingerprint is the SHA-256 of `certificate`.
      ports.loadIdentity = [this]() -> std::optional<LH::TlsIdentity> {
        return LH::TlsIdentity{certificate, *LH::Crypto::P256Key::generate()};
      };
      ports.makeListener = [](LH::SerialQueue&) { return std::make_unique<FakeListener>(); };
      LH::HostSetup setup;
      setup.server = LH::HostServer::make(code, std::move(ports));
      // Returns the fixture's `stats` member at the time of the call, so a test that changes
      // stats.framesSent before a tick sees the new rates.
      setup.stats = [this] { return stats; };
      return setup;
    };
    // This remote access is the model's own and logs into `calls`; the window's remote status and
    // control go to `remote` instead.
    p.remoteAccess = std::make_shared<FakeRemoteAccess>(&calls);
    p.permissions = permissions;
    p.power = power.get();
    p.restoreLeftoverBrightness = [] {};
    p.startLockMonitor = [] {};
    p.addLockHandler = [](std::function<void(bool)>) {};
    p.installTerminationHandlers = [](std::function<void()>) {};
    // Reads the pairing store on every call, so a model tick picks up pairings added or revoked
    // behind its back.
    p.devices = [] { return LH::Pairings::devices(); };
    p.releaseCurtain = [] {};
    p.flushHistory = [] {};
    return p;
  }

  // The model, the history and the window over the settings as they stand now.
  LH::HostView& open() {
    // Each part is built only when it is missing, so settings made before the first open() are
    // what the model and power manager start from.
    if (!power) power = std::make_unique<LH::PowerManager>(source, assertions, settings(), *main);
    if (!model) model = std::make_unique<LH::HostModel>(parts());
    if (!adapter) adapter = std::make_unique<LH::ModelWindowAdapter>(*model, [] { return std::string("テスト機"); });
    if (!history)
      history = std::make_unique<LH::ConnectionHistory>(home.path() / "data" / "history.json", notifier, *main);
    if (!historySource) historySource = std::make_unique<LH::HistoryFeed>(*history);
    LH::HostView::Ports ports;
    ports.model = adapter.get();
    ports.history = historySource.get();
    // Clearing goes straight to the history, whose change then reaches the window through the
    // feed.
    ports.clearHistory = [this] { history->setEntries({}); };
    ports.remote = &remote;
    ports.remoteControl = &remote;
    ports.style = &style;
    ports.settings = &settings();
    ports.main = main.get();
    // The manual main thread is also the clock, so main->advance moves the time the window uses
    // for its history interval.
    ports.clock = main.get();
    ports.loginItem = &loginItem;
    window = std::make_unique<LH::MainWindow>(ports);
    window->open();
    // Runs the work the window posted while opening, so a test's first assertion sees the finished
    // layout.
    settle();
    return *window->view();
  }
  LH::HostView& view() { return *window->view(); }

  // Posted work, the coalesced history refresh among it, and Qt's own events.
  void settle() {
    // The server's events (listening among them) are posted from its queue.
    if (model && model->server()) model->server()->queue().sync([] {});
    // The order matters: the drain runs posted model work, which may post Qt events, and those are
    // delivered by the two calls that follow.
    main->drain();
    QApplication::sendPostedEvents();
    QApplication::processEvents();
  }
  // A hidden or disabled button fails the test, with the button's text, instead of taking a click
  // that does nothing. ASSERT in a void helper returns from the helper only.
  void click(QAbstractButton* button) {
    ASSERT_TRUE(button);
    ASSERT_TRUE(button->isVisible()) << button->text().toStdString();
    ASSERT_TRUE(button->isEnabled()) << button->text().toStdString();
    QTest::mouseClick(button, Qt::LeftButton);
    settle();
  }
  // Presses the button of the open confirmation that carries `text`.
  void answer(const QString& text) {
    QMessageBox* box = view().confirmation();
    ASSERT_TRUE(box);
    QAbstractButton* pressed = nullptr;
    // When several buttons carry the text, the last one wins.
    for (auto* b : box->buttons())
      if (b->text() == text) pressed = b;
    ASSERT_TRUE(pressed) << text.toStdString();
    click(pressed);
    // The box goes with the next turn of the loop.
    QApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    EXPECT_FALSE(view().confirmation());
  }
  // Adds to the real store and hands the model the new list at once instead of waiting for a tick.
  // Returns the token that the client would keep.
  std::string pair(const std::string& name, const std::optional<std::string>& id) {
    std::string token = LH::Pairings::add(name, id);
    model->setDevices(LH::Pairings::devices());
    settle();
    return token;
  }

  TempHome home;
  // Shared because the same object is installed as the main thread, given to the model and power
  // manager, and used as the clock.
  std::shared_ptr<ManualMainThread> main = std::make_shared<ManualMainThread>();
  CallLog calls;
  std::shared_ptr<FakePermissions> permissions = std::make_shared<FakePermissions>();
  std::shared_ptr<FakePowerSource> source = std::make_shared<FakePowerSource>();
  std::shared_ptr<FakePowerAssertions> assertions = std::make_shared<FakePowerAssertions>();
  std::shared_ptr<FakeNotifier> notifier = std::make_shared<FakeNotifier>();
  std::unique_ptr<LH::PowerManager> power;
  // Only its SHA-256 matters to the tests, through the fingerprint.
  const LH::Bytes certificate{0x30, 0x01, 0x00};
  LH::ScreenStreamer::Stats stats;
  std::unique_ptr<LH::HostModel> model;
  std::unique_ptr<LH::ModelWindowAdapter> adapter;
  std::unique_ptr<LH::ConnectionHistory> history;
  std::unique_ptr<LH::HistoryFeed> historySource;
  FakeRemote remote;
  FakeLoginItem loginItem;
  // Reads and writes the design style through the same shared settings the window uses.
  LH::StyleSetting style{LH::Settings::shared()};
  std::unique_ptr<LH::MainWindow> window;
};

}  // namespace LHTest
