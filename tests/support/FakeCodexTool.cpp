/*
 * Puts a scripted "codex" command on disk and follows what it does through files. The constructor
 * links the program into a folder of its own, writes its two scripts and points this process's
 * environment at the log and the app-server's script; the destructor puts the environment back. A
 * test rewrites a script to change the next answer and learns the outcome from one log, which
 * log() reads and queued() parses. Where the log alone cannot tell whether a command runs or has
 * ended, releaseQueue() and queueStarted() also look at the processes in /proc.
 */
#include "support/FakeCodexTool.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <thread>
#include <utility>

#include <nlohmann/json.hpp>

#include "Platform/ChildProcess.h"
#include "support/TestPaths.h"

namespace kelvo::test {

namespace {

// Ends on an expect without a reply, so each script built on it adds its own answer to
// thread/resume. It must stay above idleThread and busyThread: they are built from it at static
// initialization, which follows the order of definition in a file.
const std::string initializeSteps =
    "upgrade\nexpect initialize\nsend {\"id\":$id,\"result\":{}}\nexpect initialized\nexpect thread/resume\n";

// Copies the text, since a later setenv may change what getenv pointed to. Unset stays distinct
// from set but empty.
std::optional<std::string> environmentValue(const char* name) {
  const char* value = std::getenv(name);
  return value ? std::optional<std::string>(value) : std::nullopt;
}

// A variable that was absent before is removed again, not left behind as an empty one.
void putBack(const char* name, const std::optional<std::string>& value) {
  if (value) {
    ::setenv(name, value->c_str(), 1);
  } else {
    ::unsetenv(name);
  }
}

void writeFile(const std::string& path, const std::string& text) { std::ofstream(path, std::ios::trunc) << text; }

// A file of /proc, read with plain reads: its process may end meanwhile, which a stream would
// report by throwing. Nothing when it cannot be read.
std::optional<std::string> readProcFile(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  std::string text;
  char buffer[4096];
  ssize_t n = 0;
  while ((n = ::read(fd, buffer, sizeof buffer)) > 0) text.append(buffer, static_cast<std::size_t>(n));
  ::close(fd);
  // Zero is the end of the file, a negative count an error; what was read before the error is
  // dropped rather than returned as if whole.
  if (n < 0) return std::nullopt;
  return text;
}

// The state letter of a process ("Z" for one that has ended and waits to be reaped) and its
// parent's pid; nothing once it is gone.
std::optional<std::pair<char, long>> processState(const std::string& pid) {
  const std::optional<std::string> text = readProcFile("/proc/" + pid + "/stat");
  if (!text) return std::nullopt;
  // The program's name stands in parentheses and may itself hold spaces or ")", so the fields are
  // counted from the last one: "42 (a) b) S 7" gives state S and parent 7.
  const std::size_t name = text->rfind(')');
  if (name == std::string::npos) return std::nullopt;
  std::istringstream fields(text->substr(name + 1));
  char state = 0;
  long parent = 0;
  if (!(fields >> state >> parent)) return std::nullopt;
  return std::pair(state, parent);
}

}  // namespace

const std::string FakeCodexTool::idleThread =
    initializeSteps + "send {\"id\":$id,\"result\":{\"thread\":{\"id\":\"$thread\",\"status\":{\"type\":\"idle\"}}}}\n";
// The resumed thread reports itself active, so a second request, for its turns, is expected and
// answered with one still in progress.
const std::string FakeCodexTool::busyThread =
    initializeSteps +
    "send {\"id\":$id,\"result\":{\"thread\":{\"id\":\"$thread\",\"status\":{\"type\":\"active\"}}}}\n"
    "expect thread/turns/list\n"
    "send {\"id\":$id,\"result\":{\"data\":[{\"id\":\"t\",\"status\":\"inProgress\"}],\"nextCursor\":null}}\n";

// Answers thread/read with an empty result and puts the turn in the answer to thread/turns/list.
// The script is read by lines, and dump() keeps the JSON on one: a line feed in `message` is
// written as an escape. Text that is not valid UTF-8 makes dump() throw.
std::string FakeCodexTool::historyWithTurn(const std::string& message, const std::string& status,
                                           const std::string& error) {
  const nlohmann::json userMessage = {{"type", "userMessage"},
                                      {"id", "i1"},
                                      {"content", nlohmann::json::array({{{"type", "text"}, {"text", message}}})}};
  const nlohmann::json turn = {
      {"id", "t1"},
      {"status", status},
      {"error", status == "failed" ? nlohmann::json{{"message", error}} : nlohmann::json()},
      {"items", nlohmann::json::array({userMessage, {{"type", "agentMessage"}, {"id", "i2"}, {"text", "Working"}}})}};
  return "upgrade\nexpect initialize\nsend {\"id\":$id,\"result\":{}}\nexpect initialized\n"
         "expect thread/read\nsend {\"id\":$id,\"result\":{}}\nexpect thread/turns/list\n"
         "send {\"id\":$id,\"result\":{\"data\":[" +
         turn.dump() + "],\"nextCursor\":null}}\n";
}

// The old values are taken in the initializer list, before the body overwrites them. Creating the
// link throws when the name is taken, so a second tool in the same folder fails before it has
// touched the environment.
FakeCodexTool::FakeCodexTool(const TemporaryFolder& folder, const std::string& server, const std::string& queue)
    : folder_(folder / "codex-bin"),
      oldLog_(environmentValue("FAKE_APP_SERVER_LOG")),
      oldServerScript_(environmentValue("FAKE_APP_SERVER_SCRIPT_FILE")) {
  std::filesystem::create_directories(folder_);
  std::filesystem::create_symlink(KELVO_FAKE_CODEX_APP_SERVER, folder_ + "/codex");
  scriptServer(server);
  scriptQueue(queue);
  ::setenv("FAKE_APP_SERVER_LOG", (folder_ + "/log").c_str(), 1);
  ::setenv("FAKE_APP_SERVER_SCRIPT_FILE", (folder_ + "/server.script").c_str(), 1);
}

// Each tool puts back what it found, so tools that live at the same time must go in the reverse
// order of their making.
FakeCodexTool::~FakeCodexTool() {
  putBack("FAKE_APP_SERVER_LOG", oldLog_);
  putBack("FAKE_APP_SERVER_SCRIPT_FILE", oldServerScript_);
}

void FakeCodexTool::addTo(EnvironmentVariables& environment) const {
  // Replaces the PATH instead of extending it, with the tool's folder first, so its "codex" is
  // found before one in the system folders.
  environment["PATH"] = folder_ + ":/usr/bin:/bin";
  environment["FAKE_APP_SERVER_LOG"] = folder_ + "/log";
  environment["FAKE_QUEUE_SCRIPT_FILE"] = folder_ + "/queue.script";
}

void FakeCodexTool::scriptServer(const std::string& steps) const { writeFile(folder_ + "/server.script", steps); }

void FakeCodexTool::scriptQueue(const std::string& steps) const { writeFile(folder_ + "/queue.script", steps); }

// The step waits for a file that releaseQueue() creates. Nothing here deletes that file, so a held
// script started after a release finds it already there.
std::string FakeCodexTool::heldQueue() const { return "wait-for " + folder_ + "/release\nexit-status 0\n"; }

void FakeCodexTool::releaseQueue() const {
  writeFile(folder_ + "/release", "");
  // Once released, the command logs the pid of the guardian that started it. The command has
  // ended, as Kelvo sees it, when that guardian has ended too (a zombie until Kelvo reaps it).
  const auto giveUp = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  // Kept once found: from then on the loop asks only for the process state and no longer reads the
  // log.
  std::optional<std::string> guardian;
  while (std::chrono::steady_clock::now() < giveUp) {
    if (!guardian) {
      std::istringstream lines(log());
      for (std::string line; std::getline(lines, line);) {
        // "released 4711" gives "4711"; with several such lines the last one counts.
        if (line.starts_with("released ")) guardian = line.substr(9);
      }
    }
    if (guardian) {
      const auto state = processState(*guardian);
      if (!state || state->first == 'Z') return;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
}

bool FakeCodexTool::queueStarted() const {
  // The log is enough once the command has written its arguments; the search through /proc below
  // covers the time before that.
  if (!queued().empty()) return true;
  // No program started since the last look found none running: still none.
  const std::uint64_t launches = platform::ChildProcess::launches();
  if (noneRunningAtLaunch_ == launches) return false;
  // A queue command that has not logged yet: a child of this process (the guardian that starts
  // it, there from the moment Kelvo started the command until Kelvo reaps it) running the tool.
  const std::string tool = folder_ + "/codex";
  std::error_code error;
  // The overloads with an error code end the loop on a failure where the others would throw.
  for (std::filesystem::directory_iterator entry("/proc", error), end; !error && entry != end;
       entry.increment(error)) {
    const std::string pid = entry->path().filename();
    if (pid.find_first_not_of("0123456789") != std::string::npos) continue;
    const auto state = processState(pid);
    if (!state || state->second != ::getpid()) continue;
    const std::optional<std::string> commandLine = readProcFile("/proc/" + pid + "/cmdline");
    if (!commandLine) continue;
    std::vector<std::string> arguments;
    // The arguments in cmdline are separated by null characters. They are compared whole, so a
    // longer path that merely contains the tool's does not match.
    std::istringstream in(*commandLine);
    for (std::string argument; std::getline(in, argument, '\0');) arguments.push_back(argument);
    const bool runsTool = std::find(arguments.begin(), arguments.end(), tool) != arguments.end();
    if (runsTool && std::find(arguments.begin(), arguments.end(), "queue") != arguments.end()) return true;
  }
  noneRunningAtLaunch_ = launches;
  return false;
}

// A log that does not exist yet reads as empty text.
std::string FakeCodexTool::log() const {
  std::ifstream in(folder_ + "/log");
  std::ostringstream text;
  text << in.rdbuf();
  std::string all = text.str();
  const std::size_t lastLine = all.find_last_of('\n');
  all.resize(lastLine == std::string::npos ? 0 : lastLine + 1);  // a line still being written waits
  return all;
}

std::vector<FakeCodexTool::Queued> FakeCodexTool::queued() const {
  std::string text = log();
  // An unchanged log has the same commands in it, so the parsing is skipped.
  if (text == lastLog_) return lastQueued_;
  std::vector<Queued> out;
  std::istringstream lines(text);
  const std::string prefix = "queue-args ";
  const std::string messageOption = "--message=";
  for (std::string line; std::getline(lines, line);) {
    if (!line.starts_with(prefix)) continue;
    // With exceptions turned off, malformed text gives a discarded value, which is not an array
    // and is skipped below.
    const auto arguments = nlohmann::json::parse(line.substr(prefix.size()), nullptr, false);
    if (!arguments.is_array()) continue;
    Queued queued;
    // The thread is the element after its option, the message is part of its own:
    // ["queue","--thread","T","--message=hi"] gives "T" and "hi". An option that is missing leaves
    // its field empty.
    for (std::size_t i = 0; i < arguments.size(); ++i) {
      const std::string argument = arguments[i].is_string() ? arguments[i].get<std::string>() : "";
      if (argument == "--thread" && i + 1 < arguments.size()) queued.threadID = arguments[i + 1].get<std::string>();
      if (argument.starts_with(messageOption)) queued.message = argument.substr(messageOption.size());
    }
    out.push_back(std::move(queued));
  }
  lastLog_ = std::move(text);
  lastQueued_ = out;
  return out;
}

}  // namespace kelvo::test
