/*
 * Holds at most one notice and keeps its panel, timer and stored action together: showing a new
 * one first dismisses the old, and the timer and both buttons close it through dismiss.
 */
#include "Kelvo/Monitor/CommandFailureNotice.h"

namespace kelvo {

CommandFailureNotice::~CommandFailureNotice() {
  dismissal_.cancel();
  if (shown_ && shown_->removePanel) shown_->removePanel();
}

void CommandFailureNotice::show(std::string message, std::string context, std::function<void()> openDetails) {
  dismiss();
  Shown shown{std::move(message), std::move(context), std::move(openDetails), nullptr};
  if (presenter_) {
    Content content;
    content.message = shown.message;
    content.context = shown.context;
    content.openDetails = lifetime_.guard([this] { pressViewInKelvo(); });
    content.dismiss = lifetime_.guard([this] { dismiss(); });
    shown.removePanel = presenter_(content);
    // Without a screen nothing is shown; the previous notice is gone in any case.
    if (!shown.removePanel) return;
  }
  shown_ = std::move(shown);
  dismissal_ = Timer(postAfter(lifetime, lifetime_.guard([this] { dismiss(); })));
}

void CommandFailureNotice::dismiss() {
  dismissal_.cancel();
  if (!shown_) return;
  // Taken out before the reset, so a dismiss from inside the removal finds nothing left to remove.
  auto remove = std::move(shown_->removePanel);
  shown_.reset();
  if (remove) remove();
}

void CommandFailureNotice::pressViewInKelvo() {
  if (!shown_) return;
  // Copied first, because dismiss destroys the stored notice.
  auto action = shown_->openDetails;
  dismiss();
  if (action) action();
}

}  // namespace kelvo
