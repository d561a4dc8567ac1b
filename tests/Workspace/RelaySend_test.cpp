// Send on an open pair, into a Codex thread through a stand-in "codex" (the delivery tests' fake
// app-server, which also plays the queue command): what is saved before and after the delivery,
// the failure table with its retry states and sentences, and the retry that only marks received.

#include <gtest/gtest.h>
#include <sys/wait.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <thread>

#include <nlohmann/json.hpp>

#include "Kelvo/Delivery/CodexRelaySender.h"
#include "Platform/ChildProcess.h"
#include "Platform/Sim/SimDesktop.h"
#include "support/AppServerSocket.h"
#include "support/FakeCodexTool.h"
#include "support/WorkspaceTestSupport.h"
#include "support/PeerTime.h"
#include "support/TestPaths.h"

namespace kelvo {
namespace { namespace KELVO_UNITY_ID {

using namespace workspacetest;
namespace fs = std::filesystem;

const std::string codexThread = "0199a2b3-c4d5-7e6f-8091-a2b3c4d5e6f7";
const std::string claudeSession = "7d3c1a52-5a8e-4c4f-9f0e-2b7c1d9e8a61";

const std::string initializeSteps =
    "upgrade\nexpect initialize\nsend {\"id\":$id,\"result\":{}}\nexpect initialized\nexpect thread/resume\n";
const std::string resumeIdle =
    initializeSteps + "send {\"id\":$id,\"result\":{\"thread\":{\"id\":\"$thread\",\"status\":{\"type\":\"idle\"}}}}\n";
// A reply runs in the thread: the tool calls it active, and its newest turn is in progress.
const std::string resumeBusy =
    initializeSteps +
    "send {\"id\":$id,\"result\":{\"thread\":{\"id\":\"$thread\",\"status\":{\"type\":\"active\"}}}}\n"
    "expect thread/turns/list\n"
    "send {\"id\":$id,\"result\":{\"data\":[{\"id\":\"t\",\"status\":\"inProgress\"}],\"nextCursor\":null}}\n";

// A workspace with one pair: a Claude Code conversation (the source) and a Codex thread.
class RelaySendTest : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(f_.home.folder() / "bin");
    fs::create_symlink(KELVO_FAKE_CODEX_APP_SERVER, f_.home.folder() / "bin/codex");
    ::setenv("FAKE_APP_SERVER_LOG", (f_.home.folder() / "fake.log").c_str(), 1);
    claudePath_ = f_.home.writeClaude(claudeSession, {{"user", "Plan the parser"}, {"assistant", "Here is a plan"}});
    codexPath_ = f_.home.writeCodex(codexThread, {{"user", "Earlier work"}, {"assistant", "Done earlier"}});
  }
  void TearDown() override {
    f_.model.reset();  // ends the reply watchers
    ::unsetenv("FAKE_APP_SERVER_LOG");
    ::unsetenv("FAKE_APP_SERVER_SCRIPT");
    ::unsetenv("FAKE_QUEUE_SCRIPT");
    int status = 0;
    EXPECT_EQ(::waitpid(-1, &status, WNOHANG), -1) << "a child was left behind";
  }

  // The model's environment also carries the stand-in's script, which the queue command reads.
  void makeModel(const std::string& path) {
    EnvironmentVariables environment = f_.home.environment(path);
    for (const char* name : {"FAKE_APP_SERVER_LOG", "FAKE_APP_SERVER_SCRIPT", "FAKE_QUEUE_SCRIPT"}) {
      if (const char* value = std::getenv(name)) environment[name] = value;
    }
    f_.model.reset();
    CodexTimeLimits limits;
    limits.delivery.acceptanceTimeout = acceptanceTimeout_;
    limits.delivery.watcherTimeout = 20;
    limits.delivery.watcherKeepAlive = 0.2;
    limits.delivery.session.connectionTimeout = 10;
    limits.delivery.session.terminationGrace = 0.2;
    f_.model = std::make_unique<KelvoModel>(std::nullopt, environment, limits);
    KelvoModel& model = f_.m();
    model.restoreRelay();
    f_.settle();
    pair_ = pairInChooser(f_.executor, model, referenceOf(claudePath_, Agent::claude),
                          referenceOf(codexPath_, Agent::codex));
    ASSERT_TRUE(model.conversation());
  }

  // Scripts the stand-in and makes the model that uses it, with the pair open from Claude.
  void script(const std::string& server, const std::string& queue, const std::string& path = "") {
    ::setenv("FAKE_APP_SERVER_SCRIPT", server.c_str(), 1);
    ::setenv("FAKE_QUEUE_SCRIPT", queue.c_str(), 1);
    fs::remove(f_.home.relayFile());
    makeModel(path.empty() ? (f_.home.folder() / "bin") + ":/usr/bin:/bin" : path);
  }
  std::size_t queueCalls() const {
    std::ifstream in(f_.home.folder() / "fake.log");
    std::size_t count = 0;
    for (std::string line; std::getline(in, line);) count += line.starts_with("queue-args ") ? 1 : 0;
    return count;
  }
  nlohmann::json relayFile() const {
    std::ifstream in(f_.home.relayFile());
    return nlohmann::json::parse(in);
  }
  // The transfers as the relay file holds them.
  nlohmann::json savedTransfer() const {
    const auto transfers = relayFile()["transfers"];
    EXPECT_EQ(transfers.size(), 1u);
    return transfers.empty() ? nlohmann::json() : transfers[0];
  }
  KelvoModel& model() { return f_.m(); }

