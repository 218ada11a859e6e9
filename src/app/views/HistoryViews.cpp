/*
 * Draws history entries and lists them. HistoryRow::paint lays out one entry: the kind's glyph
 * centred in a 20-pixel column, the date right-aligned, and between them the headline above the
 * route, both elided to the width left. The same static paint serves the HistoryRow widget and
 * HistoryRowDelegate, which draws each row of HistoryListModel in the HistoryList dialog's list
 * view. The model keeps only the ids of its rows and fetches the other fields from the source when
 * drawing; on each change it compares ids to turn entries added at the front and entries cut from
 * the back into row insertions and removals, and otherwise resets.
 */
#include "app/views/HistoryViews.h"

#include <QHBoxLayout>
#include <QListView>
#include <QPainter>
#include <QPushButton>
#include <QVBoxLayout>

#include "app/views/Components.h"
#include "app/views/DesignStyle.h"
#include "app/views/Symbols.h"
#include "app/views/Theme.h"
#include "base/Unicode.h"

namespace LH {

namespace {

// Pixel widths: the glyph column, the gap between glyph, text and date, and the list's inset on
// each side of a row.
constexpr int glyphColumn = 20;
constexpr double glyphSize = 16;
constexpr int spacing = 10;
constexpr int listInset = 12;

// Each font is built once, on first use, and shared by sizing and painting.
const QFont& titleFont() {
  static const QFont f = Theme::font(Theme::TextStyle::body);
  return f;
}
const QFont& captionFont() {
  static const QFont f = Theme::font(Theme::TextStyle::caption);
  return f;
}

// The byte length comes from the view, so the text needs no terminating null.
QString text(std::string_view s) { return QString::fromUtf8(s.data(), qsizetype(s.size())); }

}  // namespace

std::string_view historySymbol(HistoryKind kind) {
  switch (kind) {
    case HistoryKind::connected: return "checkmark.circle.fill";
    case HistoryKind::registered: return "plus.circle.fill";
    case HistoryKind::wrongCode: return "exclamationmark.triangle.fill";
    case HistoryKind::locked: return "hand.raised.fill";
    case HistoryKind::revoked: return "xmark.octagon.fill";
    case HistoryKind::badInvite: return "exclamationmark.triangle.fill";
    case HistoryKind::lockedOut: return "hand.raised.fill";
  }
  return {};
}

QColor historyColor(HistoryKind kind) {
  switch (kind) {
    case HistoryKind::connected: return Theme::color(Theme::Named::green);
    case HistoryKind::registered: return Theme::color(Theme::Named::blue);
    // Every warning kind shares the orange.
    default: return Theme::color(Theme::Named::orange);
  }
}

QString historyTitleText(HistoryKind kind) { return text(historyTitle(kind)); }

QString historyHeadline(const HistoryItem& item) {
  QString title = historyTitleText(item.kind);
  if (item.device.empty()) return title;
  return title + QStringLiteral("・") + text(item.device);
}

QString historyDate(double unixSeconds) { return QString::fromStdString(Unicode::formatJa(unixSeconds, "M月d日 H:mm")); }

HistoryRow::HistoryRow(const HistoryItem& item, QWidget* parent)
    : QWidget(parent), id_(item.id), device_(item.device), route_(item.route), date_(item.date), kind_(item.kind) {
  // Fixed vertically: the row always takes rowHeight's height.
  setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Fixed);
}

int HistoryRow::rowHeight() {
  // Computed once: title line, a 1-pixel gap, caption line and 10 pixels of padding; with line
  // heights of 17 and 14 that is 42.
  static const int height = QFontMetrics(titleFont()).height() + 1 + QFontMetrics(captionFont()).height() + 10;
  return height;
}

QSize HistoryRow::sizeHint() const {
  QFontMetrics title(titleFont()), caption(captionFont());
  // Preferred width: glyph column, gap, the wider of headline and route, gap, date; for example 20
  // + 10 + 200 + 10 + 60 = 300.
  int block = std::max(title.horizontalAdvance(historyHeadline(item())), caption.horizontalAdvance(text(route_)));
  return {glyphColumn + spacing + block + spacing + caption.horizontalAdvance(historyDate(date_)), rowHeight()};
}

QSize HistoryRow::minimumSizeHint() const {
  QFontMetrics caption(captionFont());
  // Minimum width: 20 + 30 + the date's width; fed to paint, this leaves the text block 10 pixels,
  // enough for the elision mark.
  return {glyphColumn + 3 * spacing + caption.horizontalAdvance(historyDate(date_)), rowHeight()};
}

