#pragma once
// The Claude desktop app on the simulated desktop: one window with a sidebar holding the New
// button and one web area whose address names the page shown.
//
// A Claude Code page (a conversation, the new-conversation page "/epitaxy", or a page without an
// address yet) holds the prompt editor described "Prompt" five groups below the composer group
// g5, which sits in one more group below the page: page > group > g5 > g4 > g3 > g2 > g1 > editor.
// Beside g4 inside g5 a toolbar group holds the Send button (present while the editor holds
// text), the Stop button while a reply runs (with a "Claude is responding" node in the page) and
// one "Remove <name>" button per attachment. A regular chat page holds a ProseMirror editor beside
// "Send message".
//
// The app answers the "claude" deep link of a Claude Code conversation by showing it after
// `navigationDelay`, and Send by clearing the editor and, after `transcriptDelay`, appending the
// user message to the Claude Code transcript that the conversation's desktop session file names
// (the files the conversation catalog reads, below `home`). Send on the new-conversation page
// creates a conversation: its address appears after `newConversationDelay`, its session file and
// transcript after `transcriptDelay`. Transcript lines have the shape the Claude Code tool writes.
// Each conversation keeps its own draft; showing a page builds it anew.

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "KelvoCore/Transcripts/ConversationReference.h"
#include "Platform/ChildProcess.h"
#include "Platform/Sim/SimDesktop.h"

namespace kelvo::test {

class FakeClaudeApp {
 public:
  static constexpr std::string_view bundleID = "com.anthropic.claudefordesktop";
  static constexpr std::string_view supportedVersion = "3.6556.2";

  // A running Claude showing a regular chat; not frontmost until activate().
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
  // The Send button of the page shown ("Send message" on a chat); null when none is shown.
  platform::sim::SimElement* sendButton() { return send_; }
  platform::sim::SimElement& newButton() { return *newButton_; }

  // ---- pages ----
  void showCodeConversation(const std::string& desktopSessionID) { show(desktopSessionID); }
  void show(const std::string& desktopSessionID);
  void showNewConversationPage();
  void showNothing();  // a Claude Code page whose address cannot be read yet
  void showChat(const std::string& chatID = "5c1d3f0e-8a2b-4c6d-9e7f-0a1b2c3d4e5f");
  // Changes the page address only, as a navigation inside the page does.
  void setPageURL(const std::string& url);
  void setAddress(std::optional<platform::AXValue> value);  // any AXURL value, or none
  std::optional<std::string> shownConversation() const { return shown_; }
  // A second web area in the window (another page, an unreadable address, or a null value for
  // none); std::nullopt removes it.
  void setSecondWebArea(std::optional<platform::AXValue> address);

  // ---- focus and input ----
  void activate();
  void focus(platform::sim::SimElement* element);
  void focusWindow(platform::sim::SimElement* window);
  void setText(const std::string& text);
  void setDraft(const std::string& text) { setText(text); }
  std::string text() const;
  std::string editorText() const { return text(); }
  void setMarkedText(bool marked);
  // A write of the editor's value takes effect only after `delay`; a refused write changes nothing.
  void setWriteDelay(std::chrono::milliseconds delay) { writeDelay_ = delay; }
  void setRefusesWrites(bool refuses) { refusesWrites_ = refuses; }
  void setInsertionStatus(platform::AXStatus status) { insertionStatus_ = status; }  // a failing write
  int returnsReceived() const { return returnsReceived_; }

  // ---- the Claude Code composer ----
  void addAttachment(const std::string& name);
  void setResponding(bool responding);
  // The Send button's enabled state: true, false, or unreadable (with a status).
  void setSendEnabled(bool enabled);
  void setSendEnabledStatus(platform::AXStatus status) { sendEnabledStatus_ = status; }
  void setSendPressStatus(platform::AXStatus status) { pressStatus_ = status; }  // nothing is sent

