// Copy for Claude Code, then paste into the real tool's interactive editor in a terminal, as a
// user on this desktop does (offline, against the stand-in model server): the transfer is
// confirmed once however the editor takes the paste, is read as it was pasted, and is never
// offered again; taken back in the tool (withdrawn, rewound away) the receipt follows what the
// tool shows, and a rewind locks nothing.

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iostream>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "Kelvo/Workspace/KelvoWorkspacePresentation.h"
#include "KelvoCore/Transcripts/TranscriptReader.h"
#include "Platform/Sim/SimDesktop.h"
#include "support/ClaudeCLIEditor.h"
#include "support/PeerTime.h"
#include "support/WorkspaceTestSupport.h"

namespace kelvo {
namespace { namespace KELVO_UNITY_ID {

using namespace workspacetest;
using namespace std::chrono_literals;

const std::string codexThread = "0199a2b3-c4d5-7e6f-8091-a2b3c4d5e6f8";

class RelayClaudeEditorTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (const auto missing = test::ClaudeCLIEditor::unavailable()) GTEST_SKIP() << *missing;
    claude_ = std::make_unique<test::ClaudeCLIHome>();
    session_ = claude_->startConversation("Review the parser please");
    ASSERT_FALSE(session_.empty());
    // Code quoted from the other agent has tabs, and its last line ends.
    codexPath_ = f_.home.writeCodex(codexThread, {{"user", "Build the parser"},
                                                  {"assistant", "Parser built:\n\tfunc parse() {}\n"}});
    desktop_.permissions().setAutomationAvailable(false);
    f_.make().restoreRelay();
    f_.settle();
    pair_ = pairInChooser(f_.executor, model(), referenceOf(codexPath_, Agent::codex),
                          referenceOf(claude_->transcriptOf(session_).string(), Agent::claude));
    editor_ = std::make_unique<test::ClaudeCLIEditor>(*claude_, session_);
    ASSERT_TRUE(editor_->ready());
  }

  // "Copy for Claude Code", as the window offers it; the copied text.
  std::string copyForClaude() {
    EXPECT_EQ(model().workspaceSnapshot().primaryTitle, "Copy for Claude Code");
    model().sendRelay();  // the primary button
    f_.settle();
    EXPECT_EQ(model().relayState().pendingTransfers().size(), 1u) << model().error().value_or("");
    EXPECT_EQ(model().workspaceSnapshot().primaryTitle, "Copy again for Claude Code");
    return desktop_.pasteboard().string().value_or("");
  }

  // Pastes and sends once the editor shows the paste as `shown`.
  void pasteAndSend(const std::string& text, const std::string& shown) {
    editor_->paste(text);
    ASSERT_TRUE(editor_->submit(shown));
  }

  // Waits for the receipt check to confirm the one pending transfer; then nothing is offered
  // again. Answers the transfer.
  RelayTransfer confirmed() {
    const std::string id = model().relayState().pendingTransfers().front().id;
    EXPECT_TRUE(editor_->waitFor(
        "the receipt check to confirm the transfer",
        [&] {
          model().checkRelayReceipts();
          f_.settle();
          return model().relayState().pendingTransfers().empty();
        },
        60s));
    EXPECT_FALSE(model().error()) << *model().error();
    const KelvoWorkspaceSnapshot shown = model().workspaceSnapshot();
    EXPECT_FALSE(shown.hasPending);
    EXPECT_NE(shown.primaryTitle, "Copy again for Claude Code");
    for (const RelayTransfer& transfer : model().relayState().transfers()) {
      if (transfer.id == id) return transfer;
    }
    ADD_FAILURE() << "the transfer is gone";
    return {};
  }

  // Waits until the tool has answered (Kelvo copies nothing into a conversation that replies).
  void waitForTheReply() const {
    EXPECT_TRUE(editor_->waitFor(
        "the tool's reply",
        [&] { return !TranscriptReader::read(claude_->transcriptOf(session_).string(), Agent::claude).isBusy; }, 60s));
  }

  // How many user messages of the Claude conversation read `text`.
  std::size_t messagesReading(const std::string& text) const {
    const Conversation read = TranscriptReader::read(claude_->transcriptOf(session_).string(), Agent::claude);
    std::size_t count = 0;
    for (const Message& message : read.messages) count += message.role == "user" && message.text == text;
    return count;
  }

  // How many user records of the tool's own file hold `text` (withdrawn ones too).
  std::size_t recordsHolding(const std::string& text) const {
    std::ifstream in(claude_->transcriptOf(session_));
    std::size_t count = 0;
    for (std::string line; std::getline(in, line);) {
      const auto record = nlohmann::json::parse(line, nullptr, false);
      if (!record.is_object() || record.value("type", "") != "user" || !record.contains("message")) continue;
      const auto& content = record["message"]["content"];
      count += content.is_string() && content.get<std::string>().find(text) != std::string::npos;
    }
    return count;
  }

  // The texts the next transfer from Claude back to Codex would carry.
  std::vector<std::string> carriedBack() {
    openDirection(model(), pair_, Agent::claude);
    f_.settle();
    const KelvoWorkspaceSnapshot shown = model().workspaceSnapshot();
    EXPECT_FALSE(shown.error) << *shown.error;
    std::vector<std::string> texts;
    for (const Message& message : shown.messages) texts.push_back(message.text);
    return texts;
  }

  // Waits for the receipt check to confirm a transfer set aside, pasted again. Answers it.
  RelayTransfer confirmedAgain(const std::string& id) {
    EXPECT_TRUE(editor_->waitFor(
        "the receipt check to confirm the transfer set aside",
        [&] {
          model().checkRelayReceipts();
          f_.settle();
          return transferNamed(id).isReceived();
        },
        60s));
    EXPECT_FALSE(model().error()) << *model().error();
    EXPECT_TRUE(model().relayState().pendingTransfers().empty());
    return transferNamed(id);
  }

  RelayTransfer transferNamed(const std::string& id) const {
    for (const RelayTransfer& transfer : f_.model->relayState().transfers()) {
      if (transfer.id == id) return transfer;
    }
    return {};
  }

  // Sends a prompt typed into the editor and waits for its reply.
  void sendTyped(const std::string& text) {
    editor_->type(text);
    ASSERT_TRUE(editor_->submit(text));
    ASSERT_TRUE(editor_->waitFor("\"" + text + "\" in the transcript", [&] { return messagesReading(text) == 1; }));
    waitForTheReply();
  }

  std::string transcript() const {
    std::ifstream in(claude_->transcriptOf(session_));
    return std::string(std::istreambuf_iterator<char>(in), {});
  }

  KelvoModel& model() { return f_.m(); }