void HistoryRow::paint(QPainter& painter, const QRect& bounds, const HistoryItem& item, const QPalette& palette) {
  painter.save();
  painter.setRenderHint(QPainter::TextAntialiasing);
  QFontMetrics title(titleFont()), caption(captionFont());

  QString glyph = Symbols::text(historySymbol(item.kind));
  // When Symbols::text returns an empty string, nothing is drawn and the glyph column stays blank.
  if (!glyph.isEmpty()) {
    painter.setFont(Symbols::font(glyphSize));
    painter.setPen(historyColor(item.kind));
    painter.drawText(QRect(bounds.left(), bounds.top(), glyphColumn, bounds.height()), Qt::AlignCenter, glyph);
  }

  QColor secondary = Theme::secondary(palette);
  QString date = historyDate(item.date);
  int dateWidth = caption.horizontalAdvance(date);
  painter.setFont(captionFont());
  painter.setPen(secondary);
  // The date is measured and drawn first because its width decides how much room the text block
  // gets.
  painter.drawText(QRect(bounds.right() + 1 - dateWidth, bounds.top(), dateWidth, bounds.height()),
                   Qt::AlignRight | Qt::AlignVCenter | Qt::TextSingleLine, date);

  int left = bounds.left() + glyphColumn + spacing;
  // For bounds from 0 to 99 and a 90-wide date, the result is 100 - 90 - 10 - 30 = -30, so the
  // width is clamped to 0.
  int width = std::max(0, bounds.right() + 1 - dateWidth - spacing - left);
  int blockHeight = title.height() + 1 + caption.height();
  // Centres the two lines; at rowHeight the block is 10 shorter than the bounds, so it starts 5
  // pixels down.
  int top = bounds.top() + (bounds.height() - blockHeight) / 2;
  painter.setFont(titleFont());
  painter.setPen(palette.color(QPalette::WindowText));
  painter.drawText(QRect(left, top, width, title.height()), Qt::AlignLeft | Qt::AlignVCenter | Qt::TextSingleLine,
                   title.elidedText(historyHeadline(item), Qt::ElideRight, width));
  painter.setFont(captionFont());
  painter.setPen(secondary);
  painter.drawText(QRect(left, top + title.height() + 1, width, caption.height()),
                   Qt::AlignLeft | Qt::AlignVCenter | Qt::TextSingleLine,
                   caption.elidedText(text(item.route), Qt::ElideRight, width));
  painter.restore();
}

void HistoryRow::paintEvent(QPaintEvent*) {
  QPainter painter(this);
  paint(painter, rect(), item(), palette());
}

HistoryListModel::HistoryListModel(HistorySource& source, QObject* parent) : QAbstractListModel(parent), source_(source) {
  // Only ids are cached; they are what sourceChanged compares.
  ids_.reserve(source_.count());
  for (size_t i = 0; i < source_.count(); ++i) ids_.emplace_back(source_.item(i).id);
  connect(&source_, &HistorySource::changed, this, &HistoryListModel::sourceChanged);
}

int HistoryListModel::rowCount(const QModelIndex& parent) const { return parent.isValid() ? 0 : int(ids_.size()); }

QVariant HistoryListModel::data(const QModelIndex& index, int role) const {
  // Display and accessibility both get one string of headline, route and date.
  if (role != Qt::DisplayRole && role != Qt::AccessibleTextRole) return {};
  if (!index.isValid() || size_t(index.row()) >= ids_.size()) return {};
  HistoryItem entry = item(index.row());
  return historyHeadline(entry) + QStringLiteral(" ") + text(entry.route) + QStringLiteral(" ") + historyDate(entry.date);
}

void HistoryListModel::sourceChanged() {
  const size_t count = source_.count();
  const size_t old = ids_.size();
  // The history grows at the front and is cut from the back: find where the old first entry is now.
  size_t added = count;
  if (old > 0) {
    added = SIZE_MAX;
    for (size_t k = 0; k < count && k <= 16; ++k)
      if (source_.item(k).id == ids_.front()) {
        added = k;
        break;
      }
  }
  size_t kept = added == SIZE_MAX ? 0 : count - added;
  // The change is incremental only if the kept entries fit in the old list and the last live entry
  // matches old entry kept - 1. Example: old [a,b,c,d] and live [x,a,b] give added 1 and kept 2,
  // and b equals ids_[1], so old rows 2 to 3 are removed and one row is inserted at 0.
  bool incremental = added != SIZE_MAX && kept <= old &&
                     (kept == 0 || source_.item(count - 1).id == ids_[kept - 1]);
  if (!incremental) {
    beginResetModel();
    ids_.clear();
    for (size_t i = 0; i < count; ++i) ids_.emplace_back(source_.item(i).id);
    endResetModel();
    return;
  }
  // Removal comes before insertion, so the removed row numbers still refer to the old list.
  if (kept < old) {
    beginRemoveRows({}, int(kept), int(old) - 1);
    ids_.resize(kept);
    endRemoveRows();
  }
  if (added > 0) {
    beginInsertRows({}, 0, int(added) - 1);
    std::vector<std::string> fresh;
    fresh.reserve(added);
    for (size_t i = 0; i < added; ++i) fresh.emplace_back(source_.item(i).id);
    ids_.insert(ids_.begin(), std::make_move_iterator(fresh.begin()), std::make_move_iterator(fresh.end()));
    endInsertRows();
  }
}

