// The `kelvo` program itself on Qt's offscreen platform: it starts and stays up, a second launch
// hands its URL to the running one and exits, SIGTERM ends it cleanly, and without a display it
// says how to run it. Real processes, real time (bounded waits), a temporary home.

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "support/TemporaryFolder.h"
#include "support/TestPaths.h"

extern char** environ;

namespace kelvo {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

const std::string program = std::string(KELVO_BINARY_DIR) + "/app/kelvo";

struct Launched {
  pid_t pid = -1;
  std::string output;  // the file that collects stdout and stderr
};

class Home {
 public:
  Home() {
    fs::create_directories(folder_ / "home");
    fs::create_directories(folder_ / "runtime");
    ::chmod((folder_ / "runtime").c_str(), 0700);
  }
  std::string socket() const { return folder_ / "runtime/kelvo.socket"; }

  Launched launch(const std::vector<std::string>& arguments, bool withDisplay = true) {
    std::vector<std::string> environment = {
        "HOME=" + (folder_ / "home"),
        "XDG_RUNTIME_DIR=" + (folder_ / "runtime"),
        "XDG_CONFIG_HOME=" + (folder_ / "config"),
        "XDG_DATA_HOME=" + (folder_ / "data"),
        "PATH=/usr/bin:/bin",
    };
    if (withDisplay) environment.push_back("QT_QPA_PLATFORM=offscreen");
    std::vector<std::string> argv = {program};
    argv.insert(argv.end(), arguments.begin(), arguments.end());
    Launched launched;
    launched.output = folder_ / ("output-" + std::to_string(++launches_));
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, launched.output.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_adddup2(&actions, 1, 2);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    std::vector<char*> args, env;
    for (auto& a : argv) args.push_back(a.data());
    args.push_back(nullptr);
    for (auto& e : environment) env.push_back(e.data());
    env.push_back(nullptr);
    const int failed = posix_spawn(&launched.pid, program.c_str(), &actions, nullptr, args.data(), env.data());
    posix_spawn_file_actions_destroy(&actions);
    if (failed != 0) launched.pid = -1;
    return launched;
  }

 private:
  test::TemporaryFolder folder_;
  int launches_ = 0;
};

std::string contents(const std::string& path) {
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// The exit status once the process ended within `limit`; nothing when it still runs.
std::optional<int> waitFor(pid_t pid, std::chrono::milliseconds limit) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (true) {
    int status = 0;
    const pid_t done = ::waitpid(pid, &status, WNOHANG);
    if (done == pid) return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    if (std::chrono::steady_clock::now() >= end) return std::nullopt;
    std::this_thread::sleep_for(20ms);
  }
}

bool waitUntil(const std::function<bool()>& done, std::chrono::milliseconds limit) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() >= end) return false;
    std::this_thread::sleep_for(20ms);
  }
  return true;
}

// Ends a process the test started and did not see end.
void stop(pid_t pid) {
  if (pid <= 0) return;
  ::kill(pid, SIGKILL);
  ::waitpid(pid, nullptr, 0);
}

TEST(KelvoProcess, RunsOnTheOffscreenPlatformTakesASecondLaunchAndQuitsOnSIGTERM) {
  Home home;
  Launched first = home.launch({});
  ASSERT_GT(first.pid, 0);
  // Up once it listens for later launches.
  ASSERT_TRUE(waitUntil([&] { return fs::exists(home.socket()); }, 30s)) << contents(first.output);
  EXPECT_FALSE(waitFor(first.pid, 300ms)) << "it stays up: " << contents(first.output);

  Launched second = home.launch({"kelvo://handoff?source=codex&file=/tmp/none.jsonl"});
  const auto secondStatus = waitFor(second.pid, 30s);
  if (!secondStatus) stop(second.pid);
  EXPECT_EQ(secondStatus, 0) << contents(second.output);
  EXPECT_NE(contents(second.output).find("Kelvo is already running; handed the URL to it."), std::string::npos);
  EXPECT_FALSE(waitFor(first.pid, 100ms)) << "the first one keeps running";

  ::kill(first.pid, SIGTERM);
  const auto firstStatus = waitFor(first.pid, 30s);
  if (!firstStatus) stop(first.pid);
  EXPECT_EQ(firstStatus, 0) << contents(first.output);
}

TEST(KelvoProcess, WithoutADisplayItSaysHowToRunIt) {
  Home home;
  Launched launched = home.launch({}, false);
  const auto status = waitFor(launched.pid, 30s);
  if (!status) stop(launched.pid);
  EXPECT_EQ(status, 1);
  EXPECT_NE(contents(launched.output).find("QT_QPA_PLATFORM=offscreen"), std::string::npos) << contents(launched.output);
}

}  // namespace
}  // namespace kelvo
