#pragma once
// Small building blocks shared by the workspace window's views: themed labels, buttons wired to a
// callback, rounded surfaces and the selected-row look. Colours are resolved against the palette of
// the widget they are made for, so a view rebuilt after a palette change follows light and dark.

#include <QFrame>
#include <QLabel>
#include <QPushButton>
#include <QToolButton>
#include <functional>
#include <string>
#include <string_view>

#include "Kelvo/UI/Workspace/KelvoTheme.h"

namespace kelvo::ui {

inline QString qs(const std::string& text) { return QString::fromStdString(text); }

// A label in a theme font; `secondary` marks it for the secondary text colour (the property
// "secondary", which the host's style sheet colours). `maxLines` > 0
// wraps it and limits its height to that many lines.
QLabel* label(QWidget* host, const QString& text, const QFont& font, bool secondary = false, int maxLines = 0);
// A push button that calls `action` when clicked.
QPushButton* button(const QString& text, std::function<void()> action, bool enabled = true);
// A rounded surface of the given radius in the theme's surface colour (or `fill` when given).
QFrame* surface(QWidget* host, int radius, const QString& objectName = "surface");
// Gives a row button the selection look (accent at low opacity behind it and an accent bar along
// its leading edge) or a clear background.
void styleRow(QAbstractButton& row, const QWidget& host, bool selected, int radius, double opacity);
// The primary text colour of the appearance the widget is drawn in.
QColor primaryText(const QWidget& host);

// The first line of a message (all of it when it has no line feed), as a headline shows it: at
// most a thousand characters, and none of a long run of combining marks; a line cut short ends in
// "…".
QString firstLine(const std::string& text);

// A plain text field lays out a paragraph whole, and Qt takes about 20 microseconds for each
// combining mark stacked on one character: 10 MB of marks on one letter would hold the window for
// minutes, 10 MB of anything for seconds. These say where a text stops being one a field lays out
// within a moment: past `textFieldLimit` UTF-16 units, or within a run of more than
// `markRunLimit` combining marks; -1 when it is one throughout.
constexpr qsizetype textFieldLimit = 65'536;
constexpr qsizetype markRunLimit = 1'024;
qsizetype textFieldCut(const QString& text);
// Whether `text` (UTF-8) is one a field lays out within a moment; a long text is judged by its
// length alone, without being converted.
bool fitsATextField(const std::string& text);
// `text` as a read-only field shows it: whole when it fits, else its beginning up to the cut and a
// line saying how long it is in all.
QString shownInATextField(const std::string& text);
// "10.0 MB", "340 KB", "12 bytes".
QString byteSize(std::size_t bytes);

}  // namespace kelvo::ui
