/*
 * Defines the colours, fonts and palettes of the views and switches a widget tree between the
 * normal and the rich style. installViewStyle sets the application style, the default font and a
 * Return-key filter once. designStyleModifier then stores the rich flag as a dynamic property on a
 * root and gives that root one BackgroundPainter. That painter paints the gradient while the flag
 * is set and reapplies the normal palette when the desktop scheme changes. contrast and
 * readableRed compute the relative-luminance contrast ratio that keeps red text legible on a given
 * background.
 */
#include "app/views/Theme.h"

#include <QAbstractButton>
#include <QAbstractScrollArea>
#include <QApplication>
#include <QEvent>
#include <QKeyEvent>
#include <QPointer>
#include <QPushButton>
#include <QPainter>
#include <QScrollArea>
#include <QWidget>

#include <cmath>

#include "app/views/DesktopScheme.h"

namespace LH {

const QColor& themeChampagne() {
  static const QColor color = QColor::fromRgbF(0.91f, 0.81f, 0.62f);
  return color;
}

const QColor& themeGold() {
  static const QColor color = QColor::fromRgbF(0.79f, 0.66f, 0.42f);
  return color;
}

QRadialGradient themeBackground(const QRectF& bounds) {
  static const QGradientStops stops = {
      {0.0, QColor::fromRgbF(0.16f, 0.14f, 0.24f)},
      {0.5, QColor::fromRgbF(0.07f, 0.07f, 0.11f)},
      {1.0, QColor::fromRgbF(0.05f, 0.05f, 0.08f)},
  };
  // The centre sits on the top edge at 80 % of the width: bounds (0, 0, 1000, 600) give (800, 0).
  // The radius stays 800 whatever the size, and PadSpread fills everything past it with the last
  // stop.
  QPointF centre(bounds.left() + 0.8 * bounds.width(), bounds.top());
  QRadialGradient gradient(centre, 800.0);
  gradient.setStops(stops);
  gradient.setSpread(QGradient::PadSpread);
  return gradient;
}

namespace Theme {

QColor color(Named named) {
  switch (named) {
    case Named::green: return QColor(52, 199, 89);
    case Named::blue: return QColor(0, 122, 255);
    case Named::orange: return QColor(255, 149, 0);
    case Named::red: return QColor(255, 59, 48);
    case Named::pink: return QColor(255, 45, 85);
    case Named::gray: return QColor(142, 142, 147);
    case Named::white: return QColor(255, 255, 255);
  }
  // Reached only for a value outside the enum, and gives an invalid QColor.
  return {};
}

QColor secondary(const QPalette& palette) {
  QColor c = palette.color(QPalette::WindowText);
  // Window text lighter than mid-grey, as on a dark palette, is kept slightly stronger: 0.55
  // against 0.5.
  c.setAlphaF(c.lightness() > 128 ? 0.55f : 0.5f);
  return c;
}

namespace {
double luminance(const QColor& c) {
  // The sRGB linearisation of a 0..1 channel from the WCAG relative-luminance formula: 0.5 gives
  // about 0.214, and values at or below 0.04045 are simply scaled.
  auto channel = [](double v) { return v <= 0.04045 ? v / 12.92 : std::pow((v + 0.055) / 1.055, 2.4); };
  return 0.2126 * channel(c.redF()) + 0.7152 * channel(c.greenF()) + 0.0722 * channel(c.blueF());
}
}  // namespace

double contrast(const QColor& a, const QColor& b) {
  double la = luminance(a), lb = luminance(b);
  // The added 0.05 keeps the ratio finite for black. White on black gives 1.05 / 0.05 = 21, and
  // two equal colours give 1.
  return (std::max(la, lb) + 0.05) / (std::min(la, lb) + 0.05);
}

QColor readableRed(const QColor& background) {
  const QColor red = color(Named::red);
  // Towards black on a light ground, towards white on a dark one, in small steps.
  const QColor end = luminance(background) > 0.18 ? QColor(0, 0, 0) : QColor(255, 255, 255);
  QColor shade = red;
  // Up to 20 steps of 5 % each, stopping as soon as 4.5:1 is reached. On white, the named red
  // gives about 3.6:1, so the loop stops at step 3 with about 4.7:1. If the red already reads, it
  // is returned unchanged. If no step reaches the target, the end colour itself comes back.
  for (int step = 1; step <= 20 && contrast(shade, background) < 4.5; ++step) {
    double t = step / 20.0;
    shade = QColor::fromRgbF(float(red.redF() + (end.redF() - red.redF()) * t),
                             float(red.greenF() + (end.greenF() - red.greenF()) * t),
                             float(red.blueF() + (end.blueF() - red.blueF()) * t));
  }
  return shade;
}

int pixelSize(TextStyle style) {
  switch (style) {
    case TextStyle::body: return 13;
    case TextStyle::callout: return 12;
    case TextStyle::caption: return 10;
    case TextStyle::headline: return 13;
    case TextStyle::title2: return 17;
    case TextStyle::title3: return 15;
  }
  return 13;
}

QFont font(double pixelSize, QFont::Weight weight) {
  QFont f;
  f.setFamilies({QString::fromUtf8(textFamily)});
  // Rounds to the nearest whole pixel, so 12.5 becomes 13.
  f.setPixelSize(int(pixelSize + 0.5));
  f.setWeight(weight);
  return f;
}

QFont font(TextStyle style, QFont::Weight weight) {
  // A headline differs from body only in weight. Asked at Normal it becomes DemiBold at the same
  // 13 px, and any other weight that is passed is kept.
  if (style == TextStyle::headline && weight == QFont::Normal) weight = QFont::DemiBold;
  return font(pixelSize(style), weight);
}

QPalette richPalette() {
  const QColor window = QColor::fromRgbF(0.07f, 0.07f, 0.11f);
  const QColor text(255, 255, 255, 235);
  const QColor dim(255, 255, 255, 100);
  QPalette p;
  p.setColor(QPalette::Window, window);
  p.setColor(QPalette::WindowText, text);
  p.setColor(QPalette::Base, QColor(255, 255, 255, 18));
  p.setColor(QPalette::AlternateBase, QColor(255, 255, 255, 10));
  p.setColor(QPalette::Text, text);
  p.setColor(QPalette::PlaceholderText, dim);
  p.setColor(QPalette::Button, QColor(62, 60, 76));
  p.setColor(QPalette::ButtonText, text);
  p.setColor(QPalette::BrightText, Qt::white);
  p.setColor(QPalette::Light, QColor(90, 88, 104));
  p.setColor(QPalette::Midlight, QColor(74, 72, 88));
  p.setColor(QPalette::Mid, QColor(44, 42, 56));
  p.setColor(QPalette::Dark, QColor(24, 22, 32));
  p.setColor(QPalette::Shadow, QColor(0, 0, 0));
  p.setColor(QPalette::Highlight, themeChampagne());
  p.setColor(QPalette::HighlightedText, QColor(34, 28, 18));
  p.setColor(QPalette::Link, themeChampagne());
  p.setColor(QPalette::LinkVisited, themeChampagne());
  p.setColor(QPalette::ToolTipBase, QColor(40, 38, 52));
  p.setColor(QPalette::ToolTipText, text);
  // The disabled text roles use the faint white, so disabled controls stand out less against the
  // dark window.
  for (auto role : {QPalette::WindowText, QPalette::Text, QPalette::ButtonText})
    p.setColor(QPalette::Disabled, role, dim);
  p.setColor(QPalette::Disabled, QPalette::Button, QColor(44, 42, 56));
  p.setColor(QPalette::Disabled, QPalette::Highlight, QColor(120, 112, 96));
  return p;
}

QPalette darkPalette() {
  const QColor text(236, 236, 238);
  const QColor dim(236, 236, 238, 110);
  QPalette p;
  p.setColor(QPalette::Window, QColor(30, 30, 32));
  p.setColor(QPalette::WindowText, text);
  p.setColor(QPalette::Base, QColor(44, 44, 47));
  p.setColor(QPalette::AlternateBase, QColor(52, 52, 56));
  p.setColor(QPalette::Text, text);
  p.setColor(QPalette::PlaceholderText, QColor(160, 160, 166));
  p.setColor(QPalette::Button, QColor(62, 62, 66));
  p.setColor(QPalette::ButtonText, text);
  p.setColor(QPalette::BrightText, Qt::white);
  p.setColor(QPalette::Light, QColor(88, 88, 94));
  p.setColor(QPalette::Midlight, QColor(72, 72, 78));
  p.setColor(QPalette::Mid, QColor(46, 46, 50));
  p.setColor(QPalette::Dark, QColor(22, 22, 24));
  p.setColor(QPalette::Shadow, QColor(0, 0, 0));
  p.setColor(QPalette::Highlight, QColor(10, 132, 255));
  p.setColor(QPalette::HighlightedText, Qt::white);
  p.setColor(QPalette::Link, QColor(64, 156, 255));
  p.setColor(QPalette::LinkVisited, QColor(64, 156, 255));
  p.setColor(QPalette::ToolTipBase, QColor(52, 52, 56));
  p.setColor(QPalette::ToolTipText, text);
  for (auto role : {QPalette::WindowText, QPalette::Text, QPalette::ButtonText})
    p.setColor(QPalette::Disabled, role, dim);
  p.setColor(QPalette::Disabled, QPalette::Button, QColor(46, 46, 50));
  p.setColor(QPalette::Disabled, QPalette::Highlight, QColor(70, 90, 120));
  return p;
}

// Decided anew at each call, so the scheme handler in BackgroundPainter picks up the desktop's
// current preference.
QPalette normalPalette() { return DesktopScheme::shared().dark() ? darkPalette() : QPalette(); }

}  // namespace Theme

namespace {

// The name of the dynamic property on the root; designStyleModifier writes it and hasRichStyle
// reads it.
constexpr const char* richProperty = "lhRichStyle";

// Paints themeBackground behind the root before the root paints itself.
class BackgroundPainter : public QObject {
 public:
  // Parented to the root, so it is deleted with it. The object name lets designStyleModifier find
  // an existing painter instead of adding a second one.
  explicit BackgroundPainter(QWidget* root) : QObject(root) {
    setObjectName("lhBackgroundPainter");
    // The normal style follows the desktop's light and dark setting as it changes.
    connect(&DesktopScheme::shared(), &DesktopScheme::changed, this, [root] {
      // Only a root in the normal style is restyled; a rich root keeps its palette when the
      // desktop's scheme changes.
      if (!hasRichStyle(root)) designStyleModifier(root, false);
    });
  }

