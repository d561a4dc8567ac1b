// Copy for Claude Code, then paste into the real tool's interactive editor in a terminal, as a
// user on this desktop does (offline, against the stand-in model server): the transfer is
// confirmed once however the editor takes the paste, is read as it was pasted, and is never
// offered again.

#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <string>

#include "Kelvo/Workspace/KelvoWorkspacePresentation.h"
#include "KelvoCore/Transcripts/TranscriptReader.h"
#include "Platform/Sim/SimDesktop.h"
#include "support/ClaudeCLIEditor.h"
#include "support/PeerTime.h"
#include "support/WorkspaceTestSupport.h"

namespace kelvo {
namespace {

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

  // Pastes and sends once the editor shows the paste.
  void pasteAndSend(const std::string& text, const std::string& shown) {
    editor_->paste(text);
    ASSERT_TRUE(editor_->waitForScreen(shown)) << editor_->screen();
    editor_->pressEnter();
  }

  // Waits for the receipt check to confirm the one pending transfer; then nothing is offered
  // again. Answers the transfer.
  RelayTransfer confirmed() {
    const std::string id = model().relayState().pendingTransfers().front().id;
    const bool received = test::waitForPeer(
        [&] {
          model().checkRelayReceipts();
          f_.settle();
          return model().relayState().pendingTransfers().empty();
        },
        test::peerDeadline(60s), 200ms);
    EXPECT_TRUE(received) << "never confirmed; the tool shows:\n" << editor_->screen();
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
    EXPECT_TRUE(test::waitForPeer(
        [&] { return !TranscriptReader::read(claude_->transcriptOf(session_).string(), Agent::claude).isBusy; },
        test::peerDeadline(60s), 100ms))
        << editor_->screen();
  }

  // How many user messages of the Claude conversation read `text`.
  std::size_t messagesReading(const std::string& text) const {
    const Conversation read = TranscriptReader::read(claude_->transcriptOf(session_).string(), Agent::claude);
    std::size_t count = 0;
    for (const Message& message : read.messages) count += message.role == "user" && message.text == text;
    return count;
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
  ASSERT_TRUE(editor_->waitForScreen("[[bash:")) << editor_->screen();
  editor_->pressEnter();
  ASSERT_TRUE(editor_->waitForScreen("$ echo c")) << editor_->screen();

  pasteAndSend(copied, "[Pasted text");
  ASSERT_TRUE(editor_->waitForScreen("Queued")) << editor_->screen();
  std::ofstream(release).put('\n');

  confirmed();
  EXPECT_NE(transcript().find("\"queued_command\""), std::string::npos) << "the paste was not queued into the turn";
  EXPECT_EQ(messagesReading("me: Build the parser\n\ncodex: Parser built:\n    func parse() {}"), 1u);
}

}  // namespace
}  // namespace kelvo
