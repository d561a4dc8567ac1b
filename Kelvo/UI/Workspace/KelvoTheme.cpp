/*
 * Supplies the look shared by the workspace's widgets: colours picked by light or dark appearance,
 * fonts scaled from the application font, a styled primary button and two painted symbols.
 * Appearance is derived from a palette's window colour, and colours are resolved against it at the
 * moment of styling or painting. Fonts and the brand artwork are instead cached on first use, so
 * useSymbolFont(), and whatever sets the application's font or window icon, must run before
 * anything here asks for them.
 */
#include "Kelvo/UI/Workspace/KelvoTheme.h"

#include <QAbstractButton>
#include <QEvent>
#include <QFontMetrics>
#include <QGuiApplication>
#include <QStringList>
#include <QIcon>
#include <QPainter>
#include <QPainterPath>
#include <algorithm>

namespace kelvo::KelvoTheme {

namespace {

// Reads the value as 0xRRGGBB and ignores the top byte: 0x1A2B3C gives red 26, green 43, blue 60.
QColor fromRGB(std::uint32_t value) {
  return QColor::fromRgb(static_cast<int>((value >> 16) & 0xFF), static_cast<int>((value >> 8) & 0xFF),
                         static_cast<int>(value & 0xFF));
}

QFont styled(double scale, QFont::Weight weight) {
  QFont font = QGuiApplication::font();
  // pointSizeF() is -1 when the font was sized in pixels, so 10 points stands in as the base.
  const double base = font.pointSizeF() > 0 ? font.pointSizeF() : 10.0;
  // The floor keeps small styles legible: with a 9 point base, caption's 10/13 would give about
  // 6.9 and is raised to 7.
  font.setPointSizeF(std::max(7.0, base * scale));
  font.setWeight(weight);
  return font;
}

// Re-applies the primary button's stylesheet whenever the button's palette (and so, possibly, its
// appearance) changes.
class PrimaryActionStyle : public QObject {
 public:
  // The button is the QObject parent, so it owns this object and the reference held here does not
  // outlive it.
  explicit PrimaryActionStyle(QAbstractButton& button) : QObject(&button), button_(button) {
    button.installEventFilter(this);
    apply();
  }

 protected:
  bool eventFilter(QObject* watched, QEvent* event) override {
    // Setting the font or stylesheet in apply() can itself deliver a palette change; without the
    // applying_ check that would re-enter apply().
    if (watched == &button_ && event->type() == QEvent::PaletteChange && !applying_) apply();
    // The filter only observes, so the button still handles the event itself.
    return false;
  }

 private:
  void apply() {
    applying_ = true;
    const Appearance appearance = appearanceOf(button_.palette());
    const QColor fill = blue.resolved(appearance);
    // A brightness lowered by 0.08 while pressed.
    const int shade = static_cast<int>(0.08 * 255);
    const QColor pressed = QColor::fromRgb(std::max(0, fill.red() - shade), std::max(0, fill.green() - shade),
                                           std::max(0, fill.blue() - shade));
    // Works on a copy because body() hands out a shared, constant font.
    button_.setFont([] {
      QFont font = body();
      font.setWeight(QFont::DemiBold);
      return font;
    }());
    button_.setMinimumHeight(30);
    button_.setStyleSheet(
        QString("QAbstractButton { padding: 0px 12px; min-height: 30px; border-radius: 7px; border: 1px solid "
                "transparent; background-color: %1; color: %2; }"
                "QAbstractButton:pressed { background-color: %3; }"
                "QAbstractButton:disabled { background-color: %4; border: 1px solid %5; color: %6; }")
            .arg(css(fill), css(onAccent.resolved(appearance)), css(pressed), css(surface.resolved(appearance)),
                 css(border.resolved(appearance)), css(secondaryText(appearance))));
    applying_ = false;
  }

