#include "support/ClaudeCLIEditor.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <fstream>
#include <sstream>

#include <nlohmann/json.hpp>

#include "KelvoCore/Support/Digest.h"
#include "Platform/ChildProcess.h"
#include "support/PeerTime.h"

namespace kelvo::test {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

std::optional<fs::path> tmuxExecutable() {
  const char* path = std::getenv("PATH");
  std::istringstream folders(path ? path : "");
  std::string folder;
  while (std::getline(folders, folder, ':')) {
    if (!folder.empty() && fs::exists(fs::path(folder) / "tmux")) return fs::path(folder) / "tmux";
  }
  return std::nullopt;
}

nlohmann::json readJSON(const fs::path& path) {
  std::ifstream in(path);
  if (!in) return nlohmann::json::object();
  nlohmann::json value = nlohmann::json::parse(in, nullptr, false);
  return value.is_object() ? value : nlohmann::json::object();
}

}  // namespace

std::optional<std::string> ClaudeCLIEditor::unavailable() {
  if (const auto missing = ClaudeCLIHome::unavailable()) return missing;
  if (!tmuxExecutable()) return std::string("tmux is not installed; scripts/setup.sh installs it.");
  return std::nullopt;
}

ClaudeCLIEditor::ClaudeCLIEditor(ClaudeCLIHome& home, const std::string& sessionID,
                                 std::vector<std::string> environment)
    : home_(home), environment_(std::move(environment)), socket_("kelvo-claude-" + digest::makeUUID()) {
  // What the tool asks a new user once (sign-in, theme, trusting the folder, the key) is answered
  // in its configuration, and Bash may run without asking.
  const fs::path state = home.configuration() / ".claude.json";
  nlohmann::json settings = readJSON(state);
  const std::string key = ClaudeCLIHome::apiKey;
  settings["hasCompletedOnboarding"] = true;
  settings["theme"] = "dark";
  settings["lastOnboardingVersion"] = ClaudeCLIHome::version;
  settings["customApiKeyResponses"] = {{"approved", {key.substr(key.size() > 20 ? key.size() - 20 : 0)}},
                                       {"rejected", nlohmann::json::array()}};
  settings["projects"][home.work().string()]["hasTrustDialogAccepted"] = true;
  std::ofstream(state) << settings.dump();
  const fs::path userSettings = home.configuration() / "settings.json";
  nlohmann::json permissions = readJSON(userSettings);
  permissions["permissions"]["allow"] = {"Bash"};
  std::ofstream(userSettings) << permissions.dump();

  std::vector<std::string> start = {"new-session", "-d", "-x", "160", "-y", "50", "-c", home.work().string(),
                                     ClaudeCLIHome::executable().string()};
  if (!sessionID.empty()) start.insert(start.end(), {"--resume", sessionID});
  start.insert(start.end(), {"--model", "claude-sonnet-4-5"});
  ready_ = tmux(std::move(start)) && waitForScreen("for shortcuts", 60s);
  EXPECT_TRUE(ready_) << "the tool's editor did not come up:\n" << screen();
}

ClaudeCLIEditor::~ClaudeCLIEditor() { tmux({"kill-server"}); }

bool ClaudeCLIEditor::tmux(std::vector<std::string> arguments, std::string* output) const {
  platform::ChildCommand command;
  command.executable = tmuxExecutable().value_or("tmux").string();
  command.arguments = {"-L", socket_};
  command.arguments.insert(command.arguments.end(), arguments.begin(), arguments.end());
  // The terminal's server keeps this environment for the tool it starts.
  std::vector<std::string> environment = home_.environment();
  for (const std::string& added : environment_) {
    const std::string key = added.substr(0, added.find('=') + 1);
    std::erase_if(environment, [&](const std::string& entry) { return entry.starts_with(key); });
    environment.push_back(added);
  }
  command.environment = std::move(environment);
  command.timeout = peerDeadline(30s);
  const platform::ChildResult result = platform::runChildProcess(command);
  if (output) *output = result.standardOutput;
  return result.succeeded();
}

std::string ClaudeCLIEditor::screen() const {
  std::string shown;
  tmux({"capture-pane", "-p"}, &shown);
  return shown;
}

