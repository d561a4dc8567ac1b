#pragma once
// The Claude desktop app on the simulated desktop: one window whose web area shows either a
// Claude Code conversation (the prompt editor described "Prompt" five groups below the page, the
// Send button beside them) or a regular chat (a ProseMirror editor beside "Send message").

#include <chrono>
#include <string>

#include "Platform/Sim/SimDesktop.h"

namespace kelvo::test {

class FakeClaudeApp {
 public:
  static constexpr std::string_view bundleID = "com.anthropic.claudefordesktop";
  static constexpr std::string_view supportedVersion = "3.6556.2";

  explicit FakeClaudeApp(platform::sim::SimDesktop& desktop, std::string version = std::string(supportedVersion));
  // The app quits: its windows go and nothing it answers refers to this object any more.
  ~FakeClaudeApp();
  FakeClaudeApp(const FakeClaudeApp&) = delete;
  FakeClaudeApp& operator=(const FakeClaudeApp&) = delete;

  platform::sim::SimApplication& app() { return app_; }
  std::int32_t pid() const { return app_.pid; }
  platform::sim::SimElement& window() { return *window_; }
  platform::sim::SimElement& webArea() { return *webArea_; }
  platform::sim::SimElement& editor() { return *editor_; }
  platform::sim::SimElement& sendButton() { return *send_; }

  // Builds the page anew (the previous page's elements are gone).
  void showCodeConversation(const std::string& desktopSessionID);
  void showChat(const std::string& chatID = "5c1d3f0e-8a2b-4c6d-9e7f-0a1b2c3d4e5f");
  // Changes the page address only, as a navigation inside the page does.
  void setPageURL(const std::string& url);

  void activate();
  void focus(platform::sim::SimElement* element);
  void focusWindow(platform::sim::SimElement* window);
  void setText(const std::string& text);
  std::string text() const;
  void setMarkedText(bool marked);
  // A write of the editor's value takes effect only after `delay`; a refused write changes nothing.
  void setWriteDelay(std::chrono::milliseconds delay) { writeDelay_ = delay; }
  void setRefusesWrites(bool refuses) { refusesWrites_ = refuses; }
  int returnsReceived() const { return returnsReceived_; }

 private:
  void buildEditor(platform::sim::SimElement& parent, bool code);

  platform::sim::SimDesktop& desktop_;
  platform::sim::SimApplication& app_;
  platform::sim::SimElement* window_ = nullptr;
  platform::sim::SimElement* webArea_ = nullptr;
  platform::sim::SimElement* editor_ = nullptr;
  platform::sim::SimElement* send_ = nullptr;
  platform::sim::SimElement* focused_ = nullptr;
  platform::sim::SimElement* focusedWindow_ = nullptr;
  std::chrono::milliseconds writeDelay_{0};
  bool refusesWrites_ = false;
  int returnsReceived_ = 0;
  Lifetime lifetime_;
};

}  // namespace kelvo::test
