#pragma once
// Building blocks of the settings window's forms: sections with a header line, texts (plain,
// dimmed, selectable, monospaced), rows of buttons, labelled rows and disclosure groups that keep
// whether they are open across redraws.

#include <QGroupBox>
#include <QLabel>
#include <QPushButton>
#include <QVBoxLayout>
#include <functional>
#include <map>
#include <string>
#include <vector>

namespace kelvo::ui {

struct TextStyle {
  bool dimmed = false;
  bool selectable = false;
  bool monospacedCaption = false;
};

// A section of a grouped form; an empty header gives a section without one.
QGroupBox* formSection(QWidget* parent, const QString& header);
QLabel* formText(const QString& text, TextStyle style = {});
QPushButton* formButton(const QString& text, std::function<void()> action, bool enabled = true);
// A horizontal row of widgets, vertically centred, followed by a stretch.
QWidget* buttonRow(const std::vector<QWidget*>& widgets);
// "Title" on the left, value on the right.
QWidget* labelledRow(const QString& title, const QString& value);

// A disclosure group: a toggle titled `title` that shows or hides `content`. Whether it is open
// is kept in `openGroups` under the title, so a redraw keeps what the user opened; groups start
// closed.
QWidget* disclosureGroup(const QString& title, QWidget* content, std::map<std::string, bool>& openGroups);

// Removes and deletes every child widget and layout item of a layout.
void clearLayout(QLayout* layout);

}  // namespace kelvo::ui
