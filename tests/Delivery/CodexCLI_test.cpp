// Reads real Codex threads through the Codex command-line tool's app-server. The tool talks to a
// local stand-in for the model API, so nothing leaves the machine.

#include <gtest/gtest.h>
#include <sys/wait.h>

#include <algorithm>
#include <set>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "Kelvo/Delivery/CodexThreadLoader.h"
#include "KelvoCore/Transcripts/ConversationCatalog.h"
#include "KelvoCore/Transcripts/TranscriptReader.h"
#include "support/CodexCLIHome.h"
#include "support/PeerTime.h"

namespace kelvo {
namespace {

namespace fs = std::filesystem;
using test::CodexCLIHome;

class CodexCLITest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (const auto why = CodexCLIHome::unavailable()) GTEST_SKIP() << *why;
    cli_.emplace();
  }
  void TearDown() override {
    cli_.reset();
    // Every process the test started has been stopped and reaped.
    int status = 0;
    EXPECT_EQ(::waitpid(-1, &status, WNOHANG), -1);
  }

  std::optional<CodexCLIHome> cli_;
};

std::vector<std::pair<std::string, std::string>> rolesAndTexts(const Conversation& conversation) {
  std::vector<std::pair<std::string, std::string>> result;
  for (const Message& message : conversation.messages) result.emplace_back(message.role, message.text);
  return result;
}

// Two turns made by "codex exec" and "codex exec resume", read with and without the local
// transcript through a "codex app-server proxy" child of the reader.
TEST_F(CodexCLITest, ReadsARealThreadFromItsTranscriptAndFromTheServer) {
  const std::string threadID = cli_->createThread("Hello from Kelvo");
  ASSERT_FALSE(threadID.empty());
  cli_->resumeThread(threadID, "And a second question");
  const fs::path transcript = cli_->transcriptOf(threadID);
  ASSERT_FALSE(transcript.empty());
  ASSERT_TRUE(cli_->startAppServer());
  const std::string executable = CodexCLIHome::executable().string();
  const CodexSessionTiming timing = test::patientCodexSession();

  const ConversationReference reference =
      ConversationCatalog::reference(transcript.string(), Agent::codex).withTitle("Greeting");
  const Conversation local = TranscriptReader::read(transcript.string(), Agent::codex);
  ASSERT_EQ(local.messages.size(), 4u);

  const Conversation fromFile = CodexThreadLoader::readHistory(executable, reference, true, timing);
  EXPECT_EQ(fromFile.id, threadID);
  EXPECT_EQ(fromFile.title, "Greeting");
  EXPECT_EQ(fromFile.messages, local.messages);
  EXPECT_FALSE(fromFile.isBusy);

  // The server's turns carry the same conversation, under ids of their own.
  const Conversation fromServer = CodexThreadLoader::readHistory(executable, reference, false, timing);
  EXPECT_EQ(fromServer.id, threadID);
  EXPECT_EQ(fromServer.title, "Greeting");
  EXPECT_EQ(rolesAndTexts(fromServer), rolesAndTexts(local));
  for (const Message& message : fromServer.messages) EXPECT_TRUE(message.id.str().starts_with("stored/")) << message.id;
  EXPECT_FALSE(fromServer.isBusy);
  EXPECT_FALSE(fromServer.hasAmbiguousBranches);

  // A reference to a place the transcript no longer is: the tool's path is tied to the thread.
  ConversationReference stale = reference;
  stale.transcriptPath = (cli_->work() / "moved-away.jsonl").string();
  EXPECT_EQ(CodexThreadLoader::readHistory(executable, stale, true, timing).messages, local.messages);
}

// Drives a thread through the app-server the way a user does in the Codex app.
class ThreadDriver {
 public:
  explicit ThreadDriver(std::string threadID)
      : threadID_(std::move(threadID)),
        session_(CodexThreadLoader::connect(CodexCLIHome::executable().string(), threadID_,
                                            test::patientCodexSession())) {}
  ~ThreadDriver() { session_->close(); }