void HistoryRowDelegate::paint(QPainter* painter, const QStyleOptionViewItem& option, const QModelIndex& index) const {
  // Relies on the index coming from a HistoryListModel, as in HistoryList.
  auto* model = static_cast<const HistoryListModel*>(index.model());
  // The content is inset 12 on each side; the focus ring below uses the full row rectangle.
  HistoryRow::paint(*painter, option.rect.adjusted(listInset, 0, -listInset, 0), model->item(index.row()), option.palette);
  if (option.state & QStyle::State_HasFocus) {
    // The row the keyboard stands on.
    painter->save();
    painter->setRenderHint(QPainter::Antialiasing);
    painter->setPen(QPen(option.palette.color(QPalette::Active, QPalette::Highlight), 1.5));
    painter->setBrush(Qt::NoBrush);
    // The 1.5-wide pen's half-width is added to the inset, so the stroke lies fully inside the
    // row.
    painter->drawRoundedRect(QRectF(option.rect).adjusted(4.75, 1.75, -4.75, -1.75), 5, 5);
    painter->restore();
  }
}

QSize HistoryRowDelegate::sizeHint(const QStyleOptionViewItem&, const QModelIndex&) const {
  // Width 0 lets the view give rows its own width; uniform item sizes mean the height is asked
  // once.
  return {0, HistoryRow::rowHeight()};
}

HistoryList::HistoryList(HistorySource& history, StyleSetting* style, QWidget* parent)
    : QDialog(parent), model_(history) {
  setFixedSize(520, 480);
  setWindowTitle(QStringLiteral("接続の履歴"));
  setFont(Theme::font(Theme::TextStyle::body));
  auto* stack = new QVBoxLayout(this);
  stack->setContentsMargins(0, 0, 0, 0);
  stack->setSpacing(0);

  list_ = new QListView(this);
  list_->setModel(&model_);
  list_->setItemDelegate(new HistoryRowDelegate(list_));
  list_->setUniformItemSizes(true);
  list_->setSelectionMode(QAbstractItemView::NoSelection);
  // The keyboard reads the list: arrows, Page Up/Down, Home and End move a row marker and the
  // list follows it (Return still closes through the default button).
  list_->setFocusPolicy(Qt::StrongFocus);
  list_->setAccessibleName(QStringLiteral("接続の履歴"));
  list_->setFrameShape(QFrame::NoFrame);
  list_->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
  list_->setVerticalScrollMode(QAbstractItemView::ScrollPerPixel);
  stack->addWidget(list_, 1);
  // Places the current index on the first row without selecting it, so the focus ring starts at
  // the top; skipped when the history is empty.
  if (model_.rowCount() > 0) list_->selectionModel()->setCurrentIndex(model_.index(0), QItemSelectionModel::NoUpdate);

  auto* footer = new QWidget(this);
  auto* row = new QHBoxLayout(footer);
  row->setContentsMargins(12, 12, 12, 12);
  auto* note = new TextLine(QStringLiteral("30日たつと自動で消えます"), Theme::font(Theme::TextStyle::caption));
  note->setTone(TextLine::Tone::secondary);
  row->addWidget(note, 0, Qt::AlignVCenter);
  row->addStretch(1);
  close_ = new QPushButton(QStringLiteral("閉じる"), footer);
  close_->setDefault(true);
  connect(close_, &QPushButton::clicked, this, &QDialog::accept);
  row->addWidget(close_, 0, Qt::AlignVCenter);
  stack->addWidget(footer);
  list_->setFocus();

  if (style) {
    // The style is applied once now and again each time the setting changes.
    auto apply = [this, style] { designStyleModifier(this, style->rich()); };
    apply();
    connect(style, &StyleSetting::changed, this, apply);
  }
}

}  // namespace LH
