#pragma once
// The notice that reports a stopped "/kelvo" command: one at a time, replaced by the next, removed
// after 12 seconds, by its close button or by "View in Kelvo" (which first removes it and then
// runs the caller's action). The floating panel itself belongs to the user interface, which
// installs a presenter; without one the notice keeps its state and shows nothing. Main thread
// only.

#include <functional>
#include <optional>
#include <string>

#include "Platform/Runtime.h"

namespace kelvo {

class CommandFailureNotice {
 public:
  static constexpr std::string_view title = "Kelvo command stopped";
  static constexpr std::chrono::seconds lifetime{12};

  // What a panel shows and the two actions of its buttons.
  struct Content {
    std::string message;
    std::string context;
    std::function<void()> openDetails;  // "View in Kelvo"
    std::function<void()> dismiss;      // the close button
  };
  // Puts a panel on screen; answers how to remove it (or nothing when no panel could be shown,
  // as without any screen).
  using Presenter = std::function<std::function<void()>(const Content&)>;

  CommandFailureNotice() = default;
  ~CommandFailureNotice();
  CommandFailureNotice(const CommandFailureNotice&) = delete;
  CommandFailureNotice& operator=(const CommandFailureNotice&) = delete;

  void setPresenter(Presenter presenter) { presenter_ = std::move(presenter); }

  void show(std::string message, std::string context, std::function<void()> openDetails);
  void dismiss();

  bool isShown() const { return shown_.has_value(); }
  // The message and context line on screen; nothing when hidden.
  std::optional<std::string> message() const { return shown_ ? std::optional(shown_->message) : std::nullopt; }
  std::optional<std::string> context() const { return shown_ ? std::optional(shown_->context) : std::nullopt; }

  // The buttons' actions for the notice on screen (what a click on them does).
  void pressViewInKelvo();
  void pressClose() { dismiss(); }

 private:
  struct Shown {
    std::string message;
    std::string context;
    std::function<void()> openDetails;
    std::function<void()> removePanel;
  };

  Presenter presenter_;
  std::optional<Shown> shown_;
  Timer dismissal_;
  Lifetime lifetime_;
};

}  // namespace kelvo
