/*
 * Builds four sections of the host window's form: registered devices, connection history,
 * settings, and advanced. Each is a QObject child of the HostView and adds its rows to a
 * GroupedForm section. The HostView is the hub: sections read its model and ports, and most
 * buttons call HostView slots rather than acting directly. Devices, Settings and Advanced react
 * through update(Field) to the model field that changed; History follows the shown history's
 * changed signal itself.
 */
#include "app/views/SettingsSections.h"

#include <QComboBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QListView>
#include <QPainter>
#include <QPushButton>
#include <QStyledItemDelegate>
#include <QVBoxLayout>

#include "app/views/Components.h"
#include "app/views/DeviceList.h"
#include "app/views/DesignStyle.h"
#include "app/views/GroupedForm.h"
#include "app/views/HistoryViews.h"
#include "app/views/HostView.h"
#include "app/views/LoginItemToggle.h"
#include "app/views/WindowControls.h"
#include "base/Settings.h"

namespace LH {

using Field = HostWindowModel::Field;
using Theme::Named;
using Theme::TextStyle;

namespace {

// A section header: the title, a flexible space and a link button in the caption style.
QWidget* headerWithLink(const QString& title, LinkButton*& link, const QString& linkText) {
  auto* header = new QWidget;
  auto* row = new QHBoxLayout(header);
  row->setContentsMargins(0, 0, 0, 0);
  auto* line = new TextLine(title, Theme::font(TextStyle::body, QFont::DemiBold));
  line->setTone(TextLine::Tone::secondary);
  row->addWidget(line, 1, Qt::AlignVCenter);
  // `link` is an out-parameter: the caller's pointer is set to the new button so it can connect
  // and hide it.
  link = new LinkButton(linkText, Theme::font(TextStyle::caption));
  row->addWidget(link, 0, Qt::AlignVCenter);
  return header;
}

QLabel* secondaryText(const QString& text) {
  auto* label = new QLabel(text);
  label->setTextFormat(Qt::PlainText);
  label->setWordWrap(true);
  label->setForegroundRole(QPalette::PlaceholderText);
  return label;
}

// An IconTile of 22 with one text.
QWidget* tileLabel(std::string_view symbol, Named color, const QString& text) {
  return iconLabel(symbol, Theme::color(color), text);
}

}  // namespace

// The view is the QObject parent, so the section is deleted with it.
DevicesSection::DevicesSection(HostView& view, GroupedForm& form) : QObject(&view), view_(view) {
  section_ = form.addSection(headerWithLink(QStringLiteral("登録した iPhone / iPad"), removeAll_, QStringLiteral("すべて解除")));
  connect(removeAll_, &QPushButton::clicked, &view, &HostView::askRemoveAll);
  // The list spans the card (its rows keep the card's margins and draw the lines between them).
  section_->setCardMargins(QMargins(0, 0, 0, 0));
  empty_ = secondaryText(QStringLiteral("まだありません。iPhone から接続コードでつなぐと、ここに出ます。"));
  empty_->setContentsMargins(12, 8, 12, 8);
  section_->addRow(empty_);
  list_ = new DeviceListView;
  connect(list_, &DeviceListView::removeRequested, &view, &HostView::askRemove);
  section_->addRow(list_);
  // The connected device is set before the first refresh, so it is marked as soon as the rows
  // exist.
  list_->devices().setConnected(view_.model().connectedDevice());
  refresh();
}

const std::vector<PairedDevice>& DevicesSection::devices() const { return list_->devices().devices(); }

void DevicesSection::update(Field field) {
  // Two separate checks: each field triggers at most one of them, and other fields are ignored.
  if (field == Field::devices) refresh();
  if (field == Field::connectedDevice) list_->devices().setConnected(view_.model().connectedDevice());
}

void DevicesSection::refresh() {
  list_->devices().setDevices(view_.model().devices());
  // The empty text and the list take turns; the remove-all link shows only with at least one
  // device.
  const bool empty = list_->devices().rowCount() == 0;
  removeAll_->setVisible(!empty);
  empty_->setVisible(empty);
  list_->setVisible(!empty);
}

namespace {

// The first entries of a history, newest first.
class NewestEntries : public HistorySource {
 public:
  NewestEntries(HistorySource& source, size_t limit) : source_(source), limit_(limit) {
    // The source's changes are forwarded, so whatever observes this wrapper hears them.
    connect(&source_, &HistorySource::changed, this, &HistorySource::changed);
  }
  // Only the count is capped; indices pass straight through, so the first limit_ entries are
  // exposed. Example: a source of 12 with a limit of 5 gives count 5 and items 0 to 4.
  size_t count() const override { return std::min(limit_, source_.count()); }
  HistoryItem item(size_t index) const override { return source_.item(index); }

