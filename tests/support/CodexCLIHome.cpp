#include "support/CodexCLIHome.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <thread>

#include <nlohmann/json.hpp>

#include "KelvoCore/Support/Digest.h"
#include "support/TestPaths.h"

namespace kelvo::test {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

template <typename Condition>
bool eventually(Condition condition, std::chrono::seconds limit) {
  const auto giveUp = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < giveUp) {
    if (condition()) return true;
    std::this_thread::sleep_for(20ms);
  }
  return condition();
}

void stop(std::unique_ptr<platform::ChildProcess>& child) {
  if (child && !child->isReaped()) child->terminate(5s);
  child.reset();
}

}  // namespace

fs::path CodexCLIHome::executable() {
  if (const char* path = std::getenv("KELVO_CODEX_CLI")) return path;
  return fs::path(KELVO_SOURCE_DIR) / ".tools/codex/node_modules/.bin/codex";
}

fs::path CodexCLIHome::modelServer() {
  if (const char* shared = std::getenv("KELVO_SHARED_DIR")) return fs::path(shared) / "peers/fake-model-server.py";
  const fs::path beside = fs::path(KELVO_SOURCE_DIR).parent_path() / "shared/peers/fake-model-server.py";
  for (fs::path base = fs::path(KELVO_SOURCE_DIR).parent_path(); !base.empty() && base != base.root_path();
       base = base.parent_path()) {
    const fs::path candidate = base / "shared/peers/fake-model-server.py";
    if (fs::exists(candidate)) return candidate;
  }
  return beside;
}

std::optional<std::string> CodexCLIHome::unavailable() {
  if (!fs::exists(executable())) {
    return "The Codex CLI is not installed at " + executable().string() +
           "; scripts/setup.sh installs @openai/codex@0.169.0 into .tools/codex.";
  }
  if (!fs::is_regular_file(modelServer())) {
    return "The stand-in model server is missing: " + modelServer().string() +
           " (KELVO_SHARED_DIR names the shared folder that holds peers/fake-model-server.py).";
  }
  return std::nullopt;
}

CodexCLIHome::CodexCLIHome() {
  // Outside /tmp: the tool refuses to place its helpers below a temporary folder.
  directory_ = fs::path(KELVO_BINARY_DIR) / "codex-cli-test" / digest::makeUUID();
  home_ = directory_ / "home";
  work_ = directory_ / "work";
  fs::create_directories(home_);
  fs::create_directories(work_);
  if (const char* previous = std::getenv("CODEX_HOME")) previousCodexHome_ = previous;
  ::setenv("CODEX_HOME", home_.c_str(), 1);

  modelServer_ = std::make_unique<platform::ChildProcess>(platform::ChildLaunch{
      .executable = "/usr/bin/env",
      .arguments = {"python3", modelServer().string(), "0"},
      .standardOutput = platform::ChildStreamSetup::pipe});
  std::string output, port;
  EXPECT_TRUE(eventually(
      [&] {
        modelServer_->poll(platform::childEvent::outputReadable, 20ms);
        modelServer_->readAvailable(platform::ChildPipe::standardOutput, output);
        std::istringstream line(output);
        std::string word;
        return line >> word >> port && word == "listening";
      },
      30s))
      << "the stand-in model server did not start";
  // Nothing but the stand-in may be reached: plugin and app syncing, update checks, analytics and
  // the background daemon are switched off.
  std::ofstream(home_ / "config.toml")
      << "model = \"fake-model\"\nmodel_provider = \"fake\"\ncheck_for_update_on_startup = false\n\n"
      << "[model_providers.fake]\nname = \"fake\"\nbase_url = \"http://127.0.0.1:" << port
      << "/v1\"\nwire_api = \"responses\"\n\n"
      << "[features]\nplugins = false\nremote_plugin = false\nplugin_sharing = false\napps = false\n"
      << "in_app_updates = false\ndaemon_auto_start = false\n\n[analytics]\nenabled = false\n";
}

CodexCLIHome::~CodexCLIHome() {
  stop(secondAppServer_);
  stop(appServer_);
  stop(modelServer_);
  if (previousCodexHome_) {
    ::setenv("CODEX_HOME", previousCodexHome_->c_str(), 1);
  } else {
    ::unsetenv("CODEX_HOME");
  }
  std::error_code ignored;
  fs::remove_all(directory_, ignored);
}

std::vector<std::string> CodexCLIHome::environment() const {
  return platform::environmentWith({"CODEX_HOME=" + home_.string()});
}

std::string CodexCLIHome::createThread(const std::string& prompt) {
  platform::ChildCommand command;
  command.executable = executable().string();
  command.arguments = {"exec", "--json", "--skip-git-repo-check", prompt};
  command.workingDirectory = work_.string();
  command.environment = environment();
  command.timeout = std::chrono::seconds(120);
  const platform::ChildResult result = platform::runChildProcess(command);
  EXPECT_TRUE(result.succeeded()) << result.standardOutput;
  std::istringstream lines(result.standardOutput);
  for (std::string line; std::getline(lines, line);) {
    const auto event = nlohmann::json::parse(line, nullptr, false);
    if (event.is_object() && event.value("type", "") == "thread.started") return event.value("thread_id", "");
  }
  ADD_FAILURE() << "no thread.started event in: " << result.standardOutput;
  return {};
}

void CodexCLIHome::resumeThread(const std::string& threadID, const std::string& prompt) {
  platform::ChildCommand command;
  command.executable = executable().string();
  command.arguments = {"exec", "--json", "--skip-git-repo-check", "resume", threadID, prompt};
  command.workingDirectory = work_.string();
  command.environment = environment();
  command.timeout = std::chrono::seconds(120);
  const platform::ChildResult result = platform::runChildProcess(command);
  EXPECT_TRUE(result.succeeded()) << result.standardOutput;
}

bool CodexCLIHome::startAppServer() {
  appServer_ = std::make_unique<platform::ChildProcess>(platform::ChildLaunch{
      .executable = executable().string(),
      .arguments = {"app-server", "--listen", "unix://"},
      .workingDirectory = work_.string(),
      .environment = environment(),
      .standardOutput = platform::ChildStreamSetup::nullDevice});
  return eventually([&] { return fs::exists(home_ / "app-server-control/app-server-control.sock"); }, 60s);
}

bool CodexCLIHome::startSecondAppServer() {
  const fs::path socket = directory_ / "second/control.sock";
  fs::create_directories(socket.parent_path());
  secondAppServer_ = std::make_unique<platform::ChildProcess>(platform::ChildLaunch{
      .executable = executable().string(),
      .arguments = {"app-server", "--listen", "unix://" + socket.string()},
      .workingDirectory = work_.string(),
      .environment = environment(),
      .standardOutput = platform::ChildStreamSetup::nullDevice});
  std::ofstream(secondServerTool()) << "#!/bin/sh\nexec '" << executable().string() << "' \"$@\" --sock '"
                                    << socket.string() << "'\n";
  fs::permissions(secondServerTool(), fs::perms::owner_all);
  return eventually([&] { return fs::exists(socket); }, 60s);
}

fs::path CodexCLIHome::transcriptOf(const std::string& threadID) const {
  for (const auto& entry : fs::recursive_directory_iterator(home_ / "sessions")) {
    if (entry.path().filename().string().find(threadID) != std::string::npos) return entry.path();
  }
  return {};
}

}  // namespace kelvo::test
