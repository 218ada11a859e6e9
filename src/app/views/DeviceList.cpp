/*
 * Shows the paired devices as a list. The model patches itself against each new list, the delegate
 * paints each row from fixed metrics, and the view handles pointer and keys on the remove symbol.
 * The static rectangle functions (contentRect, removeRect, pillRect, nameRect) are the one
 * geometry that painting, tooltips and the view's hit tests all share, so changing one moves all
 * of them together. The view keeps the hovered and pressed remove rows as indices, clears them
 * when rows go away, and reports a removal only through removeRequested. Its height always equals
 * its rows, so an enclosing QScrollArea does the scrolling.
 */
#include "app/views/DeviceList.h"

#include <QHelpEvent>
#include <QKeyEvent>
#include <QPainter>
#include <QPainterPath>
#include <QScrollArea>
#include <QToolTip>

#include <algorithm>
#include <unordered_set>

#include "app/views/Components.h"
#include "app/views/HistoryViews.h"
#include "app/views/Symbols.h"
#include "app/views/Theme.h"

namespace LH {

namespace {

using Theme::TextStyle;

constexpr int inset = 12;       // the card's own margin, so rows line up with the other cards
constexpr int padding = 8;      // above and below a row's content: 16 between two rows
constexpr int tileSize = 28;
constexpr int spacing = 10;
constexpr int removeSize = 26;
constexpr double removeGlyph = 16;

// Each font is built once on first use and kept, so every row and every hit test measures with the
// same metrics.
const QFont& nameFont() {
  static const QFont f = Theme::font(TextStyle::body);
  return f;
}
const QFont& captionFont() {
  static const QFont f = Theme::font(TextStyle::caption);
  return f;
}
const QFont& pillFont() {
  static const QFont f = Theme::font(TextStyle::callout, QFont::Medium);
  return f;
}
const QString& pillText() {
  static const QString text = QStringLiteral("接続中");
  return text;
}
const QString& removeHelp() {
  static const QString text = QStringLiteral("この端末の登録を解除");
  return text;
}

QRect contentRect(const QRect& row) { return row.adjusted(inset, padding, -inset, -padding); }

// Sized to fit the pill text in pillFont, it ends spacing before the remove symbol and sits
// centred one pixel low, like the tile and the symbol.
QRect pillRect(const QRect& row) {
  QSize size = StatusPill::sizeFor(pillFont(), pillText());
  QRect remove = DeviceRowDelegate::removeRect(row);
  return QRect(remove.left() - spacing - size.width(), row.center().y() - size.height() / 2 + 1, size.width(),
               size.height());
}

}  // namespace

// The short id is added only when present: name "A" with id "12" gives "A（ID 12）".
QString deviceTitle(const PairedDevice& device) {
  QString text = QString::fromStdString(device.name);
  if (device.shortId) text += QStringLiteral("（ID ") + QString::fromStdString(*device.shortId) + QStringLiteral("）");
  return text;
}

QString deviceLastUse(const PairedDevice& device) {
  return QStringLiteral("最後に使った日時: ") +
         (device.lastUsed ? historyDate(*device.lastUsed) : QStringLiteral("記録なし（以前の登録）"));
}

void DeviceListModel::setDevices(const std::vector<PairedDevice>& fresh) {
  // The id that carried the pill before the update is kept, so its row can be repainted if the
  // pill now lands on another row.
  const std::optional<std::string> marked = !devices_.empty() && showsConnected(0) ? std::optional(devices_[0].id)
                                                                                  : std::nullopt;
  // Only the rows between those that stay as they are at both ends are looked at: a login changes
  // one row of thousands.
  const size_t common = std::min(devices_.size(), fresh.size());
  size_t front = 0;
  while (front < common && devices_[front] == fresh[front]) ++front;
  size_t back = 0;
  while (back < common - front && devices_[devices_.size() - 1 - back] == fresh[fresh.size() - 1 - back]) ++back;
  const size_t freshEnd = fresh.size() - back;
  // A lambda because removals and insertions change devices_.size(), while the untouched tail of
  // back rows stays fixed.
  auto end = [&] { return devices_.size() - back; };  // of the rows looked at
  std::unordered_set<std::string> wanted;
  wanted.reserve(freshEnd - front);
  for (size_t i = front; i < freshEnd; ++i) wanted.insert(fresh[i].id);
  // Gone: removed from the back, a run of neighbours at a time.
  for (int row = int(end()) - 1; row >= int(front); --row) {
    if (wanted.count(devices_[size_t(row)].id)) continue;
    int last = row;
    while (row > int(front) && !wanted.count(devices_[size_t(row) - 1].id)) --row;
    beginRemoveRows({}, row, last);
    devices_.erase(devices_.begin() + row, devices_.begin() + last + 1);
    endRemoveRows();
  }
  // Then each place in order: the row already there, one moved up from further down, or a new one.
  for (size_t i = front; i < freshEnd; ++i) {
    // The search starts at i because the rows before i are already placed. When i is past end()
    // the range is empty, so the row is inserted.
    if (i >= end() || devices_[i].id != fresh[i].id) {
      auto found = std::find_if(devices_.begin() + long(std::min(i, end())), devices_.begin() + long(end()),
                                [&](const PairedDevice& d) { return d.id == fresh[i].id; });
      if (found == devices_.begin() + long(end())) {
        beginInsertRows({}, int(i), int(i));
        devices_.insert(devices_.begin() + long(i), fresh[i]);
        endInsertRows();
        continue;
      }
      const int from = int(found - devices_.begin());
      // from is always greater than i, because devices_[i] holds another id, so this is a move up
      // with a destination that Qt accepts.
      beginMoveRows({}, from, from, {}, int(i));
      PairedDevice moved = std::move(*found);
      devices_.erase(found);
      devices_.insert(devices_.begin() + long(i), std::move(moved));
      endMoveRows();
    }
    // Same id but other contents: only the data is replaced, and only that row is reported as
    // changed.
    if (!(devices_[i] == fresh[i])) {
      devices_[i] = fresh[i];
      changedRow(int(i));
    }
  }
  if (end() > freshEnd) {  // only with ids given twice
    beginRemoveRows({}, int(freshEnd), int(end()) - 1);
    devices_.erase(devices_.begin() + long(freshEnd), devices_.begin() + long(end()));
    endRemoveRows();
  }
  // "接続中" moves with the first place: tell the row that lost it.
  if (marked && (devices_.empty() || devices_[0].id != *marked))
    for (size_t i = 0; i < devices_.size(); ++i)
      if (devices_[i].id == *marked) changedRow(int(i));
}

void DeviceListModel::setConnected(const std::optional<std::string>& name) {
  if (name == connected_) return;
  // Only row 0 can show the pill, so only row 0 is repainted, and only when its pill appears or
  // disappears.
  const bool before = showsConnected(0);
  connected_ = name;
  if (!devices_.empty() && showsConnected(0) != before) changedRow(0);
}

bool DeviceListModel::showsConnected(int row) const {
  // The connected device was used last and so stands first: of two with its name, only the first.
  return row == 0 && connected_ && !devices_.empty() && *connected_ == devices_[0].name;
}

void DeviceListModel::changedRow(int row) {
  QModelIndex at = index(row);
  emit dataChanged(at, at);
}

// A flat list: any valid parent has no children.
int DeviceListModel::rowCount(const QModelIndex& parent) const { return parent.isValid() ? 0 : int(devices_.size()); }

QVariant DeviceListModel::data(const QModelIndex& index, int role) const {
  // Out-of-range rows give an empty QVariant.
  if (!index.isValid() || size_t(index.row()) >= devices_.size()) return {};
  const PairedDevice& d = devices_[size_t(index.row())];
  switch (role) {
    case Qt::DisplayRole:
    case Qt::AccessibleTextRole: {
      // Screen readers hear the title, the last use and, on the connected row, the pill text, the
      // same as the row shows.
      QString text = deviceTitle(d) + QStringLiteral("、") + deviceLastUse(d);
      if (showsConnected(index.row())) text += QStringLiteral("、") + pillText();
      return text;
    }
    case Qt::AccessibleDescriptionRole: return QStringLiteral("Delete キーで") + removeHelp();
    default: return {};
  }
}

int DeviceRowDelegate::rowHeight() {
  // Computed once: the tallest of the tile, the two text lines with one pixel between them, and
  // the remove square, plus padding on both sides. With text lines of 20 and 16 that is max(28,
  // 37, 26) + 16 = 53.
  static const int height = [] {
    int text = QFontMetrics(nameFont()).height() + 1 + QFontMetrics(captionFont()).height();
    return std::max({tileSize, text, removeSize}) + 2 * padding;
  }();
  return height;
}

QRect DeviceRowDelegate::removeRect(const QRect& row) {
  QRect content = contentRect(row);
  // content.right() + 1 because QRect::right() is inclusive, so the square's right edge meets the
  // content edge. It is centred one pixel low, like the tile.
  return QRect(content.right() + 1 - removeSize, row.center().y() - removeSize / 2 + 1, removeSize, removeSize);
}

QRect DeviceRowDelegate::nameRect(const QRect& row, bool pill) {
  QRect content = contentRect(row);
  int left = content.left() + tileSize + spacing;
  // The name stops spacing short of the pill when one is shown, or else of the remove symbol. A
  // row too narrow gives width zero, never a negative width.
  int right = (pill ? pillRect(row).left() : removeRect(row).left()) - spacing;
  QFontMetrics name(nameFont()), caption(captionFont());
  int block = name.height() + 1 + caption.height();
  // The name and caption block is centred as a whole, and this rectangle is its first line only.
  int top = row.top() + (row.height() - block) / 2;
  return QRect(left, top, std::max(0, right - left), name.height());
}

void DeviceRowDelegate::paint(QPainter* painter, const QStyleOptionViewItem& option, const QModelIndex& index) const {
  // The model is assumed to be a DeviceListModel. The view may not be a DeviceListView, and then
  // hover, press and the focus ring are skipped.
  auto* model = static_cast<const DeviceListModel*>(index.model());
  auto* view = qobject_cast<const DeviceListView*>(option.widget);
  const PairedDevice& device = model->device(index.row());
  const QRect row = option.rect;
  const QPalette& palette = option.palette;
  const QRect content = contentRect(row);
  const bool pill = model->showsConnected(index.row());
  // Saved so that the fonts, pens and render hints set below are undone at restore().
  painter->save();
  painter->setRenderHint(QPainter::Antialiasing);
  painter->setRenderHint(QPainter::TextAntialiasing);

  // The line between two rows, as the card draws it between its own.
  if (index.row() > 0) painter->fillRect(QRect(row.left() + inset, row.top(), row.width() - inset, 1), separatorColor(palette));

  // The tile is centred on the row one pixel low, matching the remove square.
  IconTile::paint(*painter, QRectF(content.left(), row.center().y() - tileSize / 2.0 + 1, tileSize, tileSize), "iphone",
                  Theme::color(Theme::Named::gray));

  QRect name = nameRect(row, pill);
  QFontMetrics nameMetrics(nameFont()), captionMetrics(captionFont());
  painter->setFont(nameFont());
  painter->setPen(palette.color(QPalette::WindowText));
  painter->drawText(name, Qt::AlignLeft | Qt::AlignVCenter | Qt::TextSingleLine,
                    nameMetrics.elidedText(deviceTitle(device), Qt::ElideRight, name.width()));
  // bottom() is inclusive, so + 2 leaves the one-pixel gap that nameRect counted in the block
  // height.
  QRect lastUse(name.left(), name.bottom() + 2, name.width(), captionMetrics.height());
  painter->setFont(captionFont());
  painter->setPen(Theme::secondary(palette));
  painter->drawText(lastUse, Qt::AlignLeft | Qt::AlignVCenter | Qt::TextSingleLine,
                    captionMetrics.elidedText(deviceLastUse(device), Qt::ElideRight, lastUse.width()));

  if (pill)
    StatusPill::paint(*painter, QRectF(pillRect(row)), pillText(), Theme::color(Theme::Named::green),
                      palette.color(QPalette::WindowText), pillFont());

  // The remove symbol: a light square under the pointer, darker while pressed, a ring for the
  // keyboard's row.
  QRect remove = removeRect(row);
  QPainterPath square;
  square.addRoundedRect(QRectF(remove).adjusted(0.5, 0.5, -0.5, -0.5), 5, 5);
  // Hover and press share one square; pressing darkens it from 0.1 to 0.22 alpha.
  if (view && (view->hoveredRemove() == index.row() || view->pressedRemove() == index.row())) {
    QColor shade = palette.color(QPalette::WindowText);
    shade.setAlphaF(view->pressedRemove() == index.row() ? 0.22f : 0.1f);
    painter->fillPath(square, shade);
  }
  // The ring marks the current row only while the view has keyboard focus.
  if (view && view->hasFocus() && view->currentIndex().row() == index.row()) {
    painter->setPen(QPen(palette.color(QPalette::Active, QPalette::Highlight), 2));
    painter->drawPath(square);
  }
  QString glyph = Symbols::text("trash");
  painter->setPen(palette.color(QPalette::WindowText));
  // With no trash glyph available, a plain × in the name font is drawn in its place.
  if (glyph.isEmpty()) {
    painter->setFont(nameFont());
    painter->drawText(remove, Qt::AlignCenter, QStringLiteral("×"));
  } else {
    painter->setFont(Symbols::font(removeGlyph));
    painter->drawText(remove, Qt::AlignCenter, glyph);
  }
  painter->restore();
}

// Width 0 lets the view set the width; the height is the same for every row, as
// setUniformItemSizes expects.
QSize DeviceRowDelegate::sizeHint(const QStyleOptionViewItem&, const QModelIndex&) const { return {0, rowHeight()}; }

bool DeviceRowDelegate::helpEvent(QHelpEvent* event, QAbstractItemView* view, const QStyleOptionViewItem& option,
                                  const QModelIndex& index) {
  // Every tooltip on a valid row is handled here and returns true, so the base handler is never
  // consulted.
  if (event->type() != QEvent::ToolTip || !index.isValid()) return false;
  if (removeRect(option.rect).contains(event->pos())) {
    QToolTip::showText(event->globalPos(), removeHelp(), view->viewport(), removeRect(option.rect));
  } else {
    // The whole name when the row had to cut it.
    auto* model = static_cast<const DeviceListModel*>(index.model());
    const PairedDevice& device = model->device(index.row());
    QRect name = nameRect(option.rect, model->showsConnected(index.row()));
    QString title = deviceTitle(device);
    // The title shows only when it was cut and the pointer is over it; otherwise any open tooltip
    // is hidden.
    if (QFontMetrics(nameFont()).horizontalAdvance(title) > name.width() && name.contains(event->pos()))
      QToolTip::showText(event->globalPos(), title, view->viewport(), name);
    else
      QToolTip::hideText();
  }
  return true;
}

DeviceListView::DeviceListView(QWidget* parent) : QListView(parent) {
  // The view owns the model as a member, and the delegate is parented to the view.
  setModel(&model_);
  delegate_ = new DeviceRowDelegate(this);
  setItemDelegate(delegate_);
  setUniformItemSizes(true);
  setSelectionMode(QAbstractItemView::NoSelection);
  setEditTriggers(QAbstractItemView::NoEditTriggers);
  setFrameShape(QFrame::NoFrame);
  setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
  setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
  // The width follows the layout, and fitHeight sets the height.
  setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Fixed);
  setFocusPolicy(Qt::StrongFocus);
  setMouseTracking(true);
  viewport()->setAutoFillBackground(false);
  setAccessibleName(QStringLiteral("登録した iPhone / iPad"));
  // Inserts, removals and resets change the row count; moves and data changes keep it, so they are
  // not connected.
  for (auto signal : {&QAbstractItemModel::rowsInserted, &QAbstractItemModel::rowsRemoved})
    connect(&model_, signal, this, &DeviceListView::fitHeight);
  connect(&model_, &QAbstractItemModel::modelReset, this, &DeviceListView::fitHeight);
  fitHeight();
}

