#include "support/ClaudeCLIEditor.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <iterator>
#include <sstream>
#include <string_view>
#include <thread>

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
  const bool started = tmux(std::move(start));
  EXPECT_TRUE(started) << "tmux did not start the tool";
  ready_ = started && waitFor(
                          "the tool's editor to come up (\"for shortcuts\")",
                          [&] { return screen().find("for shortcuts") != std::string::npos; }, 60s);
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

void ClaudeCLIEditor::giveUp(const std::string& what, std::chrono::steady_clock::time_point since) const {
  const auto waited = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - since);
  ADD_FAILURE() << "Claude Code's editor: gave up waiting for " << what << " after " << waited.count() / 1000 << '.'
                << waited.count() % 1000 / 100 << " s (time scale " << peerTimeScale() << "); the terminal shows:\n"
                << screen();
}

bool ClaudeCLIEditor::waitFor(const std::string& what, const std::function<bool()>& done,
                              std::chrono::milliseconds usual) const {
  const auto since = std::chrono::steady_clock::now();
  if (waitForPeer(done, peerDeadline(usual), 100ms)) return true;
  giveUp(what, since);
  return false;
}

bool ClaudeCLIEditor::waitForScreen(const std::string& text, std::chrono::milliseconds usual) const {
  return waitFor(
      "the screen to show \"" + text + "\"", [&] { return screen().find(text) != std::string::npos; }, usual);
}

bool ClaudeCLIEditor::pressUntil(const std::string& what, const std::vector<std::string>& keys,
                                 const std::function<bool()>& done, const std::function<bool()>& unseen,
                                 std::chrono::milliseconds usual) {
  const auto since = std::chrono::steady_clock::now();
  const auto limit = since + peerDeadline(usual);
  // A user who sees nothing happen presses again after a moment, and waits longer each time.
  auto pause = std::max<std::chrono::milliseconds>(peerDeadline(1s), 2s);
  auto pressAgain = since + pause;
  std::vector<std::string> send = {"send-keys"};
  send.insert(send.end(), keys.begin(), keys.end());
  std::string named;
  for (const std::string& key : keys) named += (named.empty() ? "" : " ") + key;
  EXPECT_TRUE(tmux(send));
  int presses = 1;
  while (!done()) {
    const auto now = std::chrono::steady_clock::now();
    if (now >= limit) {
      giveUp(what + " (" + named + " pressed " + std::to_string(presses) + (presses == 1 ? " time)" : " times)"),
             since);
      return false;
    }
    if (now >= pressAgain && unseen()) {
      // Said in the test's output, so that a run on a loaded machine shows what it took.
      std::cerr << "Claude Code's editor: no sign of " << what << " after "
                << std::chrono::duration_cast<std::chrono::seconds>(now - since).count() << " s; pressing " << named
                << " again\n";
      EXPECT_TRUE(tmux(send));
      ++presses;
      pause *= 2;
      pressAgain = std::chrono::steady_clock::now() + pause;
    }
    std::this_thread::sleep_for(100ms);
  }
  return true;
}

void ClaudeCLIEditor::paste(const std::string& text) {
  const fs::path buffer = home_.configuration().parent_path() / "paste.txt";
  std::ofstream(buffer, std::ios::binary) << text;
  EXPECT_TRUE(tmux({"load-buffer", "-b", "kelvo", buffer.string()}));
  EXPECT_TRUE(tmux({"paste-buffer", "-p", "-b", "kelvo"}));
}

void ClaudeCLIEditor::pressEnter() { EXPECT_TRUE(tmux({"send-keys", "Enter"})); }

void ClaudeCLIEditor::pressKeys(const std::vector<std::string>& keys) {
  for (const auto& key : keys) EXPECT_TRUE(tmux({"send-keys", key}));
}

void ClaudeCLIEditor::type(const std::string& text) { EXPECT_TRUE(tmux({"send-keys", "-l", text})); }

namespace {

// Whether the editor's input holds nothing but its prompt mark (and a no-break space).
bool blankInput(std::string held) {
  for (const std::string_view drawn : {"\u276F", "\u00A0"}) {
    for (std::size_t at = held.find(drawn); at != std::string::npos; at = held.find(drawn))
      held.erase(at, drawn.size());
  }
  return std::all_of(held.begin(), held.end(), [](unsigned char c) { return std::isspace(c); });
}

}  // namespace

