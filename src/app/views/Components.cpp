/*
 * Draws the shared view widgets by hand with QPainter, taking colours from the widget's palette or
 * from Theme, so text never goes through a rich-text renderer. Single-line texts pass through
 * oneLine, and each widget's size hints are measured from the same font metrics that its paint
 * code uses for eliding or wrapping. Setters return early when nothing changed; otherwise they
 * call updateGeometry, so layouts ask for a new size, and update, so the widget repaints.
 * StatusPill's static sizeFor and paint share the pillTextLeft and pillRightPadding layout with
 * the widget itself, so a pill drawn elsewhere is shortened the same way. The free helpers at the
 * end turn the model's connection and permission state into the pill's text, name length and
 * colour.
 */
#include "app/views/Components.h"

#include <QAction>
#include <QClipboard>
#include <QGuiApplication>
#include <QHBoxLayout>
#include <QTextLayout>
#include <QPainter>
#include <QPainterPath>
#include <QVBoxLayout>

#include <algorithm>
#include <cmath>

#include "app/views/Symbols.h"

namespace LH {

namespace {

// Peer text stays on one line.
QString oneLine(QString text) {
  // Each line feed, carriage return, U+2028 line separator and U+2029 paragraph separator becomes
  // one space, so the length never changes; statusNameLength relies on this to count the same
  // characters the pill shows.
  for (QChar& c : text)
    if (c == u'\n' || c == u'\r' || c == QChar(0x2028) || c == QChar(0x2029)) c = u' ';
  return text;
}

}  // namespace

// Flattened here as in setText, so text_ never holds a line break.
TextLine::TextLine(const QString& text, QFont font, QWidget* parent) : QWidget(parent), text_(oneLine(text)) {
  setFont(font);
  setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Fixed);
}

void TextLine::setText(const QString& text) {
  QString line = oneLine(text);
  // Compared after flattening: "a\nb" and "a b" count as the same text, and no relayout follows.
  if (line == text_) return;
  text_ = line;
  // The size hint is measured from the text, so the layout must ask again.
  updateGeometry();
  update();
}

void TextLine::setTone(Tone tone, QColor color) {
  tone_ = tone;
  color_ = color;
  update();
}

QColor TextLine::textColor() const {
  switch (tone_) {
    // Primary text follows the enabled state by reading the Disabled colour group while the widget
    // is disabled.
    case Tone::primary: return palette().color(isEnabled() ? QPalette::Active : QPalette::Disabled, QPalette::WindowText);
    case Tone::secondary: return Theme::secondary(palette());
    case Tone::fixed: return color_;
  }
  // Not reached for the three tones; an invalid colour is returned.
  return {};
}

void TextLine::setAlignment(Qt::Alignment alignment) {
  alignment_ = alignment;
  update();
}

QString TextLine::shownText() const {
  // Elided at the right to the full widget width; a text that fits comes back unchanged.
  return fontMetrics().elidedText(text_, Qt::ElideRight, width());
}

QSize TextLine::sizeHint() const {
  QFontMetrics m = fontMetrics();
  // The preferred width is the whole, unelided text plus one pixel; eliding only happens when the
  // layout gives less.
  return {m.horizontalAdvance(text_) + 1, m.height()};
}

QSize TextLine::minimumSizeHint() const {
  QFontMetrics m = fontMetrics();
  // At most two ellipsis widths, so a layout can squeeze the line to little more than "…"; a
  // shorter text keeps its own width as the minimum.
  return {std::min(sizeHint().width(), m.horizontalAdvance(QStringLiteral("…")) * 2), m.height()};
}

void TextLine::paintEvent(QPaintEvent*) {
  QPainter painter(this);
  painter.setPen(textColor());
  painter.setFont(font());
  // The elided string is drawn on a single line with the chosen alignment.
  painter.drawText(rect(), int(alignment_) | Qt::TextSingleLine, shownText());
}