void DeviceListView::fitHeight() {
  // As tall as its rows: the form around it scrolls.
  setFixedHeight(model_.rowCount() * DeviceRowDelegate::rowHeight());
  // After rows go away, stale hover and press indices are cleared, so painting and release never
  // use a row that no longer exists.
  if (hoveredRemove_ >= model_.rowCount()) hoveredRemove_ = -1;
  if (pressedRemove_ >= model_.rowCount()) pressedRemove_ = -1;
}

QRect DeviceListView::removeRect(int row) const {
  return DeviceRowDelegate::removeRect(visualRect(model_.index(row)));
}

QString DeviceListView::shownName(int row) const {
  QRect name = DeviceRowDelegate::nameRect(visualRect(model_.index(row)), model_.showsConnected(row));
  return QFontMetrics(nameFont()).elidedText(deviceTitle(model_.device(row)), Qt::ElideRight, name.width());
}

int DeviceListView::removeAt(const QPoint& point) const {
  QModelIndex at = indexAt(point);
  // -1 when the point is outside every row's remove symbol.
  return at.isValid() && removeRect(at.row()).contains(point) ? at.row() : -1;
}

void DeviceListView::setHovered(int row) {
  if (row == hoveredRemove_) return;
  // Both the old and the new symbol are repainted to move the shade.
  for (int r : {hoveredRemove_, row})
    if (r >= 0) viewport()->update(removeRect(r));
  hoveredRemove_ = row;
}