bool ClaudeCLIEditor::waitForScreen(const std::string& text, std::chrono::milliseconds usual) const {
  return waitForPeer([&] { return screen().find(text) != std::string::npos; }, peerDeadline(usual), 100ms);
}

void ClaudeCLIEditor::paste(const std::string& text) {
  const fs::path buffer = home_.configuration().parent_path() / "paste.txt";
  std::ofstream(buffer, std::ios::binary) << text;
  EXPECT_TRUE(tmux({"load-buffer", "-b", "kelvo", buffer.string()}));
  EXPECT_TRUE(tmux({"paste-buffer", "-p", "-b", "kelvo"}));
}

bool ClaudeCLIEditor::close() {
  if (!clearInput()) return false;
  type("/exit");
  if (!waitForScreen("/exit")) return false;
  pressEnter();
  return waitForPeer([&] { return !tmux({"has-session"}); }, peerDeadline(30s), 100ms);
}

void ClaudeCLIEditor::pressEnter() { EXPECT_TRUE(tmux({"send-keys", "Enter"})); }

void ClaudeCLIEditor::pressKeys(const std::vector<std::string>& keys) {
  for (const auto& key : keys) EXPECT_TRUE(tmux({"send-keys", key}));
}

void ClaudeCLIEditor::type(const std::string& text) { EXPECT_TRUE(tmux({"send-keys", "-l", text})); }

std::string ClaudeCLIEditor::input() const {
  std::vector<std::string> lines;
  std::istringstream in(screen());
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  // The editor sits between two rules drawn with U+2500.
  std::vector<std::size_t> rules;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    if (lines[i].starts_with("\u2500")) rules.push_back(i);
  }
  if (rules.size() < 2) return {};
  std::string held;
  for (std::size_t i = rules[rules.size() - 2] + 1; i < rules.back(); ++i) held += lines[i] + "\n";
  return held;
}

bool ClaudeCLIEditor::clearInput() {
  // The input line begins with the prompt mark and a no-break space.
  const auto empty = [&] {
    std::string held = input();
    for (const std::string_view drawn : {"\u276F", "\u00A0"}) {
      for (std::size_t at = held.find(drawn); at != std::string::npos; at = held.find(drawn))
        held.erase(at, drawn.size());
    }
    return std::all_of(held.begin(), held.end(), [](unsigned char c) { return std::isspace(c); });
  };
  if (empty()) return true;
  EXPECT_TRUE(tmux({"send-keys", "C-c"}));
  return waitForPeer(empty, peerDeadline(10s), 100ms);
}

bool ClaudeCLIEditor::withdraw(const std::string& shown) {
  if (!waitForScreen("esc to interrupt")) return false;  // the prompt is on its way to the model
  EXPECT_TRUE(tmux({"send-keys", "Escape"}));
  return waitForPeer([&] { return input().find(shown) != std::string::npos; }, peerDeadline(10s), 100ms);
}

bool ClaudeCLIEditor::rewindTo(const std::string& prompt, bool command) {
  if (command) {
    type("/rewind");
    if (!waitForScreen("Restore earlier code")) return false;
    pressEnter();
  } else {
    pressKeys({"Escape", "Escape"});
  }
  if (!waitForScreen("Restore the code and/or conversation")) return false;
  // The list ends at "(current)", selected; each Up selects the prompt before. The conversation
  // above the list shows its prompts behind the same mark.
  const auto menu = [&] {
    const std::string shown = screen();
    const std::size_t at = shown.find("Restore the code and/or conversation");
    return at == std::string::npos ? std::string() : shown.substr(at);
  };
  const std::string picked = "\u276F " + prompt;
  for (int step = 0; step < 50 && menu().find(picked) == std::string::npos; ++step) {
    const std::string before = menu();
    pressKeys({"Up"});
    waitForPeer([&] { return menu() != before; }, peerDeadline(2s), 50ms);
  }
  if (menu().find(picked) == std::string::npos) return false;
  pressEnter();
  if (!waitForScreen("The conversation goes back to before this message.")) return false;
  pressEnter();  // the first choice restores the conversation, with the code where it offers that
  if (!waitForPeer([&] { return screen().find("The conversation goes back") == std::string::npos; }, peerDeadline(10s),
                   100ms)) {
    return false;
  }
  return clearInput();
}

}  // namespace kelvo::test
