#pragma once
#include <QPointer>
#include <QWidget>

#include "app/views/HostView.h"

namespace LH {

// The main window "Lumenhaven Host": 560 wide, fixed; at least 560 high, 760 at first, and never
// taller than its screen's free area (panels and docks excluded, frame included): on a small
// screen the page scrolls inside. Closing hides it and ends its view (the host runs on); opening
// makes a fresh view, so the chooser, the field and the dialogs start over.
class MainWindow : public QWidget {
  Q_OBJECT

 public:
  static constexpr int windowWidth = 560;
  static constexpr int leastHeight = 560;
  static constexpr int firstHeight = 760;

  explicit MainWindow(HostView::Ports ports, QWidget* parent = nullptr);

  // Shows the window with a view (a fresh one unless it is open), raises it and, when asked,
  // activates it.
  void open(bool activate = true);
  HostView* view() const { return view_; }
  // Shrinks and moves the window so that its frame lies in the screen's available area.
  void fitIntoScreen();

 protected:
  void closeEvent(QCloseEvent* event) override;
  bool event(QEvent* event) override;

 private:
  HostView::Ports ports_;
  QPointer<HostView> view_;
  // From an opening until the window manager has framed the window.
  bool placing_ = false;
};

}  // namespace LH
