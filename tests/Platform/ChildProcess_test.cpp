#include "Kelvo/ChildProcess.h"
#include "KelvoCore/Support/Digest.h"

#include <gtest/gtest.h>

#include <csignal>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <system_error>

#include <sys/wait.h>

using namespace kelvo;
namespace fs = std::filesystem;

namespace {

// Gone, or left as a zombie for its new parent to reap: either way no longer running.
bool isRunning(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  if (!std::getline(stat, line)) return false;
  const auto close = line.rfind(')');
  return close != std::string::npos && close + 2 < line.size() && line[close + 2] != 'Z';
}

pid_t firstNumber(const std::string& text) { return static_cast<pid_t>(std::stol(text)); }

}  // namespace

TEST(ChildProcess, PassesArgumentsLiterallyAndCapturesEverything) {
  const fs::path dir = fs::temp_directory_path() / ("kelvo-child-" + digest::makeUUID());
  fs::create_directories(dir);
  const auto previous = std::signal(SIGPIPE, SIG_IGN);

  ChildCommand command;
  command.executable = "/bin/sh";
  command.arguments = {"-c",
                       "printf '%s|' \"$@\"; echo; pwd; echo \"$KELVO_X\"; "
                       "grep SigIgn /proc/self/status; echo oops >&2; exit 3",
                       "sh", "a b", "$(echo hi)", "*"};
  command.workingDirectory = dir.string();
  command.environment = std::vector<std::string>{"KELVO_X=yes", "PATH=/usr/bin:/bin"};
  command.captureStandardError = true;
  const ChildResult result = runChildProcess(command);
  std::signal(SIGPIPE, previous);

  EXPECT_FALSE(result.timedOut);
  EXPECT_EQ(result.exitStatus, 3);
  EXPECT_FALSE(result.succeeded());
  EXPECT_EQ(result.standardError, "oops\n");
  std::istringstream lines(result.standardOutput);
  std::string args, cwd, env, ignored;
  std::getline(lines, args);
  std::getline(lines, cwd);
  std::getline(lines, env);
  std::getline(lines, ignored);
  EXPECT_EQ(args, "a b|$(echo hi)|*|");
  EXPECT_EQ(fs::canonical(cwd), fs::canonical(dir));
  EXPECT_EQ(env, "yes");
  // SIGPIPE, ignored here, is back to its default in the program.
  const unsigned long mask = std::stoul(ignored.substr(ignored.find_first_of("0123456789abcdef")), nullptr, 16);
  EXPECT_EQ(mask & (1UL << (SIGPIPE - 1)), 0UL) << ignored;
  fs::remove_all(dir);
}

TEST(ChildProcess, ReportsSignalsDiscardsStandardErrorAndLaunchFailures) {
  ChildCommand killed{.executable = "sh", .arguments = {"-c", "echo hidden >&2; kill -TERM $$"}};
  const ChildResult result = runChildProcess(killed);
  EXPECT_EQ(result.signal, SIGTERM);
  EXPECT_EQ(result.standardError, "");
  EXPECT_FALSE(result.succeeded());

  EXPECT_TRUE(runChildProcess({.executable = "true"}).succeeded());

  try {
    runChildProcess({.executable = "/nonexistent/kelvo-tool"});
    FAIL() << "expected a launch error";
  } catch (const std::system_error& e) {
    EXPECT_EQ(e.code(), std::errc::no_such_file_or_directory);
  }
}

TEST(ChildProcess, DeadlineKillsTheProgramAndWhatItStartedThenReaps) {
  const fs::path pidFile = fs::temp_directory_path() / ("kelvo-child-" + digest::makeUUID());
  ChildCommand hung{.executable = "/bin/sh",
                    .arguments = {"-c", "sleep 1000 & echo $! > \"$0\"; exec sleep 1000",
                                  pidFile.string()},
                    .timeout = std::chrono::milliseconds(500)};
  const ChildResult result = runChildProcess(hung);
  EXPECT_TRUE(result.timedOut);
  EXPECT_FALSE(result.succeeded());

  // Reaped: no zombie of ours is left behind.
  EXPECT_EQ(::waitpid(result.pid, nullptr, WNOHANG), -1);
  EXPECT_EQ(errno, ECHILD);
  // What it started (when it got that far before the deadline) was killed with it.
  std::ifstream in(pidFile);
  std::string text;
  if (std::getline(in, text) && !text.empty()) {
    const pid_t grandchild = firstNumber(text);
    for (int i = 0; i < 200 && isRunning(grandchild); ++i) ::usleep(10'000);
    EXPECT_FALSE(isRunning(grandchild));
  }
  fs::remove(pidFile);
}

TEST(ChildProcess, ReturnsWhenTheProgramEndsEvenIfADescendantHoldsItsOutput) {
  ChildCommand command{.executable = "/bin/sh",
                       .arguments = {"-c", "sleep 1000 & echo $!; echo done"},
                       .timeout = std::chrono::milliseconds(120'000)};
  const ChildResult result = runChildProcess(command);
  const pid_t lingering = firstNumber(result.standardOutput);
  ::kill(lingering, SIGKILL);
  EXPECT_FALSE(result.timedOut);
  EXPECT_TRUE(result.succeeded());
  EXPECT_NE(result.standardOutput.find("done\n"), std::string::npos);
}
