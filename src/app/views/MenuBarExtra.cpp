/*
 * Puts the host's icon in the system tray and opens a MenuBarPanel popup from it. The constructor
 * builds the right-click menu, draws the first icon from whether the host has a connected device,
 * and hooks HostStatus::changed to updateIcon. A tray click toggles the panel: openPanel makes a
 * panel that is deleted on close, places it with panelPosition, and starts sinceClosed_ when the
 * panel is destroyed. saveIcon writes the idle icon to a PNG file.
 */
#include "app/views/MenuBarExtra.h"

#include <QBuffer>
#include <QCursor>
#include <QGuiApplication>
#include <QPainter>
#include <QScreen>

#include "app/views/MenuBarPanel.h"
#include "app/views/Symbols.h"
#include "base/Log.h"
#include "base/Paths.h"

namespace LH {

MenuBarExtra::MenuBarExtra(const PanelSources& sources, QObject* parent) : QObject(parent), sources_(sources) {
  tray_.setToolTip(QStringLiteral("Lumenhaven"));
  // The panel's own actions, for trays whose menu is all a right click gives.
  connect(menu_.addAction(QStringLiteral("ウインドウを開く")), &QAction::triggered, this, [this] {
    closePanel();
    emit openWindowRequested();
  });
  connect(menu_.addAction(QStringLiteral("終了")), &QAction::triggered, this, [this] {
    closePanel();
    emit quitRequested();
  });
  tray_.setContextMenu(&menu_);
  // connected_ caches the drawn state so updateIcon can skip redrawing when HostStatus changes
  // something other than the connected device.
  connected_ = sources_.host.connectedDevice().has_value();
  tray_.setIcon(icon(connected_));
  connect(&sources_.host, &HostStatus::changed, this, &MenuBarExtra::updateIcon);
  connect(&tray_, &QSystemTrayIcon::activated, this, [this](QSystemTrayIcon::ActivationReason reason) {
    // Only a primary click or a double click toggles the panel; a context click is left to the
    // tray's menu.
    if (reason != QSystemTrayIcon::Trigger && reason != QSystemTrayIcon::DoubleClick) return;
    if (panel_) {
      closePanel();
      return;
    }
    // A click within 300 ms of the last panel's destruction is taken as the one that closed it,
    // and opens nothing.
    if (sinceClosed_.isValid() && sinceClosed_.elapsed() < 300) return;
    openPanel();
  });
  // Said by the tray itself, once: the host makes one a run.
  if (!QSystemTrayIcon::isSystemTrayAvailable())
    hostLog("通知領域（システムトレイ）が見つかりません。アイコンなしで動き続けます");
  tray_.show();
}

MenuBarExtra::~MenuBarExtra() { delete panel_.data(); }

std::string_view MenuBarExtra::symbol(bool connected) { return connected ? "display.and.arrow.down" : "display"; }

QIcon MenuBarExtra::icon(bool connected) {
  QIcon result;
  const QString glyph = Symbols::text(symbol(connected));
  for (int size : {16, 22, 24, 32, 48, 64}) {
    QPixmap pixmap(size, size);
    pixmap.fill(Qt::transparent);
    QPainter painter(&pixmap);
    painter.setRenderHint(QPainter::Antialiasing);
    painter.setRenderHint(QPainter::TextAntialiasing);
    QRectF box(0, 0, size, size);
    if (glyph.isEmpty()) {
      // Without the icon font: a plain screen shape, still telling the two states apart.
      QRectF screen = box.adjusted(size * 0.12, size * 0.2, -size * 0.12, -size * 0.3);
      painter.setPen(QPen(QColor(40, 40, 44), std::max(1.0, size / 12.0)));
      painter.drawRoundedRect(screen, size * 0.06, size * 0.06);
      if (connected) painter.fillRect(screen.adjusted(size * 0.12, size * 0.12, -size * 0.12, -size * 0.12), QColor(40, 40, 44));
    } else {
      painter.setFont(Symbols::font(size * 0.9));
      // A dark glyph in a light outline stays legible on light and dark trays alike.
      painter.setPen(QColor(255, 255, 255, 210));
      // The light outline is the glyph drawn four times, one pixel off in each direction, under
      // the dark copy.
      for (QPointF offset : {QPointF(-1, 0), QPointF(1, 0), QPointF(0, -1), QPointF(0, 1)})
        painter.drawText(box.translated(offset), Qt::AlignCenter, glyph);
      painter.setPen(QColor(40, 40, 44));
      painter.drawText(box, Qt::AlignCenter, glyph);
    }
    painter.end();
    result.addPixmap(pixmap);
  }
  return result;
}

void MenuBarExtra::updateIcon() {
  bool connected = sources_.host.connectedDevice().has_value();
  // Nothing is redrawn when the change left the connected state as it was.
  if (connected == connected_) return;
  connected_ = connected;
  tray_.setIcon(icon(connected));
}

void MenuBarExtra::openPanel() {
  if (panel_) return;
  auto* panel = new MenuBarPanel(sources_);
  panel->setWindowFlags(Qt::Popup);
  panel->setAttribute(Qt::WA_DeleteOnClose);
  panel_ = panel;
  connect(panel, &MenuBarPanel::openWindowRequested, this, [this] {
    closePanel();
    emit openWindowRequested();
  });
  connect(panel, &MenuBarPanel::quitRequested, this, [this] {
    closePanel();
    emit quitRequested();
  });
  connect(panel, &QObject::destroyed, this, [this] { sinceClosed_.start(); });
  panel->adjustSize();

  // On the screen of the icon, or of the pointer where the tray keeps the icon's place to itself.
  QRect anchor = tray_.geometry();
  // The tray gave no valid geometry, so a 1 by 1 box at the pointer is used instead.
  if (!anchor.isValid()) anchor = QRect(QCursor::pos(), QSize(1, 1));
  QScreen* screen = QGuiApplication::screenAt(anchor.center());
  if (!screen) screen = QGuiApplication::primaryScreen();
  QRect area = screen ? screen->availableGeometry() : QRect(0, 0, 1280, 800);
  QPoint at = panelPosition(anchor, panel->size(), area);
  panel->move(at);
  panel->show();
}

QPoint MenuBarExtra::panelPosition(const QRect& anchor, const QSize& size, const QRect& area) {
  // A tray's icon sits in the panel the available area leaves out: the gap counts from the
  // area's edge.
  QPoint at(anchor.center().x() - size.width() / 2, std::max(anchor.bottom() + 4, area.top()));
  // Without room below, the panel ends 4 pixels above the anchor, or at the area's bottom if the
  // anchor lies lower. Example: anchor (1000,1056,24,24), area (0,0,1920,1052), size 300 by 400: y
  // starts at 1083, 1083+400 passes 1052, so y = 1052 − 400 = 652.
  if (at.y() + size.height() > area.bottom() + 1) at.setY(std::min(anchor.top() - 4, area.bottom() + 1) - size.height());
  // std::max keeps the upper bound at or above the lower one, as std::clamp requires; a panel
  // wider than the area sits at the area's left edge.
  at.setX(std::clamp(at.x(), area.left(), std::max(area.left(), area.right() + 1 - size.width())));
  // In the same way, a panel taller than the area is pinned to the area's top.
  at.setY(std::clamp(at.y(), area.top(), std::max(area.top(), area.bottom() + 1 - size.height())));
  return at;
}

bool MenuBarExtra::saveIcon(const std::filesystem::path& file) {
  QByteArray png;
  QBuffer buffer(&png);
  buffer.open(QIODevice::WriteOnly);
  // The icon is encoded in memory first, so a failed encoding returns false before any directory
  // or file is touched.
  if (!icon(false).pixmap(64, 64).toImage().save(&buffer, "PNG")) return false;
  std::error_code ec;
  if (!std::filesystem::is_directory(file.parent_path(), ec) && !Paths::ensureDir(file.parent_path(), 0700))
    return false;
  return Paths::writeAtomically(file, png.constData(), size_t(png.size()), 0600);
}

void MenuBarExtra::closePanel() {
  // The panel was made with WA_DeleteOnClose, so closing it leads to its deletion; panel_ then
  // reads null through QPointer, and the destroyed handler starts sinceClosed_.
  if (panel_) panel_->close();
}

}  // namespace LH
