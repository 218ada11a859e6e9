#pragma once
#include <QAbstractButton>
#include <QColor>
#include <QPushButton>
#include <QString>
#include <QWidget>

#include <cstdint>
#include <optional>
#include <string>

#include "app/views/Theme.h"

class QPainter;

namespace LH {

// Plain text (never rich text, whatever it holds), each line elided to the width it gets, so a
// long device name never widens its view. The colour follows the palette unless fixed.
class TextLine : public QWidget {
  Q_OBJECT

 public:
  enum class Tone { primary, secondary, fixed };
  explicit TextLine(const QString& text = {}, QFont font = Theme::font(Theme::TextStyle::body),
                    QWidget* parent = nullptr);
  void setText(const QString& text);
  QString text() const { return text_; }
  void setTone(Tone tone, QColor color = {});
  QColor textColor() const;
  void setAlignment(Qt::Alignment alignment);
  // The text as drawn at the current width (with "…" where it was cut).
  QString shownText() const;

  QSize sizeHint() const override;
  QSize minimumSizeHint() const override;

 protected:
  void paintEvent(QPaintEvent*) override;

 private:
  QString text_;
  Tone tone_ = Tone::primary;
  QColor color_;
  Qt::Alignment alignment_ = Qt::AlignLeft | Qt::AlignVCenter;
};

// Plain text over as many lines as it needs at the width it gets: wrapped at blanks and, inside a
// word longer than a line (an address, a name without blanks), anywhere, so it never widens its
// view. Its context menu copies the whole text.
class WrappedText : public QWidget {
  Q_OBJECT

 public:
  explicit WrappedText(const QFont& font, QWidget* parent = nullptr);
  void setText(const QString& text);
  QString text() const { return text_; }
  // Never rich text, whatever it holds.
  Qt::TextFormat textFormat() const { return Qt::PlainText; }
  void setColor(const QColor& color);
  QColor color() const { return color_; }

  bool hasHeightForWidth() const override { return true; }
  int heightForWidth(int width) const override;
  QSize sizeHint() const override;
  QSize minimumSizeHint() const override;

 protected:
  void paintEvent(QPaintEvent*) override;

 private:
  QString text_;
  QColor color_;
};

// A coloured square with a symbol: symbol 55 % of the edge, corner radius 26 %.
class IconTile : public QWidget {
  Q_OBJECT

 public:
  IconTile(std::string symbol, QColor color, double size, QWidget* parent = nullptr);
  static void paint(QPainter& painter, const QRectF& square, std::string_view symbol, const QColor& color);
  double tileSize() const { return size_; }

 protected:
  void paintEvent(QPaintEvent*) override;

 private:
  std::string symbol_;
  QColor color_;
  double size_;
};

// A dot and text in a capsule tinted with the colour. The text may begin with a name (its first
// `nameLength` characters): narrower than its text, the pill shortens the name with "…" and
// keeps the status words after it whole, so a long device name never widens the row and never
// hides what the state is.
class StatusPill : public QWidget {
  Q_OBJECT

 public:
  StatusPill(const QString& text, QColor color, QWidget* parent = nullptr);
  void set(const QString& text, QColor color, qsizetype nameLength = 0);
  QString text() const { return text_; }
  QColor color() const { return color_; }
  // The text as drawn at the current width.
  QString shownText() const;
  QSize sizeHint() const override;
  // The dot, "…" for the name and the status words.
  QSize minimumSizeHint() const override;

  // The pill's size for a text in a font, and the pill drawn into `bounds` (list rows use both).
  static QSize sizeFor(const QFont& font, const QString& text);
  static void paint(QPainter& painter, const QRectF& bounds, const QString& text, const QColor& color,
                    const QColor& ink, const QFont& font, qsizetype nameLength = 0);

 protected:
  void paintEvent(QPaintEvent*) override;

 private:
  QString text_;
  QColor color_;
  qsizetype nameLength_ = 0;
};

// A system symbol drawn in a colour (no tile), e.g. the history's kind glyphs; in the text
// colour when the colour is invalid.
class SymbolView : public QWidget {
  Q_OBJECT

 public:
  SymbolView(std::string symbol, QColor color, double pixelSize, QWidget* parent = nullptr);
  QSize sizeHint() const override;

 protected:
  void paintEvent(QPaintEvent*) override;

 private:
  std::string symbol_;
  QColor color_;
  double pixelSize_;
};

// A filled circle.
class Dot : public QWidget {
  Q_OBJECT

 public:
  Dot(QColor color, int diameter, QWidget* parent = nullptr);
  void setColor(QColor color);
  QColor color() const { return color_; }

 protected:
  void paintEvent(QPaintEvent*) override;

 private:
  QColor color_;
};

// A thin horizontal line in the separator colour.
class Divider : public QWidget {
  Q_OBJECT

 public:
  explicit Divider(QWidget* parent = nullptr);

 protected:
  void paintEvent(QPaintEvent*) override;
};

// The separator colour over a palette.
QColor separatorColor(const QPalette& palette);

// A symbol followed by a text, both in the text's font size; one colour for both when given.
QWidget* symbolLabel(std::string_view symbol, const QString& text, const QFont& font, std::optional<QColor> color,
                     TextLine** textOut = nullptr, QWidget* parent = nullptr);

// A label with an IconTile of size 22 and a title, or a title over a caption in the
// secondary colour (1 apart).
QWidget* iconLabel(std::string_view symbol, const QColor& color, const QString& title,
                   std::optional<QString> caption = std::nullopt, QWidget* parent = nullptr);

// A push button filled with the accent colour (the palette's highlight: blue, or champagne in
// the rich style).
class ProminentButton : public QPushButton {
  Q_OBJECT

 public:
  explicit ProminentButton(const QString& text, QWidget* parent = nullptr);
  QSize sizeHint() const override;

 protected:
  void paintEvent(QPaintEvent*) override;
};

// A button without chrome: its text in the primary colour.
class PlainButton : public QPushButton {
  Q_OBJECT

 public:
  explicit PlainButton(const QString& text, QWidget* parent = nullptr);
  QSize sizeHint() const override;

 protected:
  void paintEvent(QPaintEvent*) override;
};

// A switch-style toggle; the track takes the accent colour when on.
class ToggleSwitch : public QAbstractButton {
  Q_OBJECT

 public:
  explicit ToggleSwitch(QWidget* parent = nullptr);
  QSize sizeHint() const override { return {42, 26}; }

 protected:
  void paintEvent(QPaintEvent*) override;
};

// The model's status for the main window's pill: the connection wins over the permissions.
QString statusText(const std::optional<std::string>& connectedDevice, bool screenAllowed, bool inputAllowed);
// How much of statusText is the device's name (the part a narrow pill may shorten).
qsizetype statusNameLength(const std::optional<std::string>& connectedDevice);
QColor statusColor(const std::optional<std::string>& connectedDevice, bool screenAllowed, bool inputAllowed);
// The send rates of the window's status and the tray panel: "60 fps・4000 kbps".
QString sendRates(int64_t fps, int64_t kbps);

}  // namespace LH
