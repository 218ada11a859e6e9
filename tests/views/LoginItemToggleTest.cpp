// The settings row "ログインしたら自動で起動する" over a login item the test sets.
#include <gtest/gtest.h>

#include <QTest>

#include "app/views/Components.h"
#include "app/views/LoginItemToggle.h"
#include "fakes/FakeLoginItem.h"
#include "views/ViewTestSupport.h"

using namespace LH;
using namespace LHTest;
using Status = LoginItem::Status;

namespace {

// The fake lets each test set the state and a failure, and it counts the register and unregister
// calls.
class LoginItemToggleTest : public ::testing::Test {
 protected:
  void SetUp() override { viewApp(); }
  FakeLoginItem item;
};

// The hint text is the same in every state, and only requiresApproval shows it. notFound and
// requiresApproval both leave the switch off, and no case shows the error line.
TEST_F(LoginItemToggleTest, TheSwitchShowsTheStateTheRowFindsAndTheHintOnlyWhenApprovalIsNeeded) {
  struct Case {
    Status state;
    bool on, hint;
  } cases[] = {{Status::notRegistered, false, false},
               {Status::enabled, true, false},
               {Status::requiresApproval, false, true},
               {Status::notFound, false, false}};
  for (const auto& c : cases) {
    item.state = c.state;
    LoginItemToggle row(item);
    EXPECT_EQ(row.on(), c.on) << int(c.state);
    EXPECT_EQ(row.toggle()->isChecked(), c.on) << int(c.state);
    EXPECT_EQ(row.hint()->isVisibleTo(&row), c.hint) << int(c.state);
    EXPECT_EQ(row.hint()->text(), QStringLiteral("システム設定の「ログイン項目」で Lumenhaven Host を許可してください"));
    EXPECT_FALSE(row.errorLine()->isVisibleTo(&row));
  }
}

// Each click makes exactly one call: on registers and off unregisters, and the switch follows the
// state the item reports.
TEST_F(LoginItemToggleTest, SwitchingOnAndOffChangesTheItem) {
  LoginItemToggle row(item);
  QTest::mouseClick(row.toggle(), Qt::LeftButton);
  EXPECT_EQ(item.registers, 1);
  EXPECT_EQ(item.state, Status::enabled);
  EXPECT_TRUE(row.on());
  EXPECT_TRUE(row.toggle()->isChecked());
  EXPECT_FALSE(row.error());

  QTest::mouseClick(row.toggle(), Qt::LeftButton);
  EXPECT_EQ(item.unregisters, 1);
  EXPECT_EQ(item.state, Status::notRegistered);
  EXPECT_FALSE(row.on());
  EXPECT_FALSE(row.toggle()->isChecked());
  EXPECT_FALSE(row.error());
}

TEST_F(LoginItemToggleTest, AFailureShowsTheSystemTextAndTheSwitchFollowsTheRealState) {
  // The failure text is shown after the prefix. The switch returns to off because the item's state
  // never changed.
  item.failure = "Not a directory";
  LoginItemToggle row(item);
  QTest::mouseClick(row.toggle(), Qt::LeftButton);
  EXPECT_FALSE(row.on());
  EXPECT_FALSE(row.toggle()->isChecked());
  ASSERT_TRUE(row.error());
  EXPECT_EQ(*row.error(), QStringLiteral("設定できませんでした: Not a directory"));
  EXPECT_TRUE(row.errorLine()->isVisibleTo(&row));
  EXPECT_EQ(row.errorLine()->text(), *row.error());
  EXPECT_EQ(row.errorLine()->textColor(), Theme::color(Theme::Named::red));
  EXPECT_FALSE(row.hint()->isVisibleTo(&row));

  // The next success clears the message.
  item.failure.reset();
  QTest::mouseClick(row.toggle(), Qt::LeftButton);
  EXPECT_TRUE(row.on());
  EXPECT_FALSE(row.error());
  EXPECT_FALSE(row.errorLine()->isVisibleTo(&row));
}

}  // namespace
