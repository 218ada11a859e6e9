/*
 * Builds the tray panel's layout once in the constructor, then fills it in refresh. refresh runs
 * on every changed signal of the host, the history and the remote status, and again on each show.
 * The static helpers pillText, remoteText and recentWarning turn those values into the texts
 * refresh sets. applyStyle follows the style setting on its own. The sources are held by reference
 * for the panel's whole life.
 */
#include "app/views/MenuBarPanel.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QVBoxLayout>

#include "app/views/Components.h"
#include "app/views/DesignStyle.h"
#include "app/views/HistoryViews.h"
#include "app/views/Theme.h"
#include "app/views/WindowControls.h"
#include "base/Clock.h"

namespace LH {

using Theme::TextStyle;

MenuBarPanel::MenuBarPanel(const PanelSources& sources, QWidget* parent)
    : QWidget(parent),
      host_(sources.host),
      history_(sources.history),
      remote_(sources.remote),
      style_(sources.style),
      clock_(sources.clock) {
  setFixedWidth(300);
  setFont(Theme::font(TextStyle::body));
  auto* stack = new QVBoxLayout(this);
  stack->setContentsMargins(16, 16, 16, 16);
  stack->setSpacing(12);

  auto* header = new QHBoxLayout;
  header->addWidget(new TextLine(QStringLiteral("Lumenhaven"), Theme::font(TextStyle::headline)), 0, Qt::AlignVCenter);
  header->addStretch(1);
  // Empty text and colour until refresh, at the end of the constructor, sets them.
  pill_ = new StatusPill(QString(), QColor());
  header->addWidget(pill_, 0, Qt::AlignVCenter);
  stack->addLayout(header);

  deviceRows_ = new QWidget(this);
  auto* device = new QVBoxLayout(deviceRows_);
  device->setContentsMargins(0, 0, 0, 0);
  device->setSpacing(2);
  // symbolLabel gives back its text line through deviceName_, which refresh fills with the
  // connected device's name.
  device->addWidget(symbolLabel("iphone", QString(), Theme::font(TextStyle::callout, QFont::Medium), std::nullopt,
                                &deviceName_));
  rates_ = new TextLine(QString(), Theme::font(TextStyle::caption));
  rates_->setTone(TextLine::Tone::secondary);
  device->addWidget(rates_);
  stack->addWidget(deviceRows_);

  auto* code = new QVBoxLayout;
  code->setSpacing(2);
  auto* codeCaption = new TextLine(QStringLiteral("接続コード"), Theme::font(TextStyle::caption));
  codeCaption->setTone(TextLine::Tone::secondary);
  code->addWidget(codeCaption);
  code_ = new QLabel(this);
  code_->setTextFormat(Qt::PlainText);
  code_->setTextInteractionFlags(Qt::TextSelectableByMouse | Qt::TextSelectableByKeyboard);
  code_->setFont(Theme::font(26, QFont::DemiBold));
  // Horizontally Ignored, so the code's own width does not push on the 300-wide layout.
  code_->setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Fixed);
  code->addWidget(code_);
  stack->addLayout(code);

  auto* remoteRow = new QHBoxLayout;
  remoteRow->setSpacing(6);
  remoteDot_ = new Dot(QColor(), 7);
  remoteRow->addWidget(remoteDot_, 0, Qt::AlignVCenter);
  remoteText_ = new TextLine(QString(), Theme::font(TextStyle::caption));
  remoteText_->setTone(TextLine::Tone::secondary);
  remoteRow->addWidget(remoteText_, 1, Qt::AlignVCenter);
  stack->addLayout(remoteRow);

  warningRow_ = symbolLabel("exclamationmark.triangle.fill", QString(), Theme::font(TextStyle::caption),
                            Theme::color(Theme::Named::orange), &warning_, this);
  stack->addWidget(warningRow_);

  stack->addWidget(new Divider(this));

