#pragma once
#include <QScrollArea>
#include <QWidget>

class QVBoxLayout;

namespace LH {

// One section of a grouped form: an optional header, its rows on a rounded card (thin lines
// between them) and an optional footer in the secondary colour.
class FormSection : public QWidget {
  Q_OBJECT

 public:
  FormSection(QWidget* header, const QString& footer, QWidget* parent = nullptr);
  void addRow(QWidget* row);
  QWidget* card() const { return card_; }
  // The card's inner margins (12 at the sides, 8 above and below unless set).
  void setCardMargins(const QMargins& margins);

 private:
  QWidget* card_;
  QVBoxLayout* rows_;
};

// The grouped form of the main window: sections stacked in a scrolling page. Its own grey
// background goes away in the rich style (designStyleModifier), so the gradient shows between
// the cards.
class GroupedForm : public QScrollArea {
  Q_OBJECT

 public:
  explicit GroupedForm(QWidget* parent = nullptr);
  FormSection* addSection(const QString& header = {}, const QString& footer = {});
  FormSection* addSection(QWidget* header, const QString& footer = {});

 private:
  QVBoxLayout* sections_;
};

}  // namespace LH
