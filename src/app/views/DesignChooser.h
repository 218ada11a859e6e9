#pragma once
#include <QAbstractButton>
#include <QDialog>

#include "app/views/DesignStyle.h"

namespace LH {

// One style as a clickable card: a small preview, the title and a two-line description.
// A click anywhere on it chooses the style.
class DesignCard : public QAbstractButton {
  Q_OBJECT

 public:
  explicit DesignCard(DesignStyle style, QWidget* parent = nullptr);
  DesignStyle style() const { return style_; }
  QWidget* preview() const { return preview_; }
  QWidget* title() const { return title_; }
  QWidget* description() const { return description_; }
  QSize sizeHint() const override;
  // The two lines under the title: the normal style promises to follow the desktop's light and
  // dark setting only where the desktop tells it.
  static QStringList descriptionText(DesignStyle style, bool followsDesktop);

 protected:
  void paintEvent(QPaintEvent*) override;
  void focusInEvent(QFocusEvent* event) override;

 private:
  void describe();

  DesignStyle style_;
  bool keyboardFocus_ = false;
  QWidget* preview_;
  QWidget* title_;
  QWidget* description_;
};

// The first question on a fresh installation: which look. Reports the choice through chosen();
// it does not close itself: Escape and the window's close do nothing, so it goes away only when
// the presenter sees a stored style.
class DesignChooser : public QDialog {
  Q_OBJECT

 public:
  explicit DesignChooser(QWidget* parent = nullptr);
  DesignCard* card(DesignStyle style) const { return style == DesignStyle::rich ? rich_ : normal_; }

  // Shows the chooser window-modal over `window` while "designStyle" is empty, stores the choice
  // and closes once a style is stored. Returns the chooser, or nothing when a style is stored.
  static DesignChooser* presentWhileUnchosen(QWidget* window, StyleSetting& style);

 public slots:
  void reject() override {}

 signals:
  void chosen(LH::DesignStyle style);

 protected:
  void closeEvent(QCloseEvent* event) override;

 private:
  DesignCard* normal_;
  DesignCard* rich_;
};

}  // namespace LH
