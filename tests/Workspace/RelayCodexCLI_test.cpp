// The whole road into Codex with the real Codex command-line tool, offline: a transfer from a
// Claude Code conversation is saved, queued into a real Codex thread with "codex queue", answered
// by the stand-in model, found by the receipt check and marked received; Send again sends nothing.

#include <gtest/gtest.h>
#include <sys/wait.h>

#include <chrono>
#include <fstream>
#include <thread>

#include <nlohmann/json.hpp>

#include "Kelvo/Delivery/CodexRelaySender.h"
#include "Kelvo/Consultation/ChatGPTBrowserSender.h"
#include "Kelvo/Consultation/ChatGPTConsultationModel.h"
#include "Kelvo/Delivery/CodexThreadLoader.h"
#include "Kelvo/Monitor/DesktopCommandMonitor.h"
#include "Kelvo/Shell/KelvoAppDelegate.h"
#include "KelvoCore/Support/FileAccess.h"
#include "Platform/ChildProcess.h"
#include "Platform/Sim/SimDesktop.h"
#include "KelvoCore/Transcripts/TranscriptReader.h"
#include "support/CodexCLIHome.h"
#include "support/PeerTime.h"
#include "support/WorkspaceTestSupport.h"

namespace kelvo {
namespace { namespace KELVO_UNITY_ID {

using namespace workspacetest;
using test::CodexCLIHome;
namespace fs = std::filesystem;

const std::string claudeSession = "7d3c1a52-5a8e-4c4f-9f0e-2b7c1d9e8a61";

// A model whose Codex tool and Codex home are `cli`'s, patient with the tool, its records read.
KelvoModel& modelWithTool(ModelFixture& f, const CodexCLIHome& cli) {
  EnvironmentVariables environment = f.home.environment(cli.toolFolder().string() + ":/usr/bin:/bin");
  environment["CODEX_HOME"] = cli.home().string();
  f.model = std::make_unique<KelvoModel>(std::nullopt, environment, test::patientCodexLimits());
  f.m().restoreRelay();
  f.settle();
  return f.m();
}

// A real Codex thread begun with "Hello from Codex", the tool's app-server serving it, and a Claude
// Code conversation on the model's home.
struct RealThread {
  CodexCLIHome cli;
  std::string thread, codexPath, claudePath;
  bool ready = false;

  explicit RealThread(ModelFixture& f, CodexCLIHome::Options options = {}) : cli(options) {
    thread = cli.createThread("Hello from Codex");
    ready = !thread.empty() && cli.startAppServer();
    if (ready) codexPath = cli.transcriptOf(thread).string();
    claudePath =
        f.home.writeClaude(claudeSession, {{"user", "Design the cache"}, {"assistant", "Keep the last read state"}});
  }
  ConversationReference codex() const { return ConversationCatalog::reference(codexPath, Agent::codex); }
  ConversationReference claude() const { return referenceOf(claudePath, Agent::claude); }
};

TEST(RelayCodexCLI, FromClaudeCodeIntoARealCodexThread) {
  if (const auto why = CodexCLIHome::unavailable()) GTEST_SKIP() << *why;
  ModelFixture f(false);
  {
    RealThread world(f);
    ASSERT_TRUE(world.ready);
    const std::string& codexPath = world.codexPath;
    KelvoModel& model = modelWithTool(f, world.cli);
    const RelayPair pair = pairInChooser(f.executor, model, world.claude(), world.codex());
    model.setInstruction("Please check this design");

    model.sendRelay();
    f.settle();
    ASSERT_FALSE(model.error()) << *model.error();
    ASSERT_EQ(model.relayState().transfers().size(), 1u);
    const RelayTransfer sent = model.relayState().transfers().front();
    EXPECT_EQ(sent.deliveryMode, RelayDeliveryMode::submitted);

    // The stand-in model answers; the receipt check finds the message in the thread's transcript.
    const auto giveUp = std::chrono::steady_clock::now() + test::peerDeadline(std::chrono::seconds(90));
    while (!model.relayState().pendingTransfers().empty() && std::chrono::steady_clock::now() < giveUp) {
      std::this_thread::sleep_for(std::chrono::milliseconds(200));
      model.checkRelayReceipts();
      f.settle();
    }
    ASSERT_TRUE(model.relayState().pendingTransfers().empty()) << model.status();

    std::ifstream in(f.home.relayFile());
    const auto file = nlohmann::json::parse(in);
    ASSERT_EQ(file["transfers"].size(), 1u);
    EXPECT_EQ(file["transfers"][0]["status"], "received");
    EXPECT_EQ(file["checkpoints"][pairSideKey(pair.id, Agent::claude)], sent.sourceThrough.value_or(""));
    // The receipt needs only the message; the stand-in model's answer follows it.
    bool answered = false;
    const auto answerLimit = std::chrono::steady_clock::now() + test::peerDeadline(std::chrono::seconds(60));
    while (!answered && std::chrono::steady_clock::now() < answerLimit) {
      answered = CodexRelaySender::completedPayload(sent.payload, sent.destinationBefore,
                                                    TranscriptReader::read(codexPath, Agent::codex));
      if (!answered) std::this_thread::sleep_for(std::chrono::milliseconds(200));
    }
    EXPECT_TRUE(answered);

    // The same range again: nothing to send.
    openDirection(model, pair, Agent::claude);
    f.settle();
    model.sendRelay();
    f.settle();
    EXPECT_FALSE(model.isSending());
    EXPECT_EQ(model.relayState().transfers().size(), 1u);
    const Conversation thread2 = TranscriptReader::read(codexPath, Agent::codex);
    std::size_t copies = 0;
    for (const Message& message : thread2.messages) copies += message.text == sent.payload ? 1 : 0;
    EXPECT_EQ(copies, 1u);
    f.model.reset();
  }
  int status = 0;
  EXPECT_EQ(::waitpid(-1, &status, WNOHANG), -1) << "a child was left behind";
}

std::vector<std::string> userTexts(const Conversation& conversation) {
  std::vector<std::string> texts;
  for (const Message& message : conversation.messages) {
    if (message.role == "user") texts.push_back(message.text);
  }
  return texts;
}

// A link saved with a Codex thread that is rewound afterwards in the Codex app: the tool leaves
// the thread's file as it was and goes on in a new revision file. The link follows the thread: a
// transfer copied and pasted into it is confirmed (found where the tool wrote it), and the window
// shows the thread without the turn that was taken back.
TEST(RelayCodexCLI, ALinkFollowsItsCodexThreadWhenTheThreadIsRewound) {
  if (const auto why = CodexCLIHome::unavailable()) GTEST_SKIP() << *why;
  ModelFixture f(false);
  platform::sim::SimDesktop desktop;
  {
    CodexCLIHome cli;
    const std::string thread = cli.createThread("Hello from Codex");
    ASSERT_FALSE(thread.empty());
    cli.resumeThread(thread, "a question taken back");
    ASSERT_TRUE(cli.startAppServer());
    const std::string codexPath = cli.transcriptOf(thread).string();
    const std::string claudePath =
        f.home.writeClaude(claudeSession, {{"user", "Design the cache"}, {"assistant", "Keep the last read state"}});

    KelvoModel& model = modelWithTool(f, cli);
    const RelayPair pair = pairInChooser(f.executor, model, referenceOf(claudePath, Agent::claude),
                                         ConversationCatalog::reference(codexPath, Agent::codex));
    ASSERT_EQ(pair.codex.transcriptPath, codexPath);
    model.startReceiptPolling();

    // The user takes the last turn back in the Codex app.
    auto session =
        CodexThreadLoader::connect(CodexCLIHome::executable().string(), thread, test::patientCodexSession());
    const auto request = [&](const std::string& method, nlohmann::json params) {
      params["threadId"] = thread;
      return session->request(method, params, codexUptime() + 60 * test::peerTimeScale());
    };
    const auto turns = request("thread/turns/list", {{"limit", 20}, {"sortDirection", "asc"}});
    ASSERT_EQ(turns.at("data").size(), 2u);
    const auto reverted = request("thread/revert", {{"beforeTurnId", turns["data"][1].at("id")}});
    ASSERT_NE(reverted.at("thread").at("path").get<std::string>(), codexPath);

    // The conversation list offers the thread as the tool writes it now; picked again with its
    // Claude Code counterpart, it opens their link instead of being taken for another transcript.
    model.discoverConversations();
    f.settle();
    std::optional<ConversationReference> listed;
    for (const auto& entry : model.catalog()) {
      if (entry.agent == Agent::codex && entry.sessionID == thread) listed = entry;
    }
    ASSERT_TRUE(listed);
    EXPECT_EQ(listed->transcriptPath, reverted.at("thread").at("path").get<std::string>());
    chooseSourceCard(model, *listed);
    f.settle();
    model.chooseEndpoint(referenceOf(claudePath, Agent::claude));
    f.settle();
    EXPECT_FALSE(model.error()) << *model.error();
    ASSERT_TRUE(model.activePair());
    EXPECT_EQ(model.activePair()->id, pair.id);
    EXPECT_EQ(model.relayState().pairs().size(), 1u);
    // A "/kelvo" typed in the thread, identified as the tool writes it now, lands in that link too.
    model.newLink();
    f.settle();
    model.receiveInterceptedCommand(*KelvoCommand::parse("/kelvo mind the cache"), Agent::codex,
                                    CapturedConversationIdentity::codexReference(*listed), true);
    f.settle();
    EXPECT_EQ(model.selectedPairID(), pair.id) << model.untakenNotes().size();
    EXPECT_EQ(model.instruction(), "mind the cache");
    model.setInstruction("");
    f.settle();

    // A transfer from Claude Code, copied and pasted into the thread in the Codex app (which the
    // tool writes to its current revision), is confirmed by the receipt checks of the timer.
    openDirection(model, pair, Agent::claude);
    f.settle();
    model.setInstruction("Please check this design");
    ASSERT_TRUE(model.copy(desktop.pasteboard())) << model.error().value_or("");
    ASSERT_EQ(model.relayState().pendingTransfers().size(), 1u);
    const RelayTransfer copied = model.relayState().pendingTransfers().front();
    // The timer's checks look at the thread before the paste: nothing there yet.
    for (int tick = 0; tick < 3; ++tick) {
      f.executor.advance(std::chrono::seconds(2));
      f.settle();
    }
    ASSERT_EQ(model.relayState().pendingTransfers().size(), 1u);
    request("turn/start", {{"input", {{{"type", "text"}, {"text", copied.payload}}}}});
    EXPECT_TRUE(test::waitForPeer([&] { return model.relayState().pendingTransfers().empty(); },
                                  test::peerDeadline(std::chrono::seconds(30)), std::chrono::milliseconds(200), [&] {
                                    f.executor.advance(std::chrono::seconds(2));
                                    f.settle();
                                  }))
        << model.status();
    EXPECT_TRUE(test::waitForPeer(
        [&] { return request("thread/read", {{"includeTurns", false}}).at("thread").at("status").at("type") == "idle"; },
        test::peerDeadline(std::chrono::seconds(60)), std::chrono::milliseconds(100)));
    session->close();
    ASSERT_EQ(model.relayState().transfers().size(), 1u);
    EXPECT_EQ(model.relayState().transfers().front().status, RelayTransfer::Status::received);

    // The thread as the Codex app shows it now: the turn taken back is not there.
    openDirection(model, pair, Agent::codex);
    f.settle();
    ASSERT_TRUE(model.conversation()) << model.error().value_or("");
    EXPECT_EQ(userTexts(*model.conversation()), (std::vector<std::string>{"Hello from Codex", copied.payload}));
    f.model.reset();
  }
  int status = 0;
  EXPECT_EQ(::waitpid(-1, &status, WNOHANG), -1) << "a child was left behind";
}

// The app-server connection of a test, as the Codex app drives a thread: requests on the thread,
// and a wait until the tool's history shows its newest turn ended.
class ThreadRequests {
 public:
  explicit ThreadRequests(std::string thread)
      : thread_(std::move(thread)),
        session_(CodexThreadLoader::connect(CodexCLIHome::executable().string(), thread_, test::patientCodexSession())) {}
  ~ThreadRequests() { session_->close(); }
  nlohmann::json operator()(const std::string& method, nlohmann::json params) {
    params["threadId"] = thread_;
    return session_->request(method, params, codexUptime() + 60 * test::peerTimeScale());
  }
  // Starts a turn with `text` and waits until the tool's history shows it completed.
  void ask(const std::string& text) {
    const std::string turn =
        (*this)("turn/start", {{"input", {{{"type", "text"}, {"text", text}}}}}).at("turn").at("id").get<std::string>();
    EXPECT_TRUE(test::waitForPeer(
        [&] {
          const auto newest = (*this)("thread/turns/list", {{"limit", 1}, {"sortDirection", "desc"}}).at("data");
          return !newest.empty() && newest[0].at("id") == turn && newest[0].at("status") == "completed";
        },
        test::peerDeadline(std::chrono::seconds(60)), std::chrono::milliseconds(100)))
        << "never answered: " << text;
  }
  // Waits until the tool's history shows its newest turn over.
  bool newestTurnEnded() {
    return test::waitForPeer(
        [&] {
          const auto newest = (*this)("thread/turns/list", {{"limit", 1}, {"sortDirection", "desc"}}).at("data");
          return !newest.empty() && newest[0].at("status") != "inProgress";
        },
        test::peerDeadline(std::chrono::seconds(60)), std::chrono::milliseconds(100));
  }