  // Appends to the Codex thread what Codex writes when the message arrives, before any answer.
  void codexTakes(const std::string& payload) {
    std::ofstream(codexPath_, std::ios::app)
        << jsonLine({{"type", "response_item"},
                     {"payload",
                      {{"type", "message"},
                       {"role", "user"},
                       {"content", json::Json::array({{{"type", "input_text"}, {"text", payload}}})}}}});
  }
  // Appends to the Codex thread what Codex writes when the message arrives and is answered.
  void deliverToCodex(const std::string& payload) {
    codexTakes(payload);
    std::ofstream(codexPath_, std::ios::app)
        << jsonLine({{"type", "response_item"},
                     {"payload",
                      {{"type", "message"},
                       {"role", "assistant"},
                       {"content", json::Json::array({{{"type", "output_text"}, {"text", "Thanks"}}})}}}});
  }

  ModelFixture f_{false};
  // The stand-in tool is asked about a thread only while an app-server listens for its Codex home.
  test::AppServerSocket appServer_{f_.home.codexHome()};
  double acceptanceTimeout_ = 10;  // seconds, for the models made from here on
  std::string claudePath_, codexPath_;
  RelayPair pair_;
};

TEST_F(RelaySendTest, ASuccessfulSendSavesTheTransferMarksItSubmittedAndTurnsTheDirection) {
  script(resumeIdle + "hang\n", "exit-status 0");
  model().setInstruction("Review this");
  ASSERT_TRUE(model().workspaceSnapshot().canSend);
  model().sendRelay();
  EXPECT_TRUE(model().isSending());
  f_.settle();

  EXPECT_FALSE(model().isSending());
  EXPECT_FALSE(model().error()) << *model().error();
  EXPECT_EQ(queueCalls(), 1u);
  const auto transfer = savedTransfer();
  EXPECT_EQ(transfer["deliveryMode"], "submitted");
  EXPECT_EQ(transfer["retryable"], false);
  EXPECT_EQ(transfer["status"], "awaitingReceipt");
  EXPECT_EQ(transfer["source"], "claude");
  // The sent note is gone from the draft; the workspace now sends from the Codex side.
  EXPECT_EQ(model().relayState().draft(pair_.id, Agent::claude).instruction, "");
  EXPECT_EQ(model().source(), Agent::codex);

  // The destination shows the message: the next check marks it received and saves.
  deliverToCodex(transfer["payload"].get<std::string>());
  model().checkRelayReceipts();
  f_.settle();
  EXPECT_EQ(savedTransfer()["status"], "received");
  EXPECT_TRUE(model().relayState().pendingTransfers().empty());
}

TEST_F(RelaySendTest, FailuresKeepTheSavedTransferWithTheRightRetryState) {
  const std::string kept = "The message is kept. Recover with Retry or Copy saved message.";
  struct Case {
    const char* name;
    std::string server, queue;
    std::string path;  // PATH for the model; empty: the stand-in's folder
    std::string error;
    bool retryable;
    std::size_t queued;
  };
  const std::string loadFailed = std::string(CodexRelaySender::loadFailedText) + "\n" +
                                 std::string(CodexThreadLoaderError::replyRunningText) +
                                 " (connection stage: initialized / thread-resume)";
  const std::vector<Case> cases = {
      {"no Codex tool", resumeIdle, "exit-status 0", "/nonexistent", std::string(CodexRelaySender::notFoundText), true,
       0},
      {"a busy thread", resumeBusy, "exit-status 0", "", loadFailed, true, 0},
      {"the queue command refuses", resumeIdle, "exit-status 2", "", std::string(CodexRelaySender::notAcceptedText),
       false, 1},
      {"the queue command never ends", resumeIdle, "hang", "", std::string(CodexRelaySender::acceptanceTimeoutText),
       false, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove(f_.home.folder() / "fake.log");
    // Long enough for the stand-in's queue command to start and say so, however loaded the machine.
    acceptanceTimeout_ = test::peerTimeScale();
    script(c.server, c.queue, c.path);
    model().sendRelay();
    f_.settle();
    EXPECT_FALSE(model().isSending());
    EXPECT_EQ(model().error(), c.error);
    EXPECT_EQ(model().status(), kept);
    const auto transfer = savedTransfer();
    EXPECT_EQ(transfer["deliveryMode"], "copied");
    EXPECT_EQ(transfer["retryable"], c.retryable);
    EXPECT_EQ(model().kept().retryableTransferIDs.contains(transfer["id"].get<std::string>()), c.retryable);
    EXPECT_EQ(model().kept().transferFailures.at(transfer["id"].get<std::string>()), c.error);
    EXPECT_EQ(model().workspaceSnapshot().canSend, c.retryable);
    EXPECT_EQ(queueCalls(), c.queued);
  }
}

// The note that went out with a transfer lives in the saved transfer from the moment it is saved:
// a delivery that fails, "Edit next draft" (which hands the shown note to the next transfer) and
// the retry that delivers it leave it nowhere to be sent again. The walk: Send with no
// app-server, "Edit next draft", then Retry once the thread can take it.
TEST_F(RelaySendTest, ANoteThatWentOutWithATransferNeverStaysAsTheNextDraft) {
  const std::string laterBin = f_.home.folder() / "later-bin";
  struct Case {
    const char* name;
    std::string server;
    std::string path;                  // PATH for the model; empty: the stand-in's folder
    std::function<void()> makeItWork;  // what lets the retry through
  };
  const std::vector<Case> cases = {
      {"no Codex tool yet", resumeIdle + "hang\n", laterBin + ":/usr/bin:/bin",
       [&] { fs::create_symlink(KELVO_FAKE_CODEX_APP_SERVER, laterBin + "/codex"); }},
      {"a busy thread", resumeBusy, "", [] { ::setenv("FAKE_APP_SERVER_SCRIPT", (resumeIdle + "hang\n").c_str(), 1); }},
  };
  for (const Case& c : cases) {
    for (const bool editNext : {false, true}) {
      SCOPED_TRACE(std::string(c.name) + (editNext ? ", Edit next draft pressed" : ""));
      fs::remove_all(laterBin);
      fs::create_directories(laterBin);
      fs::remove(f_.home.folder() / "fake.log");
      script(c.server, "exit-status 0", c.path);
      model().setInstruction("Review this");
      model().sendRelay();
      f_.settle();
      ASSERT_TRUE(model().error());
      ASSERT_TRUE(model().editingSavedTransfer());
      EXPECT_EQ(savedTransfer()["instruction"], "Review this");
      // The note is in the saved transfer alone: neither the instructions nor the draft hold it.
      EXPECT_EQ(model().instruction(), "");
      EXPECT_EQ(model().relayState().draft(pair_.id, Agent::claude).instruction, "");
      if (editNext) {
        model().setInstruction(model().instruction());  // what "Edit next draft" does
        EXPECT_EQ(model().relayState().draft(pair_.id, Agent::claude),
                  (RelayDraft{"", std::nullopt, std::optional(true)}));
        openDirection(model(), pair_, Agent::claude);  // "View pending transfer"
        f_.settle();
      }

      c.makeItWork();
      ASSERT_TRUE(model().workspaceSnapshot().canSend);
      model().sendRelay();  // Retry
      f_.settle();
      ASSERT_FALSE(model().error()) << *model().error();
      ASSERT_EQ(queueCalls(), 1u);
      deliverToCodex(savedTransfer()["payload"].get<std::string>());
      model().checkRelayReceipts();
      f_.settle();
      ASSERT_EQ(savedTransfer()["status"], "received");

      // Back on that direction nothing of the delivered note is left to send.
      openDirection(model(), pair_, Agent::claude);
      f_.settle();
      EXPECT_EQ(model().instruction(), "");
      EXPECT_EQ(model().relayState().draft(pair_.id, Agent::claude).instruction, "");
      const KelvoWorkspaceSnapshot window = model().workspaceSnapshot();
      EXPECT_NE(window.statusTitle(), "Ready \u00B7 Instructions only");
      EXPECT_FALSE(window.canSend);
      model().sendRelay();
      f_.settle();
      EXPECT_EQ(queueCalls(), 1u) << "the note went into the thread once";
      ::unsetenv("FAKE_APP_SERVER_SCRIPT");
    }
  }
}

TEST_F(RelaySendTest, ARetryWhosePayloadArrivedMeanwhileOnlyMarksItReceived) {
  // The thread was busy: nothing was sent, and the saved message may be retried.
  script(resumeBusy, "exit-status 0");
  model().setInstruction("First note");
  model().sendRelay();
  f_.settle();
  const auto transfer = savedTransfer();
  ASSERT_EQ(transfer["retryable"], true);
  const std::size_t queued = queueCalls();

  // The user pasted the saved message into Codex meanwhile; a retry reads the destination first.
  deliverToCodex(transfer["payload"].get<std::string>());
  ASSERT_TRUE(model().workspaceSnapshot().canSend);
  model().sendRelay();
  f_.settle();
  EXPECT_EQ(queueCalls(), queued) << "nothing was sent again";
  EXPECT_EQ(savedTransfer()["status"], "received");
  EXPECT_FALSE(model().isSending());
}

TEST_F(RelaySendTest, ASourceThatChangedIsShownAndNothingIsSent) {
  script(resumeIdle, "exit-status 0");
  f_.home.writeClaude(
      claudeSession,
      {{"user", "Plan the parser"}, {"assistant", "Here is a plan"}, {"user", "More"}, {"assistant", "Answer"}});
  model().sendRelay();
  f_.settle();
  EXPECT_EQ(model().error(), "The conversation changed. Review the latest message range.");
  EXPECT_EQ(model().conversation()->messages.size(), 4u);
  EXPECT_TRUE(model().relayState().transfers().empty());
  EXPECT_EQ(queueCalls(), 0u);
}

TEST_F(RelaySendTest, ARetryChecksTheSavedTransferAgainstItsOwnMessages) {
  // The thread was busy: the saved message may be retried.
  script(resumeBusy, "exit-status 0");
  model().sendRelay();
  f_.settle();
  ASSERT_EQ(savedTransfer()["retryable"], true);
  const std::string payload = savedTransfer()["payload"];

  // The source grew: the first Send shows it; the second still finds the saved transfer's own
  // messages as they were, and tries it again (the later messages go with the next transfer).
  f_.home.writeClaude(
      claudeSession,
      {{"user", "Plan the parser"}, {"assistant", "Here is a plan"}, {"user", "More"}, {"assistant", "Answer"}});
  model().sendRelay();
  f_.settle();
  EXPECT_EQ(model().error(), "The conversation changed. Review the latest message range.");
  model().sendRelay();
  f_.settle();
  EXPECT_NE(model().error(), std::optional<std::string>(
                                 "Couldn't verify the original range of the saved message. Nothing will be resent. "
                                 "Review the saved message."));
  EXPECT_EQ(savedTransfer()["payload"], payload);

  // Its own messages changed (the conversation was written anew): it cannot be rebuilt, and nothing
  // is sent.
  const std::size_t queued = queueCalls();
  f_.home.writeClaude(claudeSession, {{"user", "Plan the lexer"}, {"assistant", "Here is another plan"}});
  model().sendRelay();
  f_.settle();
  model().sendRelay();
  f_.settle();
  EXPECT_EQ(
      model().error(),
      "Couldn't verify the original range of the saved message. Nothing will be resent. Review the saved message.");
  EXPECT_EQ(queueCalls(), queued);
}

// The app-server goes while Codex replies (its terminal closed, or killed): the tool's proxy that
// the reply watcher holds stays connected to nothing until it has something to write. The
// watcher's pings end it within moments; the pair says that the reply could not be followed, and
// no process is left behind while Kelvo runs on.
TEST_F(RelaySendTest, AReplyWatcherEndsWhenItsAppServerGoes) {
  script(resumeIdle + "server-gone\n", "exit-status 0");
  model().sendRelay();
  f_.settle();
  ASSERT_FALSE(model().error()) << *model().error();
  codexTakes(savedTransfer()["payload"]);
  model().checkRelayReceipts();
  f_.settle();
  ASSERT_EQ(savedTransfer()["status"], "received");
  EXPECT_TRUE(test::waitForPeer([&] { return !model().kept().replyFailures.empty(); },
                                test::peerDeadline(std::chrono::seconds(15)), std::chrono::milliseconds(20),
                                [&] { f_.settle(); }));
  ASSERT_EQ(model().kept().replyFailures.size(), 1u);
  const CodexReplyReport& report = model().kept().replyFailures.begin()->second;
  EXPECT_FALSE(report.replyFailed);
  // Ended with its connection, not given up after the watcher's time limit.
  EXPECT_TRUE(report.sentence.ends_with(CodexThreadLoaderError::disconnectedText)) << report.sentence;
  openDirection(model(), pair_, Agent::claude);
  f_.settle();
  EXPECT_EQ(model().workspaceSnapshot().statusTitle(), "Couldn't follow Codex's reply");
  int status = 0;
  EXPECT_TRUE(test::waitForPeer([&] { return ::waitpid(-1, &status, WNOHANG) == -1 && errno == ECHILD; },
                                test::peerDeadline(std::chrono::seconds(5))))
      << "the watcher's proxy is still running";
}

// A reply that fails after its transfer arrived is said on the pair it came along (the transfer
// stays received), not over whatever the window shows by then; Dismiss or the next transfer there
// ends it.
TEST_F(RelaySendTest, AReplyThatFailsLaterIsSaidOnItsPair) {
  // The turn ends a few seconds after the resume, once the message below is in the thread.
  script(resumeIdle + "sleep 3\n" +
             "send {\"method\":\"turn/started\",\"params\":{\"threadId\":\"$thread\",\"turn\":{\"id\":\"t\"}}}\n"
             "send "
             "{\"method\":\"turn/"
             "completed\",\"params\":{\"threadId\":\"$thread\",\"turn\":{\"id\":\"t\",\"status\":\"failed\"}}}\n",
         "exit-status 0");
  model().sendRelay();
  f_.settle();
  ASSERT_FALSE(model().error());
  // The message arrives; the reply that fails leaves no answer behind.
  codexTakes(savedTransfer()["payload"]);
  model().checkRelayReceipts();
  f_.settle();
  ASSERT_EQ(savedTransfer()["status"], "received");
  // Another link is open when the report comes.
  model().newLink();
  f_.settle();
  // The watcher reports from its own thread; the report reaches the model on the main thread.
  const auto giveUp = std::chrono::steady_clock::now() + test::peerDeadline(std::chrono::seconds(15));
  while (model().kept().replyFailures.empty() && std::chrono::steady_clock::now() < giveUp) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    f_.settle();
  }
  ASSERT_EQ(model().kept().replyFailures.size(), 1u);
  EXPECT_FALSE(model().error());
  EXPECT_FALSE(model().workspaceSnapshot().error);
  EXPECT_EQ(model().workspaceSnapshot().statusTitle(), "Choose a conversation");

  // On its pair: the reply's failure, with the transfer received; Dismiss ends it.
  openDirection(model(), pair_, Agent::claude);
  f_.settle();
  KelvoWorkspaceSnapshot snapshot = model().workspaceSnapshot();
  EXPECT_EQ(snapshot.statusTitle(), "Codex's reply failed");
  EXPECT_EQ(snapshot.error, "Codex's reply failed. The transfer arrived; nothing needs to be sent again.");
  EXPECT_TRUE(snapshot.errorDismissable);
  EXPECT_EQ(savedTransfer()["status"], "received");
  model().dismissFailure();
  EXPECT_FALSE(model().workspaceSnapshot().error);
  EXPECT_TRUE(model().kept().replyFailures.empty());
}

// A failed reply is said only of the last transfer that went into that side, never while a send
// runs and never once the next transfer went there; once said it stays beside whatever the card
// says (a Send that Codex refuses, the next transfer that goes there) until it is dismissed. The watcher of
// the first transfer reports when the test lets its turn fail, at a chosen point of the next Send.
TEST_F(RelaySendTest, AFailedReplyIsOnlyEverTheLastTransfersAndOutlivesARefusedSend) {
  enum class Next { refused, delivered };
  enum class When { duringTheSend, afterIt };
  const struct Case {
    const char* name;
    Next next;
    When reported;
    bool said;
  } cases[] = {
      {"reported while a refused Send runs: said once it is over", Next::refused, When::duringTheSend, true},
      {"reported after a refused Send: said", Next::refused, When::afterIt, true},
      {"reported while the next transfer is being delivered: never said", Next::delivered, When::duringTheSend,
       false},
      {"reported after the next transfer went: never said", Next::delivered, When::afterIt, false},
  };
  const std::string turnFails =
      "send {\"method\":\"turn/started\",\"params\":{\"threadId\":\"$thread\",\"turn\":{\"id\":\"t\"}}}\n"
      "send {\"method\":\"turn/completed\",\"params\":{\"threadId\":\"$thread\",\"turn\":{\"id\":\"t\","
      "\"status\":\"failed\"}}}\n";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string release = f_.home.folder() / (std::string("release-") + std::to_string(&c - cases));
    fs::remove(f_.home.folder() / "fake.log");
    fs::remove(fs::path(f_.home.relayFile()).parent_path() / KelvoModel::notesFileName);
    script(resumeIdle + "wait-for " + release + "\n" + turnFails, "exit-status 0");
    model().setInstruction("First");
    model().sendRelay();
    f_.settle();
    ASSERT_FALSE(model().error()) << *model().error();
    codexTakes(savedTransfer()["payload"]);
    model().checkRelayReceipts();
    f_.settle();
    ASSERT_EQ(savedTransfer()["status"], "received");

    // The watcher's turn fails; its report, posted from its own thread, is taken in on the main
    // thread.
    const auto reportFailure = [&] {
      const std::size_t posted = f_.executor.readyCount();
      std::ofstream(release) << "go";
      EXPECT_TRUE(test::waitForPeer([&] { return f_.executor.readyCount() > posted; },
                                    test::peerDeadline(std::chrono::seconds(15))));
      f_.executor.runUntilIdle();
    };
    ::setenv("FAKE_APP_SERVER_SCRIPT", (c.next == Next::refused ? resumeBusy : resumeIdle).c_str(), 1);
    openDirection(model(), pair_, Agent::claude);
    f_.settle();
    model().setInstruction("Second");
    {
      HeldSend held(f_.executor, model());
      if (c.reported == When::duringTheSend) {
        reportFailure();
        EXPECT_TRUE(model().kept().replyFailures.empty()) << "said while a send runs";
      }
    }
    f_.settle();
    if (c.reported == When::afterIt) reportFailure();
    f_.settle();
    EXPECT_EQ(model().relayState().transfers().back().deliveryMode,
              c.next == Next::refused ? RelayDeliveryMode::copied : RelayDeliveryMode::submitted);
    EXPECT_EQ(model().kept().replyFailures.size(), c.said ? 1u : 0u);
    if (!c.said) continue;
    // Beside the transfer not sent, on both directions of the pair.
    EXPECT_EQ(model().workspaceSnapshot().replyFailureTitle, "Codex's reply failed");
    openDirection(model(), pair_, Agent::codex);
    f_.settle();
    EXPECT_TRUE(model().workspaceSnapshot().replyFailure || model().workspaceSnapshot().error);
    openDirection(model(), pair_, Agent::claude);
    f_.settle();
    // The refused transfer goes on Retry: the failure said before stays until it is dismissed.
    ::setenv("FAKE_APP_SERVER_SCRIPT", resumeIdle.c_str(), 1);
    ASSERT_TRUE(model().pendingTransfer());
    model().sendRelay();
    f_.settle();
    ASSERT_FALSE(model().error()) << *model().error();
    EXPECT_EQ(model().kept().replyFailures.size(), 1u);
    model().dismissReplyFailure();
    EXPECT_TRUE(model().kept().replyFailures.empty());
  }
}

