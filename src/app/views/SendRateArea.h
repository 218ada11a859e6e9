#pragma once
#include <QObject>
#include <QPointer>
#include <QWidget>

#include <memory>
#include <vector>

#include "platform/QuietArea.h"

namespace LH {

// Keeps a QuietArea set to where the send rates are on the screen: the rectangles, in device
// pixels of the X screen, of every visible widget that shows them (the main window's line and
// the tray panel's, found when a panel is shown), clipped to what of them their windows show.
// Those texts change every second and would otherwise keep a still screen streaming. Follows
// moves, resizes, scrolling, showing and hiding; empty when none is visible. Main thread only.
class SendRateArea : public QObject {
  Q_OBJECT

 public:
  explicit SendRateArea(std::shared_ptr<QuietArea> area, QObject* parent = nullptr);
  ~SendRateArea() override;

  // The one the views use, over QuietArea::shared().
  static SendRateArea& shared();

  // Counts `widget` as showing the send rates for as long as it lives.
  void track(QWidget* widget);
  // Where a widget shows on its screen now, in device pixels; empty when it does not show.
  static ScreenRect screenRect(const QWidget& widget);
  // Sets the area at once (it also follows by itself at the next turn of the event loop).
  void refresh();

 protected:
  bool eventFilter(QObject* watched, QEvent* event) override;

 private:
  void schedule();

  std::shared_ptr<QuietArea> area_;
  std::vector<QPointer<QWidget>> tracked_;
  bool pending_ = false;
};

}  // namespace LH
