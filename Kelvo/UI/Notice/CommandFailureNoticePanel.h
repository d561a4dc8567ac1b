#pragma once
// The floating panel of the command failure notice: a small frameless window that stays on top
// in the top right corner of the screen, never takes the keyboard focus from the editor the user
// typed in, and shows the title, the context line, the message, a close button and "View in
// Kelvo".

#include <QWidget>

#include "Kelvo/Monitor/CommandFailureNotice.h"

class QLabel;
class QPushButton;
class QToolButton;

namespace kelvo::ui {

class CommandFailureNoticePanel : public QWidget {
 public:
  static constexpr int panelWidth = 380;
  static constexpr int margin = 16;
  static constexpr int screenInset = 20;

  explicit CommandFailureNoticePanel(const CommandFailureNotice::Content& content);

  QLabel* contextLabel() const { return context_; }
  QLabel* messageLabel() const { return message_; }
  QToolButton* closeButton() const { return close_; }
  QPushButton* detailsButton() const { return details_; }

  // Puts the panel 20 points from the top right corner of the screen's available area.
  void placeOnScreen();

 private:
  QLabel* context_ = nullptr;
  QLabel* message_ = nullptr;
  QToolButton* close_ = nullptr;
  QPushButton* details_ = nullptr;
};

// Makes the notice show its messages in this panel.
void installCommandFailureNoticePanel(CommandFailureNotice& notice);

}  // namespace kelvo::ui