WrappedText::WrappedText(const QFont& font, QWidget* parent) : QWidget(parent) {
  setFont(font);
  QSizePolicy policy(QSizePolicy::Preferred, QSizePolicy::Preferred);
  // Height-for-width tells layouts to settle the width first and then ask heightForWidth for the
  // height.
  policy.setHeightForWidth(true);
  setSizePolicy(policy);
  // With ActionsContextMenu the widget's actions become its context menu; the copy action below
  // puts all of text_ on the clipboard.
  setContextMenuPolicy(Qt::ActionsContextMenu);
  auto* copy = new QAction(QStringLiteral("コピー"), this);
  connect(copy, &QAction::triggered, this, [this] { QGuiApplication::clipboard()->setText(text_); });
  addAction(copy);
}

void WrappedText::setText(const QString& text) {
  // Unlike TextLine, the text is kept as given, line breaks included.
  if (text == text_) return;
  text_ = text;
  updateGeometry();
  update();
}

void WrappedText::setColor(const QColor& color) {
  color_ = color;
  update();
}

namespace {

// The lines of a text at a width; their total height.
int laidOut(QTextLayout& layout, int width) {
  QTextOption option;
  // Wraps at word boundaries first and falls back to breaking inside a word that is wider than the
  // line.
  option.setWrapMode(QTextOption::WrapAtWordBoundaryOrAnywhere);
  layout.setTextOption(option);
  layout.beginLayout();
  double y = 0;
  for (QTextLine line = layout.createLine(); line.isValid(); line = layout.createLine()) {
    // Clamped to at least one pixel, so a zero or negative width from a collapsed layout still
    // gives each line a positive width.
    line.setLineWidth(std::max(1, width));
    line.setPosition(QPointF(0, y));
    y += line.height();
  }
  layout.endLayout();
  // Rounded up so the last line's fractional pixel is not cut off: two lines of 17.4 px give 34.8,
  // which becomes 35.
  return int(std::ceil(y));
}

}  // namespace

// A fresh layout on every call; nothing is cached, so the result always matches the current text
// and font.
int WrappedText::heightForWidth(int width) const {
  QTextLayout layout(text_, font());
  return laidOut(layout, width);
}

QSize WrappedText::sizeHint() const {
  // As wide as one line of it would be, within a form's row; then as tall as that needs.
  int width = std::min(fontMetrics().horizontalAdvance(text_) + 1, 480);
  // For example, a text 600 px wide asks for 480 and for the height it needs when wrapped at 480.
  return {width, heightForWidth(width)};
}

QSize WrappedText::minimumSizeHint() const {
  // The minimum is eight average characters (or less for a shorter text), and its height is taken
  // at that narrow width, so it is taller than the preferred one.
  int width = std::min(sizeHint().width(), fontMetrics().averageCharWidth() * 8);
  return {width, heightForWidth(width)};
}

void WrappedText::paintEvent(QPaintEvent*) {
  QPainter painter(this);
  // An invalid colour, the default, falls back to the palette's window text.
  painter.setPen(color_.isValid() ? color_ : palette().color(QPalette::WindowText));
  QTextLayout layout(text_, font());
  // Laid out with the same function and the widget's width, so the drawn height matches what
  // heightForWidth reported to the layout.
  laidOut(layout, width());
  layout.draw(&painter, QPointF(0, 0));
}

IconTile::IconTile(std::string symbol, QColor color, double size, QWidget* parent)
    : QWidget(parent), symbol_(std::move(symbol)), color_(color), size_(size) {
  // Rounded up so the fixed widget covers a fractional tile: size 22.5 gives a 23 × 23 widget.
  int edge = int(std::ceil(size));
  setFixedSize(edge, edge);
}