void DeviceListView::mousePressEvent(QMouseEvent* event) {
  // Other buttons are ignored, so they pass on to the parent.
  if (event->button() != Qt::LeftButton) return event->ignore();
  pressedRemove_ = removeAt(event->position().toPoint());
  if (pressedRemove_ >= 0) viewport()->update(removeRect(pressedRemove_));
}

void DeviceListView::mouseReleaseEvent(QMouseEvent* event) {
  if (event->button() != Qt::LeftButton) return event->ignore();
  // A removal fires only when the release lands on the symbol of the pressed row; sliding off
  // cancels it, and the press state is cleared first in either case.
  const int pressed = pressedRemove_;
  pressedRemove_ = -1;
  if (pressed < 0) return;
  viewport()->update(removeRect(pressed));
  if (removeAt(event->position().toPoint()) == pressed) emit removeRequested(model_.device(pressed));
}

// The second click of a double click counts as a new press, so it still pairs with its release.
void DeviceListView::mouseDoubleClickEvent(QMouseEvent* event) { mousePressEvent(event); }

void DeviceListView::mouseMoveEvent(QMouseEvent* event) {
  const int row = removeAt(event->position().toPoint());
  setHovered(row);
  // The pointing hand shows only over a remove symbol.
  setCursor(row >= 0 ? Qt::PointingHandCursor : Qt::ArrowCursor);
}

