/*
 * Runs a command-line tool against a local Python model server from a home folder made for each
 * object, and starts app servers that are reached over Unix sockets. The constructor sets
 * CODEX_HOME for the whole test process and starts the model server before it writes config.toml,
 * because the file holds the server's port. Single runs go through runExec() and app servers
 * through startServer(), and both repeat a failed step before they report it. The destructor stops
 * the children first, then puts CODEX_HOME back and deletes the folder they worked in.
 */
#include "support/CodexCLIHome.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <thread>

#include <nlohmann/json.hpp>

#include "KelvoCore/Support/Digest.h"
#include "support/PeerTime.h"
#include "support/TestPaths.h"

namespace kelvo::test {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

// A peer starved by a loaded machine may fail a step for its own reasons; the step is tried again
// this many times in all before the test fails.
constexpr int peerAttempts = 3;

// Accepts an empty pointer and a child already reaped, and leaves the pointer empty, so it can be
// called again or before a new start.
void stop(std::unique_ptr<platform::ChildProcess>& child) {
  if (child && !child->isReaped()) child->terminate(5s);
  child.reset();
}

}  // namespace

fs::path CodexCLIHome::executable() {
  if (const char* path = std::getenv("KELVO_CODEX_CLI")) return path;
  return fs::path(KELVO_SOURCE_DIR) / ".tools/codex/node_modules/.bin/codex";
}

// Without the override, walks up from the folder that holds the source folder: for /work/a/kelvo
// it tries /work/a/shared, then /work/shared, and stops before the root. When none has the script,
// the first place is returned all the same, so that unavailable() has a path to name.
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

// Without `modelRetries` neither retry line is written and the tool's own defaults hold; with it,
// the same number applies to requests and streams.
CodexCLIHome::CodexCLIHome(Options options) {
  // Outside /tmp: the tool refuses to place its helpers below a temporary folder.
  directory_ = fs::path(KELVO_BINARY_DIR) / "codex-cli-test" / digest::makeUUID();
  home_ = directory_ / "home";
  work_ = directory_ / "work";
  fs::create_directories(home_);
  fs::create_directories(work_);
  fs::create_directories(userHome());
  writeToolWrapper();
  // Copied before setenv, which may invalidate the pointer getenv gave. As the variable belongs to
  // the process, objects that overlap must go in the reverse order of their making for the first
  // value to return.
  if (const char* previous = std::getenv("CODEX_HOME")) previousCodexHome_ = previous;
  ::setenv("CODEX_HOME", home_.c_str(), 1);

  // "0" leaves the choice of port to the server; port_ is filled here and must be known before the
  // file below is written.
  startModelServer("0");
  // Nothing but the stand-in may be reached: plugin and app syncing, update checks, analytics and
  // the background daemon are switched off.
  std::ofstream(home_ / "config.toml")
      << "model = \"fake-model\"\nmodel_provider = \"fake\"\ncheck_for_update_on_startup = false\n\n"
      << "[model_providers.fake]\nname = \"fake\"\nbase_url = \"http://127.0.0.1:" << port_
      << "/v1\"\nwire_api = \"responses\"\n"
      << (options.modelRetries ? "request_max_retries = " + std::to_string(*options.modelRetries) +
                                     "\nstream_max_retries = " + std::to_string(*options.modelRetries) + "\n"
                               : std::string())
      << "\n"
      << "[features]\nplugins = false\nremote_plugin = false\nplugin_sharing = false\napps = false\n"
      << "in_app_updates = false\ndaemon_auto_start = false\n\n[analytics]\nenabled = false\n";
}

// `port` is what is asked for, port_ what the server then reports. A failed start leaves port_ as
// it was, so a later restart asks for the same port.
bool CodexCLIHome::startModelServer(const std::string& port) {
  modelServer_ = std::make_unique<platform::ChildProcess>(
      platform::ChildLaunch{.executable = "/usr/bin/env",
                            .arguments = {"python3", modelServer().string(), port},
                            .standardOutput = platform::ChildStreamSetup::pipe});
  std::string output, listening;
  // The wait also ends for a server that has ended. One that printed nothing leaves `listening`
  // empty, and that turns the result into false.
  const bool started = waitForPeer(
                           [&] {
                             modelServer_->poll(platform::childEvent::outputReadable, 20ms);
                             modelServer_->readAvailable(platform::ChildPipe::standardOutput, output);
                             std::istringstream line(output);
                             std::string word;
                             // A server that ended (a broken script, no python3) is not waited for.
                             return (line >> word >> listening && word == "listening") ||
                                    modelServer_->poll(platform::childEvent::exited, 0ms) != 0;
                           },
                           peerDeadline(30s)) &&
                       !listening.empty();
  EXPECT_TRUE(started) << "the stand-in model server " << modelServer().string() << " did not start: " << output;
  if (started) port_ = listening;
  return started;
}