  bool eventFilter(QObject* watched, QEvent* event) override {
    // Only the root's own paint events are handled. The filter runs before the root's paintEvent,
    // so the gradient lies beneath whatever the root draws.
    if (event->type() == QEvent::Paint && watched == parent()) {
      auto* root = static_cast<QWidget*>(watched);
      if (hasRichStyle(root)) {
        QPainter painter(root);
        painter.fillRect(root->rect(), themeBackground(root->rect()));
      }
    }
    // Never consumes the event, so the root still paints itself.
    return false;
  }
};

}  // namespace

namespace {

// Return and Enter press the focused button, switch or card, as Space does: Qt leaves them to a
// dialog's default button, which most of our buttons do not have.
class ReturnPresses : public QObject {
 public:
  using QObject::QObject;

 protected:
  bool eventFilter(QObject* watched, QEvent* event) override {
    if (event->type() != QEvent::KeyPress) return false;
    auto* key = static_cast<QKeyEvent*>(event);
    if (key->key() != Qt::Key_Return && key->key() != Qt::Key_Enter) return false;
    // The keypad's Enter carries KeypadModifier, which is masked out; Return with Shift, Ctrl or
    // any other modifier is left to other handlers.
    if ((key->modifiers() & ~Qt::KeypadModifier) != Qt::NoModifier) return false;
    auto* button = qobject_cast<QAbstractButton*>(watched);
    if (!button || !button->hasFocus() || !button->isEnabled() || !button->isVisible()) return false;
    // A dialog's own push buttons answer Return themselves.
    if (auto* push = qobject_cast<QPushButton*>(button); push && (push->autoDefault() || push->isDefault()))
      return false;
    // Auto-repeated presses are still consumed but do not click again, so holding the key gives
    // one click.
    if (!key->isAutoRepeat()) button->click();
    return true;
  }
};

}  // namespace

void installViewStyle() {
  QApplication::setStyle(QStringLiteral("Fusion"));
  QApplication::setFont(Theme::font(Theme::TextStyle::body));
  // The QPointer turns null if the filter object is destroyed, so a later call installs a fresh
  // one, while repeated calls never install two.
  static QPointer<QObject> returnPresses;
  if (!returnPresses) {
    returnPresses = new ReturnPresses(qApp);
    qApp->installEventFilter(returnPresses);
  }
}

bool hasRichStyle(const QWidget* widget) { return widget && widget->property(richProperty).toBool(); }

void designStyleModifier(QWidget* root, bool rich) {
  root->setProperty(richProperty, rich);
  // The painter is added only once per root; later calls change just the property, the palette and
  // the fills.
  if (!root->findChild<QObject*>(QStringLiteral("lhBackgroundPainter"), Qt::FindDirectChildrenOnly))
    root->installEventFilter(new BackgroundPainter(root));
  root->setPalette(rich ? Theme::richPalette() : Theme::normalPalette());
  for (auto* area : root->findChildren<QAbstractScrollArea*>()) {
    // In the rich style, viewports and scroll contents stop filling their background, so the
    // root's gradient shows through them. Only the areas that exist now are reached; areas added
    // later keep their fill until the next call.
    area->viewport()->setAutoFillBackground(!rich);
    if (auto* scroll = qobject_cast<QScrollArea*>(area); scroll && scroll->widget())
      scroll->widget()->setAutoFillBackground(!rich);
  }
  // Repaints the root so the gradient appears or disappears at once.
  root->update();
}

}  // namespace LH
