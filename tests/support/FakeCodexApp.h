#pragma once
// The Codex desktop app on the simulated desktop, as far as the command monitor sees it: a window
// with the conversation editor (the accessibility structure Codex shows: a web area, a composer
// group with the editor, a Send button and "Add files and more"), the conversation it shows, and
// the copy-link shortcut that puts that conversation's link on the clipboard when it is posted to
// Codex's process.

#include <chrono>
#include <functional>
#include <optional>
#include <string>

#include "KelvoCore/Commands/CodexCopyShortcutPolicy.h"
#include "Platform/Sim/SimDesktop.h"

namespace kelvo::test {

class FakeCodexApp {
 public:
  static constexpr std::string_view bundleID = "com.openai.codex";
  static constexpr std::string_view supportedVersion = "26.1016.62342";

  explicit FakeCodexApp(platform::sim::SimDesktop& desktop, std::string version = std::string(supportedVersion));
  // The app quits: its windows go and nothing it answers refers to this object any more.
  ~FakeCodexApp();
  FakeCodexApp(const FakeCodexApp&) = delete;
  FakeCodexApp& operator=(const FakeCodexApp&) = delete;

  platform::sim::SimApplication& app() { return app_; }
  std::int32_t pid() const { return app_.pid; }
  platform::sim::SimElement& window() { return *window_; }
  platform::sim::SimElement& webArea() { return *webArea_; }
  platform::sim::SimElement& composer() { return *composer_; }
  platform::sim::SimElement& editor() { return *editor_; }
  platform::sim::SimElement& sendButton() { return *send_; }

  // Brings Codex to the front with the editor focused.
  void activate();
  // Moves the keyboard focus (nothing: no focused element).
  void focus(platform::sim::SimElement* element);
  void focusWindow(platform::sim::SimElement* window);
  // The editor's whole text, as the user left it. The user edits what Codex shows after a write
  // it has already accepted, so a write still on its way lands first.
  void setText(const std::string& text);
  std::string text() const;
  // Marked text of an input method in the editor.
  void setMarkedText(bool marked);
  // The editor's selection (UTF-16 units); setText puts the caret at the end.
  void setSelection(std::int64_t location, std::int64_t length);
  // A write of the editor's value takes effect only after `delay` (or the user's next edit).
  void setWriteDelay(std::chrono::milliseconds delay) { writeDelay_ = delay; }
  bool writePending() const { return pendingWrite_.has_value(); }
  // Writes are answered with success and never show.
  void setIgnoresWrites(bool ignores) { ignoresWrites_ = ignores; }
  // Other editors of the app, which the monitor must leave alone.
  platform::sim::SimElement& addSearchField();
  platform::sim::SimElement& addMessageEditBox();

  // ---- the conversation and its link ----
  std::string threadID = "0199a1b2-c3d4-7e5f-8a6b-7c8d9e0f1a2b";
  // The chord Codex answers with a copy of the link (Command+Option+L unless rebound).
  CodexCopyShortcut copyShortcut = CodexCopyShortcutPolicy::standardShortcut;
  std::chrono::milliseconds copyDelay{30};
  bool answersCopyShortcut = true;
  // What a copy puts on the clipboard; by default the link of `threadID`.
  std::function<std::string()> copiedLink;
  int copyCount() const { return copyCount_; }
  // Return presses that reached the app (not swallowed by the monitor).
  int returnsReceived() const { return returnsReceived_; }

 private:
  platform::sim::SimDesktop& desktop_;
  platform::sim::SimApplication& app_;
  platform::sim::SimElement* window_ = nullptr;
  platform::sim::SimElement* webArea_ = nullptr;
  platform::sim::SimElement* composer_ = nullptr;
  platform::sim::SimElement* editor_ = nullptr;
  platform::sim::SimElement* send_ = nullptr;
  platform::sim::SimElement* focused_ = nullptr;
  platform::sim::SimElement* focusedWindow_ = nullptr;
  void show(const std::string& text);
  void landPendingWrite();

  std::chrono::milliseconds writeDelay_{0};
  bool ignoresWrites_ = false;
  std::optional<std::string> pendingWrite_;
  std::uint64_t writeSerial_ = 0;
  int copyCount_ = 0;
  int returnsReceived_ = 0;
  Lifetime lifetime_;
};

// A text editor element of a simulated app: settable value, selection, marked-text state.
void makeTextEditor(platform::sim::SimElement& element, const std::string& text = "");

}  // namespace kelvo::test
