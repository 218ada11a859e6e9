#pragma once
#include <QElapsedTimer>
#include <QIcon>
#include <QObject>
#include <QPointer>
#include <QSystemTrayIcon>

#include <functional>

#include "app/views/MenuBarPanel.h"

namespace LH {

// The tray icon and its panel. The glyph follows the connected device; a click opens a fresh
// MenuBarPanel as a popup by the icon, which a click outside or either button closes. Without a
// tray the host runs on (said in the log when the tray is made; the host makes one a run).
class MenuBarExtra : public QObject {
  Q_OBJECT

 public:
  // The panels it opens read `sources`.
  explicit MenuBarExtra(const PanelSources& sources, QObject* parent = nullptr);
  ~MenuBarExtra() override;

  // "display.and.arrow.down" while a device is connected, "display" otherwise.
  static std::string_view symbol(bool connected);
  static QIcon icon(bool connected);

  QSystemTrayIcon& trayIcon() { return tray_; }
  // The open panel, if any.
  MenuBarPanel* panel() const { return panel_; }
  void openPanel();
  void closePanel();

 signals:
  void openWindowRequested();
  void quitRequested();

 private:
  void updateIcon();
  PanelSources sources_;
  QSystemTrayIcon tray_;
  QPointer<MenuBarPanel> panel_;
  bool connected_ = false;
  // The click that closes the popup by landing on the icon must not open it again at once.
  QElapsedTimer sinceClosed_;
};

}  // namespace LH