// config.toml is written once, with the first port, so the new server must take the same one. The
// old server is stopped first to free it.
bool CodexCLIHome::restartModelServer() {
  stop(modelServer_);
  return startModelServer(port_);
}

CodexCLIHome::~CodexCLIHome() {
  // App servers go before the model server they send requests to, and all of them before their
  // folder is deleted.
  stop(secondAppServer_);
  stop(appServer_);
  stop(modelServer_);
  // A variable that was not set before is removed, since an empty value is not the same as none.
  if (previousCodexHome_) {
    ::setenv("CODEX_HOME", previousCodexHome_->c_str(), 1);
  } else {
    ::unsetenv("CODEX_HOME");
  }
  std::error_code ignored;
  fs::remove_all(directory_, ignored);
}

std::vector<std::string> CodexCLIHome::environment() const {
  // HOME is moved as well, so what the tool keeps in the user's home folder stays inside the
  // fixture.
  return platform::environmentWith({"CODEX_HOME=" + home_.string(), "HOME=" + userHome().string()});
}

namespace {

// "codex exec" with these arguments; tried again when the tool itself fails.
std::optional<std::string> runExec(const std::vector<std::string>& arguments, const fs::path& work,
                                   const std::vector<std::string>& environment) {
  // An empty optional means that the attempts failed and the test failure is already added; an
  // empty string is a run that succeeded and printed nothing.
  std::string output, why;
  const bool ran = retryPeerStep(
      peerAttempts,
      [&](std::string& failure) {
        platform::ChildCommand command;
        command.executable = CodexCLIHome::executable().string();
        command.arguments = arguments;
        command.workingDirectory = work.string();
        command.environment = environment;
        // Each attempt gets the full limit, so three attempts can take three times as long.
        command.timeout = peerDeadline(120s);
        const platform::ChildResult result = platform::runChildProcess(command);
        // Replaced on each attempt, so what a failed run printed is not mixed into the output
        // returned.
        output = result.standardOutput;
        if (!result.succeeded()) {
          failure = "codex exec " + peerOutcome(result, command.timeout) + ": " + result.standardOutput +
                    result.standardError;
        }
        return result.succeeded();
      },
      why);
  if (!ran) {
    ADD_FAILURE() << why;
    return std::nullopt;
  }
  return output;
}

}  // namespace

std::string CodexCLIHome::createThread(const std::string& prompt) { return createThread(prompt, {}); }

std::string CodexCLIHome::createThread(const std::string& prompt, const std::vector<std::string>& arguments) {
  std::vector<std::string> command = {"exec", "--json", "--skip-git-repo-check", prompt};
  command.insert(command.end(), arguments.begin(), arguments.end());
  const auto output = runExec(command, work_, environment());
  if (!output) return {};
  std::istringstream lines(*output);
  // The output holds one JSON event per line. Lines that do not parse are passed over, and the
  // first "thread.started" decides.
  for (std::string line; std::getline(lines, line);) {
    const auto event = nlohmann::json::parse(line, nullptr, false);
    if (event.is_object() && event.value("type", "") == "thread.started") return event.value("thread_id", "");
  }
  ADD_FAILURE() << "no thread.started event in: " << *output;
  return {};
}

void CodexCLIHome::resumeThread(const std::string& threadID, const std::string& prompt) {
  runExec({"exec", "--json", "--skip-git-repo-check", "resume", threadID, prompt}, work_, environment());
}

// A failed "codex queue" that said one of these sentences failed for the tool's own reasons: on a
// starved machine it gives up reaching the running app-server too early and refuses to go on.
// Anything else the tool says stays a failure of the test.
constexpr const char* peerOwnFailures[] = {
    "while a local app-server daemon is running",
};