  // ---- conversations on disk ----
  // Where transcripts (`home`/.claude/projects) and desktop session files
  // (`home`/.config/Claude/claude-code-sessions) go.
  void setHome(std::string home) { home_ = std::move(home); }
  const std::string& home() const { return home_; }
  // The environment naming `home` (HOME alone), for code that scans the default roots.
  std::map<std::string, std::string, std::less<>> environment() const;
  // A Claude Code conversation with one finished exchange; answers its desktop session id.
  std::string addConversation(const std::string& title = "Claude conversation");
  // Ready for a delivery: the US layout selected, files below `home`, the app in front showing a
  // new conversation titled `title`; answers its desktop session id.
  std::string showNewConversationIn(const std::string& home, const std::string& title);
  ConversationReference reference(const std::string& desktopSessionID) const;
  const std::string& transcriptPath(const std::string& desktopSessionID) const;
  const std::string& cliSessionID(const std::string& desktopSessionID) const;
  // Appends a user message (and, when `reply`, a finished assistant reply) to the transcript.
  void appendUserMessage(const std::string& desktopSessionID, const std::string& text, bool reply = true);
  // A user message answered with `reply`.
  void sendAnswered(const std::string& desktopSessionID, const std::string& text, const std::string& reply);
  // A turn started by `prompt` runs a tool, and `text` is pasted and sent while it runs, as the
  // tool's interactive editor records it: the prompt, the tool's call and result, the paste queued
  // into the turn inside the tool's paste wrapper, then the turn's reply.
  void pasteIntoRunningTurn(const std::string& desktopSessionID, const std::string& prompt, const std::string& text);
  // Compacts the conversation as Claude Code's "/compact" does: a boundary that starts the chain
  // anew and names the record before it, the summary, then the command's caveat, name and output.
  void compact(const std::string& desktopSessionID);
  // A prompt sent whose reply has not come yet (the model is slow): the user may still take it
  // back. Nothing else is written until it is answered or taken back.
  void sendAwaitingReply(const std::string& desktopSessionID, const std::string& text);
  bool awaitsReply(const std::string& desktopSessionID) const;
  void answer(const std::string& desktopSessionID);  // the reply to the prompt that awaits one
  // Esc before any reply: the tool takes the prompt back into its editor and writes nothing; the
  // user sends `text` then (the same prompt again, or another), which hangs on the record the one
  // taken back hung on, as the tool writes it, and is answered.
  void withdrawAndSend(const std::string& desktopSessionID, const std::string& text);
  // Esc Esc, the last prompt picked, "Restore conversation", then `text` sent and answered: it
  // hangs on the record before the prompt picked, and the tool shows nothing from that prompt on.
  // Answers the texts of the user messages taken back. Only for a prompt after the last compaction.
  std::vector<std::string> rewindLastPromptAndSend(const std::string& desktopSessionID, const std::string& text);
  bool canRewind(const std::string& desktopSessionID) const;
  // Esc Esc, the conversation's first prompt picked, "Restore conversation", then `text` sent and
  // answered: the tool begins the conversation anew, without a parent (also after a compaction),
  // and shows nothing of what went before. Answers the texts of the user messages taken back.
  std::vector<std::string> rewindToTheStartAndSend(const std::string& desktopSessionID, const std::string& text);
  // The texts of the user messages the tool shows, leaving out the records a compaction wrote and
  // the prompts taken back.
  std::vector<std::string> userMessages(const std::string& desktopSessionID) const;
  // A second terminal on the conversation (claude --resume in another window), both running as
  // the tool's register tells (two stand-in processes): it shows the conversation as it stands now
  // and sends its own prompts, answered, on that branch, which the first terminal (every other
  // call here) does not show and userMessages() leaves out.
  void openSecondTerminal(const std::string& desktopSessionID);
  bool hasSecondTerminal(const std::string& desktopSessionID) const;
  bool pastedInSecondTerminal(const std::string& desktopSessionID) const;
  void sendInSecondTerminal(const std::string& desktopSessionID, const std::string& text);
  // Closes the second terminal, then the first: each writes the leaf it ends on, the register
  // empties, and the tool resumes the first one's branch. Answers the user messages only the
  // second one showed, now taken back.
  std::vector<std::string> closeTerminals(const std::string& desktopSessionID);
  // Desktop session ids of the conversations created by Send on the new-conversation page.
  const std::vector<std::string>& createdConversations() const { return created_; }

  // ---- behaviour ----
  Duration navigationDelay = std::chrono::milliseconds(300);
  Duration transcriptDelay = std::chrono::milliseconds(200);
  Duration newConversationDelay = std::chrono::milliseconds(400);
  bool sendWritesTranscript = true;
  bool deepLinksWork = true;
  // When set, a deep link shows this conversation instead of the one it names.
  std::optional<std::string> redirectDeepLinksTo;
  // After a launch, the page answers no address for this long.
  Duration pageLoadTime{0};

