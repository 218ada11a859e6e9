#include "app/views/MainWindow.h"

#include <QCloseEvent>
#include <QVBoxLayout>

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
  // Back from the iconic state too: without a task bar it could not be recovered otherwise.
  if (isMinimized()) setWindowState((windowState() & ~Qt::WindowMinimized) | (activate ? Qt::WindowActive : Qt::WindowNoState));
  show();
  raise();
  if (activate) activateWindow();
}

void MainWindow::closeEvent(QCloseEvent* event) {
  event->accept();
  // View state lives as long as the view: a later opening starts afresh.
  if (view_) view_->deleteLater();
}

}  // namespace LH
