// Conversations the real Claude Code tool writes, offline against the stand-in model server, read
// as the tool shows them: a background agent's report, a Stop hook that blocks, a partial
// compaction, a prompt withdrawn before any reply, a tool killed or closed mid-reply, two terminals
// on one conversation, and the file a refused "/resume" leaves.

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "KelvoCore/Transcripts/ClaudeCodeSessions.h"
#include "KelvoCore/Transcripts/ConversationCatalog.h"
#include "KelvoCore/Transcripts/TranscriptReader.h"
#include "Platform/ChildProcess.h"
#include "support/ClaudeCLIEditor.h"
#include "support/ClaudeCLIHome.h"
#include "support/PeerTime.h"

using namespace kelvo;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

namespace {
namespace KELVO_UNITY_ID {

std::string contents(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

Conversation readTranscript(const fs::path& path) { return TranscriptReader::read(path.string(), Agent::claude); }

std::vector<std::string> texts(const Conversation& conversation) {
  std::vector<std::string> out;
  for (const auto& message : conversation.messages) out.push_back(message.role.str() + ": " + message.text);
  return out;
}

// How many records of the transcript hold `text` in their line.
std::size_t recordsHolding(const fs::path& transcript, const std::string& text) {
  const std::string all = contents(transcript);
  std::size_t found = 0;
  for (std::size_t at = all.find(text); at != std::string::npos; at = all.find(text, at + 1)) ++found;
  return found;
}

// Waits until the transcript holds `count` records whose line contains `text`.
bool waitForRecords(const fs::path& transcript, const std::string& text, std::size_t count = 1) {
  return test::waitForPeer([&] { return recordsHolding(transcript, text) >= count; }, test::peerDeadline(60s), 100ms);
}

// The same wait beside the tool's editor: a wait that runs out says so, with the editor's screen.
bool waitForRecords(const test::ClaudeCLIEditor& editor, const fs::path& transcript, const std::string& text,
                    std::size_t count = 1) {
  return editor.waitFor(
      std::to_string(count) + " records holding " + text + " in the transcript",
      [&] { return recordsHolding(transcript, text) >= count; }, 60s);
}

// Waits until the tool has written `prompt` as a prompt of the conversation.
bool waitForPrompt(const fs::path& transcript, const std::string& prompt) {
  return test::waitForPeer([&] { return test::ClaudeCLIHome::holdsPrompt(transcript, prompt); },
                           test::peerDeadline(60s), 100ms);
}

// The report of an agent the tool ran in the background starts a turn of its own, which the tool
// shows as the agent's end, not as a message.
TEST(ClaudeCodeTool, ABackgroundAgentsReportIsNoMessage) {
  if (const auto missing = test::ClaudeCLIHome::unavailable()) GTEST_SKIP() << *missing;
  test::ClaudeCLIHome claude;
  const std::string session = claude.startConversation("Look around [[agentbg:look around]]");
  ASSERT_FALSE(session.empty());
  const fs::path transcript = claude.transcriptOf(session);
  ASSERT_NE(contents(transcript).find("task-notification"), std::string::npos) << "the tool wrote no report";

  const Conversation read = readTranscript(transcript);
  EXPECT_FALSE(read.isBusy);
  EXPECT_FALSE(read.hasAmbiguousBranches);
  const std::vector<std::string> all = texts(read);
  ASSERT_GE(all.size(), 3u);
  EXPECT_EQ(all.front(), "user: Look around [[agentbg:look around]]");
  for (std::size_t i = 1; i < all.size(); ++i) EXPECT_TRUE(all[i].starts_with("assistant: ")) << all[i];
}

// A Stop hook that blocks hands the model its reason, and the model goes on: the conversation is
// busy until that reply ends, and the reason is no message.
TEST(ClaudeCodeTool, AStopHookThatBlocksKeepsTheTurnGoing) {
  if (const auto missing = test::ClaudeCLIHome::unavailable()) GTEST_SKIP() << *missing;
  test::ClaudeCLIHome claude;
  // The hook blocks once per turn with the reason in "reason.txt" beside it.
  const fs::path hook = claude.work() / "stop-hook.py";
  std::ofstream(hook) << "import json, sys, pathlib\n"
                         "if not json.load(sys.stdin).get('stop_hook_active'):\n"
                         "    reason = (pathlib.Path(__file__).parent / 'reason.txt').read_text()\n"
                         "    print(json.dumps({'decision': 'block', 'reason': reason}))\n";
  fs::create_directories(claude.work() / ".claude");
  std::ofstream(claude.work() / ".claude/settings.json")
      << nlohmann::json{{"hooks",
                         {{"Stop", {{{"hooks", {{{"type", "command"}, {"command", "python3 " + hook.string()}}}}}}}}}}
             .dump();
  std::ofstream(claude.work() / "reason.txt") << "Please also check the tests.";
  const std::string session = claude.startConversation("Tidy up");
  ASSERT_FALSE(session.empty());
  const fs::path transcript = claude.transcriptOf(session);
  ASSERT_NE(contents(transcript).find("Stop hook feedback"), std::string::npos) << "the hook did not block";
  const Conversation finished = readTranscript(transcript);
  EXPECT_FALSE(finished.isBusy);
  ASSERT_EQ(finished.messages.size(), 3u) << testing::PrintToString(texts(finished));
  EXPECT_EQ(texts(finished)[0], "user: Tidy up");

  // The model's answer to the reason stalls: read while it works, then stopped by the user.
  std::ofstream(claude.work() / "reason.txt") << "Go on [[slow]]";
  platform::ChildProcess child(
      platform::ChildLaunch{.executable = test::ClaudeCLIHome::executable().string(),
                            .arguments = {"-p", "Tidy more", "--model", "claude-sonnet-4-5", "--resume", session},
                            .workingDirectory = claude.work().string(),
                            .environment = claude.environment(),
                            .standardOutput = platform::ChildStreamSetup::nullDevice});
  ASSERT_TRUE(waitForRecords(transcript, "\"stop_hook_summary\"", 3)) << contents(transcript);
  const Conversation working = readTranscript(transcript);
  EXPECT_TRUE(working.isBusy);
  EXPECT_EQ(working.messages.size(), 5u) << testing::PrintToString(texts(working));
  child.signalGroup(SIGINT);
  if (!child.waitUntil(std::chrono::steady_clock::now() + test::peerDeadline(60s))) child.kill();
  ASSERT_TRUE(waitForRecords(transcript, "[Request interrupted by user"));
  EXPECT_FALSE(readTranscript(transcript).isBusy);
}

// "Summarize up to here" on beta, then delta: the tool shows beta and gamma after the summary, and
// the conversation reads alpha to delta with every reply.
TEST(ClaudeCodeTool, APartialCompactionKeepsTheMessagesItPreserved) {
  if (const auto missing = test::ClaudeCLIEditor::unavailable()) GTEST_SKIP() << *missing;
  test::ClaudeCLIHome claude;
  const std::string session = claude.startConversation("alpha");
  ASSERT_FALSE(session.empty());
  claude.resumeConversation(session, "beta");
  claude.resumeConversation(session, "gamma");
  const fs::path transcript = claude.transcriptOf(session);
  {
    test::ClaudeCLIEditor editor(claude, session);
    ASSERT_TRUE(editor.ready());
    ASSERT_TRUE(editor.openRewindMenu());
    ASSERT_TRUE(editor.pickInRewindMenu("beta"));
    ASSERT_TRUE(editor.chooseInRewindMenu("Summarize up to here"));
    ASSERT_TRUE(waitForRecords(editor, transcript, "\"preservedSegment\""));
    ASSERT_TRUE(editor.waitForScreen("Summarized conversation"));
    ASSERT_TRUE(editor.clearInput());
    editor.type("delta");
    ASSERT_TRUE(editor.submit("delta"));
    ASSERT_TRUE(waitForRecords(editor, transcript, "\"stop_reason\":\"end_turn\"", 4));
  }
  const Conversation read = readTranscript(transcript);
  EXPECT_FALSE(read.isBusy);
  const std::vector<std::string> all = texts(read);
  ASSERT_EQ(all.size(), 8u) << testing::PrintToString(all);
  EXPECT_EQ(all[0], "user: alpha");
  EXPECT_EQ(all[2], "user: beta");
  EXPECT_EQ(all[4], "user: gamma");
  EXPECT_EQ(all[6], "user: delta");

  // What the tool shows on resuming it: the kept messages and delta after the summary, in the
  // order read.
  test::ClaudeCLIEditor resumed(claude, session);
  ASSERT_TRUE(resumed.ready());
  ASSERT_TRUE(resumed.waitForScreen("delta"));
  const std::string screen = resumed.screen();
  const std::size_t beta = screen.find("❯ beta"), gamma = screen.find("❯ gamma"), delta = screen.find("❯ delta");
  EXPECT_TRUE(beta != std::string::npos && beta < gamma && gamma < delta && delta != std::string::npos) << screen;
}

// Sent, withdrawn with Esc before any reply (the tool puts the text back in its editor), then
// another message sent: one branch, and the withdrawn prompt is no message.
TEST(ClaudeCodeTool, APromptWithdrawnBeforeAnyReplyIsNoBranch) {
  if (const auto missing = test::ClaudeCLIEditor::unavailable()) GTEST_SKIP() << *missing;
  test::ClaudeCLIHome claude;
  const std::string session = claude.startConversation("first");
  ASSERT_FALSE(session.empty());
  const fs::path transcript = claude.transcriptOf(session);
  {
    test::ClaudeCLIEditor editor(claude, session);
    ASSERT_TRUE(editor.ready());
    // The stand-in holds its reply for long enough that Esc comes first on any machine.
    editor.type("withdrawn [[sleep:600]]");
    ASSERT_TRUE(editor.submit("withdrawn [[sleep:600]]"));
    ASSERT_TRUE(editor.waitFor(
        "the prompt in the transcript",
        [&] { return test::ClaudeCLIHome::holdsPrompt(transcript, "withdrawn [[sleep:600]]"); }, 60s));
    ASSERT_TRUE(editor.withdraw("withdrawn"));
    ASSERT_TRUE(editor.clearInput());
    editor.type("sent instead");
    ASSERT_TRUE(editor.submit("sent instead"));
    ASSERT_TRUE(waitForRecords(editor, transcript, "\"stop_reason\":\"end_turn\"", 2));
    editor.type("and more");
    ASSERT_TRUE(editor.submit("and more"));
    ASSERT_TRUE(waitForRecords(editor, transcript, "\"stop_reason\":\"end_turn\"", 3));
  }
  const Conversation read = readTranscript(transcript);
  EXPECT_FALSE(read.hasAmbiguousBranches);
  EXPECT_FALSE(read.isBusy);
  const std::vector<std::string> all = texts(read);
  ASSERT_EQ(all.size(), 6u) << testing::PrintToString(all);
  EXPECT_EQ(all[2], "user: sent instead");
  EXPECT_EQ(all[4], "user: and more");
}

// The instances of the tool registered as holding `session`, by process id, with their status
// ("busy", "idle"); a killed one stays registered.
std::map<long long, std::string> registered(const test::ClaudeCLIHome& claude, const std::string& session) {
  std::map<long long, std::string> instances;
  std::error_code error;
  for (const auto& entry : fs::directory_iterator(claude.configuration() / "sessions", error)) {
    if (entry.path().extension() != ".json") continue;
    const auto instance = nlohmann::json::parse(contents(entry.path()), nullptr, false);
    if (!instance.is_object() || instance.value("sessionId", "") != session || !instance.contains("pid")) continue;
    if (instance["pid"].is_number_integer())
      instances[instance["pid"].get<long long>()] = instance.value("status", "?");
  }
  return instances;
}

Conversation settledReading(const fs::path& transcript) {
  Conversation reading = readTranscript(transcript);
  ClaudeCodeSessions::settleTurn(reading, transcript.string());
  return reading;
}

// Killed while it replies (the stand-in holds its reply), and the terminal closed while it
// replies: the transcript ends in the prompt either way, and the turn reads busy while the tool
// runs and idle once it is gone, as the tool shows the conversation when it is resumed.
TEST(ClaudeCodeTool, ATurnLeftByAToolKilledOrClosedMidReplyIsOver) {
  if (const auto missing = test::ClaudeCLIEditor::unavailable()) GTEST_SKIP() << *missing;
  test::ClaudeCLIHome claude;
  const std::string session = claude.startConversation("first");
  ASSERT_FALSE(session.empty());
  const fs::path transcript = claude.transcriptOf(session);
  long long killed = 0;
  {
    platform::ChildProcess child(platform::ChildLaunch{
        .executable = test::ClaudeCLIHome::executable().string(),
        .arguments = {"-p", "second [[slow]]", "--model", "claude-sonnet-4-5", "--resume", session},
        .workingDirectory = claude.work().string(),
        .environment = claude.environment(),
        .standardOutput = platform::ChildStreamSetup::nullDevice});
    killed = child.pid();
    ASSERT_TRUE(waitForPrompt(transcript, "second [[slow]]")) << contents(transcript);
    ASSERT_TRUE(test::waitForPeer([&] { return registered(claude, session)[killed] == "busy"; },
                                  test::peerDeadline(60s), 100ms));
    const Conversation working = settledReading(transcript);
    EXPECT_TRUE(working.isBusy);
    EXPECT_FALSE(working.busyUnconfirmed);
    child.kill();
  }
  EXPECT_EQ(registered(claude, session), (std::map<long long, std::string>{{killed, "busy"}}))
      << "a killed tool leaves its entry behind";
  EXPECT_TRUE(readTranscript(transcript).isBusy) << "the transcript alone still reads the turn as running";
  EXPECT_FALSE(settledReading(transcript).isBusy);

  const auto resumedStatus = [&] {
    auto instances = registered(claude, session);
    instances.erase(killed);
    return instances.size() == 1 ? instances.begin()->second : std::string();
  };
  {
    test::ClaudeCLIEditor editor(claude, session);
    ASSERT_TRUE(editor.ready());
    // Resumed, the tool shows the conversation idle, and so does Kelvo.
    ASSERT_TRUE(editor.waitFor(
        "the resumed tool registered idle", [&] { return resumedStatus() == "idle"; }, 60s));
    EXPECT_FALSE(settledReading(transcript).isBusy);
    editor.type("third [[slow]]");
    ASSERT_TRUE(editor.submit("third [[slow]]"));
    ASSERT_TRUE(editor.waitFor(
        "the prompt in the transcript", [&] { return test::ClaudeCLIHome::holdsPrompt(transcript, "third [[slow]]"); },
        60s));
    ASSERT_TRUE(editor.waitFor(
        "the resumed tool registered busy", [&] { return resumedStatus() == "busy"; }, 60s));
    EXPECT_TRUE(settledReading(transcript).isBusy);
  }  // the terminal closes
  ASSERT_TRUE(
      test::waitForPeer([&] { return registered(claude, session).size() == 1; }, test::peerDeadline(60s), 100ms))
      << "the tool went with its terminal and took its entry along";
  EXPECT_TRUE(readTranscript(transcript).isBusy);
  EXPECT_FALSE(settledReading(transcript).isBusy);
}

// Two terminals on one conversation: B sends, then A (which still shows the conversation as it was
// before B's prompt), and A is closed while B stays open. The tool resumes A's branch, the one A
// named as it ended, while B still shows its own: the reading follows A's and says that a terminal
// may show another branch. Once B is closed too, the tool resumes B's, and so does the reading.
TEST(ClaudeCodeTool, ATerminalLeftOpenOnAnotherBranchThanTheOneResumedIsSaid) {
  if (const auto missing = test::ClaudeCLIEditor::unavailable()) GTEST_SKIP() << *missing;
  test::ClaudeCLIHome claude;
  const std::string session = claude.startConversation("first");
  ASSERT_FALSE(session.empty());
  const fs::path transcript = claude.transcriptOf(session);
  const auto allIdle = [&] {
    const auto instances = registered(claude, session);
    return instances.size() == 2 &&
           std::all_of(instances.begin(), instances.end(), [](const auto& entry) { return entry.second == "idle"; });
  };
  test::ClaudeCLIEditor a(claude, session);
  test::ClaudeCLIEditor b(claude, session);
  ASSERT_TRUE(a.ready() && b.ready());
  b.type("typed in B");
  b.pressEnter();
  ASSERT_TRUE(waitForRecords(transcript, "\"stop_reason\":\"end_turn\"", 2)) << b.screen();
  ASSERT_TRUE(test::waitForPeer(allIdle, test::peerDeadline(60s), 100ms)) << "B's reply never ended";
  a.type("typed in A");
  a.pressEnter();
  ASSERT_TRUE(waitForRecords(transcript, "\"stop_reason\":\"end_turn\"", 3)) << a.screen();
  ASSERT_TRUE(a.close()) << a.screen();

  Conversation reading = readTranscript(transcript);
  ClaudeCodeSessions::settle(reading, transcript.string());
  EXPECT_EQ(texts(reading).at(2), "user: typed in A");
  EXPECT_TRUE(reading.shownInSeveralTerminals);
  EXPECT_TRUE(reading.hasAmbiguousBranches);
  ASSERT_FALSE(reading.otherBranchMessages.empty());
  EXPECT_EQ(reading.otherBranchMessages.front().text, "typed in B");

  ASSERT_TRUE(b.close()) << b.screen();
  reading = readTranscript(transcript);
  ClaudeCodeSessions::settle(reading, transcript.string());
  EXPECT_EQ(texts(reading).at(2), "user: typed in B");
  EXPECT_FALSE(reading.shownInSeveralTerminals);
  EXPECT_FALSE(reading.hasAmbiguousBranches);
}

// Terminal A sends; terminal B then resumes the conversation where A stands and sends from there;
// B is closed, then A, which names as it ends the leaf it still shows. The tool resumes at what B
// wrote, below A's leaf, and so does the reading: nothing B wrote is taken back.
TEST(ClaudeCodeTool, ASecondTerminalThatWentOnFromTheFirstIsResumedWhereItEnded) {
  if (const auto missing = test::ClaudeCLIEditor::unavailable()) GTEST_SKIP() << *missing;
  test::ClaudeCLIHome claude;
  const std::string session = claude.startConversation("first");
  ASSERT_FALSE(session.empty());
  const fs::path transcript = claude.transcriptOf(session);
  test::ClaudeCLIEditor a(claude, session);
  ASSERT_TRUE(a.ready());
  a.type("typed in A");
  a.pressEnter();
  ASSERT_TRUE(waitForRecords(transcript, "\"stop_reason\":\"end_turn\"", 2)) << a.screen();
  {
    test::ClaudeCLIEditor b(claude, session);
    ASSERT_TRUE(b.ready());
    ASSERT_TRUE(b.waitForScreen("typed in A")) << b.screen();
    b.type("typed in B");
    b.pressEnter();
    ASSERT_TRUE(waitForRecords(transcript, "\"stop_reason\":\"end_turn\"", 3)) << b.screen();
    ASSERT_TRUE(b.close()) << b.screen();
  }
  ASSERT_TRUE(a.close()) << a.screen();

  Conversation reading = readTranscript(transcript);
  ClaudeCodeSessions::settle(reading, transcript.string());
  const std::vector<std::string> shown = texts(reading);
  ASSERT_EQ(shown.size(), 6u);
  EXPECT_EQ(shown.at(2), "user: typed in A");
  EXPECT_EQ(shown.at(4), "user: typed in B");
  EXPECT_TRUE(reading.takenBack.empty());
  EXPECT_FALSE(reading.hasAmbiguousBranches);

  test::ClaudeCLIEditor resumed(claude, session);
  ASSERT_TRUE(resumed.ready());
  EXPECT_TRUE(resumed.waitForScreen("typed in B")) << resumed.screen();
}

// Two terminals open on a conversation; A sends and closes, naming its leaf as it ends, while B,
// opened before A's prompt and quiet since, still shows the conversation as it was. Then B sends:
// its prompt hangs on the record B shows, a branch beside A's. The tool still resumes A's branch
// (a terminal opened now shows it), while B shows its own: the reading follows A's and says that a
// terminal may show another branch. After "/clear" in B, which writes nothing into the
// conversation, no terminal shows B's branch and the tool resumes A's: so does the reading.
TEST(ClaudeCodeTool, ABranchWrittenByATerminalLeftOnAnOlderPointIsNotWhereTheToolResumes) {
  if (const auto missing = test::ClaudeCLIEditor::unavailable()) GTEST_SKIP() << *missing;
  test::ClaudeCLIHome claude;
  const std::string session = claude.startConversation("first");
  ASSERT_FALSE(session.empty());
  const fs::path transcript = claude.transcriptOf(session);
  test::ClaudeCLIEditor a(claude, session);
  test::ClaudeCLIEditor b(claude, session);
  ASSERT_TRUE(a.ready() && b.ready());
  a.type("typed in A");
  a.pressEnter();
  ASSERT_TRUE(waitForRecords(a, transcript, "\"stop_reason\":\"end_turn\"", 2));
  ASSERT_TRUE(a.close()) << a.screen();

  b.type("typed in B");
  b.pressEnter();
  ASSERT_TRUE(waitForRecords(b, transcript, "\"stop_reason\":\"end_turn\"", 3));
  ASSERT_TRUE(b.waitFor("B to say it is idle", [&] {
    const auto instances = registered(claude, session);
    return instances.size() == 1 && instances.begin()->second == "idle";
  }));
  Conversation reading = readTranscript(transcript);
  ClaudeCodeSessions::settle(reading, transcript.string());
  ASSERT_EQ(texts(reading).size(), 4u);
  EXPECT_EQ(texts(reading).at(2), "user: typed in A");
  EXPECT_TRUE(reading.shownInSeveralTerminals);
  EXPECT_TRUE(reading.hasAmbiguousBranches);
  ASSERT_FALSE(reading.otherBranchMessages.empty());
  EXPECT_EQ(reading.otherBranchMessages.front().text, "typed in B") << "B's prompt hangs on the reply B showed";
  {
    test::ClaudeCLIEditor resumed(claude, session);
    ASSERT_TRUE(resumed.ready());
    EXPECT_TRUE(resumed.waitForScreen("typed in A")) << resumed.screen();
    EXPECT_EQ(resumed.screen().find("typed in B"), std::string::npos) << resumed.screen();
    ASSERT_TRUE(resumed.close()) << resumed.screen();
  }

  ASSERT_TRUE(b.command("/clear", [&] { return registered(claude, session).empty(); })) << b.screen();
  reading = readTranscript(transcript);
  ClaudeCodeSessions::settle(reading, transcript.string());
  ASSERT_EQ(texts(reading).size(), 4u);
  EXPECT_EQ(texts(reading).at(2), "user: typed in A");
  EXPECT_FALSE(reading.hasAmbiguousBranches);
  EXPECT_FALSE(reading.takenBack.empty());
}

// "/resume" naming a conversation of another folder, typed into a new conversation: the tool
// refuses it (the conversation is not found there), and the file of the new conversation holds
// the command and the refusal, which the tool's picker lists under "/resume". It is found among the
// conversations and reads without messages, as the tool shows it, not as a failure.
TEST(ClaudeCodeTool, AResumeRefusedInAnotherFolderLeavesAnEmptyConversation) {
  if (const auto missing = test::ClaudeCLIEditor::unavailable()) GTEST_SKIP() << *missing;
  test::ClaudeCLIHome claude;
  const fs::path elsewhere = claude.work().parent_path() / "elsewhere";
  fs::create_directories(elsewhere);
  platform::ChildCommand command;
  command.executable = test::ClaudeCLIHome::executable().string();
  command.arguments = {"-p", "made elsewhere", "--model", "claude-sonnet-4-5", "--output-format", "json"};
  command.workingDirectory = elsewhere.string();
  command.environment = claude.environment();
  command.timeout = test::peerDeadline(120s);
  const platform::ChildResult made = platform::runChildProcess(command);
  ASSERT_TRUE(made.succeeded()) << made.standardError;
  const std::string other = nlohmann::json::parse(made.standardOutput).at("session_id").get<std::string>();

  const auto inWork = [&] {
    std::vector<fs::path> files;
    for (const auto& entry : fs::recursive_directory_iterator(claude.configuration() / "projects")) {
      if (entry.path().extension() == ".jsonl" && contents(entry.path()).find("<command-name>/resume") != std::string::npos)
        files.push_back(entry.path());
    }
    return files;
  };
  {
    test::ClaudeCLIEditor editor(claude, "");
    ASSERT_TRUE(editor.ready());
    editor.type("/resume " + other);
    ASSERT_TRUE(editor.waitForScreen("/resume " + other)) << editor.screen();
    editor.pressEnter();
    ASSERT_TRUE(editor.waitForScreen("was not found")) << editor.screen();
    ASSERT_TRUE(test::waitForPeer([&] { return inWork().size() == 1; }, test::peerDeadline(30s), 100ms));
    ASSERT_TRUE(editor.close()) << editor.screen();
  }
  const fs::path left = inWork().front();
  const Conversation read = readTranscript(left);
  EXPECT_EQ(read.id, left.stem().string());
  EXPECT_TRUE(read.messages.empty()) << testing::PrintToString(texts(read));
  EXPECT_FALSE(read.isBusy);
  const auto listed = ConversationCatalog::discover({{Agent::claude, (claude.configuration() / "projects").string()}},
                                                    std::nullopt);
  EXPECT_EQ(std::count_if(listed.begin(), listed.end(),
                          [&](const ConversationReference& entry) { return entry.transcriptPath == left.string(); }),
            1);
}

}  // namespace KELVO_UNITY_ID
}  // namespace