  ModelFixture f_{false};
  platform::sim::SimDesktop desktop_;
  std::unique_ptr<test::ClaudeCLIHome> claude_;
  std::unique_ptr<test::ClaudeCLIEditor> editor_;
  std::string session_, codexPath_;
  RelayPair pair_;
};

TEST_F(RelayClaudeEditorTest, PastedWhileIdleAndWithANoteBeginningWithABangEachIsConfirmedOnce) {
  const std::string copied = copyForClaude();
  ASSERT_EQ(copied, "me: Build the parser\n\ncodex: Parser built:\n\tfunc parse() {}\n");
  pasteAndSend(copied, "[Pasted text");
  const RelayTransfer first = confirmed();
  // Read as the editor took it: its tab as four spaces, its last line end dropped, no wrapper.
  EXPECT_EQ(messagesReading("me: Build the parser\n\ncodex: Parser built:\n    func parse() {}"), 1u);

  waitForTheReply();
  appendMessage(codexPath_, Agent::codex, "assistant", "Anything else?");
  openDirection(model(), pair_, Agent::codex);
  f_.settle();
  model().setInstruction("!important: keep the API");
  const std::string noted = copyForClaude();
  ASSERT_EQ(noted, "Instructions: !important: keep the API\n\ncodex: Anything else?");
  pasteAndSend(noted, "Instructions: !important");
  const RelayTransfer second = confirmed();
  EXPECT_NE(second.receivedMessageID, first.receivedMessageID);
  EXPECT_EQ(messagesReading(noted), 1u);
  EXPECT_EQ(transcript().find("bash-input"), std::string::npos) << "the note ran in the shell";
}

TEST_F(RelayClaudeEditorTest, PastedWhileAToolRunsItIsConfirmedOnce) {
  // Copied while the conversation is idle (Kelvo copies nothing into a conversation that is
  // replying), pasted once a turn of it runs a tool. The tool's command waits for the test, so the
  // paste lands while it runs however slow the machine.
  const std::string copied = copyForClaude();
  const auto release = claude_->work() / "release";
  editor_->paste("Run it [[bash:echo c; for i in $(seq 1500); do [ -e " + release.string() +
                 " ] && break; sleep 0.2; done; echo d]]");
  ASSERT_TRUE(editor_->submit("[[bash:"));
  ASSERT_TRUE(editor_->waitForScreen("$ echo c"));

  pasteAndSend(copied, "[Pasted text");
  ASSERT_TRUE(editor_->waitForScreen("Queued"));
  std::ofstream(release).put('\n');

  confirmed();
  EXPECT_NE(transcript().find("\"queued_command\""), std::string::npos) << "the paste was not queued into the turn";
  EXPECT_EQ(messagesReading("me: Build the parser\n\ncodex: Parser built:\n    func parse() {}"), 1u);
}

// Pasted, sent, and taken back with Esc before any reply (the model holds its answer), then sent
// again as the tool offers it: the file holds the prompt twice on one parent. Kelvo saw the first
// arrive; the receipt follows the copy the tool shows, and nothing of it goes back to Codex.
TEST_F(RelayClaudeEditorTest, WithdrawnBeforeAnyReplyAndSentAgainItIsReceivedOnceInTheCopyShown) {
  const std::string copied = copyForClaude();
  const std::string asRead = "me: Build the parser\n\ncodex: Parser built:\n    func parse() {}";
  claude_->holdReplies();
  pasteAndSend(copied, "[Pasted text");
  const RelayTransfer first = confirmed();
  ASSERT_TRUE(editor_->withdraw("[Pasted text"));
  claude_->releaseReplies();
  ASSERT_TRUE(editor_->submit("[Pasted text"));
  ASSERT_TRUE(editor_->waitFor("the prompt sent again in the transcript",
                               [&] { return recordsHolding("func parse()") == 2; }));
  waitForTheReply();
  model().checkRelayReceipts();
  f_.settle();

  const RelayTransfer after = transferNamed(first.id);
  EXPECT_EQ(after.status, RelayTransfer::Status::received);
  EXPECT_NE(after.receivedMessageID, first.receivedMessageID);
  EXPECT_TRUE(model().relayState().pendingTransfers().empty());
  EXPECT_EQ(messagesReading(asRead), 1u) << "the tool shows it once";
  for (const std::string& text : carriedBack()) EXPECT_EQ(text.find("Build the parser"), std::string::npos) << text;
}

// Pasted, answered, then rewound away with /rewind and another prompt sent: the transfer has not
// arrived and is set aside, so nothing waits. The user still has it on the clipboard and pastes it
// again: it is confirmed once.
TEST_F(RelayClaudeEditorTest, RewoundAwayItIsSetAsideAndAPasteLaterIsConfirmedOnce) {
  const std::string copied = copyForClaude();
  pasteAndSend(copied, "[Pasted text");
  const RelayTransfer first = confirmed();
  waitForTheReply();
  ASSERT_TRUE(editor_->rewindTo("me: Build the parser", true));
  sendTyped("Something else first");
  model().checkRelayReceipts();
  f_.settle();

  EXPECT_TRUE(model().relayState().pendingTransfers().empty());
  EXPECT_TRUE(transferNamed(first.id).isSetAside());
  const KelvoWorkspaceSnapshot card = model().workspaceSnapshot();
  EXPECT_TRUE(card.takenBack);
  EXPECT_EQ(card.primaryTitle, "Copy for Claude Code");

  pasteAndSend(copied, "[Pasted text");
  const RelayTransfer again = confirmedAgain(first.id);
  EXPECT_NE(again.receivedMessageID, first.receivedMessageID);
  EXPECT_EQ(messagesReading("me: Build the parser\n\ncodex: Parser built:\n    func parse() {}"), 1u);
  waitForTheReply();
  // What the user did after the rewind goes back, with both replies; the transfer does not.
  const std::vector<std::string> back = carriedBack();
  ASSERT_EQ(back.size(), 3u);
  EXPECT_EQ(back[0], "Something else first");
  for (const std::string& text : back) EXPECT_EQ(text.find("Build the parser"), std::string::npos) << text;
}

// Pasted, answered, then everything rewound away (Esc Esc, the first prompt picked, "Restore
// conversation") and another prompt sent: the tool begins the conversation anew, without a parent.
// The transfer has not arrived and is set aside; the link stays open both ways, and pasted again
// it is confirmed once.
TEST_F(RelayClaudeEditorTest, RewoundToBeforeTheFirstPromptItIsSetAsideAndNothingIsLocked) {
  const std::string copied = copyForClaude();
  pasteAndSend(copied, "[Pasted text");
  const RelayTransfer first = confirmed();
  waitForTheReply();
  ASSERT_TRUE(editor_->rewindTo("Review the parser please"));
  sendTyped("A fresh start");
  const Conversation read = TranscriptReader::read(claude_->transcriptOf(session_).string(), Agent::claude);
  EXPECT_FALSE(read.hasAmbiguousBranches);
  EXPECT_EQ(messagesReading("Review the parser please"), 0u);
  model().checkRelayReceipts();
  f_.settle();

  EXPECT_TRUE(model().relayState().pendingTransfers().empty());
  EXPECT_TRUE(transferNamed(first.id).isSetAside());
  EXPECT_TRUE(model().workspaceSnapshot().canSend);

  pasteAndSend(copied, "[Pasted text");
  const RelayTransfer again = confirmedAgain(first.id);
  EXPECT_NE(again.receivedMessageID, first.receivedMessageID);
  waitForTheReply();
  for (const std::string& text : carriedBack()) EXPECT_EQ(text.find("Build the parser"), std::string::npos) << text;
  EXPECT_TRUE(model().workspaceSnapshot().canSend) << model().workspaceSnapshot().statusTitle();
}

// Three transfers pasted and answered, each with a note, then everything rewound away (Esc Esc,
// the first prompt picked, "Restore conversation") and another prompt sent: none of them stands,
// so all three are set aside at once and nothing waits. Their notes are back in the draft; the
// next transfer carries their messages and notes, is confirmed once, and the link goes on both ways.
TEST_F(RelayClaudeEditorTest, RewoundPastSeveralTransfersToTheFirstPromptTheLinkGoesOnBothWays) {
  std::vector<std::string> ids;
  for (int n = 1; n <= 3; ++n) {
    if (n > 1) {
      appendMessage(codexPath_, Agent::codex, "user", "Step " + std::to_string(n));
      appendMessage(codexPath_, Agent::codex, "assistant", "Done step " + std::to_string(n));
      openDirection(model(), pair_, Agent::codex);
      f_.settle();
    }
    model().setInstruction("Note " + std::to_string(n));
    const std::string copied = copyForClaude();
    pasteAndSend(copied, "[Pasted text");
    ids.push_back(confirmed().id);
    waitForTheReply();
  }
  ASSERT_TRUE(editor_->rewindTo("Review the parser please"));
  sendTyped("A fresh start");
  model().checkRelayReceipts();
  f_.settle();

  for (const std::string& id : ids) EXPECT_TRUE(transferNamed(id).isSetAside()) << id;
  EXPECT_TRUE(model().relayState().pendingTransfers().empty());
  openDirection(model(), pair_, Agent::codex);
  f_.settle();
  KelvoWorkspaceSnapshot card = model().workspaceSnapshot();
  ASSERT_TRUE(card.takenBack);
  EXPECT_NE(card.takenBack->find("3 transfers"), std::string::npos) << *card.takenBack;
  EXPECT_FALSE(card.error) << *card.error;
  EXPECT_EQ(model().instruction(), "Note 1\n\nNote 2\n\nNote 3");

  // The next transfer carries everything again, and is confirmed once.
  const std::string next = copyForClaude();
  for (const char* part : {"Note 1", "Note 3", "Build the parser", "Done step 2", "Done step 3"}) {
    EXPECT_NE(next.find(part), std::string::npos) << part;
  }
  pasteAndSend(next, "[Pasted text");
  confirmed();
  waitForTheReply();
  EXPECT_EQ(recordsHolding("Done step 3"), 2u) << "the transfer rewound away and the one that stands";
  EXPECT_EQ(messagesReading("A fresh start"), 1u);
  for (const std::string& id : ids) EXPECT_TRUE(transferNamed(id).isSetAside()) << id;

  // Back to Codex: what the user did after the rewind and the replies, never a transfer.
  const std::vector<std::string> back = carriedBack();
  ASSERT_EQ(back.size(), 3u);
  EXPECT_EQ(back[0], "A fresh start");
  for (const std::string& text : back) EXPECT_EQ(text.find("Build the parser"), std::string::npos) << text;
  ASSERT_TRUE(model().copy(desktop_.pasteboard())) << model().error().value_or("");
  const RelayTransfer toCodex = model().relayState().pendingTransfers().front();
  appendMessage(codexPath_, Agent::codex, "user", toCodex.payload);
  model().checkRelayReceipts();
  f_.settle();
  EXPECT_TRUE(model().relayState().pendingTransfers().empty());
}

// A transfer's answer went back to Codex; then the user rewound Claude Code to before that
// transfer and asked something else. Claude's position (the end of what went to Codex) lies on the
// branch rewound away: the way back goes on from where that branch left, without a pick by hand,
// and the transfer rewound away is set aside.
TEST_F(RelayClaudeEditorTest, APositionOnABranchRewoundAwayGoesOnFromWhereTheBranchLeft) {
  const std::string copied = copyForClaude();
  pasteAndSend(copied, "[Pasted text");
  const RelayTransfer first = confirmed();
  waitForTheReply();
  const std::vector<std::string> answer = carriedBack();
  ASSERT_EQ(answer.size(), 1u);
  ASSERT_TRUE(model().copy(desktop_.pasteboard())) << model().error().value_or("");
  const RelayTransfer toCodex = model().relayState().pendingTransfers().front();
  appendMessage(codexPath_, Agent::codex, "user", toCodex.payload);
  model().checkRelayReceipts();
  f_.settle();
  ASSERT_TRUE(model().relayState().pendingTransfers().empty());

  ASSERT_TRUE(editor_->rewindTo("me: Build the parser", true));
  sendTyped("Ask it another way");
  model().checkRelayReceipts();
  f_.settle();

  const std::vector<std::string> back = carriedBack();
  EXPECT_FALSE(model().workspaceSnapshot().error);
  ASSERT_EQ(back.size(), 2u);
  EXPECT_EQ(back[0], "Ask it another way");
  EXPECT_NE(back[1], answer[0]);
  EXPECT_TRUE(model().workspaceSnapshot().canCopy);
  EXPECT_TRUE(transferNamed(first.id).isSetAside());
  EXPECT_TRUE(model().relayState().pendingTransfers().empty());
  EXPECT_EQ(recordsHolding("func parse()"), 1u) << "nothing was pasted twice";

  // And Codex to Claude offers the transfer taken back again.
  openDirection(model(), pair_, Agent::codex);
  f_.settle();
  EXPECT_TRUE(model().workspaceSnapshot().takenBack);
  EXPECT_TRUE(model().workspaceSnapshot().canSend);
}

// The first transfer of a new link, pasted while Claude Code worked on a prompt typed after the
// Copy: the editor queues the paste, and the user types another prompt behind it. The way back
// carries what the user did from the Copy on, the prompts before the paste landed too, and never
// the transfer.
TEST_F(RelayClaudeEditorTest, APasteQueuedWhileTheToolWorkedTheWayBackCarriesWhatTheUserDidSinceTheCopy) {
  const std::string copied = copyForClaude();
  editor_->type("Run it [[sleep:4]]");
  ASSERT_TRUE(editor_->submit("Run it [[sleep:4]]"));
  ASSERT_TRUE(editor_->waitFor("the prompt in the transcript",
                               [&] { return messagesReading("Run it [[sleep:4]]") == 1; }));
  pasteAndSend(copied, "[Pasted text");
  editor_->type("Run again");
  ASSERT_TRUE(editor_->submit("Run again"));
  ASSERT_TRUE(editor_->waitFor("the queued prompt in the transcript", [&] { return messagesReading("Run again") == 1; },
                               60s));
  waitForTheReply();
  confirmed();
  EXPECT_EQ(messagesReading("me: Build the parser\n\ncodex: Parser built:\n    func parse() {}"), 1u);

  const std::vector<std::string> back = carriedBack();
  ASSERT_GE(back.size(), 3u);
  EXPECT_EQ(back.front(), "Run it [[sleep:4]]");
  EXPECT_NE(std::find(back.begin(), back.end(), "Run again"), back.end());
  for (const std::string& text : back) EXPECT_EQ(text.find("Build the parser"), std::string::npos) << text;
}

// A rewind after a received transfer (Esc Esc, a later prompt picked, "Restore conversation"),
// then the next transfer each way: the conversation reads as the tool shows it, nothing is locked,
// each transfer is confirmed once and nothing that arrived goes back.
TEST_F(RelayClaudeEditorTest, AfterARewindTheNextTransferEachWayIsConfirmedOnce) {
  const std::string copied = copyForClaude();
  pasteAndSend(copied, "[Pasted text");
  confirmed();
  waitForTheReply();
  sendTyped("Second prompt");
  ASSERT_TRUE(editor_->rewindTo("Second prompt"));
  sendTyped("Instead of that");
  const Conversation read = TranscriptReader::read(claude_->transcriptOf(session_).string(), Agent::claude);
  EXPECT_FALSE(read.hasAmbiguousBranches);
  EXPECT_EQ(messagesReading("Second prompt"), 0u);

  // Claude to Codex.
  const std::vector<std::string> back = carriedBack();
  ASSERT_FALSE(back.empty());
  EXPECT_NE(std::find(back.begin(), back.end(), "Instead of that"), back.end());
  for (const std::string& text : back) {
    EXPECT_EQ(text.find("Build the parser"), std::string::npos) << text;
    EXPECT_NE(text, "Second prompt");
  }
  ASSERT_TRUE(model().copy(desktop_.pasteboard())) << model().error().value_or("");
  ASSERT_EQ(model().relayState().pendingTransfers().size(), 1u);
  const RelayTransfer toCodex = model().relayState().pendingTransfers().front();
  appendMessage(codexPath_, Agent::codex, "user", toCodex.payload);
  model().checkRelayReceipts();
  f_.settle();
  EXPECT_TRUE(model().relayState().pendingTransfers().empty());

  // Codex to Claude.
  appendMessage(codexPath_, Agent::codex, "assistant", "Noted the change");
  openDirection(model(), pair_, Agent::codex);
  f_.settle();
  const std::string next = copyForClaude();
  EXPECT_EQ(next, "codex: Noted the change");
  pasteAndSend(next, "codex: Noted the change");
  confirmed();
  EXPECT_EQ(messagesReading(next), 1u);
}

// Two terminals on one conversation (claude --resume in each): a transfer pasted into B is
// confirmed once, and stays received when the user then types in A, whose prompt leaves B's branch;
// the next one, pasted into A, is confirmed too. While both are open the way back cannot tell which
// branch to carry and says how to go on. Closed, B first, the tool resumes A's branch: what only B
// showed has not arrived and waits for nothing, and the way back carries A's branch.
TEST_F(RelayClaudeEditorTest, TwoTerminalsOnOneConversationEachPasteIsConfirmedOnce) {
  test::ClaudeCLIEditor second(*claude_, session_);
  ASSERT_TRUE(second.ready());
  const std::string first = copyForClaude();
  second.paste(first);
  ASSERT_TRUE(second.submit("[Pasted text"));
  const RelayTransfer inB = confirmed();
  waitForTheReply();

  sendTyped("Typed in A");
  model().checkRelayReceipts();
  f_.settle();
  EXPECT_TRUE(transferNamed(inB.id).isReceived()) << "B still shows it";
  EXPECT_EQ(transferNamed(inB.id).receivedMessageID, inB.receivedMessageID);
  openDirection(model(), pair_, Agent::claude);
  f_.settle();
  const std::string why = model().workspaceSnapshot().error.value_or("");
  EXPECT_NE(why.find("more than one terminal"), std::string::npos) << why;

  appendMessage(codexPath_, Agent::codex, "assistant", "Noted, two terminals");
  openDirection(model(), pair_, Agent::codex);
  f_.settle();
  const std::string next = copyForClaude();
  EXPECT_EQ(next, "codex: Noted, two terminals");
  pasteAndSend(next, "codex: Noted, two terminals");
  const RelayTransfer inA = confirmed();
  waitForTheReply();

  ASSERT_TRUE(second.close());
  ASSERT_TRUE(editor_->close());
  model().checkRelayReceipts();
  f_.settle();
  EXPECT_TRUE(transferNamed(inA.id).isReceived());
  EXPECT_EQ(transferNamed(inA.id).receivedMessageID, inA.receivedMessageID);
  EXPECT_TRUE(transferNamed(inB.id).isSetAside()) << "only B showed it, and the tool resumes A";
  EXPECT_TRUE(model().relayState().pendingTransfers().empty());
  EXPECT_EQ(recordsHolding("func parse()"), 1u);
  EXPECT_EQ(recordsHolding(next), 1u);
  const std::vector<std::string> back = carriedBack();
  EXPECT_NE(std::find(back.begin(), back.end(), "Typed in A"), back.end());
  for (const std::string& text : back) {
    EXPECT_EQ(text.find("Build the parser"), std::string::npos) << text;
    EXPECT_EQ(text.find("two terminals"), std::string::npos) << text;
  }
}

// Three transfers pasted and answered; the conversation rewound to the second one's paste and
// another prompt sent (the second and third are taken back); then the third's copy, still on the
// clipboard, pasted: the third stands again, the second does not, and the next transfer carries
// the second one's messages and note, however the hole falls. Once it is pasted nothing is left.
TEST_F(RelayClaudeEditorTest, AHoleLeftByARewindIsCarriedNextWhateverIsPastedLate) {
  std::vector<std::string> ids, copies;
  for (int n = 1; n <= 3; ++n) {
    if (n > 1) {
      appendMessage(codexPath_, Agent::codex, "user", "Step " + std::to_string(n));
      appendMessage(codexPath_, Agent::codex, "assistant", "Done step " + std::to_string(n));
      openDirection(model(), pair_, Agent::codex);
      f_.settle();
      model().setInstruction("Note " + std::to_string(n));
    }
    copies.push_back(copyForClaude());
    pasteAndSend(copies.back(), "[Pasted text");
    ids.push_back(confirmed().id);
    waitForTheReply();
  }
  ASSERT_TRUE(editor_->rewindTo("Note 2", true));
  sendTyped("Something else instead");
  pasteAndSend(copies[2], "[Pasted text");
  const RelayTransfer third = confirmedAgain(ids[2]);
  waitForTheReply();
  EXPECT_TRUE(transferNamed(ids[1]).isSetAside());

  openDirection(model(), pair_, Agent::codex);
  f_.settle();
  KelvoWorkspaceSnapshot card = model().workspaceSnapshot();
  ASSERT_TRUE(card.takenBack);
  EXPECT_NE(card.takenBack->find("Taken back in Claude Code: a transfer of this direction"), std::string::npos)
      << *card.takenBack;
  EXPECT_EQ(model().instruction(), "Note 2");
  std::vector<std::string> offered;
  for (const Message& message : card.messages) offered.push_back(message.text);
  EXPECT_EQ(offered, (std::vector<std::string>{"Step 2", "Done step 2"}));

  const std::string next = copyForClaude();
  EXPECT_EQ(next, "Note 2\n\nme: Step 2\n\ncodex: Done step 2");
  pasteAndSend(next, "[Pasted text");
  confirmed();
  waitForTheReply();
  openDirection(model(), pair_, Agent::codex);
  f_.settle();
  card = model().workspaceSnapshot();
  EXPECT_TRUE(card.messages.empty());
  EXPECT_FALSE(card.takenBack);
  EXPECT_EQ(model().instruction(), "");
  EXPECT_EQ(recordsHolding("Done step 3"), 2u) << "pasted twice: once rewound away, once shown";
}

// A transfer taken back, a wider one sent in its place (its messages and more) and confirmed,
// rewound away in turn, then the wider one's copy pasted again: the paste is the wider one's, not
// the first one's, whose text it holds; nothing is offered again.
TEST_F(RelayClaudeEditorTest, APastedAgainIsCreditedToTheTransferItCopies) {
  const std::string narrow = copyForClaude();
  pasteAndSend(narrow, "[Pasted text");
  const RelayTransfer first = confirmed();
  waitForTheReply();
  ASSERT_TRUE(editor_->rewindTo("me: Build the parser", true));
  sendTyped("Not that yet");
  model().checkRelayReceipts();
  f_.settle();
  ASSERT_TRUE(transferNamed(first.id).isSetAside());

  appendMessage(codexPath_, Agent::codex, "user", "And the lexer");
  appendMessage(codexPath_, Agent::codex, "assistant", "Lexer built");
  openDirection(model(), pair_, Agent::codex);
  f_.settle();
  const std::string wide = copyForClaude();
  ASSERT_NE(wide.find("Parser built"), std::string::npos);
  ASSERT_NE(wide.find("Lexer built"), std::string::npos);
  pasteAndSend(wide, "[Pasted text");
  const RelayTransfer second = confirmed();
  waitForTheReply();
  ASSERT_TRUE(editor_->rewindTo("me: Build the parser", true));
  sendTyped("Not that either");
  model().checkRelayReceipts();
  f_.settle();
  ASSERT_TRUE(transferNamed(second.id).isSetAside());

  pasteAndSend(wide, "[Pasted text");
  const RelayTransfer again = confirmedAgain(second.id);
  EXPECT_NE(again.receivedMessageID, second.receivedMessageID);
  EXPECT_FALSE(transferNamed(first.id).isReceived()) << "the wider paste is not the first one's receipt";
  openDirection(model(), pair_, Agent::codex);
  f_.settle();
  EXPECT_TRUE(model().workspaceSnapshot().messages.empty());
}

// A transfer pasted in terminal A and rewound away there (set aside, its note back); then the
// conversation resumed in a second terminal B, where a prompt is typed: B opened after the branch
// was left, and A has written elsewhere since, so no terminal shows the transfer: it stays set
// aside, its note is not taken from the draft nor brought back twice once both terminals close.
TEST_F(RelayClaudeEditorTest, ASecondTerminalBringsBackNothingRewoundAwayBeforeItOpened) {
  model().setInstruction("NOTE-T");
  const std::string copied = copyForClaude();
  pasteAndSend(copied, "[Pasted text");
  const RelayTransfer pasted = confirmed();
  waitForTheReply();
  ASSERT_TRUE(editor_->rewindTo("NOTE-T", true));
  sendTyped("Typed in A instead");
  model().checkRelayReceipts();
  f_.settle();
  ASSERT_TRUE(transferNamed(pasted.id).isSetAside());
  openDirection(model(), pair_, Agent::codex);
  f_.settle();
  ASSERT_EQ(model().instruction(), "NOTE-T");

  {
    test::ClaudeCLIEditor second(*claude_, session_);
    ASSERT_TRUE(second.ready());
    second.type("Typed in B");
    ASSERT_TRUE(second.submit("Typed in B"));
    ASSERT_TRUE(second.waitFor("the prompt typed in B in the transcript", [&] { return recordsHolding("Typed in B") == 1; }));
    waitForTheReply();
    model().checkRelayReceipts();
    f_.settle();
    EXPECT_TRUE(transferNamed(pasted.id).isSetAside()) << "a branch no open terminal shows";
    openDirection(model(), pair_, Agent::codex);
    f_.settle();
    EXPECT_EQ(model().instruction(), "NOTE-T");
    EXPECT_FALSE(model().workspaceSnapshot().messages.empty());
    ASSERT_TRUE(second.close());
  }
  ASSERT_TRUE(editor_->close());
  model().checkRelayReceipts();
  f_.settle();
  EXPECT_TRUE(transferNamed(pasted.id).isSetAside());
  openDirection(model(), pair_, Agent::codex);
  f_.settle();
  EXPECT_EQ(model().instruction(), "NOTE-T") << "back once";
}

// Pasted, then opened in the external editor (ctrl+g) and a typo in its note fixed before it was
// sent (as a user does with the paste expanded): unmistakably the transfer, it is confirmed once and
// nothing of it goes back. Then a one-line transfer with words typed around it: confirmed once, and
// only the words go back.
TEST_F(RelayClaudeEditorTest, EditedBeforeItWasSentItIsConfirmedOnceAndOnlyTheTypedWordsGoBack) {
  const auto fixer = claude_->work().parent_path() / "fix-typo.sh";
  std::ofstream(fixer) << "#!/bin/sh\nsed -i 's/Chekc/Check/' \"$1\"\n";
  std::filesystem::permissions(fixer, std::filesystem::perms::owner_all);
  editor_.reset();
  editor_ = std::make_unique<test::ClaudeCLIEditor>(*claude_, session_,
                                                    std::vector<std::string>{"EDITOR=" + fixer.string(),
                                                                             "VISUAL=" + fixer.string()});
  ASSERT_TRUE(editor_->ready());
  model().setInstruction("Chekc the lexer too");
  const std::string copied = copyForClaude();
  ASSERT_NE(copied.find("Chekc"), std::string::npos);
  editor_->paste(copied);
  ASSERT_TRUE(editor_->waitFor("the paste in the input",
                               [&] { return editor_->input().find("[Pasted text") != std::string::npos; }));
  ASSERT_TRUE(editor_->pressUntil(
      "the note fixed in the external editor (ctrl+g)", {"C-g"},
      [&] { return editor_->screen().find("Check the lexer") != std::string::npos; },
      [&] { return editor_->input().find("[Pasted text") != std::string::npos; }));
  ASSERT_TRUE(editor_->submit("Check the lexer"));
  const RelayTransfer edited = confirmed();
  waitForTheReply();
  EXPECT_EQ(recordsHolding("Check the lexer"), 1u);
  EXPECT_EQ(recordsHolding("func parse()"), 1u) << "pasted once";
  for (const std::string& text : carriedBack()) {
    EXPECT_EQ(text.find("parse"), std::string::npos) << text;
    EXPECT_EQ(text.find("lexer"), std::string::npos) << text;
  }

  appendMessage(codexPath_, Agent::codex, "assistant", "The parser handles nested lists now");
  openDirection(model(), pair_, Agent::codex);
  f_.settle();
  const std::string oneLine = copyForClaude();
  EXPECT_EQ(oneLine, "codex: The parser handles nested lists now");
  editor_->type("Look at this: ");
  editor_->paste(oneLine);
  editor_->type(" and tell me");
  ASSERT_TRUE(editor_->submit("and tell me"));
  const RelayTransfer typedAround = confirmed();
  EXPECT_NE(typedAround.receivedMessageID, edited.receivedMessageID);
  waitForTheReply();
  EXPECT_EQ(recordsHolding("nested lists"), 1u);
  const std::vector<std::string> back = carriedBack();
  EXPECT_NE(std::find(back.begin(), back.end(), "Look at this: and tell me"), back.end());
  for (const std::string& text : back) EXPECT_EQ(text.find("nested lists"), std::string::npos) << text;
  EXPECT_TRUE(model().relayState().pendingTransfers().empty());
}

// Pasted after /clear, which starts a new conversation: nothing in the linked one reads as it, and
// the card says so and offers the ways out. The user says it arrived: it is received, nothing is
// copied again, and nothing waits.
TEST_F(RelayClaudeEditorTest, PastedAfterClearTheUserSaysItArrivedAndNothingWaits) {
  const std::string copied = copyForClaude();
  editor_->type("/clear");
  ASSERT_TRUE(editor_->submit("/clear"));
  ASSERT_TRUE(editor_->clearInput());
  pasteAndSend(copied, "[Pasted text");
  model().checkRelayReceipts();
  f_.settle();
  ASSERT_EQ(model().relayState().pendingTransfers().size(), 1u);
  EXPECT_EQ(recordsHolding("func parse()"), 0u) << "the linked conversation holds nothing of it";
  const KelvoWorkspaceSnapshot waiting = model().workspaceSnapshot();
  ASSERT_TRUE(waiting.canSettleByHand);
  EXPECT_NE(waiting.notFound.value_or("").find("/clear"), std::string::npos);

  const auto changes = desktop_.pasteboard().changeCount();
  model().pendingTransferArrived();
  f_.settle();
  EXPECT_TRUE(model().relayState().pendingTransfers().empty());
  EXPECT_TRUE(model().relayState().transfers().front().isReceived());
  EXPECT_EQ(desktop_.pasteboard().changeCount(), changes) << "nothing copied again";
  EXPECT_FALSE(model().workspaceSnapshot().canSettleByHand);
  EXPECT_NE(model().workspaceSnapshot().primaryTitle, "Copy again for Claude Code");
}

// Words typed before and after a short transfer (stored without a wrapper) in one prompt: the
// transfer is confirmed once, and only the typed words go back.
TEST_F(RelayClaudeEditorTest, TypedWordsAroundAShortPasteItIsConfirmedOnceAndTheWordsGoBack) {
  f_.home.writeCodex(codexThread, {{"user", "Build the parser"}, {"assistant", "Parser built"}});
  openDirection(model(), pair_, Agent::codex);
  f_.settle();
  const std::string copied = copyForClaude();
  ASSERT_EQ(copied, "me: Build the parser\n\ncodex: Parser built");
  editor_->type("Please look at this: ");
  editor_->paste(copied);
  ASSERT_TRUE(editor_->waitForScreen("codex: Parser built"));
  editor_->type(" and tell me what you think");
  ASSERT_TRUE(editor_->submit("tell me what you think"));
  confirmed();
  waitForTheReply();
  EXPECT_EQ(messagesReading("Please look at this: " + copied + " and tell me what you think"), 1u);
  const std::vector<std::string> back = carriedBack();
  ASSERT_FALSE(back.empty());
  EXPECT_EQ(back.front(), "Please look at this: and tell me what you think");
  for (const std::string& text : back) EXPECT_EQ(text.find("Build the parser"), std::string::npos) << text;
}

// Terminal output quoted by the other agent keeps its escape sequences (colours, a hyperlink, a
// charset switch, a title that never ends): pasted long and short, each transfer is confirmed once
// as the editor took it, and none of it goes back.
TEST_F(RelayClaudeEditorTest, TerminalOutputWithEscapeSequencesIsConfirmedOnceAndNothingGoesBack) {
  f_.home.writeCodex(codexThread, {{"user", "Build the parser"},
                                   {"assistant",
                                    "Build log:\n\033(B\033[m\033[1;31merror\033(B\033[m: see "
                                    "\033]8;;file:///src/a.c\007a.c\033]8;;\033\\\n\033]0;make\ndone\n\033[?25hok"}});
  openDirection(model(), pair_, Agent::codex);
  f_.settle();
  const std::string copied = copyForClaude();
  ASSERT_NE(copied.find("\033]8;;file:///src/a.c"), std::string::npos) << copied;
  pasteAndSend(copied, "[Pasted text");
  const RelayTransfer first = confirmed();
  EXPECT_EQ(messagesReading("me: Build the parser\n\ncodex: Build log:\nerror: see a.c\n\ndone\nok"), 1u);
  waitForTheReply();

  appendMessage(codexPath_, Agent::codex, "assistant", "\033[32mPASS\033[0m \033#8\033/c\033\033[1m\u00e9t\u00e9");
  openDirection(model(), pair_, Agent::codex);
  f_.settle();
  const std::string next = copyForClaude();
  pasteAndSend(next, "PASS");
  const RelayTransfer second = confirmed();
  EXPECT_NE(second.receivedMessageID, first.receivedMessageID);
  EXPECT_EQ(messagesReading("codex: PASS \u00e9t\u00e9"), 1u);
  waitForTheReply();

  for (const std::string& text : carriedBack()) {
    EXPECT_EQ(text.find("a.c"), std::string::npos) << text;
    EXPECT_EQ(text.find("PASS"), std::string::npos) << text;
  }
}

}}  // namespace
}  // namespace kelvo