  QAbstractButton& button_;
  bool applying_ = false;
};

}  // namespace

Appearance appearanceOf(const QPalette& palette) {
  // Lightness runs from 0 to 255, so 127 counts as dark and 128 as light.
  return palette.color(QPalette::Window).lightness() < 128 ? Appearance::dark : Appearance::light;
}

QColor AdaptiveColor::resolved(Appearance appearance) const {
  return fromRGB(appearance == Appearance::dark ? dark : light);
}

QColor secondaryText(Appearance appearance) {
  return appearance == Appearance::dark ? QColor::fromRgb(0x9A, 0x9C, 0xA0) : QColor::fromRgb(0x66, 0x66, 0x66);
}

const QFont& body() {
  // Built once, on the first call; later changes to the application font do not reach it. The
  // other four fonts behave the same way.
  static const QFont font = styled(1.0, QFont::Normal);
  return font;
}
const QFont& detail() {
  static const QFont font = styled(12.0 / 13.0, QFont::Normal);
  return font;
}
const QFont& caption() {
  static const QFont font = styled(10.0 / 13.0, QFont::Normal);
  return font;
}
const QFont& heading() {
  static const QFont font = styled(1.0, QFont::Bold);
  return font;
}
const QFont& title() {
  static const QFont font = styled(17.0 / 13.0, QFont::DemiBold);
  return font;
}

void useSymbolFont() {
  QFont font = QGuiApplication::font();
  QStringList families = font.families();
  // A font may carry just a single family name. Seeding the list with it keeps setFamilies() from
  // replacing the text font with the symbol font alone.
  if (families.isEmpty()) families.append(font.family());
  // Appended last, the symbol family serves only as a fallback for glyphs the earlier ones lack,
  // and the check makes repeated calls harmless.
  if (!families.contains(symbolFontFamily)) families.append(symbolFontFamily);
  font.setFamilies(families);
  QGuiApplication::setFont(font);
}

// Gives #rrggbb, so any alpha is dropped.
QString css(const QColor& color) { return color.name(QColor::HexRgb); }

// The new object is not leaked: it is parented to the button and deleted with it.
void kelvoPrimaryAction(QAbstractButton& button) { new PrimaryActionStyle(button); }

KelvoBrandIcon::KelvoBrandIcon(QWidget* parent) : QWidget(parent) {
  setAccessibleName(QString());
  setFocusPolicy(Qt::NoFocus);
  // Clicks pass through to the widget underneath, so the icon can sit on a clickable area.
  setAttribute(Qt::WA_TransparentForMouseEvents);
}

namespace {
const QIcon& artwork() {
  // Captured on the first call; if no window icon is set by then, the drawn links are used for the
  // rest of the run.
  static const QIcon icon = QGuiApplication::windowIcon();
  return icon;
}
}  // namespace

bool KelvoBrandIcon::hasArtwork() { return !artwork().isNull(); }

void KelvoBrandIcon::paintEvent(QPaintEvent*) {
  QPainter painter(this);
  painter.setRenderHint(QPainter::Antialiasing);
  painter.setRenderHint(QPainter::SmoothPixmapTransform);
  const int side = std::min(width(), height());
  // Centres the largest square that fits: a 40 by 30 widget gets a 30 pixel square at x 5, y 0.
  const QRect square((width() - side) / 2, (height() - side) / 2, side, side);
  if (hasArtwork()) {
    artwork().paint(&painter, square, Qt::AlignCenter);
    return;
  }
  // Two interlocked chain links at 45 degrees.
  painter.translate(square.center());
  painter.rotate(-45);
  // The links are laid out on a 32-unit grid around the origin. One spans x from -13 to 3 and the
  // other from -3 to 13, so they overlap by 6 units and stay centred; a radius of half the height
  // rounds their ends fully.
  const double s = side / 32.0;
  QPen pen(blue.resolved(*this), 3.2 * s);
  pen.setCapStyle(Qt::RoundCap);
  painter.setPen(pen);
  painter.setBrush(Qt::NoBrush);
  painter.drawRoundedRect(QRectF(-13 * s, -5 * s, 16 * s, 10 * s), 5 * s, 5 * s);
  painter.drawRoundedRect(QRectF(-3 * s, -5 * s, 16 * s, 10 * s), 5 * s, 5 * s);
}

KelvoLockSymbol::KelvoLockSymbol(const QFont& font, QWidget* parent) : QWidget(parent) {
  setFont(font);
  setAccessibleName(QString());
  setFocusPolicy(Qt::NoFocus);
  setAttribute(Qt::WA_TransparentForMouseEvents);
  setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
}

QSize KelvoLockSymbol::sizeHint() const {
  const QFontMetrics metrics(font());
  const int side = metrics.capHeight() + 2;
  // A cap height of 10 gives side 12 and width 12 * 4 / 5 + 2 = 11, enough for the 9.6 that
  // paintEvent() draws. Using the full line height lets the symbol line up with text beside it.
  // Both methods must keep the same proportions.
  return {side * 4 / 5 + 2, metrics.height()};
}

void KelvoLockSymbol::paintEvent(QPaintEvent*) {
  QPainter painter(this);
  painter.setRenderHint(QPainter::Antialiasing);
  const QFontMetrics metrics(font());
  // The body's bottom sits on the text's baseline; the shackle rises to the capitals' height.
  const double high = metrics.capHeight() + 2;
  const double wide = high * 0.8;
  const double left = (width() - wide) / 2.0;
  // Where the baseline falls for a line of text centred vertically in the widget.
  const double baseline = (height() - metrics.height()) / 2.0 + metrics.ascent();
  const double top = baseline - high;
  const QColor ink = palette().color(QPalette::WindowText);
  const double stroke = std::max(1.2, high / 8.0);
  QPen pen(ink, stroke);
  painter.setPen(pen);
  painter.setBrush(Qt::NoBrush);
  const double shackle = wide * 0.62;
  const double bodyTop = top + high * 0.45;
  QPainterPath path;
  path.moveTo(left + (wide - shackle) / 2.0, bodyTop);
  path.lineTo(left + (wide - shackle) / 2.0, top + shackle / 2.0);
  // Sweeps clockwise from the left leg over the top to the right one. The half-stroke offset keeps
  // the line's outer edge from rising above top.
  path.arcTo(QRectF(left + (wide - shackle) / 2.0, top + stroke / 2.0, shackle, shackle), 180, -180);
  path.lineTo(left + (wide + shackle) / 2.0, bodyTop);
  painter.drawPath(path);
  painter.setPen(Qt::NoPen);
  painter.setBrush(ink);
  painter.drawRoundedRect(QRectF(left, bodyTop, wide, baseline - bodyTop), stroke, stroke);
}

}  // namespace kelvo::KelvoTheme
