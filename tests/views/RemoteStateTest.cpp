// Remote access as the tray's panel and the main window show it, over the application's own
// adapters: one state in both places, and what belongs to remote access goes when it is off.
#include <gtest/gtest.h>

#include "app/views/Components.h"
#include "app/views/StatusSections.h"
#include "app/views/WindowControls.h"
#include "views/MainWindowFixture.h"

using namespace LH;
using namespace LHTest;

namespace {

// Remote access as the controller reports it; a new server is stored as remote access stores it.
class StandInRemoteAccess : public NoRemoteAccess {
 public:
  std::string status() const override { return statusText; }
  std::vector<std::string> routes() const override { return routeLabels; }
  std::optional<std::string> lastError() const override { return error; }
  std::optional<Invite> invite() const override { return code; }
  std::optional<std::string> inviteError() const override { return codeError; }
  void setServer(const std::string& url) override {
    Settings::shared().set("rendezvousURL", url);
    restart();
  }
  void restart() override { tell(); }
  size_t observe(std::function<void()> observer) override {
    observers.emplace_back(std::move(observer));
    return observers.size();
  }
  void unobserve(size_t token) override { observers[token - 1] = nullptr; }
  void tell() {
    for (auto& o : observers)
      if (o) o();
  }

  std::string statusText = "待ち合わせサーバーに登録できません";
  std::vector<std::string> routeLabels;
  std::optional<std::string> error, codeError;
  std::optional<Invite> code;
  std::vector<std::function<void()>> observers;
};

class RemoteStateTest : public MainWindowFixture {
 protected:
  // The window and the panel over the same adapters, as the application makes them.
  void openBoth() {
    status = std::make_unique<RemoteAccessStatus>(access, settings());
    control = std::make_unique<RemoteControlAdapter>(access, settings());
    power = std::make_unique<PowerManager>(source, assertions, settings(), *main);
    model = std::make_unique<HostModel>(parts());
    adapter = std::make_unique<ModelWindowAdapter>(*model, [] { return std::string("テスト機"); });
    history = std::make_unique<ConnectionHistory>(home.path() / "data" / "history.json", notifier, *main);
    historySource = std::make_unique<HistoryFeed>(*history);
    HostView::Ports ports;
    ports.model = adapter.get();
    ports.history = historySource.get();
    ports.clearHistory = [] {};
    ports.remote = status.get();
    ports.remoteControl = control.get();
    ports.style = &style;
    ports.settings = &settings();
    ports.main = main.get();
    ports.clock = main.get();
    ports.loginItem = &loginItem;
    window = std::make_unique<MainWindow>(ports);
    window->open();
    panel = std::make_unique<MenuBarPanel>(PanelSources{panelHost, *historySource, *status, style, *main});
    panel->show();
    settle();
  }
  void TearDown() override {
    panel.reset();
    MainWindowFixture::TearDown();
  }
  QString windowPill() { return view().remote().pill()->text(); }
  bool windowShowsError() { return view().remote().error()->isVisibleTo(window.get()); }

  StandInRemoteAccess access;
  std::unique_ptr<RemoteAccessStatus> status;
  std::unique_ptr<RemoteControlAdapter> control;
  FakeHostStatus panelHost;
  std::unique_ptr<MenuBarPanel> panel;
};

TEST_F(RemoteStateTest, PanelAndWindowNameOneState) {
  struct Case {
    std::optional<std::string> url;  // stored "rendezvousURL"; nothing: the built-in server
    std::vector<std::string> routes;
    const char* state;
    bool errorShown;
  } cases[] = {
      {std::nullopt, {}, "準備中", true},
      {"https://rv.example/lh/", {"IPv6", "中継"}, "使えます", true},
      {"", {}, "オフ", false},
  };
  openBoth();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.state);
    if (c.url)
      settings().set("rendezvousURL", *c.url);
    else
      settings().remove("rendezvousURL");
    access.routeLabels = c.routes;
    access.error = "待ち合わせサーバーにつながりません";
    access.code = RemoteAccessPort::Invite{"ABCD-EFGH", main->now() + 3600};
    access.tell();
    settle();
    EXPECT_EQ(windowPill(), QString::fromUtf8(c.state));
    EXPECT_EQ(panel->remoteLine()->text(), QStringLiteral("外出先から: ") + QString::fromUtf8(c.state));
    EXPECT_EQ(panel->remoteColor(), view().remote().pill()->color());
    EXPECT_EQ(windowShowsError(), c.errorShown);
    EXPECT_EQ(view().remote().invite()->isVisibleTo(window.get()), c.errorShown);
  }
}

// Switched off from the window while an error stands: the error goes at once, in both places
// the state says off; switched on again, the controller's state shows again.
TEST_F(RemoteStateTest, AnErrorGoesWhenRemoteAccessIsSwitchedOff) {
  openBoth();
  access.error = "待ち合わせサーバーにつながりません";
  access.tell();
  settle();
  ASSERT_TRUE(windowShowsError());
  EXPECT_EQ(view().remote().error()->text(), QStringLiteral("待ち合わせサーバーにつながりません"));

  control->setServer("");
  settle();
  EXPECT_FALSE(windowShowsError());
  EXPECT_EQ(windowPill(), QStringLiteral("オフ"));
  EXPECT_EQ(panel->remoteLine()->text(), QStringLiteral("外出先から: オフ"));
  EXPECT_FALSE(status->lastError());

  control->setServer("https://rv.example/lh/");
  settle();
  EXPECT_EQ(windowPill(), QStringLiteral("準備中"));
  EXPECT_EQ(panel->remoteLine()->text(), QStringLiteral("外出先から: 準備中"));
  EXPECT_TRUE(windowShowsError());
}

}  // namespace
