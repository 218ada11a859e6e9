/*
 * Follows the desktop portal's color-scheme over D-Bus. The constructor subscribes to
 * SettingChanged first, then sends one Read without blocking; its reply is dropped if a change
 * signal has already made the state known. Both paths unwrap the value with portalValue, turn it
 * into a state with fromPortal and pass it to setState, which emits changed() only on a real
 * difference. Without a connected bus the state stays unknown.
 */
#include "app/views/DesktopScheme.h"

#include <QCoreApplication>
#include <QDBusMessage>
#include <QDBusPendingCallWatcher>
#include <QDBusPendingReply>
#include <QDBusVariant>

#include <optional>

namespace LH {

namespace {

constexpr const char* portal = "org.freedesktop.portal.Desktop";
constexpr const char* portalPath = "/org/freedesktop/portal/desktop";
constexpr const char* settingsInterface = "org.freedesktop.portal.Settings";
constexpr const char* group = "org.freedesktop.appearance";
constexpr const char* key = "color-scheme";

// Read answers a variant inside a variant; the newer ReadOne one level less.
std::optional<uint> portalValue(QVariant value) {
  // At most four nested QDBusVariant layers are peeled, so both reply shapes reach the number
  // while the loop stays bounded.
  for (int depth = 0; depth < 4 && value.metaType() == QMetaType::fromType<QDBusVariant>(); ++depth)
    value = value.value<QDBusVariant>().variant();
  bool ok = false;
  uint number = value.toUInt(&ok);
  if (!ok) return std::nullopt;
  return number;
}

}  // namespace

// Only 1 is dark: 0 and 2 both give a known light state.
DesktopScheme::State DesktopScheme::fromPortal(uint value) { return {true, value == 1}; }

DesktopScheme::DesktopScheme(QDBusConnection bus, QObject* parent) : QObject(parent), bus_(std::move(bus)) {
  if (!bus_.isConnected()) return;
  // Subscribing before the Read goes out lets a change sent while the Read is pending still
  // arrive.
  bus_.connect(QString::fromUtf8(portal), QString::fromUtf8(portalPath), QString::fromUtf8(settingsInterface),
               QStringLiteral("SettingChanged"), this, SLOT(settingChanged(QDBusMessage)));
  QDBusMessage read = QDBusMessage::createMethodCall(QString::fromUtf8(portal), QString::fromUtf8(portalPath),
                                                     QString::fromUtf8(settingsInterface), QStringLiteral("Read"));
  read << QString::fromUtf8(group) << QString::fromUtf8(key);
  // Never waits on the main thread: the portal may be started on demand.
  auto* watcher = new QDBusPendingCallWatcher(bus_.asyncCall(read, 5000), this);
  connect(watcher, &QDBusPendingCallWatcher::finished, this, [this, watcher] {
    watcher->deleteLater();
    QDBusMessage reply = watcher->reply();
    // An error reply or an empty one leaves the state unknown until a SettingChanged arrives.
    if (reply.type() != QDBusMessage::ReplyMessage || reply.arguments().isEmpty()) return;
    // A change told meanwhile is newer than this answer.
    if (state_.known) return;
    if (auto value = portalValue(reply.arguments().first())) setState(fromPortal(*value));
  });
}

void DesktopScheme::setState(State state) {
  if (state == state_) return;
  state_ = state;
  emit changed();
}

void DesktopScheme::settingChanged(const QDBusMessage& message) {
  const QList<QVariant> args = message.arguments();
  // The signal carries namespace, key and value, and other portal settings are ignored.
  if (args.size() < 3 || args[0].toString() != QLatin1String(group) || args[1].toString() != QLatin1String(key)) return;
  if (auto number = portalValue(args[2])) setState(fromPortal(*number));
}

DesktopScheme& DesktopScheme::shared() {
  // Created on first use and parented to the application, so every caller shares one subscription.
  static DesktopScheme* scheme = new DesktopScheme(QDBusConnection::sessionBus(), QCoreApplication::instance());
  return *scheme;
}

}  // namespace LH
