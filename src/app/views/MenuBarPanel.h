#pragma once
#include <QWidget>

#include <optional>

#include "app/views/ViewPorts.h"

class QLabel;
class QPushButton;

namespace LH {

class Clock;
class Dot;
class StatusPill;
class StyleSetting;
class TextLine;

// What the tray's panel reads and observes.
struct PanelSources {
  HostStatus& host;
  HistorySource& history;
  RemoteStatus& remote;
  StyleSetting& style;
  Clock& clock;
};

// The small window under the tray icon: state, connected device with its rates, the connection
// code, remote access and a warning about a refused attempt within 24 hours; two buttons open the
// main window or quit. 300 wide; redrawn whenever an observed value changes.
class MenuBarPanel : public QWidget {
  Q_OBJECT

 public:
  explicit MenuBarPanel(const PanelSources& sources, QWidget* parent = nullptr);

  // "接続中", "待機中" or "許可が必要".
  static QString pillText(const std::optional<std::string>& connectedDevice, bool screenAllowed, bool inputAllowed);
  // Remote access in the words of the window's pill: "オフ", "準備中" or "使えます".
  static QString remoteText(RemoteStatus::State state);
  // The title of the newest attempt that was neither a connection nor a registration, when it
  // lies less than 24 hours back (or in the future).
  static std::optional<QString> recentWarning(const HistorySource& history, double now);

  // What the panel shows, for checks.
  StatusPill* pill() const { return pill_; }
  QWidget* deviceRows() const { return deviceRows_; }
  TextLine* deviceName() const { return deviceName_; }
  TextLine* rateLine() const { return rates_; }
  QLabel* codeLabel() const { return code_; }
  TextLine* remoteLine() const { return remoteText_; }
  QColor remoteColor() const;
  QWidget* warningRow() const { return warningRow_; }
  TextLine* warningLine() const { return warning_; }
  QPushButton* openButton() const { return open_; }
  QPushButton* quitButton() const { return quit_; }

 signals:
  // "ウインドウを開く": bring up the main window.
  void openWindowRequested();
  // "終了": the application's quit path.
  void quitRequested();

 public slots:
  void refresh();

 private slots:
  void applyStyle();

 protected:
  void showEvent(QShowEvent* event) override;

 private:
  HostStatus& host_;
  HistorySource& history_;
  RemoteStatus& remote_;
  StyleSetting& style_;
  Clock& clock_;
  StatusPill* pill_;
  QWidget* deviceRows_;
  TextLine* deviceName_;
  TextLine* rates_;
  QLabel* code_;
  Dot* remoteDot_;
  TextLine* remoteText_;
  QWidget* warningRow_;
  TextLine* warning_;
  QPushButton* open_;
  QPushButton* quit_;
};

}  // namespace LH
