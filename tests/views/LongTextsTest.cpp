// Texts from outside (device names, errors, remote-access status, history routes) at their
// longest, in Japanese and Latin, in both styles: the window stays 560 wide, every row fits the
// page, and the long texts end in "…" instead of pushing the trailing controls out.
// Set LH_TEST_PICTURES to a folder to keep the pictures.
#include <QMessageBox>
#include <QScrollArea>

#include <cstdlib>

#include "app/views/Components.h"
#include "app/views/DeviceList.h"
#include "app/views/GroupedForm.h"
#include "app/views/HistorySnapshot.h"
#include "app/views/MenuBarPanel.h"
#include "app/views/SettingsSections.h"
#include "app/views/Snapshots.h"
#include "app/views/StatusSections.h"
#include "app/views/WindowControls.h"
#include "views/MainWindowFixture.h"

using namespace LH;
using namespace LHTest;
using Kind = HostServer::Event::Kind;
using HKind = ConnectionHistory::Kind;

namespace {

// 40 characters each, as the longest names seen in use; 256 is the most a name may hold.
const std::string japaneseName = "山田太郎のとても長い名前の付いたアイフォーン十五プロマックス（仕事用・予備）ですよ";
const std::string latinName = "Sebastian-Alexander's iPhone 15 Pro Max X";
const std::string longestName = std::string(256, 'W');

struct Case {
  const char* style;
  std::string connected;
};

class LongTextsTest : public MainWindowFixture, public ::testing::WithParamInterface<Case> {
 protected:
  void SetUp() override {
    MainWindowFixture::SetUp();
    settings().set("designStyle", GetParam().style);
  }

  void keepPicture(const QImage& image, const std::string& name) {
    if (const char* folder = std::getenv("LH_TEST_PICTURES"))
      image.save(QString::fromStdString(std::string(folder) + "/" + GetParam().style + "-" + name + ".png"));
  }

  // Every visible widget of the page lies within the page's visible width.
  void expectAllWithin(QScrollArea* form) {
    const int right = form->viewport()->width();
    for (QWidget* w : form->widget()->findChildren<QWidget*>()) {
      if (!w->isVisibleTo(form->widget())) continue;
      const int edge = w->mapTo(form->widget(), QPoint(w->width(), 0)).x();
      EXPECT_LE(edge, right) << w->metaObject()->className() << " " << w->objectName().toStdString() << " "
                             << w->accessibleName().toStdString();
    }
  }
};

TEST_P(LongTextsTest, EveryOutsideTextElidesWithinTheWindow) {
  auto& v = open();
  model->start();
  settle();
  pair(latinName, "dev-latin");
  pair(longestName, "dev-longest");
  pair(japaneseName, "dev-japanese");
  model->handle({Kind::connected, 0, GetParam().connected});
  model->handle({Kind::error, 0, "接続が切れました: " + longestName});
  stats.framesSent = 60;
  stats.bytesSent = 2'000'000;
  main->advance(1.0);
  remote.statusText = "待ち合わせサーバーに届きません（" + latinName + latinName + "）";
  remote.error = "https://" + longestName + ".example/lh/ に接続できません";
  remote.tell();
  for (const std::string& name : {latinName, japaneseName, longestName})
    history->record(HKind::wrongCode, name, "外から・" + std::string(60, '9'));
  main->advance(HistorySnapshot::defaultInterval);
  settle();

  EXPECT_EQ(window->width(), 560);
  auto* form = v.form();
  EXPECT_LE(form->widget()->width(), form->viewport()->width());
  expectAllWithin(form);

  // The long texts are cut, not the controls after them.
  // The pill shortens the name and keeps its status words.
  EXPECT_TRUE(v.status().pill()->shownText().contains(u'…')) << v.status().pill()->shownText().toStdString();
  EXPECT_TRUE(v.status().pill()->shownText().endsWith(QStringLiteral(" と接続中")))
      << v.status().pill()->shownText().toStdString();
  EXPECT_GE(v.status().pill()->width(), v.status().pill()->minimumSizeHint().width());
  EXPECT_EQ(v.status().sendValue()->shownText(), "60 fps・16000 kbps");
  DeviceListView& list = *v.devices().list();
  for (int row = 0; row < 3; ++row) {
    const bool cut = list.devices().device(row).name != latinName;
    EXPECT_EQ(list.shownName(row).endsWith(u'…'), cut) << row;
    QPoint trash = list.viewport()->mapTo(form->viewport(), list.removeRect(row).topRight());
    EXPECT_LE(trash.x(), form->viewport()->width()) << row;
  }

  QImage page = v.form()->widget()->grab().toImage();
  keepPicture(page, "window-" + std::to_string(GetParam().connected.size()));
  // The right margin of the page stays clear: nothing was drawn past the cards.
  EXPECT_EQ(page.width(), form->viewport()->width());

  // The panel's 300 points hold the same name.
  PanelPorts panelPorts;
  panelPorts.host.device = GetParam().connected;
  panelPorts.style.set(GetParam().style);
  MenuBarPanel panel(panelPorts.sources());
  panel.adjustSize();
  EXPECT_EQ(panel.width(), 300);
  keepPicture(renderOffscreen(panel, 2.0), "panel-" + std::to_string(GetParam().connected.size()));

  // The question names the device without growing past the window's width.
  ASSERT_EQ(list.devices().device(1).name, longestName);
  clickRemove(list, 1);
  settle();
  QMessageBox* box = v.confirmation();
  ASSERT_TRUE(box);
  box->adjustSize();
  EXPECT_LE(box->width(), 560);
  EXPECT_TRUE(box->text().startsWith("「")) << box->text().toStdString();
  EXPECT_TRUE(box->text().endsWith("」の登録を解除しますか？"));
  keepPicture(box->grab().toImage(), "question-" + std::to_string(GetParam().connected.size()));
  box->reject();
  settle();
}

INSTANTIATE_TEST_SUITE_P(Styles, LongTextsTest,
                         ::testing::Values(Case{"normal", japaneseName}, Case{"rich", latinName},
                                           Case{"normal", longestName}, Case{"rich", japaneseName}),
                         [](const auto& info) {
                           return std::string(info.param.style) + std::to_string(info.index);
                         });

}  // namespace