void IconTile::paint(QPainter& painter, const QRectF& square, std::string_view symbol, const QColor& color) {
  const double size = square.width();
  painter.save();
  painter.setRenderHint(QPainter::Antialiasing);
  painter.setRenderHint(QPainter::TextAntialiasing);
  QPainterPath tile;
  // The corner radius is 26 % of the edge: 5.72 px for a 22 px tile.
  tile.addRoundedRect(square, 0.26 * size, 0.26 * size);
  // The single-colour gradient: a little lighter at the top.
  QLinearGradient fill(square.topLeft(), square.bottomLeft());
  // Top stop is the colour 18 % lighter, fading to the colour itself at the bottom.
  fill.setColorAt(0, color.lighter(118));
  fill.setColorAt(1, color);
  painter.fillPath(tile, fill);
  // When the symbol has no glyph text, only the tile is drawn.
  QString glyph = Symbols::text(symbol);
  if (!glyph.isEmpty()) {
    // Glyph font at 55 % of the edge, drawn white over the fill.
    painter.setFont(Symbols::font(0.55 * size));
    painter.setPen(Qt::white);
    painter.drawText(square, Qt::AlignCenter, glyph);
  }
  // save and restore hand the caller's painter back with its hints, font and pen unchanged.
  painter.restore();
}

void IconTile::paintEvent(QPaintEvent*) {
  QPainter painter(this);
  paint(painter, QRectF(0, 0, size_, size_), symbol_, color_);
}

StatusPill::StatusPill(const QString& text, QColor color, QWidget* parent)
    : QWidget(parent), text_(oneLine(text)), color_(color) {
  setFont(Theme::font(Theme::TextStyle::callout, QFont::Medium));
  setSizePolicy(QSizePolicy::Maximum, QSizePolicy::Fixed);
}

void StatusPill::set(const QString& text, QColor color, qsizetype nameLength) {
  QString line = oneLine(text);
  // Clamped into the text: a name length of 40 on a 10-character text becomes 10, and a negative
  // one becomes 0.
  nameLength = std::clamp<qsizetype>(nameLength, 0, line.size());
  // All three values are compared, so a change of colour or name length alone still repaints.
  if (line == text_ && color == color_ && nameLength == nameLength_) return;
  text_ = line;
  color_ = color;
  nameLength_ = nameLength;
  updateGeometry();
  update();
}

namespace {
// Left inset 10, dot diameter 8, gap 6: the text starts 24 px in, matching where paint puts the
// dot.
constexpr int pillTextLeft = 10 + 8 + 6;
constexpr int pillRightPadding = 10;

// The text within the pill's width: the name shortened first, the words after it never.
QString pillText(const QFontMetrics& m, const QString& text, qsizetype nameLength, double width) {
  // Room for the text: a pill 200 wide leaves 200 − 24 − 10 = 166 px.
  const int room = int(width) - pillTextLeft - pillRightPadding;
  // A text that fits is drawn whole.
  if (m.horizontalAdvance(text) <= room) return text;
  // Without a name part the whole text is elided at the right like any other.
  if (nameLength <= 0) return m.elidedText(text, Qt::ElideRight, room);
  const QString words = text.mid(nameLength);
  // The name gets whatever the status words leave: with 166 px of room and 60 px of words, it is
  // elided to 106 px.
  QString name = m.elidedText(text.left(nameLength), Qt::ElideRight, room - m.horizontalAdvance(words));
  // When the words leave no room, elidedText gives an empty name; a lone "…" still stands for it,
  // even if the result is wider than the room.
  if (name.isEmpty()) name = QStringLiteral("…");
  return name + words;
}
}  // namespace

QSize StatusPill::sizeFor(const QFont& font, const QString& text) {
  QFontMetrics m(font);
  // Height is the font height (at least 8, for the dot) plus 8, and width is the full unelided
  // text plus the fixed insets.
  return {pillTextLeft + m.horizontalAdvance(text) + pillRightPadding, std::max(8, m.height()) + 8};
}

QSize StatusPill::sizeHint() const { return sizeFor(font(), text_); }

QSize StatusPill::minimumSizeHint() const {
  QSize full = sizeHint();
  // Without a name part the pill cannot shorten, so its minimum is its full size.
  if (nameLength_ == 0) return full;
  QFontMetrics m = fontMetrics();
  // The least width is the dot, "…" and the status words; min with the full width keeps a short
  // text from growing.
  const int least = pillTextLeft + m.horizontalAdvance(QStringLiteral("…") + text_.mid(nameLength_)) + pillRightPadding;
  return {std::min(full.width(), least), full.height()};
}

