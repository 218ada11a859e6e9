/*
 * Builds the window's upper sections: storage notices, status, permissions, connection code and
 * remote access. Each section is a QObject parented to the HostView. Its constructor adds rows to
 * a new GroupedForm section and then calls refresh to fill them from the view's model or ports.
 * The owner then calls refresh, or update with a field, when data changes; update handles only the
 * fields its section shows. RemoteSection also schedules its own later refresh so an invite code
 * disappears at its expiry. errorLabel and showError give every section the same red error line.
 */
#include "app/views/StatusSections.h"

#include <QDateTime>
#include <QHBoxLayout>
#include <QLabel>
#include <QLocale>
#include <QPointer>
#include <QVBoxLayout>

#include <cmath>

#include "app/views/Components.h"
#include "app/views/GroupedForm.h"
#include "app/views/HostView.h"
#include "app/views/SendRateArea.h"
#include "app/views/WindowControls.h"
#include "base/Clock.h"
#include "base/MainThread.h"

namespace LH {

using Field = HostWindowModel::Field;
using Theme::Named;
using Theme::TextStyle;

WrappedText* errorLabel(double pixelSize, QWidget* parent) {
  auto* label = new WrappedText(Theme::font(pixelSize, QFont::Normal), parent);
  label->setColor(Theme::color(Named::red));
  // Hidden from the start, so a section without an error takes no height until showError gets a
  // text.
  label->hide();
  return label;
}

void showError(WrappedText* label, const std::optional<std::string>& text) {
  label->setText(text ? QString::fromStdString(*text) : QString());
  label->setVisible(text.has_value());
}

namespace {

// A title over a reason in the caption style, 1 apart.
QWidget* titleAndReason(const QString& title, const QString& reason) {
  auto* block = new QWidget;
  auto* lines = new QVBoxLayout(block);
  lines->setContentsMargins(0, 0, 0, 0);
  lines->setSpacing(1);
  lines->addWidget(new TextLine(title));
  auto* second = new TextLine(reason, Theme::font(TextStyle::caption));
  second->setTone(TextLine::Tone::secondary);
  lines->addWidget(second);
  return block;
}

}  // namespace

// Parenting to the view ties this object's lifetime to the view; the row widgets belong to the
// form section.
StorageSection::StorageSection(HostView& view, GroupedForm& form) : QObject(&view), view_(view) {
  section_ = form.addSection();
  refresh();
}

QStringList StorageSection::shownNotices() const {
  QStringList shown;
  for (WrappedText* line : lines_)
    if (line->parentWidget()->isVisibleTo(section_)) shown << line->text();
  return shown;
}

void StorageSection::refresh() {
  const std::vector<std::string> notices = view_.model().storageNotices();
  // One row per notice, made as needed and kept for the next.
  while (lines_.size() < notices.size()) {
    auto* row = new QWidget;
    auto* line = new QHBoxLayout(row);
    line->setContentsMargins(0, 0, 0, 0);
    line->setSpacing(8);
    const QFont font = Theme::font(TextStyle::body, QFont::DemiBold);
    auto* symbol = new SymbolView("exclamationmark.triangle.fill", Theme::color(Named::orange),
                                  QFontInfo(font).pixelSize() * 1.15);
    // Top alignment keeps the triangle beside the first line when the sentence wraps.
    line->addWidget(symbol, 0, Qt::AlignTop);
    auto* text = new WrappedText(font);
    line->addWidget(text, 1);
    section_->addRow(row);
    lines_.push_back(text);
  }
  for (size_t i = 0; i < lines_.size(); ++i) {
    const bool shown = i < notices.size();
    if (shown) lines_[i]->setText(QString::fromStdString(notices[i]));
    lines_[i]->parentWidget()->setVisible(shown);
  }
  // With no notices, the whole section disappears, not just its rows.
  section_->setVisible(!notices.empty());
}

StatusSection::StatusSection(HostView& view, GroupedForm& form) : QObject(&view), view_(view) {
  section_ = form.addSection();

  auto* header = new QWidget;
  auto* row = new QHBoxLayout(header);
  row->setContentsMargins(0, 4, 0, 4);
  row->setSpacing(14);
  row->addWidget(new IconTile("display", Theme::color(Named::blue), 56), 0, Qt::AlignVCenter);
  auto* names = new QVBoxLayout;
  names->setSpacing(2);
  auto* title = new TextLine(QStringLiteral("Lumenhaven Host"), Theme::font(TextStyle::title2, QFont::Bold));
  // The program's own name stays whole; the pill beside it gives way to it.
  title->setMinimumWidth(title->sizeHint().width());
  names->addWidget(title);
  // The host name is read once here; refresh and update never change it.
  hostName_ = new TextLine(QString::fromStdString(view.model().hostName()));
  hostName_->setTone(TextLine::Tone::secondary);
  // A long host name asks for no room of its own: the pill beside it gets the row's free width.
  hostName_->setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Fixed);
  names->addWidget(hostName_);
  row->addLayout(names, 1);
  // The pill starts empty and gets its text and colour from the first refresh through
  // update(connectedDevice).
  pill_ = new StatusPill(QString(), QColor());
  row->addWidget(pill_, 0, Qt::AlignVCenter);
  section_->addRow(header);