namespace kelvo {
namespace { namespace KELVO_UNITY_ID {

// How a terminal leaves the conversation it shows.
enum class WayOut { clear, resumeAnother, exit, windowClosed };

const char* nameOf(WayOut way) {
  switch (way) {
    case WayOut::clear:
      return "clear";
    case WayOut::resumeAnother:
      return "resumeAnother";
    case WayOut::exit:
      return "exit";
    case WayOut::windowClosed:
      return "windowClosed";
  }
  return "";
}

struct WaysOut {
  WayOut a, b;
};

void PrintTo(const WaysOut& ways, std::ostream* out) { *out << "A " << nameOf(ways.a) << ", B " << nameOf(ways.b); }

class RelayClaudeTerminalsTest : public RelayClaudeEditorTest, public ::testing::WithParamInterface<WaysOut> {
 protected:
  // The live instances of the tool the register names as holding `session`.
  std::size_t terminalsOn(const std::string& session) const {
    std::size_t count = 0;
    std::error_code error;
    for (const auto& entry : std::filesystem::directory_iterator(claude_->configuration() / "sessions", error)) {
      std::ifstream in(entry.path());
      const auto record = nlohmann::json::parse(in, nullptr, false);
      if (!record.is_object() || record.value("sessionId", "") != session) continue;
      const int pid = record.value("pid", 0);
      count += pid > 0 && std::filesystem::exists("/proc/" + std::to_string(pid));
    }
    return count;
  }