QString StatusPill::shownText() const { return pillText(fontMetrics(), text_, nameLength_, width()); }

void StatusPill::paint(QPainter& painter, const QRectF& bounds, const QString& text, const QColor& color,
                       const QColor& ink, const QFont& font, qsizetype nameLength) {
  painter.save();
  painter.setRenderHint(QPainter::Antialiasing);
  QColor tint = color;
  // The capsule is the colour at 15 % alpha; the dot below uses it opaque.
  tint.setAlphaF(0.15f);
  QPainterPath capsule;
  capsule.addRoundedRect(bounds, bounds.height() / 2, bounds.height() / 2);
  painter.fillPath(capsule, tint);
  painter.setPen(Qt::NoPen);
  painter.setBrush(color);
  // An 8 px dot 10 px from the left, centred vertically: the same numbers that make up
  // pillTextLeft.
  painter.drawEllipse(QRectF(bounds.left() + 10, bounds.center().y() - 4, 8, 8));
  painter.setPen(ink);
  painter.setFont(font);
  QRectF textBox(bounds.left() + pillTextLeft, bounds.top(), bounds.width() - pillTextLeft - pillRightPadding,
                 bounds.height());
  // Shortened with metrics from the font passed in, so a pill painted into a row shortens exactly
  // as the widget would at that width.
  painter.drawText(textBox, Qt::AlignLeft | Qt::AlignVCenter | Qt::TextSingleLine,
                   pillText(QFontMetrics(font), text, nameLength, bounds.width()));
  painter.restore();
}

void StatusPill::paintEvent(QPaintEvent*) {
  QPainter painter(this);
  paint(painter, QRectF(rect()), text_, color_, palette().color(QPalette::WindowText), font(), nameLength_);
}

SymbolView::SymbolView(std::string symbol, QColor color, double pixelSize, QWidget* parent)
    : QWidget(parent), symbol_(std::move(symbol)), color_(color), pixelSize_(pixelSize) {
  setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
}

QSize SymbolView::sizeHint() const {
  // The square edge is the glyph's pixel size rounded up.
  int edge = int(std::ceil(pixelSize_));
  return {edge, edge};
}

void SymbolView::paintEvent(QPaintEvent*) {
  QString glyph = Symbols::text(symbol_);
  // Nothing is painted when the symbol has no glyph text.
  if (glyph.isEmpty()) return;
  QPainter painter(this);
  painter.setRenderHint(QPainter::TextAntialiasing);
  painter.setFont(Symbols::font(pixelSize_));
  painter.setPen(color_.isValid() ? color_ : palette().color(QPalette::WindowText));
  painter.drawText(rect(), Qt::AlignCenter, glyph);
}

Dot::Dot(QColor color, int diameter, QWidget* parent) : QWidget(parent), color_(color) {
  // Fixed to the diameter; the circle fills the whole widget.
  setFixedSize(diameter, diameter);
}

void Dot::setColor(QColor color) {
  if (color == color_) return;
  color_ = color;
  update();
}

void Dot::paintEvent(QPaintEvent*) {
  QPainter painter(this);
  painter.setRenderHint(QPainter::Antialiasing);
  painter.setPen(Qt::NoPen);
  painter.setBrush(color_);
  painter.drawEllipse(QRectF(rect()));
}

Divider::Divider(QWidget* parent) : QWidget(parent) { setFixedHeight(1); }

QColor separatorColor(const QPalette& palette) {
  // Window text at 15 % alpha, so the line follows a light or dark palette.
  QColor c = palette.color(QPalette::WindowText);
  c.setAlphaF(0.15f);
  return c;
}

void Divider::paintEvent(QPaintEvent*) {
  QPainter painter(this);
  painter.fillRect(rect(), separatorColor(palette()));
}

