#pragma once
// The main window on an X server of the test's own with a window manager (openbox) and a panel
// along the bottom edge that reserves its strip (trayer with a strut), at a screen size and a
// QT_SCALE_FACTOR: what the window manager and the X server say about the frame, the work area
// and the window, in the server's own pixels.
#include <stdlib.h>

#include <QGuiApplication>
#include <QScrollBar>
#include <QScreen>
#include <QWindow>

#include <sstream>

#include "app/views/GroupedForm.h"
#include "app/views/SettingsSections.h"
#include "support/PrivateX.h"
#include "views/MainWindowFixture.h"

namespace LHTest {

struct ScreenSetup {
  int width;
  int height;
  const char* scale;  // QT_SCALE_FACTOR
  int panel;          // the bottom panel's height in pixels
};

class ScreenFitFixture : public MainWindowFixture {
 protected:
  // Before the test program's QApplication: it takes the display and the scale when made. The
  // manager and the panel stay for the whole suite.
  static void startServer(const ScreenSetup& setup) {
    screen = setup;
    if (env("DISPLAY").empty()) return;
    if (system("command -v openbox >/dev/null && command -v trayer >/dev/null && command -v xdotool >/dev/null") != 0)
      return;
    server = new PrivateX("-screen 0 " + std::to_string(setup.width) + "x" + std::to_string(setup.height) + "x24");
    if (server->display().empty()) return;
    setenv("DISPLAY", server->display().c_str(), 1);
    setenv("QT_QPA_PLATFORM", "xcb", 1);
    setenv("QT_SCALE_FACTOR", setup.scale, 1);
    wm = new Process({"openbox", "--sm-disable"});
    if (!waitUntil([] { return x("xprop -root _NET_SUPPORTING_WM_CHECK").find("window id") != std::string::npos; },
                   std::chrono::seconds(10), std::chrono::milliseconds(50)))
      return;
    // A panel that came up before the manager looked is not counted: start it again then.
    for (int attempt = 0; attempt < 4 && !ready; ++attempt) {
      delete panel;
      panel = new Process({"trayer", "--edge", "bottom", "--align", "left", "--widthtype", "percent", "--width", "100",
                           "--heighttype", "pixel", "--height", std::to_string(setup.panel), "--SetDockType", "true",
                           "--SetPartialStrut", "true", "--transparent", "false", "--expand", "false"});
      // The manager takes the panel's strip out of the work area.
      ready = waitUntil([] { return workArea().height() == screen.height - screen.panel; }, std::chrono::seconds(3),
                        std::chrono::milliseconds(50));
    }
  }
  static void TearDownTestSuite() {
    delete panel;
    delete wm;
    if (server) server->stop();
  }

  void SetUp() override {
    if (env("DISPLAY").empty() || !server || server->display().empty())
      GTEST_SKIP() << "needs Xvfb, openbox, trayer and xdotool (scripts/with-peers, scripts/install-deps)";
    ASSERT_TRUE(ready) << "the panel's strip out of the work area: " << x("xprop -root _NET_WORKAREA");
    MainWindowFixture::SetUp();
  }