  sendValue_ = new TextLine(QString(), monospacedFont(Theme::pixelSize(TextStyle::body)));
  sendValue_->setAlignment(Qt::AlignRight | Qt::AlignVCenter);
  sendRow_ = labelledRow(QStringLiteral("送信"), sendValue_);
  // Its changes every second must not keep a still screen streaming.
  SendRateArea::shared().track(sendValue_);
  section_->addRow(sendRow_);

  error_ = errorLabel(Theme::pixelSize(TextStyle::callout));
  section_->addRow(error_);
  refresh();
}

void StatusSection::update(Field field) {
  const HostWindowModel& m = view_.model();
  switch (field) {
    case Field::connectedDevice:
      // A change of device shows or hides the send row, then falls through to repaint the pill as
      // a permission change does.
      sendRow_->setVisible(m.connectedDevice().has_value());
      [[fallthrough]];
    case Field::screenAllowed:
    case Field::inputAllowed: {
      auto device = m.connectedDevice();
      pill_->set(statusText(device, m.screenAllowed(), m.inputAllowed()),
                 statusColor(device, m.screenAllowed(), m.inputAllowed()), statusNameLength(device));
      break;
    }
    case Field::sentFPS:
    case Field::sentKbps:
      // Both rates are rewritten whichever of the two changed.
      sendValue_->setText(sendRates(m.sentFPS(), m.sentKbps()));
      break;
    case Field::lastError:
      showError(error_, m.lastError());
      break;
    // Fields of other sections are ignored here.
    default:
      break;
  }
}

void StatusSection::refresh() {
  // Three calls cover every field: connectedDevice falls through to the pill's permission case,
  // and sentFPS writes both rates, so screenAllowed, inputAllowed and sentKbps need no call of
  // their own.
  for (Field f : {Field::connectedDevice, Field::sentFPS, Field::lastError}) update(f);
}

