#include "Kelvo/UI/Workspace/KelvoViewParts.h"

#include <QFontMetrics>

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
    result->setMaximumHeight(QFontMetrics(font).lineSpacing() * maxLines + 4);
  }
  return result;
}

QPushButton* button(const QString& text, std::function<void()> action, bool enabled) {
  auto* result = new QPushButton(text);
  result->setEnabled(enabled);
  result->setAutoDefault(false);
  QObject::connect(result, &QPushButton::clicked, result, [action = std::move(action)] {
    if (action) action();
  });
  return result;
}

QFrame* surface(QWidget* host, int radius, const QString& objectName) {
  auto* frame = new QFrame;
  frame->setObjectName(objectName);
  const QColor fill = KelvoTheme::surface.resolved(appearanceOf(host->palette()));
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
  const auto end = text.find('\n');
  return qs(end == std::string::npos ? text : text.substr(0, end));
}

}  // namespace kelvo::ui
