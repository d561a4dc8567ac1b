// Reads real Codex threads through the Codex command-line tool's app-server. The tool talks to a
// local stand-in for the model API, so nothing leaves the machine.

#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>
#include <fcntl.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "Kelvo/Delivery/CodexThreadLoader.h"
#include "KelvoCore/Support/Digest.h"
#include "KelvoCore/Transcripts/ConversationCatalog.h"
#include "Platform/ChildProcess.h"
#include "support/CodexPeers.h"
#include "support/TestPaths.h"

namespace kelvo {
namespace {

namespace fs = std::filesystem;
using platform::ChildCommand;
using platform::ChildResult;
using platform::environmentWith;
using platform::runChildProcess;

std::string readFile(const fs::path& path) {
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// A program that runs in the background until the test ends: SIGTERM, then SIGKILL, always reaped.
class BackgroundProcess {
 public:
  BackgroundProcess(std::vector<std::string> arguments, const std::vector<std::string>& environment,
                    const fs::path& output) {
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, output.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, (output.string() + ".err").c_str(),
                                     O_WRONLY | O_CREAT | O_TRUNC, 0600);
    std::vector<char*> argv, envp;
    for (std::string& argument : arguments) argv.push_back(argument.data());
    argv.push_back(nullptr);
    std::vector<std::string> env = environment;
    for (std::string& entry : env) envp.push_back(entry.data());
    envp.push_back(nullptr);
    const int result = ::posix_spawn(&pid_, argv[0], &actions, nullptr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    if (result != 0) pid_ = -1;
  }
  ~BackgroundProcess() { stop(); }
  BackgroundProcess(const BackgroundProcess&) = delete;
  BackgroundProcess& operator=(const BackgroundProcess&) = delete;

  bool started() const { return pid_ > 0; }
  bool running() {
    int status = 0;
    if (pid_ <= 0) return false;
    if (::waitpid(pid_, &status, WNOHANG) == pid_) pid_ = -1;
    return pid_ > 0;
  }
  void stop() {
    if (!running()) return;
    ::kill(pid_, SIGTERM);
    for (int i = 0; i < 500; ++i) {
      if (!running()) return;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ::kill(pid_, SIGKILL);
    int status = 0;
    ::waitpid(pid_, &status, 0);
    pid_ = -1;
  }

 private:
  pid_t pid_ = -1;
};

// Polls for a condition for up to `seconds`.
template <typename Condition>
bool eventually(Condition condition, double seconds) {
  const auto giveUp = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
  while (std::chrono::steady_clock::now() < giveUp) {
    if (condition()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return condition();
}

class CodexCLITest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (const auto missing = test::missingCodexPeer()) GTEST_SKIP() << *missing;
    executable_ = test::codexExecutable();
    const fs::path server = test::fakeModelServer();

    // Outside /tmp: the tool refuses to place its helpers below a temporary folder.
    directory_ = fs::path(KELVO_BINARY_DIR) / "codex-cli-test" / digest::makeUUID();
    home_ = directory_ / "home";
    work_ = directory_ / "work";
    fs::create_directories(home_);
    fs::create_directories(work_);

    modelServer_ = std::make_unique<BackgroundProcess>(
        std::vector<std::string>{"/usr/bin/env", "python3", server.string(), "0"}, environmentWith({}),
        directory_ / "model-server.out");
    ASSERT_TRUE(modelServer_->started());
    std::string port;
    bool listening = false;
    // A server that ended (a broken script, no python3) is not waited for.
    eventually(
        [&] {
          std::istringstream line(readFile(directory_ / "model-server.out"));
          std::string word;
          listening = line >> word >> port && word == "listening";
          return listening || !modelServer_->running();
        },
        30);
    ASSERT_TRUE(listening) << "the stand-in model server " << server.string() << " did not start listening: "
                           << readFile(directory_ / "model-server.out.err");
    // Nothing but the stand-in may be reached: plugin and app syncing, update checks, analytics
    // and the background daemon are switched off.
    std::ofstream(home_ / "config.toml")
        << "model = \"fake-model\"\nmodel_provider = \"fake\"\ncheck_for_update_on_startup = false\n\n"
        << "[model_providers.fake]\nname = \"fake\"\nbase_url = \"http://127.0.0.1:" << port
        << "/v1\"\nwire_api = \"responses\"\n\n"
        << "[features]\nplugins = false\nremote_plugin = false\nplugin_sharing = false\napps = false\n"
        << "in_app_updates = false\ndaemon_auto_start = false\n\n[analytics]\nenabled = false\n";

    // The session inherits this process's environment, so the tool finds the same home.
    ::setenv("CODEX_HOME", home_.c_str(), 1);
  }

  void TearDown() override {
    appServer_.reset();
    modelServer_.reset();
    // Every process the test started has been stopped and reaped.
    int status = 0;
    EXPECT_EQ(::waitpid(-1, &status, WNOHANG), -1);
    ::unsetenv("CODEX_HOME");
    std::error_code ignored;
    if (!directory_.empty()) fs::remove_all(directory_, ignored);
  }

  // Runs "codex exec" with a prompt and returns the new thread's id.
  std::string createThread(const std::string& prompt) {
    ChildCommand command;
    command.executable = executable_.string();
    command.arguments = {"exec", "--json", "--skip-git-repo-check", prompt};
    command.workingDirectory = work_.string();
    command.environment = environmentWith({"CODEX_HOME=" + home_.string()});
    command.timeout = std::chrono::seconds(120);
    const ChildResult result = runChildProcess(command);
    EXPECT_TRUE(result.succeeded()) << result.standardOutput;
    std::istringstream lines(result.standardOutput);
    for (std::string line; std::getline(lines, line);) {
      const auto event = nlohmann::json::parse(line, nullptr, false);
      if (event.is_object() && event.value("type", "") == "thread.started") {
        return event.value("thread_id", "");
      }
    }
    ADD_FAILURE() << "no thread.started event in: " << result.standardOutput;
    return {};
  }

  void resumeThread(const std::string& threadID, const std::string& prompt) {
    ChildCommand command;
    command.executable = executable_.string();
    command.arguments = {"exec", "--json", "--skip-git-repo-check", "resume", threadID, prompt};
    command.workingDirectory = work_.string();
    command.environment = environmentWith({"CODEX_HOME=" + home_.string()});
    command.timeout = std::chrono::seconds(120);
    const ChildResult result = runChildProcess(command);
    EXPECT_TRUE(result.succeeded()) << result.standardOutput;
  }

  void startAppServer() {
    appServer_ = std::make_unique<BackgroundProcess>(
        std::vector<std::string>{executable_.string(), "app-server", "--listen", "unix://"},
        environmentWith({"CODEX_HOME=" + home_.string()}), directory_ / "app-server.out");
    ASSERT_TRUE(appServer_->started());
    ASSERT_TRUE(eventually([&] { return fs::exists(home_ / "app-server-control/app-server-control.sock"); }, 60))
        << readFile(directory_ / "app-server.out.err");
  }

  fs::path transcriptOf(const std::string& threadID) {
    for (const auto& entry : fs::recursive_directory_iterator(home_ / "sessions")) {
      if (entry.path().filename().string().find(threadID) != std::string::npos) return entry.path();
    }
    return {};
  }

  fs::path executable_, directory_, home_, work_;
  std::unique_ptr<BackgroundProcess> modelServer_, appServer_;
};

std::vector<std::pair<std::string, std::string>> rolesAndTexts(const Conversation& conversation) {
  std::vector<std::pair<std::string, std::string>> result;
  for (const Message& message : conversation.messages) result.emplace_back(message.role, message.text);
  return result;
}

// Two turns made by "codex exec" and "codex exec resume", read with and without the local
// transcript through a "codex app-server proxy" child of the reader.
TEST_F(CodexCLITest, ReadsARealThreadFromItsTranscriptAndFromTheServer) {
  const std::string threadID = createThread("Hello from Kelvo");
  ASSERT_FALSE(threadID.empty());
  resumeThread(threadID, "And a second question");
  const fs::path transcript = transcriptOf(threadID);
  ASSERT_FALSE(transcript.empty());
  startAppServer();

  const ConversationReference reference =
      ConversationCatalog::reference(transcript.string(), Agent::codex).withTitle("Greeting");
  const Conversation local = TranscriptReader::read(transcript.string(), Agent::codex);
  ASSERT_EQ(local.messages.size(), 4u);

  const Conversation fromFile = CodexThreadLoader::readHistory(executable_.string(), reference, true);
  EXPECT_EQ(fromFile.id, threadID);
  EXPECT_EQ(fromFile.title, "Greeting");
  EXPECT_EQ(fromFile.messages, local.messages);
  EXPECT_FALSE(fromFile.isBusy);

  // The server's turns carry the same conversation, under ids of their own.
  const Conversation fromServer = CodexThreadLoader::readHistory(executable_.string(), reference, false);
  EXPECT_EQ(fromServer.id, threadID);
  EXPECT_EQ(fromServer.title, "Greeting");
  EXPECT_EQ(rolesAndTexts(fromServer), rolesAndTexts(local));
  for (const Message& message : fromServer.messages) EXPECT_TRUE(message.id.starts_with("stored/")) << message.id;
  EXPECT_FALSE(fromServer.isBusy);
  EXPECT_FALSE(fromServer.hasAmbiguousBranches);

  // A reference to a place the transcript no longer is: the tool's path is tied to the thread.
  ConversationReference stale = reference;
  stale.transcriptPath = (work_ / "moved-away.jsonl").string();
  EXPECT_EQ(CodexThreadLoader::readHistory(executable_.string(), stale, true).messages, local.messages);
}

}  // namespace
}  // namespace kelvo
