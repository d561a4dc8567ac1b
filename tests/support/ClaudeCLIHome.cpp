/*
 * Runs a command-line tool offline against a local Python model server, in a folder tree made for
 * each object. The constructor makes the folders and starts the server; the port the server prints
 * becomes the base URL that environment() hands to the tool. Conversations are started and resumed
 * through run(), which blocks until the tool ends, while interruptTurn() holds its own child
 * process so that it can signal it in the middle of a turn. Both leave their results in
 * transcripts below the configuration folder, where transcriptOf() finds them.
 */
#include "support/ClaudeCLIHome.h"

#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <sstream>
#include <thread>

#include <nlohmann/json.hpp>

#include "KelvoCore/Support/Digest.h"
#include "support/CodexCLIHome.h"
#include "support/PeerTime.h"
#include "support/TestPaths.h"

namespace kelvo::test {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

// How long one run of the tool or the server's start may take: generous, since a loaded machine
// slows the tool's start-up a lot and a test must fail only for our faults.
constexpr auto peerWait = 120s;

}  // namespace

fs::path ClaudeCLIHome::executable() {
  if (const char* path = std::getenv("KELVO_CLAUDE_CLI")) return path;
  return fs::path(KELVO_SOURCE_DIR) / ".tools/claude/node_modules/.bin/claude";
}

std::optional<std::string> ClaudeCLIHome::unavailable() {
  if (!fs::exists(executable())) {
    return "The Claude Code CLI is not installed at " + executable().string() +
           "; scripts/setup.sh installs @anthropic-ai/claude-code@" + version +
           " into .tools/claude (KELVO_CLAUDE_CLI names another copy).";
  }
  // modelServer() returns a path even when it found no file, so the check for the file belongs
  // here.
  if (const fs::path server = CodexCLIHome::modelServer(); !fs::is_regular_file(server)) {
    return "The stand-in model server is missing: " + server.string() +
           " (KELVO_SHARED_DIR names the shared folder that holds peers/fake-model-server.py).";
  }
  return std::nullopt;
}

ClaudeCLIHome::ClaudeCLIHome() {
  directory_ = fs::temp_directory_path() / ("kelvo-claude-cli-" + digest::makeUUID());
  configuration_ = directory_ / "config";
  work_ = directory_ / "kelvo-fixture-app";
  fs::create_directories(configuration_);
  fs::create_directories(work_);
  fs::create_directories(directory_ / "tmp");
  fs::permissions(directory_, fs::perms::owner_all, fs::perm_options::replace);

  modelServer_ = std::make_unique<platform::ChildProcess>(
      platform::ChildLaunch{.executable = "/usr/bin/env",
                            .arguments = {"python3", CodexCLIHome::modelServer().string(), "0"},
                            .standardOutput = platform::ChildStreamSetup::pipe});
  std::string output, word, port;
  const auto giveUp = std::chrono::steady_clock::now() + peerDeadline(peerWait);
  while (std::chrono::steady_clock::now() < giveUp && port.empty()) {
    modelServer_->poll(platform::childEvent::outputReadable, 50ms);
    modelServer_->readAvailable(platform::ChildPipe::standardOutput, output);
    std::istringstream line(output);
    // Only "listening" followed by a second word ends the loop: "listening 40123" gives port
    // "40123", while for "loading model" the port is cleared again and the wait goes on.
    if (!(line >> word >> port) || word != "listening") port.clear();
  }
  EXPECT_FALSE(port.empty()) << "the stand-in model server did not start";
  baseURL_ = "http://127.0.0.1:" + port;
}

ClaudeCLIHome::~ClaudeCLIHome() {
  // A test may end between holdReplies() and releaseReplies(). A stopped process does not act on
  // SIGTERM until it is continued, so SIGCONT goes first; a running server is not disturbed by it.
  if (modelServer_ && !modelServer_->isReaped()) {
    modelServer_->signalGroup(SIGCONT);
    modelServer_->terminate(5s);
  }
  modelServer_.reset();
  std::error_code ignored;
  fs::remove_all(directory_, ignored);
}

// A stopped server keeps its listening socket, so the system still accepts connections for it and
// the tool's request waits instead of being refused.
void ClaudeCLIHome::holdReplies() { EXPECT_TRUE(modelServer_->signalGroup(SIGSTOP)); }

void ClaudeCLIHome::releaseReplies() { EXPECT_TRUE(modelServer_->signalGroup(SIGCONT)); }

std::vector<std::string> ClaudeCLIHome::environment() const {
  return platform::environmentWith({
      "ANTHROPIC_BASE_URL=" + baseURL_,
      std::string("ANTHROPIC_API_KEY=") + apiKey,
      "CLAUDE_CONFIG_DIR=" + configuration_.string(),
      "DISABLE_TELEMETRY=1",
      "CLAUDE_CODE_DISABLE_NONESSENTIAL_TRAFFIC=1",
      "DISABLE_AUTOUPDATER=1",
      // What the tool keeps in the temporary folder (its instances' sockets, which a killed tool
      // leaves behind) goes with the fixture.
      "TMPDIR=" + (directory_ / "tmp").string(),
  });
}

