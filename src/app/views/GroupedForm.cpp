/*
 * Builds the grouped form: a scroll area whose page stacks FormSection widgets, each made of an
 * optional header, a FormCard holding the rows and an optional footer caption. GroupedForm keeps a
 * stretch as the last item of its page layout, and addSection inserts each new section just before
 * it, so sections stay packed at the top in the order they were added. FormCard paints its own
 * rounded background and a one-pixel line above each visible row after the first, placed in the
 * middle of the row layout's spacing.
 */
#include "app/views/GroupedForm.h"

#include <QLabel>
#include <QPainter>
#include <QPainterPath>
#include <QVBoxLayout>

#include "app/views/Components.h"
#include "app/views/Theme.h"

namespace LH {

namespace {

using Theme::TextStyle;

// paintEvent reads layout() and uses it directly, so a card needs its layout before it is first
// painted; FormSection gives every card one in its constructor.
class FormCard : public QWidget {
 public:
  using QWidget::QWidget;

 protected:
  void paintEvent(QPaintEvent*) override {
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    QPainterPath shape;
    shape.addRoundedRect(QRectF(rect()), 10, 10);
    painter.fillPath(shape, palette().color(QPalette::Base));
    // Lines between rows, inset like the rows' text.
    const auto* stack = layout();
    // Starting at 1 puts no line above the first row, and hidden rows are skipped so they get no
    // line of their own.
    for (int i = 1; i < stack->count(); ++i) {
      QWidget* row = stack->itemAt(i)->widget();
      if (!row || !row->isVisible()) continue;
      // With the spacing of 16 that FormSection sets, a row whose top is at 40 gets its line at y
      // = 40 - 8 - 1 = 31, midway in the gap above it.
      int y = row->geometry().top() - stack->spacing() / 2 - 1;
      painter.fillRect(QRect(12, y, width() - 12, 1), separatorColor(palette()));
    }
  }
};

QLabel* secondaryLabel(const QString& text, QWidget* parent) {
  auto* label = new QLabel(text, parent);
  label->setTextFormat(Qt::PlainText);
  label->setWordWrap(true);
  label->setFont(Theme::font(TextStyle::caption));
  // The placeholder-text role gives the footer the palette's secondary colour.
  label->setForegroundRole(QPalette::PlaceholderText);
  return label;
}

}  // namespace

FormSection::FormSection(QWidget* header, const QString& footer, QWidget* parent) : QWidget(parent) {
  auto* stack = new QVBoxLayout(this);
  stack->setContentsMargins(0, 0, 0, 0);
  stack->setSpacing(6);
  if (header) {
    header->setParent(this);
    stack->addWidget(header);
  }
  // The card is added after the header, so it always sits below it.
  card_ = new FormCard(this);
  rows_ = new QVBoxLayout(card_);
  rows_->setContentsMargins(12, 8, 12, 8);
  rows_->setSpacing(16);
  stack->addWidget(card_);
  // An empty footer adds no label, so no spacing is added below the card either.
  if (!footer.isEmpty()) stack->addWidget(secondaryLabel(footer, this));
}

void FormSection::setCardMargins(const QMargins& margins) { rows_->setContentsMargins(margins); }

void FormSection::addRow(QWidget* row) {
  row->setParent(card_);
  rows_->addWidget(row);
}

GroupedForm::GroupedForm(QWidget* parent) : QScrollArea(parent) {
  setFrameShape(QFrame::NoFrame);
  setWidgetResizable(true);
  // The keyboard goes from control to control (the page follows it), not to the page itself.
  setFocusPolicy(Qt::NoFocus);
  setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
  auto* page = new QWidget;
  page->setBackgroundRole(QPalette::Window);
  sections_ = new QVBoxLayout(page);
  sections_->setContentsMargins(20, 20, 20, 20);
  sections_->setSpacing(20);
  // The stretch stays last: leftover height gathers below the sections instead of spreading
  // between them.
  sections_->addStretch(1);
  setWidget(page);
  viewport()->setBackgroundRole(QPalette::Window);
}

FormSection* GroupedForm::addSection(const QString& header, const QString& footer) {
  // An empty header string gives no header widget, and FormSection then adds none.
  QWidget* title = nullptr;
  if (!header.isEmpty()) {
    auto* line = new TextLine(header, Theme::font(TextStyle::body, QFont::DemiBold));
    line->setTone(TextLine::Tone::secondary);
    title = line;
  }
  return addSection(title, footer);
}

FormSection* GroupedForm::addSection(QWidget* header, const QString& footer) {
  // The section is parented to the page, the scroll area's widget, where the sections_ layout
  // lives.
  auto* section = new FormSection(header, footer, widget());
  // count() - 1 is the stretch's index; with two sections already present, count is 3 and the new
  // section goes in at 2, just above the stretch.
  sections_->insertWidget(sections_->count() - 1, section);
  return section;
}

}  // namespace LH
