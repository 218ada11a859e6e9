// The main window's status pill with a connected device's name of 1, 6, 8, 40 and 256
// characters, in both styles: " と接続中" is always whole; the name is shortened only when the
// row has no room for it, and the pill takes the row's free width at once on connecting.
// Set LH_TEST_PICTURES to a folder to keep the pictures.
#include <QHBoxLayout>

#include <cstdlib>

#include "app/views/Components.h"
#include "app/views/GroupedForm.h"
#include "app/views/StatusSections.h"
#include "views/MainWindowFixture.h"

using namespace LH;
using namespace LHTest;
using Kind = HostServer::Event::Kind;

namespace {

struct Case {
  const char* style;
  std::string name;
};

void PrintTo(const Case& c, std::ostream* out) {
  *out << c.style << ", a name of " << QString::fromStdString(c.name).size() << " characters";
}

class StatusPillTest : public MainWindowFixture, public ::testing::WithParamInterface<Case> {
 protected:
  void SetUp() override {
    MainWindowFixture::SetUp();
    settings().set("designStyle", GetParam().style);
  }
};

TEST_P(StatusPillTest, TheStatusWordsStayWholeAndTheNameTakesTheFreeWidth) {
  HostView& v = open();
  model->start();
  settle();
  StatusPill* pill = v.status().pill();
  const QString waiting = pill->shownText();

  model->handle({Kind::connected, 0, GetParam().name});
  settle();
  const QString full = QString::fromStdString(GetParam().name) + QStringLiteral(" と接続中");
  EXPECT_EQ(pill->text(), full);
  EXPECT_TRUE(pill->shownText().endsWith(QStringLiteral(" と接続中"))) << pill->shownText().toStdString();
  EXPECT_NE(pill->shownText(), waiting);

  // The room the row leaves the pill: its width less everything else in it.
  QWidget* row = pill->parentWidget();
  auto* line = static_cast<QHBoxLayout*>(row->layout());
  int others = 0;
  for (int i = 0; i < line->count(); ++i) {
    QLayoutItem* item = line->itemAt(i);
    if (item->widget() == pill) continue;
    others += item->minimumSize().width() + line->spacing();
  }
  const QMargins margins = line->contentsMargins();
  const int room = row->width() - margins.left() - margins.right() - others;
  if (pill->sizeHint().width() <= room) {
    EXPECT_EQ(pill->shownText(), full) << "room " << room << " for " << pill->sizeHint().width();
    EXPECT_EQ(pill->width(), pill->sizeHint().width());
  } else {
    EXPECT_TRUE(pill->shownText().contains(u'…')) << pill->shownText().toStdString();
    EXPECT_GE(pill->width(), room - 1);
  }
  // Nothing past the card's edge.
  EXPECT_LE(pill->geometry().right(), row->width());

  if (const char* folder = std::getenv("LH_TEST_PICTURES"))
    v.status().section()->grab().save(QString::fromStdString(std::string(folder) + "/pill-" + GetParam().style + "-" +
                                                             std::to_string(GetParam().name.size()) + ".png"));
}

// 1, 6, 8, 40 and 256 characters.
const std::string forty = "山田太郎のとても長い名前の付いたアイフォーン十五プロマックス（仕事用・予備）です";

INSTANTIATE_TEST_SUITE_P(
    Names, StatusPillTest,
    ::testing::Values(Case{"normal", "A"}, Case{"rich", "A"}, Case{"normal", "iPhone"}, Case{"rich", "iPhone"},
                      Case{"normal", "iPad Pro"}, Case{"rich", "iPad Pro"}, Case{"normal", forty},
                      Case{"rich", "Sebastian-Alexanders iPhone 15 Pro Max X"}, Case{"normal", std::string(256, 'W')},
                      Case{"rich", std::string(256, 'W')}),
    [](const auto& info) { return std::string(info.param.style) + std::to_string(info.index); });

}  // namespace