// A Codex transcript that ends inside a turn (the tool was closed during the reply, or the reply
// runs) is asked about through the tool: busy only while the tool shows that turn in progress, or
// when nobody can be asked. An answer that the reply runs is asked again once it is old enough.
TEST_F(RelaySendTest, ATranscriptLeftInsideATurnIsBusyOnlyWhileTheToolSaysTheReplyRuns) {
  // The tool's stored history: the thread as read twice, around its newest turn.
  const auto history = [&](const std::string& status, const std::string& turn) {
    const std::string thread = "{\"id\":$id,\"result\":{\"thread\":{\"id\":\"$thread\",\"path\":\"" +
                               codexPath_ + "\",\"status\":{\"type\":\"" + status + "\"},\"updatedAt\":1}}}";
    return "upgrade\nexpect initialize\nsend {\"id\":$id,\"result\":{}}\nexpect initialized\n"
           "expect thread/read\nsend " + thread + "\nexpect thread/turns/list\n"
           "send {\"id\":$id,\"result\":{\"data\":[{\"id\":\"t\",\"status\":\"" + turn + "\"}],\"nextCursor\":null}}\n"
           "expect thread/read\nsend " + thread + "\n";
  };
  const struct Case {
    const char* name;
    std::string tool;  // what the tool answers when asked
    bool busy;
    bool saysWhy = false;  // that nothing told whether the reply runs, and how to go on
  } cases[] = {
      {"the tool was closed during the reply: it calls the turn interrupted", history("notLoaded", "interrupted"),
       false},
      {"the reply runs", history("active", "inProgress"), true},
      {"no app-server to ask", "", true, true},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    script(c.tool, "exit-status 0");
    if (c.tool.empty()) appServer_.stop();
    const std::uint64_t launches = platform::ChildProcess::launches();
    // Codex took a message and started its reply; nothing more was written.
    appendMessage(codexPath_, Agent::codex, "user", "Question " + std::to_string(++n));
    std::ofstream(codexPath_, std::ios::app) << jsonLine({{"type", "event_msg"}, {"payload", {{"type", "task_started"}}}});
    model().checkRelayReceipts();
    f_.settle();
    EXPECT_EQ(model().workspaceSnapshot().statusTitle() == "Waiting for Codex", c.busy);
    EXPECT_EQ(model().workspaceSnapshot().waitingReason.find("start its app-server (codex app-server --listen "
                                                              "unix://)") != std::string::npos,
              c.saysWhy)
        << model().workspaceSnapshot().waitingReason;
    if (c.tool.empty()) {
      EXPECT_EQ(platform::ChildProcess::launches(), launches) << "nobody to ask: nothing is started";
      appServer_.start();
    }
    // Send: what Codex is asked when the transfer goes is what the window said.
    ::setenv("FAKE_APP_SERVER_SCRIPT", resumeIdle.c_str(), 1);
    model().setInstruction("Note " + std::to_string(n));
    model().sendRelay();
    f_.settle();
    if (c.busy) {
      EXPECT_EQ(model().error(), "Wait for Codex to finish its reply.");
      EXPECT_EQ(queueCalls(), 0u);
    } else {
      EXPECT_FALSE(model().error()) << *model().error();
      EXPECT_EQ(queueCalls(), 1u);
    }
    fs::remove(f_.home.folder() / "fake.log");
  }

  // The reply ran when asked; the tool is closed and started again without writing anything.
  script(history("active", "inProgress"), "exit-status 0");
  std::ofstream(codexPath_, std::ios::app) << jsonLine({{"type", "event_msg"}, {"payload", {{"type", "task_started"}}}});
  model().checkRelayReceipts();
  f_.settle();
  ASSERT_EQ(model().workspaceSnapshot().statusTitle(), "Waiting for Codex");
  ::setenv("FAKE_APP_SERVER_SCRIPT", history("notLoaded", "interrupted").c_str(), 1);
  f_.executor.advance(KelvoModel::replyRecheck - std::chrono::seconds(1));
  model().checkRelayReceipts();
  f_.settle();
  EXPECT_EQ(model().workspaceSnapshot().statusTitle(), "Waiting for Codex") << "asked again too soon";
  f_.executor.advance(std::chrono::seconds(1));
  model().checkRelayReceipts();
  f_.settle();
  EXPECT_NE(model().workspaceSnapshot().statusTitle(), "Waiting for Codex");
}

