/*
 * Reads and writes the CLIPBOARD selection through QClipboard, counting each dataChanged signal as
 * the change count that changeCount reports.
 */
#include "app/QtPasteboard.h"

#include <QClipboard>
#include <QGuiApplication>
#include <QMimeData>

namespace LH {

QtPasteboard::QtPasteboard() {
  connect(QGuiApplication::clipboard(), &QClipboard::dataChanged, this, [this] { ++count_; });
}

std::optional<std::string> QtPasteboard::text() {
  const QMimeData* data = QGuiApplication::clipboard()->mimeData(QClipboard::Clipboard);
  if (!data || !data->hasText()) return std::nullopt;
  return data->text().toStdString();
}

void QtPasteboard::setText(const std::string& text) {
  auto* clipboard = QGuiApplication::clipboard();
  clipboard->clear(QClipboard::Clipboard);
  clipboard->setText(QString::fromStdString(text), QClipboard::Clipboard);
}

}  // namespace LH
