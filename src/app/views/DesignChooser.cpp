/*
 * Builds the dialog that asks for the normal or the rich design. Each card is a button holding a
 * painted preview, a title and two description lines; clicking a card only emits chosen with its
 * style. presentWhileUnchosen shows the dialog only while the stored style is empty and writes the
 * chosen value into the StyleSetting. The dialog closes once that setting reports a non-empty
 * value, after setting lhChosen so closeEvent lets it go. SheetPlacer keeps the dialog centred on
 * its window's frame while either one moves or resizes.
 */
#include "app/views/DesignChooser.h"

#include <QCloseEvent>
#include <QFocusEvent>
#include <QHBoxLayout>
#include <QPainter>
#include <QPainterPath>
#include <QVBoxLayout>

#include "app/views/Components.h"
#include "app/views/DesktopScheme.h"
#include "app/views/Theme.h"

namespace LH {

namespace {

using Theme::TextStyle;

// The preview: a rounded card in the style's background with three sample rows.
class DesignPreview : public QWidget {
 public:
  // Transparent to the mouse, so clicks on the preview reach the card button underneath.
  DesignPreview(DesignStyle style, QWidget* parent) : QWidget(parent), style_(style) {
    setFixedSize(190, 120);
    setAttribute(Qt::WA_TransparentForMouseEvents);
  }

 protected:
  void paintEvent(QPaintEvent*) override {
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    QRectF bounds = QRectF(rect());
    QPainterPath shape;
    shape.addRoundedRect(bounds, 14, 14);
    // Rich uses the theme's background fill and gold squares; normal uses the palette's window
    // colour and blue.
    const bool rich = style_ == DesignStyle::rich;
    if (rich)
      painter.fillPath(shape, themeBackground(bounds));
    else
      painter.fillPath(shape, palette().color(QPalette::Window));
    QColor square = rich ? themeGold() : Theme::color(Theme::Named::blue);
    QColor bar = rich ? QColor(255, 255, 255) : palette().color(QPalette::WindowText);
    bar.setAlphaF(rich ? 0.7f : 0.6f);
    for (int i = 0; i < 3; ++i) {
      // Sixteen-pixel rows 6 px apart: tops at 14, 36 and 58.
      double top = 14 + i * (16 + 6);
      QPainterPath swatch;
      swatch.addRoundedRect(QRectF(14, top, 16, 16), 4, 4);
      painter.fillPath(swatch, square);
      QPainterPath capsule;
      // A 5 px bar centred on the 16 px swatch (top + 5.5), starting after the swatch and gap at x
      // = 36.
      capsule.addRoundedRect(QRectF(14 + 16 + 6, top + 5.5, 70, 5), 2.5, 2.5);
      painter.fillPath(capsule, bar);
    }
    // The border lies inside the rounded edge.
    QPainterPath inner;
    // Radius 13.5: the card's 14 less the half-pixel inset, so the line follows the fill's edge.
    inner.addRoundedRect(bounds.adjusted(0.5, 0.5, -0.5, -0.5), 13.5, 13.5);
    painter.setPen(QPen(separatorColor(palette()), 1));
    painter.drawPath(inner);
  }