PermissionsSection::PermissionsSection(HostView& view, GroupedForm& form) : QObject(&view), view_(view) {
  auto* header = symbolLabel("exclamationmark.triangle.fill", QStringLiteral("使い始めるには、2つの許可が必要です"),
                             Theme::font(TextStyle::body, QFont::DemiBold), Theme::color(Named::orange));
  section_ = form.addSection(header);
  // Index 0 is screen recording and index 1 is accessibility, matching the order of granted in
  // refresh and the header's accessor pairs.
  const QString titles[2] = {QStringLiteral("画面収録"), QStringLiteral("アクセシビリティ")};
  const QString reasons[2] = {QStringLiteral("iPhone に画面を映すため"), QStringLiteral("iPhone から操作するため")};
  for (int i = 0; i < 2; ++i) {
    auto* value = new QWidget;
    auto* line = new QHBoxLayout(value);
    line->setContentsMargins(0, 0, 0, 0);
    checks_[i] = new SymbolView("checkmark.circle.fill", Theme::color(Named::green), 20);
    // The check is only a symbol, so its accessible name carries the permission's title.
    checks_[i]->setAccessibleName(titles[i] + QStringLiteral(": OK"));
    line->addWidget(checks_[i]);
    buttons_[i] = new ProminentButton(QStringLiteral("許可する"));
    // Both buttons reach the same slot; which permission was pressed is not passed along.
    connect(buttons_[i], &QPushButton::clicked, &view, &HostView::requestPermission);
    line->addWidget(buttons_[i]);
    section_->addRow(labelledRow(titleAndReason(titles[i], reasons[i]), value));
  }
  refresh();
}

void PermissionsSection::refresh() {
  const HostWindowModel& m = view_.model();
  const bool granted[2] = {m.screenAllowed(), m.inputAllowed()};
  for (int i = 0; i < 2; ++i) {
    checks_[i]->setVisible(granted[i]);
    buttons_[i]->setVisible(!granted[i]);
  }
  // The section stays visible until both permissions are granted.
  section_->setVisible(!(granted[0] && granted[1]));
}

CodeSection::CodeSection(HostView& view, GroupedForm& form) : QObject(&view), view_(view) {
  section_ = form.addSection(
      QStringLiteral("接続コード"),
      QStringLiteral("同じ Wi-Fi の iPhone / iPad で Lumenhaven を開き、この PC を選んでコードを入れると登録されます。"));
  auto* row = new QWidget;
  auto* line = new QHBoxLayout(row);
  line->setContentsMargins(0, 0, 0, 0);
  // The code is read once here; refresh only switches the copy button's symbol and text.
  code_ = selectableText(spacedCharacters(view.model().code()), monospacedFont(34, QFont::DemiBold));
  line->addWidget(code_, 1, Qt::AlignVCenter);
  copy_ = new SymbolTextButton("doc.on.doc", QStringLiteral("コピー"));
  connect(copy_, &QPushButton::clicked, &view, &HostView::copyCode);
  line->addWidget(copy_, 0, Qt::AlignVCenter);
  section_->addRow(row);
  refresh();
}

void CodeSection::refresh() {
  if (view_.copied())
    copy_->set("checkmark", QStringLiteral("コピーしました"));
  else
    copy_->set("doc.on.doc", QStringLiteral("コピー"));
}

RemoteSection::RemoteSection(HostView& view, GroupedForm& form) : QObject(&view), view_(view) {
  section_ = form.addSection(
      QStringLiteral("外出先から"),
      QStringLiteral("接続コードの代わりに、iPhone の「コードで登録」にこのコードを入れると、外出先からでも登録できます。"));
  auto* label = iconLabel("globe", Theme::color(Named::blue), QStringLiteral("外出先から接続"), QString());
  // The status line is the second TextLine inside the icon label; value() gives nullptr if that
  // label holds fewer than two.
  status_ = label->findChildren<TextLine*>().value(1);
  pill_ = new StatusPill(QString(), QColor());
  section_->addRow(labelledRow(label, pill_));

  error_ = errorLabel(Theme::pixelSize(TextStyle::caption));
  section_->addRow(error_);

  auto* row = new QWidget;
  auto* line = new QHBoxLayout(row);
  line->setContentsMargins(0, 0, 0, 0);
  inviteButton_ = new QPushButton(QStringLiteral("外出先から登録するコードを作る"));
  connect(inviteButton_, &QPushButton::clicked, &view, &HostView::createInvite);
  line->addWidget(inviteButton_, 0, Qt::AlignVCenter);
  line->addStretch(1);
  invite_ = new QWidget;
  auto* lines = new QVBoxLayout(invite_);
  lines->setContentsMargins(0, 0, 0, 0);
  lines->setSpacing(1);
  inviteCode_ = selectableText(QString(), monospacedFont(Theme::pixelSize(TextStyle::title3), QFont::DemiBold));
  inviteCode_->setWordWrap(false);
  inviteCode_->setAlignment(Qt::AlignRight | Qt::AlignVCenter);
  lines->addWidget(inviteCode_, 0, Qt::AlignRight);
  inviteExpiry_ = new TextLine(QString(), Theme::font(TextStyle::caption));
  inviteExpiry_->setTone(TextLine::Tone::secondary);
  inviteExpiry_->setAlignment(Qt::AlignRight | Qt::AlignVCenter);
  lines->addWidget(inviteExpiry_, 0, Qt::AlignRight);
  line->addWidget(invite_, 0, Qt::AlignVCenter);
  section_->addRow(row);

  inviteError_ = errorLabel(Theme::pixelSize(TextStyle::caption));
  section_->addRow(inviteError_);
  refresh();
}