void DeviceListView::leaveEvent(QEvent* event) {
  setHovered(-1);
  QListView::leaveEvent(event);
}

void DeviceListView::wheelEvent(QWheelEvent* event) {
  // Nothing to scroll here: the form takes the wheel.
  event->ignore();
}

// The listed keys ask to remove the current row, the navigation keys move it, and every other key
// is ignored so the enclosing form can take it.
void DeviceListView::keyPressEvent(QKeyEvent* event) {
  const QModelIndex current = currentIndex();
  switch (event->key()) {
    case Qt::Key_Delete:
    case Qt::Key_Backspace:
    case Qt::Key_Space:
    case Qt::Key_Return:
    case Qt::Key_Enter:
      if (current.isValid()) emit removeRequested(model_.device(current.row()));
      return;
    case Qt::Key_Up:
    case Qt::Key_Down:
    case Qt::Key_Home:
    case Qt::Key_End:
    case Qt::Key_PageUp:
    case Qt::Key_PageDown:
      QListView::keyPressEvent(event);
      return;
    default:
      event->ignore();
  }
}

void DeviceListView::focusInEvent(QFocusEvent* event) {
  // Focus with no current row makes row 0 current, so the keys always act on a row. Its symbol is
  // repainted to show the ring.
  if (!currentIndex().isValid() && model_.rowCount() > 0) setCurrentIndex(model_.index(0));
  QListView::focusInEvent(event);
  if (currentIndex().isValid()) viewport()->update(removeRect(currentIndex().row()));
}

void DeviceListView::currentChanged(const QModelIndex& current, const QModelIndex& previous) {
  QListView::currentChanged(current, previous);
  // Both rows are repainted so the focus ring moves.
  for (const QModelIndex& at : {previous, current})
    if (at.isValid()) viewport()->update(visualRect(at));
  // The form scrolls, not the list: bring the keyboard's row into its view.
  if (!current.isValid() || !hasFocus()) return;
  // Only the nearest QScrollArea ancestor is used, and nothing happens if it has no content
  // widget.
  for (QWidget* up = parentWidget(); up; up = up->parentWidget())
    if (auto* form = qobject_cast<QScrollArea*>(up)) {
      if (!form->widget()) break;
      QRect row = visualRect(current);
      QPoint at = viewport()->mapTo(form->widget(), row.center());
      // A margin of half a row plus padding around the row's centre brings the whole row and its
      // padding into view.
      form->ensureVisible(at.x(), at.y(), 0, row.height() / 2 + padding);
      break;
    }
}

}  // namespace LH