  static std::string x(const std::string& command) { return run(command + " 2>/dev/null").value_or(""); }
  static std::vector<int> numbers(const std::string& text) {
    std::vector<int> out;
    std::string digits;
    for (char c : text + " ") {
      if (std::isdigit(static_cast<unsigned char>(c)) || (c == '-' && digits.empty())) {
        digits += c;
      } else if (!digits.empty() && digits != "-") {
        out.push_back(std::stoi(digits));
        digits.clear();
      } else {
        digits.clear();
      }
    }
    return out;
  }
  // The first desktop's work area as the manager announces it.
  static QRect workArea() {
    std::string text = x("xprop -root _NET_WORKAREA");
    auto at = text.find('=');
    if (at == std::string::npos) return {};
    auto n = numbers(text.substr(at));
    return n.size() >= 4 ? QRect(n[0], n[1], n[2], n[3]) : QRect();
  }
  // A window's inside on the root, as the X server has it (the main window's unless given).
  QRect clientOnRoot(QWidget* of = nullptr) {
    std::string info = x("xwininfo -id " + std::to_string((of ? of : window.get())->winId()));
    auto value = [&](const std::string& label) {
      auto at = info.find(label);
      if (at == std::string::npos) return -1;
      auto n = numbers(info.substr(at + label.size(), 16));
      return n.empty() ? -1 : n[0];
    };
    return QRect(value("Absolute upper-left X:"), value("Absolute upper-left Y:"), value("Width:"), value("Height:"));
  }
  // The window with the manager's frame around it (left, right, top, bottom extents).
  QRect frameOnRoot() {
    std::string text = x("xprop -id " + std::to_string(window->winId()) + " _NET_FRAME_EXTENTS");
    auto at = text.find('=');
    if (at == std::string::npos) return {};
    auto n = numbers(text.substr(at));
    if (n.size() < 4) return {};
    return clientOnRoot().adjusted(-n[0], -n[2], n[1], n[3]);
  }
  bool viewable() { return x("xwininfo -id " + std::to_string(window->winId())).find("IsViewable") != std::string::npos; }

  // The whole screen as it is shown.
  QImage screenPicture() { return QGuiApplication::primaryScreen()->grabWindow(0).toImage(); }
  void keepPicture(const QImage& image, const std::string& name) {
    if (const char* folder = std::getenv("LH_TEST_PICTURES"))
      image.save(QString::fromStdString(std::string(folder) + "/" + name + ".png"));
  }

  static std::string text(const QRect& r) {
    std::ostringstream out;
    out << r.width() << "x" << r.height() << "+" << r.x() << "+" << r.y();
    return out.str();
  }

  // Opens the window as the host does at launch and checks, once the manager has framed and
  // placed it, that the frame lies in the work area and that the page's last rows, scrolled to
  // the end, are above the panel. Keeps a picture of the screen.
  void expectWindowFits(const std::string& picture) {
    open();
    model->start();
    settle();
    const QRect area = workArea();
    QRect frame;
    EXPECT_TRUE(pumpUntil([&] {
      frame = frameOnRoot();
      return viewable() && !frame.isEmpty() && area.contains(frame);
    })) << "frame " << text(frame) << " work area " << text(area);
    // Still so once the manager is done with it.
    pumpUntil([] { return false; }, std::chrono::milliseconds(500));
    frame = frameOnRoot();
    EXPECT_TRUE(area.contains(frame)) << "frame " << text(frame) << " work area " << text(area);

    auto* bar = view().form()->verticalScrollBar();
    bar->setValue(bar->maximum());
    settle();
    pumpUntil([] { return false; }, std::chrono::milliseconds(200));
    const double ratio = window->devicePixelRatioF();
    const QRect client = clientOnRoot();
    for (QWidget* last : {static_cast<QWidget*>(view().advanced().saveButton()), view().advanced().fingerprintRow()}) {
      if (!last->isVisible()) continue;
      const int bottom = client.top() + int(last->mapTo(window.get(), QPoint(0, last->height())).y() * ratio);
      EXPECT_LE(bottom, area.bottom() + 1) << last->metaObject()->className();
      EXPECT_GE(last->mapTo(view().form()->viewport(), QPoint(0, last->height())).y(), 0);
      EXPECT_LE(last->mapTo(view().form()->viewport(), QPoint(0, last->height())).y(),
                view().form()->viewport()->height());
    }
    keepPicture(screenPicture(), picture);
  }

  static inline PrivateX* server = nullptr;
  static inline ScreenSetup screen{};
  static inline Process* wm = nullptr;
  static inline Process* panel = nullptr;
  static inline bool ready = false;
};

}  // namespace LHTest
