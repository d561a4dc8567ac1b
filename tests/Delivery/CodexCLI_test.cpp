// Reads real Codex threads through the Codex command-line tool's app-server. The tool talks to a
// local stand-in for the model API, so nothing leaves the machine.

#include <gtest/gtest.h>
#include <sys/wait.h>

#include <algorithm>
#include <set>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>
#include <thread>

#include "Kelvo/Delivery/CodexThreadLoader.h"
#include "KelvoCore/Transcripts/ConversationCatalog.h"
#include "KelvoCore/Transcripts/TranscriptReader.h"
#include "support/CodexCLIHome.h"
#include "support/PeerTime.h"

namespace kelvo {
namespace { namespace KELVO_UNITY_ID {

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
      // A review's own turn, in the thread the review runs in, ends with the turn that started it.
      const bool hasRoot = payload.contains("root_turn_id") && payload["root_turn_id"].is_string();
      const std::string turn = (hasRoot ? payload["root_turn_id"] : payload["turn_id"]).get<std::string>();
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

// The text of each user and agent message that the tool's own history ("thread/read") shows, as
// Kelvo reads them: typed text as it stands, an attached image as the notice.
std::vector<std::pair<std::string, std::string>> shownByTheTool(const CodexThreadSession::Json& read) {
  std::vector<std::pair<std::string, std::string>> result;
  for (const auto& turn : read.at("thread").at("turns")) {
    for (const auto& item : turn.at("items")) {
      const std::string type = item.value("type", "");
      if (type == "agentMessage") {
        if (item.contains("phase") && item["phase"].is_string() && item["phase"] != "final_answer") continue;
        result.emplace_back("assistant", item.at("text").get<std::string>());
      } else if (type == "userMessage") {
        std::string text;
        for (const auto& input : item.at("content")) {
          if (!text.empty()) text += "\n";
          text += input.value("type", "") == "text"
                      ? input.at("text").get<std::string>()
                      : "[添付あり: ファイル本体は転送されません。必要なパスまたはリンクを追加してください。]";
        }
        result.emplace_back("user", text);
      }
    }
  }
  return result;
}

// What the tool writes around the user's words in daily use: an image attached to the prompt, a
// Stop hook that asks for more, a goal the tool pursues over turns of its own, and a review. Kelvo
// reads the thread, from its transcript and from the tool's history alike, as the tool shows it.
TEST_F(CodexCLITest, AThreadWithAGoalAHookAndAReviewReadsAsTheToolShowsIt) {
  // A Stop hook that asks once for more.
  const fs::path hook = cli_->home() / "stop-hook.sh";
  std::ofstream(hook) << "#!/bin/sh\ncat >/dev/null\nif [ -e \"$0.done\" ]; then echo '{}'; exit 0; fi\n"
                      << "touch \"$0.done\"\necho '{\"decision\":\"block\",\"reason\":\"Add a closing line.\"}'\n";
  fs::permissions(hook, fs::perms::owner_all);
  std::ofstream(cli_->home() / "hooks.json")
      << R"({"hooks":{"Stop":[{"hooks":[{"type":"command","command":")" << hook.string() << R"("}]}]}})";
  // A 1x1 PNG.
  const unsigned char png[] = {0x89, 0x50, 0x4e, 0x47, 0x0d, 0x0a, 0x1a, 0x0a, 0x00, 0x00, 0x00, 0x0d, 0x49, 0x48,
                               0x44, 0x52, 0x00, 0x00, 0x00, 0x01, 0x00, 0x00, 0x00, 0x01, 0x08, 0x02, 0x00, 0x00,
                               0x00, 0x90, 0x77, 0x53, 0xde, 0x00, 0x00, 0x00, 0x0c, 0x49, 0x44, 0x41, 0x54, 0x78,
                               0x9c, 0x63, 0xf8, 0xcf, 0xc0, 0x00, 0x00, 0x03, 0x01, 0x01, 0x00, 0xc9, 0xfe, 0x92,
                               0xef, 0x00, 0x00, 0x00, 0x00, 0x49, 0x45, 0x4e, 0x44, 0xae, 0x42, 0x60, 0x82};
  std::ofstream(cli_->work() / "red.png", std::ios::binary).write(reinterpret_cast<const char*>(png), sizeof png);

  const std::string threadID = cli_->createThread(
      "describe this picture", {"-i", "red.png", "--dangerously-bypass-hook-trust", "-c", "features.hooks=true"});
  ASSERT_FALSE(threadID.empty());
  const fs::path transcript = cli_->transcriptOf(threadID);
  ASSERT_TRUE(cli_->startAppServer());
  CodexThreadSession::Json read;
  {
    ThreadDriver driver(threadID);
    driver.request("thread/goal/set",
                   {{"origin", "user"}, {"objective", "write a haiku"}, {"status", "active"}, {"tokenBudget", 20}});
    // The tool pursues the goal over turns of its own until its budget is spent.
    EXPECT_TRUE(test::waitForPeer(
        [&] { return driver.request("thread/goal/get", CodexThreadSession::Json::object())["goal"]["status"] != "active"; },
        test::peerDeadline(std::chrono::seconds(60)), std::chrono::milliseconds(100)));
    driver.settle("goal.internal_context");
    driver.request("review/start", {{"target", {{"type", "custom"}, {"instructions", "look for typos"}}}});
    driver.settle("ExitedReviewMode");
    driver.start("after the review");
    driver.settle("after the review");
    read = driver.request("thread/read", {{"includeTurns", true}});
  }
  {
    // The tool wrote what the test asked for.
    std::ifstream in(transcript, std::ios::binary);
    const std::string written((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    for (const char* shape : {"<image name=[Image #1]", "<hook_prompt hook_run_id=", "\"user.goal\"",
                              "\"goal.internal_context\"", "<user_action>", "EnteredReviewMode"}) {
      EXPECT_NE(written.find(shape), std::string::npos) << shape;
    }
  }
  const Conversation local = TranscriptReader::read(transcript.string(), Agent::codex);
  EXPECT_FALSE(local.isBusy);
  EXPECT_EQ(rolesAndTexts(local), shownByTheTool(read));
  std::vector<std::string> userTexts;
  for (const Message& message : local.messages) {
    if (message.role == "user") userTexts.push_back(message.text);
  }
  EXPECT_EQ(userTexts, (std::vector<std::string>{"[添付あり: ファイル本体は転送されません。必要なパスまたはリンクを追加してください。]\n"
                                                 "describe this picture",
                                                 "look for typos", "after the review"}));
  // The hook's prompt and the goal's items were messages to earlier versions; they keep their place.
  EXPECT_GE(local.passedOver.size(), 4u);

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

}}  // namespace
}  // namespace kelvo