 private:
  DesignStyle style_;
};

// Labels let the mouse through, so a click anywhere on the card presses the button.
TextLine* passive(TextLine* line) {
  line->setAttribute(Qt::WA_TransparentForMouseEvents);
  return line;
}

}  // namespace

DesignCard::DesignCard(DesignStyle style, QWidget* parent) : QAbstractButton(parent), style_(style) {
  setCursor(Qt::PointingHandCursor);
  setFocusPolicy(Qt::StrongFocus);
  const bool rich = style == DesignStyle::rich;
  // The button's text doubles as the visible title below.
  setText(rich ? QStringLiteral("リッチカラー") : QStringLiteral("ノーマル"));
  auto* stack = new QVBoxLayout(this);
  stack->setContentsMargins(0, 0, 0, 0);
  stack->setSpacing(10);
  preview_ = new DesignPreview(style, this);
  stack->addWidget(preview_, 0, Qt::AlignHCenter);
  auto* title = passive(new TextLine(text(), Theme::font(TextStyle::headline)));
  title->setAlignment(Qt::AlignCenter);
  title_ = title;
  stack->addWidget(title);
  description_ = new QWidget(this);
  description_->setAttribute(Qt::WA_TransparentForMouseEvents);
  auto* lines = new QVBoxLayout(description_);
  lines->setContentsMargins(0, 0, 0, 0);
  lines->setSpacing(0);
  for (int i = 0; i < 2; ++i) {
    auto* line = passive(new TextLine(QString(), Theme::font(TextStyle::caption)));
    line->setTone(TextLine::Tone::secondary);
    line->setAlignment(Qt::AlignCenter);
    lines->addWidget(line);
  }
  // Fills the two description lines at once, before any scheme change arrives.
  describe();
  // Only the normal card listens, since the rich description never depends on the desktop scheme.
  if (!rich) connect(&DesktopScheme::shared(), &DesktopScheme::changed, this, &DesignCard::describe);
  stack->addWidget(description_);
}

QStringList DesignCard::descriptionText(DesignStyle style, bool followsDesktop) {
  // The rich text ignores followsDesktop.
  if (style == DesignStyle::rich) return {QStringLiteral("夜空の紺に"), QStringLiteral("シャンパンゴールド")};
  // Only a desktop that tells its light or dark setting can be followed.
  if (followsDesktop) return {QStringLiteral("デスクトップの設定に合わせて"), QStringLiteral("昼と夜で切り替わる")};
  return {QStringLiteral("見慣れた標準の色で"), QStringLiteral("すっきり見やすい")};
}

void DesignCard::describe() {
  const QStringList text = descriptionText(style_, DesktopScheme::shared().known());
  // The two TextLines made in the constructor, in order; the loop stops at the shorter of the two
  // lists.
  const auto lines = description_->findChildren<TextLine*>(Qt::FindDirectChildrenOnly);
  for (int i = 0; i < lines.size() && i < text.size(); ++i) lines[i]->setText(text[i]);
}

// The card's size is that of its stacked preview, title and description.
QSize DesignCard::sizeHint() const { return layout()->sizeHint(); }

void DesignCard::focusInEvent(QFocusEvent* event) {
  // Recomputed on every focus-in: only Tab or Backtab counts, so focus taken by a click draws no
  // ring.
  keyboardFocus_ = event->reason() == Qt::TabFocusReason || event->reason() == Qt::BacktabFocusReason;
  QAbstractButton::focusInEvent(event);
}

void DesignCard::paintEvent(QPaintEvent*) {
  // Plain style: no chrome of its own; a focus ring once the keyboard moved there.
  if (!hasFocus() || !keyboardFocus_) return;
  QPainter painter(this);
  painter.setRenderHint(QPainter::Antialiasing);
  painter.setPen(QPen(palette().color(QPalette::Highlight), 2));
  // One pixel outside the preview, radius 15 to follow its 14 px corners.
  QRectF ring = QRectF(preview_->geometry()).adjusted(-1, -1, 1, 1);
  painter.drawRoundedRect(ring, 15, 15);
}

DesignChooser::DesignChooser(QWidget* parent) : QDialog(parent) {
  setFont(Theme::font(TextStyle::body));
  setWindowTitle(QStringLiteral("デザインを選んでください"));
  auto* stack = new QVBoxLayout(this);
  stack->setContentsMargins(28, 28, 28, 28);
  stack->setSpacing(18);
  // SetFixedSize makes the dialog exactly as big as its content and not resizable.
  stack->setSizeConstraint(QLayout::SetFixedSize);
  auto* title = new TextLine(QStringLiteral("デザインを選んでください"), Theme::font(TextStyle::title2, QFont::Bold));
  title->setAlignment(Qt::AlignCenter);
  stack->addWidget(title, 0, Qt::AlignHCenter);
  auto* line = new TextLine(QStringLiteral("あとから設定でいつでも変えられます"));
  line->setTone(TextLine::Tone::secondary);
  line->setAlignment(Qt::AlignCenter);
  stack->addWidget(line, 0, Qt::AlignHCenter);
  auto* cards = new QHBoxLayout;
  cards->setSpacing(16);
  normal_ = new DesignCard(DesignStyle::normal, this);
  rich_ = new DesignCard(DesignStyle::rich, this);
  for (DesignCard* card : {normal_, rich_}) {
    cards->addWidget(card);
    // Emitting does not close the dialog; closing waits for the stored setting.
    connect(card, &QAbstractButton::clicked, this, [this, card] { emit chosen(card->style()); });
  }
  stack->addLayout(cards);
}

// A hidden chooser closes normally; while visible, only the lhChosen property lets a close
// through.
void DesignChooser::closeEvent(QCloseEvent* event) {
  // Only a stored choice ends the chooser (the presenter hides it then).
  if (isVisible() && !property("lhChosen").toBool()) event->ignore();
}

namespace {

// Keeps a sheet centred on its window, also when the window manager places or the user moves
// the window after the sheet came up: a sheet belongs to its window.
class SheetPlacer : public QObject {
 public:
  // Parented to the sheet so the placer is deleted with it; it filters both widgets' events.
  SheetPlacer(QWidget* sheet, QWidget* window) : QObject(sheet), sheet_(sheet), window_(window) {
    window_->installEventFilter(this);
    sheet_->installEventFilter(this);
  }
  void place() {
    QRect frame = window_->frameGeometry();
    // Before the sheet is shown its frame is not known, so its size hint stands in.
    QSize size = sheet_->isVisible() ? sheet_->frameGeometry().size() : sheet_->sizeHint();
    // Centre on the frame: a frame centred at (600, 400) and a 500 × 300 sheet give (350, 250).
    sheet_->move(frame.center() - QPoint(size.width() / 2, size.height() / 2));
  }