  // Takes `terminal` off the conversation the way `way` says, and waits until the register tells.
  void leave(test::ClaudeCLIEditor& terminal, WayOut way, const std::string& another) {
    const std::size_t before = terminalsOn(session_);
    const auto left = [&] { return terminalsOn(session_) < before; };
    switch (way) {
      case WayOut::clear:
        ASSERT_TRUE(terminal.command("/clear", left));
        break;
      case WayOut::resumeAnother:
        ASSERT_TRUE(terminal.command("/resume " + another, left));
        break;
      case WayOut::exit:
        ASSERT_TRUE(terminal.close());
        break;
      case WayOut::windowClosed:
        ASSERT_TRUE(terminal.closeWindow());
        break;
    }
    ASSERT_TRUE(terminal.waitFor("the register to let go of the conversation", left));
  }

  // The steps told above the two tests that take them (APasteBesideTheLeafNamed…).
  void pasteBesideTheLeafNamed(bool bTypesFirst) {
    const std::string another = claude_->startConversation("Another matter");
    test::ClaudeCLIEditor b(*claude_, session_);
    ASSERT_TRUE(b.ready());
    ASSERT_TRUE(editor_->waitFor("A and B in the register", [&] { return terminalsOn(session_) == 2; }));
    if (bTypesFirst) {
      b.type("Typed in B");
      ASSERT_TRUE(b.submit("Typed in B"));
      ASSERT_TRUE(b.waitFor("B's prompt in the transcript", [&] { return recordsHolding("Typed in B") == 1; }));
      waitForTheReply();
    }
    sendTyped("Typed in A");
    leave(*editor_, WayOut::exit, another);
    test::ClaudeCLIEditor c(*claude_, session_);
    ASSERT_TRUE(c.ready());
    ASSERT_TRUE(c.waitForScreen("Typed in A")) << "the tool resumes the leaf A named";
    ASSERT_TRUE(c.waitFor("B and C in the register", [&] { return terminalsOn(session_) == 2; }));

    model().setInstruction("NOTE-T");
    const std::string copied = copyForClaude();
    b.paste(copied);
    ASSERT_TRUE(b.submit("[Pasted text"));
    const RelayTransfer pasted = confirmed();
    // B's reply, written after the paste.
    ASSERT_TRUE(b.waitFor("B's reply", [&] {
      std::ifstream in(claude_->transcriptOf(session_));
      bool pasteSeen = false;
      for (std::string line; std::getline(in, line);) {
        const auto record = nlohmann::json::parse(line, nullptr, false);
        if (!record.is_object()) continue;
        const std::string type = record.value("type", "");
        if (type == "user" && line.find("func parse()") != std::string::npos) pasteSeen = true;
        if (type == "assistant" && pasteSeen) return true;
      }
      return false;
    }, 60s)) << transcript();
    lookAgainAndAgain();
    ASSERT_TRUE(transferNamed(pasted.id).isReceived()) << "B shows it";

    leave(b, WayOut::clear, another);
    lookAgainAndAgain();
    EXPECT_EQ(c.screen().find("func parse()"), std::string::npos) << c.screen();
    EXPECT_TRUE(transferNamed(pasted.id).isSetAside()) << "no terminal shows it, nor does the tool resume it";
    openDirection(model(), pair_, Agent::codex);
    f_.settle();
    std::vector<std::string> offered;
    for (const Message& message : model().workspaceSnapshot().messages) offered.push_back(message.text);
    EXPECT_EQ(offered, (std::vector<std::string>{"Build the parser", "Parser built:\n\tfunc parse() {}\n"}));
    EXPECT_EQ(model().instruction(), "NOTE-T");
    const std::vector<std::string> back = carriedBack();
    EXPECT_NE(std::find(back.begin(), back.end(), "Typed in A"), back.end());
    for (const std::string& text : back) {
      EXPECT_EQ(text.find("func parse()"), std::string::npos) << text;
      EXPECT_EQ(text.find("Typed in B"), std::string::npos) << text;
    }
  }