 private:
  HistorySource& source_;
  size_t limit_;
};

// One history row per item, across the card's full width.
class SectionRowDelegate : public QStyledItemDelegate {
 public:
  using QStyledItemDelegate::QStyledItemDelegate;
  void paint(QPainter* painter, const QStyleOptionViewItem& option, const QModelIndex& index) const override {
    auto* model = static_cast<const HistoryListModel*>(index.model());
    // The static_cast holds because this delegate is set only on the list below, whose model is a
    // HistoryListModel.
    HistoryRow::paint(*painter, option.rect, model->item(index.row()), option.palette);
  }
  // Width 0 leaves the width to the view; every row has the same height, matching
  // setUniformItemSizes and the fixed height that refresh computes.
  QSize sizeHint(const QStyleOptionViewItem&, const QModelIndex&) const override { return {0, HistoryRow::rowHeight()}; }
};

}  // namespace

HistorySection::HistorySection(HostView& view, GroupedForm& form) : QObject(&view), view_(view) {
  section_ = form.addSection(
      headerWithLink(QStringLiteral("接続の履歴"), clear_, QStringLiteral("消す")),
      QStringLiteral("登録していない端末からの接続コードの間違いや、間違いが続いたときの受け付け停止は、いつも通知します。"
                     "履歴は30日たつと自動で消えます。"));
  connect(clear_, &QPushButton::clicked, &view, &HostView::askClearHistory);
  empty_ = new TextLine(QStringLiteral("まだありません"));
  empty_->setTone(TextLine::Tone::secondary);
  section_->addRow(empty_);

  // The model reads the capped wrapper, so at most shownEntries rows ever exist.
  newest_ = std::make_unique<NewestEntries>(view.shownHistory(), shownEntries);
  model_ = std::make_unique<HistoryListModel>(*newest_);
  rows_ = new QListView;
  rows_->setModel(model_.get());
  rows_->setItemDelegate(new SectionRowDelegate(rows_));
  rows_->setUniformItemSizes(true);
  rows_->setSelectionMode(QAbstractItemView::NoSelection);
  rows_->setFocusPolicy(Qt::NoFocus);
  rows_->setFrameShape(QFrame::NoFrame);
  rows_->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
  // No scroll bars: refresh sizes the list to fit its rows, and the page scrolls instead.
  rows_->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
  // Nothing to press in a row: the wheel scrolls the form.
  rows_->setAttribute(Qt::WA_TransparentForMouseEvents);
  // A fixed vertical policy keeps the height refresh sets; an ignored horizontal one lets the card
  // give the width.
  rows_->setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Fixed);
  section_->addRow(rows_);

