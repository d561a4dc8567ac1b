/*
 * Creates the small widgets from which the settings forms are assembled and empties a layout
 * before it is filled again. Apart from sections, the widgets are made without a parent and belong
 * to the caller until a layout takes them. Object names derived from headers and titles let a
 * widget be found after a redraw has replaced it.
 */
#include "Kelvo/UI/Shell/ShellViewParts.h"

#include <QFontDatabase>
#include <QHBoxLayout>
#include <QToolButton>

namespace kelvo::ui {

QGroupBox* formSection(QWidget* parent, const QString& header) {
  auto* box = new QGroupBox(header, parent);
  box->setObjectName(header.isEmpty() ? QString("section") : "section: " + header);
  auto* layout = new QVBoxLayout(box);
  layout->setSpacing(8);
  return box;
}

QLabel* formText(const QString& text, TextStyle style) {
  auto* label = new QLabel(text);
  label->setWordWrap(true);
  if (style.selectable) label->setTextInteractionFlags(Qt::TextSelectableByMouse | Qt::TextSelectableByKeyboard);
  if (style.monospacedCaption) {
    QFont font = QFontDatabase::systemFont(QFontDatabase::FixedFont);
    // Two points below the application font but at least 7: 13 gives 11, and 8 gives 7. A font
    // sized in pixels reports -1 and also ends at 7.
    font.setPointSizeF(std::max(7.0, QFont().pointSizeF() - 2));
    label->setFont(font);
  }
  if (style.dimmed) {
    QPalette palette = label->palette();
    // Borrowing the placeholder colour from the palette keeps dimmed text in line with a light or
    // dark theme.
    palette.setColor(QPalette::WindowText, palette.color(QPalette::PlaceholderText));
    label->setPalette(palette);
    label->setProperty("dimmed", true);
  }
  return label;
}

QPushButton* formButton(const QString& text, std::function<void()> action, bool enabled) {
  auto* button = new QPushButton(text);
  button->setEnabled(enabled);
  // The button is also the context object, so the connection and the stored action go away with
  // it.
  QObject::connect(button, &QPushButton::clicked, button, [action = std::move(action)] {
    if (action) action();
  });
  return button;
}

QWidget* buttonRow(const std::vector<QWidget*>& widgets) {
  auto* row = new QWidget;
  auto* layout = new QHBoxLayout(row);
  layout->setContentsMargins(0, 0, 0, 0);
  for (auto* widget : widgets) layout->addWidget(widget, 0, Qt::AlignVCenter);
  layout->addStretch();
  return row;
}

QWidget* labelledRow(const QString& title, const QString& value) {
  auto* row = new QWidget;
  auto* layout = new QHBoxLayout(row);
  layout->setContentsMargins(0, 0, 0, 0);
  layout->addWidget(new QLabel(title));
  layout->addStretch();
  auto* valueLabel = new QLabel(value);
  valueLabel->setObjectName("value: " + title);
  layout->addWidget(valueLabel);
  return row;
}

// The toggle handler keeps a reference to openGroups, so the map must outlive the group. Groups
// with the same title in one map share their state.
QWidget* disclosureGroup(const QString& title, QWidget* content, std::map<std::string, bool>& openGroups) {
  auto* group = new QWidget;
  group->setObjectName("disclosure: " + title);
  auto* layout = new QVBoxLayout(group);
  layout->setContentsMargins(0, 0, 0, 0);
  auto* toggle = new QToolButton;
  toggle->setText(title);
  toggle->setCheckable(true);
  toggle->setToolButtonStyle(Qt::ToolButtonTextBesideIcon);
  toggle->setAutoRaise(true);
  const std::string key = title.toStdString();
  // operator[] inserts false for a title not seen before, which is why new groups start closed.
  const bool open = openGroups[key];
  toggle->setChecked(open);
  toggle->setArrowType(open ? Qt::DownArrow : Qt::RightArrow);
  content->setVisible(open);
  layout->addWidget(toggle, 0, Qt::AlignLeft);
  layout->addWidget(content);
  QObject::connect(toggle, &QToolButton::toggled, group, [toggle, content, &openGroups, key](bool checked) {
    openGroups[key] = checked;
    toggle->setArrowType(checked ? Qt::DownArrow : Qt::RightArrow);
    content->setVisible(checked);
  });
  return group;
}

// Takes items from the front until takeAt() returns null. Widgets are deleted later because one of
// them may be emitting the signal that led here, and hidden at once so that they do not show
// beside their replacements. Nested layouts are emptied first, since deleting a layout item does
// not delete the widgets in it.
void clearLayout(QLayout* layout) {
  while (QLayoutItem* item = layout->takeAt(0)) {
    if (QWidget* widget = item->widget()) {
      widget->hide();
      widget->deleteLater();
    }
    if (QLayout* inner = item->layout()) clearLayout(inner);
    delete item;
  }
}

}  // namespace kelvo::ui