// A failed run adds a test failure but still returns whatever was printed, so callers must cope
// with partial or empty output. `arguments` needs at least one entry, as the failure message takes
// the first.
std::string ClaudeCLIHome::run(std::vector<std::string> arguments) {
  platform::ChildCommand command;
  command.executable = executable().string();
  command.arguments = std::move(arguments);
  command.workingDirectory = work_.string();
  // Only the stand-in may be reached: telemetry, update checks and other traffic are off.
  command.environment = environment();
  command.captureStandardError = true;
  command.timeout = peerDeadline(peerWait);
  const platform::ChildResult result = platform::runChildProcess(command);
  EXPECT_TRUE(result.succeeded()) << "claude " << command.arguments.front() << " … "
                                  << peerOutcome(result, command.timeout) << ":\n"
                                  << result.standardOutput << result.standardError;
  return result.standardOutput;
}

std::string ClaudeCLIHome::startConversation(const std::string& prompt, const std::optional<std::string>& name) {
  std::vector<std::string> arguments = {"-p", prompt, "--model", "claude-sonnet-4-5", "--output-format", "json"};
  if (name) arguments.insert(arguments.end(), {"--name", *name});
  const std::string output = run(std::move(arguments));
  // With exceptions off, output that is not JSON becomes a discarded value, which is no object and
  // so ends in the failure below.
  const auto result = nlohmann::json::parse(output, nullptr, false);
  if (result.is_object() && result.contains("session_id") && result["session_id"].is_string()) {
    return result["session_id"].get<std::string>();
  }
  ADD_FAILURE() << "no session id in: " << output;
  return {};
}

void ClaudeCLIHome::resumeConversation(const std::string& sessionID, const std::string& prompt) {
  run({"-p", prompt, "--model", "claude-sonnet-4-5", "--resume", sessionID});
}

void ClaudeCLIHome::interruptTurn(const std::string& sessionID, const std::string& prompt) {
  const fs::path transcript = transcriptOf(sessionID);
  auto contents = [&] {
    std::ifstream in(transcript, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  };
  // The search for the interrupt starts at this offset, so one left by an earlier turn does not
  // count: with 4000 bytes here, a marker at 1200 is passed over and one at 4600 is found.
  const std::size_t before = contents().size();
  // The stand-in streams a little of a reply to "[[slow]]", then stalls for two minutes.
  platform::ChildProcess child(platform::ChildLaunch{
      .executable = executable().string(),
      .arguments = {"-p", prompt + " [[slow]]", "--model", "claude-sonnet-4-5", "--resume", sessionID},
      .workingDirectory = work_.string(),
      .environment = environment(),
      .standardOutput = platform::ChildStreamSetup::nullDevice});
  const auto giveUp = std::chrono::steady_clock::now() + peerDeadline(peerWait);
  // Under way once the prompt is written (the tool writes the reply begun only when it stops).
  bool written = false;
  while (std::chrono::steady_clock::now() < giveUp && !child.poll(platform::childEvent::exited, 0ms)) {
    // The marker is part of the text looked for, so an earlier prompt with the same words but no
    // "[[slow]]" is not taken for this one.
    if ((written = holdsPrompt(transcript, prompt + " [[slow]]"))) break;
    std::this_thread::sleep_for(50ms);
  }
  EXPECT_TRUE(written) << "the tool " << (child.poll(platform::childEvent::exited, 0ms) ? "ended" : "ran out of time")
                       << " before it wrote the prompt";
  std::this_thread::sleep_for(1s);
  // The signal goes to the whole process group, as a terminal's Ctrl-C does.
  child.signalGroup(SIGINT);
  // This wait shares the deadline of the loop above, so a slow start leaves less time for the end.
  const bool ended = child.waitUntil(giveUp).has_value();
  if (!ended) child.kill();
  EXPECT_TRUE(ended) << "the tool did not end at Ctrl-C within its time";
  EXPECT_NE(contents().find("[Request interrupted by user", before), std::string::npos)
      << "the tool wrote no interrupt";
}

// Matches by containment, so a longer prompt that includes `prompt` counts too. A transcript that
// cannot be opened gives false, which lets interruptTurn() poll before there is anything to read.
bool ClaudeCLIHome::holdsPrompt(const fs::path& transcript, const std::string& prompt) {
  std::ifstream in(transcript, std::ios::binary);
  std::string line;
  while (std::getline(in, line)) {
    // A cheap filter before parsing. A prompt with characters that JSON escapes is not in the line
    // as typed: say "hi" is stored as say \"hi\", which only the dumped form finds.
    if (line.find(prompt) == std::string::npos && line.find(nlohmann::json(prompt).dump()) == std::string::npos)
      continue;
    // A last line the tool is still writing does not parse and is skipped; the next poll reads it
    // again.
    const auto record = nlohmann::json::parse(line, nullptr, false);
    if (!record.is_object() || record.value("type", "") != "user" || !record.contains("message")) continue;
    const auto& content = record["message"].value("content", nlohmann::json());
    if (content.is_string() && content.get<std::string>().find(prompt) != std::string::npos) return true;
    if (!content.is_array()) continue;
    for (const auto& block : content) {
      if (block.is_object() && block.value("type", "") == "text" &&
          block.value("text", "").find(prompt) != std::string::npos) {
        return true;
      }
    }
  }
  return false;
}

fs::path ClaudeCLIHome::transcriptOf(const std::string& sessionID) const {
  std::error_code error;
  // With the error code, a missing "projects" folder gives an empty range instead of an exception,
  // so the result is an empty path.
  for (const auto& entry : fs::recursive_directory_iterator(configuration_ / "projects", error)) {
    if (entry.path().filename() == sessionID + ".jsonl") return entry.path();
  }
  return {};
}

}  // namespace kelvo::test
