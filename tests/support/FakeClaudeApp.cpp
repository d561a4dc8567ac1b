/*
 * Simulates a desktop chat application in two halves: an accessibility tree on a simulated
 * desktop, and the session files and JSONL transcripts below a home folder. Deep links, the New
 * button and the show methods rebuild the page; editor writes and Send presses change the text and
 * lead to records in the transcript. Delayed steps go through postAfter and are tied to the
 * object's lifetime, since they can come due after it is gone. The conversations_ map joins both
 * halves by desktop session id. The home folder must be set before a conversation is made, because
 * its transcript path is fixed then.
 */
#include "FakeClaudeApp.h"

#include <algorithm>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>
#include <utility>
#include <nlohmann/json.hpp>

#include "FakeCodexApp.h"
#include "TemporaryFolder.h"
#include "KelvoCore/Commands/ClaudeRoutes.h"
#include "KelvoCore/Support/Digest.h"
#include "KelvoCore/Support/Hosts.h"
#include "KelvoCore/Support/Text.h"
#include "KelvoCore/Transcripts/ClaudeCodeSessions.h"
#include "KelvoCore/Transcripts/ConversationCatalog.h"

namespace kelvo::test {

using platform::AXRead;
using platform::AXStatus;
using platform::AXValue;
using platform::sim::SimElement;
namespace ax = platform::ax;

namespace {

std::string lowerUUID() { return text::asciiLowercased(digest::makeUUID()); }

long long millisecondsNow() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(now().time_since_epoch()).count();
}

// UTC time with milliseconds, built in two parts because strftime has no field for them. The
// padding matters: 5007 ms after the epoch gives 5 seconds and a remainder of 7, written as
// "05.007Z" and not "05.7Z".
std::string timestamp() {
  const auto since = std::chrono::milliseconds(millisecondsNow());
  const std::time_t seconds = static_cast<std::time_t>(since.count() / 1000);
  std::tm tm{};
  gmtime_r(&seconds, &tm);
  char buffer[40];
  std::strftime(buffer, sizeof buffer, "%Y-%m-%dT%H:%M:%S", &tm);
  char full[48];
  std::snprintf(full, sizeof full, "%s.%03lldZ", buffer, static_cast<long long>(since.count() % 1000));
  return full;
}

std::string pageAddress(const std::string& path) { return "https://" + std::string(hosts::claudeWeb) + path; }

// Steps by decoded character rather than by byte, so whitespace that takes several bytes is
// recognised whole. An empty string counts as blank, which is what keeps Send away from an empty
// editor.
bool isBlank(const std::string& s) {
  for (std::size_t i = 0; i < s.size();) {
    std::size_t length = 1;
    if (!text::isWhitespace(text::decodeAt(s, i, &length))) return false;
    i += length;
  }
  return true;
}

// One record as the Claude Code tool writes it to a session transcript.
nlohmann::json record(const std::string& type, const std::string& sessionID, const std::string& cwd,
                      const std::string& uuid, const std::string& parent) {
  // An empty parent becomes JSON null and makes the record a root. That happens for the first
  // prompt of a new conversation, whose lastUUID is still empty, and for the boundary that
  // compact() writes.
  return {{"parentUuid", parent.empty() ? nlohmann::json(nullptr) : nlohmann::json(parent)},
          {"isSidechain", false},
          {"userType", "external"},
          {"cwd", cwd},
          {"sessionId", sessionID},
          {"version", "2.0.14"},
          {"gitBranch", ""},
          {"type", type},
          {"uuid", uuid},
          {"timestamp", timestamp()}};
}

}  // namespace

// The read handlers look up focused_, focusedWindow_ and window_ when they are asked, so they
// follow every page change without being installed again.
FakeClaudeApp::FakeClaudeApp(platform::sim::SimDesktop& desktop, std::string version)
    : desktop_(desktop), app_(desktop.addApplication(std::string(bundleID), "Claude")) {
  app_.shortVersion = std::move(version);
  app_.urlSchemes = {"claude"};
  // Returning false means the link was not taken. A link with the right prefix is counted and
  // accepted even when its id is unknown; the id is looked up after navigationDelay, and the page
  // then simply stays as it was. A set redirectDeepLinksTo replaces the id from the link, so a
  // test can make the application open another conversation than the one asked for.
  app_.onOpenURL = [this, token = lifetime_.token()](const std::string& url) {
    if (!token) return false;
    const std::string prefix = "claude://" + std::string(hosts::claudeWeb) + "/epitaxy/";
    if (!deepLinksWork || !url.starts_with(prefix)) return false;
    ++deepLinks_;
    const std::string id = redirectDeepLinksTo.value_or(url.substr(prefix.size()));
    postAfter(navigationDelay, [this, token, id] {
      if (token && conversations_.count(id)) show(id);
    });
    return true;
  };
  SimElement& root = app_.element();
  root.setSettable("AXManualAccessibility");
  root.set("AXManualAccessibility", AXValue::boolean(false));
  root.onRead("AXFocusedUIElement", [this]() -> AXRead {
    // The focused element can have left the tree together with its page, and a removed element
    // must not be handed out as the focus.
    if (!focused_ || focused_->isRemoved()) return {ax::noValue, std::nullopt};
    return {ax::success, AXValue::element(focused_->handle())};
  });
  root.onRead("AXFocusedWindow", [this]() -> AXRead {
    if (!focusedWindow_) return {ax::noValue, std::nullopt};
    return {ax::success, AXValue::element(focusedWindow_->handle())};
  });
  root.onRead("AXMainWindow", [this]() -> AXRead { return {ax::success, AXValue::element(window_->handle())}; });
  app_.onKey = [this](const platform::Event& event) {
    // Key-down alone is counted, so a full stroke adds one. The key is merely tallied here: it
    // neither changes the editor nor sends the message.
    if (event.type == platform::EventType::keyDown && (event.keyCode == 36 || event.keyCode == 76)) ++returnsReceived_;
  };
  window_ = &root.addChild("AXWindow");
  window_->set("AXTitle", "Claude").set("AXMinimized", AXValue::boolean(false)).setFrame(0, 0, 1200, 800);
  newButton_ = &window_->addChild("AXGroup").addChild("AXButton");
  newButton_->set("AXTitle", "New");
  // The press reports success at once and the page follows after navigationDelay, so a caller has
  // to wait for the new page rather than trust the status. The token is checked both on the press
  // and in the delayed step, because either can run after the object is destroyed.
  newButton_->onAction("AXPress", [this, token = lifetime_.token()] {
    if (!token) return ax::success;
    ++newPresses_;
    postAfter(navigationDelay, [this, token] {
      if (token) showNewConversationPage();
    });
    return ax::success;
  });
  showChat();
}