  showAll_ = new LinkButton(QString());
  connect(showAll_, &QPushButton::clicked, &view, &HostView::showAllHistory);
  auto* showAllRow = new QWidget;
  auto* showAllLine = new QHBoxLayout(showAllRow);
  showAllLine->setContentsMargins(0, 0, 0, 0);
  showAllLine->addWidget(showAll_);
  showAllLine->addStretch(1);
  section_->addRow(showAllRow);
  notify_ = new ToggleSwitch;
  notify_->setAccessibleName(QStringLiteral("登録した端末がつながったときも通知する"));
  // Starts from the stored value, with true passed as the fallback when nothing is stored.
  notify_->setChecked(view.ports().settings->boolean("notifyConnections", true));
  // The notifications read the setting at each new entry; the switch shows what is stored.
  connect(notify_, &QAbstractButton::clicked, this, [this](bool on) {
    view_.ports().settings->set("notifyConnections", on);
    notify_->setChecked(view_.ports().settings->boolean("notifyConnections", true));
  });
  section_->addRow(labelledRow(QStringLiteral("登録した端末がつながったときも通知する"), notify_));
  connect(&view.shownHistory(), &HistorySource::changed, this, &HistorySection::refresh);
  refresh();
}

HistorySection::~HistorySection() = default;

void HistorySection::refresh() {
  const size_t count = view_.shownHistory().count();
  const size_t shown = std::min(count, shownEntries);
  // Two entries give 2 rows' height; any count above shownEntries gives exactly shownEntries rows.
  rows_->setFixedHeight(int(shown) * HistoryRow::rowHeight());
  empty_->setVisible(count == 0);
  rows_->setVisible(count > 0);
  clear_->setVisible(count > 0);
  // The link's whole row shows only when some entries are left out; its text always carries the
  // full count.
  showAll_->parentWidget()->setVisible(count > shownEntries);
  showAll_->setText(QStringLiteral("すべて表示（") + QString::number(count) + QStringLiteral("件）"));
}

SettingsSection::SettingsSection(HostView& view, GroupedForm& form) : QObject(&view), view_(view) {
  section_ = form.addSection(QStringLiteral("設定"));

  picker_ = new QComboBox;
  // Each style adds its display name as the text and its raw value as item data; refreshStyle
  // selects by that raw value.
  for (DesignStyle style : allDesignStyles)
    picker_->addItem(QString::fromUtf8(displayName(style).data(), qsizetype(displayName(style).size())),
                     QString::fromUtf8(rawValue(style).data(), qsizetype(rawValue(style).size())));
  picker_->setAccessibleName(QStringLiteral("デザイン"));
  connect(picker_, &QComboBox::activated, this, [this](int index) {
    // The raw value is stored, then refreshStyle reads it back, so the picker shows what the
    // setting holds.
    view_.ports().style->set(picker_->itemData(index).toString().toStdString());
    refreshStyle();
  });
  section_->addRow(labelledRow(tileLabel("paintpalette.fill", Named::pink, QStringLiteral("デザイン")), picker_));

  auto* power = iconLabel("bolt.fill", Theme::color(Named::green), QStringLiteral("電源につないでいる間は、この PC を眠らせない"),
                          QString());
  // The second TextLine child of the icon label becomes the caption that update(onAC) writes;
  // QList::value gives null when there are fewer children.
  keepAwakeCaption_ = power->findChildren<TextLine*>().value(1);
  keepAwake_ = new ToggleSwitch;
  keepAwake_->setAccessibleName(QStringLiteral("電源につないでいる間は、この PC を眠らせない"));
  connect(keepAwake_, &QAbstractButton::clicked, this, [this](bool on) {
    view_.ports().settings->set("keepAwakeOnAC", on);
    view_.model().refreshPower();
    // The switch follows the model, which has taken the setting by now.
    keepAwake_->setChecked(view_.model().keepAwakeOnAC());
  });
  section_->addRow(labelledRow(power, keepAwake_));

  // The toggle reads and changes the ports' login item itself; no model field drives it.
  loginItem_ = new LoginItemToggle(*view_.ports().loginItem);
  section_->addRow(loginItem_);

  permissionsOK_ = tileLabel("checkmark.shield.fill", Named::green, QStringLiteral("画面収録と操作の許可: OK"));
  section_->addRow(permissionsOK_);

  refreshStyle();
  // These three calls fill the switch, the caption and the OK row; screenAllowed shares its case
  // with inputAllowed, so one call covers the permissions row.
  for (Field f : {Field::keepAwakeOnAC, Field::onAC, Field::screenAllowed}) update(f);
}

