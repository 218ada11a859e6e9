#include "app/views/HostView.h"

#include <QClipboard>
#include <QGuiApplication>
#include <QMessageBox>
#include <QPushButton>
#include <QVBoxLayout>

#include "app/views/DesignChooser.h"
#include "app/views/GroupedForm.h"
#include "app/views/HistorySnapshot.h"
#include "app/views/HistoryViews.h"
#include "app/views/SettingsSections.h"
#include "app/views/StatusSections.h"
#include "app/views/Theme.h"
#include "base/MainThread.h"
#include "base/Settings.h"

namespace LH {

using Field = HostWindowModel::Field;

HostView::HostView(Ports ports, QWidget* parent) : QWidget(parent), ports_(std::move(ports)) {
  setFont(Theme::font(Theme::TextStyle::body));
  // Taken once: the field does not follow later changes of the stored value.
  url_ = QString::fromStdString(ports_.remoteControl->serverURL());
  shownHistory_ = std::make_unique<HistorySnapshot>(*ports_.history, *ports_.main, *ports_.clock);

  auto* stack = new QVBoxLayout(this);
  stack->setContentsMargins(0, 0, 0, 0);
  form_ = new GroupedForm(this);
  stack->addWidget(form_);
  storage_ = new StorageSection(*this, *form_);
  status_ = new StatusSection(*this, *form_);
  permissions_ = new PermissionsSection(*this, *form_);
  code_ = new CodeSection(*this, *form_);
  remote_ = new RemoteSection(*this, *form_);
  devices_ = new DevicesSection(*this, *form_);
  history_ = new HistorySection(*this, *form_);
  settings_ = new SettingsSection(*this, *form_);
  advanced_ = new AdvancedSection(*this, *form_);

  // Each change reaches only the rows that show it.
  connect(ports_.model, &HostWindowModel::fieldChanged, this, [this](Field field) {
    if (field == Field::storageNotices) storage_->refresh();
    status_->update(field);
    if (field == Field::screenAllowed || field == Field::inputAllowed) permissions_->refresh();
    devices_->update(field);
    settings_->update(field);
    advanced_->update(field);
  });
  connect(ports_.remote, &RemoteStatus::changed, remote_, &RemoteSection::refresh);
  connect(ports_.style, &StyleSetting::changed, this, [this] {
    applyStyle();
    settings_->refreshStyle();
    presentChooser();
  });
  connect(this, &HostView::stateChanged, this, [this] {
    code_->refresh();
    advanced_->refresh();
  });
  applyStyle();
}

HostView::~HostView() {
  for (auto& reset : copyResets_) reset->cancel();
  // The lists go before the history copy they show.
  delete historySheet_.data();
  delete form_;
}

HistorySource& HostView::shownHistory() const { return *shownHistory_; }

QMessageBox* HostView::confirmation() const { return confirmation_; }
HistoryList* HostView::historySheet() const { return historySheet_; }
DesignChooser* HostView::chooser() const { return chooser_; }

void HostView::applyStyle() { designStyleModifier(this, ports_.style->rich()); }

void HostView::showEvent(QShowEvent* event) {
  QWidget::showEvent(event);
  presentChooser();
}

void HostView::presentChooser() {
  // Up while no style is stored; only a choice ends it.
  if (chooser_ || !isVisible()) return;
  chooser_ = DesignChooser::presentWhileUnchosen(this, *ports_.style);
}

void HostView::setUrl(const QString& url) {
  if (url == url_) return;
  url_ = url;
  emit stateChanged();
}

QMessageBox* HostView::confirm(const QString& title, const QString& action, const QString& message,
                               std::function<void()> onAction, std::function<void()> onClose) {
  auto* box = new QMessageBox(this);
  box->setAttribute(Qt::WA_DeleteOnClose);
  box->setWindowModality(Qt::WindowModal);
  box->setIcon(QMessageBox::NoIcon);
  box->setWindowTitle(title);
  box->setTextFormat(Qt::PlainText);
  box->setText(title);
  if (!message.isEmpty()) box->setInformativeText(message);
  auto* destructive = box->addButton(action, QMessageBox::DestructiveRole);
  auto* cancel = box->addButton(QStringLiteral("キャンセル"), QMessageBox::RejectRole);
  // Escape and Return answer safely: only a deliberate press removes anything.
  box->setEscapeButton(cancel);
  box->setDefaultButton(cancel);
  designStyleModifier(box, ports_.style->rich());
  QPalette red = destructive->palette();
  // Fusion draws a dark button's face lighter than its palette colour, a light one a little darker.
  const QColor button = red.color(QPalette::Button);
  const QColor face = button.lightness() < 128 ? button.lighter(145) : button.darker(110);
  red.setColor(QPalette::ButtonText, Theme::readableRed(face));
  destructive->setPalette(red);
  // Cancel only closes; every way of closing ends the presentation.
  connect(box, &QMessageBox::finished, this, [box, destructive, onAction = std::move(onAction), onClose = std::move(onClose)] {
    if (box->clickedButton() == destructive) onAction();
    onClose();
  });
  confirmation_ = box;
  box->open();
  return box;
}

void HostView::askRemoveAll() {
  if (confirmation_) return;
  confirm(QStringLiteral("登録をすべて解除しますか？"), QStringLiteral("すべて解除"),
          QStringLiteral("解除した iPhone / iPad は、次に接続コードを入れるまで接続できなくなります。"),
          [this] { removeAllDevices(); }, [] {});
}

void HostView::askRemove(const PairedDevice& device) {
  if (confirmation_) return;
  removing_ = device;
  // A name of any length: the question keeps to the window's width.
  const QString name = QFontMetrics(Theme::font(Theme::TextStyle::body, QFont::Bold))
                           .elidedText(QString::fromStdString(device.name), Qt::ElideRight, 320);
  confirm(QStringLiteral("「") + name + QStringLiteral("」の登録を解除しますか？"),
          QStringLiteral("解除"), QStringLiteral("この端末は、次に接続コードを入れるまで接続できなくなります。"),
          [this] { removeDevice(); }, [this] { removing_.reset(); });
}

void HostView::askClearHistory() {
  if (confirmation_) return;
  confirm(QStringLiteral("接続の履歴をすべて消しますか？"), QStringLiteral("消す"), QString(), [this] { clearHistory(); },
          [] {});
}

void HostView::showAllHistory() {
  if (historySheet_) return;
  auto* sheet = new HistoryList(*shownHistory_, ports_.style, this);
  sheet->setAttribute(Qt::WA_DeleteOnClose);
  sheet->setWindowModality(Qt::WindowModal);
  historySheet_ = sheet;
  sheet->open();
}

void HostView::chooseDesign(DesignStyle style) { ports_.style->set(std::string(rawValue(style))); }

void HostView::removeAllDevices() {
  ports_.model->revokeAllDevices();
  // A new lookup key reaches the rendezvous server at the next registration.
  ports_.remoteControl->restart();
}

void HostView::removeDevice() {
  if (removing_) ports_.model->revokeDevice(removing_->id);
  removing_.reset();
}

void HostView::clearHistory() { ports_.clearHistory(); }

void HostView::copyCode() {
  auto* clipboard = QGuiApplication::clipboard();
  clipboard->clear(QClipboard::Clipboard);
  clipboard->setText(QString::fromStdString(ports_.model->code()), QClipboard::Clipboard);
  copied_ = true;
  emit stateChanged();
  // Each press has its own reset; the first to come ends the feedback.
  QPointer<HostView> self(this);
  copyResets_.push_back(ports_.main->after(seconds(1.5), [self] {
    if (!self || !self->copied_) return;
    self->copied_ = false;
    emit self->stateChanged();
  }));
  if (copyResets_.size() > 8) copyResets_.erase(copyResets_.begin());
}

void HostView::requestPermission() {
  // Nothing here to open: looking again at once shows a grant made meanwhile, and the log
  // says why a permission is still missing.
  ports_.model->probePermissions();
}

void HostView::createInvite() { ports_.remoteControl->createInvite(); }

void HostView::saveServerURL() {
  ports_.remoteControl->setServer(url_.toStdString());
  advanced_->refresh();
  remote_->refresh();
}

}  // namespace LH