bool ClaudeCLIEditor::submit(const std::string& shown) {
  const auto holds = [&] { return input().find(shown) != std::string::npos; };
  if (!waitFor("the input to show \"" + shown + "\"", holds)) return false;
  return pressUntil(
      "\"" + shown + "\" to leave the input", {"Enter"}, [&] { return !holds(); }, holds);
}

bool ClaudeCLIEditor::clearInput() {
  // Ctrl-C on an empty input arms the tool's exit: it is pressed again only while text is left.
  const auto empty = [&] { return blankInput(input()); };
  if (empty()) return true;
  return pressUntil(
      "an empty input", {"C-c"}, empty, [&] { return !empty(); }, 10s);
}

bool ClaudeCLIEditor::close() {
  if (!clearInput()) return false;
  type("/exit");
  if (!waitFor("the input to show \"/exit\"", [&] { return input().find("/exit") != std::string::npos; })) return false;
  return pressUntil(
      "the tool to end after \"/exit\"", {"Enter"}, [&] { return !tmux({"has-session"}); },
      [&] { return input().find("/exit") != std::string::npos; });
}

bool ClaudeCLIEditor::command(const std::string& typed, const std::function<bool()>& done) {
  if (!clearInput()) return false;
  type(typed);
  const auto holds = [&] { return input().find(typed) != std::string::npos; };
  if (!waitFor("the input to show \"" + typed + "\"", holds)) return false;
  return pressUntil("\"" + typed + "\" to take effect", {"Enter"}, done, holds);
}

int ClaudeCLIEditor::toolProcess() const {
  std::string shown;
  if (!tmux({"list-panes", "-F", "#{pane_pid}"}, &shown)) return 0;
  // The pane runs the tool itself.
  return std::atoi(shown.c_str());
}

bool ClaudeCLIEditor::closeWindow() {
  const int pid = toolProcess();
  EXPECT_TRUE(tmux({"kill-server"}));
  return waitFor("the tool to end once its terminal closed", [&] {
    if (pid == 0) return true;
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    const std::string fields((std::istreambuf_iterator<char>(stat)), {});
    const std::size_t close = fields.rfind(')');
    // Gone, or ended and not yet reaped.
    return close == std::string::npos || close + 2 >= fields.size() || fields[close + 2] == 'Z';
  });
}

bool ClaudeCLIEditor::withdraw(const std::string& shown) {
  if (!waitForScreen("esc to interrupt")) return false;  // the prompt is on its way to the model
  const auto back = [&] { return input().find(shown) != std::string::npos; };
  return pressUntil("the input to show \"" + shown + "\" again after Esc", {"Escape"}, back,
                    [&] { return !back() && screen().find("esc to interrupt") != std::string::npos; });
}

