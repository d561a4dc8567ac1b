#include "Platform/ChildProcess.h"
#include "KelvoCore/Support/Digest.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <system_error>
#include <thread>

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

using namespace kelvo;
using namespace kelvo::platform;
namespace fs = std::filesystem;

namespace { namespace KELVO_UNITY_ID {

// Gone, or left as a zombie for its new parent to reap: either way no longer running.
bool isRunning(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  if (!std::getline(stat, line)) return false;
  const auto close = line.rfind(')');
  return close != std::string::npos && close + 2 < line.size() && line[close + 2] != 'Z';
}

pid_t firstNumber(const std::string& text) { return static_cast<pid_t>(std::stol(text)); }

TEST(ChildProcess, PassesArgumentsLiterallyAndCapturesEverything) {
  const fs::path dir = fs::temp_directory_path() / ("kelvo-child-" + digest::makeUUID());
  fs::create_directories(dir);
  const auto previous = std::signal(SIGPIPE, SIG_IGN);

  ChildCommand command;
  command.executable = "/bin/sh";
  command.arguments = {"-c",
                       "printf '%s|' \"$@\"; echo; pwd; echo \"$KELVO_X\"; "
                       "grep SigBlk /proc/self/status; grep SigIgn /proc/self/status; echo oops >&2; exit 3",
                       "sh",
                       "a b",
                       "$(echo hi)",
                       "*"};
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
  std::string args, cwd, env, blocked, ignored;
  std::getline(lines, args);
  std::getline(lines, cwd);
  std::getline(lines, env);
  std::getline(lines, blocked);
  std::getline(lines, ignored);
  EXPECT_EQ(args, "a b|$(echo hi)|*|");
  EXPECT_EQ(fs::canonical(cwd), fs::canonical(dir));
  EXPECT_EQ(env, "yes");
  // SIGPIPE, ignored here, is back to its default in the program.
  const unsigned long mask = std::stoul(ignored.substr(ignored.find_first_of("0123456789abcdef")), nullptr, 16);
  EXPECT_EQ(mask & (1UL << (SIGPIPE - 1)), 0UL) << ignored;
  // Nothing blocked, whatever the thread that starts programs blocks.
  EXPECT_EQ(std::stoul(blocked.substr(blocked.find_first_of("0123456789abcdef")), nullptr, 16), 0UL) << blocked;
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
                    .arguments = {"-c", "sleep 1000 & echo $! > \"$0\"; exec sleep 1000", pidFile.string()},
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

using namespace std::chrono_literals;

// Still a child of this process, running or a zombie (looked at without reaping it).
bool isOurChild(pid_t pid) {
  siginfo_t info{};
  return ::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) == 0;
}

// Reads standard output until it holds a full line or the deadline passes.
std::string readLine(ChildProcess& child, std::chrono::seconds within = 30s) {
  const auto deadline = ChildProcess::Clock::now() + within;
  std::string text;
  while (text.find('\n') == std::string::npos && ChildProcess::Clock::now() < deadline) {
    child.poll(childEvent::outputReadable, deadline - ChildProcess::Clock::now());
    if (!child.readAvailable(ChildPipe::standardOutput, text)) break;
  }
  return text;
}

ChildLaunch shell(const std::string& script) { return {.executable = "/bin/sh", .arguments = {"-c", script}}; }

TEST(ChildProcess, PipesCarryInputOutputAndErrorBothWays) {
  ChildLaunch launch = shell("cat; echo to-error >&2");
  launch.standardInput = launch.standardOutput = launch.standardError = ChildStreamSetup::pipe;
  ChildProcess child(launch);
  const std::string big(1 << 20, 'k');  // more than a pipe holds: needs reading while writing
  std::string_view left = big;
  std::string out, err;
  const auto deadline = ChildProcess::Clock::now() + 60s;
  while (child.isOpen(ChildPipe::standardOutput) || child.isOpen(ChildPipe::standardError)) {
    ASSERT_LT(ChildProcess::Clock::now(), deadline);
    const ChildEvents ready =
        child.poll(childEvent::inputWritable | childEvent::outputReadable | childEvent::errorReadable, 1s);
    if (ready & childEvent::inputWritable) {
      left.remove_prefix(child.writeSome(left));
      if (left.empty()) child.closeStandardInput();
    }
    if (ready & childEvent::outputReadable) child.readAvailable(ChildPipe::standardOutput, out);
    if (ready & childEvent::errorReadable) child.readAvailable(ChildPipe::standardError, err);
  }
  EXPECT_EQ(out.size(), big.size());
  EXPECT_EQ(out, big);
  EXPECT_EQ(err, "to-error\n");
  EXPECT_EQ(child.wait(), (ChildExit{.exitStatus = 0}));
  // Writing to a closed input, or reading a closed pipe, is refused without touching anything.
  EXPECT_THROW(child.writeSome("x"), std::system_error);
  EXPECT_FALSE(child.readAvailable(ChildPipe::standardOutput, out));
}

TEST(ChildProcess, WritingToAProgramThatHasGoneFailsWithEPIPEInsteadOfASignal) {
  // SIGPIPE keeps its default action here: a raised one would end the test program.
  const auto previous = std::signal(SIGPIPE, SIG_DFL);
  ChildLaunch launch{.executable = "true", .standardInput = ChildStreamSetup::pipe};
  ChildProcess child(launch);
  EXPECT_TRUE(child.wait().succeeded());
  try {
    child.writeAll("hello", ChildProcess::Clock::now() + 5s);
    ADD_FAILURE() << "the write succeeded";
  } catch (const std::system_error& e) {
    EXPECT_EQ(e.code(), std::errc::broken_pipe);
  }
  std::signal(SIGPIPE, previous);
}

TEST(ChildProcess, DescriptorsOfThisProcessAreNotInherited) {
  // Opened without close-on-exec, as a library might.
  const int leaky = ::open("/dev/null", O_RDONLY);
  ASSERT_GE(leaky, 3);
  const std::string probe = "[ -e /proc/$$/fd/" + std::to_string(leaky) +
                            " ] && echo open || echo closed; "
                            "[ -e /proc/$$/fd/2 ] && echo has-2";
  ChildLaunch launch = shell(probe);
  launch.standardError = ChildStreamSetup::inherit;
  ChildProcess child(launch);
  std::string out;
  while (child.poll(childEvent::outputReadable, 30s) && child.readAvailable(ChildPipe::standardOutput, out)) {
  }
  ::close(leaky);
  EXPECT_EQ(out, "closed\nhas-2\n");
  EXPECT_TRUE(child.wait().succeeded());
}

TEST(ChildProcess, SignalsReachTheWholeGroupAndNeverAReapedId) {
  ChildProcess child(shell("sleep 1000 & echo $!; wait"));
  const pid_t grandchild = firstNumber(readLine(child));
  EXPECT_EQ(::getpgid(child.pid()), child.pid());  // a group of its own
  EXPECT_EQ(::getpgid(grandchild), child.pid());

  EXPECT_TRUE(child.signalGroup(SIGTERM));
  const auto exit = child.waitFor(30s);
  ASSERT_TRUE(exit.has_value());
  EXPECT_EQ(exit->signal, SIGTERM);
  for (int i = 0; i < 500 && isRunning(grandchild); ++i) ::usleep(10'000);
  EXPECT_FALSE(isRunning(grandchild));

  EXPECT_TRUE(child.isReaped());
  EXPECT_FALSE(isOurChild(child.pid()));
  EXPECT_FALSE(child.signalGroup(SIGKILL));
  EXPECT_EQ(child.terminate(1s), *exit);  // nothing more to do
  EXPECT_EQ(child.kill(), *exit);
}

TEST(ChildProcess, WaitHonoursItsDeadlineAndTerminateEscalatesToSIGKILL) {
  // The program ignores SIGTERM, and says so once it does.
  ChildProcess child(shell("trap '' TERM; echo ready; exec sleep 1000"));
  ASSERT_EQ(readLine(child), "ready\n");

  const auto start = ChildProcess::Clock::now();
  EXPECT_FALSE(child.waitUntil(start + 100ms).has_value());
  EXPECT_GE(ChildProcess::Clock::now() - start, 100ms);
  EXPECT_FALSE(child.tryWait().has_value());
  EXPECT_EQ(child.poll(childEvent::exited, 0s), 0u);

  EXPECT_EQ(child.terminate(100ms), (ChildExit{.signal = SIGKILL}));
  EXPECT_FALSE(isOurChild(child.pid()));
}

TEST(ChildProcess, DestroyingItKillsAndReapsWhateverState) {
  pid_t running, ended, moved;
  {
    ChildProcess sleeper(shell("exec sleep 1000"));
    running = sleeper.pid();
    ChildProcess quick(shell("exit 0"));
    ended = quick.pid();
    // Ended but never waited for: unreaped until the owner goes.
    EXPECT_NE(quick.poll(childEvent::exited, 30s) & childEvent::exited, 0u);
    EXPECT_FALSE(quick.isReaped());
    ChildProcess first(shell("exec sleep 1000"));
    moved = first.pid();
    ChildProcess second = std::move(first);
    EXPECT_EQ(second.pid(), moved);
  }
  for (pid_t pid : {running, ended, moved}) {
    EXPECT_FALSE(isOurChild(pid)) << pid;
    EXPECT_FALSE(isRunning(pid)) << pid;
  }
  // No zombie of ours is left (a guardian that started a program included).
  siginfo_t zombie{};
  if (::waitid(P_ALL, 0, &zombie, WEXITED | WNOHANG | WNOWAIT) == 0) {
    EXPECT_EQ(zombie.si_pid, 0);
  }
}

// Only absolute PATH entries reach the program: a tool looked up through "." or an empty entry
// would be whatever file lies in the folder it runs in (here a decoy beside it).
TEST(ChildProcess, TheProgramGetsOnlyAbsolutePathEntries) {
  const fs::path dir = fs::temp_directory_path() / ("kelvo-child-" + digest::makeUUID());
  fs::create_directories(dir);
  std::ofstream(dir / "decoytool") << "#!/bin/sh\necho decoy ran\n";
  fs::permissions(dir / "decoytool", fs::perms::owner_all);
  ChildCommand command;
  command.executable = "/usr/bin/env";
  command.arguments = {"sh", "-c", "echo \"$PATH\"; decoytool || echo refused"};
  command.workingDirectory = dir.string();
  command.environment = std::vector<std::string>{"PATH=.:/usr/bin::bin:/bin:"};
  const auto result = runChildProcess(command);
  EXPECT_EQ(result.standardOutput.substr(0, result.standardOutput.find('\n')), "/usr/bin:/bin");
  EXPECT_EQ(result.standardOutput.find("decoy ran"), std::string::npos) << result.standardOutput;
  EXPECT_NE(result.standardOutput.find("refused"), std::string::npos) << result.standardOutput;
  fs::remove_all(dir);
}

// A program that ignores SIGTERM and its closed input still ends when the process that started it
// is killed, and so does what it started: nothing is left to wait for them, so they must not run
// on.
TEST(ChildProcess, AChildAndWhatItStartedDoNotOutliveAKilledParent) {
  int report[2];
  ASSERT_EQ(::pipe(report), 0);
  const pid_t parent = ::fork();
  ASSERT_GE(parent, 0);
  if (parent == 0) {
    ::close(report[0]);
    try {
      ChildProcess child({.executable = "/bin/sh",
                          .arguments = {"-c", "trap '' TERM HUP; exec 0<&-; sleep 300 & echo $$ $!; wait"},
                          .standardInput = ChildStreamSetup::pipe});
      child.closeStandardInput();
      const std::string line = readLine(child);
      pid_t pids[3] = {child.pid(), -1, -1};
      std::istringstream(line) >> pids[1] >> pids[2];
      (void)!::write(report[1], pids, sizeof pids);
      ::pause();
    } catch (...) {
    }
    ::_exit(1);
  }
  ::close(report[1]);
  pid_t pids[3] = {-1, -1, -1};
  ASSERT_EQ(::read(report[0], pids, sizeof pids), static_cast<ssize_t>(sizeof pids));
  ::close(report[0]);
  for (const pid_t pid : pids) ASSERT_TRUE(pid > 0 && isRunning(pid)) << pid;
  ::kill(parent, SIGKILL);
  ASSERT_EQ(::waitpid(parent, nullptr, 0), parent);
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  const auto anyRunning = [&] { return std::any_of(std::begin(pids), std::end(pids), isRunning); };
  while (anyRunning() && std::chrono::steady_clock::now() < end) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  for (const pid_t pid : pids) {
    const bool survived = isRunning(pid);
    if (survived) ::kill(pid, SIGKILL);
    EXPECT_FALSE(survived) << pid;
  }
}

}}  // namespace