// The stand-in app-server's answers to a read of a rewound thread's history: the thread (the tool
// names the revision it writes to now), its turns, and the thread again.
std::string storedHistory(const std::string& revision, const std::vector<Line>& turns) {
  const std::string thread = "send {\"id\":$id,\"result\":{\"thread\":{\"id\":\"$thread\",\"path\":\"" + revision +
                             "\",\"status\":{\"type\":\"notLoaded\"},\"updatedAt\":1}}}\n";
  nlohmann::json data = nlohmann::json::array();
  for (std::size_t i = 0; i + 1 < turns.size(); i += 2) {
    const std::string n = std::to_string(i);
    data.push_back({{"id", "t" + n},
                    {"status", "completed"},
                    {"items",
                     {{{"type", "userMessage"},
                       {"id", "u" + n},
                       {"content", nlohmann::json::array({{{"type", "text"}, {"text", turns[i].text}}})}},
                      {{"type", "agentMessage"}, {"id", "a" + n}, {"text", turns[i + 1].text}}}}});
  }
  return "upgrade\nexpect initialize\nsend {\"id\":$id,\"result\":{}}\nexpect initialized\nexpect thread/read\n" +
         thread + "expect thread/turns/list\nsend {\"id\":$id,\"result\":{\"data\":" + data.dump() +
         ",\"nextCursor\":null}}\nexpect thread/read\n" + thread;
}

