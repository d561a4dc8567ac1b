// The road from Codex to Claude: "/kelvo" typed in the Codex app's editor over a real thread is
// captured by the command monitor, identified through Codex's copy-link shortcut, removed from the
// editor with the user's clipboard given back, and opened by the workspace with the note; Send in
// the window delivers it into the Claude Code conversation and the receipt is confirmed. When the
// thread grows, a second "/kelvo" sends only the new messages by itself, once.

#include "Kelvo/Monitor/DesktopCommandMonitor.h"
#include "KelvoCore/Transcripts/Conversation.h"
#include "RoadFixture.h"

namespace kelvo::roads {
namespace { namespace KELVO_UNITY_ID {

constexpr std::uint16_t returnKey = 36;

class CodexToClaude : public RoadTest {
 protected:
  // The user types `text` into Codex's editor and presses Return; the capture runs its course.
  void typeCommand(const std::string& text) {
    codex->activate();
    codex->setText(text);
    desktop.typeKey(returnKey, 0);
    advance(3s);
  }
  std::size_t arrived(const std::string& text) {
    std::size_t n = 0;
    for (const auto& message : claude->userMessages(destination)) n += message == text ? 1 : 0;
    return n;
  }
  std::string destination;
};

TEST_F(CodexToClaude, ACapturedCommandIsSentAndTheNextOneSendsOnlyTheNewMessagesByItself) {
  if (const auto why = startCodexCLI()) GTEST_SKIP() << *why;
  const std::string thread = createCodexThread("Please write the parser");
  ASSERT_FALSE(thread.empty());
  const std::string codexPath = cli->transcriptOf(thread).string();
  destination = claude->addConversation("Review");
  claude->show(destination);

  startApplication();
  app->monitor().codexKeybindingSettings().useDefaultLocation();
  app->monitor().refreshCodexKeybindingDisplay();
  advance(4500ms);  // the accessibility preparation of the running apps
  ASSERT_TRUE(app->monitor().isMonitoring()) << app->monitor().status();
  desktop.pasteboard().setString("the user's clipboard");

  // (1)-(4): the command is captured, the thread identified, the clipboard given back, the command
  // removed from Codex's editor, and the workspace opens the thread with the note.
  typeCommand("/kelvo check the tests");
  EXPECT_EQ(codex->returnsReceived(), 0) << "the Return of a captured command never reaches Codex";
  EXPECT_EQ(codex->copyCount(), 2);
  EXPECT_EQ(desktop.pasteboard().string(), "the user's clipboard");
  EXPECT_EQ(codex->text(), "");
  ASSERT_FALSE(model().error()) << *model().error();
  ASSERT_TRUE(model().sourceReference());
  EXPECT_EQ(model().sourceReference()->sessionID, thread);
  EXPECT_EQ(model().source(), Agent::codex);
  EXPECT_EQ(model().instruction(), "check the tests");
  EXPECT_EQ(app->monitor().commandRemovalDescription(), "Removed the command from the original editor.");
  EXPECT_TRUE(app->mainWindow().isVisible());

  // (5)-(7): the user chooses the Claude conversation and presses Send; Claude receives it, the
  // receipt is confirmed and the records say so.
  chooseMenuItem(cardMenu("Claude"), "Choose existing conversation\u2026");
  pickConversation("Review");
  ASSERT_TRUE(model().activePair());
  EXPECT_EQ(model().instruction(), "check the tests");
  click("\u27A4 Send to Claude");
  ASSERT_TRUE(executor.runUntil([&] { return !model().isSending(); }, 5min));
  ASSERT_FALSE(model().error()) << *model().error();
  advance(3s);
  nlohmann::json records = relayRecords();
  ASSERT_EQ(records["transfers"].size(), 1u);
  EXPECT_EQ(records["transfers"][0]["status"], "received");
  EXPECT_EQ(records["transfers"][0]["deliveryMode"], "submitted");
  const std::string first = records["transfers"][0]["payload"];
  EXPECT_NE(first.find("check the tests"), std::string::npos);
  EXPECT_NE(first.find("Please write the parser"), std::string::npos);
  EXPECT_EQ(arrived(first), 1u);
  EXPECT_EQ(claude->sendPresses(), 1);

  // The Codex thread grows; a second command on the same thread arms the automatic send, which
  // sends only the new messages, once.
  cli->resumeThread(thread, "Now add a benchmark");
  typeCommand("/kelvo and the benchmark");
  ASSERT_TRUE(executor.runUntil([&] { return claude->sendPresses() == 2 && !model().isSending(); }, 5min))
      << model().status();
  advance(5s);
  ASSERT_FALSE(model().error()) << *model().error();
  records = relayRecords();
  ASSERT_EQ(records["transfers"].size(), 2u);
  const std::string second = records["transfers"][1]["payload"];
  EXPECT_EQ(records["transfers"][1]["status"], "received");
  EXPECT_NE(second.find("and the benchmark"), std::string::npos);
  EXPECT_NE(second.find("Now add a benchmark"), std::string::npos);
  EXPECT_EQ(second.find("Please write the parser"), std::string::npos) << "only the new messages";
  EXPECT_EQ(second.find("check the tests"), std::string::npos);
  EXPECT_EQ(arrived(second), 1u);
  EXPECT_EQ(desktop.pasteboard().string(), "the user's clipboard");
  advance(10s);
  EXPECT_EQ(claude->sendPresses(), 2) << "the automatic send fires once";
  EXPECT_FALSE(model().kept().commandRelayIntent);
}

}}  // namespace
}  // namespace kelvo::roads