  // Looks for receipts a few times over a few seconds, as the window does while it is open.
  void lookAgainAndAgain() {
    for (int look = 0; look < 4; ++look) {
      model().checkRelayReceipts();
      f_.settle();
      std::this_thread::sleep_for(std::chrono::milliseconds(800));
    }
  }
};

// Terminal A pastes a transfer with a note; B resumes the conversation; A rewinds to before the
// paste and types there. B still shows the transfer: it stands. Then A leaves the conversation and
// B does, each in a way a user does: while B is open the transfer stands and neither its messages
// nor its note are offered again; once both have left, it stands where the branch the tool resumes
// holds it, and otherwise its messages and note are offered, once.
TEST_P(RelayClaudeTerminalsTest, ATransferThatALiveTerminalShowsStands) {
  const WaysOut ways = GetParam();
  const std::string another = claude_->startConversation("Another matter");
  model().setInstruction("NOTE-T");
  const std::string copied = copyForClaude();
  pasteAndSend(copied, "[Pasted text");
  const RelayTransfer pasted = confirmed();
  waitForTheReply();

  auto second = std::make_unique<test::ClaudeCLIEditor>(*claude_, session_);
  ASSERT_TRUE(second->ready());
  ASSERT_TRUE(editor_->rewindTo("NOTE-T", true));
  sendTyped("Typed in A instead");
  model().checkRelayReceipts();
  f_.settle();
  ASSERT_TRUE(transferNamed(pasted.id).isReceived()) << "B shows it";

  leave(*editor_, ways.a, another);
  lookAgainAndAgain();
  EXPECT_TRUE(transferNamed(pasted.id).isReceived()) << "B still shows it";
  EXPECT_EQ(transferNamed(pasted.id).receivedMessageID, pasted.receivedMessageID);
  openDirection(model(), pair_, Agent::codex);
  f_.settle();
  EXPECT_TRUE(model().workspaceSnapshot().messages.empty()) << "nothing of it is offered again";
  EXPECT_EQ(model().instruction(), "") << "its note is not back";

  leave(*second, ways.b, another);
  lookAgainAndAgain();
  const Conversation resumed = TranscriptReader::read(claude_->transcriptOf(session_).string(), Agent::claude);
  bool shown = false;
  for (const Message& message : resumed.messages) shown = shown || message.id == MessageID(*pasted.receivedMessageID);
  openDirection(model(), pair_, Agent::codex);
  f_.settle();
  std::vector<std::string> offered;
  for (const Message& message : model().workspaceSnapshot().messages) offered.push_back(message.text);
  if (shown) {
    EXPECT_TRUE(transferNamed(pasted.id).isReceived()) << "the tool resumes the branch that holds it";
    EXPECT_TRUE(offered.empty());
    EXPECT_EQ(model().instruction(), "");
  } else {
    EXPECT_TRUE(transferNamed(pasted.id).isSetAside()) << "no terminal shows it, nor does the tool resume it";
    EXPECT_EQ(offered, (std::vector<std::string>{"Build the parser", "Parser built:\n\tfunc parse() {}\n"}));
    EXPECT_EQ(model().instruction(), "NOTE-T");
  }
  EXPECT_EQ(recordsHolding("func parse()"), 1u) << "pasted once";
}

// A second terminal B resumes the conversation and is left idle; a transfer is pasted into A. B
// shows the conversation as it stood before, and the card says so. B ends with "/exit", having sent
// nothing: the sentence goes, the transfer stands, and the conversation opened again in a terminal
// of its own (claude --resume) shows it.
TEST_F(RelayClaudeTerminalsTest, AnIdleTerminalOnAnEarlierPointIsSaidUntilItLeaves) {
  const std::string sentence =
      "A Claude Code terminal still open on an earlier point of this conversation does not show the last "
      "transfer's messages: go on in the terminal that shows them, or close that terminal and open the "
      "conversation again (claude --resume), which shows them.";
  auto second = std::make_unique<test::ClaudeCLIEditor>(*claude_, session_);
  ASSERT_TRUE(second->ready());
  ASSERT_TRUE(editor_->waitFor("both terminals in the register", [&] { return terminalsOn(session_) == 2; }));
  const std::string copied = copyForClaude();
  pasteAndSend(copied, "[Pasted text");
  const RelayTransfer pasted = confirmed();
  waitForTheReply();
  lookAgainAndAgain();
  ASSERT_TRUE(transferNamed(pasted.id).isReceived());
  EXPECT_EQ(second->screen().find("Parser built"), std::string::npos) << second->screen();
  EXPECT_EQ(model().workspaceSnapshot().earlierTerminal.value_or(""), sentence);

  const std::string another = claude_->startConversation("Another matter");
  leave(*second, WayOut::exit, another);
  lookAgainAndAgain();
  EXPECT_EQ(model().workspaceSnapshot().earlierTerminal, std::nullopt);
  EXPECT_TRUE(transferNamed(pasted.id).isReceived());
  leave(*editor_, WayOut::exit, another);
  const test::ClaudeCLIEditor resumed(*claude_, session_);
  ASSERT_TRUE(resumed.ready());
  EXPECT_TRUE(resumed.waitForScreen("Parser built")) << "the tool resumes where the transfer stands";
}

// B resumes the conversation beside A (and, with `bTypesFirst`, sends a prompt there, its own
// branch); A sends a prompt and ends with /exit, naming its leaf; C resumes there. A transfer
// pasted into B, beside the leaf named, stands while B is open. Then B leaves with /clear: C has
// said nothing since it opened, so it shows A's branch, which is also where the tool resumes, and
// none of B's, whether B began it before C opened or not. The transfer has not arrived: its
// messages and note are offered again, and the way back carries A's prompt (never B's) without
// asking to close any terminal.
TEST_F(RelayClaudeTerminalsTest, APasteBesideTheLeafNamedIsShownByNoTerminalOpenedBeforeIt) {
  pasteBesideTheLeafNamed(false);
}
TEST_F(RelayClaudeTerminalsTest, ABranchBegunBesideTheLeafNamedBeforeATerminalOpenedIsNotShownInIt) {
  pasteBesideTheLeafNamed(true);
}
INSTANTIATE_TEST_SUITE_P(
    WaysOut, RelayClaudeTerminalsTest,
    ::testing::Values(WaysOut{WayOut::clear, WayOut::exit}, WaysOut{WayOut::resumeAnother, WayOut::windowClosed},
                      WaysOut{WayOut::exit, WayOut::clear}, WaysOut{WayOut::windowClosed, WayOut::resumeAnother}),
    [](const ::testing::TestParamInfo<WaysOut>& info) {
      return std::string("A_") + nameOf(info.param.a) + "_then_B_" + nameOf(info.param.b);
    });

}}  // namespace
}  // namespace kelvo