 protected:
  bool eventFilter(QObject* watched, QEvent* event) override {
    const auto type = event->type();
    if ((watched == window_ && (type == QEvent::Move || type == QEvent::Resize)) ||
        (watched == sheet_ && (type == QEvent::Show || type == QEvent::Resize)))
      place();
    // Returning false lets every event continue to its widget.
    return false;
  }

 private:
  QWidget* sheet_;
  QWidget* window_;
};

}  // namespace

DesignChooser* DesignChooser::presentWhileUnchosen(QWidget* window, StyleSetting& style) {
  // A style already stored means nothing is shown and nullptr is returned.
  if (!style.raw().empty()) return nullptr;
  auto* chooser = new DesignChooser(window);
  // Deleted on close, which also ends its connections and the placer it owns.
  chooser->setAttribute(Qt::WA_DeleteOnClose);
  // Window-modal: only its own window is blocked.
  chooser->setWindowModality(Qt::WindowModal);
  // Choosing stores the style's raw value; the close follows from the setting's changed signal.
  connect(chooser, &DesignChooser::chosen, chooser,
          [&style](DesignStyle chosen) { style.set(std::string(rawValue(chosen))); });
  auto follow = [chooser, &style] {
    // A change that leaves the setting empty keeps the chooser open.
    if (style.raw().empty()) return;
    // Set before close() so closeEvent accepts the close.
    chooser->setProperty("lhChosen", true);
    chooser->close();
  };
  // The chooser is the context object, so this connection goes away when the chooser is deleted.
  connect(&style, &StyleSetting::changed, chooser, follow);
  // A window of its own takes no palette from the view: the normal look, as the desktop has it.
  designStyleModifier(chooser, false);
  (new SheetPlacer(chooser, window->window()))->place();
  // Already placed by SheetPlacer before it is shown; the Show event places it again with its real
  // size.
  chooser->show();
  // The window is the parent, and the chooser deletes itself when it closes.
  return chooser;
}

}  // namespace LH
