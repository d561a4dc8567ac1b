/*
 * Builds a tree of accessibility elements for one simulated app and answers the reads, writes and
 * key presses that reach it. The handlers installed in the constructor look at the object's fields
 * on each call, so a later change of focus, delay or shortcut needs no reinstalling. Text reaches
 * the editor by a write of its value, which may be held in pendingWrite_ until a timer lands it,
 * or by setText, which lands a held write first. Both paths end in show().
 */
#include "FakeCodexApp.h"

#include "KelvoCore/Support/Text.h"

namespace kelvo::test {

using platform::AXValue;
using platform::sim::SimElement;
namespace ax = platform::ax;

void makeTextEditor(SimElement& element, const std::string& text) {
  element.set("AXValue", AXValue::string(text)).setSettable("AXValue");
  // Ranges count UTF-16 units, not bytes: "é" is two bytes in UTF-8 but one unit, so the caret
  // goes to 1.
  const auto length = static_cast<std::int64_t>(text::utf16Length(text));
  element.set("AXSelectedTextRange", AXValue::range(length, 0));
  element.setStatus("AXTextInputMarkedTextMarkerRange", ax::noValue);
}

FakeCodexApp::FakeCodexApp(platform::sim::SimDesktop& desktop, std::string version)
    : desktop_(desktop), app_(desktop.addApplication(std::string(bundleID), "Codex")) {
  app_.shortVersion = std::move(version);
  SimElement& root = app_.element();
  window_ = &root.addChild("AXWindow");
  window_->set("AXTitle", "Codex").set("AXMinimized", AXValue::boolean(false)).setFrame(0, 0, 1200, 800);
  webArea_ = &window_->addChild("AXWebArea");
  composer_ = &webArea_->addChild("AXGroup");
  composer_->set("AXDOMClassList", AXValue::strings({"_composer_root"}));
  editor_ = &composer_->addChild("AXTextArea");
  editor_->set("AXDOMClassList", AXValue::strings({"ProseMirror"}));
  makeTextEditor(*editor_);
  editor_->onWrite("AXValue", [this](const AXValue& value) {
    const auto* text = value.asString();
    if (!text) return ax::illegalArgument;
    // Ignored writes still report success, so only reading the value back tells them from real
    // ones.
    if (ignoresWrites_) return ax::success;
    if (writeDelay_.count() == 0) {
      // Dropping the held write keeps its timer from putting older text over this one.
      pendingWrite_.reset();
      show(*text);
    } else {
      pendingWrite_ = *text;
      // Each delayed write replaces the one held. If A (serial 1) is followed by B (serial 2)
      // before A lands, A's timer finds 1 != 2 and does nothing; without the serial it would land
      // B too early.
      const std::uint64_t serial = ++writeSerial_;
      postAfter(writeDelay_, lifetime_.guard([this, serial] {
        if (serial == writeSerial_) landPendingWrite();
      }));
    }
    return ax::success;
  });
  send_ = &composer_->addChild("AXButton");
  send_->set("AXDescription", "Send");
  composer_->addChild("AXButton").set("AXDescription", "Add files and more");

  root.setSettable("AXManualAccessibility");
  root.set("AXManualAccessibility", AXValue::boolean(false));
  root.onRead("AXFocusedUIElement", [this]() -> platform::AXRead {
    if (!focused_) return {ax::noValue, std::nullopt};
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
    if (event.type != platform::EventType::keyDown) return;
    // Handled before the shortcut and whatever the modifiers, so a copyShortcut bound to either
    // code never copies.
    if (event.keyCode == 36 || event.keyCode == 76) {
      ++returnsReceived_;
      return;
    }
    namespace f = platform::eventFlags;
    // Only these four modifiers count, and they must match exactly: other flag bits are masked
    // off, while an extra Shift makes the chord differ.
    const std::uint64_t chord = event.flags & (f::command | f::option | f::control | f::shift);
    const std::uint64_t expected = (copyShortcut.command ? f::command : 0) | (copyShortcut.option ? f::option : 0) |
                                   (copyShortcut.control ? f::control : 0) | (copyShortcut.shift ? f::shift : 0);
    if (!answersCopyShortcut || event.keyCode != copyShortcut.keyCode || chord != expected) return;
    // Counted at the key press, so copyCount() rises while the clipboard still holds its old
    // content for copyDelay.
    ++copyCount_;
    postAfter(copyDelay, lifetime_.guard([this] {
      // The link is made when the delay ends; a threadID changed meanwhile is the one copied.
      const std::string link = copiedLink ? copiedLink() : std::string(CodexDeepLink::threadPrefix) + threadID;
      platform::PasteboardItem item;
      item.setData(platform::pasteboardType::plainText, link);
      item.setData(platform::pasteboardType::url, link);
      auto& pasteboard = desktop_.pasteboard();
      pasteboard.clear();
      pasteboard.write({item});
    }));
  };
  focused_ = editor_;
  focusedWindow_ = window_;
}

FakeCodexApp::~FakeCodexApp() {
  // The handlers capture this object, so they are replaced before the window goes.
  app_.onKey = nullptr;
  SimElement& root = app_.element();
  for (auto attribute : {"AXFocusedUIElement", "AXFocusedWindow", "AXMainWindow"}) {
    root.onRead(attribute, [] { return platform::AXRead{ax::invalidElement, std::nullopt}; });
  }
  window_->remove();
  desktop_.terminate(app_.pid);
}

void FakeCodexApp::activate() {
  desktop_.setFrontmost(app_.pid);
  focused_ = editor_;
  focusedWindow_ = window_;
}

void FakeCodexApp::focus(SimElement* element) { focused_ = element; }
void FakeCodexApp::focusWindow(SimElement* window) { focusedWindow_ = window; }

void FakeCodexApp::setText(const std::string& text) {
  landPendingWrite();
  show(text);
}

void FakeCodexApp::landPendingWrite() {
  if (!pendingWrite_) return;
  // Emptied before showing, so a timer still running for this write finds nothing to land.
  const std::string written = *pendingWrite_;
  pendingWrite_.reset();
  show(written);
}

void FakeCodexApp::show(const std::string& text) {
  editor_->set("AXValue", AXValue::string(text));
  editor_->set("AXSelectedTextRange", AXValue::range(static_cast<std::int64_t>(text::utf16Length(text)), 0));
}

std::string FakeCodexApp::text() const { return editor_->string("AXValue").value_or(""); }

void FakeCodexApp::setMarkedText(bool marked) {
  if (marked) {
    editor_->set("AXTextInputMarkedTextMarkerRange", AXValue::opaque("marked-range", 1));
  } else {
    editor_->setStatus("AXTextInputMarkedTextMarkerRange", ax::noValue);
  }
}

void FakeCodexApp::setSelection(std::int64_t location, std::int64_t length) {
  editor_->set("AXSelectedTextRange", AXValue::range(location, length));
}

SimElement& FakeCodexApp::addSearchField() {
  SimElement& field = webArea_->addChild("AXTextField");
  makeTextEditor(field);
  return field;
}

SimElement& FakeCodexApp::addMessageEditBox() {
  // An earlier message opened for editing: its own group with Save and Cancel.
  SimElement& group = webArea_->addChild("AXGroup");
  // Same role and class as the composer's editor; only the surrounding group tells them apart.
  SimElement& box = group.addChild("AXTextArea");
  box.set("AXDOMClassList", AXValue::strings({"ProseMirror"}));
  makeTextEditor(box);
  group.addChild("AXButton").set("AXDescription", "Cancel");
  group.addChild("AXButton").set("AXDescription", "Save");
  return box;
}

}  // namespace kelvo::test
