// The keyboard as a Linux desktop user has it, in both styles: Return and Enter press the focused
// button, switch or card as Space does (in the window, the chooser and the tray panel); the
// history sheet's 2,000 entries can be read with the arrows, Page Down, End and Ctrl+End; Tab
// reaches the fingerprint and Ctrl+C copies it. Set LH_TEST_PICTURES to a folder to keep the
// pictures.
#include <QClipboard>
#include <QListView>
#include <QScrollBar>
#include <QSignalSpy>

#include <cstdlib>
#include <functional>

#include "app/views/Components.h"
#include "app/views/DesignChooser.h"
#include "app/views/GroupedForm.h"
#include "app/views/HistoryViews.h"
#include "app/views/MenuBarPanel.h"
#include "app/views/SettingsSections.h"
#include "app/views/StatusSections.h"
#include "app/views/WindowControls.h"
#include "views/MainWindowFixture.h"

using namespace LH;
using namespace LHTest;
using HKind = ConnectionHistory::Kind;

namespace {

// One key of a case: the name goes into test names and failure messages, the key and modifiers go
// to QTest::keyClick; Enter is the keypad key, so it carries KeypadModifier.
struct Key {
  const char* name;
  Qt::Key key;
  Qt::KeyboardModifiers modifiers;
};

// Lets gtest print a Key parameter by its name instead of its raw bytes.
void PrintTo(const Key& key, std::ostream* out) { *out << key.name; }

// Each test runs once per pair of style and key: two styles by three keys make six runs.
class WindowKeysTest : public MainWindowFixture, public ::testing::WithParamInterface<std::tuple<const char*, Key>> {
 protected:
  const char* styleName() const { return std::get<0>(GetParam()); }
  const Key& key() const { return std::get<1>(GetParam()); }
  // The style is set after the fixture's SetUp, so the window the test opens afterwards reads the
  // case's style.
  void SetUp() override {
    MainWindowFixture::SetUp();
    settings().set("designStyle", styleName());
  }

