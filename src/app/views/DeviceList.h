#pragma once
#include <QAbstractListModel>
#include <QListView>
#include <QStyledItemDelegate>

#include <optional>
#include <string>
#include <vector>

#include "app/views/WindowPorts.h"

namespace LH {

// The paired devices as rows of a list, identified by the device's id: taking a new list changes
// only what differs (a row's data, a row in, a row out, a row moved), so a login costs the same
// with thousands of pairings as with two.
class DeviceListModel : public QAbstractListModel {
  Q_OBJECT

 public:
  using QAbstractListModel::QAbstractListModel;

  void setDevices(const std::vector<PairedDevice>& devices);
  // The name of the device in session: "接続中" on the first row when it carries that name.
  void setConnected(const std::optional<std::string>& name);

  int rowCount(const QModelIndex& parent = {}) const override;
  QVariant data(const QModelIndex& index, int role) const override;
  const PairedDevice& device(int row) const { return devices_[size_t(row)]; }
  const std::vector<PairedDevice>& devices() const { return devices_; }
  bool showsConnected(int row) const;

 private:
  void changedRow(int row);
  std::vector<PairedDevice> devices_;
  std::optional<std::string> connected_;
};

// One device a row: the iPhone tile, the name with its short id over the last use, "接続中" and
// the remove symbol at the trailing edge. Texts from the device are plain and elided.
class DeviceRowDelegate : public QStyledItemDelegate {
  Q_OBJECT

 public:
  using QStyledItemDelegate::QStyledItemDelegate;
  static int rowHeight();
  // Where the remove symbol of a row lies, within the row's rectangle.
  static QRect removeRect(const QRect& row);
  static QRect nameRect(const QRect& row, bool pill);

  void paint(QPainter* painter, const QStyleOptionViewItem& option, const QModelIndex& index) const override;
  QSize sizeHint(const QStyleOptionViewItem& option, const QModelIndex& index) const override;
  bool helpEvent(QHelpEvent* event, QAbstractItemView* view, const QStyleOptionViewItem& option,
                 const QModelIndex& index) override;
};

// The list of the devices section: as tall as its rows (the form scrolls, not the list). Tab
// reaches it; the arrows choose a row, Delete, Space or Return asks to remove it.
class DeviceListView : public QListView {
  Q_OBJECT

 public:
  explicit DeviceListView(QWidget* parent = nullptr);
  DeviceListModel& devices() { return model_; }
  DeviceRowDelegate& delegate() { return *delegate_; }
  // A row's remove symbol in the view's coordinates.
  QRect removeRect(int row) const;
  // The name line of a row as drawn at the current width ("…" where it was cut).
  QString shownName(int row) const;
  int hoveredRemove() const { return hoveredRemove_; }
  int pressedRemove() const { return pressedRemove_; }

 signals:
  void removeRequested(const LH::PairedDevice& device);

 protected:
  void keyPressEvent(QKeyEvent* event) override;
  void mousePressEvent(QMouseEvent* event) override;
  void mouseReleaseEvent(QMouseEvent* event) override;
  void mouseMoveEvent(QMouseEvent* event) override;
  void mouseDoubleClickEvent(QMouseEvent* event) override;
  void wheelEvent(QWheelEvent* event) override;
  void leaveEvent(QEvent* event) override;
  void focusInEvent(QFocusEvent* event) override;
  void currentChanged(const QModelIndex& current, const QModelIndex& previous) override;

 private:
  int removeAt(const QPoint& point) const;
  void setHovered(int row);
  void fitHeight();
  DeviceListModel model_;
  DeviceRowDelegate* delegate_;
  int hoveredRemove_ = -1;
  int pressedRemove_ = -1;
};

// "名前（ID xxxx）"
QString deviceTitle(const PairedDevice& device);
// "最後に使った日時: " with the history date, or the note for a device never seen.
QString deviceLastUse(const PairedDevice& device);

}  // namespace LH
