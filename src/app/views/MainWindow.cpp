#include "app/views/MainWindow.h"

#include <QCloseEvent>
#include <QScreen>
#include <QVBoxLayout>

#include <algorithm>
#include <cmath>

namespace LH {

MainWindow::MainWindow(HostView::Ports ports, QWidget* parent) : QWidget(parent), ports_(std::move(ports)) {
  setWindowTitle(QStringLiteral("Lumenhaven Host"));
  setFixedWidth(windowWidth);
  setMinimumHeight(leastHeight);
  resize(windowWidth, firstHeight);
  auto* stack = new QVBoxLayout(this);
  stack->setContentsMargins(0, 0, 0, 0);
}

void MainWindow::open(bool activate) {
  if (!view_ || !isVisible()) {
    delete view_.data();
    view_ = new HostView(ports_, this);
    layout()->addWidget(view_);
  }
  // At launch the window comes up without taking the keyboard from whatever has it.
  setAttribute(Qt::WA_ShowWithoutActivating, !activate);
  placing_ = true;
  fitIntoScreen();
  // Back from the iconic state too: without a task bar it could not be recovered otherwise.
  if (isMinimized()) setWindowState((windowState() & ~Qt::WindowMinimized) | (activate ? Qt::WindowActive : Qt::WindowNoState));
  show();
  raise();
  if (activate) activateWindow();
}

void MainWindow::fitIntoScreen() {
  QScreen* where = screen();
  if (!where || isMaximized() || isFullScreen()) return;
  QRect free = where->availableGeometry();
  // At a fractional scale the free area's logical size is rounded and may be a pixel too big.
  const double ratio = devicePixelRatioF();
  if (ratio != std::floor(ratio)) free.adjust(0, 0, -1, -1);
  // The frame's edges: known once the window manager framed the window (kept from an earlier
  // showing), else none yet; the next move, when they are known, fits again.
  const QRect frame = frameGeometry();
  const QRect inner = geometry();
  const int edges = frame.height() - inner.height();
  const int room = std::max(1, free.height() - edges);
  setMinimumHeight(std::min(leastHeight, room));
  if (height() > room) resize(width(), room);
  const QRect now = frameGeometry();
  QPoint at = now.topLeft();
  if (now.bottom() > free.bottom()) at.setY(free.bottom() + 1 - now.height());
  if (at.y() < free.top()) at.setY(free.top());
  if (now.right() > free.right()) at.setX(free.right() + 1 - now.width());
  if (at.x() < free.left()) at.setX(free.left());
  if (at != now.topLeft()) move(at);
}

bool MainWindow::event(QEvent* event) {
  const bool handled = QWidget::event(event);
  // The window manager frames and places the window after it is shown: fit it once it has
  // (a later move is the user's own); on another screen, fit it again.
  const auto type = event->type();
  if (isVisible() && ((type == QEvent::Move && placing_) || type == QEvent::ScreenChangeInternal)) {
    fitIntoScreen();
    if (frameGeometry() != geometry()) placing_ = false;
  }
  return handled;
}

void MainWindow::closeEvent(QCloseEvent* event) {
  event->accept();
  // View state lives as long as the view: a later opening starts afresh.
  if (view_) view_->deleteLater();
}

}  // namespace LH