  // Gives the widget the keyboard as Tab would and presses the key of the case on it.
  void press(QWidget* widget) {
    ASSERT_TRUE(widget);
    ASSERT_TRUE(widget->isVisible());
    // Qt reports hasFocus only inside the active window, so the window is activated and settled
    // before focus is given.
    widget->window()->activateWindow();
    settle();
    // TabFocusReason makes the focus look like it came from Tab, for widgets that react to how
    // they got focus.
    widget->setFocus(Qt::TabFocusReason);
    settle();
    ASSERT_TRUE(widget->hasFocus()) << widget->metaObject()->className();
    QTest::keyClick(widget, key().key, key().modifiers);
    settle();
  }
  // Rejecting alone only schedules deletion; sending DeferredDelete removes the dialog now, so the
  // next case that checks confirmation() != nullptr sees only a dialog its own key opened.
  void closeConfirmation() {
    if (!view().confirmation()) return;
    view().confirmation()->reject();
    settle();
    QApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
  }
};

TEST_P(WindowKeysTest, TheKeyPressesEveryButtonAndSwitchOfTheWindow) {
  open();
  // The screen permission is withheld and eight failed connections are recorded before pressing,
  // so the permission and history sections show the controls these cases press; press asserts that
  // each is visible.
  permissions->state.screen = false;
  model->start();
  main->advance(1.0);
  pair("iPhone", "dev-iphone");
  for (int i = 0; i < 8; ++i) history->record(HKind::wrongCode, "端末", "同じ Wi-Fi");
  main->advance(1.0);
  settle();
  HostView& v = view();

  struct Case {
    const char* what;
    std::function<QWidget*()> control;
    std::function<bool()> pressed;
    std::function<void()> after;
  };
  // Baselines are taken before any press; a switch or probe counts as pressed when its value
  // differs from these, in either direction.
  const int probes = permissions->probes;
  const bool notify = settings().boolean("notifyConnections", true);
  const bool awake = model->keepAwakeOnAC();
  std::vector<Case> cases = {
      {"コピー", [&] { return v.code().copyButton(); }, [&] { return v.copied(); }, [] {}},
      {"すべて解除", [&] { return v.devices().removeAllButton(); }, [&] { return v.confirmation() != nullptr; },
       [&] { closeConfirmation(); }},
      {"消す", [&] { return v.history().clearButton(); }, [&] { return v.confirmation() != nullptr; },
       [&] { closeConfirmation(); }},
      {"すべて表示", [&] { return v.history().showAllButton(); }, [&] { return v.historySheet() != nullptr; },
       [&] {
         // Like closeConfirmation: the sheet is closed and deleted at once, so no later case finds
         // it open.
         if (!v.historySheet()) return;
         v.historySheet()->reject();
         settle();
         QApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
       }},
      {"通知のスイッチ", [&] { return v.history().notifyToggle(); },
       [&] { return settings().boolean("notifyConnections", true) != notify; }, [] {}},
      {"眠らせないスイッチ", [&] { return v.settings().keepAwakeToggle(); },
       [&] { return model->keepAwakeOnAC() != awake; }, [] {}},
      {"許可する", [&] { return v.permissions().screenButton(); }, [&] { return permissions->probes > probes; }, [] {}},
      {"外出先から登録するコードを作る", [&] { return v.remote().inviteButton(); }, [&] { return remote.invites > 0; },
       [] {}},
      {"保存",
       [&] {
         // A URL is typed before the save button is taken; the case counts as pressed once the
         // remote port has received typed text.
         v.setUrl(QStringLiteral("https://rendezvous.example/lh/"));
         return v.advanced().saveButton();
       },
       [&] { return !remote.typed.empty(); }, [] {}},
  };
  // Cases run in order on the same window, and each case's after step undoes what its press
  // opened.
  for (const Case& c : cases) {
    QWidget* control = c.control();
    press(control);
    EXPECT_TRUE(c.pressed()) << c.what << " with " << key().name;
    c.after();
  }
}

TEST_P(WindowKeysTest, TheKeyPressesTheChoosersCards) {
  for (DesignStyle chosen : allDesignStyles) {
    // An empty style makes the window open its chooser; window.reset() at the end of each round
    // lets the next open() build a fresh one.
    settings().set("designStyle", "");
    open();
    DesignChooser* chooser = view().chooser();
    ASSERT_TRUE(chooser);
    press(chooser->card(chosen));
    EXPECT_EQ(style.raw(), rawValue(chosen)) << key().name;
    window.reset();
  }
}

TEST_P(WindowKeysTest, TheKeyPressesThePanelsButtons) {
  // The panel needs no main window: PanelPorts gives it its own style setting, and the spies count
  // the two signals.
  PanelPorts ports;
  ports.style.set(styleName());
  MenuBarPanel panel(ports.sources());
  panel.show();
  QSignalSpy opened(&panel, &MenuBarPanel::openWindowRequested), quit(&panel, &MenuBarPanel::quitRequested);
  press(panel.openButton());
  EXPECT_EQ(opened.count(), 1) << key().name;
  press(panel.quitButton());
  EXPECT_EQ(quit.count(), 1) << key().name;
}

// Test names join style and key, for example "normalReturn".
INSTANTIATE_TEST_SUITE_P(StylesAndKeys, WindowKeysTest,
                         ::testing::Combine(::testing::Values("normal", "rich"),
                                            ::testing::Values(Key{"Return", Qt::Key_Return, Qt::NoModifier},
                                                              Key{"Enter", Qt::Key_Enter, Qt::KeypadModifier},
                                                              Key{"Space", Qt::Key_Space, Qt::NoModifier})),
                         [](const auto& info) {
                           return std::string(std::get<0>(info.param)) + std::get<1>(info.param).name;
                         });

class HistoryKeysTest : public ::testing::TestWithParam<const char*> {
 protected:
  // Only the application is needed; each test builds its own ports and sheet.
  void SetUp() override { viewApp(); }
  void keepPicture(QWidget& widget, const std::string& name) {
    if (const char* folder = std::getenv("LH_TEST_PICTURES"))
      widget.grab().save(QString::fromStdString(std::string(folder) + "/" + GetParam() + "-" + name + ".png"));
  }
};

TEST_P(HistoryKeysTest, TheSheetsTwoThousandEntriesReadByKeyboard) {
  PanelPorts ports;
  ports.style.set(GetParam());
  // The newest entry is at 1,800,000,000 and each next one is 60 seconds older, so entry 1999 is
  // 119,940 seconds older than entry 0.
  ports.history.fill(2000, 1'800'000'000);
  HistoryList sheet(ports.history, &ports.style);
  sheet.show();
  sheet.activateWindow();
  QApplication::processEvents();
  QListView* list = sheet.list();
  // The list has the keyboard from the start.
  ASSERT_TRUE(list->hasFocus());
  QScrollBar* bar = list->verticalScrollBar();
  ASSERT_GT(bar->maximum(), 0);
  // Row under a point 10 pixels in and 2 pixels above the viewport's bottom, which is the last row
  // fully or partly shown.
  auto lastVisible = [&] { return list->indexAt(QPoint(10, list->viewport()->height() - 2)).row(); };

  // The current row starts at 0, so one Down makes it 1.
  QTest::keyClick(list, Qt::Key_Down);
  EXPECT_EQ(list->currentIndex().row(), 1);
  QTest::keyClick(list, Qt::Key_PageDown);
  EXPECT_GT(bar->value(), 0);
  EXPECT_GT(list->currentIndex().row(), 5);
  keepPicture(sheet, "history-page-down");
  // End must both select row 1999 and scroll far enough that it is the last row shown.
  QTest::keyClick(list, Qt::Key_End);
  EXPECT_EQ(bar->value(), bar->maximum());
  EXPECT_EQ(list->currentIndex().row(), 1999);
  EXPECT_EQ(lastVisible(), 1999);
  keepPicture(sheet, "history-end");
  QTest::keyClick(list, Qt::Key_Home);
  EXPECT_EQ(bar->value(), 0);
  QTest::keyClick(list, Qt::Key_End, Qt::ControlModifier);
  EXPECT_EQ(bar->value(), bar->maximum());
  EXPECT_EQ(list->currentIndex().row(), 1999);
  QTest::keyClick(list, Qt::Key_Home, Qt::ControlModifier);
  EXPECT_EQ(bar->value(), 0);
  // Return still closes the sheet.
  QTest::keyClick(list, Qt::Key_Return);
  EXPECT_FALSE(sheet.isVisible());
}

INSTANTIATE_TEST_SUITE_P(Styles, HistoryKeysTest, ::testing::Values("normal", "rich"));

class FingerprintKeysTest : public MainWindowFixture {};

TEST_F(FingerprintKeysTest, TabReachesTheFingerprintAndCtrlCCopiesIt) {
  settings().set("designStyle", "normal");
  open();
  model->start();
  settle();
  QLabel* fingerprint = view().advanced().fingerprint();
  ASSERT_TRUE(fingerprint->isVisible());
  ASSERT_FALSE(fingerprint->text().isEmpty());
  window->activateWindow();
  settle();
  // From the field's save button, the next stop is the fingerprint.
  QWidget* save = view().advanced().saveButton();
  // As in the window cases above, a URL is set before focus goes to the save button.
  view().setUrl(QStringLiteral("https://rendezvous.example/lh/"));
  save->setFocus(Qt::TabFocusReason);
  QTest::keyClick(save, Qt::Key_Tab);
  settle();
  ASSERT_EQ(QApplication::focusWidget(), fingerprint);
  // Focus by Tab selects the whole fingerprint, so Ctrl+C copies all of it; the clipboard is
  // cleared first so an earlier copy cannot make the check pass.
  EXPECT_EQ(fingerprint->selectedText(), fingerprint->text());
  QGuiApplication::clipboard()->clear();
  QTest::keyClick(fingerprint, Qt::Key_C, Qt::ControlModifier);
  settle();
  EXPECT_EQ(QGuiApplication::clipboard()->text(), fingerprint->text());
}

}  // namespace
