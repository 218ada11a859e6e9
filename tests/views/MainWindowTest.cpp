// The main window by clicking, over the real model: the frame, the chooser, status, permissions,
// the connection code and remote access, with settings.json and the model checked at each step.
#include <QClipboard>
#include <QComboBox>
#include <QLineEdit>

#include "app/views/Components.h"
#include "app/views/DesignChooser.h"
#include "app/views/GroupedForm.h"
#include "app/views/HistoryViews.h"
#include "app/views/SettingsSections.h"
#include "app/views/StatusSections.h"
#include "app/views/WindowControls.h"
#include "views/MainWindowFixture.h"
#include "wire/Protocol.h"

using namespace LH;
using namespace LHTest;
using Kind = HostServer::Event::Kind;

namespace {

// Fixture that stores the "normal" design style before every test, so the design chooser stays
// away unless a test removes the key again.
class MainWindowTest : public MainWindowFixture {
 protected:
  void SetUp() override {
    MainWindowFixture::SetUp();
    settings().set("designStyle", "normal");
  }
};

// Vertical offset of a widget's top-left corner in its top-level window, so sections nested at
// different depths can still be ordered; a section at y=120 sorts above one at y=300.
int top(QWidget* w) { return w->mapTo(w->window(), QPoint(0, 0)).y(); }

TEST_F(MainWindowTest, TheWindowIsFixedWideClosesToHiddenAndOpensAFreshView) {
  auto& v = open();
  ASSERT_TRUE(window->isVisible());
  EXPECT_EQ(window->windowTitle(), "Lumenhaven Host");
  // Equal minimum and maximum widths of 560 fix the width. The height only has a floor of 560 and
  // no ceiling.
  EXPECT_EQ(window->minimumWidth(), 560);
  EXPECT_EQ(window->maximumWidth(), 560);
  EXPECT_EQ(window->minimumHeight(), 560);
  EXPECT_EQ(window->maximumHeight(), QWIDGETSIZE_MAX);
  EXPECT_EQ(window->size(), QSize(560, 760));

  // The sections in their order (permissions are absent with both granted).
  std::vector<QWidget*> order = {v.status().section(), v.code().section(),     v.remote().section(),
                                 v.devices().section(), v.history().section(), v.settings().section(),
                                 v.advanced().section()};
  EXPECT_FALSE(v.permissions().section()->isVisible());
  // Each section must start strictly below the one before it. The streamed index names the failing
  // pair; for example, 3 means remote is not above devices.
  for (size_t i = 1; i < order.size(); ++i) EXPECT_LT(top(order[i - 1]), top(order[i])) << i;

  // Edited and not saved: closing forgets it; the host runs on.
  QPointer<HostView> first = &v;
  // Both the field text and the view's URL are changed without saving, so the check after
  // reopening shows that neither survives.
  v.advanced().urlField()->setText("https://unsaved.example/lh/");
  v.setUrl("https://unsaved.example/lh/");
  window->close();
  // The closed view is deleted through a deferred delete. Flushing DeferredDelete events here
  // makes that happen before the QPointer is checked.
  QApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
  EXPECT_FALSE(window->isVisible());
  // A QPointer turns null once its object is destroyed, so this proves the view was destroyed
  // rather than only hidden.
  EXPECT_FALSE(first);
  // The model outlives the view, so closing the window does not end the host.
  ASSERT_TRUE(model);

  // Reopening builds a fresh view. Its URL is the default rendezvous address because the edit
  // above was never stored.
  window->open();
  settle();
  EXPECT_TRUE(window->isVisible());
  EXPECT_EQ(QApplication::activeWindow(), window.get());
  EXPECT_EQ(view().url().toStdString(), LH::defaultRendezvous);
  EXPECT_EQ(window->width(), 560);
}

TEST_F(MainWindowTest, TheChooserStaysUntilAStyleIsStoredAndComesBackOnReopening) {
  // One case per kind of stored designStyle value; a null Json stands for the key being removed.
  struct Case {
    const char* name;
    Json stored;
    bool chooser;
  } cases[] = {
      {"absent", nullptr, true},
      {"empty", "", true},
      {"a number", 1, true},
      {"another text", "Rich", false},
      {"normal", "normal", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Removing the key is kept distinct from storing an empty string; both bring the chooser back.
    if (c.stored.is_null())
      settings().remove("designStyle");
    else
      settings().set("designStyle", c.stored);
    auto& v = open();
    // Any non-empty text, even an unknown one like "Rich", counts as a choice. An empty text or a
    // number does not.
    EXPECT_EQ(v.chooser() != nullptr, c.chooser);
    // An unknown text gives the normal look and selects nothing in the picker.
    if (!c.chooser) EXPECT_EQ(v.settings().designPicker()->currentIndex(), c.stored == "normal" ? 0 : -1);
    // Dropping the window between cases gives each case its own freshly built view.
    window.reset();
  }

  settings().remove("designStyle");
  auto& v = open();
  ASSERT_TRUE(v.chooser());
  // Escape and closing do not end it.
  QTest::keyClick(v.chooser(), Qt::Key_Escape);
  // A programmatic close is tried as well as Escape.
  v.chooser()->close();
  settle();
  ASSERT_TRUE(v.chooser());
  EXPECT_TRUE(v.chooser()->isVisible());
  // After both attempts the key is still absent, so dismissing the chooser by other means records
  // no default.
  EXPECT_FALSE(stored().contains("designStyle"));

  // Closing the window with the chooser up: it is there again on reopening.
  window->close();
  // The deferred delete is flushed before reopening, so the old view is gone and the chooser must
  // be rebuilt from the absent key.
  QApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
  window->open();
  settle();
  ASSERT_TRUE(view().chooser());

  // A card click stores the choice and ends the chooser. Flushing deferred deletes removes it, so
  // view().chooser() returns null.
  click(view().chooser()->card(DesignStyle::rich));
  QApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
  EXPECT_EQ(stored()["designStyle"], "rich");
  EXPECT_FALSE(view().chooser());
  EXPECT_TRUE(hasRichStyle(&view()));
  // Picker index 1 is rich and index 0 is normal, which is why Key_Up below moves back to normal.
  EXPECT_EQ(view().settings().designPicker()->currentIndex(), 1);

  // The picker stores the raw value and the look follows at once.
  auto* picker = view().settings().designPicker();
  picker->setFocus();
  QTest::keyClick(picker, Qt::Key_Up);
  settle();
  EXPECT_EQ(stored()["designStyle"], "normal");
  EXPECT_FALSE(hasRichStyle(&view()));

  window->close();
  QApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
  window->open();
  settle();
  // With a style stored, reopening no longer shows the chooser.
  EXPECT_FALSE(view().chooser());
}

// The chooser and the history list are sheets of the window: the chooser stays centred on it
// wherever the window goes, and each sheet has its own title instead of the program's name.
TEST_F(MainWindowTest, SheetsSitOnTheWindowWithTheirOwnTitles) {
  settings().remove("designStyle");
  auto& v = open();
  auto centred = [&] {
    QPoint sheet = v.chooser()->frameGeometry().center(), frame = window->frameGeometry().center();
    // Example: centres 3 px apart horizontally and 4 px vertically give a Manhattan length of 7,
    // which passes.
    return (sheet - frame).manhattanLength() <= 8;  // window frames of either size
  };
  ASSERT_TRUE(v.chooser());
  // Failure message giving both centres as "x,y on x,y", so a failing move shows how far the sheet
  // lagged.
  auto where = [&] {
    QPoint sheet = v.chooser()->frameGeometry().center(), frame = window->frameGeometry().center();
    return std::to_string(sheet.x()) + "," + std::to_string(sheet.y()) + " on " + std::to_string(frame.x()) + "," +
           std::to_string(frame.y());
  };
  EXPECT_TRUE(centred()) << where();
  EXPECT_EQ(v.chooser()->windowTitle(), "デザインを選んでください");
  // Placed elsewhere after the sheet came up (as a window manager does), and moved by the user.
  for (QPoint at : {QPoint(640, 30), QPoint(20, 200)}) {
    window->move(at);
    settle();
    // After each move the chooser's centre must have followed the window.
    EXPECT_TRUE(centred()) << where();
  }

  // Choosing a card first takes the chooser away before the history sheet is opened.
  click(v.chooser()->card(DesignStyle::normal));
  // Seven wrong-code entries give the history something to list before the sheet is opened.
  for (int i = 0; i < 7; ++i) history->record(ConnectionHistory::Kind::wrongCode, "端末", "同じ Wi-Fi");
  v.showAllHistory();
  settle();
  ASSERT_TRUE(v.historySheet());
  EXPECT_EQ(v.historySheet()->windowTitle(), "接続の履歴");
}

TEST_F(MainWindowTest, StatusFollowsTheModel) {
  auto& v = open();
  auto& s = v.status();
  // Before the model starts, the pill reads idle, and both the send row and the error line are
  // hidden.
  EXPECT_EQ(s.hostName()->text(), "テスト機");
  EXPECT_EQ(s.pill()->text(), "待機中");
  EXPECT_FALSE(s.sendRow()->isVisible());
  EXPECT_FALSE(s.error()->isVisible());

  model->start();
  settle();
  model->handle({Kind::connected, 0, "iPad"});
  // 60 frames and 500,000 bytes over the one-second advance give 60 fps and 500,000 × 8 / 1000 =
  // 4000 kbps, the text checked below.
  stats.framesSent = 60;
  stats.bytesSent = 500'000;
  main->advance(1.0);
  settle();
  EXPECT_EQ(s.pill()->text(), "iPad と接続中");
  EXPECT_EQ(s.pill()->color(), Theme::color(Theme::Named::green));
  ASSERT_TRUE(s.sendRow()->isVisible());
  EXPECT_EQ(model->sentFPS(), 60);
  EXPECT_EQ(s.sendValue()->text(), "60 fps・4000 kbps");

  // A missing permission does not beat the connection.
  permissions->state = {true, false};
  // Another second passes with input denied, yet the pill still names the device.
  main->advance(1.0);
  settle();
  EXPECT_EQ(s.pill()->text(), "iPad と接続中");

  model->handle({Kind::disconnected, 0, "iPhone から応答がありません"});
  settle();
  EXPECT_FALSE(s.sendRow()->isVisible());
  // Once the device is gone, the still-denied input permission decides the pill, shown in orange.
  EXPECT_EQ(s.pill()->text(), "許可が必要です");
  EXPECT_EQ(s.pill()->color(), Theme::color(Theme::Named::orange));
  ASSERT_TRUE(s.error()->isVisible());
  EXPECT_EQ(s.error()->text(), "切断: iPhone から応答がありません");
  // Plain text keeps the peer-supplied reason from being rendered as rich text.
  EXPECT_EQ(s.error()->textFormat(), Qt::PlainText);

  // A device name with markup is the name as it came.
  model->handle({Kind::connected, 0, "<b>太字</b>"});
  settle();
  EXPECT_EQ(s.pill()->text(), "<b>太字</b> と接続中");
  // A new connection clears the error left by the earlier disconnect.
  EXPECT_FALSE(s.error()->isVisible());
}

TEST_F(MainWindowTest, PermissionsSectionAndTheOKLineAreNeverShownTogether) {
  struct Case {
    bool screen, input;
  } cases[] = {{false, false}, {true, false}, {false, true}, {true, true}};
  for (const auto& c : cases) {
    // Trace label of the two flags, e.g. "01" for screen denied and input granted.
    SCOPED_TRACE(std::to_string(c.screen) + std::to_string(c.input));
    permissions->state = {c.screen, c.input};
    // The model and adapter are dropped between cases, so each case starts from new ones under its
    // own permission state.
    model.reset();
    adapter.reset();
    auto& v = open();
    auto& p = v.permissions();
    bool both = c.screen && c.input;
    // The section and the OK line are exclusive: the section shows only while a permission is
    // denied, the line only when both are granted.
    EXPECT_EQ(p.section()->isVisible(), !both);
    EXPECT_EQ(v.settings().permissionsLine()->isVisible(), both);
    if (!both) {
      // Per permission, a granted one shows its check and a denied one shows its button, never
      // both.
      EXPECT_EQ(p.screenCheck()->isVisible(), c.screen);
      EXPECT_EQ(p.screenButton()->isVisible(), !c.screen);
      EXPECT_EQ(p.inputCheck()->isVisible(), c.input);
      EXPECT_EQ(p.inputButton()->isVisible(), !c.input);
      // Between status and the code.
      EXPECT_LT(top(v.status().section()), top(p.section()));
      EXPECT_LT(top(p.section()), top(v.code().section()));
    }
    window.reset();
  }

  // "許可する" looks again at once: a grant made meanwhile shows without waiting for the tick.
  permissions->state = {false, false};
  model.reset();
  adapter.reset();
  auto& v = open();
  // Baseline probe count; each button press must add exactly one.
  int probes = permissions->probes;
  click(v.permissions().screenButton());
  EXPECT_EQ(permissions->probes, probes + 1);
  // The screen is still denied after the first probe, so the section stays.
  EXPECT_TRUE(v.permissions().section()->isVisible());
  permissions->state = {true, true};
  // The grant is made before the second press, so that probe alone updates the model and hides the
  // section, with no clock advance.
  click(v.permissions().inputButton());
  EXPECT_EQ(permissions->probes, probes + 2);
  EXPECT_TRUE(model->screenAllowed() && model->inputAllowed());
  EXPECT_FALSE(v.permissions().section()->isVisible());
  EXPECT_TRUE(v.settings().permissionsLine()->isVisible());
  EXPECT_EQ(v.status().pill()->text(), "待機中");
}

TEST_F(MainWindowTest, TheCodeIsSpacedByCharacterNeverInsideOne) {
  struct Case {
    const char* name;
    std::string code;
    std::string shown;
  } cases[] = {
      {"six digits", "012345", "0 1 2 3 4 5"},
      {"eight digits", "12345678", "1 2 3 4 5 6 7 8"},
      {"one", "7", "7"},
      {"composed accent", "\u00e9t\u00e9", "\u00e9 t \u00e9"},
      {"decomposed accent", "e\u0301te\u0301", "e\u0301 t e\u0301"},
      {"skin tone", "1\U0001F44D\U0001F3FD2", "1 \U0001F44D\U0001F3FD 2"},
      {"flag", "\U0001F1EF\U0001F1F5", "\U0001F1EF\U0001F1F5"},
      {"markup", "<b>1</b>", "< b > 1 < / b >"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each code is stored before a fresh model and view are built, so the view shows the stored
    // code.
    settings().set("connectCode", c.code);
    model.reset();
    adapter.reset();
    auto& v = open();
    EXPECT_EQ(v.code().code()->text().toStdString(), c.shown);
    EXPECT_EQ(v.code().code()->textFormat(), Qt::PlainText);
    EXPECT_EQ(stored()["connectCode"], c.code) << "the stored code is never rewritten";
    // Long or many-character codes still leave the window at its fixed 560 width.
    EXPECT_EQ(window->width(), 560);
    window.reset();
  }
}

TEST_F(MainWindowTest, CopyPutsTheCodeOnTheClipboardAndTheFirstResetWins) {
  settings().set("connectCode", "246810");
  auto& v = open();
  auto* copy = v.code().copyButton();
  // Clipboard text is preset so the copy shows up as a change.
  QGuiApplication::clipboard()->setText("before");
  EXPECT_EQ(copy->text(), "コピー");
  EXPECT_EQ(copy->symbol(), "doc.on.doc");

  click(copy);
  EXPECT_EQ(QGuiApplication::clipboard()->text(), "246810");
  EXPECT_EQ(copy->text(), "コピーしました");
  EXPECT_EQ(copy->symbol(), "checkmark");

  // One second after the first press the feedback still shows; the second press comes at t = 1.0
  // s.
  main->advance(1.0);
  settle();
  EXPECT_EQ(copy->text(), "コピーしました");
  click(copy);
  // The first press's reset, 1.5 s after it, ends the feedback of both.
  main->advance(0.499);
  settle();
  EXPECT_EQ(copy->text(), "コピーしました");
  // At t = 1.5 s the first press's reset fires and ends the feedback.
  main->advance(0.001);
  settle();
  EXPECT_EQ(copy->text(), "コピー");
  // At t = 2.5 s, 1.5 s after the second press, nothing further changes and copied() is false.
  main->advance(1.0);
  settle();
  EXPECT_EQ(copy->text(), "コピー");
  EXPECT_FALSE(v.copied());
}

TEST_F(MainWindowTest, RemoteAccessPillButtonAndCodeFollowTheStoredURLAndTheState) {
  struct Case {
    const char* name;
    Json url;  // null: absent
    std::vector<std::string> routes;
    const char* pill;
    bool button;
  } cases[] = {
      {"absent", nullptr, {}, "準備中", true},
      {"a number", 5, {}, "準備中", true},
      {"routes", nullptr, {"IPv6", "中継"}, "使えます", true},
      {"off", "", {}, "オフ", false},
      {"routes win over off", "", {"中継"}, "使えます", false},
      {"another server", "https://other.example/lh/", {}, "準備中", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.url.is_null())
      settings().remove("rendezvousURL");
    else
      settings().set("rendezvousURL", c.url);
    // Route labels on the fake remote status decide whether remote access is reported usable.
    remote.routeLabels = c.routes;
    auto& v = open();
    auto& r = v.remote();
    EXPECT_EQ(r.pill()->text(), QString::fromUtf8(c.pill));
    // The colour depends only on routes: green with any, orange with none, whatever the URL.
    EXPECT_EQ(r.pill()->color(), Theme::color(c.routes.empty() ? Theme::Named::orange : Theme::Named::green));
    // Per the table, only an empty-string URL (off) disables the invite button.
    EXPECT_EQ(r.inviteButton()->isEnabled(), c.button);
    // The status line reads the same in every case here.
    EXPECT_EQ(r.status()->text(), "待ち合わせサーバーが未設定です");
    window.reset();
  }
  // Back to no routes and no stored URL before the invite checks.
  remote.routeLabels.clear();
  settings().remove("rendezvousURL");

  auto& v = open();
  auto& r = v.remote();
  EXPECT_FALSE(r.error()->isVisible());
  EXPECT_FALSE(r.invite()->isVisible());
  EXPECT_FALSE(r.inviteError()->isVisible());

  // Every press creates; the button is never held back meanwhile.
  click(r.inviteButton());
  click(r.inviteButton());
  // Two quick presses make two invite requests.
  EXPECT_EQ(remote.invites, 2);

  const double now = main->now();
  // An invite that expires 600 s from now.
  remote.code = RemoteStatus::Invite{"AB12CD34EF56", now + 600};
  remote.error = "待ち合わせサーバーに登録できません（404）";
  // The code error carries markup to check that it is shown as plain text.
  remote.codeError = "<i>作れませんでした</i>";
  // tell() notifies the listeners, so the section refreshes from the fields just set.
  remote.tell();
  settle();
  ASSERT_TRUE(r.invite()->isVisible());
  EXPECT_EQ(r.inviteCode()->text(), "AB12CD34EF56");
  EXPECT_EQ(r.inviteExpiry()->text(), RemoteSection::expiryText(now + 600));
  EXPECT_TRUE(r.inviteExpiry()->text().endsWith(" まで・1回だけ"));
  EXPECT_EQ(r.error()->text(), "待ち合わせサーバーに登録できません（404）");
  EXPECT_EQ(r.inviteError()->text(), "<i>作れませんでした</i>");
  EXPECT_EQ(r.inviteError()->textFormat(), Qt::PlainText);

  // Hidden at its expiry by a timer, although remote access still holds it.
  main->advance(599.9);
  settle();
  // At 599.9 s the invite is still shown; at 600.0 s the timer hides it while remote.code stays
  // set.
  EXPECT_TRUE(r.invite()->isVisible());
  main->advance(0.1);
  settle();
  EXPECT_FALSE(r.invite()->isVisible());
  ASSERT_TRUE(remote.code);

  // An expired code is not shown when it comes.
  remote.code = RemoteStatus::Invite{"ZZ12CD34EF56", main->now() - 1};
  remote.tell();
  settle();
  EXPECT_FALSE(r.invite()->isVisible());

  // Redemption clears it.
  remote.code = RemoteStatus::Invite{"QQ12CD34EF56", main->now() + 60};
  remote.tell();
  settle();
  EXPECT_TRUE(r.invite()->isVisible());
  // Clearing the code and both errors and telling again hides all three rows.
  remote.code.reset();
  remote.error.reset();
  remote.codeError.reset();
  remote.tell();
  settle();
  EXPECT_FALSE(r.invite()->isVisible());
  EXPECT_FALSE(r.error()->isVisible());
  EXPECT_FALSE(r.inviteError()->isVisible());
}

TEST_F(MainWindowTest, TheExpiryTimeIsInTheUsersLocale) {
  // The current default locale is kept so it can be restored at the end.
  QLocale before;
  QLocale::setDefault(QLocale(QLocale::Japanese, QLocale::Japan));
  // 2027-01-15 03:04 local time.
  QDateTime at(QDate(2027, 1, 15), QTime(3, 4));
  // The Japanese locale gives "3:04" with no AM/PM marker, followed by the fixed suffix.
  EXPECT_EQ(RemoteSection::expiryText(double(at.toSecsSinceEpoch())), "3:04 まで・1回だけ");
  QLocale::setDefault(QLocale(QLocale::English, QLocale::UnitedStates));
  // The US English locale adds AM, but the suffix stays the same.
  QString english = RemoteSection::expiryText(double(at.toSecsSinceEpoch()));
  EXPECT_TRUE(english.startsWith("3:04") && english.contains("AM") && english.endsWith(" まで・1回だけ"))
      << english.toStdString();
  // Restoring the default keeps later tests from inheriting the English locale.
  QLocale::setDefault(before);
}

}  // namespace