QString RemoteSection::pillText(bool hasRoutes, const std::string& storedURL) {
  // Routes win over the URL: routes with an empty URL still give "使えます"; no routes and an empty
  // URL give "オフ"; no routes and a stored URL give "準備中".
  if (hasRoutes) return QStringLiteral("使えます");
  if (storedURL.empty()) return QStringLiteral("オフ");
  return QStringLiteral("準備中");
}

// Only two colours exist, so "オフ" and "準備中" are both orange.
QColor RemoteSection::pillColor(bool hasRoutes) { return Theme::color(hasRoutes ? Named::green : Named::orange); }

QString RemoteSection::expiryText(double expires) {
  // expires is in seconds since the epoch and is floored to milliseconds, so 1.2345 becomes 1234
  // ms; the time of day is local time.
  QTime time = QDateTime::fromMSecsSinceEpoch(qint64(std::floor(expires * 1000))).time();
  QLocale locale;
  // The C locale's short form carries seconds; hours and minutes are the short form everywhere else.
  QString shown = locale.language() == QLocale::C ? time.toString(QStringLiteral("H:mm"))
                                                  : locale.toString(time, QLocale::ShortFormat);
  return shown + QStringLiteral(" まで・1回だけ");
}

void RemoteSection::refresh() {
  // The remote and remoteControl ports are dereferenced without a check, so they must be set
  // before this section is built.
  const RemoteStatus& remote = *view_.ports().remote;
  const std::string url = view_.ports().remoteControl->serverURL();
  const bool hasRoutes = !remote.routes().empty();
  status_->setText(QString::fromStdString(remote.status()));
  pill_->set(pillText(hasRoutes, url), pillColor(hasRoutes));
  showError(error_, remote.lastError());
  // An invite can only be requested while a server URL is stored.
  inviteButton_->setEnabled(!url.empty());

  // The code goes away at its expiry: a timer brings the next look at it.
  if (expiry_) expiry_->cancel();
  // Cancelling before the reset leaves at most one pending timer per section, so a replaced invite
  // never triggers a stale refresh.
  expiry_.reset();
  auto invite = remote.invite();
  const double now = view_.ports().clock->now();
  // The comparison is strict, so a code expiring exactly now is hidden. For example, with now 100
  // and expires 160, the code is shown and the timer fires after 60 seconds.
  const bool shown = invite && invite->expires > now;
  if (shown) {
    inviteCode_->setText(QString::fromStdString(invite->code));
    inviteExpiry_->setText(expiryText(invite->expires));
    // If the section is destroyed before the timer fires, the guarded pointer is null and the
    // callback does nothing.
    QPointer<RemoteSection> self(this);
    expiry_ = view_.ports().main->after(seconds(invite->expires - now), [self] {
      if (self) self->refresh();
    });
  }
  // When hidden, the labels keep the last code and time but are not seen; the next shown invite
  // overwrites them.
  invite_->setVisible(shown);
  showError(inviteError_, remote.inviteError());
}

}  // namespace LH