QWidget* symbolLabel(std::string_view symbol, const QString& text, const QFont& font, std::optional<QColor> color,
                     TextLine** textOut, QWidget* parent) {
  auto* label = new QWidget(parent);
  auto* row = new QHBoxLayout(label);
  row->setContentsMargins(0, 0, 0, 0);
  row->setSpacing(5);
  // QFontInfo gives the pixel size the font actually resolves to, even when it was set in points;
  // the glyph is 15 % larger than that.
  double glyph = QFontInfo(font).pixelSize() * 1.15;
  // Without a colour, an invalid one is passed so the symbol takes the text colour.
  row->addWidget(new SymbolView(std::string(symbol), color.value_or(QColor()), glyph), 0, Qt::AlignVCenter);
  auto* line = new TextLine(text, font);
  // With a colour, the text is fixed to it too; otherwise it keeps the primary tone.
  if (color) line->setTone(TextLine::Tone::fixed, *color);
  row->addWidget(line, 1, Qt::AlignVCenter);
  // textOut is optional; when given it receives the line so a caller can change the text later.
  if (textOut) *textOut = line;
  return label;
}

QWidget* iconLabel(std::string_view symbol, const QColor& color, const QString& title, std::optional<QString> caption,
                   QWidget* parent) {
  auto* label = new QWidget(parent);
  auto* row = new QHBoxLayout(label);
  row->setContentsMargins(0, 0, 0, 0);
  row->setSpacing(8);
  // A 22 px tile; its widget is fixed to that size.
  row->addWidget(new IconTile(std::string(symbol), color, 22), 0, Qt::AlignVCenter);
  auto* lines = new QVBoxLayout;
  lines->setSpacing(1);
  lines->addWidget(new TextLine(title));
  if (caption) {
    // The caption is a second line in the caption font and the secondary colour, 1 px below the
    // title.
    auto* second = new TextLine(*caption, Theme::font(Theme::TextStyle::caption));
    second->setTone(TextLine::Tone::secondary);
    lines->addWidget(second);
  }
  row->addLayout(lines, 1);
  return label;
}

ProminentButton::ProminentButton(const QString& text, QWidget* parent) : QPushButton(text, parent) {
  setFont(Theme::font(Theme::TextStyle::body, QFont::Medium));
  setCursor(Qt::PointingHandCursor);
}

QSize ProminentButton::sizeHint() const {
  // Twelve pixels each side of the text, and at least 26 px tall.
  return {fontMetrics().horizontalAdvance(text()) + 24, std::max(26, fontMetrics().height() + 8)};
}

void ProminentButton::paintEvent(QPaintEvent*) {
  QPainter painter(this);
  painter.setRenderHint(QPainter::Antialiasing);
  QColor fill = palette().color(QPalette::Active, QPalette::Highlight);
  QColor ink = palette().color(QPalette::Active, QPalette::HighlightedText);
  // Disabled dims both the fill and the text; pressed darkens the fill by 15 %.
  if (!isEnabled()) {
    fill.setAlphaF(0.35f);
    ink.setAlphaF(0.6f);
  } else if (isDown()) {
    fill = fill.darker(115);
  }
  QPainterPath shape;
  // Inset half a pixel so the antialiased edge and the focus outline stay inside the widget.
  shape.addRoundedRect(QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5), 6, 6);
  painter.fillPath(shape, fill);
  if (hasFocus()) {
    // The text colour of the window around the accent fill: it stands out in either style.
    painter.setPen(QPen(palette().color(QPalette::Active, QPalette::WindowText), 1.5));
    painter.drawPath(shape);
  }
  painter.setPen(ink);
  painter.setFont(font());
  painter.drawText(rect(), Qt::AlignCenter | Qt::TextSingleLine, text());
}

PlainButton::PlainButton(const QString& text, QWidget* parent) : QPushButton(text, parent) {
  setFont(Theme::font(Theme::TextStyle::body));
  setCursor(Qt::PointingHandCursor);
  setFlat(true);
}

QSize PlainButton::sizeHint() const { return {fontMetrics().horizontalAdvance(text()) + 8, fontMetrics().height() + 6}; }

