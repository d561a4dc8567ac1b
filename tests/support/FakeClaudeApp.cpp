#include "FakeClaudeApp.h"

#include "FakeCodexApp.h"
#include "KelvoCore/Commands/ClaudeRoutes.h"
#include "KelvoCore/Support/Text.h"

namespace kelvo::test {

using platform::AXValue;
using platform::sim::SimElement;
namespace ax = platform::ax;

FakeClaudeApp::FakeClaudeApp(platform::sim::SimDesktop& desktop, std::string version)
    : desktop_(desktop), app_(desktop.addApplication(std::string(bundleID), "Claude")) {
  app_.shortVersion = std::move(version);
  SimElement& root = app_.element();
  root.setSettable("AXManualAccessibility");
  root.set("AXManualAccessibility", AXValue::boolean(false));
  root.onRead("AXFocusedUIElement", [this]() -> platform::AXRead {
    if (!focused_ || focused_->isRemoved()) return {ax::noValue, std::nullopt};
    return {ax::success, AXValue::element(focused_->handle())};
  });
  root.onRead("AXFocusedWindow", [this]() -> platform::AXRead {
    if (!focusedWindow_) return {ax::noValue, std::nullopt};
    return {ax::success, AXValue::element(focusedWindow_->handle())};
  });
  root.onRead("AXMainWindow", [this]() -> platform::AXRead {
    return {ax::success, AXValue::element(window_->handle())};
  });
  app_.onKey = [this](const platform::Event& event) {
    if (event.type == platform::EventType::keyDown && (event.keyCode == 36 || event.keyCode == 76)) ++returnsReceived_;
  };
  window_ = &root.addChild("AXWindow");
  window_->set("AXTitle", "Claude").set("AXMinimized", AXValue::boolean(false)).setFrame(0, 0, 1200, 800);
  showChat();
}

void FakeClaudeApp::buildEditor(SimElement& parent, bool code) {
  editor_ = &parent.addChild("AXTextArea");
  makeTextEditor(*editor_);
  if (code) {
    editor_->set("AXDescription", "Prompt");
  } else {
    editor_->set("AXDOMClassList", AXValue::strings({"tiptap", "ProseMirror"}));
  }
  editor_->onWrite("AXValue", [this, editor = editor_](const AXValue& value) {
    const auto* text = value.asString();
    if (!text) return ax::illegalArgument;
    if (refusesWrites_) return ax::failure;
    const std::string written = *text;
    const auto apply = [this, editor, written] {
      if (editor != editor_) return;
      setText(written);
    };
    if (writeDelay_.count() == 0) {
      apply();
    } else {
      postAfter(writeDelay_, lifetime_.guard(apply));
    }
    return ax::success;
  });
  editor_->setFrame(100, 600, 800, 60);
}

void FakeClaudeApp::showCodeConversation(const std::string& desktopSessionID) {
  if (webArea_) webArea_->remove();
  webArea_ = &window_->addChild("AXWebArea");
  webArea_->set("AXURL", AXValue::url(claudeCodeConversationURL(desktopSessionID))).setFrame(0, 0, 1200, 800);
  // page > g5 > g4 > g3 > g2 > g1 > editor, with Send beside g4 inside g5.
  SimElement& g5 = webArea_->addChild("AXGroup");
  SimElement* parent = &g5.addChild("AXGroup");
  for (int i = 0; i < 3; ++i) parent = &parent->addChild("AXGroup");
  buildEditor(*parent, true);
  send_ = &g5.addChild("AXButton");
  send_->set("AXDescription", "Send");
  focused_ = editor_;
  focusedWindow_ = window_;
}

void FakeClaudeApp::showChat(const std::string& chatID) {
  if (webArea_) webArea_->remove();
  webArea_ = &window_->addChild("AXWebArea");
  webArea_->set("AXURL", AXValue::url("https://claude.ai/chat/" + chatID)).setFrame(0, 0, 1200, 800);
  SimElement& group = webArea_->addChild("AXGroup");
  buildEditor(group, false);
  send_ = &group.addChild("AXButton");
  send_->set("AXDescription", "Send message");
  focused_ = editor_;
  focusedWindow_ = window_;
}

void FakeClaudeApp::setPageURL(const std::string& url) { webArea_->set("AXURL", AXValue::url(url)); }

FakeClaudeApp::~FakeClaudeApp() {
  app_.onKey = nullptr;
  SimElement& root = app_.element();
  for (auto attribute : {"AXFocusedUIElement", "AXFocusedWindow", "AXMainWindow"}) {
    root.onRead(attribute, [] { return platform::AXRead{ax::invalidElement, std::nullopt}; });
  }
  window_->remove();
  desktop_.terminate(app_.pid);
}

void FakeClaudeApp::activate() {
  desktop_.setFrontmost(app_.pid);
  focused_ = editor_;
  focusedWindow_ = window_;
}

void FakeClaudeApp::focus(SimElement* element) { focused_ = element; }
void FakeClaudeApp::focusWindow(SimElement* window) { focusedWindow_ = window; }

void FakeClaudeApp::setText(const std::string& text) {
  editor_->set("AXValue", AXValue::string(text));
  editor_->set("AXSelectedTextRange", AXValue::range(static_cast<std::int64_t>(text::utf16Length(text)), 0));
}

std::string FakeClaudeApp::text() const { return editor_->string("AXValue").value_or(""); }

void FakeClaudeApp::setMarkedText(bool marked) {
  if (marked) {
    editor_->set("AXTextInputMarkedTextMarkerRange", AXValue::opaque("marked-range", 1));
  } else {
    editor_->setStatus("AXTextInputMarkedTextMarkerRange", ax::noValue);
  }
}

}  // namespace kelvo::test
