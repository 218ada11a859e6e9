/*
 * Provides small widgets and helpers shared by the windows: a button drawn as a link, buttons that
 * draw an icon-font symbol, form rows, selectable labels, a monospaced font and character spacing.
 * Both symbol buttons get their glyph from Symbols::text, so an unknown name or a missing font
 * shows no symbol. SymbolTextButton still reserves that symbol's space. keyboardCopyable works on
 * a label made by selectableText: it adds a focus filter that selects the label's whole text when
 * the keyboard reaches it.
 */
#include "app/views/WindowControls.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QFocusEvent>
#include <QPainter>
#include <QStyleOptionButton>
#include <QStylePainter>

#include "app/views/Components.h"
#include "app/views/Symbols.h"
#include "base/Unicode.h"

namespace LH {

LinkButton::LinkButton(const QString& text, QFont font, QWidget* parent) : QPushButton(text, parent) {
  setFont(font);
  setFlat(true);
  setCursor(Qt::PointingHandCursor);
  setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
}

QSize LinkButton::sizeHint() const {
  QFontMetrics m = fontMetrics();
  // The text advance plus 2 px on each side and 1 px above and below. Because minimumSizeHint
  // returns the same value and the size policy is Fixed, the button keeps exactly this size.
  return {m.horizontalAdvance(text()) + 4, m.height() + 2};
}

void LinkButton::paintEvent(QPaintEvent*) {
  QPainter painter(this);
  // Always the Active link colour; the disabled and pressed states change only its alpha, to 0.4
  // and 0.6. Pressed wins when both apply.
  QColor ink = palette().color(QPalette::Active, QPalette::Link);
  if (!isEnabled()) ink.setAlphaF(0.4f);
  if (isDown()) ink.setAlphaF(0.6f);
  painter.setPen(ink);
  painter.setFont(font());
  painter.drawText(rect(), Qt::AlignCenter | Qt::TextSingleLine, text());
  // The whole drawing is done here, so focus is shown by hand as a dotted rectangle just inside
  // the bounds.
  if (hasFocus()) {
    painter.setPen(QPen(ink, 1, Qt::DotLine));
    painter.drawRect(rect().adjusted(0, 0, -1, -1));
  }
}

SymbolTextButton::SymbolTextButton(std::string symbol, const QString& text, QWidget* parent)
    : QPushButton(text, parent), symbol_(std::move(symbol)) {
  setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
}

void SymbolTextButton::set(std::string symbol, const QString& text) {
  // Unchanged content returns early and spares a relayout and repaint.
  if (symbol == symbol_ && text == this->text()) return;
  symbol_ = std::move(symbol);
  setText(text);
  // The size hint depends on the text, so the layout must ask for it again.
  updateGeometry();
  update();
}

QSize SymbolTextButton::sizeHint() const {
  QFontMetrics m = fontMetrics();
  int glyph = m.height();
  // The width is a 12 px margin, a square glyph cell of line height, a 4 px gap, the text and
  // another 12 px margin. The height is at least 26 px. A 16 px line and 60 px of text give 104 by
  // 26.
  return {12 + glyph + 4 + m.horizontalAdvance(text()) + 12, std::max(26, m.height() + 10)};
}

void SymbolTextButton::paintEvent(QPaintEvent*) {
  // The bevel of an ordinary button, then the symbol and the text over it.
  QStylePainter painter(this);
  QStyleOptionButton option;
  initStyleOption(&option);
  // The text is cleared so the style draws only the bevel; the text is then painted by hand after
  // the symbol.
  option.text.clear();
  painter.drawControl(QStyle::CE_PushButtonBevel, option);
  QFontMetrics m = fontMetrics();
  const int glyph = m.height();
  QColor ink = palette().color(isEnabled() ? QPalette::Active : QPalette::Disabled, QPalette::ButtonText);
  painter.setPen(ink);
  QString symbolText = Symbols::text(symbol_);
  int x = 12;
  if (!symbolText.isEmpty()) {
    // Slightly under the line height, so the glyph fits inside its square cell.
    painter.setFont(Symbols::font(glyph * 0.95));
    painter.drawText(QRect(x, 0, glyph, height()), Qt::AlignCenter, symbolText);
  }
  // The x position advances even when the symbol is empty, so the text sits in the same place with
  // or without the icon font.
  x += glyph + 4;
  painter.setFont(font());
  painter.drawText(QRect(x, 0, width() - x - 8, height()), Qt::AlignLeft | Qt::AlignVCenter | Qt::TextSingleLine,
                   text());
}

SymbolButton::SymbolButton(std::string_view symbol, double pixelSize, QWidget* parent) : QToolButton(parent) {
  setAutoRaise(true);
  setCursor(Qt::PointingHandCursor);
  setFont(Symbols::font(pixelSize));
  // Empty when the symbol is unknown or the font is missing, which leaves the button blank.
  setText(Symbols::text(symbol));
  setToolButtonStyle(Qt::ToolButtonTextOnly);
}

QWidget* labelledRow(QWidget* label, QWidget* value, QWidget* parent) {
  auto* row = new QWidget(parent);
  auto* line = new QHBoxLayout(row);
  line->setContentsMargins(0, 0, 0, 0);
  line->setSpacing(8);
  // The label takes a stretch of 1 and absorbs the spare width; the value keeps its own size at
  // the trailing edge.
  line->addWidget(label, 1, Qt::AlignVCenter);
  line->addWidget(value, 0, Qt::AlignVCenter | Qt::AlignRight);
  return row;
}

QWidget* labelledRow(const QString& label, QWidget* value, QWidget* parent) {
  return labelledRow(new TextLine(label), value, parent);
}

QLabel* selectableText(const QString& text, const QFont& font, QWidget* parent) {
  auto* label = new QLabel(text, parent);
  // Plain text, so markup characters in the text are shown as typed.
  label->setTextFormat(Qt::PlainText);
  label->setFont(font);
  label->setWordWrap(true);
  label->setTextInteractionFlags(Qt::TextSelectableByMouse | Qt::TextSelectableByKeyboard);
  label->setCursor(Qt::IBeamCursor);
  return label;
}

namespace {

class SelectOnTab : public QObject {
 public:
  using QObject::QObject;