  CodexThreadSession::Json request(const std::string& method, CodexThreadSession::Json params) {
    params["threadId"] = threadID_;
    return session_->request(method, params, codexUptime() + 60 * test::peerTimeScale());
  }
  // Starts a turn with `text`; answers its id.
  std::string start(const std::string& text) {
    const auto result = request("turn/start", {{"input", {{{"type", "text"}, {"text", text}}}}});
    return result.at("turn").at("id").get<std::string>();
  }
  // The thread's transcript as the tool names it now.
  std::string transcript() {
    path_ = request("thread/read", {{"includeTurns", false}}).at("thread").at("path").get<std::string>();
    std::ifstream in(path_, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
  }
  // Waits until the transcript holds `needle` and, unless told otherwise, the thread is idle again:
  // the tool says so, and its transcript has recorded the end of every turn it recorded the start of
  // (the tool may call a thread idle a moment before its transcript says so).
  void settle(const std::string& needle, bool idle = true) {
    EXPECT_TRUE(test::waitForPeer(
        [&] {
          const std::string text = transcript();
          if (text.find(needle) == std::string::npos) return false;
          return !idle || (turnsEnded(text) && request("thread/read", {{"includeTurns", false}})
                                                       .at("thread")
                                                       .at("status")
                                                       .at("type") == "idle");
        },
        test::peerDeadline(std::chrono::seconds(60)), std::chrono::milliseconds(100)))
        << "never settled with " << needle;
  }

 private:
  static bool turnsEnded(const std::string& text) {
    std::set<std::string> open;
    std::istringstream lines(text);
    for (std::string line; std::getline(lines, line);) {
      const auto record = CodexThreadSession::Json::parse(line, nullptr, false);
      if (!record.is_object() || record.value("type", "") != "event_msg") continue;
      const auto& payload = record["payload"];
      if (!payload.is_object() || !payload.contains("turn_id") || !payload["turn_id"].is_string()) continue;
      const std::string kind = payload.value("type", "");
      const std::string turn = payload["turn_id"].get<std::string>();
      if (kind == "task_started") open.insert(turn);
      if (kind == "task_complete" || kind == "turn_aborted") open.erase(turn);
    }
    return open.empty();
  }

 private:
  std::string threadID_;
  std::unique_ptr<CodexThreadSession> session_;
  std::string path_;
};

// A conversation with everything the tool adds besides the user's messages and its answers: a
// preamble before a command, a subagent's report, an interrupted turn, a shell command the user
// ran and a compaction. The transcript and the server's turns give the same messages: the user's
// and the answers.
TEST_F(CodexCLITest, TheTranscriptAndTheServerAgreeOnACompactedAndInterruptedThread) {
  const std::string threadID = cli_->createThread("Hello from Kelvo");
  ASSERT_FALSE(threadID.empty());
  ASSERT_TRUE(cli_->startAppServer());
  const fs::path transcript = cli_->transcriptOf(threadID);
  {
    ThreadDriver driver(threadID);
    driver.start("[[exec:echo hi]] [[preamble]] run it");
    driver.settle("tool done");
    driver.start("[[spawn:look around]] ask a helper");
    driver.settle("<subagent_notification>");
    const std::string slow = driver.start("[[slow]] take your time");
    driver.settle("take your time", false);
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    driver.request("turn/interrupt", {{"turnId", slow}});
    driver.settle("<turn_aborted>");
    driver.request("thread/shellCommand", {{"command", "echo from the shell"}});
    driver.settle("<user_shell_command>");
    driver.request("thread/compact/start", CodexThreadSession::Json::object());
    driver.settle("\"compaction_output\":true");
    driver.start("after the compaction");
    driver.settle("after the compaction");
  }
  // The thread is idle: its last turn has answered.
  const Conversation local = TranscriptReader::read(transcript.string(), Agent::codex);
  ASSERT_FALSE(local.isBusy);
  // The user's messages are the ones typed, each answered but the interrupted one, and every
  // answer is a reply (no preamble, no summary). How often the tool answers within a turn is its
  // own affair: a subagent's report that comes while the turn still runs is answered too.
  std::string shown;
  for (const Message& message : local.messages) shown += "\n" + message.role.str() + ": " + message.text;
  std::vector<std::string> userTexts;
  for (std::size_t i = 0; i < local.messages.size(); ++i) {
    const Message& message = local.messages[i];
    if (message.role != "user") {
      EXPECT_TRUE(message.text.starts_with("Fake reply ")) << message.text;
      continue;
    }
    userTexts.push_back(message.text);
    const bool answered = i + 1 < local.messages.size() && local.messages[i + 1].role == "assistant";
    EXPECT_EQ(answered, message.text != "[[slow]] take your time") << message.text << " in" << shown;
  }
  EXPECT_EQ(userTexts, (std::vector<std::string>{"Hello from Kelvo", "[[exec:echo hi]] [[preamble]] run it",
                                                 "[[spawn:look around]] ask a helper", "[[slow]] take your time",
                                                 "after the compaction"}));

  const ConversationReference reference = ConversationCatalog::reference(transcript.string(), Agent::codex);
  const Conversation fromServer =
      CodexThreadLoader::readHistory(CodexCLIHome::executable().string(), reference, false, test::patientCodexSession());
  EXPECT_EQ(rolesAndTexts(fromServer), rolesAndTexts(local));
  EXPECT_FALSE(fromServer.isBusy);
}

// After the thread was rewound in the Codex app, the catalog finds its current revision, whose
// history Kelvo reads through the tool: without the turns that were taken back.
TEST_F(CodexCLITest, ARewoundThreadResolvesToItsCurrentRevision) {
  const std::string threadID = cli_->createThread("Hello from Kelvo");
  ASSERT_FALSE(threadID.empty());
  cli_->resumeThread(threadID, "a question taken back");
  ASSERT_TRUE(cli_->startAppServer());
  const fs::path original = cli_->transcriptOf(threadID);
  std::string revision;
  {
    ThreadDriver driver(threadID);
    const auto turns = driver.request("thread/turns/list", {{"limit", 20}, {"sortDirection", "asc"}});
    ASSERT_EQ(turns.at("data").size(), 2u);
    const auto reverted = driver.request("thread/revert", {{"beforeTurnId", turns["data"][1].at("id")}});
    revision = reverted.at("thread").at("path").get<std::string>();
    driver.start("asked instead");
    driver.settle("asked instead");
  }
  ASSERT_NE(revision, original.string());
  const auto references =
      ConversationCatalog::discover({{Agent::codex, (cli_->home() / "sessions").string()}}, std::nullopt);
  const ConversationReference reference = ConversationCatalog::resolve(Agent::codex, threadID, references);
  EXPECT_EQ(reference.transcriptPath, fs::path(revision).lexically_normal().string());
  EXPECT_EQ(std::count_if(references.begin(), references.end(),
                          [&](const ConversationReference& r) { return r.sessionID == threadID; }),
            1);

  // Its file starts from the earlier history, which only the tool can put together.
  EXPECT_THROW(TranscriptReader::read(reference.transcriptPath, Agent::codex), TranscriptError);
  const Conversation conversation =
      CodexThreadLoader::readHistory(CodexCLIHome::executable().string(), reference, false, test::patientCodexSession());
  std::vector<std::string> userTexts;
  for (const Message& message : conversation.messages) {
    if (message.role == "user") userTexts.push_back(message.text);
  }
  EXPECT_EQ(userTexts, (std::vector<std::string>{"Hello from Kelvo", "asked instead"}));
}

}  // namespace
}  // namespace kelvo
