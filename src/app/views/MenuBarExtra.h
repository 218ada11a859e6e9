#pragma once
#include <QElapsedTimer>
#include <QIcon>
#include <QMenu>
#include <QObject>
#include <QPointer>
#include <QSystemTrayIcon>

#include <filesystem>
#include <functional>

#include "app/views/MenuBarPanel.h"

namespace LH {

// The tray icon and its panel. The glyph follows the connected device; a click opens a fresh
// MenuBarPanel as a popup by the icon, which a click outside or either button closes. The icon's
// menu (a right click, or the StatusNotifier host's menu) offers the panel's two actions.
// Without a tray the host runs on (said in the log when the tray is made; the host makes one a
// run).
class MenuBarExtra : public QObject {
  Q_OBJECT

 public:
  // The panels it opens read `sources`.
  explicit MenuBarExtra(const PanelSources& sources, QObject* parent = nullptr);
  ~MenuBarExtra() override;

  // "display.and.arrow.down" while a device is connected, "display" otherwise.
  static std::string_view symbol(bool connected);
  static QIcon icon(bool connected);
  // The idle glyph as a 64-pixel PNG file, the application's icon for its notices.
  static bool saveIcon(const std::filesystem::path& file);

  QSystemTrayIcon& trayIcon() { return tray_; }
  // "ウインドウを開く" and "終了".
  QMenu& menu() { return menu_; }
  // The open panel, if any.
  MenuBarPanel* panel() const { return panel_; }
  // By the icon where the tray says where it is, else by the pointer (a StatusNotifier tray
  // keeps the icon's place to itself; the click that opens the panel is where the icon is).
  void openPanel();
  void closePanel();
  // Where a panel of `size` goes for an icon at `anchor` within `area`: under the anchor when
  // there is room below it, else above it; centred on it and inside the area.
  static QPoint panelPosition(const QRect& anchor, const QSize& size, const QRect& area);

 signals:
  void openWindowRequested();
  void quitRequested();

 private:
  void updateIcon();
  PanelSources sources_;
  QMenu menu_;  // outlives the tray icon that shows it
  QSystemTrayIcon tray_;
  QPointer<MenuBarPanel> panel_;
  bool connected_ = false;
  // The click that closes the popup by landing on the icon must not open it again at once.
  QElapsedTimer sinceClosed_;
};

}  // namespace LH
