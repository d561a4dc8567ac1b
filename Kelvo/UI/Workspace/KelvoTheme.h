#pragma once
// The visual vocabulary of Kelvo's own windows: named fonts, colours that follow the light or dark
// appearance, the brand icon and the style of a primary action's button.
//
// A colour is a pair of 24-bit values; it is resolved against the appearance of the palette it is
// drawn with (dark when the window colour is dark), so a window follows a switch between light and
// dark without being rebuilt. Everything here is created once and never changes. Main thread only.

#include <QColor>
#include <QFont>
#include <QPalette>
#include <QWidget>
#include <cstdint>

class QAbstractButton;

namespace kelvo::KelvoTheme {

enum class Appearance { light, dark };
Appearance appearanceOf(const QPalette& palette);

// One colour for each appearance, written 0xRRGGBB, fully opaque.
struct AdaptiveColor {
  std::uint32_t light;
  std::uint32_t dark;
  QColor resolved(Appearance appearance) const;
  QColor resolved(const QWidget& widget) const { return resolved(appearanceOf(widget.palette())); }
};

inline constexpr AdaptiveColor blue{0x00679F, 0x65B9EE};      // accent, tint, enabled primary fill
inline constexpr AdaptiveColor onAccent{0xFFFFFF, 0x1F242B};  // text on the blue fill
inline constexpr AdaptiveColor canvas{0xF4F6F8, 0x202329};    // window and sheet background
inline constexpr AdaptiveColor sidebar{0xE9EEF3, 0x1B1E23};   // the sidebar of links
inline constexpr AdaptiveColor surface{0xFFFFFF, 0x292D34};   // editor fill, disabled primary fill
inline constexpr AdaptiveColor border{0xCBD4DE, 0x454C56};    // editor outline, disabled primary outline

// The secondary text colour in each appearance: at least 4.5:1 against the canvas, sidebar and
// surface colours of its appearance, so captions stay readable.
QColor secondaryText(Appearance appearance);

// The family every symbol the windows show is in (setup installs it), asked for after the
// application's own font: call once, right after the application object is made and before any
// window or font below is made.
inline constexpr const char* symbolFontFamily = "DejaVu Sans";
void useSymbolFont();

// Fonts after the system text styles: body, callout, caption, headline and title 2 (semibold).
const QFont& body();
const QFont& detail();
const QFont& caption();
const QFont& heading();
const QFont& title();

// A stylesheet colour, "#rrggbb".
QString css(const QColor& color);

// Gives a button the primary action's look: the label in the body font made semibold, padded 12
// points left and right, at least 30 points high, on a rounded rectangle of radius 7. Enabled:
// the accent fill with its text colour, darker while pressed. Disabled: the secondary text colour
// on the surface fill with a 1-point outline. It follows appearance changes.
void kelvoPrimaryAction(QAbstractButton& button);

// The application's icon as a widget sized by its user: the icon artwork when the application has
// one, else a link symbol in the accent colour. Hidden from accessibility.
class KelvoBrandIcon : public QWidget {
 public:
  explicit KelvoBrandIcon(QWidget* parent = nullptr);
  // Whether the application carries icon artwork (read once per process).
  static bool hasArtwork();

 protected:
  void paintEvent(QPaintEvent* event) override;
};

// A padlock drawn in the text colour, as high as the capitals of the font it is given, for a
// heading that carries one. Hidden from accessibility: the heading's words say it all.
class KelvoLockSymbol : public QWidget {
 public:
  explicit KelvoLockSymbol(const QFont& font, QWidget* parent = nullptr);
  QSize sizeHint() const override;

 protected:
  void paintEvent(QPaintEvent* event) override;
};

}  // namespace kelvo::KelvoTheme