 protected:
  bool eventFilter(QObject* watched, QEvent* event) override {
    if (event->type() == QEvent::FocusIn) {
      auto reason = static_cast<QFocusEvent*>(event)->reason();
      // Only keyboard focus selects everything; a mouse click keeps the selection the user makes.
      if (reason == Qt::TabFocusReason || reason == Qt::BacktabFocusReason || reason == Qt::ShortcutFocusReason) {
        // The filter is installed only by keyboardCopyable, on a QLabel, so this cast holds.
        auto* label = static_cast<QLabel*>(watched);
        label->setSelection(0, int(label->text().size()));
      }
    }
    return false;
  }
};

}  // namespace

void keyboardCopyable(QLabel* label) {
  label->setFocusPolicy(Qt::StrongFocus);
  // The filter is parented to the label and is deleted with it.
  label->installEventFilter(new SelectOnTab(label));
}

QFont monospacedFont(double pixelSize, QFont::Weight weight) {
  QFont f = Theme::font(pixelSize, weight);
  // The CJK family's own monospaced cut: Japanese forms stay, digits line up.
  f.setFamilies({QStringLiteral("Noto Sans Mono CJK JP"), QString::fromUtf8(Theme::textFamily)});
  return f;
}

QString spacedCharacters(const std::string& text) {
  QString spaced;
  for (const std::string& character : Unicode::graphemes(text)) {
    // A blank goes only between two characters: "ab" gives "a b", one character gives itself, and
    // an empty text gives an empty string.
    if (!spaced.isEmpty()) spaced += u' ';
    spaced += QString::fromStdString(character);
  }
  return spaced;
}

}  // namespace LH
