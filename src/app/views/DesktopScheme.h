#pragma once
#include <QDBusConnection>
#include <QDBusMessage>
#include <QObject>

namespace LH {

// The desktop's light or dark preference, as the desktop portal tells it (org.freedesktop.appearance
// color-scheme through org.freedesktop.portal.Settings on the session bus): asked once without
// waiting, then followed through the portal's SettingChanged. Qt 6.4's platform themes do not
// tell it. Main thread only.
class DesktopScheme : public QObject {
  Q_OBJECT

 public:
  // `known`: the desktop answered; then `dark` is its wish ("no preference" counts as light).
  struct State {
    bool known = false;
    bool dark = false;
    bool operator==(const State&) const = default;
  };

  explicit DesktopScheme(QDBusConnection bus, QObject* parent = nullptr);
  State state() const { return state_; }
  bool known() const { return state_.known; }
  bool dark() const { return state_.known && state_.dark; }
  // Takes a state as if the desktop told it.
  void setState(State state);

  // The one the views follow, on the session bus (unknown without one).
  static DesktopScheme& shared();

  // The portal's color-scheme value (0 no preference, 1 dark, 2 light) as a state.
  static State fromPortal(uint value);

 signals:
  void changed();

 private slots:
  void settingChanged(const QDBusMessage& message);

 private:
  QDBusConnection bus_;
  State state_;
};

}  // namespace LH
