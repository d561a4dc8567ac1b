/*
 * Builds the workspace's small widgets and decides how much of a long text they show. The widgets
 * are created without a parent, so whoever places them in a layout or window gives them an owner.
 * Colours are resolved once from the host's palette and written into style sheets as fixed values.
 * On the text side, textFieldCut is the common measure: firstLine, fitsATextField and
 * shownInATextField convert UTF-8 first and then cut where it says.
 */
#include "Kelvo/UI/Workspace/KelvoViewParts.h"

#include <QFontMetrics>
#include <algorithm>

namespace kelvo::ui {

using KelvoTheme::appearanceOf;

QLabel* label(QWidget* host, const QString& text, const QFont& font, bool secondary, int maxLines) {
  auto* result = new QLabel(text);
  result->setFont(font);
  result->setTextFormat(Qt::PlainText);
  // The host's style sheet colours it, so it follows a change of appearance.
  (void)host;
  if (secondary) result->setProperty("secondary", true);
  if (maxLines > 0) {
    result->setWordWrap(true);
    // Caps the height at maxLines lines plus 4 pixels of slack; text that wraps further is
    // clipped, without an ellipsis.
    result->setMaximumHeight(QFontMetrics(font).lineSpacing() * maxLines + 4);
  }
  return result;
}

QPushButton* button(const QString& text, std::function<void()> action, bool enabled) {
  auto* result = new QPushButton(text);
  result->setEnabled(enabled);
  // Keeps Enter in a dialog from pressing whichever of these buttons has focus or comes next.
  result->setAutoDefault(false);
  // The button is also the connection's context, so the callback and what it captured go away with
  // it. An empty action makes a click do nothing.
  QObject::connect(result, &QPushButton::clicked, result, [action = std::move(action)] {
    if (action) action();
  });
  return result;
}

QFrame* surface(QWidget* host, int radius, const QString& objectName) {
  auto* frame = new QFrame;
  frame->setObjectName(objectName);
  const QColor fill = KelvoTheme::surface.resolved(appearanceOf(host->palette()));
  // The name selector keeps the fill and radius off child frames, so objectName must be usable as
  // a style sheet identifier.
  frame->setStyleSheet(QString("QFrame#%1 { background-color: %2; border-radius: %3px; }")
                           .arg(objectName, KelvoTheme::css(fill))
                           .arg(radius));
  return frame;
}

void styleRow(QAbstractButton& row, const QWidget& host, bool selected, int radius, double opacity) {
  const QColor blue = KelvoTheme::blue.resolved(appearanceOf(host.palette()));
  QString style =
      QString("QAbstractButton { text-align: left; border: none; padding: 8px; border-radius: %1px;").arg(radius);
  if (selected) {
    style += QString(" background-color: rgba(%1, %2, %3, %4); border-left: 3px solid %5;")
                 .arg(blue.red())
                 .arg(blue.green())
                 .arg(blue.blue())
                 .arg(static_cast<int>(opacity * 255))
                 .arg(KelvoTheme::css(blue));
  } else {
    style += " background-color: transparent;";
  }
  row.setStyleSheet(style + " }");
  row.setCheckable(true);
  row.setChecked(selected);
}

QColor primaryText(const QWidget& host) {
  return appearanceOf(host.palette()) == KelvoTheme::Appearance::dark ? QColor(0xEC, 0xED, 0xEE)
                                                                      : QColor(0x1D, 0x1D, 0x1F);
}

QString firstLine(const std::string& text) {
  constexpr qsizetype longest = 1'000;
  const std::string_view line = std::string_view(text).substr(0, text.find('\n'));
  // Only what a headline can show is converted: whole code points, up to four bytes each.
  std::size_t bytes = std::min(line.size(), static_cast<std::size_t>(4 * longest));
  while (bytes > 0 && bytes < line.size() && (static_cast<unsigned char>(line[bytes]) & 0xC0) == 0x80) --bytes;
  QString shown = QString::fromUtf8(line.data(), static_cast<qsizetype>(bytes));
  qsizetype cut = textFieldCut(shown);
  // A cut at a mark run within the first 1,000 units stands; otherwise the headline ends at 1,000,
  // or at 999 when unit 999 opens a surrogate pair. One letter under 5,000 two-byte marks is cut
  // at 1 and shows as the letter and "…".
  if (shown.size() > longest && (cut < 0 || cut > longest))
    cut = shown[longest - 1].isHighSurrogate() ? longest - 1 : longest;
  if (cut < 0 && bytes == line.size()) return shown;
  if (cut >= 0) shown.truncate(cut);
  return shown + QString::fromUtf8("\u2026");
}

// Returns an index in UTF-16 units that is fit for truncate and never splits a surrogate pair.
qsizetype textFieldCut(const QString& text) {
  const qsizetype end = std::min(text.size(), textFieldLimit);
  qsizetype run = 0;
  qsizetype runStart = 0;
  for (qsizetype i = 0; i < end;) {
    char32_t code = text[i].unicode();
    qsizetype width = 1;
    if (text[i].isHighSurrogate() && i + 1 < text.size() && text[i + 1].isLowSurrogate()) {
      code = QChar::surrogateToUcs4(text[i], text[i + 1]);
      width = 2;
    }
    if (QChar::isMark(code)) {
      if (run++ == 0) runStart = i;
      // A run of 1,024 marks passes; the 1,025th sends the cut back to the run's first mark.
      if (run > markRunLimit) return runStart;  // the letter under them stays before the cut
    } else {
      run = 0;
    }
    i += width;
  }
  if (text.size() <= textFieldLimit) return -1;
  return text[textFieldLimit - 1].isHighSurrogate() ? textFieldLimit - 1 : textFieldLimit;
}

bool fitsATextField(const std::string& text) {
  // UTF-8 takes at least one byte for each UTF-16 unit and at most three.
  if (text.size() > static_cast<std::size_t>(3 * textFieldLimit)) return false;
  return textFieldCut(qs(text)) < 0;
}

QString shownInATextField(const std::string& text) {
  if (fitsATextField(text)) return qs(text);
  // Only the beginning is converted: whole code points, up to three bytes for each unit kept.
  std::size_t prefix = std::min(text.size(), static_cast<std::size_t>(3 * textFieldLimit));
  while (prefix > 0 && prefix < text.size() && (static_cast<unsigned char>(text[prefix]) & 0xC0) == 0x80) --prefix;
  QString shown = QString::fromUtf8(text.data(), static_cast<qsizetype>(prefix));
  if (const qsizetype cut = textFieldCut(shown); cut >= 0) shown.truncate(cut);
  return shown + "\n\u2026 (" + byteSize(text.size()) + " in all, too long to show here whole)";
}

QString byteSize(std::size_t bytes) {
  if (bytes >= 1024 * 1024) return QString::number(static_cast<double>(bytes) / (1024.0 * 1024.0), 'f', 1) + " MB";
  // Rounds to the nearest KB: 1,535 bytes give 1 KB and 1,536 give 2 KB. Just under a megabyte
  // reads "1024 KB".
  if (bytes >= 1024) return QString::number((bytes + 512) / 1024) + " KB";
  return QString::number(bytes) + (bytes == 1 ? " byte" : " bytes");
}

}  // namespace kelvo::ui