 private:
  std::string thread_;
  std::unique_ptr<CodexThreadSession> session_;
};

// Polls the model's receipt checks until `done` holds.
bool checkUntil(ModelFixture& f, const std::function<bool()>& done) {
  return test::waitForPeer(done, test::peerDeadline(std::chrono::seconds(90)), std::chrono::milliseconds(200), [&] {
    f.m().checkRelayReceipts();
    f.settle();
  });
}

std::size_t copiesOf(const std::string& text, const Conversation& conversation) {
  return std::count_if(conversation.messages.begin(), conversation.messages.end(),
                       [&](const Message& message) { return message.role == "user" && message.text == text; });
}

// The user edits the thread's first prompt in Codex (Esc Esc, the first prompt, edit, send): the
// tool begins the thread anew in a file of its own and writes only there. The link made before
// follows it: a transfer into the thread is delivered there and confirmed once, and the way back
// carries Codex's answer to it.
TEST(RelayCodexCLI, AThreadWhoseFirstPromptWasEditedIsFollowedBothWays) {
  if (const auto why = CodexCLIHome::unavailable()) GTEST_SKIP() << *why;
  ModelFixture f(false);
  platform::sim::SimDesktop desktop;
  desktop.permissions().setAutomationAvailable(false);  // Claude is reached by pasting, as here
  {
    RealThread world(f);
    ASSERT_TRUE(world.ready);
    KelvoModel& model = modelWithTool(f, world.cli);
    const RelayPair pair = pairInChooser(f.executor, model, world.claude(), world.codex());
    {
      ThreadRequests request(world.thread);
      const auto turns = request("thread/turns/list", {{"limit", 20}, {"sortDirection", "asc"}}).at("data");
      ASSERT_EQ(turns.size(), 1u);
      request("thread/revert", {{"beforeTurnId", turns[0].at("id")}});
      request.ask("Hello from Codex, edited");
    }
    const std::string current = ConversationCatalog::currentRevision(world.codex()).transcriptPath;
    ASSERT_NE(current, world.codexPath);
    ASSERT_EQ(userTexts(TranscriptReader::read(current, Agent::codex)),
              std::vector<std::string>{"Hello from Codex, edited"});
    // One conversation in the list, as the tool writes it now.
    model.discoverConversations();
    f.settle();
    EXPECT_EQ(std::count_if(model.catalog().begin(), model.catalog().end(),
                            [&](const ConversationReference& entry) { return entry.sessionID == world.thread; }),
              1);

    openDirection(model, pair, Agent::claude);
    f.settle();
    model.setInstruction("Please check this design");
    model.sendRelay();
    f.settle();
    ASSERT_FALSE(model.error()) << *model.error();
    ASSERT_EQ(model.relayState().transfers().size(), 1u);
    const RelayTransfer sent = model.relayState().transfers().front();
    EXPECT_TRUE(checkUntil(f, [&] {
      return model.relayState().pendingTransfers().empty() &&
             CodexRelaySender::completedPayload(sent.payload, sent.destinationBefore,
                                                TranscriptReader::read(current, Agent::codex));
    })) << model.status();
    EXPECT_EQ(copiesOf(sent.payload, TranscriptReader::read(current, Agent::codex)), 1u);
    EXPECT_EQ(copiesOf(sent.payload, TranscriptReader::read(world.codexPath, Agent::codex)), 0u);
    // Send again: it is there, nothing goes twice.
    openDirection(model, pair, Agent::claude);
    f.settle();
    model.sendRelay();
    f.settle();
    EXPECT_EQ(model.relayState().transfers().size(), 1u);

    // The way back: Codex's answer to the transfer, copied for Claude Code and pasted there.
    openDirection(model, pair, Agent::codex);
    f.settle();
    KelvoWorkspaceSnapshot snapshot = model.workspaceSnapshot();
    ASSERT_EQ(snapshot.messages.size(), 1u) << snapshot.statusTitle() << " " << snapshot.error.value_or("");
    EXPECT_EQ(snapshot.messages[0].role, "assistant");
    EXPECT_TRUE(snapshot.messages[0].text.starts_with("Fake reply ")) << snapshot.messages[0].text;
    model.sendRelay();
    f.settle();
    ASSERT_EQ(model.relayState().pendingTransfers().size(), 1u) << model.error().value_or("");
    const RelayTransfer back = model.relayState().pendingTransfers().front();
    appendMessage(world.claudePath, Agent::claude, "user", back.payload, "u3", "u2");
    appendMessage(world.claudePath, Agent::claude, "assistant", "Noted", "u4", "u3");
    model.checkRelayReceipts();
    f.settle();
    EXPECT_TRUE(model.relayState().pendingTransfers().empty());
    EXPECT_EQ(model.workspaceSnapshot().statusTitle(), "Up to date");
    f.model.reset();
  }
  int status = 0;
  EXPECT_EQ(::waitpid(-1, &status, WNOHANG), -1) << "a child was left behind";
}

// The user picks the thread's first prompt to edit in Codex (Esc Esc, the first prompt, Enter) and
// has not sent it yet: the tool begins the thread anew in a file of its own that holds no turn, and
// shows the thread without messages ("Conversation reverted to this point"). The thread is listed
// once, as that file, and the card opens it as the tool shows it, without a failure; once the
// edited prompt is sent, it shows that.
TEST(RelayCodexCLI, AThreadWhoseFirstPromptIsBeingEditedReadsWithoutMessages) {
  if (const auto why = CodexCLIHome::unavailable()) GTEST_SKIP() << *why;
  ModelFixture f(false);
  {
    RealThread world(f);
    ASSERT_TRUE(world.ready);
    KelvoModel& model = modelWithTool(f, world.cli);
    const RelayPair pair = pairInChooser(f.executor, model, world.claude(), world.codex());
    ThreadRequests request(world.thread);
    const auto turns = request("thread/turns/list", {{"limit", 20}, {"sortDirection", "asc"}}).at("data");
    ASSERT_EQ(turns.size(), 1u);
    request("thread/revert", {{"beforeTurnId", turns[0].at("id")}});
    EXPECT_TRUE(request("thread/turns/list", {{"limit", 20}, {"sortDirection", "asc"}}).at("data").empty());
    const std::string current = ConversationCatalog::currentRevision(world.codex()).transcriptPath;
    ASSERT_NE(current, world.codexPath);
    const Conversation read = TranscriptReader::read(current, Agent::codex);
    EXPECT_EQ(read.id, world.thread);
    EXPECT_TRUE(read.messages.empty());

    model.discoverConversations();
    f.settle();
    std::vector<ConversationReference> listed;
    for (const auto& entry : model.catalog()) {
      if (entry.sessionID == world.thread) listed.push_back(entry);
    }
    ASSERT_EQ(listed.size(), 1u);
    EXPECT_EQ(listed[0].transcriptPath, current);
    openDirection(model, pair, Agent::codex);
    f.settle();
    EXPECT_FALSE(model.error()) << *model.error();
    EXPECT_FALSE(model.workspaceSnapshot().error) << *model.workspaceSnapshot().error;
    ASSERT_TRUE(model.conversation());
    EXPECT_TRUE(model.conversation()->messages.empty()) << testing::PrintToString(userTexts(*model.conversation()));
    EXPECT_TRUE(model.workspaceSnapshot().messages.empty());

    request.ask("Hello from Codex, edited");
    openDirection(model, pair, Agent::codex);
    f.settle();
    ASSERT_TRUE(model.conversation()) << model.error().value_or("");
    EXPECT_EQ(userTexts(*model.conversation()), std::vector<std::string>{"Hello from Codex, edited"});
    f.model.reset();
  }
  int status = 0;
  EXPECT_EQ(::waitpid(-1, &status, WNOHANG), -1) << "a child was left behind";
}

// A thread rewound in Codex is read through the tool's app-server. Kelvo starts again while none
// runs, on the link whose Codex side is that thread: the card says that the app-server is missing
// and how to start it, starts no process meanwhile, and once one answers shows the messages that
// wait, by itself.
TEST(RelayCodexCLI, ARewoundSourceWithoutAnAppServerSaysSoAndGoesOnOnceOneAnswers) {
  if (const auto why = CodexCLIHome::unavailable()) GTEST_SKIP() << *why;
  ModelFixture f(false);
  {
    RealThread world(f);
    ASSERT_TRUE(world.ready);
    KelvoModel& first = modelWithTool(f, world.cli);
    const RelayPair pair = pairInChooser(f.executor, first, world.claude(), world.codex());
    {
      ThreadRequests request(world.thread);
      request.ask("a question taken back");
      const auto turns = request("thread/turns/list", {{"limit", 20}, {"sortDirection", "asc"}}).at("data");
      ASSERT_EQ(turns.size(), 2u);
      request("thread/revert", {{"beforeTurnId", turns[1].at("id")}});
      request.ask("the question instead");
    }
    world.cli.killAppServer();

    // Kelvo starts again and the user opens the Codex side.
    KelvoModel& model = modelWithTool(f, world.cli);
    openDirection(model, pair, Agent::codex);
    f.settle();
    KelvoWorkspaceSnapshot snapshot = model.workspaceSnapshot();
    EXPECT_EQ(snapshot.statusTitle(), "Couldn't read Codex's conversation");
    const std::string codexHome = world.cli.home().string();
    EXPECT_NE(snapshot.error.value_or("").find("no Codex app-server is running for the Codex home " + codexHome +
                                               ". Start one with \"CODEX_HOME=" + codexHome +
                                               " codex app-server --listen unix://\""),
              std::string::npos)
        << snapshot.error.value_or("");
    EXPECT_FALSE(snapshot.canSend || snapshot.canCopy);
    model.startReceiptPolling();
    const std::uint64_t launches = platform::ChildProcess::launches();
    for (int tick = 0; tick < 3; ++tick) {
      f.executor.advance(std::chrono::seconds(2));
      f.settle();
    }
    EXPECT_EQ(platform::ChildProcess::launches(), launches) << "nobody to ask: nothing is started";
    EXPECT_EQ(model.workspaceSnapshot().statusTitle(), "Couldn't read Codex's conversation");

    ASSERT_TRUE(world.cli.startAppServer());
    EXPECT_TRUE(test::waitForPeer([&] { return model.conversation().has_value(); },
                                  test::peerDeadline(std::chrono::seconds(60)), std::chrono::milliseconds(200),
                                  [&] {
                                    f.executor.advance(std::chrono::seconds(2));
                                    f.settle();
                                  }));
    snapshot = model.workspaceSnapshot();
    EXPECT_EQ(snapshot.statusTitle(), "Ready") << snapshot.error.value_or("");
    EXPECT_FALSE(snapshot.error) << *snapshot.error;
    ASSERT_TRUE(model.conversation());
    EXPECT_EQ(userTexts(*model.conversation()), (std::vector<std::string>{"Hello from Codex", "the question instead"}));
    EXPECT_EQ(snapshot.messages.size(), 4u);
    EXPECT_TRUE(snapshot.canSend);
    model.stopReceiptPolling();
    f.model.reset();
  }
  int status = 0;
  EXPECT_EQ(::waitpid(-1, &status, WNOHANG), -1) << "a child was left behind";
}

// "codex archive" or "codex unarchive" of a thread, as the user runs it.
void runArchiveCommand(const CodexCLIHome& cli, const std::string& command, const std::string& thread) {
  platform::ChildCommand run;
  run.executable = CodexCLIHome::executable().string();
  run.arguments = {command, thread};
  run.workingDirectory = cli.work().string();
  run.environment = cli.environment();
  run.timeout = test::peerDeadline(std::chrono::seconds(60));
  const platform::ChildResult result = platform::runChildProcess(run);
  ASSERT_TRUE(result.succeeded()) << command << ": " << result.standardOutput << result.standardError;
}

// A transfer into a thread the user archived in Codex: the tool takes nothing into it. The card
// says that the thread is archived and how to go on; once it is unarchived, Retry delivers once.
TEST(RelayCodexCLI, AnArchivedThreadSaysSoAndHowToGoOn) {
  if (const auto why = CodexCLIHome::unavailable()) GTEST_SKIP() << *why;
  ModelFixture f(false);
  {
    RealThread world(f);
    ASSERT_TRUE(world.ready);
    KelvoModel& model = modelWithTool(f, world.cli);
    const RelayPair pair = pairInChooser(f.executor, model, world.claude(), world.codex());
    runArchiveCommand(world.cli, "archive", world.thread);

    model.setInstruction("Please check this design");
    model.sendRelay();
    f.settle();
    KelvoWorkspaceSnapshot snapshot = model.workspaceSnapshot();
    EXPECT_EQ(snapshot.statusTitle(), "Not sent");
    EXPECT_EQ(snapshot.error, CodexThreadLoaderError::archivedText(world.thread));
    ASSERT_EQ(model.relayState().transfers().size(), 1u);
    const RelayTransfer saved = model.relayState().transfers().front();

    runArchiveCommand(world.cli, "unarchive", world.thread);
    model.sendRelay();
    f.settle();
    ASSERT_FALSE(model.error()) << *model.error();
    const auto thread = [&] { return KelvoModel::readReference(pair.codex, model.codexHistory()); };
    EXPECT_TRUE(checkUntil(f, [&] { return model.relayState().pendingTransfers().empty(); })) << model.status();
    EXPECT_EQ(copiesOf(saved.payload, thread()), 1u);
    f.model.reset();
  }
  int status = 0;
  EXPECT_EQ(::waitpid(-1, &status, WNOHANG), -1) << "a child was left behind";
}

// A transfer from Claude Code whose reply fails in Codex (the model refuses every attempt): the
// transfer arrived and stays received, and the pair says that the reply failed, beside whatever
// else it says (the next Send refused for want of an app-server) until it is dismissed or a later
// reply there ended well. The
// thread, which the tool now calls "systemError", takes the next transfer once. The way back to
// Claude carries Codex's answer alone: neither transfer, nor the notes they carried, goes back.
TEST(RelayCodexCLI, AReplyThatFailsIsSaidAndTheThreadTakesTheNextTransferOnce) {
  if (const auto why = CodexCLIHome::unavailable()) GTEST_SKIP() << *why;
  ModelFixture f(false);
  {
    RealThread world(f, {.modelRetries = 0});
    ASSERT_TRUE(world.ready);
    const std::string &codexPath = world.codexPath, &claudePath = world.claudePath;
    KelvoModel& model = modelWithTool(f, world.cli);
    const RelayPair pair = pairInChooser(f.executor, model, world.claude(), world.codex());

    model.setInstruction("[[err500]] A plain note from the user");
    model.sendRelay();
    f.settle();
    ASSERT_FALSE(model.error()) << *model.error();
    EXPECT_TRUE(checkUntil(f, [&] {
      return model.relayState().pendingTransfers().empty() && !model.kept().replyFailures.empty();
    })) << model.status();
    KelvoWorkspaceSnapshot snapshot = model.workspaceSnapshot();
    EXPECT_EQ(snapshot.statusTitle(), "Codex's reply failed");
    EXPECT_TRUE(snapshot.error.value_or("").starts_with(
        "Codex's reply failed. The transfer arrived; nothing needs to be sent again.\nCodex: "))
        << snapshot.error.value_or("");
    EXPECT_EQ(model.relayState().transfers().front().status, RelayTransfer::Status::received);

    appendMessage(claudePath, Agent::claude, "user", "And the eviction?", "u3", "u2");
    appendMessage(claudePath, Agent::claude, "assistant", "Least recently used", "u4", "u3");
    // The next Send is refused: no app-server runs. The card says so, and the failed reply stays
    // beside it, on both directions.
    world.cli.killAppServer();
    openDirection(model, pair, Agent::claude);
    f.settle();
    model.setInstruction("Please check the eviction");
    model.sendRelay();
    f.settle();
    snapshot = model.workspaceSnapshot();
    EXPECT_EQ(snapshot.statusTitle(), "Not sent");
    EXPECT_NE(snapshot.error.value_or("").find("No Codex app-server is running"), std::string::npos)
        << snapshot.error.value_or("");
    EXPECT_EQ(snapshot.replyFailureTitle, "Codex's reply failed");
    EXPECT_TRUE(snapshot.replyFailure.value_or("").starts_with("Codex's reply failed. The transfer arrived"));
    openDirection(model, pair, Agent::codex);
    f.settle();
    EXPECT_EQ(model.workspaceSnapshot().replyFailureTitle, "Codex's reply failed");
    // Retry once the app-server runs again: the transfer goes; the failure said stays until the
    // reply to it has ended well.
    ASSERT_TRUE(world.cli.startAppServer());
    openDirection(model, pair, Agent::claude);
    f.settle();
    model.sendRelay();
    f.settle();
    ASSERT_FALSE(model.error()) << *model.error();
    ASSERT_EQ(model.relayState().transfers().size(), 2u);
    const RelayTransfer second = model.relayState().transfers()[1];
    if (!CodexRelaySender::completedPayload(second.payload, second.destinationBefore,
                                            TranscriptReader::read(codexPath, Agent::codex))) {
      EXPECT_EQ(model.kept().replyFailures.size(), 1u) << "removed before the next reply ended";
    }
    EXPECT_TRUE(checkUntil(f, [&] {
      return model.relayState().pendingTransfers().empty() &&
             CodexRelaySender::completedPayload(second.payload, second.destinationBefore,
                                                TranscriptReader::read(codexPath, Agent::codex));
    })) << model.status();
    const Conversation codex = TranscriptReader::read(codexPath, Agent::codex);
    for (const RelayTransfer& transfer : model.relayState().transfers()) EXPECT_EQ(copiesOf(transfer.payload, codex), 1u);

    openDirection(model, pair, Agent::codex);
    f.settle();
    snapshot = model.workspaceSnapshot();
    ASSERT_EQ(snapshot.messages.size(), 1u);
    EXPECT_EQ(snapshot.messages[0].role, "assistant");
    EXPECT_TRUE(snapshot.messages[0].text.starts_with("Fake reply ")) << snapshot.messages[0].text;
    // That reply ended well: the failure of the one before leaves the card, in both directions.
    EXPECT_TRUE(checkUntil(f, [&] { return model.kept().replyFailures.empty(); }));
    for (const Agent source : {Agent::codex, Agent::claude}) {
      openDirection(model, pair, source);
      f.settle();
      const KelvoWorkspaceSnapshot shown = model.workspaceSnapshot();
      EXPECT_NE(shown.statusTitle(), "Codex's reply failed") << rawValue(source);
      EXPECT_FALSE(shown.replyFailure || shown.error) << rawValue(source);
    }
    f.model.reset();
  }
  int status = 0;
  EXPECT_EQ(::waitpid(-1, &status, WNOHANG), -1) << "a child was left behind";
}

// Two transfers delivered into a real Codex thread, then the thread rewound in Codex to before
// the first of them: the thread no longer holds them, so they have not arrived. Both are set aside,
// their messages are offered again with both notes back in the draft, the next Send delivers them
// once, and the way back goes on from where the thread stood.
TEST(RelayCodexCLI, ARewindPastTransfersSetsThemAsideAndTheNextSendCarriesThemOnce) {
  if (const auto why = CodexCLIHome::unavailable()) GTEST_SKIP() << *why;
  ModelFixture f(false);
  platform::sim::SimDesktop desktop;
  desktop.permissions().setAutomationAvailable(false);
  {
    RealThread world(f);
    ASSERT_TRUE(world.ready);
    KelvoModel& model = modelWithTool(f, world.cli);
    const RelayPair pair = pairInChooser(f.executor, model, world.claude(), world.codex());

    const auto deliver = [&](const std::string& note) {
      openDirection(model, pair, Agent::claude);
      f.settle();
      model.setInstruction(note);
      model.sendRelay();
      f.settle();
      EXPECT_FALSE(model.error()) << note << ": " << *model.error();
      EXPECT_TRUE(checkUntil(f, [&] { return model.relayState().pendingTransfers().empty() && !model.isSending(); }))
          << note << ": " << model.status();
      // Its reply over, as the tool's history shows it.
      EXPECT_TRUE(ThreadRequests(world.thread).newestTurnEnded());
    };
    deliver("First note");
    appendMessage(world.claudePath, Agent::claude, "user", "Now the eviction", "u3", "u2");
    appendMessage(world.claudePath, Agent::claude, "assistant", "Evict the oldest", "u4", "u3");
    deliver("Second note");
    ASSERT_EQ(model.relayState().transfers().size(), 2u);
    for (const RelayTransfer& transfer : model.relayState().transfers()) ASSERT_TRUE(transfer.isReceived());

    // In Codex: back to before the first transfer, and another question asked instead.
    {
      ThreadRequests request(world.thread);
      const auto turns = request("thread/turns/list", {{"limit", 20}, {"sortDirection", "asc"}}).at("data");
      ASSERT_EQ(turns.size(), 3u);
      request("thread/revert", {{"beforeTurnId", turns[1].at("id")}});
      request.ask("asked instead");
    }
    EXPECT_TRUE(checkUntil(f, [&] {
      const auto& transfers = model.relayState().transfers();
      return std::all_of(transfers.begin(), transfers.end(), [](const RelayTransfer& t) { return t.isSetAside(); });
    })) << model.status();
    EXPECT_TRUE(model.relayState().pendingTransfers().empty());
    EXPECT_EQ(model.status(), std::string(KelvoModel::codexTakenBackStatusText));

    openDirection(model, pair, Agent::claude);
    f.settle();
    KelvoWorkspaceSnapshot snapshot = model.workspaceSnapshot();
    EXPECT_FALSE(snapshot.error) << *snapshot.error;
    EXPECT_TRUE(snapshot.canSend);
    ASSERT_TRUE(snapshot.takenBack);
    EXPECT_NE(snapshot.takenBack->find("Taken back in Codex: 2 transfers of this direction"), std::string::npos)
        << *snapshot.takenBack;
    EXPECT_EQ(model.instruction(), "First note\n\nSecond note");
    ASSERT_EQ(snapshot.messages.size(), 4u);
    EXPECT_EQ(snapshot.messages[0].text, "Design the cache");
    EXPECT_EQ(snapshot.messages[3].text, "Evict the oldest");

    // The way back: what the thread shows since it stood where the first transfer went in.
    openDirection(model, pair, Agent::codex);
    f.settle();
    snapshot = model.workspaceSnapshot();
    EXPECT_FALSE(snapshot.error) << *snapshot.error;
    ASSERT_EQ(snapshot.messages.size(), 2u) << snapshot.statusTitle();
    EXPECT_EQ(snapshot.messages[0].text, "asked instead");

    // Sent again: delivered once into the thread as the tool has it now.
    deliver(model.instruction().empty() ? "First note\n\nSecond note" : model.instruction());
    ASSERT_EQ(model.relayState().transfers().size(), 3u);
    const RelayTransfer again = model.relayState().transfers().back();
    EXPECT_TRUE(again.isReceived());
    EXPECT_NE(again.payload.find("Evict the oldest"), std::string::npos);
    EXPECT_NE(again.payload.find("Design the cache"), std::string::npos);
    openDirection(model, pair, Agent::claude);
    f.settle();
    EXPECT_FALSE(model.workspaceSnapshot().takenBack);
    model.sendRelay();
    f.settle();
    EXPECT_EQ(model.relayState().transfers().size(), 3u) << "nothing new to send";
    const auto shown = model.relayState().transfers();
    EXPECT_TRUE(std::none_of(shown.begin(), shown.end(), [](const RelayTransfer& t) { return t.isPending(); }));

    // Then its first prompt edited: the thread begins anew, and what went into the rewound
    // revision is taken back too.
    {
      ThreadRequests request(world.thread);
      const auto turns = request("thread/turns/list", {{"limit", 20}, {"sortDirection", "asc"}}).at("data");
      request("thread/revert", {{"beforeTurnId", turns[0].at("id")}});
      request.ask("Hello from Codex, edited");
    }
    EXPECT_TRUE(checkUntil(f, [&] { return model.relayState().transfers().back().isSetAside(); })) << model.status();
    openDirection(model, pair, Agent::claude);
    f.settle();
    EXPECT_EQ(model.instruction(), "First note\n\nSecond note");
    EXPECT_EQ(model.workspaceSnapshot().messages.size(), 4u);
    openDirection(model, pair, Agent::codex);
    f.settle();
    snapshot = model.workspaceSnapshot();
    ASSERT_EQ(snapshot.messages.size(), 2u) << snapshot.statusTitle();
    EXPECT_EQ(snapshot.messages[0].text, "Hello from Codex, edited");
    f.model.reset();
  }
  int status = 0;
  EXPECT_EQ(::waitpid(-1, &status, WNOHANG), -1) << "a child was left behind";
}

// A transfer received in a real Codex thread (A, with a note), then the next one refused while no
// app-server runs (B, kept to be retried); once an app-server runs, the thread's first prompt is
// edited, which takes A back. A is set aside and its note is the next transfer's draft, in view;
// B is retried and sent as it was made (checked against its own messages, which nothing moved),
// and the transfer after it carries A's messages and note once.
TEST(RelayCodexCLI, ARewindPastAReceivedTransferWhileTheNextWaitsToBeRetried) {
  if (const auto why = CodexCLIHome::unavailable()) GTEST_SKIP() << *why;
  ModelFixture f(false);
  platform::sim::SimDesktop desktop;
  desktop.permissions().setAutomationAvailable(false);
  {
    RealThread world(f);
    ASSERT_TRUE(world.ready);
    KelvoModel& model = modelWithTool(f, world.cli);
    const RelayPair pair = pairInChooser(f.executor, model, world.claude(), world.codex());
    openDirection(model, pair, Agent::claude);
    f.settle();
    model.setInstruction("NOTE-A1");
    model.sendRelay();
    f.settle();
    ASSERT_FALSE(model.error()) << *model.error();
    ASSERT_TRUE(checkUntil(f, [&] { return model.relayState().pendingTransfers().empty() && !model.isSending(); }))
        << model.status();
    const RelayTransfer a = model.relayState().transfers().front();
    EXPECT_TRUE(ThreadRequests(world.thread).newestTurnEnded());

    // B: more in Claude Code, refused while no app-server runs.
    appendMessage(world.claudePath, Agent::claude, "user", "Now the eviction", "u3", "u2");
    appendMessage(world.claudePath, Agent::claude, "assistant", "Evict the oldest", "u4", "u3");
    world.cli.killAppServer();
    openDirection(model, pair, Agent::claude);
    f.settle();
    model.sendRelay();
    f.settle();
    ASSERT_TRUE(model.error());
    ASSERT_EQ(model.relayState().pendingTransfers().size(), 1u);
    const RelayTransfer b = model.relayState().pendingTransfers().front();
    ASSERT_TRUE(model.workspaceSnapshot().state.canRetry);

    // The app-server again; in Codex the first prompt edited and sent: A is taken back.
    ASSERT_TRUE(world.cli.startAppServer());
    {
      ThreadRequests request(world.thread);
      const auto turns = request("thread/turns/list", {{"limit", 20}, {"sortDirection", "asc"}}).at("data");
      ASSERT_GE(turns.size(), 2u);
      request("thread/revert", {{"beforeTurnId", turns[0].at("id")}});
      request.ask("Hello from Codex, edited");
    }
    const auto transfer = [&](const std::string& id) {
      for (const RelayTransfer& t : model.relayState().transfers()) {
        if (t.id == id) return t;
      }
      return RelayTransfer{};
    };
    EXPECT_TRUE(checkUntil(f, [&] { return transfer(a.id).isSetAside(); })) << model.status();
    openDirection(model, pair, Agent::claude);
    f.settle();
    KelvoWorkspaceSnapshot snapshot = model.workspaceSnapshot();
    ASSERT_TRUE(snapshot.hasPending);
    ASSERT_TRUE(snapshot.takenBack);
    EXPECT_NE(snapshot.takenBack->find("its note is back in the next draft"), std::string::npos) << *snapshot.takenBack;
    EXPECT_EQ(model.relayState().draft(pair.id, Agent::claude).instruction, "NOTE-A1");
    EXPECT_EQ(model.instruction(), "NOTE-A1") << "the next draft holds it where Edit next draft shows it";

    // Retry: B goes as it was made.
    EXPECT_TRUE(snapshot.state.canRetry);
    model.sendRelay();
    f.settle();
    EXPECT_FALSE(model.error()) << *model.error();
    EXPECT_TRUE(checkUntil(f, [&] { return transfer(b.id).isReceived() && !model.isSending(); })) << model.status();
    EXPECT_EQ(transfer(b.id).payload, b.payload);

    // The next transfer carries A's messages and its note, once.
    openDirection(model, pair, Agent::claude);
    f.settle();
    snapshot = model.workspaceSnapshot();
    EXPECT_EQ(model.instruction(), "NOTE-A1");
    ASSERT_FALSE(snapshot.messages.empty());
    EXPECT_EQ(snapshot.messages.front().text, "Design the cache");
    model.sendRelay();
    f.settle();
    EXPECT_FALSE(model.error()) << *model.error();
    EXPECT_TRUE(checkUntil(f, [&] { return model.relayState().pendingTransfers().empty() && !model.isSending(); }))
        << model.status();
    const RelayTransfer last = model.relayState().transfers().back();
    EXPECT_EQ(last.instruction, "NOTE-A1");
    EXPECT_NE(last.payload.find("Design the cache"), std::string::npos);
    EXPECT_EQ(last.payload.find("Evict the oldest"), std::string::npos) << "B carried that";
    // The thread as the tool writes it now: the revision its edited first prompt began.
    const std::string current = ConversationCatalog::currentRevision(world.codex()).transcriptPath;
    ASSERT_NE(current, world.codexPath);
    const Conversation codex = TranscriptReader::read(current, Agent::codex);
    std::string prompts;
    for (const Message& message : codex.messages) {
      if (message.role == "user") prompts += "\n---\n" + message.text;
    }
    EXPECT_EQ(copiesOf(last.payload, codex), 1u) << prompts;
    EXPECT_EQ(copiesOf(b.payload, codex), 1u) << prompts;
    f.model.reset();
  }
  int status = 0;
  EXPECT_EQ(::waitpid(-1, &status, WNOHANG), -1) << "a child was left behind";
}

// A thread rewound after a confirmed transfer into Claude Code: the link keeps its place, so the
// next transfer carries just what is new (the turn asked instead of the one taken back). A hand-off
// URL naming either file of the thread, with or without its session id, opens the link with its
// note and shows the thread as the tool has it now.
TEST(RelayCodexCLI, ARewoundThreadKeepsItsPlaceAndItsHandOffs) {
  if (const auto why = CodexCLIHome::unavailable()) GTEST_SKIP() << *why;
  ModelFixture f(false);
  platform::sim::SimDesktop desktop;
  {
    RealThread world(f);
    ASSERT_TRUE(world.ready);
    const std::string &thread = world.thread, &codexPath = world.codexPath, &claudePath = world.claudePath;
    KelvoModel& model = modelWithTool(f, world.cli);
    const RelayPair pair = pairInChooser(f.executor, model, world.codex(), world.claude());

    // Codex to Claude Code, copied and pasted by hand: confirmed.
    ASSERT_TRUE(model.copy(desktop.pasteboard())) << model.error().value_or("");
    const RelayTransfer copied = model.relayState().pendingTransfers().at(0);
    appendMessage(claudePath, Agent::claude, "user", copied.payload, "u3", "u2");
    appendMessage(claudePath, Agent::claude, "assistant", "Noted", "u4", "u3");
    model.checkRelayReceipts();
    f.settle();
    ASSERT_TRUE(model.relayState().pendingTransfers().empty());

    // In Codex, one more question, taken back, and another asked instead.
    std::string revision;
    {
      ThreadRequests request(thread);
      request.ask("a question taken back");
      const auto turns = request("thread/turns/list", {{"limit", 20}, {"sortDirection", "asc"}}).at("data");
      ASSERT_EQ(turns.size(), 2u);
      revision = request("thread/revert", {{"beforeTurnId", turns[1].at("id")}}).at("thread").at("path");
      request.ask("asked instead");
    }
    ASSERT_NE(revision, codexPath);

    openDirection(model, pair, Agent::codex);
    f.settle();
    KelvoWorkspaceSnapshot snapshot = model.workspaceSnapshot();
    EXPECT_FALSE(snapshot.error) << *snapshot.error;
    ASSERT_EQ(snapshot.messages.size(), 2u);
    EXPECT_EQ(snapshot.messages[0].text, "asked instead");
    EXPECT_TRUE(snapshot.messages[1].text.starts_with("Fake reply ")) << snapshot.messages[1].text;

    int n = 0;
    for (const std::string& file : {codexPath, revision}) {
      for (const bool withSession : {true, false}) {
        const std::string note = "note " + std::to_string(++n);
        model.newLink();
        f.settle();
        model.open("kelvo://handoff?source=codex" + (withSession ? "&session_id=" + thread : std::string()) +
                   "&file=" + file + "&instruction=note%20" + std::to_string(n));
        f.settle();
        EXPECT_FALSE(model.error()) << note << ": " << *model.error();
        EXPECT_EQ(model.selectedPairID(), pair.id) << note;
        EXPECT_NE(model.instruction().find(note), std::string::npos) << note << ": " << model.instruction();
        ASSERT_TRUE(model.conversation()) << note;
        EXPECT_EQ(userTexts(*model.conversation()), (std::vector<std::string>{"Hello from Codex", "asked instead"}))
            << note;
      }
    }
    f.model.reset();
  }
  int status = 0;
  EXPECT_EQ(::waitpid(-1, &status, WNOHANG), -1) << "a child was left behind";
}

// A transfer pasted into a real Codex thread by hand, whose reply fails: no watcher of Kelvo's
// follows it, yet the failure is said on the pair while it stays open, stays in view after a
// restart, and once dismissed a further start says nothing.
TEST(RelayCodexCLI, AReplyThatFailedAfterAPasteByHandIsSaidAndKeptUntilDismissed) {
  if (const auto why = CodexCLIHome::unavailable()) GTEST_SKIP() << *why;
  ModelFixture f(false);
  platform::sim::SimDesktop desktop;
  {
    RealThread world(f, {.modelRetries = 0});
    ASSERT_TRUE(world.ready);
    KelvoModel& model = modelWithTool(f, world.cli);
    const RelayPair pair = pairInChooser(f.executor, model, world.claude(), world.codex());
    model.setInstruction("[[err500]] A plain note from the user");
    ASSERT_TRUE(model.copy(desktop.pasteboard())) << model.error().value_or("");
    const RelayTransfer copied = model.relayState().pendingTransfers().at(0);
    {
      ThreadRequests request(world.thread);
      const std::string turn = request("turn/start", {{"input", {{{"type", "text"}, {"text", copied.payload}}}}})
                                   .at("turn")
                                   .at("id")
                                   .get<std::string>();
      EXPECT_TRUE(test::waitForPeer(
          [&] {
            const auto newest = request("thread/turns/list", {{"limit", 1}, {"sortDirection", "desc"}}).at("data");
            return !newest.empty() && newest[0].at("id") == turn && newest[0].at("status") == "failed";
          },
          test::peerDeadline(std::chrono::seconds(90)), std::chrono::milliseconds(200)));
    }
    EXPECT_TRUE(checkUntil(f, [&] { return model.relayState().pendingTransfers().empty(); })) << model.status();
    EXPECT_TRUE(test::waitForPeer([&] { return !model.kept().replyFailures.empty(); },
                                  test::peerDeadline(std::chrono::seconds(60)), std::chrono::milliseconds(100),
                                  [&] { f.settle(); }));

    // The next start shows it still.
    KelvoModel& again = modelWithTool(f, world.cli);
    ASSERT_EQ(again.selectedPairID(), pair.id);
    f.settle();
    EXPECT_FALSE(again.kept().replyFailures.empty());
    const KelvoWorkspaceSnapshot snapshot = again.workspaceSnapshot();
    EXPECT_EQ(snapshot.statusTitle(), "Codex's reply failed");
    EXPECT_TRUE(snapshot.error.value_or("").starts_with(
        "Codex's reply failed. The transfer arrived; nothing needs to be sent again.\nCodex: "))
        << snapshot.error.value_or("");
    EXPECT_EQ(again.relayState().transfers().front().status, RelayTransfer::Status::received);
    again.dismissFailure();
    f.settle();

    KelvoModel& third = modelWithTool(f, world.cli);
    openDirection(third, pair, Agent::claude);
    f.settle();
    EXPECT_TRUE(third.kept().replyFailures.empty());
    EXPECT_FALSE(third.workspaceSnapshot().error);
    f.model.reset();
  }
  int status = 0;
  EXPECT_EQ(::waitpid(-1, &status, WNOHANG), -1) << "a child was left behind";
}

// A Codex tool closed during a reply (its terminal closed: the app-server that ran the turn is
// killed) leaves the thread's transcript inside that turn for good; the tool, started again, calls
// the turn interrupted. Kelvo reads the thread as the tool does: free again as source and as
// destination once its answer may be asked again, and the next transfer is delivered once.
TEST(RelayCodexCLI, AThreadWhoseToolWasClosedDuringAReplyTakesTheNextTransferOnce) {
  if (const auto why = CodexCLIHome::unavailable()) GTEST_SKIP() << *why;
  ModelFixture f(false);
  {
    RealThread world(f);
    ASSERT_TRUE(world.ready);
    KelvoModel& model = modelWithTool(f, world.cli);
    const RelayPair pair = pairInChooser(f.executor, model, world.claude(), world.codex());

    const std::string slow = "[[slow]] think it over";
    {
      ThreadRequests request(world.thread);
      request("turn/start", {{"input", {{{"type", "text"}, {"text", slow}}}}});
      ASSERT_TRUE(test::waitForPeer(
          [&] {
            const Conversation thread = TranscriptReader::read(world.codexPath, Agent::codex);
            return thread.isBusy && !thread.messages.empty() && thread.messages.back().text == slow;
          },
          test::peerDeadline(std::chrono::seconds(60)), std::chrono::milliseconds(100)));
      // While the reply runs, the pair waits for it.
      model.checkRelayReceipts();
      f.settle();
      EXPECT_EQ(model.workspaceSnapshot().statusTitle(), "Waiting for Codex");
      world.cli.killAppServer();
    }
    ASSERT_TRUE(world.cli.startAppServer());
    EXPECT_TRUE(TranscriptReader::read(world.codexPath, Agent::codex).isBusy) << "the transcript stays inside the turn";

    // The answer that the reply runs is asked again once it is old enough.
    f.executor.advance(KelvoModel::replyRecheck);
    model.checkRelayReceipts();
    f.settle();
    EXPECT_NE(model.workspaceSnapshot().statusTitle(), "Waiting for Codex");
    openDirection(model, pair, Agent::codex);
    f.settle();
    ASSERT_TRUE(model.conversation());
    EXPECT_FALSE(model.conversation()->isBusy) << "as source";

    openDirection(model, pair, Agent::claude);
    f.settle();
    model.setInstruction("After the closed tool");
    model.sendRelay();
    f.settle();
    ASSERT_FALSE(model.error()) << *model.error();
    ASSERT_EQ(model.relayState().transfers().size(), 1u);
    const RelayTransfer sent = model.relayState().transfers().front();
    EXPECT_TRUE(checkUntil(f, [&] {
      return model.relayState().pendingTransfers().empty() &&
             CodexRelaySender::completedPayload(sent.payload, sent.destinationBefore,
                                                TranscriptReader::read(world.codexPath, Agent::codex));
    })) << model.status();
    EXPECT_EQ(copiesOf(sent.payload, TranscriptReader::read(world.codexPath, Agent::codex)), 1u);
    EXPECT_TRUE(model.kept().replyFailures.empty());
    f.model.reset();
  }
  int status = 0;
  EXPECT_EQ(::waitpid(-1, &status, WNOHANG), -1) << "a child was left behind";
}

// A start into a new Claude Code conversation waits for its paste, so every tick checks receipts,
// and a linked Codex thread was rewound (read through the tool). A tick that finds nothing changed
// starts no process, and a quit during a check goes at once.
TEST(RelayCodexCLI, WhileAStartWaitsBesideARewoundThreadATickStartsNoToolAndAQuitGoesAtOnce) {
  if (const auto why = CodexCLIHome::unavailable()) GTEST_SKIP() << *why;
  ModelFixture f(false);
  platform::sim::SimDesktop desktop;
  desktop.permissions().setAutomationAvailable(false);  // Claude is reached by pasting, as here
  {
    RealThread world(f);
    ASSERT_TRUE(world.ready);
    const std::string second = world.cli.createThread("Another Codex thread");
    ASSERT_FALSE(second.empty());
    KelvoModel& model = modelWithTool(f, world.cli);
    pairInChooser(f.executor, model, world.codex(), world.claude());
    {
      ThreadRequests request(world.thread);
      request.ask("a question taken back");
      const auto turns = request("thread/turns/list", {{"limit", 20}, {"sortDirection", "asc"}}).at("data");
      ASSERT_EQ(turns.size(), 2u);
      request("thread/revert", {{"beforeTurnId", turns[1].at("id")}});
    }

    // The second thread starts a new Claude Code conversation: copied, waiting for the paste.
    model.newLink();
    f.settle();
    chooseSourceCard(model, ConversationCatalog::reference(world.cli.transcriptOf(second).string(), Agent::codex));
    f.settle();
    ASSERT_EQ(model.destination(), Agent::claude);
    model.startNewRelay();
    f.settle();
    ASSERT_EQ(model.relayState().pendingInitialTransfers().size(), 1u) << model.error().value_or("");

    DesktopCommandMonitor monitor(f.home.environment());
    ChatGPTBrowserSender sender;
    ChatGPTConsultationModel consultation(sender);
    std::vector<std::string> alerts;
    KelvoAppDelegate delegate([&](const std::string& text) { alerts.push_back(text); },
                              [](const KelvoQuitConfirmation&) { return false; });
    bindQuitGuard(delegate, model, monitor, consultation, {});

    // Ticks; once the files are as they stay, none starts a process. A check runs during one of
    // them (asked for, as the ticks check only after a change) and holds up no quit.
    const std::string revision = ConversationCatalog::currentRevision(world.codex()).transcriptPath;
    ASSERT_NE(revision, world.codexPath);
    model.startReceiptPolling();
    // The first check after the rewind reads the thread's new revision through the tool.
    f.executor.advance(std::chrono::seconds(2));
    f.settle();
    std::size_t quietTicks = 0;
    bool quitDuringACheck = false;
    for (int tick = 0; tick < 40 && quietTicks < 5; ++tick) {
      const files::FileStamp before = files::stampOf(revision);
      const std::uint64_t launches = platform::ChildProcess::launches();
      f.executor.holdBackground(true);
      f.executor.advance(std::chrono::seconds(2));
      if (!quitDuringACheck && !model.isCheckingReceipts()) model.checkRelayReceipts();
      if (model.isCheckingReceipts() && !quitDuringACheck) {
        quitDuringACheck = true;
        EXPECT_TRUE(delegate.applicationShouldTerminate());
        EXPECT_TRUE(alerts.empty());
      }
      f.executor.holdBackground(false);
      f.settle();
      if (files::stampOf(revision) != before) {
        quietTicks = 0;
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        continue;
      }
      EXPECT_EQ(platform::ChildProcess::launches(), launches) << "tick " << tick;
      ++quietTicks;
    }
    EXPECT_EQ(quietTicks, 5u);
    EXPECT_TRUE(quitDuringACheck);
    model.stopReceiptPolling();
    f.model.reset();
  }
  int status = 0;
  EXPECT_EQ(::waitpid(-1, &status, WNOHANG), -1) << "a child was left behind";
}

std::vector<std::string> shownTexts(const KelvoWorkspaceSnapshot& snapshot) {
  std::vector<std::string> out;
  for (const auto& message : snapshot.messages) out.push_back(message.text);
  return out;
}

// Codex: "Fix the parser", "Run the tests", each answered, carried to Claude Code and pasted there.
// The provider is restarted and counts its replies from 1 again: the user sends the first prompt
// again in Codex (Esc Esc to it, Enter) and "Run the tests" again, and both replies come back with
// the ids and texts they had. What the thread's new file holds is new, however its lines, texts
// and item ids fall: the next transfer carries the four messages, and once it is pasted nothing is
// offered.
TEST(RelayCodexCLI, WhatCodexWritesAfterTheFirstPromptIsSentAgainIsCarriedOnce) {
  if (const auto why = CodexCLIHome::unavailable()) GTEST_SKIP() << *why;
  ModelFixture f(false);
  platform::sim::SimDesktop desktop;
  desktop.permissions().setAutomationAvailable(false);
  {
    CodexCLIHome cli;
    const std::string thread = cli.createThread("Fix the parser");
    ASSERT_FALSE(thread.empty());
    cli.resumeThread(thread, "Run the tests");
    ASSERT_TRUE(cli.startAppServer());
    const std::string codexPath = cli.transcriptOf(thread).string();
    const std::string claudePath =
        f.home.writeClaude(claudeSession, {{"user", "Design the cache"}, {"assistant", "Keep the last read state"}});
    KelvoModel& model = modelWithTool(f, cli);
    const RelayPair pair = pairInChooser(f.executor, model, ConversationCatalog::reference(codexPath, Agent::codex),
                                         referenceOf(claudePath, Agent::claude));
    openDirection(model, pair, Agent::codex);
    f.settle();
    ASSERT_EQ(shownTexts(model.workspaceSnapshot()).size(), 4u);
    ASSERT_TRUE(model.copy(desktop.pasteboard())) << model.error().value_or("");
    const RelayTransfer first = model.relayState().pendingTransfers().front();
    appendMessage(claudePath, Agent::claude, "user", first.payload, "u3", "u2");
    appendMessage(claudePath, Agent::claude, "assistant", "Noted", "u4", "u3");
    ASSERT_TRUE(checkUntil(f, [&] { return model.relayState().pendingTransfers().empty(); })) << model.status();
    std::vector<std::string> before;
    for (const Message& message : TranscriptReader::read(codexPath, Agent::codex).messages) {
      before.push_back(message.text);
    }

    ASSERT_TRUE(cli.restartModelServer());
    {
      ThreadRequests request(thread);
      const auto turns = request("thread/turns/list", {{"limit", 20}, {"sortDirection", "asc"}}).at("data");
      ASSERT_EQ(turns.size(), 2u);
      request("thread/revert", {{"beforeTurnId", turns[0].at("id")}});
      request.ask("Fix the parser");
      request.ask("Run the tests");
    }
    openDirection(model, pair, Agent::codex);
    f.settle();
    const std::vector<std::string> offered = shownTexts(model.workspaceSnapshot());
    ASSERT_EQ(offered.size(), 4u) << model.workspaceSnapshot().statusTitle();
    // The replies came back as they were.
    EXPECT_EQ(offered, before);
    ASSERT_TRUE(model.copy(desktop.pasteboard())) << model.error().value_or("");
    const RelayTransfer second = model.relayState().pendingTransfers().front();
    EXPECT_NE(second.id, first.id);
    appendMessage(claudePath, Agent::claude, "user", second.payload, "u5", "u4");
    appendMessage(claudePath, Agent::claude, "assistant", "Noted again", "u6", "u5");
    ASSERT_TRUE(checkUntil(f, [&] { return model.relayState().pendingTransfers().empty(); })) << model.status();
    openDirection(model, pair, Agent::codex);
    f.settle();
    EXPECT_TRUE(shownTexts(model.workspaceSnapshot()).empty());
    EXPECT_EQ(model.workspaceSnapshot().statusTitle(), "Up to date");
    f.model.reset();
  }
  int status = 0;
  EXPECT_EQ(::waitpid(-1, &status, WNOHANG), -1) << "a child was left behind";
}

// A thread emptied by Esc Esc to its only prompt; a transfer from Claude Code sent into it, its only
// prompt now; Esc Esc to that prompt empties the thread again (the tool writes a file that
// inherits a history of no turn): the transfer is set aside and its messages and note are offered
// again, also after Kelvo starts again. The way back offers nothing of what was rewound away.
TEST(RelayCodexCLI, AThreadEmptiedAgainAndAgainOffersItsTransferEveryTime) {
  if (const auto why = CodexCLIHome::unavailable()) GTEST_SKIP() << *why;
  ModelFixture f(false);
  {
    RealThread world(f);
    ASSERT_TRUE(world.ready);
    KelvoModel* model = &modelWithTool(f, world.cli);
    const RelayPair pair = pairInChooser(f.executor, *model, world.claude(), world.codex());
    const auto revertAll = [&] {
      ThreadRequests request(world.thread);
      const auto turns = request("thread/turns/list", {{"limit", 20}, {"sortDirection", "asc"}}).at("data");
      ASSERT_EQ(turns.size(), 1u);
      request("thread/revert", {{"beforeTurnId", turns[0].at("id")}});
      EXPECT_TRUE(request("thread/turns/list", {{"limit", 20}, {"sortDirection", "asc"}}).at("data").empty());
    };
    const auto status = [&](const std::string& id) {
      for (const RelayTransfer& t : model->relayState().transfers()) {
        if (t.id == id) return std::optional<RelayTransfer>(t);
      }
      return std::optional<RelayTransfer>();
    };
    revertAll();
    openDirection(*model, pair, Agent::claude);
    f.settle();
    const std::vector<std::string> offered = shownTexts(model->workspaceSnapshot());
    ASSERT_EQ(offered, (std::vector<std::string>{"Design the cache", "Keep the last read state"}));
    model->setInstruction("Please check this design");
    {
      openDirection(*model, pair, Agent::claude);
      f.settle();
      model->sendRelay();
      f.settle();
      ASSERT_FALSE(model->error()) << *model->error();
      const RelayTransfer sent = model->relayState().transfers().back();
      EXPECT_NE(sent.payload.find("Please check this design"), std::string::npos);
      ASSERT_TRUE(checkUntil(f, [&] { return model->relayState().pendingTransfers().empty(); })) << model->status();
      {
        ThreadRequests request(world.thread);
        ASSERT_TRUE(request.newestTurnEnded());
      }
      revertAll();
      EXPECT_TRUE(checkUntil(f, [&] {
        const auto found = status(sent.id);
        return found && found->isSetAside();
      })) << model->status();
      openDirection(*model, pair, Agent::claude);
      f.settle();
      EXPECT_EQ(shownTexts(model->workspaceSnapshot()), offered);
      EXPECT_EQ(model->instruction(), "Please check this design");
      openDirection(*model, pair, Agent::codex);
      f.settle();
      EXPECT_TRUE(shownTexts(model->workspaceSnapshot()).empty());
      // Kelvo starts again: the same.
      model = &modelWithTool(f, world.cli);
      EXPECT_TRUE(status(sent.id)->isSetAside());
      openDirection(*model, pair, Agent::claude);
      f.settle();
      EXPECT_EQ(shownTexts(model->workspaceSnapshot()), offered);
      EXPECT_EQ(model->instruction(), "Please check this design");
    }
    f.model.reset();
  }
  int status = 0;
  EXPECT_EQ(::waitpid(-1, &status, WNOHANG), -1) << "a child was left behind";
}

}}  // namespace
}  // namespace kelvo