// The handlers on the application capture this object. They are cleared, or replaced by ones that
// answer invalidElement, before the window is removed and the process terminated, so a later read
// of the root's focus does not reach a destroyed object.
FakeClaudeApp::~FakeClaudeApp() {
  app_.onKey = nullptr;
  app_.onOpenURL = nullptr;
  SimElement& root = app_.element();
  for (auto attribute : {"AXFocusedUIElement", "AXFocusedWindow", "AXMainWindow"}) {
    root.onRead(attribute, [] { return platform::AXRead{ax::invalidElement, std::nullopt}; });
  }
  window_->remove();
  desktop_.terminate(app_.pid);
}

// ---------------------------------------------------------------- pages

void FakeClaudeApp::buildEditor(SimElement& parent, bool code) {
  // The two kinds of page identify their editor differently: a code page by its description, a
  // chat page by its DOM classes.
  editor_ = &parent.addChild("AXTextArea");
  makeTextEditor(*editor_);
  if (code) {
    editor_->set("AXDescription", "Prompt");
  } else {
    editor_->set("AXDOMClassList", AXValue::strings({"tiptap", "ProseMirror"}));
  }
  // Checks run from the value's type to the configured status to the plain refusal, and a write is
  // counted in insertions_ once all three let it through. With a writeDelay_ the write still
  // reports success immediately while the text appears later, so the status alone does not prove
  // that the text is there.
  editor_->onWrite("AXValue", [this, editor = editor_](const AXValue& value) {
    const auto* text = value.asString();
    if (!text) return ax::illegalArgument;
    if (insertionStatus_ != ax::success) return insertionStatus_;
    if (refusesWrites_) return ax::failure;
    ++insertions_;
    const std::string written = *text;
    const auto apply = [this, editor, written] {
      // A delayed write belongs to the editor it was made on. If the page was rebuilt in the
      // meantime, its text is dropped instead of landing in the new page's editor.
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

// Removing the old web area takes its controls along, so the pointers to them are cleared before
// anything can use them. A running reply does not carry over to the new page. editor_ is not reset
// here; both callers follow up with buildEditor, which replaces it.
void FakeClaudeApp::buildPage() {
  if (webArea_) webArea_->remove();
  responseNode_ = toolbar_ = send_ = stop_ = nullptr;
  responding_ = false;
  webArea_ = &window_->addChild("AXWebArea");
  webArea_->setFrame(0, 0, 1200, 800);
  // After quit(), the first read made while the application runs again starts the loading clock,
  // not the launch itself. With a pageLoadTime of 2 seconds, reads answer noValue until 2 seconds
  // after that first read. A page without an address gives the same answer for good, so a reader
  // cannot tell the two apart from one read.
  webArea_->onRead("AXURL", [this]() -> AXRead {
    if (loadOnLaunch_ && app_.running) {
      loadOnLaunch_ = false;
      pageReadyAt_ = uptime() + pageLoadTime;
    }
    if (uptime() < pageReadyAt_ || !address_) return {ax::noValue, std::nullopt};
    return {ax::success, address_};
  });
  focusedWindow_ = window_;
}

void FakeClaudeApp::buildCodePage(std::optional<AXValue> address) {
  address_ = std::move(address);
  buildPage();
  // page > group > g5 > g4 > g3 > g2 > g1 > editor, the toolbar beside g4 inside g5.
  SimElement& g5 = webArea_->addChild("AXGroup").addChild("AXGroup");
  SimElement* parent = &g5.addChild("AXGroup");
  for (int i = 0; i < 3; ++i) parent = &parent->addChild("AXGroup");
  buildEditor(*parent, true);
  toolbar_ = &g5.addChild("AXGroup");
  focused_ = editor_;
  // The draft goes in last because setText calls updateControls, which does nothing until toolbar_
  // exists; a restored draft would otherwise come back without its Send button.
  const std::string draft = shown_ && conversations_.count(*shown_) ? conversations_[*shown_].draft : "";
  setText(draft);
}

// Has to run before shown_ changes, or the text would be filed under the next conversation.
// Leaving A with "abc" typed and coming back later restores "abc". Text on a chat page or the
// new-conversation page is not kept, since shown_ is empty there.
void FakeClaudeApp::keepDraft() {
  if (shown_ && conversations_.count(*shown_) && editor_) conversations_[*shown_].draft = text();
}

// shown_ is set before the page is built because buildCodePage fetches the draft through it. An id
// missing from conversations_ still gets a page with its address, with an empty editor.
void FakeClaudeApp::show(const std::string& desktopSessionID) {
  keepDraft();
  shown_ = desktopSessionID;
  newPageShown_ = false;
  buildCodePage(AXValue::url(claudeCodeConversationURL(desktopSessionID)));
}

void FakeClaudeApp::showNewConversationPage() {
  keepDraft();
  shown_.reset();
  newPageShown_ = true;
  buildCodePage(AXValue::url(pageAddress("/epitaxy")));
}

// Leaves a code page whose AXURL has no value. Its Send button sends nothing, because pressSend
// finds neither a shown conversation nor the new-conversation page.
void FakeClaudeApp::showNothing() {
  keepDraft();
  shown_.reset();
  newPageShown_ = false;
  buildCodePage(std::nullopt);
}

// toolbar_ stays null on this page, which makes updateControls return early. The Send button is
// therefore permanent here, whatever the editor holds, and it has no press handler.
void FakeClaudeApp::showChat(const std::string& chatID) {
  keepDraft();
  shown_.reset();
  newPageShown_ = false;
  address_ = AXValue::url("https://claude.ai/chat/" + chatID);
  buildPage();
  SimElement& group = webArea_->addChild("AXGroup");
  buildEditor(group, false);
  send_ = &group.addChild("AXButton");
  send_->set("AXDescription", "Send message");
  focused_ = editor_;
}

// Changes the reported address and nothing else. The editor, its text and shown_ remain, so a
// press of Send still goes to the conversation shown before.
void FakeClaudeApp::setPageURL(const std::string& url) { address_ = AXValue::url(url); }

void FakeClaudeApp::setAddress(std::optional<AXValue> value) { address_ = std::move(value); }

// Tells three cases apart: no value removes the second area, a null value adds one whose AXURL
// cannot be read, and any other value adds one with that address. The area hangs on the window,
// not on the page, so it survives a page change until this is called again.
void FakeClaudeApp::setSecondWebArea(std::optional<AXValue> address) {
  if (secondWebArea_) {
    secondWebArea_->remove();
    secondWebArea_ = nullptr;
  }
  if (!address) return;
  secondWebArea_ = &window_->addChild("AXWebArea");
  if (address->isNull()) {
    secondWebArea_->setStatus("AXURL", ax::noValue);
  } else {
    secondWebArea_->set("AXURL", *address);
  }
}

// ---------------------------------------------------------------- focus and input

void FakeClaudeApp::activate() {
  desktop_.setFrontmost(app_.pid);
  focused_ = editor_;
  focusedWindow_ = window_;
}

void FakeClaudeApp::focus(SimElement* element) { focused_ = element; }
void FakeClaudeApp::focusWindow(SimElement* window) { focusedWindow_ = window; }

// Puts the caret behind the text as an empty selection. The position counts UTF-16 units, not
// bytes or characters, so "a" followed by an emoji outside the basic plane puts it at 3. The
// controls are refreshed because Send exists only beside text that is not blank.
void FakeClaudeApp::setText(const std::string& text) {
  editor_->set("AXValue", AXValue::string(text));
  editor_->set("AXSelectedTextRange", AXValue::range(static_cast<std::int64_t>(text::utf16Length(text)), 0));
  updateControls();
}

std::string FakeClaudeApp::text() const { return editor_->string("AXValue").value_or(""); }

// Marked text is what an input method is still composing. Its absence is shown as a status of
// noValue, not as an empty range.
void FakeClaudeApp::setMarkedText(bool marked) {
  if (marked) {
    editor_->set("AXTextInputMarkedTextMarkerRange", AXValue::opaque("marked-range", 1));
  } else {
    editor_->setStatus("AXTextInputMarkedTextMarkerRange", ax::noValue);
  }
}

// ---------------------------------------------------------------- the Claude Code composer

void FakeClaudeApp::addAttachment(const std::string& name) {
  // An attachment is visible as nothing more than its Remove button in the toolbar. On a chat page
  // the call has no effect, and a page change discards the button.
  if (!toolbar_) return;
  toolbar_->addChild("AXButton").set("AXDescription", AXValue::string("Remove " + name));
}

// The node is added or removed only when the state really changes, so repeated calls leave a
// single one. updateControls then swaps Send for Stop, or back.
void FakeClaudeApp::setResponding(bool responding) {
  responding_ = responding;
  if (responding && !responseNode_) {
    responseNode_ = &webArea_->addChild("AXStaticText");
    responseNode_->set("AXValue", AXValue::string("Claude is responding"));
  } else if (!responding && responseNode_) {
    responseNode_->remove();
    responseNode_ = nullptr;
  }
  updateControls();
}

// Also ends a read error configured earlier through sendEnabledStatus_. A Send button that is
// already there picks up the new state, since it reads sendEnabled_ on demand.
void FakeClaudeApp::setSendEnabled(bool enabled) {
  sendEnabled_ = enabled;
  sendEnabledStatus_ = ax::success;
}

// Send exists only while the text is not blank and no reply is running, and Stop only while one
// is. They are added and removed rather than disabled, so their mere presence tells the state.
// Each pointer is nulled with its element and doubles as the record of whether the button exists.
void FakeClaudeApp::updateControls() {
  if (!toolbar_) return;  // a chat page keeps its own controls
  const bool wantSend = !isBlank(text()) && !responding_;
  if (wantSend && !send_) {
    send_ = &toolbar_->addChild("AXButton");
    send_->set("AXTitle", "Send");
    send_->onRead("AXEnabled", [this]() -> AXRead {
      if (sendEnabledStatus_ != ax::success) return {sendEnabledStatus_, std::nullopt};
      // Until a test sets sendEnabled_, the button is present but reads as disabled.
      return {ax::success, AXValue::boolean(sendEnabled_.value_or(false))};
    });
    send_->onAction("AXPress", [this] {
      // Counted before the status check, so refused presses show up too. A press on a disabled
      // button also reports success, although pressSend then leaves the text where it is.
      ++sendPresses_;
      if (pressStatus_ != ax::success) return pressStatus_;
      pressSend();
      return ax::success;
    });
  } else if (!wantSend && send_) {
    send_->remove();
    send_ = nullptr;
  }
  if (responding_ && !stop_) {
    stop_ = &toolbar_->addChild("AXButton");
    stop_->set("AXTitle", "Stop");
  } else if (!responding_ && stop_) {
    stop_->remove();
    stop_ = nullptr;
  }
}

// The message is copied before the editor is cleared, and the delayed steps capture the id and
// text by value because the user may have moved to another page by then. The editor empties at
// once; the transcript follows after transcriptDelay, or not at all when sendWritesTranscript is
// off.
void FakeClaudeApp::pressSend() {
  if (!sendEnabled_.value_or(false)) return;
  const std::string message = text();
  const LifeToken token = lifetime_.token();
  if (shown_ && conversations_.count(*shown_)) {
    const std::string id = *shown_;
    setText("");
    if (!sendWritesTranscript) return;
    postAfter(transcriptDelay, [this, token, id, message] {
      if (token) appendUserMessage(id, message, true);
    });
    return;
  }
  if (!newPageShown_) return;
  // From the new-conversation page the conversation exists in memory at once, but its page and its
  // files come on separate delays. Depending on these, the page can appear before the transcript
  // or after it, and until the files are written reference() has nothing on disk to find.
  const std::string id = "local_" + lowerUUID();
  conversations_[id] = makeConversation("New conversation");
  created_.push_back(id);
  setText("");
  postAfter(newConversationDelay, [this, token, id] {
    if (token) show(id);
  });
  if (!sendWritesTranscript) return;
  postAfter(transcriptDelay, [this, token, id, message] {
    if (!token) return;
    writeSessionFile(id, conversations_.at(id));
    appendUserMessage(id, message, true);
  });
}

// ---------------------------------------------------------------- conversations on disk

std::map<std::string, std::string, std::less<>> FakeClaudeApp::environment() const { return {{"HOME", home_}}; }

// Builds the entry in memory and writes nothing. The project folder's name is the working
// directory with its slashes turned into dashes: /work/project becomes -work-project. Changing cwd
// here means changing that name too.
FakeClaudeApp::Conversation FakeClaudeApp::makeConversation(const std::string& title) {
  Conversation c;
  c.cliID = lowerUUID();
  c.cwd = "/work/project";
  c.title = title;
  c.transcriptPath = home_ + "/.claude/projects/-work-project/" + c.cliID + ".jsonl";
  return c;
}

// This file is the link between the two ids: it is named after the desktop id and holds the
// cliSessionId, after which the transcript is named.
void FakeClaudeApp::writeSessionFile(const std::string& desktopSessionID, const Conversation& c) {
  const std::string folder = home_ + "/.config/Claude/claude-code-sessions/account/org";
  std::filesystem::create_directories(folder);
  const nlohmann::json session = {
      {"sessionId", desktopSessionID}, {"cliSessionId", c.cliID}, {"cwd", c.cwd}, {"title", c.title}};
  std::ofstream(folder + "/" + desktopSessionID + ".json") << session.dump();
}

// Writes one line without touching the conversation's chain. Lines that must not become the parent
// of the next record, such as last-prompt lines and those of the second terminal, come here
// directly instead of through appendRecord.
void FakeClaudeApp::appendLine(Conversation& c, const std::string& line) {
  std::filesystem::create_directories(std::filesystem::path(c.transcriptPath).parent_path());
  std::ofstream(c.transcriptPath, std::ios::app) << line << "\n";
}

std::string FakeClaudeApp::showNewConversationIn(const std::string& home, const std::string& title) {
  const platform::InputSource usLayout{"com.apple.keylayout.US", "TISTypeKeyboardLayout", std::nullopt, true};
  desktop_.inputSources().setCurrent(usLayout, usLayout);
  // The home folder comes before addConversation, whose paths are derived from it. show() comes
  // last because it builds a new editor and moves the focus there.
  setHome(home);
  activate();
  const std::string id = addConversation(title);
  show(id);
  return id;
}

std::string FakeClaudeApp::addConversation(const std::string& title) {
  const std::string id = "local_" + lowerUUID();
  Conversation c = makeConversation(title);
  writeSessionFile(id, c);
  // The entry must be in the map before appendUserMessage, which looks it up by id and throws when
  // it is missing. From here on the map's copy is the live one, and the local c goes stale.
  conversations_[id] = c;
  appendUserMessage(id, "Hello from " + title, true);
  return id;
}

ConversationReference FakeClaudeApp::reference(const std::string& desktopSessionID) const {
  // Resolves through the catalog, from the files written above, with an environment that holds
  // HOME alone.
  const auto env = environment();
  return ConversationCatalog::resolve(Agent::claude, desktopSessionID, ConversationCatalog::defaultRoots(home_, env),
                                      ConversationCatalog::defaultClaudeDesktopRoot(home_, env));
}

const std::string& FakeClaudeApp::transcriptPath(const std::string& desktopSessionID) const {
  return conversations_.at(desktopSessionID).transcriptPath;
}

const std::string& FakeClaudeApp::cliSessionID(const std::string& desktopSessionID) const {
  return conversations_.at(desktopSessionID).cliID;
}

// Keeps three views of the chain in step with the file: lastUUID is the parent of the next record,
// sinceLastPrompt is what a rewind of the last prompt takes back, and written is what a rewind to
// the start takes back.
void FakeClaudeApp::appendRecord(Conversation& c, const nlohmann::json& r) {
  appendLine(c, r.dump());
  c.lastUUID = r.value("uuid", "");
  c.sinceLastPrompt.push_back(c.lastUUID);
  c.written.push_back(c.lastUUID);
  // The first terminal wrote it.
  if (!c.terminalTimes.empty()) {
    c.terminalTimes[0].second = millisecondsNow();
    registerTerminal(c, 0);
  }
}

// Rewrites the registration of one terminal. The folder is three levels above the transcript: from
// .claude/projects/-work-project/x.jsonl up to .claude, then sessions. terminals and terminalTimes
// must both hold an entry for the index, or at() throws.
void FakeClaudeApp::registerTerminal(const Conversation& c, std::size_t index) const {
  const std::string sessions =
      std::filesystem::path(c.transcriptPath).parent_path().parent_path().parent_path().string() + "/sessions";
  const auto& process = c.terminals.at(index);
  std::ifstream stat("/proc/" + std::to_string(process->pid()) + "/stat");
  const std::string fields((std::istreambuf_iterator<char>(stat)), {});
  // The command name in the stat line is in parentheses and may itself contain spaces or a
  // parenthesis, so splitting starts after the last one. The next field is number 3; twenty reads
  // end at number 22, the process's start time, which stays in start.
  std::istringstream after(fields.substr(fields.rfind(')') + 2));
  std::string start;
  for (int field = 3; field <= 22; ++field) after >> start;
  const auto [opened, said] = c.terminalTimes.at(index);
  std::ofstream(sessions + "/" + std::to_string(process->pid()) + ".json") << nlohmann::json{
      {"pid", process->pid()}, {"sessionId", c.cliID},
      {"procStart", start},    {"pidDomain", ClaudeCodeSessions::processDomain().value_or("")},
      {"status", "idle"},      {"startedAt", opened},
      {"statusUpdatedAt", said}}.dump();
}

// parent can be a reference to c.lastUUID or c.lastPromptParent, so it is used up before
// appendRecord moves lastUUID on. sinceLastPrompt is cleared before the append, which then makes
// the prompt itself its first entry.
void FakeClaudeApp::appendPrompt(Conversation& c, const std::string& text, const std::string& parent) {
  const std::string uuid = lowerUUID();
  nlohmann::json user = record("user", c.cliID, c.cwd, uuid, parent);
  user["message"] = {{"role", "user"}, {"content", text}};
  c.lastPrompt = uuid;
  c.lastPromptParent = parent;
  c.sinceLastPrompt.clear();
  c.compactedSincePrompt = false;
  appendRecord(c, user);
}

void FakeClaudeApp::appendReply(Conversation& c, const std::string& text) {
  const std::string replyUUID = lowerUUID();
  nlohmann::json assistant = record("assistant", c.cliID, c.cwd, replyUUID, c.lastUUID);
  assistant["message"] = {{"id", "msg_" + replyUUID.substr(0, 8)},
                          {"type", "message"},
                          {"role", "assistant"},
                          {"model", "claude-sonnet-4-5"},
                          {"content", nlohmann::json::array({{{"type", "text"}, {"text", text}}})},
                          {"stop_reason", "end_turn"},
                          {"stop_sequence", nullptr},
                          {"usage", {{"input_tokens", 12}, {"output_tokens", 3}}}};
  assistant["requestId"] = "req_" + replyUUID.substr(0, 8);
  appendRecord(c, assistant);
}

void FakeClaudeApp::appendUserMessage(const std::string& desktopSessionID, const std::string& message, bool reply) {
  Conversation& c = conversations_.at(desktopSessionID);
  appendPrompt(c, message, c.lastUUID);
  if (reply) appendReply(c);
}

void FakeClaudeApp::sendAnswered(const std::string& desktopSessionID, const std::string& text,
                                 const std::string& reply) {
  Conversation& c = conversations_.at(desktopSessionID);
  appendPrompt(c, text, c.lastUUID);
  appendReply(c, reply);
}

// The note becomes lastUUID, so a later answer() hangs its reply on the note and not on the
// prompt. Until then awaitingReply makes canRewind false.
void FakeClaudeApp::sendAwaitingReply(const std::string& desktopSessionID, const std::string& text) {
  Conversation& c = conversations_.at(desktopSessionID);
  appendPrompt(c, text, c.lastUUID);
  // The tool's notes after a prompt, which hang on it.
  nlohmann::json note = record("attachment", c.cliID, c.cwd, lowerUUID(), c.lastUUID);
  note["attachment"] = {{"type", "total_tokens_reminder"},
                        {"text", "<total_tokens>15000000 tokens left</total_tokens>"}};
  appendRecord(c, note);
  c.awaitingReply = true;
}

bool FakeClaudeApp::awaitsReply(const std::string& desktopSessionID) const {
  return conversations_.at(desktopSessionID).awaitingReply;
}

void FakeClaudeApp::answer(const std::string& desktopSessionID) {
  Conversation& c = conversations_.at(desktopSessionID);
  appendReply(c);
  c.awaitingReply = false;
}

// Gives the new prompt the parent of the old one, which makes them siblings. With A as parent, old
// prompt B and its reply C, the new prompt D also hangs on A, and the path to D passes neither B
// nor C. The last-prompt line bypasses appendRecord so that the reply still hangs on D.
void FakeClaudeApp::sendInPlaceOfLastPrompt(Conversation& c, const std::string& text) {
  appendPrompt(c, text, c.lastPromptParent);
  // Once a prompt was taken back, the tool writes that the session's leaf is no longer named.
  appendLine(c, nlohmann::json({{"type", "last-prompt"},
                                {"leafUuid", "00000000-0000-0000-0000-000000000000"},
                                {"explicit", true},
                                {"sessionId", c.cliID}})
                    .dump());
  appendReply(c);
}

void FakeClaudeApp::withdrawAndSend(const std::string& desktopSessionID, const std::string& text) {
  Conversation& c = conversations_.at(desktopSessionID);
  // Has to precede the send, because appendPrompt clears sinceLastPrompt and the withdrawn records
  // would then still count as messages.
  c.takenBack.insert(c.sinceLastPrompt.begin(), c.sinceLastPrompt.end());
  c.awaitingReply = false;
  sendInPlaceOfLastPrompt(c, text);
}

// A compaction stands between the last prompt and the present until another prompt follows, so
// there is nothing to rewind to in that state.
bool FakeClaudeApp::canRewind(const std::string& desktopSessionID) const {
  const Conversation& c = conversations_.at(desktopSessionID);
  return !c.lastPrompt.empty() && !c.compactedSincePrompt && !c.awaitingReply;
}

std::vector<std::string> FakeClaudeApp::rewindLastPromptAndSend(const std::string& desktopSessionID,
                                                                const std::string& text) {
  std::vector<std::string> before = userMessages(desktopSessionID);
  Conversation& c = conversations_.at(desktopSessionID);
  c.takenBack.insert(c.sinceLastPrompt.begin(), c.sinceLastPrompt.end());
  // Read between the taking back and the new send, so the difference is exactly what was
  // withdrawn. Before [a, p, q] and after [a], dropping the first 1 leaves [p, q]. This works
  // because the records withdrawn are the latest ones.
  const std::vector<std::string> after = userMessages(desktopSessionID);
  before.erase(before.begin(), before.begin() + static_cast<std::ptrdiff_t>(after.size()));
  sendInPlaceOfLastPrompt(c, text);
  return before;
}

std::vector<std::string> FakeClaudeApp::rewindToTheStartAndSend(const std::string& desktopSessionID,
                                                                const std::string& text) {
  std::vector<std::string> before = userMessages(desktopSessionID);
  Conversation& c = conversations_.at(desktopSessionID);
  // Every record goes, and with lastPromptParent empty the new prompt becomes a root.
  c.takenBack.insert(c.written.begin(), c.written.end());
  c.lastPromptParent.clear();
  sendInPlaceOfLastPrompt(c, text);
  return before;
}

void FakeClaudeApp::pasteIntoRunningTurn(const std::string& desktopSessionID, const std::string& prompt,
                                         const std::string& text) {
  Conversation& c = conversations_.at(desktopSessionID);
  // Captures c by reference, so each call reads the current lastUUID and the records form one
  // chain: prompt, tool call, tool result, paste, closing reply.
  const auto assistant = [&](const std::string& uuid, nlohmann::json content, const char* stop) {
    nlohmann::json r = record("assistant", c.cliID, c.cwd, uuid, c.lastUUID);
    r["message"] = {{"id", "msg_" + uuid.substr(0, 8)}, {"type", "message"},       {"role", "assistant"},
                    {"model", "claude-sonnet-4-5"},    {"content", std::move(content)}, {"stop_reason", stop},
                    {"stop_sequence", nullptr},        {"usage", {{"input_tokens", 12}, {"output_tokens", 3}}}};
    return r;
  };
  appendPrompt(c, prompt, c.lastUUID);
  std::string uuid = lowerUUID();
  // The tool result must carry this same id, which pairs it with its call.
  const std::string call = "toolu_" + uuid.substr(0, 8);
  appendRecord(
      c, assistant(uuid,
                   nlohmann::json::array(
                       {{{"type", "tool_use"}, {"id", call}, {"name", "Bash"}, {"input", {{"command", "make test"}}}}}),
                   "tool_use"));
  uuid = lowerUUID();
  nlohmann::json result = record("user", c.cliID, c.cwd, uuid, c.lastUUID);
  result["message"] = {{"role", "user"},
                       {"content", nlohmann::json::array({{{"type", "tool_result"}, {"tool_use_id", call},
                                                           {"content", "ok"}, {"is_error", false}}})}};
  appendRecord(c, result);
  uuid = lowerUUID();
  nlohmann::json queued = record("attachment", c.cliID, c.cwd, uuid, c.lastUUID);
  // The paste is an attachment, not a user record. The newlines around the text are what
  // userMessages cuts at, so the two must change together.
  queued["attachment"] = {{"type", "queued_command"},
                          {"prompt", "<pasted_content id=\"9f3a\">\n" + text + "\n</pasted_content id=\"9f3a\">"},
                          {"commandMode", "prompt"}};
  appendRecord(c, queued);
  uuid = lowerUUID();
  appendRecord(c, assistant(uuid, nlohmann::json::array({{{"type", "text"}, {"text", "Tests pass."}}}), "end_turn"));
}

void FakeClaudeApp::compact(const std::string& desktopSessionID) {
  Conversation& c = conversations_.at(desktopSessionID);
  const std::string boundaryUUID = lowerUUID();
  // The boundary has no parent and so starts a new chain, while logicalParentUuid keeps the link
  // to the old one. That link is taken before appendRecord overwrites lastUUID.
  nlohmann::json boundary = record("system", c.cliID, c.cwd, boundaryUUID, "");
  boundary["subtype"] = "compact_boundary";
  boundary["content"] = "Conversation compacted";
  boundary["isMeta"] = false;
  boundary["level"] = "info";
  boundary["logicalParentUuid"] = c.lastUUID.empty() ? nlohmann::json(nullptr) : nlohmann::json(c.lastUUID);
  boundary["compactMetadata"] = {{"trigger", "manual"}, {"preTokens", 15}};
  appendRecord(c, boundary);
  c.compactedSincePrompt = true;
  // Goes around appendPrompt, so lastPrompt stays and compactedSincePrompt remains true.
  // userMessages leaves out all four records: the summary and the caveat by their flags, the
  // command and its output by how their text begins.
  const auto user = [&](const std::string& content, nlohmann::json more) {
    const std::string uuid = lowerUUID();
    nlohmann::json r = record("user", c.cliID, c.cwd, uuid, c.lastUUID);
    r["message"] = {{"role", "user"}, {"content", content}};
    r.update(more);
    appendRecord(c, r);
  };
  user("This session is being continued from a previous conversation that ran out of context. The summary "
       "below covers the earlier portion of the conversation.",
       {{"isVisibleInTranscriptOnly", true}, {"isCompactSummary", true}});
  user("<local-command-caveat>The command below was run directly in Claude Code, not sent to you as a request, "
       "and its output goes straight to the user.</local-command-caveat>",
       {{"isMeta", true}});
  user("<command-name>/compact</command-name>\n            <command-message>compact</command-message>\n"
       "            <command-args></command-args>",
       nlohmann::json::object());
  user("<local-command-stdout>Compacted (ctrl+o to see full summary)</local-command-stdout>",
       nlohmann::json::object());
}

std::vector<std::string> FakeClaudeApp::userMessages(const std::string& desktopSessionID) const {
  const std::string transcript = fileText(transcriptPath(desktopSessionID));
  const std::set<std::string>& takenBack = conversations_.at(desktopSessionID).takenBack;
  const std::vector<std::string>& second = conversations_.at(desktopSessionID).secondWritten;
  // Reuses the last result while nothing has changed. Taking back alters the result without
  // altering the file, so the set's size is compared as well; that is enough because takenBack
  // only ever grows.
  if (!lastTranscript_.empty() && transcript == lastTranscript_ && takenBack.size() == lastTakenBack_) {
    return lastUserMessages_;
  }
  std::vector<std::string> texts;
  std::istringstream in(transcript);
  for (std::string line; std::getline(in, line);) {
    const nlohmann::json r = nlohmann::json::parse(line);
    if (takenBack.contains(r.value("uuid", ""))) continue;
    if (std::find(second.begin(), second.end(), r.value("uuid", "")) != second.end()) continue;
    if (r.value("type", "") == "attachment" && r["attachment"].value("type", "") == "queued_command") {
      // A paste queued into a running turn, as pasteIntoRunningTurn wrapped it.
      const std::string prompt = r["attachment"].value("prompt", "");
      // Cuts between the first and the last newline, so line breaks inside the pasted text are
      // kept.
      const std::size_t start = prompt.find('\n') + 1, end = prompt.rfind('\n');
      texts.push_back(prompt.substr(start, end - start));
      continue;
    }
    if (r.value("type", "") != "user" || r.value("isCompactSummary", false) || r.value("isMeta", false)) continue;
    if (!r["message"]["content"].is_string()) continue;  // a tool's result
    const std::string text = r["message"]["content"].get<std::string>();
    // The records of a command the tool ran itself are no messages.
    if (text.starts_with("<command-name>") || text.starts_with("<local-command-stdout>")) continue;
    texts.push_back(text);
  }
  lastTranscript_ = std::move(transcript);
  lastTakenBack_ = takenBack.size();
  lastUserMessages_ = texts;
  return texts;
}

void FakeClaudeApp::openSecondTerminal(const std::string& desktopSessionID) {
  Conversation& c = conversations_.at(desktopSessionID);
  // Both terminals continue from the same record, which is where the chain forks.
  c.secondLeaf = c.lastUUID;
  const std::string sessions =
      std::filesystem::path(c.transcriptPath).parent_path().parent_path().parent_path().string() + "/sessions";
  std::filesystem::create_directories(sessions);
  // The first terminal has been open all along and wrote everything so far; the second opens now.
  const long long opened = millisecondsNow();
  c.terminalTimes = {{0, opened}, {opened, opened}};
  for (std::size_t terminal = 0; terminal < 2; ++terminal) {
    // Real processes are needed because registerTerminal reads the start time from /proc. Left
    // alone, each ends after 600 seconds.
    c.terminals.push_back(std::make_shared<platform::ChildProcess>(
        platform::ChildLaunch{.executable = "/bin/sleep", .arguments = {"600"}}));
    registerTerminal(c, terminal);
  }
}

bool FakeClaudeApp::hasSecondTerminal(const std::string& desktopSessionID) const {
  return conversations_.at(desktopSessionID).secondLeaf.has_value();
}

bool FakeClaudeApp::pastedInSecondTerminal(const std::string& desktopSessionID) const {
  return !conversations_.at(desktopSessionID).secondTexts.empty();
}

// Needs openSecondTerminal first, since secondLeaf is read unchecked. Writing with appendLine
// leaves lastUUID alone: from a common record X the first terminal goes on to P, while this one
// adds Q and its reply R below X in the same file.
void FakeClaudeApp::sendInSecondTerminal(const std::string& desktopSessionID, const std::string& text) {
  Conversation& c = conversations_.at(desktopSessionID);
  const std::string prompt = lowerUUID(), reply = lowerUUID();
  nlohmann::json user = record("user", c.cliID, c.cwd, prompt, *c.secondLeaf);
  user["message"] = {{"role", "user"}, {"content", text}};
  appendLine(c, user.dump());
  nlohmann::json assistant = record("assistant", c.cliID, c.cwd, reply, prompt);
  assistant["message"] = {{"role", "assistant"},
                          {"content", nlohmann::json::array({{{"type", "text"}, {"text", "Noted."}}})},
                          {"stop_reason", "end_turn"}};
  appendLine(c, assistant.dump());
  c.secondLeaf = reply;
  c.terminalTimes.at(1).second = millisecondsNow();
  registerTerminal(c, 1);
  c.secondWritten.push_back(prompt);
  c.secondWritten.push_back(reply);
  c.secondTexts.push_back(text);
}

std::vector<std::string> FakeClaudeApp::closeTerminals(const std::string& desktopSessionID) {
  Conversation& c = conversations_.at(desktopSessionID);
  // The first terminal's leaf is written last, so the file ends by naming its chain.
  for (const std::string& leaf : {*c.secondLeaf, c.lastUUID}) {
    appendLine(
        c, nlohmann::json({{"type", "last-prompt"}, {"lastPrompt", "q"}, {"leafUuid", leaf}, {"sessionId", c.cliID}})
               .dump());
  }
  const std::string sessions =
      std::filesystem::path(c.transcriptPath).parent_path().parent_path().parent_path().string() + "/sessions";
  for (const auto& process : c.terminals) {
    std::filesystem::remove(sessions + "/" + std::to_string(process->pid()) + ".json");
    process->kill();
  }
  c.terminals.clear();
  c.terminalTimes.clear();
  // Moved over before secondWritten is cleared, so userMessages goes on leaving these records out.
  // Clearing terminalTimes above stops appendRecord from registering a terminal that is gone.
  c.takenBack.insert(c.secondWritten.begin(), c.secondWritten.end());
  c.secondWritten.clear();
  c.secondLeaf.reset();
  return std::exchange(c.secondTexts, {});
}

// ---------------------------------------------------------------- launch

void FakeClaudeApp::quit() {
  // The tree and the conversations stay; the flag makes the page load anew once the application
  // runs again.
  app_.running = false;
  loadOnLaunch_ = true;
}

void FakeClaudeApp::setLaunch(Duration launchTime, bool fails) {
  app_.launchTime = launchTime;
  app_.launchFails = fails;
}

}  // namespace kelvo::test
