#pragma once
#include <QElapsedTimer>
#include <QIcon>
#include <QObject>
#include <QPointer>
#include <QSystemTrayIcon>

#include <functional>

#include "app/views/ViewPorts.h"

namespace LH {

class Clock;
class MenuBarPanel;
class StyleSetting;

// The tray icon and its panel. The glyph follows the connected device; a click opens a fresh
// MenuBarPanel as a popup by the icon, which a click outside or either button closes. Without a
// tray the host runs on (said once in the log).
class MenuBarExtra : public QObject {
  Q_OBJECT

 public:
  MenuBarExtra(HostStatus& host, HistorySource& history, RemoteStatus& remote, StyleSetting& style, Clock& clock,
               QObject* parent = nullptr);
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
  HostStatus& host_;
  HistorySource& history_;
  RemoteStatus& remote_;
  StyleSetting& style_;
  Clock& clock_;
  QSystemTrayIcon tray_;
  QPointer<MenuBarPanel> panel_;
  bool connected_ = false;
  // The click that closes the popup by landing on the icon must not open it again at once.
  QElapsedTimer sinceClosed_;
};

}  // namespace LH
