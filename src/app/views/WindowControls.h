#pragma once
#include <QPushButton>
#include <QString>
#include <QToolButton>
#include <QWidget>

#include <string>
#include <string_view>

#include "app/views/Theme.h"

class QLabel;

namespace LH {

class TextLine;

// A button drawn as a link: its text in the accent colour, no chrome.
class LinkButton : public QPushButton {
  Q_OBJECT

 public:
  explicit LinkButton(const QString& text, QFont font = Theme::font(Theme::TextStyle::body), QWidget* parent = nullptr);
  QSize sizeHint() const override;
  QSize minimumSizeHint() const override { return sizeHint(); }

 protected:
  void paintEvent(QPaintEvent*) override;
};

// A bordered button with a symbol before its text. The symbol is drawn in the text colour.
class SymbolTextButton : public QPushButton {
  Q_OBJECT

 public:
  SymbolTextButton(std::string symbol, const QString& text, QWidget* parent = nullptr);
  void set(std::string symbol, const QString& text);
  const std::string& symbol() const { return symbol_; }
  QSize sizeHint() const override;
  QSize minimumSizeHint() const override { return sizeHint(); }

 protected:
  void paintEvent(QPaintEvent*) override;

 private:
  std::string symbol_;
};

// A borderless button that shows only a symbol (its accessible name says what it does).
class SymbolButton : public QToolButton {
  Q_OBJECT

 public:
  SymbolButton(std::string_view symbol, double pixelSize, QWidget* parent = nullptr);
};

// A row of a form: a label at the leading edge and a value at the trailing edge.
QWidget* labelledRow(QWidget* label, QWidget* value, QWidget* parent = nullptr);
QWidget* labelledRow(const QString& label, QWidget* value, QWidget* parent = nullptr);

// Selectable plain text that may wrap only at blanks.
QLabel* selectableText(const QString& text, const QFont& font, QWidget* parent = nullptr);

// Lets Tab reach a selectable label and select its whole text when it does (Ctrl+C copies it).
void keyboardCopyable(QLabel* label);

// Half-width digits of equal advance, for rates, codes and the fingerprint.
QFont monospacedFont(double pixelSize, QFont::Weight weight = QFont::Normal);

// The user-perceived characters of a text with one blank between each two: a decomposed accent
// or an emoji with its skin tone stays one character.
QString spacedCharacters(const std::string& text);

}  // namespace LH
