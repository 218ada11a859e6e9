#pragma once
#include <QAbstractListModel>
#include <QDialog>
#include <QStyledItemDelegate>
#include <QWidget>

#include <string>
#include <string_view>
#include <vector>

#include "app/views/ViewPorts.h"

class QListView;
class QPushButton;

namespace LH {

class StyleSetting;

// Per kind: the symbol and its colour (the title and isWarning are HistoryKind.h's).
std::string_view historySymbol(HistoryKind kind);
QColor historyColor(HistoryKind kind);
// The kind's title as the views draw it (the title of a row and the panel's warning).
QString historyTitleText(HistoryKind kind);
// The first line of a row: the title, then "・" and the device unless the device is empty.
QString historyHeadline(const HistoryItem& item);
// The history date format: month, day, hour and minute in ja_JP whatever the user's locale.
QString historyDate(double unixSeconds);

// One history entry on one line: the kind's glyph in a 20-wide column, the headline over the
// route, and the time at the trailing edge. Peer texts are plain and elided.
class HistoryRow : public QWidget {
  Q_OBJECT

 public:
  explicit HistoryRow(const HistoryItem& item, QWidget* parent = nullptr);
  QSize sizeHint() const override;
  QSize minimumSizeHint() const override;

  static int rowHeight();
  // Draws an entry into `bounds` with the palette's colours (the list's delegate uses it too).
  static void paint(QPainter& painter, const QRect& bounds, const HistoryItem& item, const QPalette& palette);

 protected:
  void paintEvent(QPaintEvent*) override;

 private:
  std::string id_, device_, route_;
  double date_;
  HistoryKind kind_;
  HistoryItem item() const { return {id_, date_, kind_, device_, route_}; }
};

// The history as rows of a list view. A new entry at the front is an insertion (the view keeps
// its place); any other change resets the rows.
class HistoryListModel : public QAbstractListModel {
  Q_OBJECT

 public:
  explicit HistoryListModel(HistorySource& source, QObject* parent = nullptr);
  int rowCount(const QModelIndex& parent = {}) const override;
  QVariant data(const QModelIndex& index, int role) const override;
  HistoryItem item(int row) const { return source_.item(size_t(row)); }

 private:
  void sourceChanged();
  HistorySource& source_;
  std::vector<std::string> ids_;
};

class HistoryRowDelegate : public QStyledItemDelegate {
 public:
  using QStyledItemDelegate::QStyledItemDelegate;
  void paint(QPainter* painter, const QStyleOptionViewItem& option, const QModelIndex& index) const override;
  QSize sizeHint(const QStyleOptionViewItem& option, const QModelIndex& index) const override;
};

// Every history entry in one scrolling list, 520 x 480, with a footer and "閉じる" as the default
// button. Follows the design style when given the setting.
class HistoryList : public QDialog {
  Q_OBJECT

 public:
  explicit HistoryList(HistorySource& history, StyleSetting* style = nullptr, QWidget* parent = nullptr);
  QListView* list() const { return list_; }
  QPushButton* closeButton() const { return close_; }

 private:
  HistoryListModel model_;
  QListView* list_;
  QPushButton* close_;
};

}  // namespace LH
