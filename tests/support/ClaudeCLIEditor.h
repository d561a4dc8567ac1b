#pragma once
// Claude Code's interactive editor, the way a user reaches it: the real tool of a ClaudeCLIHome
// resuming one of its conversations in a terminal of its own (a detached tmux session), where the
// test pastes as a terminal does (bracketed paste), presses keys and reads the screen. The tool
// may run Bash without asking. The terminal and the tool are stopped when the editor goes.
//
//   if (const auto missing = ClaudeCLIEditor::unavailable()) GTEST_SKIP() << *missing;
//
// On a loaded machine the tool can take seconds to show what a key did, and a key that depends
// on timing (Esc Esc, which opens the rewind menu only when the second Esc follows the first
// closely) can go unseen. So each step waits for what it needs before its next key, and presses a
// key again when, after a while, the screen still shows that it went unseen, as a user does; the
// pause before each new press doubles, so a key the tool is merely slow to show is not pressed
// twice in a row. A step that still fails adds a test failure that names the wait that ran out,
// how long it took and how often its key was pressed, with what the terminal showed then, and
// answers false:
//
//   editor.type("delta");
//   ASSERT_TRUE(editor.submit("delta"));

#include <chrono>
#include <functional>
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
  // What the editor's input line holds now (the lines between the last two rules on the screen).
  std::string input() const;

  // Waits (a peer wait: `usual` is enough on an idle machine, scaled) until `done` holds, such
  // as a record in the tool's file; `what` says what is awaited in the failure a wait that runs
  // out adds.
  bool waitFor(const std::string& what, const std::function<bool()>& done,
               std::chrono::milliseconds usual = std::chrono::seconds(30)) const;
  // Waits until the screen shows `text`.
  bool waitForScreen(const std::string& text, std::chrono::milliseconds usual = std::chrono::seconds(30)) const;

  // The terminal's keys, sent as they are, waiting for nothing. Pastes `text` as a terminal does:
  // line feeds sent as carriage returns, inside bracketed-paste markers.
  void paste(const std::string& text);
  void pressEnter();
  // Presses keys by tmux's names ("Escape", "Up", "C-u", "3"), one after the other.
  void pressKeys(const std::vector<std::string>& keys);
  // Types `text` key by key, as a person does.
  void type(const std::string& text);

  // Once the input shows `shown` (what was typed or pasted there, or the editor's "[Pasted text"
  // line for it), presses Enter until the input no longer shows it: sent, or queued behind the
  // turn that runs.
  bool submit(const std::string& shown);
  // Empties the input (Ctrl-C, as a user clears it) and waits until it is empty.
  bool clearInput();
  // Ends the tool as a user does ("/exit"), and waits until its terminal is gone. The tool writes
  // the leaf it ends on ("last-prompt") as it goes.
  bool close();
  // Runs a command of the tool ("/clear", "/resume <session>") typed into an empty input, and waits
  // until `done` holds (the register naming another conversation for the tool, say).
  bool command(const std::string& typed, const std::function<bool()>& done);
  // Closes the terminal window the tool runs in, as a user does with the window's close button:
  // the tool gets the hang-up and ends. Waits until it has.
  bool closeWindow();
  // The process id of the tool (its register entry is "sessions/<pid>.json"), or 0.
  int toolProcess() const;
  // Esc while a prompt waits for its reply: the tool takes it back into the editor (before any
  // reply; hold the model's replies first). Waits until the input shows `shown` again.
  bool withdraw(const std::string& shown);
  // Opens the rewind menu with Esc Esc on an empty input (or "/rewind" when `command`).
  bool openRewindMenu(bool command = false);
  // In the rewind menu, selects the prompt whose first line begins with `prompt` and opens its
  // choices ("Restore conversation", "Summarize up to here" …).
  bool pickInRewindMenu(const std::string& prompt);
  // Among those choices, takes the first whose label begins with `label`, and waits until the
  // menu is gone.
  bool chooseInRewindMenu(const std::string& label);
  // Opens the rewind menu, picks the prompt whose first line begins with `prompt`, restores the
  // conversation to before it (with the code, where the tool offers that first) and empties the
  // editor, which the tool fills with the prompt taken back.
  bool rewindTo(const std::string& prompt, bool command = false);

  // Presses `keys` (in one go, so that keys meant together arrive together) and waits until
  // `done` holds (`what`: what is awaited); presses them again while `unseen` says the screen
  // shows they went unseen, after a pause that doubles each time.
  bool pressUntil(const std::string& what, const std::vector<std::string>& keys, const std::function<bool()>& done,
                  const std::function<bool()>& unseen, std::chrono::milliseconds usual = std::chrono::seconds(30));

 private:
  bool tmux(std::vector<std::string> arguments, std::string* output = nullptr) const;
  // The failure of a wait for `what` begun at `since`.
  void giveUp(const std::string& what, std::chrono::steady_clock::time_point since) const;
  // The rewind menu as the screen shows it (from its heading on), or empty.
  std::string rewindMenu() const;

  ClaudeCLIHome& home_;
  std::vector<std::string> environment_;
  std::string socket_;
  bool ready_ = false;
};

}  // namespace kelvo::test