void PlainButton::paintEvent(QPaintEvent*) {
  QPainter painter(this);
  QColor ink = palette().color(isEnabled() ? QPalette::Active : QPalette::Disabled, QPalette::WindowText);
  // A pressed plain button shows its text at half alpha.
  if (isDown()) ink.setAlphaF(0.5f);
  painter.setPen(ink);
  painter.setFont(font());
  painter.drawText(rect(), Qt::AlignCenter | Qt::TextSingleLine, text());
}

ToggleSwitch::ToggleSwitch(QWidget* parent) : QAbstractButton(parent) {
  setCheckable(true);
  setFocusPolicy(Qt::StrongFocus);
  setCursor(Qt::PointingHandCursor);
  setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
}

void ToggleSwitch::paintEvent(QPaintEvent*) {
  QPainter painter(this);
  painter.setRenderHint(QPainter::Antialiasing);
  // Inset 3 px: at the 42 × 26 hint the track is 36 × 20 and the knob 16 px.
  QRectF track = QRectF(rect()).adjusted(3, 3, -3, -3);
  QColor on = palette().color(QPalette::Active, QPalette::Highlight);
  QColor off = palette().color(QPalette::WindowText);
  off.setAlphaF(0.18f);
  QColor fill = isChecked() ? on : off;
  if (!isEnabled()) fill.setAlphaF(fill.alphaF() * 0.5f);
  painter.setPen(Qt::NoPen);
  painter.setBrush(fill);
  painter.drawRoundedRect(track, track.height() / 2, track.height() / 2);
  double knob = track.height() - 4;
  // The knob sits 2 px from the right end when checked and 2 px from the left when not.
  double x = isChecked() ? track.right() - 2 - knob : track.left() + 2;
  painter.setBrush(Qt::white);
  painter.drawEllipse(QRectF(x, track.top() + 2, knob, knob));
  if (hasFocus()) {
    // The keyboard's ring, in the accent colour around the track (the track itself may be it).
    QColor ring = palette().color(QPalette::Active, QPalette::Highlight);
    // When checked, the track already uses the highlight, so the ring switches to window text.
    if (isChecked()) ring = palette().color(QPalette::Active, QPalette::WindowText);
    painter.setBrush(Qt::NoBrush);
    painter.setPen(QPen(ring, 1.5));
    // The ring follows the whole widget with a radius of half its height.
    painter.drawRoundedRect(QRectF(rect()).adjusted(0.75, 0.75, -0.75, -0.75), height() / 2.0, height() / 2.0);
  }
}

QString statusText(const std::optional<std::string>& connectedDevice, bool screenAllowed, bool inputAllowed) {
  // The device name comes first in the text, which statusNameLength relies on; a connection
  // outranks any permission state.
  if (connectedDevice) return QString::fromStdString(*connectedDevice) + QStringLiteral(" と接続中");
  // Both permissions give the waiting text; either one missing gives the needs-permission text.
  if (screenAllowed && inputAllowed) return QStringLiteral("待機中");
  return QStringLiteral("許可が必要です");
}

qsizetype statusNameLength(const std::optional<std::string>& connectedDevice) {
  // Measured after oneLine, as the pill flattens its text; zero without a device, so the pill
  // never shortens a status with no name.
  return connectedDevice ? oneLine(QString::fromStdString(*connectedDevice)).size() : 0;
}

QColor statusColor(const std::optional<std::string>& connectedDevice, bool screenAllowed, bool inputAllowed) {
  // Same precedence as statusText: green when connected, blue when waiting, orange when a
  // permission is missing.
  if (connectedDevice) return Theme::color(Theme::Named::green);
  if (screenAllowed && inputAllowed) return Theme::color(Theme::Named::blue);
  return Theme::color(Theme::Named::orange);
}

QString sendRates(int64_t fps, int64_t kbps) {
  // Plain numbers with no grouping, e.g. 60 and 4000 give "60 fps・4000 kbps".
  return QString::number(fps) + QStringLiteral(" fps・") + QString::number(kbps) + QStringLiteral(" kbps");
}

}  // namespace LH
