#include "app/views/SendRateArea.h"

#include <QCoreApplication>
#include <QEvent>
#include <QScreen>
#include <QWindow>

#include <algorithm>
#include <cmath>

#include "app/views/Components.h"
#include "app/views/MenuBarPanel.h"

namespace LH {

SendRateArea::SendRateArea(std::shared_ptr<QuietArea> area, QObject* parent) : QObject(parent), area_(std::move(area)) {
  // Moves of a window, scrolling of a page and a panel being shown all reach the application
  // first; only geometry and visibility events are looked at.
  QCoreApplication::instance()->installEventFilter(this);
}

SendRateArea::~SendRateArea() {
  if (auto* app = QCoreApplication::instance()) app->removeEventFilter(this);
  area_->set({});
}

SendRateArea& SendRateArea::shared() {
  static SendRateArea* area = new SendRateArea(QuietArea::shared(), QCoreApplication::instance());
  return *area;
}

void SendRateArea::track(QWidget* widget) {
  if (!widget) return;
  tracked_.erase(std::remove(tracked_.begin(), tracked_.end(), nullptr), tracked_.end());
  if (std::find(tracked_.begin(), tracked_.end(), widget) == tracked_.end()) tracked_.emplace_back(widget);
  connect(widget, &QObject::destroyed, this, &SendRateArea::schedule);
  schedule();
}

ScreenRect SendRateArea::screenRect(const QWidget& widget) {
  const QWidget* window = widget.window();
  if (!widget.isVisible() || window->isMinimized()) return {};
  // The widget in its window's coordinates, cut by every container around it (a scrolled page).
  QRect shown(widget.mapTo(window, QPoint(0, 0)), widget.size());
  for (const QWidget* outer = widget.parentWidget(); outer && outer != window; outer = outer->parentWidget())
    shown &= QRect(outer->mapTo(window, QPoint(0, 0)), outer->size());
  shown &= window->rect();
  if (shown.isEmpty()) return {};
  const QRectF logical(window->mapToGlobal(shown.topLeft()), shown.size());
  // Device pixels: the screen keeps its origin, everything on it is scaled by the window's ratio.
  const QScreen* screen = window->screen();
  const QPointF origin = screen ? QPointF(screen->geometry().topLeft()) : QPointF();
  const double ratio = window->windowHandle() ? window->windowHandle()->devicePixelRatio() : window->devicePixelRatioF();
  const double left = origin.x() + (logical.left() - origin.x()) * ratio;
  const double top = origin.y() + (logical.top() - origin.y()) * ratio;
  const double right = origin.x() + (logical.right() + 1 - origin.x()) * ratio;
  const double bottom = origin.y() + (logical.bottom() + 1 - origin.y()) * ratio;
  // Outwards to whole pixels: a changing pixel on the edge stays inside.
  const int x = int(std::floor(left)), y = int(std::floor(top));
  return {x, y, int(std::ceil(right)) - x, int(std::ceil(bottom)) - y};
}

void SendRateArea::refresh() {
  pending_ = false;
  std::vector<ScreenRect> rects;
  for (const auto& widget : tracked_) {
    if (!widget) continue;
    ScreenRect rect = screenRect(*widget);
    if (rect.width > 0 && rect.height > 0) rects.push_back(rect);
  }
  area_->set(std::move(rects));
}

void SendRateArea::schedule() {
  if (pending_) return;
  pending_ = true;
  QMetaObject::invokeMethod(this, &SendRateArea::refresh, Qt::QueuedConnection);
}

bool SendRateArea::eventFilter(QObject* watched, QEvent* event) {
  switch (event->type()) {
    case QEvent::Show:
    case QEvent::Hide:
    case QEvent::Move:
    case QEvent::Resize:
    case QEvent::WindowStateChange:
    case QEvent::ScreenChangeInternal:
      break;
    default:
      return false;
  }
  if (!watched->isWidgetType()) return false;
  auto* widget = static_cast<QWidget*>(watched);
  // The tray's panel shows its own rates line.
  if (event->type() == QEvent::Show)
    if (auto* panel = qobject_cast<MenuBarPanel*>(widget)) track(panel->rateLine());
  for (const auto& tracked : tracked_)
    if (tracked && (tracked == widget || widget->isAncestorOf(tracked))) {
      schedule();
      break;
    }
  return false;
}

}  // namespace LH