// The texts of the messages the window shows.
std::vector<std::string> shownTexts(KelvoModel& model) {
  std::vector<std::string> texts;
  for (const Message& message : model.workspaceSnapshot().messages) texts.push_back(message.text);
  return texts;
}

// A transfer pasted into a Codex thread, and the thread's reply carried to Claude Code and pasted
// there; then the thread is rewound in Codex, to a later prompt (a revision only the tool's history
// reads) or to its first prompt, edited (a file begun anew). What the thread no longer shows has not
// arrived: the transfer into it is set aside, its messages and note come back, and the way back
// offers what the thread shows from where the rewound branch left it, nothing before.
TEST_F(RelaySendTest, ARewindInCodexSetsAsideWhatTheThreadNoLongerShows) {
  struct Case {
    const char* name;
    std::string day;
    bool anew;
    std::vector<std::string> wayBack;
  };
  const Case cases[] = {
      {"rewound to a later prompt", "03", false, {"asked instead", "Done instead"}},
      {"first prompt edited", "04", true, {"Earlier work, edited", "Done again"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    platform::sim::SimDesktop desktop;
    desktop.permissions().setAutomationAvailable(false);
    claudePath_ = f_.home.writeClaude(claudeSession, {{"user", "Plan the parser"}, {"assistant", "Here is a plan"}});
    codexPath_ = f_.home.writeCodex(codexThread, {{"user", "Earlier work"}, {"assistant", "Done earlier"}});
    const std::string revision =
        f_.home.folder() / ("home/.codex/sessions/2026/01/" + c.day + "/rollout-2026-01-" + c.day + "T00-00-00-" +
                            codexThread + "_0199a2b3-c4d5-7e6f-8091-00000000be" + c.day + ".jsonl");
    script(storedHistory(revision, {{"user", "Earlier work"},
                                    {"assistant", "Done earlier"},
                                    {"user", "asked instead"},
                                    {"assistant", "Done instead"}}),
           "exit-status 0");
    model().setInstruction("First note");
    ASSERT_TRUE(model().copy(desktop.pasteboard())) << model().error().value_or("");
    const RelayTransfer into = model().relayState().pendingTransfers().at(0);
    appendMessage(codexPath_, Agent::codex, "user", into.payload);
    appendMessage(codexPath_, Agent::codex, "assistant", "Reviewed");
    model().checkRelayReceipts();
    f_.settle();
    openDirection(model(), pair_, Agent::codex);
    f_.settle();
    ASSERT_TRUE(model().copy(desktop.pasteboard())) << model().error().value_or("");
    const RelayTransfer back = model().relayState().pendingTransfers().at(0);
    appendMessage(claudePath_, Agent::claude, "user", back.payload, "u3", "u2");
    appendMessage(claudePath_, Agent::claude, "assistant", "Noted", "u4", "u3");
    model().checkRelayReceipts();
    f_.settle();
    ASSERT_TRUE(model().relayState().pendingTransfers().empty());

    std::filesystem::create_directories(std::filesystem::path(revision).parent_path());
    std::ofstream(revision)
        << (c.anew ? codexTranscript(codexThread, {{"user", "Earlier work, edited"}, {"assistant", "Done again"}})
                   : codexTranscript(codexThread, {{"user", "asked instead"}, {"assistant", "Done instead"}}, true));
    model().checkRelayReceipts();
    f_.settle();
    const auto& transfers = model().relayState().transfers();
    ASSERT_EQ(transfers.size(), 2u);
    EXPECT_TRUE(transfers[0].isSetAside());
    EXPECT_TRUE(transfers[1].isReceived()) << "what arrived in Claude Code stays";
    EXPECT_EQ(model().status(), std::string(KelvoModel::codexTakenBackStatusText));
    // The way back: what the thread shows since its branch left, not what stood before it.
    EXPECT_EQ(shownTexts(model()), c.wayBack);
    EXPECT_TRUE(model().workspaceSnapshot().canSend);
    // The direction into Codex: its messages and its note again.
    openDirection(model(), pair_, Agent::claude);
    f_.settle();
    EXPECT_EQ(model().instruction(), "First note");
    EXPECT_EQ(shownTexts(model()), (std::vector<std::string>{"Plan the parser", "Here is a plan", "Noted"}));
    const KelvoWorkspaceSnapshot snapshot = model().workspaceSnapshot();
    EXPECT_TRUE(snapshot.canSend);
    EXPECT_TRUE(snapshot.takenBack);
    EXPECT_FALSE(snapshot.error) << *snapshot.error;
    std::filesystem::remove(revision);
  }
}

// A start waits for its paste into Claude Code (so every tick checks receipts) beside a linked
// Codex thread that was rewound, which only the tool's app-server can read. A tick that finds
// nothing changed starts no process: without an app-server nothing is asked at all, and with one
// its answer is kept while the thread's file stays as it was.
TEST_F(RelaySendTest, AQuietTickStartsNoProcessWithOrWithoutAnAppServer) {
  platform::sim::SimDesktop desktop;
  desktop.permissions().setAutomationAvailable(false);
  const std::vector<Line> history = {{"user", "Earlier work"}, {"assistant", "Done earlier"}};
  const std::string revision = f_.home.write("home/.codex/sessions/2026/01/02/rollout-2026-01-02T00-00-00-" +
                                                 codexThread + "_0199a2b3-c4d5-7e6f-8091-00000000beef.jsonl",
                                             codexTranscript(codexThread, {}, true));
  script(storedHistory(revision, history), "exit-status 0");
  // Another Codex thread starts a new Claude Code conversation: copied, waiting for its paste.
  const std::string other = f_.home.writeCodex("0199a2b3-c4d5-7e6f-8091-00000000cafe", {{"user", "Other work"}});
  model().newLink();
  f_.settle();
  chooseSourceCard(model(), referenceOf(other, Agent::codex));
  f_.settle();
  model().startNewRelay();
  f_.settle();
  ASSERT_EQ(model().relayState().pendingInitialTransfers().size(), 1u) << model().error().value_or("");
  model().startReceiptPolling();
  const auto tick = [&] {
    const std::uint64_t launches = platform::ChildProcess::launches();
    f_.executor.advance(std::chrono::seconds(2));
    f_.settle();
    return platform::ChildProcess::launches() - launches;
  };
  // With an app-server: asked once, then kept.
  tick();
  ASSERT_EQ(model().kept().pairReadings.at(readingKey(pair_.codex)).messages.size(), 2u);
  for (int quiet = 0; quiet < 3; ++quiet) EXPECT_EQ(tick(), 0u) << "quiet tick " << quiet;
  // Without one (its socket left behind, as a killed one leaves it), after the thread changed.
  appServer_.stop();
  std::ofstream(revision, std::ios::app) << jsonLine({{"type", "event_msg"}, {"payload", {{"type", "token_count"}}}});
  for (int quiet = 0; quiet < 5; ++quiet) EXPECT_EQ(tick(), 0u) << "tick without an app-server " << quiet;
  // Back: asked again at the next tick, once.
  appServer_.start();
  EXPECT_EQ(tick(), 1u);
  EXPECT_EQ(tick(), 0u);
  model().stopReceiptPolling();
}

// The same thread chosen as a source in no link while no app-server runs: its card says what is
// missing, and the ticks read it once one answers (a dismissed error is not raised again meanwhile).
TEST_F(RelaySendTest, ARewoundSourceInNoLinkIsReadOnceAnAppServerAnswers) {
  const std::vector<Line> history = {{"user", "Earlier work"}, {"assistant", "Done earlier"}};
  const std::string revision = f_.home.write("home/.codex/sessions/2026/01/02/rollout-2026-01-02T00-00-00-" +
                                                 codexThread + "_0199a2b3-c4d5-7e6f-8091-00000000beef.jsonl",
                                             codexTranscript(codexThread, {}, true));
  appServer_.stop();
  script(storedHistory(revision, history), "exit-status 0");
  model().newLink();
  f_.settle();
  chooseSourceCard(model(), referenceOf(codexPath_, Agent::codex));
  f_.settle();
  ASSERT_FALSE(model().conversation());
  EXPECT_EQ(model().workspaceSnapshot().statusTitle(), "Couldn't read Codex's conversation");
  model().dismissFailure();
  model().startReceiptPolling();
  for (int tick = 0; tick < 3; ++tick) {
    f_.executor.advance(std::chrono::seconds(2));
    f_.settle();
  }
  EXPECT_FALSE(model().error()) << "raised again after Dismiss";
  EXPECT_NE(model().workspaceSnapshot().error.value_or("").find("no Codex app-server is running"), std::string::npos);
  appServer_.start();
  f_.executor.advance(std::chrono::seconds(2));
  f_.settle();
  ASSERT_TRUE(model().conversation());
  EXPECT_EQ(model().conversation()->messages.size(), 2u);
  const KelvoWorkspaceSnapshot snapshot = model().workspaceSnapshot();
  EXPECT_FALSE(snapshot.error) << *snapshot.error;
  EXPECT_EQ(snapshot.messages.size(), 2u);
  model().stopReceiptPolling();
}

// A transfer pasted into Codex by hand, whose reply still runs when Kelvo starts: asked when the
// pair opens, the reply runs. It fails later while the pair stays open: the next receipt check that
// finds the thread changed asks again, and the failure is said.
TEST_F(RelaySendTest, AReplyKelvoKnowsOfIsFollowedToItsEnd) {
  platform::sim::SimDesktop desktop;
  script(resumeIdle, "exit-status 0");
  model().setInstruction("Review this");
  ASSERT_TRUE(model().copy(desktop.pasteboard())) << model().error().value_or("");
  const std::string payload = savedTransfer()["payload"];
  codexTakes(payload);
  std::ofstream(codexPath_, std::ios::app)
      << jsonLine({{"type", "event_msg"}, {"payload", {{"type", "task_started"}}}});
  model().checkRelayReceipts();
  f_.settle();
  ASSERT_EQ(savedTransfer()["status"], "received");

  ::setenv("FAKE_APP_SERVER_SCRIPT", test::FakeCodexTool::historyWithTurn(payload, "inProgress").c_str(), 1);
  makeModel((f_.home.folder() / "bin") + ":/usr/bin:/bin");
  EXPECT_TRUE(model().kept().replyFailures.empty());
  model().startReceiptPolling();
  f_.executor.advance(std::chrono::seconds(2));
  f_.settle();
  EXPECT_TRUE(model().kept().replyFailures.empty());

  // The turn fails: the tool ends it in the thread's file.
  ::setenv("FAKE_APP_SERVER_SCRIPT",
           test::FakeCodexTool::historyWithTurn(payload, "failed", "stream disconnected").c_str(), 1);
  std::ofstream(codexPath_, std::ios::app)
      << jsonLine({{"type", "event_msg"}, {"payload", {{"type", "task_complete"}, {"last_agent_message", nullptr}}}});
  f_.executor.advance(std::chrono::seconds(2));
  f_.settle();
  const KelvoWorkspaceSnapshot snapshot = model().workspaceSnapshot();
  EXPECT_EQ(snapshot.statusTitle(), "Codex's reply failed");
  EXPECT_EQ(snapshot.error,
            "Codex's reply failed. The transfer arrived; nothing needs to be sent again.\nCodex: stream disconnected");
  // Known now: later changes of the thread ask nothing.
  const std::uint64_t launches = platform::ChildProcess::launches();
  appendMessage(codexPath_, Agent::codex, "user", "Something else");
  f_.executor.advance(std::chrono::seconds(2));
  f_.settle();
  EXPECT_EQ(platform::ChildProcess::launches(), launches);
  model().stopReceiptPolling();
}

// A transfer pasted into Codex by hand has no watcher: when the pair opens after a restart, the
// thread's history is asked how the turn that took it ended. A failure is said as a watcher says
// it and, like one, outlives the next restart until Dismiss; after that it is never asked or said
// again. A turn that ended well, or still runs, says nothing.
TEST_F(RelaySendTest, AReplyNobodyWatchedIsAskedOnOpeningAndSaidOnce) {
  platform::sim::SimDesktop desktop;
  script(resumeIdle, "exit-status 0");
  model().setInstruction("Review this");
  ASSERT_TRUE(model().copy(desktop.pasteboard())) << model().error().value_or("");
  const std::string payload = savedTransfer()["payload"];
  deliverToCodex(payload);
  model().checkRelayReceipts();
  f_.settle();
  ASSERT_EQ(savedTransfer()["status"], "received");

  // The history shows the turn that took the message, as the tool lists it.
  const auto history = [&](const std::string& status) {
    const nlohmann::json turn = {
        {"id", "t1"},
        {"status", status},
        {"error", status == "failed" ? nlohmann::json{{"message", "stream disconnected"}} : nlohmann::json()},
        {"items", nlohmann::json::array({{{"type", "userMessage"},
                                          {"id", "i1"},
                                          {"content", nlohmann::json::array({{{"type", "text"}, {"text", payload}}})}},
                                         {{"type", "agentMessage"}, {"id", "i2"}, {"text", "Thanks"}}})}};
    return "upgrade\nexpect initialize\nsend {\"id\":$id,\"result\":{}}\nexpect initialized\n"
           "expect thread/read\nsend {\"id\":$id,\"result\":{}}\nexpect thread/turns/list\n"
           "send {\"id\":$id,\"result\":{\"data\":[" +
           turn.dump() + "],\"nextCursor\":null}}\n";
  };
  const auto restart = [&](const std::string& server) {
    ::setenv("FAKE_APP_SERVER_SCRIPT", server.c_str(), 1);
    makeModel((f_.home.folder() / "bin") + ":/usr/bin:/bin");
  };
  const std::string said =
      "Codex's reply failed. The transfer arrived; nothing needs to be sent again.\nCodex: stream disconnected";

  for (const std::string status : {"inProgress", "completed"}) {
    SCOPED_TRACE(status);
    restart(history(status));
    EXPECT_TRUE(model().kept().replyFailures.empty());
    EXPECT_FALSE(model().workspaceSnapshot().error);
  }
  // The reply that ended well is known: nobody asks again.
  restart(history("failed"));
  EXPECT_TRUE(model().kept().replyFailures.empty());

  // Once more, as if the turn had failed: forget what the last run learnt.
  f_.model.reset();
  auto notes = readKeptNotesFile(f_.home.notesFile());
  ASSERT_TRUE(notes);
  EXPECT_EQ(notes->repliesEnded.size(), 1u);
  notes->repliesEnded.clear();
  writeKeptNotesFile(f_.home.notesFile(), *notes);
  restart(history("failed"));
  KelvoWorkspaceSnapshot snapshot = model().workspaceSnapshot();
  EXPECT_EQ(snapshot.statusTitle(), "Codex's reply failed");
  EXPECT_EQ(snapshot.error, said);
  EXPECT_EQ(savedTransfer()["status"], "received");

  // Kept across a quit; nothing is asked again.
  ::unsetenv("FAKE_APP_SERVER_SCRIPT");
  makeModel((f_.home.folder() / "bin") + ":/usr/bin:/bin");
  EXPECT_EQ(model().workspaceSnapshot().error, said);
  model().dismissFailure();
  f_.settle();
  restart(history("failed"));
  EXPECT_FALSE(model().workspaceSnapshot().error);
  EXPECT_TRUE(model().kept().replyFailures.empty());
  f_.model.reset();
}

}}  // namespace
}  // namespace kelvo
