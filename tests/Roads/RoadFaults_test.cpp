// Faults on the road from Codex to Claude: the application goes without any shutdown right after
// the transfer was saved (before Claude was reached, or after Claude's Send but before the record
// said so) and is started again from the same files; the destination refuses; the receipt never
// comes. Nothing is ever sent twice, the user's text is kept, and the window says what to do.

#include "Kelvo/UI/Workspace/KelvoRowList.h"
#include "KelvoCore/Transcripts/Conversation.h"
#include "RoadFixture.h"
#include "support/WorkspaceTestSupport.h"

namespace kelvo::roads {
namespace { namespace KELVO_UNITY_ID {

using Phase = KelvoWorkspaceState::Phase;

const std::string codexThread = "0199d0d0-1111-7222-8333-944455556666";
const std::string note = "Check the tests";

class RoadFaults : public RoadTest {
 protected:
  void SetUp() override {
    folder.write("home/.codex/sessions/2026/01/01/rollout-2026-01-01T00-00-00-" + codexThread + ".jsonl",
                 workspacetest::codexTranscript(
                     codexThread, {{"user", "Fix the parser"}, {"assistant", "The parser keeps line numbers now."}}));
    codex = std::make_unique<test::FakeCodexApp>(desktop);
    codex->threadID = codexThread;
    destination = claude->addConversation(destinationTitle);
    claude->show(destination);
    startApplication();
  }

  // The user opens the pair in the window: the Codex thread to the Claude Code conversation, with
  // a note.
  void openPairInWindow() {
    click("Choose Codex\u2026");
    pickConversation(QString::fromStdString(shortID(codexThread)));
    chooseMenuItem(cardMenu("Claude"), "Choose existing conversation\u2026");
    pickConversation(QString::fromStdString(destinationTitle));
    ASSERT_TRUE(model().activePair());
    typeNote(QString::fromStdString(note));
  }
  // Claude's user messages that are exactly `text`.
  std::size_t arrived(const std::string& text) {
    std::size_t n = 0;
    for (const auto& message : claude->userMessages(destination)) n += message == text ? 1 : 0;
    return n;
  }
  nlohmann::json savedTransfer() {
    const nlohmann::json records = relayRecords();
    EXPECT_EQ(records["transfers"].size(), 1u);
    return records["transfers"].empty() ? nlohmann::json() : records["transfers"][0];
  }
  std::string pendingMessage() {
    auto lists = visible<ui::KelvoRowList>("pendingMessage");
    if (lists.empty()) return {};
    lists.front()->selectAll();
    return lists.front()->selectedText().toStdString();
  }

