// The normal style follows the desktop's light and dark setting where the desktop tells it (the
// portal's org.freedesktop.appearance color-scheme, here python3-dbusmock on a private session
// bus), and its card promises that only then. Set LH_TEST_PICTURES to a folder to keep the
// pictures.
#include <gtest/gtest.h>

#include <QDBusConnection>

#include <cstdlib>

#include "app/views/Components.h"
#include "app/views/DesignChooser.h"
#include "app/views/DesktopScheme.h"
#include "app/views/MenuBarPanel.h"
#include "support/PrivateBus.h"
#include "views/ViewTestSupport.h"

using namespace LH;
using namespace LHTest;

namespace {

const std::string portalObject = "-d org.freedesktop.portal.Desktop -o /org/freedesktop/portal/desktop";

// A portal whose Read answers color-scheme `value` the way the portal does (a variant in a variant).
bool startPortal(PrivateBus& bus, int value) {
  if (!bus.startMock("org.freedesktop.portal.Desktop /org/freedesktop/portal/desktop org.freedesktop.portal.Settings",
                     "org.freedesktop.portal.Desktop"))
    return false;
  return run(bus.command("gdbus call --session " + portalObject +
                         " -m org.freedesktop.DBus.Mock.AddMethod org.freedesktop.portal.Settings Read ss v "
                         "'ret = dbus.UInt32(" + std::to_string(value) + ", variant_level=2)'"))
      .has_value();
}

bool tellScheme(PrivateBus& bus, int value) {
  return run(bus.command("gdbus call --session " + portalObject +
                         " -m org.freedesktop.DBus.Mock.EmitSignal org.freedesktop.portal.Settings SettingChanged ssv "
                         "\"[<'org.freedesktop.appearance'>, <'color-scheme'>, <<uint32 " + std::to_string(value) +
                         ">>]\""))
      .has_value();
}

QStringList cardLines(DesignCard* card) {
  QStringList lines;
  for (auto* line : card->description()->findChildren<TextLine*>()) lines << line->text();
  return lines;
}

bool lightWindow(const QWidget& widget) { return widget.palette().color(QPalette::Window).lightness() > 128; }

class DesktopSchemeTest : public ::testing::Test {
 protected:
  // The session bus of the whole program holds the portal, before anything asks it.
  static void SetUpTestSuite() {
    if (system("/usr/bin/python3 -c 'import dbusmock' 2>/dev/null") != 0) return;
    bus = new PrivateBus();
    if (!bus->ready() || !startPortal(*bus, 1)) return;
    setenv("DBUS_SESSION_BUS_ADDRESS", bus->address().c_str(), 1);
    ready = true;
  }
  static void TearDownTestSuite() {
    delete bus;
    bus = nullptr;
  }
  void SetUp() override {
    if (!ready) GTEST_SKIP() << "needs dbus-daemon and python3-dbusmock";
    viewApp();
  }
  void keepPicture(QWidget& widget, const std::string& name) {
    if (const char* folder = std::getenv("LH_TEST_PICTURES"))
      grabbed(widget).save(QString::fromStdString(std::string(folder) + "/" + name + ".png"));
  }
  static inline PrivateBus* bus = nullptr;
  static inline bool ready = false;
};

TEST_F(DesktopSchemeTest, PortalValuesGiveTheScheme) {
  struct Case {
    uint value;
    bool dark;
  } cases[] = {{0, false}, {1, true}, {2, false}};
  for (const auto& c : cases) {
    EXPECT_TRUE(DesktopScheme::fromPortal(c.value).known) << c.value;
    EXPECT_EQ(DesktopScheme::fromPortal(c.value).dark, c.dark) << c.value;
  }
}

TEST_F(DesktopSchemeTest, TheNormalStyleFollowsTheDesktopAndItsChanges) {
  PanelPorts ports;
  ports.style.set("normal");
  MenuBarPanel panel(ports.sources());
  DesignChooser chooser;
  ASSERT_TRUE(pumpUntil([] { return DesktopScheme::shared().known(); })) << "the portal's answer";
  EXPECT_TRUE(DesktopScheme::shared().dark());
  EXPECT_FALSE(lightWindow(panel));
  // The card promises what the desktop can keep.
  EXPECT_EQ(cardLines(chooser.card(DesignStyle::normal)),
            (QStringList{QStringLiteral("デスクトップの設定に合わせて"), QStringLiteral("昼と夜で切り替わる")}));
  keepPicture(panel, "dark-desktop-panel");

  ASSERT_TRUE(tellScheme(*bus, 2));
  EXPECT_TRUE(pumpUntil([&] { return lightWindow(panel); }));
  EXPECT_TRUE(DesktopScheme::shared().known());
  ASSERT_TRUE(tellScheme(*bus, 1));
  EXPECT_TRUE(pumpUntil([&] { return !lightWindow(panel); }));
  // The rich style keeps its own night blue whatever the desktop says.
  ports.style.set("rich");
  ASSERT_TRUE(tellScheme(*bus, 2));
  EXPECT_TRUE(pumpUntil([] { return !DesktopScheme::shared().dark(); }));
  EXPECT_TRUE(hasRichStyle(&panel));
  EXPECT_FALSE(lightWindow(panel));
}

TEST_F(DesktopSchemeTest, WithoutAPortalNothingPromisesToFollowTheDesktop) {
  PrivateBus silent;
  ASSERT_TRUE(silent.ready());
  DesktopScheme scheme(QDBusConnection::connectToBus(QString::fromStdString(silent.address()), "silent"));
  pumpUntil([] { return false; }, std::chrono::milliseconds(500));
  EXPECT_FALSE(scheme.known());
  EXPECT_FALSE(scheme.dark());

  const DesktopScheme::State before = DesktopScheme::shared().state();
  DesktopScheme::shared().setState({});
  DesignChooser chooser;
  designStyleModifier(&chooser, false);
  const QStringList lines = cardLines(chooser.card(DesignStyle::normal));
  ASSERT_EQ(lines.size(), 2);
  for (const QString& line : lines) EXPECT_FALSE(line.contains(QStringLiteral("デスクトップ"))) << line.toStdString();
  EXPECT_FALSE(lines.join("").contains(QStringLiteral("切り替わる")));
  keepPicture(chooser, "chooser-without-portal");
  // And the card says it again once the desktop tells.
  DesktopScheme::shared().setState({true, true});
  EXPECT_FALSE(lightWindow(chooser));
  EXPECT_EQ(cardLines(chooser.card(DesignStyle::normal)).first(), QStringLiteral("デスクトップの設定に合わせて"));
  keepPicture(chooser, "chooser-dark-desktop");
  DesktopScheme::shared().setState(before);
}

}  // namespace