  // ---- launch ----
  void quit();  // no longer running; the next open launches it
  void setLaunch(Duration launchTime, bool fails = false);

  // ---- what happened ----
  int sendPresses() const { return sendPresses_; }
  int newPresses() const { return newPresses_; }
  int deepLinksOpened() const { return deepLinks_; }
  int insertions() const { return insertions_; }

 private:
  // The last transcript text read by userMessages(), and what it held (checks after every step of
  // an explored scenario read the same transcript again and again).
  mutable std::string lastTranscript_;
  mutable std::vector<std::string> lastUserMessages_;
  mutable std::size_t lastTakenBack_ = 0;
  struct Conversation {
    std::string cliID;
    std::string transcriptPath;
    std::string cwd;
    std::string title;
    std::string draft;
    std::string lastUUID;
    // The last prompt (its record and the record it hangs on) and every record written since, and
    // whether one awaits its reply; the records the tool shows no more.
    std::string lastPrompt, lastPromptParent;
    std::vector<std::string> sinceLastPrompt;
    bool compactedSincePrompt = true;
    bool awaitingReply = false;
    std::set<std::string> takenBack;
    // A second terminal while it runs: where its branch ends, what it wrote, and the stand-ins of
    // the two terminals' processes.
    std::optional<std::string> secondLeaf;
    std::vector<std::string> secondWritten;
    std::vector<std::string> secondTexts;
    std::vector<std::shared_ptr<platform::ChildProcess>> terminals;
    // Each terminal's register entry: when it opened and when it last said something (in
    // milliseconds since 1970), as the tool updates it when a reply ends.
    std::vector<std::pair<long long, long long>> terminalTimes;
    std::vector<std::string> written;  // every record's uuid
  };
  void appendRecord(Conversation& conversation, const nlohmann::json& record);
  // Writes the register entry of terminal `index` of `conversation` as it stands.
  void registerTerminal(const Conversation& conversation, std::size_t index) const;
  void appendPrompt(Conversation& conversation, const std::string& text, const std::string& parent);
  void appendReply(Conversation& conversation, const std::string& text = "Noted.");
  // After the last prompt was taken back (withdrawn or rewound away): `text` sent on that prompt's
  // parent, answered, as the tool writes it.
  void sendInPlaceOfLastPrompt(Conversation& conversation, const std::string& text);

  void buildEditor(platform::sim::SimElement& parent, bool code);
  void buildPage();
  void buildCodePage(std::optional<platform::AXValue> address);
  void keepDraft();
  void updateControls();
  void pressSend();
  Conversation makeConversation(const std::string& title);
  void writeSessionFile(const std::string& desktopSessionID, const Conversation& conversation);
  void appendLine(Conversation& conversation, const std::string& line);

  platform::sim::SimDesktop& desktop_;
  platform::sim::SimApplication& app_;
  platform::sim::SimElement* window_ = nullptr;
  platform::sim::SimElement* newButton_ = nullptr;
  platform::sim::SimElement* webArea_ = nullptr;
  platform::sim::SimElement* secondWebArea_ = nullptr;
  platform::sim::SimElement* responseNode_ = nullptr;
  platform::sim::SimElement* toolbar_ = nullptr;  // only on a Claude Code page
  platform::sim::SimElement* editor_ = nullptr;
  platform::sim::SimElement* send_ = nullptr;
  platform::sim::SimElement* stop_ = nullptr;
  platform::sim::SimElement* focused_ = nullptr;
  platform::sim::SimElement* focusedWindow_ = nullptr;

  std::string home_;
  std::map<std::string, Conversation> conversations_;
  std::vector<std::string> created_;
  std::optional<std::string> shown_;
  bool newPageShown_ = false;
  std::optional<platform::AXValue> address_;
  bool responding_ = false;
  std::optional<bool> sendEnabled_ = true;
  platform::AXStatus sendEnabledStatus_ = 0;
  platform::AXStatus insertionStatus_ = 0;
  platform::AXStatus pressStatus_ = 0;
  std::chrono::milliseconds writeDelay_{0};
  bool refusesWrites_ = false;
  bool loadOnLaunch_ = false;
  Uptime pageReadyAt_{};
  int returnsReceived_ = 0;
  int sendPresses_ = 0;
  int newPresses_ = 0;
  int deepLinks_ = 0;
  int insertions_ = 0;
  Lifetime lifetime_;
};

}  // namespace kelvo::test
