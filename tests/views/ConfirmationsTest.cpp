// The three confirmations (remove one device, remove all, clear the history): Escape and Return
// only close them, whatever the style; only a press of the red button acts, and its red reads
// clearly on the button.
#include <QMessageBox>

#include "app/views/DeviceList.h"
#include "app/views/SettingsSections.h"
#include "app/views/WindowControls.h"
#include "views/MainWindowFixture.h"

using namespace LH;
using namespace LHTest;
using HKind = ConnectionHistory::Kind;

namespace {

// Selects which of the three confirmations ask() opens. caseName indexes its names by this enum's
// order, so the two must stay aligned.
enum class Dialog { removeOne, removeAll, clearHistory };

// One run's parameters. The style is the raw text stored under designStyle in SetUp, before the
// test opens the window.
struct Case {
  Dialog dialog;
  Qt::Key key;
  const char* style;
};

class ConfirmationsTest : public MainWindowFixture, public ::testing::WithParamInterface<Case> {
 protected:
  // The fixture's own SetUp runs first so that settings() exists. The style is then written before
  // any test calls open().
  void SetUp() override {
    MainWindowFixture::SetUp();
    settings().set("designStyle", GetParam().style);
  }

  // Opens the parameter's dialog through the same control a user would touch. removeOne removes
  // row 1, so each test pairs two devices first. settle() lets the box appear before
  // confirmation() is read; the result is null when no question is up.
  QMessageBox* ask() {
    HostView& v = view();
    switch (GetParam().dialog) {
      case Dialog::removeOne: clickRemove(*v.devices().list(), 1); break;
      case Dialog::removeAll: click(v.devices().removeAllButton()); break;
      case Dialog::clearHistory: v.askClearHistory(); break;
    }
    settle();
    return v.confirmation();
  }
  std::vector<PairedDevice> shownDevices() { return view().devices().devices(); }
};

TEST_P(ConfirmationsTest, EscapeAndReturnLeaveDevicesAndHistoryAsTheyWere) {
  open();
  pair("iPad", "dev-ipad");
  pair("iPhone", "dev-iphone");
  // Three identical entries make the count check below tell a cleared history (0) from an
  // untouched one (3).
  for (int i = 0; i < 3; ++i) history->record(HKind::wrongCode, "端末", "同じ Wi-Fi");
  history->flush();
  const auto devicesBefore = Pairings::devices();
  const auto shownBefore = shownDevices();
  // The bytes are read after flush(), so any rewrite of the file by the key press shows up in the
  // comparison at the end.
  const auto historyFile = readFile(home.path() / "data" / "history.json");
  ASSERT_EQ(devicesBefore.size(), 2u);

  QMessageBox* box = ask();
  ASSERT_TRUE(box);
  QTest::keyClick(box, GetParam().key);
  settle();
  // Runs pending deleteLater calls, so a box closed that way is really gone before confirmation()
  // is checked.
  QApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
  EXPECT_FALSE(view().confirmation()) << "the key closes the question";
  EXPECT_FALSE(view().removing());

  history->flush();
  EXPECT_EQ(Pairings::devices(), devicesBefore);
  EXPECT_EQ(shownDevices(), shownBefore);
  EXPECT_EQ(history->entries().size(), 3u);
  EXPECT_EQ(readFile(home.path() / "data" / "history.json"), historyFile);
  EXPECT_EQ(remote.restarts, 0);
}

TEST_P(ConfirmationsTest, TheRedButtonReadsClearlyAndTheCancelButtonIsTheDefault) {
  open();
  pair("iPad", "dev-ipad");
  pair("iPhone", "dev-iphone");
  history->record(HKind::wrongCode, "端末", "同じ Wi-Fi");
  QMessageBox* box = ask();
  ASSERT_TRUE(box);
  QAbstractButton* destructive = nullptr;
  QAbstractButton* cancel = nullptr;
  // Any button whose text is not the cancel label is taken as the destructive one. With more than
  // two buttons, the last such one wins.
  for (auto* b : box->buttons()) (b->text() == "キャンセル" ? cancel : destructive) = b;
  ASSERT_TRUE(destructive && cancel);
  EXPECT_EQ(box->defaultButton(), cancel);
  EXPECT_EQ(box->escapeButton(), cancel);

  // The text colour against the button's face as drawn (its middle, left of the text): 4.5:1.
  box->adjustSize();
  // The button is grabbed on its own. Column 5 sits inside its face, left of the text, and is
  // sampled at a third, half and two thirds of its height.
  QImage face = destructive->grab().toImage();
  const QColor ink = destructive->palette().color(QPalette::Active, QPalette::ButtonText);
  for (int y : {face.height() / 3, face.height() / 2, 2 * face.height() / 3}) {
    QColor ground = face.pixelColor(5, y);
    EXPECT_GE(Theme::contrast(ink, ground), 4.5) << ink.name().toStdString() << " on " << ground.name().toStdString();
  }
  // A red channel more than 40 above the green keeps the readable ink a red, not a neutral shade.
  EXPECT_GT(ink.red(), ink.green() + 40) << "still red: " << ink.name().toStdString();
  // reject() closes the box without acting, so no device or history entry is touched.
  box->reject();
  settle();
}

// Builds names such as "removeAllReturnnormal" from dialog, key and style. Any key other than
// Escape is named Return.
std::string caseName(const ::testing::TestParamInfo<Case>& info) {
  static const char* const dialogs[] = {"removeOne", "removeAll", "clearHistory"};
  return std::string(dialogs[int(info.param.dialog)]) + (info.param.key == Qt::Key_Escape ? "Escape" : "Return") +
         info.param.style;
}

// Each dialog is run with both keys, and the two styles are alternated so both appear for every
// dialog.
INSTANTIATE_TEST_SUITE_P(
    Each, ConfirmationsTest,
    ::testing::Values(Case{Dialog::removeOne, Qt::Key_Escape, "normal"}, Case{Dialog::removeOne, Qt::Key_Return, "rich"},
                      Case{Dialog::removeAll, Qt::Key_Escape, "rich"}, Case{Dialog::removeAll, Qt::Key_Return, "normal"},
                      Case{Dialog::clearHistory, Qt::Key_Escape, "normal"},
                      Case{Dialog::clearHistory, Qt::Key_Return, "rich"}),
    caseName);

}  // namespace
