// The application killed on the road from Claude to a real Codex thread: the workspace model runs
// in a process of its own that dies by SIGKILL, right after the transfer was saved (before the
// Codex tool was reached), or once Codex has taken the message (before or after the record says
// so). The application started again from the same files never sends twice: the transfer is
// found received, or it waits to be pasted by hand and is found once it is.

#include <signal.h>
#include <sys/wait.h>

#include "Platform/ChildProcess.h"
#include "RoadFixture.h"
#include "support/TestPaths.h"

namespace kelvo::roads {
namespace { namespace KELVO_UNITY_ID {

using Phase = KelvoWorkspaceState::Phase;

class KilledOnTheWay : public RoadTest {
 protected:
  // A real Codex thread (with its app-server) and a Claude Code conversation; the user opens the
  // pair in the window with a note and leaves the application. Answers false when the tool is
  // missing (the test is skipped).
  bool prepare() {
    if (const auto why = startCodexCLI()) {
      skipReason = *why;
      return false;
    }
    thread = createCodexThread("Hello from Codex");
    EXPECT_FALSE(thread.empty());
    EXPECT_TRUE(cli->startAppServer());
    codexPath = cli->transcriptOf(thread).string();
    conversation = claude->addConversation("Design notes");
    claude->appendUserMessage(conversation, "Design the cache", true);
    startApplication();
    click("Choose Claude\u2026");
    pickConversation("Design notes");
    chooseMenuItem(cardMenu("Codex"), "Choose existing conversation\u2026");
    pickConversation(QString::fromStdString(shortID(thread)));
    EXPECT_TRUE(model().activePair());
    typeNote("Please check this design");
    dropApplication();
    return true;
  }

  // The application's model in its own process, pressing Send on the reopened pair.
  std::unique_ptr<platform::ChildProcess> startSender(std::vector<std::string> arguments) {
    std::vector<std::string> env;
    for (const auto& [name, value] : environment()) env.push_back(name + "=" + value);
    return std::make_unique<platform::ChildProcess>(
        platform::ChildLaunch{.executable = KELVO_ROAD_SENDER,
                              .arguments = std::move(arguments),
                              .environment = env,
                              .standardError = platform::ChildStreamSetup::inherit});
  }
  // Reads the sender's output until a line starting with `prefix` (or the program's end).
  bool readLine(platform::ChildProcess& sender, const std::string& prefix, std::string& output,
                std::chrono::seconds limit = 90s) {
    const auto giveUp = std::chrono::steady_clock::now() + test::peerDeadline(limit);
    while (std::chrono::steady_clock::now() < giveUp) {
      sender.poll(platform::childEvent::outputReadable, 50ms);
      const bool open = sender.readAvailable(platform::ChildPipe::standardOutput, output);
      if (output.find("\n" + prefix) != std::string::npos || output.starts_with(prefix)) return true;
      if (!open) return false;
    }
    return false;
  }
  nlohmann::json savedTransfer() {
    const nlohmann::json records = relayRecords();
    EXPECT_EQ(records["transfers"].size(), 1u);
    return records["transfers"].empty() ? nlohmann::json() : records["transfers"][0];
  }

  std::string skipReason, thread, codexPath, conversation;
};

TEST_F(KilledOnTheWay, RightAfterTheSaveNothingLeftAndNothingIsSentByItself) {
  if (!prepare()) GTEST_SKIP() << skipReason;
  auto sender = startSender({"claude", "die-after-save"});
  std::string output;
  EXPECT_TRUE(readLine(*sender, "saved", output)) << output;
  const platform::ChildExit exit = sender->wait();
  EXPECT_EQ(exit.signal, SIGKILL) << output;
  const nlohmann::json saved = savedTransfer();
  EXPECT_EQ(saved["status"], "awaitingReceipt");
  EXPECT_EQ(saved["retryable"], false);
  const std::string payload = saved["payload"];
  EXPECT_NE(payload.find("Please check this design"), std::string::npos);

  // Started again: the pair reopens from its Codex side, and the window points at the transfer
  // pending from the other side. There the card says the send was cut short and how to go on; Retry
  // is offered (it looks first), and nothing is queued by itself.
  startApplication();
  EXPECT_EQ(headline(), "Another transfer is pending");
  click("View pending transfer");
  ASSERT_TRUE(model().pendingTransfer());
  EXPECT_EQ(model().source(), Agent::claude);
  EXPECT_EQ(headline(), "Not sent");
  ASSERT_TRUE(snapshot().error);
  EXPECT_NE(snapshot().error->find("Kelvo stopped while it was sending this transfer into Codex"), std::string::npos)
      << *snapshot().error;
  EXPECT_TRUE(snapshot().canSend);
  waitForReal([] { return false; }, 3s);
  EXPECT_EQ(copiesOf(payload, codexPath, Agent::codex), 0u);
  EXPECT_TRUE(model().pendingTransfer());

  // The user copies the saved message and sends it in Codex; the receipt check finds it.
  click("Transfer details");
  click("Copy saved message");
  EXPECT_EQ(desktop.pasteboard().string(), payload);
  QTest::keyClick(window().sheet(), Qt::Key_Escape);
  pump();
  cli->resumeThread(thread, payload);
  ASSERT_TRUE(waitForReal([&] { return !model().pendingTransfer(); }));
  EXPECT_EQ(savedTransfer()["status"], "received");
  EXPECT_EQ(copiesOf(payload, codexPath, Agent::codex), 1u);
}

TEST_F(KilledOnTheWay, OnceCodexTookTheMessageItIsFoundReceived) {
  if (!prepare()) GTEST_SKIP() << skipReason;
  auto sender = startSender({"claude"});
  std::string output;
  ASSERT_TRUE(readLine(*sender, "saved", output)) << output;
  const std::string payload = savedTransfer()["payload"];
  // Killed as soon as the message is in the thread: whether or not the record said "submitted".
  ASSERT_TRUE(waitForReal([&] { return copiesOf(payload, codexPath, Agent::codex) == 1; })) << output;
  ::kill(sender->pid(), SIGKILL);
  sender->wait();

  startApplication();
  ASSERT_TRUE(waitForReal([&] { return !model().pendingTransfer(); })) << model().status();
  EXPECT_EQ(savedTransfer()["status"], "received");
  EXPECT_FALSE(model().error());
  // Back on the Claude side the same range is up to date: nothing is offered or queued again.
  ASSERT_TRUE(model().activePair());
  ASSERT_TRUE(waitForReal([&] { return !model().isLoading(); }));
  model().chooseWorkspaceRoute(model().activePair()->id + ":claude");  // the panel's direction
  pump();
  EXPECT_FALSE(snapshot().canSend);
  waitForReal([] { return false; }, 2s);
  EXPECT_EQ(copiesOf(payload, codexPath, Agent::codex), 1u);
}

}}  // namespace
}  // namespace kelvo::roads
