// The road from Claude to Codex: "/kelvo" typed in a Claude Code conversation of the Claude desktop
// app is captured and opened by the workspace; Send in the window queues it into a real Codex
// thread with the real "codex queue", and the receipt check confirms it from the thread's
// transcript, through the whole application and its window.

#include <sys/wait.h>

#include "Kelvo/Delivery/CodexRelaySender.h"
#include "KelvoCore/Transcripts/TranscriptReader.h"
#include "RoadFixture.h"

namespace kelvo::roads {
namespace { namespace KELVO_UNITY_ID {

using Phase = KelvoWorkspaceState::Phase;

class ClaudeToCodex : public RoadTest {};

TEST_F(ClaudeToCodex, SendIntoARealCodexThreadAndTheReceiptIsConfirmed) {
  if (const auto why = startCodexCLI()) GTEST_SKIP() << *why;
  const std::string thread = createCodexThread("Hello from Codex");
  ASSERT_FALSE(thread.empty());
  ASSERT_TRUE(cli->startAppServer());
  const std::string codexPath = cli->transcriptOf(thread).string();
  const std::string conversation = claude->addConversation("Design notes");
  claude->appendUserMessage(conversation, "Design the cache", true);
  claude->show(conversation);

  startApplication();
  advance(4500ms);  // the accessibility preparation of the running apps
  ASSERT_TRUE(app->monitor().isMonitoring()) << app->monitor().status();

  // "/kelvo" typed in the Claude Code conversation: captured, removed, and the workspace opens
  // that conversation with the note.
  claude->activate();
  claude->setText("/kelvo Please check this design");
  desktop.typeKey(36, 0);
  advance(3s);
  EXPECT_EQ(claude->returnsReceived(), 0) << "the Return of a captured command never reaches Claude";
  EXPECT_EQ(claude->text(), "");
  ASSERT_FALSE(model().error()) << *model().error();
  ASSERT_TRUE(model().sourceReference());
  EXPECT_EQ(model().source(), Agent::claude);
  EXPECT_EQ(model().sourceReference()->desktopSessionID, conversation);
  EXPECT_EQ(model().instruction(), "Please check this design");

  // The user chooses the Codex thread as the destination in the window and presses Send.
  chooseMenuItem(cardMenu("Codex"), "Choose existing conversation\u2026");
  ASSERT_TRUE(window().showsChooser());
  pickConversation(QString::fromStdString(shortID(thread)));
  ASSERT_TRUE(model().activePair());
  EXPECT_EQ(model().activePair()->codex.sessionID, thread);
  EXPECT_EQ(model().instruction(), "Please check this design");
  EXPECT_EQ(headline(), "Ready");

  click("\u27A4 Send to Codex");
  ASSERT_TRUE(waitForReal([&] { return !model().isSending(); }));
  ASSERT_FALSE(model().error()) << *model().error();
  ASSERT_EQ(model().relayState().transfers().size(), 1u);
  const RelayTransfer sent = model().relayState().transfers().front();
  EXPECT_EQ(sent.deliveryMode, RelayDeliveryMode::submitted);
  EXPECT_NE(sent.payload.find("Please check this design"), std::string::npos);
  EXPECT_NE(sent.payload.find("Design the cache"), std::string::npos);
  // The pair turned around: the Codex thread is now the side to send from.
  EXPECT_EQ(model().source(), Agent::codex);

  // The receipt timer reads the thread's transcript and marks the transfer received.
  ASSERT_TRUE(waitForReal([&] { return model().relayState().pendingTransfers().empty(); })) << model().status();
  const nlohmann::json records = relayRecords();
  ASSERT_EQ(records["transfers"].size(), 1u);
  EXPECT_EQ(records["transfers"][0]["status"], "received");
  EXPECT_EQ(records["checkpoints"][pairSideKey(sent.pairID, Agent::claude)], sent.sourceThrough.value_or(""));
  EXPECT_NE(snapshot().state.phase(), Phase::checking);
  EXPECT_EQ(copiesOf(sent.payload, codexPath, Agent::codex), 1u);

  // The stand-in model answers the queued message in the thread.
  EXPECT_TRUE(waitForReal([&] {
    return CodexRelaySender::completedPayload(sent.payload, sent.destinationBefore,
                                              TranscriptReader::read(codexPath, Agent::codex));
  }));

  // Back on the Claude side, the same range has nothing new: Send is not offered and nothing is
  // queued again.
  ASSERT_TRUE(waitForReal([&] { return !model().isLoading(); }));
  model().chooseWorkspaceRoute(model().activePair()->id + ":claude");  // the panel's direction
  pump();
  EXPECT_FALSE(snapshot().canSend);
  EXPECT_EQ(headline(), "Up to date");
  EXPECT_EQ(copiesOf(sent.payload, codexPath, Agent::codex), 1u);

  app.reset();
  cli.reset();
  int status = 0;
  EXPECT_EQ(::waitpid(-1, &status, WNOHANG), -1) << "a child was left behind";
}

}}  // namespace
}  // namespace kelvo::roads
