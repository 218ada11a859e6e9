#pragma once
#include <QPointer>
#include <QWidget>

#include "app/views/HostView.h"

namespace LH {

// The main window "Lumenhaven Host": 560 wide, fixed; at least 560 high, 760 at first. Closing
// hides it and ends its view (the host runs on); opening makes a fresh view, so the chooser,
// the field and the dialogs start over.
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

 protected:
  void closeEvent(QCloseEvent* event) override;

 private:
  HostView::Ports ports_;
  QPointer<HostView> view_;
};

}  // namespace LH