QString SettingsSection::powerCaption(bool onAC) {
  // Only the first sentence depends on onAC; the second is always appended.
  return (onAC ? QStringLiteral("いま: 電源アダプタ。") : QStringLiteral("いま: バッテリー。")) +
         QStringLiteral("画面は消えます。ふたを閉じると眠ります。");
}

void SettingsSection::update(Field field) {
  const HostWindowModel& m = view_.model();
  switch (field) {
    case Field::keepAwakeOnAC: keepAwake_->setChecked(m.keepAwakeOnAC()); break;
    case Field::onAC: keepAwakeCaption_->setText(powerCaption(m.onAC())); break;
    case Field::screenAllowed:
    case Field::inputAllowed: permissionsOK_->setVisible(m.screenAllowed() && m.inputAllowed()); break;
    default: break;
  }
}

void SettingsSection::refreshStyle() {
  // Another stored text selects nothing.
  picker_->setCurrentIndex(picker_->findData(QString::fromStdString(view_.ports().style->raw())));
}

AdvancedSection::AdvancedSection(HostView& view, GroupedForm& form) : QObject(&view), view_(view) {
  section_ = form.addSection(QStringLiteral("詳しい設定"));

  auto* row = new QWidget;
  auto* line = new QHBoxLayout(row);
  line->setContentsMargins(0, 0, 0, 0);
  line->setSpacing(8);
  line->addWidget(new TextLine(QStringLiteral("待ち合わせサーバー")), 0, Qt::AlignVCenter);
  field_ = new QLineEdit(view.url());
  field_->setPlaceholderText(QString::fromUtf8(placeholder));
  field_->setAccessibleName(QStringLiteral("待ち合わせサーバー"));
  // textEdited fires only on user edits, not on setText, so refresh's own writes do not loop back
  // into setUrl.
  connect(field_, &QLineEdit::textEdited, &view, &HostView::setUrl);
  connect(field_, &QLineEdit::returnPressed, &view, &HostView::saveServerURL);
  line->addWidget(field_, 1, Qt::AlignVCenter);
  save_ = new QPushButton(QStringLiteral("保存"));
  connect(save_, &QPushButton::clicked, &view, &HostView::saveServerURL);
  line->addWidget(save_, 0, Qt::AlignVCenter);
  section_->addRow(row);

  fingerprint_ = selectableText(QString(), monospacedFont(Theme::pixelSize(TextStyle::caption)));
  fingerprint_->setWordWrap(false);
  fingerprint_->setAccessibleName(QStringLiteral("この PC の指紋"));
  // Tab reaches it with the whole text selected, so Ctrl+C copies it.
  keyboardCopyable(fingerprint_);
  fingerprintRow_ = labelledRow(QStringLiteral("この PC の指紋"), fingerprint_);
  section_->addRow(fingerprintRow_);
  refresh();
  // The fingerprint row is filled once here; later changes come through update.
  update(Field::fingerprint);
}

void AdvancedSection::refresh() {
  // Compared first because setText would reset the cursor while the user is typing the same text.
  if (field_->text() != view_.url()) field_->setText(view_.url());
  // Save is enabled only while the typed URL differs from the one the remote control holds.
  save_->setEnabled(view_.url().toStdString() != view_.ports().remoteControl->serverURL());
}

void AdvancedSection::update(Field field) {
  if (field != Field::fingerprint) return;
  const std::string fingerprint = view_.model().fingerprint();
  // Only the first 16 characters are shown, and substr returns a shorter string whole; an empty
  // fingerprint hides the row.
  fingerprint_->setText(QString::fromStdString(fingerprint.substr(0, 16)));
  fingerprintRow_->setVisible(!fingerprint.empty());
}

}  // namespace LH