namespace {

constexpr std::string_view rewindHeading = "Restore the code and/or conversation";
// The footer of a prompt's choices in the rewind menu.
constexpr std::string_view rewindChoices = "enter to confirm";

std::vector<std::string> linesOf(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

// A line of a menu without its indentation and selection mark.
std::string entryText(const std::string& line) {
  std::string_view entry(line);
  while (!entry.empty() && entry.front() == ' ') entry.remove_prefix(1);
  if (entry.starts_with("\u276F")) entry.remove_prefix(std::string_view("\u276F").size());
  while (!entry.empty() && entry.front() == ' ') entry.remove_prefix(1);
  return std::string(entry);
}

// Whether a menu's line is its selected entry (behind the selection mark).
bool selectedLine(const std::string& line) {
  const std::size_t first = line.find_first_not_of(' ');
  return first != std::string::npos && std::string_view(line).substr(first).starts_with("\u276F");
}

}  // namespace

std::string ClaudeCLIEditor::rewindMenu() const {
  const std::string shown = screen();
  const std::size_t at = shown.find(rewindHeading);
  return at == std::string::npos ? std::string() : shown.substr(at);
}

bool ClaudeCLIEditor::openRewindMenu(bool command) {
  if (!clearInput()) return false;
  const auto open = [&] { return !rewindMenu().empty(); };
  if (command) {
    type("/rewind");
    if (!waitForScreen("Restore earlier code")) return false;
    return pressUntil("the rewind menu after \"/rewind\"", {"Enter"}, open,
                      [&] { return !open() && input().find("/rewind") != std::string::npos; });
  }
  // The second Esc opens the menu only when it follows the first closely: both go together, and
  // again while the screen shows the idle editor without the menu.
  return pressUntil("the rewind menu after Esc Esc", {"Escape", "Escape"}, open, [&] {
    const std::string held = input();
    return !open() && !held.empty() && blankInput(held);
  });
}

bool ClaudeCLIEditor::pickInRewindMenu(const std::string& prompt) {
  const auto since = std::chrono::steady_clock::now();
  const auto limit = since + peerDeadline(30s);
  const std::string what = "\"" + prompt + "\" selected in the rewind menu";
  // The list ends at "(current)", selected; Up selects the prompt before, Down the one after. A
  // key the screen does not show taken (the first one may come while the menu is still being
  // set up) is pressed again after a pause, and an overshoot goes back.
  const auto firstPause = std::max<std::chrono::milliseconds>(peerDeadline(1s), 2s);
  auto pause = firstPause;
  std::string before;
  auto pressedAt = since;
  while (true) {
    const std::string menu = rewindMenu();
    const std::vector<std::string> lines = linesOf(menu);
    std::optional<std::size_t> selected, target;
    for (std::size_t i = 0; i < lines.size(); ++i) {
      if (selectedLine(lines[i]) && !selected) selected = i;
      if (!target && entryText(lines[i]).starts_with(prompt)) target = i;
    }
    if (selected && target && selected == target) break;
    const auto now = std::chrono::steady_clock::now();
    if (now >= limit) {
      giveUp(what, since);
      return false;
    }
    if (menu.empty()) {
      // Closed again (by an Esc Esc pressed again that the tool had only been slow to show): it
      // is opened again.
      if (now >= pressedAt + firstPause) {
        if (!openRewindMenu()) return false;
        before.clear();
        pressedAt = std::chrono::steady_clock::now();
      }
    } else if (menu != before || now >= pressedAt + pause) {
      // Down only when the prompt is in sight below the selection; else up the list.
      const std::string key = selected && target && *target > *selected ? "Down" : "Up";
      pause = menu != before ? firstPause : pause * 2;
      EXPECT_TRUE(tmux({"send-keys", key}));
      before = menu;
      pressedAt = std::chrono::steady_clock::now();
    }
    std::this_thread::sleep_for(100ms);
  }
  // The list takes keys (it moved): Enter is not lost, and pressed twice it would take the first
  // choice too.
  pressEnter();
  return waitFor("the choices for \"" + prompt + "\" after Enter",
                 [&] { return screen().find(rewindChoices) != std::string::npos; });
}

bool ClaudeCLIEditor::chooseInRewindMenu(const std::string& label) {
  const auto choices = [&] { return screen().find(rewindChoices) != std::string::npos; };
  if (!waitFor("the rewind menu's choices", choices)) return false;
  // The choices are numbered; a digit takes its choice at once.
  std::string digit;
  for (const std::string& line : linesOf(screen())) {
    const std::string entry = entryText(line);
    if (entry.size() > 3 && std::isdigit(static_cast<unsigned char>(entry[0])) && entry.substr(1, 2) == ". " &&
        entry.substr(3).starts_with(label)) {
      digit = entry.substr(0, 1);
      break;
    }
  }
  if (digit.empty()) {
    ADD_FAILURE() << "Claude Code's editor: no choice \"" << label << "\" in the rewind menu:\n" << screen();
    return false;
  }
  return pressUntil(
      "the rewind menu to close after choosing \"" + label + "\"", {digit},
      [&] { return !choices() && rewindMenu().empty(); }, choices);
}

bool ClaudeCLIEditor::rewindTo(const std::string& prompt, bool command) {
  // The first choice restores the conversation, with the code where the tool offers that. The tool
  // then draws the conversation again and puts the prompt picked back into its editor: what is
  // typed before the editor is back may be lost, so the input is cleared only once it is drawn.
  if (!(openRewindMenu(command) && pickInRewindMenu(prompt) && chooseInRewindMenu("Restore"))) return false;
  const auto drawn = [&] {
    const std::string shown = screen();
    return shown.find(rewindChoices) == std::string::npos && shown.find(rewindHeading) == std::string::npos &&
           !input().empty();
  };
  return waitFor("the editor drawn again after the restore", drawn) && clearInput();
}

}  // namespace kelvo::test