  auto* buttons = new QHBoxLayout;
  open_ = new ProminentButton(QStringLiteral("ウインドウを開く"), this);
  connect(open_, &QPushButton::clicked, this, &MenuBarPanel::openWindowRequested);
  buttons->addWidget(open_);
  buttons->addStretch(1);
  quit_ = new PlainButton(QStringLiteral("終了"), this);
  connect(quit_, &QPushButton::clicked, this, &MenuBarPanel::quitRequested);
  buttons->addWidget(quit_);
  stack->addLayout(buttons);

  connect(&host_, &HostStatus::changed, this, &MenuBarPanel::refresh);
  connect(&history_, &HistorySource::changed, this, &MenuBarPanel::refresh);
  connect(&remote_, &RemoteStatus::changed, this, &MenuBarPanel::refresh);
  connect(&style_, &StyleSetting::changed, this, &MenuBarPanel::applyStyle);
  // Both run once here so the panel is complete before it is first shown.
  applyStyle();
  refresh();
}

QString MenuBarPanel::pillText(const std::optional<std::string>& connectedDevice, bool screenAllowed, bool inputAllowed) {
  // A connected device wins: the pill reads "接続中" even while screen or input permission is
  // missing.
  if (connectedDevice) return QStringLiteral("接続中");
  if (screenAllowed && inputAllowed) return QStringLiteral("待機中");
  return QStringLiteral("許可が必要");
}

QString MenuBarPanel::remoteText(RemoteStatus::State state) {
  switch (state) {
    case RemoteStatus::State::off: return QStringLiteral("オフ");
    case RemoteStatus::State::preparing: return QStringLiteral("準備中");
    case RemoteStatus::State::usable: return QStringLiteral("使えます");
  }
  // Reached only for a state outside the three cases; the text is then empty.
  return {};
}

std::optional<QString> MenuBarPanel::recentWarning(const HistorySource& history, double now) {
  // The walk stops at the first warning entry it meets, so only that entry decides; an older
  // recent warning behind it is never looked at.
  for (size_t i = 0; i < history.count(); ++i) {
    HistoryItem item = history.item(i);
    if (!isWarning(item.kind)) continue;
    // Only the newest such entry counts; one dated in the future is recent.
    if (now - item.date < 86'400) return historyTitleText(item.kind);
    return std::nullopt;
  }
  return std::nullopt;
}

QColor MenuBarPanel::remoteColor() const { return remoteDot_->color(); }

void MenuBarPanel::applyStyle() { designStyleModifier(this, style_.rich()); }

void MenuBarPanel::refresh() {
  const auto device = host_.connectedDevice();
  // pillText and statusColor take the same three values, so the pill's text and colour always
  // match.
  pill_->set(pillText(device, host_.screenAllowed(), host_.inputAllowed()),
             statusColor(device, host_.screenAllowed(), host_.inputAllowed()));
  deviceRows_->setVisible(device.has_value());
  deviceName_->setText(device ? QString::fromStdString(*device) : QString());
  rates_->setText(sendRates(host_.sentFPS(), host_.sentKbps()));
  code_->setText(spacedCharacters(host_.code()));

  const RemoteStatus::State remote = remote_.state();
  // Green only when usable; off and preparing share orange.
  remoteDot_->setColor(Theme::color(remote == RemoteStatus::State::usable ? Theme::Named::green : Theme::Named::orange));
  remoteText_->setText(QStringLiteral("外出先から: ") + remoteText(remote));

  auto warning = recentWarning(history_, clock_.now());
  warningRow_->setVisible(warning.has_value());
  // The entry's title goes inside 「」 in the sentence; with no warning the line is emptied as well
  // as hidden.
  warning_->setText(warning ? QStringLiteral("24時間以内に「") + *warning + QStringLiteral("」がありました") : QString());
  // Rows appear and disappear, so the height is recomputed; the width stays fixed at 300.
  adjustSize();
}

void MenuBarPanel::showEvent(QShowEvent* event) {
  // The 24 hours pass while the panel is closed.
  refresh();
  QWidget::showEvent(event);
}

}  // namespace LH
