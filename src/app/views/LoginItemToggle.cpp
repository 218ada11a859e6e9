/*
 * Builds the settings row that turns starting at login on or off, and keeps its switch, orange
 * hint and red error line in step with the LoginItem. The constructor reads the item's status
 * once. After that, only a click goes through setLoginEnabled, which registers or unregisters,
 * keeps any failure text and reads the status again. It then calls refresh, the one place the
 * widgets are set from on_, error_ and the item.
 */
#include "app/views/LoginItemToggle.h"

#include <QHBoxLayout>
#include <QVBoxLayout>

#include "app/views/Components.h"
#include "app/views/Theme.h"

namespace LH {

using Theme::TextStyle;

LoginItemToggle::LoginItemToggle(LoginItem& item, QWidget* parent)
    : QWidget(parent), item_(item), on_(item_.status() == LoginItem::Status::enabled) {
  auto* row = new QHBoxLayout(this);
  row->setContentsMargins(0, 0, 0, 0);
  auto* lines = new QVBoxLayout;
  lines->setSpacing(2);
  lines->addWidget(new TextLine(QStringLiteral("ログインしたら自動で起動する")));
  hint_ = new TextLine(QStringLiteral("システム設定の「ログイン項目」で Lumenhaven Host を許可してください"),
                       Theme::font(TextStyle::caption));
  hint_->setTone(TextLine::Tone::fixed, Theme::color(Theme::Named::orange));
  lines->addWidget(hint_);
  errorLine_ = new TextLine(QString(), Theme::font(TextStyle::caption));
  errorLine_->setTone(TextLine::Tone::fixed, Theme::color(Theme::Named::red));
  lines->addWidget(errorLine_);
  row->addLayout(lines, 1);
  switch_ = new ToggleSwitch(this);
  switch_->setAccessibleName(QStringLiteral("ログインしたら自動で起動する"));
  row->addWidget(switch_, 0, Qt::AlignVCenter);
  // The switch does not move by itself: the change decides where it stands.
  connect(switch_, &QAbstractButton::clicked, this, [this](bool checked) { setLoginEnabled(checked); });
  refresh();
}

void LoginItemToggle::setLoginEnabled(bool enabled) {
  auto failure = enabled ? item_.registerItem() : item_.unregisterItem();
  if (failure)
    error_ = QStringLiteral("設定できませんでした: ") + QString::fromStdString(*failure);
  else
    error_.reset();
  // Taken from the item, not from `enabled`, so after a failed registration the switch falls back
  // to off.
  on_ = item_.status() == LoginItem::Status::enabled;
  refresh();
}

void LoginItemToggle::refresh() {
  switch_->setChecked(on_);
  // The status is asked afresh here, so the hint shows only while the item reports
  // requiresApproval.
  hint_->setVisible(item_.status() == LoginItem::Status::requiresApproval);
  errorLine_->setVisible(error_.has_value());
  errorLine_->setText(error_.value_or(QString()));
}

}  // namespace LH