// Writes a shell script that stands in for the tool. It hands over to the tool at once unless the
// first argument is "queue" and a report file is set; then it keeps the tool's error output, to
// look for the sentences above. The paths go into single quotes and so must hold no apostrophe.
void CodexCLIHome::writeToolWrapper() const {
  fs::create_directories(toolFolder());
  // Kelvo starts the tool with an environment of its own: the report's file is written into the
  // script, not passed on.
  const char* faults = std::getenv("KELVO_PEER_FAULTS");
  std::ofstream script(toolFolder() / "codex");
  // The standard folders are added at the end of PATH, so the caller's entries win, yet mktemp,
  // cat and grep are found when the caller passes a short PATH. The exit status is saved before
  // cat runs, as cat would replace it.
  script << "#!/bin/sh\n"
         << "PATH=\"$PATH:/usr/local/bin:/usr/bin:/bin\"\n"
         << "tool='" << executable().string() << "'\n"
         << "HOME='" << userHome().string() << "'\nexport HOME\n"
         << "KELVO_PEER_FAULTS='" << (faults ? faults : "") << "'\n"
         << "if [ \"$1\" != queue ] || [ -z \"$KELVO_PEER_FAULTS\" ]; then exec \"$tool\" \"$@\"; fi\n"
         << "err=$(mktemp)\n"
         << "\"$tool\" \"$@\" 2>\"$err\"\n"
         << "status=$?\n"
         << "cat \"$err\" >&2\n";
  // One block per sentence, matched as fixed text. It only adds a line to the report: the caller
  // still gets the tool's error output and exit status.
  for (const char* sentence : peerOwnFailures) {
    script << "if [ $status -ne 0 ] && grep -qF '" << sentence << "' \"$err\"; then\n"
           << "  echo \"codex queue: " << sentence << "\" >> \"$KELVO_PEER_FAULTS\"\n"
           << "fi\n";
  }
  script << "rm -f \"$err\"\nexit $status\n";
  // Closed before it becomes executable, so a script that can be run is also complete.
  script.close();
  fs::permissions(toolFolder() / "codex", fs::perms::owner_all);
}

bool CodexCLIHome::startAppServer() {
  const fs::path socket = home_ / "app-server-control/app-server-control.sock";
  return startServer(appServer_, {"app-server", "--listen", "unix://"}, socket);
}

void CodexCLIHome::killAppServer() {
  // Unlike stop(), this keeps the child object, and it does not remove the socket file. A later
  // startAppServer() clears both before it launches.
  if (appServer_ && !appServer_->isReaped()) appServer_->kill();
}

bool CodexCLIHome::startSecondAppServer() {
  const fs::path socket = directory_ / "second/control.sock";
  // Binding a socket does not create its folder.
  fs::create_directories(socket.parent_path());
  // The script passes its arguments on and adds "--sock" with the second socket, so commands run
  // through it reach this server and not the first. The temporary stream closes at the end of the
  // statement, before the permissions change.
  std::ofstream(secondServerTool()) << "#!/bin/sh\nexec '" << executable().string() << "' \"$@\" --sock '"
                                    << socket.string() << "'\n";
  fs::permissions(secondServerTool(), fs::perms::owner_all);
  return startServer(secondAppServer_, {"app-server", "--listen", "unix://" + socket.string()}, socket);
}

bool CodexCLIHome::startServer(std::unique_ptr<platform::ChildProcess>& server, std::vector<std::string> arguments,
                               const fs::path& socket) {
  std::string why;
  const bool started = retryPeerStep(
      peerAttempts,
      [&](std::string& failure) {
        stop(server);
        std::error_code ignored;
        // A socket file left by a killed server would satisfy the wait below at once, before the
        // new server listens.
        fs::remove(socket, ignored);
        server = std::make_unique<platform::ChildProcess>(
            platform::ChildLaunch{.executable = executable().string(),
                                  .arguments = arguments,
                                  .workingDirectory = work_.string(),
                                  .environment = environment(),
                                  .standardOutput = platform::ChildStreamSetup::nullDevice});
        const auto limit = peerDeadline(60s);
        waitForPeer([&] { return fs::exists(socket) || server->poll(platform::childEvent::exited, 0ms) != 0; }, limit);
        // The wait ends on a socket, an exit or the time limit, so its result alone does not tell
        // them apart. The socket is what counts as started; the message separates the other two,
        // turning milliseconds into seconds (60000 gives "60 s").
        if (fs::exists(socket)) return true;
        failure = "codex " + arguments.front() +
                  (server->poll(platform::childEvent::exited, 0ms) != 0
                       ? " ended before its control socket appeared"
                       : " made no control socket within " + std::to_string(limit.count() / 1000) + " s");
        return false;
      },
      why);
  if (!started) ADD_FAILURE() << why << " (" << peerAttempts << " attempts)";
  return started;
}

fs::path CodexCLIHome::transcriptOf(const std::string& threadID) const {
  // Throws when there is no "sessions" folder yet, so a thread must have been created first. The
  // id need only be part of the file name; it must not be empty, as empty text is found in every
  // name.
  for (const auto& entry : fs::recursive_directory_iterator(home_ / "sessions")) {
    if (entry.path().filename().string().find(threadID) != std::string::npos) return entry.path();
  }
  return {};
}

}  // namespace kelvo::test
