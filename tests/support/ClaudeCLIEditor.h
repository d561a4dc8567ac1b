#pragma once
// Claude Code's interactive editor, the way a user reaches it: the real tool of a ClaudeCLIHome
// resuming one of its conversations in a terminal of its own (a detached tmux session), where the
// test pastes as a terminal does (bracketed paste), presses keys and reads the screen. The tool
// may run Bash without asking. The terminal and the tool are stopped when the editor goes.
//
//   if (const auto missing = ClaudeCLIEditor::unavailable()) GTEST_SKIP() << *missing;

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "support/ClaudeCLIHome.h"

namespace kelvo::test {

class ClaudeCLIEditor {
 public:
  // Why the editor cannot run here (no tmux, or no tool), or nothing when it can.
  static std::optional<std::string> unavailable();

  // Starts the tool on the conversation (a new one when `sessionID` is empty) and waits until its
  // editor takes input. `environment` adds to the tool's ("EDITOR=…" for ctrl+g, which opens the
  // prompt in that editor).
  ClaudeCLIEditor(ClaudeCLIHome& home, const std::string& sessionID, std::vector<std::string> environment = {});
  ~ClaudeCLIEditor();
  ClaudeCLIEditor(const ClaudeCLIEditor&) = delete;
  ClaudeCLIEditor& operator=(const ClaudeCLIEditor&) = delete;

  bool ready() const { return ready_; }
  // What the terminal shows now.
  std::string screen() const;
  // Waits (a peer wait, scaled) until the screen shows `text`.
  bool waitForScreen(const std::string& text, std::chrono::milliseconds usual = std::chrono::seconds(30)) const;
  // Pastes `text` as a terminal does: line feeds sent as carriage returns, inside bracketed-paste
  // markers.
  void paste(const std::string& text);
  void pressEnter();
  // Presses keys by tmux's names ("Escape", "Up", "C-u", "3"), one after the other.
  void pressKeys(const std::vector<std::string>& keys);
  // Types `text` key by key, as a person does.
  void type(const std::string& text);
  // What the editor's input line holds now (the lines between the last two rules on the screen).
  std::string input() const;
  // Empties the input (Ctrl-C once, as a user clears it) and waits until it is empty.
  bool clearInput();
  // Ends the tool as a user does ("/exit"), and waits until its terminal is gone. The tool writes
  // the leaf it ends on ("last-prompt") as it goes.
  bool close();
  // Esc while a prompt waits for its reply: the tool takes it back into the editor (before any
  // reply; hold the model's replies first). Waits until the editor shows `shown` again.
  bool withdraw(const std::string& shown);
  // Esc Esc (or "/rewind" when `command`), picks the prompt whose first line begins with
  // `prompt`, restores the conversation to before it (with the code, where the tool offers that
  // first) and empties the editor, which the tool fills with the prompt taken back.
  bool rewindTo(const std::string& prompt, bool command = false);

 private:
  bool tmux(std::vector<std::string> arguments, std::string* output = nullptr) const;

  ClaudeCLIHome& home_;
  std::vector<std::string> environment_;
  std::string socket_;
  bool ready_ = false;
};

}  // namespace kelvo::test
