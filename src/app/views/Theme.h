#pragma once
#include <QColor>
#include <QFont>
#include <QPalette>
#include <QRadialGradient>
#include <QRectF>

class QWidget;

namespace LH {

// The rich style's accent (tint of controls).
const QColor& themeChampagne();
// Accent swatches of the rich card in the design chooser.
const QColor& themeGold();
// The rich style's background for a view of the given bounds: a radial gradient centred at
// 80 % of the width on the top edge, radius 800, three even stops, the last colour beyond.
QRadialGradient themeBackground(const QRectF& bounds);

namespace Theme {

// The named colours the views use; one shade for both styles.
enum class Named { green, blue, orange, red, pink, gray, white };
QColor color(Named named);
// The secondary text colour over the given palette (its window text, half strong).
QColor secondary(const QPalette& palette);
// The contrast ratio of two opaque colours (1 to 21) by their relative luminance.
double contrast(const QColor& a, const QColor& b);
// Red for the text of a destructive action on a background: the named red, darkened or lightened
// just enough to read (4.5:1).
QColor readableRed(const QColor& background);

// Text styles with their sizes in pixels (the views' points).
enum class TextStyle { body, callout, caption, headline, title2, title3 };
int pixelSize(TextStyle style);
// Noto Sans CJK JP by name, so Japanese text takes Japanese forms under any locale.
QFont font(TextStyle style, QFont::Weight weight = QFont::Normal);
QFont font(double pixelSize, QFont::Weight weight);
inline constexpr const char* textFamily = "Noto Sans CJK JP";

// The rich style's palette: dark, champagne accent, translucent fields.
QPalette richPalette();
// The normal style's palette when the desktop asks for dark: neutral greys, the blue accent.
QPalette darkPalette();
// The normal style's palette now: the inherited (platform) one, or darkPalette while the desktop
// says it prefers dark.
QPalette normalPalette();

}  // namespace Theme

// The application's look, once after the QApplication is made: the Fusion style, Noto Sans
// CJK JP as the default text font, and Return and Enter pressing the focused button as Space does.
void installViewStyle();

// Applies a design style to a whole view tree. Normal: normalPalette(), following the desktop's
// light and dark setting as it changes.
// Rich: the champagne tint, the dark palette, scrollable containers without their own
// background, and themeBackground painted behind the root. Call again after adding scrollable
// containers; calling it with the other value switches back.
void designStyleModifier(QWidget* root, bool rich);
// Whether designStyleModifier last gave `widget` (a root) the rich style.
bool hasRichStyle(const QWidget* widget);

}  // namespace LH