  std::string destinationTitle = "Review";
  std::string destination;
};

TEST_F(RoadFaults, DroppedAfterTheSaveBeforeClaudeWasReached) {
  openPairInWindow();
  click("\u27A4 Send to Claude");
  // The transfer is on disk, not retryable, and the sender is still bringing Claude up when the
  // application goes.
  const nlohmann::json saved = savedTransfer();
  EXPECT_EQ(saved["status"], "awaitingReceipt");
  EXPECT_EQ(saved["retryable"], false);
  EXPECT_EQ(saved["deliveryMode"], "copied");
  ASSERT_TRUE(model().isSending());
  dropApplication();
  advance(10s);
  EXPECT_EQ(claude->sendPresses(), 0);
  EXPECT_EQ(claude->insertions(), 0);

  // The next start reopens the saved transfer. It cannot know whether the message left, so it
  // sends nothing by itself and offers no Send: the saved message waits to be pasted by hand.
  startApplication();
  const std::string payload = saved["payload"];
  ASSERT_TRUE(model().pendingTransfer());
  EXPECT_EQ(model().pendingTransfer()->payload, payload);
  EXPECT_EQ(snapshot().state.phase(), Phase::checking);
  EXPECT_EQ(headline(), "Waiting for paste");
  EXPECT_FALSE(snapshot().canSend);
  EXPECT_NE(pendingMessage().find(note), std::string::npos) << "the user's note is kept";
  advance(10s);
  EXPECT_EQ(claude->sendPresses(), 0);
  EXPECT_EQ(arrived(payload), 0u);

  // Copy saved message, pasted into Claude and sent there: the receipt timer finds it.
  click("Transfer details");
  click("Copy saved message");
  EXPECT_EQ(desktop.pasteboard().string(), payload);
  QTest::keyClick(window().sheet(), Qt::Key_Escape);
  pump();
  claude->appendUserMessage(destination, payload, true);
  advance(3s);
  EXPECT_EQ(savedTransfer()["status"], "received");
  EXPECT_FALSE(model().pendingTransfer());
  EXPECT_EQ(arrived(payload), 1u);
}

TEST_F(RoadFaults, DroppedAfterClaudesSendBeforeTheRecordSaidSo) {
  openPairInWindow();
  click("\u27A4 Send to Claude");
  ASSERT_TRUE(executor.runUntil([&] { return claude->sendPresses() == 1; }, 30s));
  dropApplication();
  const nlohmann::json saved = savedTransfer();
  EXPECT_EQ(saved["deliveryMode"], "copied") << "the success was never recorded";
  advance(3s);  // Claude writes its transcript

  startApplication();
  advance(3s);
  EXPECT_EQ(savedTransfer()["status"], "received");
  EXPECT_FALSE(model().pendingTransfer());
  EXPECT_EQ(claude->sendPresses(), 1);
  EXPECT_EQ(arrived(saved["payload"]), 1u);
  EXPECT_FALSE(model().error());
}

// The destination refuses, or its receipt never comes: the text is kept and the window says what
// to do; a refusal that allows retry is retried once the user has cleared the way.
TEST_F(RoadFaults, RefusedOrUnconfirmedDeliveriesKeepTheTextAndSayWhatToDo) {
  struct Case {
    const char* name;
    std::function<void(test::FakeClaudeApp&)> arrange;
    std::string firstLine;  // the error's first line as the window shows it
    Phase phase;
    bool retry;
  };
  const std::vector<Case> cases = {
      {"a draft in Claude's editor", [](test::FakeClaudeApp& c) { c.setDraft("my own draft"); },
       "\u26A0 Claude has a draft. Nothing was changed.", Phase::notSent, true},
      {"the receipt never comes", [](test::FakeClaudeApp& c) { c.sendWritesTranscript = false; }, "",
       Phase::unconfirmed, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh start for each case: no records, another Claude conversation.
    dropApplication();
    std::filesystem::remove(relayFile());
    destinationTitle = "Review " + std::string(c.name);
    destination = claude->addConversation(destinationTitle);
    claude->show(destination);
    startApplication();
    c.arrange(*claude);
    openPairInWindow();
    click("\u27A4 Send to Claude");
    ASSERT_TRUE(executor.runUntil([&] { return !model().isSending(); }, 5min));
    pump();
    ASSERT_TRUE(model().error());
    ASSERT_TRUE(model().pendingTransfer());
    const std::string payload = model().pendingTransfer()->payload;
    EXPECT_EQ(snapshot().state.phase(), c.phase) << headline().toStdString();
    EXPECT_EQ(model().status(), "The message is kept. Recover with Retry or Copy saved message.");
    EXPECT_NE(pendingMessage().find(note), std::string::npos) << "the user's note is kept";
    const auto errorLabels = visible<QLabel>("errorText");
    ASSERT_FALSE(errorLabels.empty());
    if (!c.firstLine.empty()) {
      EXPECT_EQ(errorLabels.front()->text().toStdString(), c.firstLine);
    }
    EXPECT_EQ(snapshot().canSend, c.retry);
    EXPECT_EQ(arrived(payload), 0u);
    if (!c.retry) {
      // Nothing can be resent; the saved message can still be copied by hand.
      EXPECT_FALSE(button("\u21BB Retry to Claude"));
      click("Transfer details");
      click("Copy saved message");
      EXPECT_EQ(desktop.pasteboard().string(), payload);
      QTest::keyClick(window().sheet(), Qt::Key_Escape);
      pump();
      continue;
    }
    // The user clears Claude's editor and retries: the message arrives once.
    claude->setDraft("");
    click("\u21BB Retry to Claude");
    ASSERT_TRUE(executor.runUntil([&] { return !model().isSending(); }, 5min));
    advance(3s);
    EXPECT_FALSE(model().error()) << *model().error();
    EXPECT_EQ(savedTransfer()["status"], "received");
    EXPECT_EQ(arrived(payload), 1u);
    EXPECT_EQ(claude->sendPresses(), 1);
  }
}

}}  // namespace
}  // namespace kelvo::roads
