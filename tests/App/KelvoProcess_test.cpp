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
#include <iostream>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "support/TemporaryFolder.h"
#include "support/TestPaths.h"

extern char** environ;

namespace kelvo {
namespace { namespace KELVO_UNITY_ID {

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

  std::string dataFolder() const { return folder_ / "data/Kelvo"; }
  std::string codexFolder() const { return folder_ / "home/.codex"; }
  std::string cacheSocket() const { return folder_ / "home/.cache/kelvo/kelvo.socket"; }

  Launched launch(const std::vector<std::string>& arguments, bool withDisplay = true, bool withRuntime = true) {
    std::vector<std::string> environment = {
        "HOME=" + (folder_ / "home"),
        "XDG_CONFIG_HOME=" + (folder_ / "config"),
        "XDG_DATA_HOME=" + (folder_ / "data"),
        "PATH=/usr/bin:/bin",
    };
    if (withDisplay) environment.push_back("QT_QPA_PLATFORM=offscreen");
    if (withRuntime) environment.push_back("XDG_RUNTIME_DIR=" + (folder_ / "runtime"));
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

// The exit status of a process that should end: waited for up to 30 s, then killed (no status).
std::optional<int> ended(pid_t pid) {
  const auto status = waitFor(pid, 30s);
  if (!status) stop(pid);
  return status;
}

TEST(KelvoProcess, RunsOnTheOffscreenPlatformTakesASecondLaunchAndQuitsOnSIGTERM) {
  Home home;
  Launched first = home.launch({});
  ASSERT_GT(first.pid, 0);
  // Up once it listens for later launches.
  ASSERT_TRUE(waitUntil([&] { return fs::exists(home.socket()); }, 30s)) << contents(first.output);
  EXPECT_FALSE(waitFor(first.pid, 300ms)) << "it stays up: " << contents(first.output);

  // The file cannot be read: the note the URL brought waits for a conversation.
  Launched second = home.launch({"kelvo://handoff?source=codex&file=/tmp/none.jsonl&instruction=Kept%20on"});
  const auto secondStatus = ended(second.pid);
  EXPECT_EQ(secondStatus, 0) << contents(second.output);
  EXPECT_NE(contents(second.output).find("Kelvo is already running; handed the URL to it."), std::string::npos);
  EXPECT_FALSE(waitFor(first.pid, 100ms)) << "the first one keeps running";

  ::kill(first.pid, SIGTERM);
  const auto firstStatus = ended(first.pid);
  EXPECT_EQ(firstStatus, 0) << contents(first.output);

  // The note outlives the quit, in a file only its user reads, and a second run keeps it.
  // A SIGTERM that comes while the named file is still being tried keeps that file with the note
  // (a later start tries it again); once it failed, the note waits alone. Either way it is kept.
  const std::string notes = home.dataFolder() + "/workspace-notes.json";
  const auto kept = [&] {
    const auto file = nlohmann::json::parse(contents(notes), nullptr, false);
    if (!file.is_object() || !file.contains("receivedNote")) return false;
    nlohmann::json note = file["receivedNote"];
    if (note.is_object() && note.value("file", "") == "/tmp/none.jsonl") note.erase("file");
    // How far the relay records went when the note was kept (none here) is no part of the note.
    if (note.is_object()) note.erase("recordsThen");
    return note == nlohmann::json({{"source", "codex"}, {"instruction", "Kept on"}});
  };
  EXPECT_TRUE(kept()) << contents(notes);
  struct stat info {};
  ASSERT_EQ(::stat(notes.c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0600u);
  Launched again = home.launch({});
  ASSERT_GT(again.pid, 0);
  ASSERT_TRUE(waitUntil([&] { return fs::exists(home.socket()); }, 30s)) << contents(again.output);
  ::kill(again.pid, SIGTERM);
  const auto againStatus = ended(again.pid);
  EXPECT_EQ(againStatus, 0) << contents(again.output);
  EXPECT_TRUE(kept()) << contents(notes);
}

// The note of a conversation in no link (a hand-off URL naming a readable transcript) is written
// as it appears, with its conversation, and outlives SIGTERM and the next run, which shows that
// conversation again with it.
TEST(KelvoProcess, TheNoteOfAConversationInNoLinkOutlivesSIGTERM) {
  Home home;
  const std::string thread = "0199f00d-0000-7000-8000-000000000001";
  const std::string transcript = home.codexFolder() + "/sessions/2026/01/01/rollout-" + thread + ".jsonl";
  fs::create_directories(fs::path(transcript).parent_path());
  std::ofstream(transcript)
      << R"({"type":"session_meta","payload":{"id":")" + thread + R"(","cwd":"/work"}})"
      << "\n"
      << R"({"type":"response_item","payload":{"type":"message","role":"user","content":[{"type":"input_text","text":"Hi"}]}})"
      << "\n";
  Launched first = home.launch({});
  ASSERT_GT(first.pid, 0);
  ASSERT_TRUE(waitUntil([&] { return fs::exists(home.socket()); }, 30s)) << contents(first.output);
  Launched second = home.launch({"kelvo://handoff?source=codex&file=" + transcript + "&instruction=Mine"});
  ended(second.pid);  // the second launch hands the URL on and ends
  const std::string notes = home.dataFolder() + "/workspace-notes.json";
  // The note as the file keeps it, with its conversation.
  const auto kept = [&notes, &transcript] {
    const auto file = nlohmann::json::parse(contents(notes), nullptr, false);
    if (!file.is_object() || !file.contains("receivedNote") || !file["receivedNote"].is_object()) return false;
    nlohmann::json note = file["receivedNote"];
    note.erase("recordsThen");
    return note == nlohmann::json({{"source", "codex"}, {"instruction", "Mine"}, {"file", transcript}});
  };
  EXPECT_TRUE(waitUntil(kept, 30s)) << contents(notes);

  ::kill(first.pid, SIGTERM);
  const auto firstStatus = ended(first.pid);
  EXPECT_EQ(firstStatus, 0) << contents(first.output);
  EXPECT_TRUE(kept()) << contents(notes);

  Launched again = home.launch({});
  ASSERT_GT(again.pid, 0);
  ASSERT_TRUE(waitUntil([&] { return fs::exists(home.socket()); }, 30s)) << contents(again.output);
  ::kill(again.pid, SIGTERM);
  const auto againStatus = ended(again.pid);
  EXPECT_EQ(againStatus, 0) << contents(again.output);
  EXPECT_TRUE(kept()) << contents(notes);
}

// Two launches on one records folder whose socket paths differ (one without XDG_RUNTIME_DIR): the
// second finds the first through the folder's lock and hands its URL over; with the first gone it
// starts itself, its socket in a private folder of its own, and clears what a killed save left.
TEST(KelvoProcess, OneKelvoPerRecordsFolder) {
  Home home;
  Launched first = home.launch({});
  ASSERT_GT(first.pid, 0);
  ASSERT_TRUE(waitUntil([&] { return fs::exists(home.socket()); }, 30s)) << contents(first.output);

  Launched second = home.launch({"kelvo://handoff?source=codex&instruction=a%0Ab"}, true, false);
  const auto secondStatus = ended(second.pid);
  EXPECT_EQ(secondStatus, 0) << contents(second.output);
  EXPECT_NE(contents(second.output).find("handed the URL to it."), std::string::npos) << contents(second.output);
  EXPECT_FALSE(fs::exists(home.cacheSocket()));

  // Quitting frees the socket and the folder before the process is gone.
  ::kill(first.pid, SIGTERM);
  const auto quit = std::chrono::steady_clock::now();
  ASSERT_TRUE(waitUntil([&] { return !fs::exists(home.socket()); }, 30s));
  const auto socketFree = std::chrono::steady_clock::now() - quit;
  const auto firstStatus = ended(first.pid);
  EXPECT_EQ(firstStatus, 0) << contents(first.output);
  std::cout << "[ figure ] quit to socket free: "
            << std::chrono::duration_cast<std::chrono::milliseconds>(socketFree).count() << " ms\n";

  std::ofstream(home.dataFolder() + "/.relay-state.json.Zz9876") << "half a save";
  Launched third = home.launch({}, true, false);
  ASSERT_GT(third.pid, 0);
  EXPECT_TRUE(waitUntil([&] { return fs::exists(home.cacheSocket()); }, 30s)) << contents(third.output);
  EXPECT_FALSE(fs::exists(home.dataFolder() + "/.relay-state.json.Zz9876"));
  struct stat info {};
  ASSERT_EQ(::stat(fs::path(home.cacheSocket()).parent_path().c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0700u);
  ::kill(third.pid, SIGTERM);
  const auto thirdStatus = ended(third.pid);
  EXPECT_EQ(thirdStatus, 0) << contents(third.output);
}

TEST(KelvoProcess, WithoutADisplayItSaysHowToRunIt) {
  Home home;
  Launched launched = home.launch({}, false);
  const auto status = ended(launched.pid);
  EXPECT_EQ(status, 1);
  EXPECT_NE(contents(launched.output).find("QT_QPA_PLATFORM=offscreen"), std::string::npos)
      << contents(launched.output);
}

}}  // namespace
}  // namespace kelvo
