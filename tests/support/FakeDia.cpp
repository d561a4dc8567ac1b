/*
 * Plays a browser window as a tree of simulated accessibility elements whose callbacks move a
 * small state machine. Presses, keys and writes lead from the add button through the menu, the
 * file panel and the path sheet to an attached chip, and from Send to a conversation and a cleared
 * editor. The editor's text and the attachments are the shared state from which refreshControls()
 * decides between Send and "Start Voice". Delayed steps are posted through the lifetime guard, and
 * step() tells the test's hook about each stage as it happens.
 */
#include "support/FakeDia.h"

#include <filesystem>

#include "KelvoCore/Support/Digest.h"
#include "KelvoCore/Support/Text.h"
#include "KelvoCore/Support/Url.h"

namespace kelvo::test {

using platform::AXRead;
using platform::AXStatus;
using platform::AXValue;
using platform::Event;
using platform::EventType;
using platform::sim::SimElement;
namespace ax = platform::ax;

namespace {

// Turns the reference that addChild() gives into shared ownership, so the fake can keep the
// element and still ask about it after its removal from the tree.
std::shared_ptr<SimElement> own(SimElement& e) { return e.shared_from_this(); }

SimElement& button(SimElement& parent, const std::string& label) {
  SimElement& b = parent.addChild("AXButton");
  b.set("AXDescription", AXValue::string(label)).set("AXEnabled", AXValue::boolean(true));
  return b;
}

}  // namespace

// Depth first, an element before its children, and the whole text must match, not a part of it.
SimElement* findElement(SimElement& root, const std::string& attribute, const std::string& text) {
  if (root.string(attribute) == text) return &root;
  for (const auto& child : root.children()) {
    if (auto* found = findElement(*child, attribute, text)) return found;
  }
  return nullptr;
}

// Most callbacks read `script` when they run, so a test can fill it in after construction. Nothing
// is typed or attached yet, so the first refreshControls() shows "Start Voice".
FakeDia::FakeDia(platform::sim::SimDesktop& desktop, std::string url) : desktop_(desktop) {
  app_ = &desktop.addApplication("company.thebrowser.dia", "Dia");
  SimElement& root = app_->element();
  window_ = own(root.addChild("AXWindow"));
  window_->set("AXTitle", "ChatGPT").setFrame(0, 0, 1400, 900);
  web_ = own(window_->addChild("AXWebArea"));
  web_->set("AXURL", AXValue::url(url)).setFrame(0, 40, 1400, 860);
  conversation_ = own(web_->addChild("AXGroup"));
  region_ = own(web_->addChild("AXGroup"));
  region_->setFrame(300, 700, 800, 150);
  editor_ = own(region_->addChild("AXTextArea"));
  editor_->set("AXDescription", "Ask ChatGPT").setFrame(320, 710, 600, 60);
  chips_ = own(region_->addChild("AXGroup"));
  add_ = own(button(*region_, "Add files and more"));
  add_->setFrame(320, 800, 30, 30).onAction("AXPress", [this] {
    pressAdd();
    return ax::success;
  });
  auto& model = region_->addChild("AXPopUpButton");
  model.set("AXDescription", "Select ChatGPT model").set("AXEnabled", AXValue::boolean(true));
  model.addChild("AXStaticText").onRead("AXValue", [this] {
    return AXRead{ax::success, AXValue::string(script.model)};
  });
  button(*region_, "Dictate").setFrame(980, 800, 30, 30);
  refreshControls();

  // With staleQuestionReads at 2, the two reads after a write give the old text and the third
  // gives the new one.
  editor_->onRead("AXValue", [this] {
    if (staleLeft_ > 0) {
      --staleLeft_;
      return AXRead{ax::success, AXValue::string(staleText_)};
    }
    return AXRead{ax::success, AXValue::string(text_)};
  });
  editor_->onWrite("AXValue", [this](const AXValue& value) -> AXStatus {
    if (!value.asString()) return ax::illegalArgument;
    ++questionWrites_;
    // The old text must be saved before text_ is replaced below. The step comes last, so the hook
    // already finds the new text and the matching button.
    staleText_ = text_;
    staleLeft_ = script.staleQuestionReads;
    text_ = script.showQuestionAs ? script.showQuestionAs(*value.asString()) : *value.asString();
    refreshControls();
    step("questionWritten");
    return ax::success;
  });
  // Counts the current text even while AXValue still answers with the old one, in graphemes, so a
  // letter with a combining accent is one.
  editor_->onRead("AXNumberOfCharacters", [this] {
    return AXRead{ax::success, AXValue::number(static_cast<double>(text::graphemeCount(text_)))};
  });

  root.onRead("AXFocusedWindow", [this] {
    auto w = otherWindow_ ? otherWindow_ : window_;
    return AXRead{ax::success, AXValue::element(w->handle())};
  });
  root.onRead("AXWindows", [this] {
    std::vector<platform::AXElement> list{window_->handle()};
    if (otherWindow_) list.push_back(otherWindow_->handle());
    return AXRead{ax::success, AXValue::elements(std::move(list))};
  });
  root.onRead("AXFocusedUIElement", [this] {
    auto f = focused_.lock();
    // A removed element can still be alive through another owner, so an expired pointer is not the
    // only sign that the focus is gone.
    if (!f || f->isRemoved()) return AXRead{ax::noValue, std::nullopt};
    return AXRead{ax::success, AXValue::element(f->handle())};
  });
  app_->onKey = [this](const Event& e) { key(e); };
  focus(editor_);
}

FakeDia::~FakeDia() = default;

std::int32_t FakeDia::pid() const { return app_->pid; }

void FakeDia::showLogIn() { button(*web_, "Log in"); }

// The placeholder becomes the text that counts as empty, so it does not bring up Send. A draft
// already in the editor stays.
void FakeDia::showPlaceholder(bool observedShape) {
  emptyText_ = "Ask ChatGPT\n";
  if (text_.empty()) text_ = emptyText_;
  if (!observedShape) return;
  SimElement& outer = editor_->addChild("AXGroup");
  outer.set("AXValue", AXValue::string("")).setSettable("AXValue");
  SimElement& inner = outer.addChild("AXGroup");
  inner.set("AXValue", AXValue::string(""));
  inner.addChild("AXStaticText").set("AXValue", AXValue::string("Ask ChatGPT"));
}

// Uses what pressSend() remembered, which it does before it gives up on a receipt that never
// shows.
void FakeDia::showLateConversation() { showConversation(sentQuestion_, sentFile_); }

void FakeDia::bringToFront() { desktop_.setFrontmost(app_->pid); }

std::string FakeDia::url() const {
  auto v = web_->value("AXURL");
  return v && v->asURL() ? *v->asURL() : std::string();
}

// Changes the address only; messages already shown stay in the tree.
void FakeDia::navigate(const std::string& url) { web_->set("AXURL", AXValue::url(url)); }

// Stands for the user's typing: it neither counts as a question write nor reports a step.
void FakeDia::setEditorText(const std::string& text) {
  text_ = text;
  refreshControls();
}

void FakeDia::focusOtherWindow() {
  // Setting this is what moves the window focus, as the AXFocusedWindow callback prefers it; the
  // focused element stays as it was.
  otherWindow_ = own(app_->element().addChild("AXWindow"));
  otherWindow_->addChild("AXWebArea").set("AXURL", AXValue::url("https://chatgpt.com/"));
}

void FakeDia::step(const std::string& name) {
  // Calls a copy, so a hook may replace or clear onStep while it runs.
  if (auto hook = onStep) hook(name);
}

// Leaves exactly one of the two buttons in place. When the right one already shows nothing is
// done, so the Send element stays the same while the text changes. An attachment alone is enough
// for Send.
void FakeDia::refreshControls() {
  const bool wantSend = (!text_.empty() && text_ != emptyText_) || !attachments_.empty();
  if (wantSend && !send_) {
    if (voice_) voice_->remove();
    voice_.reset();
    send_ = own(button(*region_, "Send"));
    // sendDisabled, sendByClickOnly and sendHitLag are read here, when Send appears; to change the
    // button's look or actions they must be set before that.
    send_->setFrame(1040, 800, 30, 30).set("AXEnabled", AXValue::boolean(!script.sendDisabled));
    if (!script.sendByClickOnly) {
      send_->onAction("AXPress", [this] {
        pressSend();
        return ax::success;
      });
    }
    // A click counts on release, and it works whether or not the press action is offered.
    send_->onMouse([this](const Event& e) {
      if (e.type == EventType::leftMouseUp) pressSend();
    });
    if (script.sendHitLag > Duration::zero()) {
      send_->setHittable(false);
      // Holds the element itself, because send_ may be empty or another button by the time the
      // delay ends.
      postAfter(script.sendHitLag, lifetime_.guard([send = send_] { send->setHittable(true); }));
    }
  } else if (!wantSend && !voice_) {
    if (send_) send_->remove();
    send_.reset();
    voice_ = own(button(*region_, "Start Voice"));
    voice_->setFrame(1040, 800, 30, 30);
  }
}

void FakeDia::pressAdd() {
  step("addPressed");
  // A second press while the menu is open reports its step but adds no second menu.
  if (menu_) return;
  menu_ = own(web_->addChild("AXGroup"));
  button(*menu_, "Add photos & files Upload from computer").onAction("AXPress", [this] {
    pressUpload();
    return ax::success;
  });
}

void FakeDia::pressUpload() {
  step("uploadPressed");
  if (menu_) menu_->remove();
  menu_.reset();
  if (script.panelNeverShows) return;
  postAfter(script.panelDelay, lifetime_.guard([this] {
    panel_ = own(window_->addChild("AXSheet"));
    panel_->set("AXIdentifier", "open-panel");
    fileList_ = own(panel_->addChild("AXOutline"));
    okButton_ = own(panel_->addChild("AXButton"));
    // Stays disabled until Return has selected a file.
    okButton_->set("AXIdentifier", "OKButton").set("AXTitle", "Open").set("AXEnabled", AXValue::boolean(false));
    okButton_->onAction("AXPress", [this] {
      pressOpen();
      return ax::success;
    });
    if (!script.panelTakesNoFocus) focus(fileList_);
    step("panelShown");
  }));
}

void FakeDia::key(const Event& e) {
  if (e.type != EventType::keyDown || !panel_) return;
  const std::uint64_t shiftCommand = platform::eventFlags::shift | platform::eventFlags::command;
  // Both modifier bits must be set and others are ignored; an open sheet is not opened twice.
  if (e.keyCode == 5 && (e.flags & shiftCommand) == shiftCommand && !goTo_) {
    goTo_ = own(panel_->addChild("AXSheet"));
    goTo_->set("AXIdentifier", "GoToWindow");
    pathField_ = own(goTo_->addChild("AXTextField"));
    pathField_->set("AXIdentifier", "PathTextField").set("AXValue", AXValue::string(""));
    // The callback holds a plain pointer to its own field: a shared one would make the element own
    // itself and never be freed.
    pathField_->onWrite("AXValue", [this, field = pathField_.get()](const AXValue& value) -> AXStatus {
      if (!value.asString()) return ax::illegalArgument;
      field->set("AXValue",
                 AXValue::string(script.showPathAs ? script.showPathAs(*value.asString()) : *value.asString()));
      return ax::success;
    });
    focus(pathField_);
    step("goToShown");
  } else if (e.keyCode == 36 && goTo_ && focused_.lock() == pathField_) {
    // Read before the sheet and its field are let go below.
    const std::string path = pathField_->string("AXValue").value_or("");
    goTo_->remove();
    goTo_.reset();
    pathField_.reset();
    focus(fileList_);
    // Reported before the file is looked at, so the hook can still create, replace or delete it.
    // Without a regular file the sheet is closed but no row is added.
    step("returnPressed");
    std::error_code ignored;
    if (!std::filesystem::is_regular_file(path, ignored)) return;
    SimElement& row = fileList_->addChild("AXRow");
    row.set("AXSelected", AXValue::boolean(true));
    // A scripted address changes only what the row reports; pressOpen() attaches the typed path.
    row.addChild("AXTextField")
        .set("AXURL", script.selectedRowAddress ? script.selectedRowAddress(path) : AXValue::url(url::fileURL(path)));
    // For "/a/x.zip" the second row reports "/a/x.zip.bak". That file need not exist and is not
    // attached.
    if (script.extraSelectedRow) {
      SimElement& extra = fileList_->addChild("AXRow");
      extra.set("AXSelected", AXValue::boolean(true));
      extra.addChild("AXTextField").set("AXURL", AXValue::url(url::fileURL(path + ".bak")));
    }
    selectedFile_ = path;
    okButton_->set("AXEnabled", AXValue::boolean(true));
  }
}

void FakeDia::pressOpen() {
  step("openPressed");
  if (!selectedFile_) return;
  // The name is taken before selectedFile_ is cleared: "/tmp/a.zip" gives "a.zip". The delayed
  // step below carries its own copy.
  const std::string name = std::filesystem::path(*selectedFile_).filename().string();
  panel_->remove();
  panel_.reset();
  fileList_.reset();
  okButton_.reset();
  selectedFile_.reset();
  focus(editor_);
  // The panel has closed normally by now, so a refusal shows only in the chip that never comes.
  if (script.refuseAttachment) return;
  postAfter(script.uploadDelay, lifetime_.guard([this, name] {
    for (int i = 0; i < (script.secondAttachment ? 2 : 1); ++i) {
      SimElement& chip = chips_->addChild("AXGroup");
      chip.addChild("AXButton").set("AXTitle", AXValue::string(name));
      chip.addChild("AXButton").set("AXDescription", AXValue::string("Remove " + name));
      chip.addChild("AXStaticText").set("AXValue", AXValue::string(name));
      attachments_.push_back(name);
    }
    refreshControls();
    step("attached");
  }));
}

void FakeDia::pressSend() {
  // A disabled button does not count the press, whether it came as an action or as a click.
  if (script.sendDisabled) return;
  ++sendPresses_;
  const std::string question = text_;
  const std::string file = attachments_.empty() ? std::string() : attachments_.front();
  // Remembered before the step is reported, so a hook can already call showLateConversation(). The
  // delayed receipt has copies too: text typed while it is pending does not change the question
  // shown.
  sentQuestion_ = question;
  sentFile_ = file;
  step("sendPressed");
  if (script.receiptNeverShows) return;
  postAfter(script.receiptDelay, lifetime_.guard([this, question, file] { showConversation(question, file); }));
}

void FakeDia::showConversation(const std::string& question, const std::string& file) {
  navigate("https://chatgpt.com/c/" + text::asciiLowercased(digest::makeUUID()));
  SimElement& message = conversation_->addChild("AXGroup");
  // Each answer of the message takes 300 ms until slowMessagesFor has passed, then none.
  if (script.slowMessagesFor > Duration::zero()) {
    message.setDelay(std::chrono::milliseconds(300));
    postAfter(script.slowMessagesFor, lifetime_.guard([m = own(message)] { m->setDelay(Duration::zero()); }));
  }
  message.addChild("AXStaticText").set("AXValue", AXValue::string(question));
  // The name is empty when nothing was attached, and then no button is added.
  if (!script.receiptWithoutArchive && !file.empty()) {
    message.addChild("AXButton").set("AXTitle", AXValue::string(file));
  }
  step("conversationShown");
  // Counted from the conversation, not from Send: with a receiptDelay of 2 s and a clearDelay of 1
  // s the editor clears 3 s after the press.
  postAfter(script.clearDelay, lifetime_.guard([this] { clearComposer(); }));
}

// Goes back to the placeholder if one was set, and drops stale reads still left, so the next read
// shows the cleared editor.
void FakeDia::clearComposer() {
  text_ = emptyText_;
  staleLeft_ = 0;
  // Walks a copy of the list, since removing a chip changes the original.
  for (auto children = chips_->children(); auto& chip : children) chip->remove();
  attachments_.clear();
  refreshControls();
  step("cleared");
}

}  // namespace kelvo::test
