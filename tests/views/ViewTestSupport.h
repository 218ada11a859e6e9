#pragma once
// Shared by the view tests: one QApplication per test program and fixed-value ports.
#include <QApplication>
#include <QImage>
#include <QTest>
#include <QWidget>

#include <chrono>
#include <cstdlib>
#include <functional>
#include <deque>
#include <optional>
#include <string>
#include <vector>

#include "app/views/DesignStyle.h"
#include "app/views/DeviceList.h"
#include "app/views/MenuBarPanel.h"
#include "app/views/Theme.h"
#include "app/views/ViewPorts.h"
#include "base/Settings.h"
#include "fakes/FakeClock.h"
#include "support/TestSupport.h"

namespace LHTest {

// The application for the whole test program, on the offscreen platform unless the
// environment names another, in the C locale (Japanese text must not depend on the user's
// language). Fusion and the view fonts, as the host sets them.
inline QApplication& viewApp() {
  static QApplication* app = [] {
    setenv("QT_QPA_PLATFORM", "offscreen", 0);
    setenv("LANG", "C", 1);
    setenv("LC_ALL", "C", 1);
    static int argc = 1;
    static char name[] = "views-test";
    static char* argv[] = {name, nullptr};
    auto* a = new QApplication(argc, argv);
    LH::installViewStyle();
    return a;
  }();
  return *app;
}

class FakeHostStatus : public LH::HostStatus {
 public:
  std::optional<std::string> connectedDevice() const override { return device; }
  bool screenAllowed() const override { return screen; }
  bool inputAllowed() const override { return input; }
  int64_t sentFPS() const override { return fps; }
  int64_t sentKbps() const override { return kbps; }
  std::string code() const override { return connectCode; }
  void tell() { emit changed(); }

  std::optional<std::string> device;
  bool screen = true;
  bool input = true;
  int64_t fps = 0;
  int64_t kbps = 0;
  std::string connectCode = "123456";
};

class FakeHistory : public LH::HistorySource {
 public:
  struct Entry {
    std::string id;
    double date;
    LH::HistoryKind kind;
    std::string device;
    std::string route;
  };
  size_t count() const override { return entries.size(); }
  LH::HistoryItem item(size_t i) const override {
    const Entry& e = entries[i];
    return {e.id, e.date, e.kind, e.device, e.route};
  }
  // Newest first, as the history keeps them.
  void record(LH::HistoryKind kind, std::string device, std::string route, double date) {
    entries.push_front({"ID-" + std::to_string(next++), date, kind, std::move(device), std::move(route)});
    emit changed();
  }
  void fill(size_t n, double newest) {
    for (size_t i = 0; i < n; ++i)
      entries.push_back({"ID-" + std::to_string(next++), newest - double(i) * 60, LH::HistoryKind(i % 7),
                         "iPhone " + std::to_string(i), "同じ Wi-Fi・192.168.1." + std::to_string(i % 250)});
    emit changed();
  }
  void clear() {
    entries.clear();
    emit changed();
  }
  std::deque<Entry> entries;
  size_t next = 1;
};

class FakeRemoteStatus : public LH::RemoteStatus {
 public:
  std::string status() const override { return "待ち合わせサーバーが未設定です"; }
  std::vector<std::string> routes() const override { return routeLabels; }
  std::optional<std::string> lastError() const override { return std::nullopt; }
  std::optional<Invite> invite() const override { return std::nullopt; }
  std::optional<std::string> inviteError() const override { return std::nullopt; }
  void tell() { emit changed(); }
  std::vector<std::string> routeLabels;
};

// What the tray's panel reads: fixed-value ports, a clock, and the style setting in a settings
// file of a temporary folder.
struct PanelPorts {
  TempDir dir;
  LH::Settings settings{dir / "settings.json"};
  LH::StyleSetting style{settings};
  FakeClock clock;
  FakeHostStatus host;
  FakeHistory history;
  FakeRemoteStatus remote;
  LH::PanelSources sources() { return {host, history, remote, style, clock}; }
};

// The widget as it draws itself (laid out at its size hint when it has no size yet).
inline QImage grabbed(QWidget& widget) {
  widget.ensurePolished();
  if (widget.size().isEmpty() || !widget.testAttribute(Qt::WA_Resized)) widget.adjustSize();
  return widget.grab().toImage().convertToFormat(QImage::Format_ARGB32);
}

// The widget's own drawing on a transparent image, without a window background behind it.
inline QImage drawnAlone(QWidget& widget) {
  widget.ensurePolished();
  if (widget.size().isEmpty() || !widget.testAttribute(Qt::WA_Resized)) widget.adjustSize();
  QImage image(widget.size(), QImage::Format_ARGB32);
  image.fill(Qt::transparent);
  widget.render(&image, QPoint(), QRegion(), QWidget::DrawChildren);
  return image;
}

// Waits for `done` while running Qt's loop, so windows can answer the X server and the window
// manager.
inline bool pumpUntil(const std::function<bool()>& done, std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
  return waitUntil(
      [&] {
        QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
        return done();
      },
      timeout, std::chrono::milliseconds(20));
}

// A click on the remove symbol of a device row.
inline void clickRemove(LH::DeviceListView& list, int row) {
  QTest::mouseClick(list.viewport(), Qt::LeftButton, {}, list.removeRect(row).center());
}

// Pixels darker than this are the rich style's night blue.
inline bool isDark(QColor c) { return c.lightness() < 60; }

}  // namespace LHTest
