#pragma once
// A reference model of the two agent tools a pair links, for tests that check what Kelvo carries
// against what each tool shows the user. It keeps each conversation as the tool does and writes
// the tool's own files, so Kelvo reads them as it reads the real tools':
//
// - Claude Code: a tree of records per conversation (each record names the one it hangs on, its
//   "parentUuid"; a prompt sent after a rewind hangs on the record before the prompt picked, so the
//   conversation branches), the terminals open on it, each showing the branch it last wrote to or
//   loaded, and "/compact" as the tool writes it (a boundary that starts the chain anew and names
//   the record before it). While more than one terminal is open, each is a running process named
//   in the tool's register of running instances ("sessions/<pid>.json" in its configuration
//   folder) with the times it started and last said something. A terminal leaves the conversation
//   as the tool does: "/exit" or its window closed writes the leaf it ends on ("last-prompt"),
//   where it sent a prompt since it opened; "/clear" and "/resume" of another conversation write
//   nothing into it, and the instance's register entry names the other conversation from then on.
//   The tool resumes the conversation (a terminal opened on it, or the user resuming it once every
//   terminal has left) below the leaf the session that ended last named, where it was written last
//   (a second terminal may have written below it; what a terminal left open on an older point
//   writes beside it afterwards is not below it), or, where no leaf is named (none yet, or a
//   rewind wrote that none is), at the record written last.
// - Codex: a thread's turns, written to its rollout file as the tool writes them; rewound, the
//   thread goes on in a revision file of its own, and the tool's app-server (the delivery tests'
//   stand-in) answers its history as the thread shows it.
//
// What a terminal shows is answered from the model's own tree, never read back from the files.

#include <chrono>
#include <cstddef>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "Platform/ChildProcess.h"

namespace kelvo::test {

class ClaudeCodeTool {
 public:
  // A conversation `sessionID` in the configuration folder `configuration` (its transcript goes to
  // "<configuration>/projects/-work/<sessionID>.jsonl"), begun with `opening` (user and assistant
  // texts in turn) and open in one terminal.
  ClaudeCodeTool(std::string configuration, std::string sessionID, const std::vector<std::string>& opening);
  ~ClaudeCodeTool();
  ClaudeCodeTool(const ClaudeCodeTool&) = delete;
  ClaudeCodeTool& operator=(const ClaudeCodeTool&) = delete;

  const std::string& transcriptPath() const { return transcriptPath_; }
  const std::string& sessionID() const { return sessionID_; }

  // A prompt typed or pasted in terminal `terminal` and answered with `reply`, on the branch it shows.
  // Answers the uuid of the prompt's record.
  std::string send(std::size_t terminal, const std::string& text, const std::string& reply);
  // The prompts of the first terminal's branch it can rewind to (Esc Esc), oldest first: those
  // after the branch's last compaction. Their texts.
  std::vector<std::string> rewindable() const;
  // Esc Esc in the first terminal, prompt `index` of rewindable() picked (none: to before the
  // conversation's first prompt), "Restore conversation", then `text` sent and answered with
  // `reply`: it hangs on the record before the prompt picked (on none, the conversation begun
  // anew), and the terminal shows nothing from the prompt picked on.
  void rewindAndSend(std::optional<std::size_t> index, const std::string& text, const std::string& reply);
  // "/compact" in the first terminal: its history stays in view.
  void compact();

  // Another terminal opens the conversation (claude --resume): it shows the branch the tool
  // resumes. Both are registered as running. Answers its index.
  std::size_t openTerminal();
  std::size_t terminals() const { return terminals_.size(); }
  // Every terminal but the first closes, newest first, then the first ("/exit"): each that sent a
  // prompt writes the leaf it ends on. The user then resumes the conversation where the tool does,
  // in one terminal again, unregistered.
  void closeTerminals();
  // How a terminal leaves the conversation.
  enum class WayOut { clear, resumeAnother, exit, windowClosed };
  static const char* nameOf(WayOut way);
  // Terminal `terminal` leaves the conversation `way`; the others keep their indices in order. The
  // last one to leave is followed by the user resuming the conversation where the tool does, in one
  // terminal, unregistered.
  void leave(std::size_t terminal, WayOut way);

  // The user messages the terminal's branch holds, in order.
  std::vector<std::string> userTexts(std::size_t terminal) const;
  // The user messages and replies the terminal's branch holds, in order.
  std::vector<std::string> allTexts(std::size_t terminal) const;
  // The user messages any open terminal shows, each record once.
  std::vector<std::string> shownUserTexts() const;
  // The same, each with its record's uuid.
  struct Message {
    std::string uuid, text;
  };
  std::vector<Message> shownUserMessages() const;
  // The user messages and replies the terminal's branch holds, in order, each with its record's uuid.
  std::vector<Message> allMessages(std::size_t terminal) const;
  // The user messages of the branch a terminal opened now would show (where the tool resumes).
  std::vector<Message> resumedUserMessages() const;
  // Whether every open terminal shows where the tool resumes (none was left on another point).
  bool eachTerminalShowsWhereResumed() const;

 private:
  struct Record {
    std::string uuid;
    std::string parent;          // empty: none
    std::string logicalParent;   // a compaction's boundary: the record before it
    enum class Kind { prompt, reply, compaction, meta } kind = Kind::prompt;
    std::string text;
    std::size_t written = 0;  // its place in the order the records were written
  };
  struct Terminal {
    std::string leaf;
    std::unique_ptr<platform::ChildProcess> process;
    std::chrono::system_clock::time_point started, said;
    bool typed = false;  // it sent a prompt since it opened
  };
  std::chrono::system_clock::time_point tick();
  void append(Terminal& terminal, Record record, const std::string& type, std::chrono::system_clock::time_point at);
  std::string appendPrompt(Terminal& terminal, const std::string& parent, const std::string& text);
  void appendReply(Terminal& terminal, const std::string& text);
  void appendLine(const std::string& line);
  std::vector<const Record*> branch(const std::string& leaf) const;
  void registerTerminal(Terminal& terminal);
  void writeRegister(const Terminal& terminal) const;
  std::string registerFolder() const;
  // A terminal ends ("/exit", its window closed): the leaf it ends on, where it sent a prompt, and
  // its register entry goes.
  void end(Terminal& terminal);
  // Where the tool resumes the conversation now.
  std::string resumePoint() const;
  // The last terminal left: the user resumes the conversation.
  void resumeIfNoneOpen();

  std::string configuration_, sessionID_, transcriptPath_;
  std::map<std::string, Record> records_;
  std::vector<Terminal> terminals_;
  // Instances that left for another conversation and still run.
  std::vector<std::unique_ptr<platform::ChildProcess>> elsewhere_;
  std::chrono::system_clock::time_point clock_{};
  std::size_t written_ = 0;  // records written
  // The leaf the session that ended last named (empty: none named since the tool wrote that no
  // leaf is named).
  std::string namedLeaf_;
};

// A Codex thread as the tool keeps it: turns (a prompt and its reply), written to the thread's
// rollout file as the tool writes them. Rewound (Esc Esc in Codex, a prompt picked and edited), it
// leaves its files as they are and goes on in a new revision file of the thread
// ("…-<thread>_<revision>.jsonl"): with a "history_base" when a later prompt was picked (the file
// then holds only what the thread added since, and the thread's history is what the tool answers
// through its app-server), without one when the first prompt was (the thread begins anew there).
class CodexThreadTool {
 public:
  // The thread `threadID` in the Codex home `codexHome`, begun with `opening` (user and assistant
  // texts in turn).
  CodexThreadTool(std::string codexHome, std::string threadID, const std::vector<std::string>& opening);

  // The file the tool writes the thread to now, and the one it began in.
  const std::string& path() const { return path_; }
  const std::string& firstPath() const { return firstPath_; }
  // A message the tool writes into the thread: a user message begins a turn, the assistant's reply
  // ends it. Answers the id of the turn it went into.
  std::string append(const std::string& role, const std::string& text);
  // The thread rewound to before its prompt `index` (0: the first prompt edited), `text` sent
  // there and answered with `reply`.
  void rewindAndSend(std::size_t index, const std::string& text, const std::string& reply);
  // Esc Esc to the thread's first prompt, nothing sent yet: the thread shows no message. From the
  // file the thread began in, it begins anew in a file that holds only its session record; from a
  // later file, in one with a "history_base" that adds nothing yet (as the tool writes them).
  void rewindToStart();
  // The model provider restarted: it counts its replies, and the item ids it gives them
  // ("msg_<n>", as the stand-in model server does), from 1 again.
  void restartProvider() { replies_ = 0; }
  std::size_t turns() const { return turns_.size(); }
  bool rewound() const { return revisions_ > 0; }

  // The user messages the thread shows, and all its messages, in order.
  std::vector<std::string> userTexts() const;
  std::vector<std::string> allTexts() const;
  // The turns the thread shows, in order: each one's id, prompt and reply (empty: none yet).
  struct ShownTurn {
    std::string id, user, reply;
  };
  std::vector<ShownTurn> shownTurns() const;
  // What the tool's app-server (the delivery tests' stand-in) answers for the thread: to a
  // delivery, the thread resumed and idle; to a read of its history, the turns it shows and the
  // file it writes to now.
  std::string appServerScript() const;

 private:
  struct Turn {
    std::string id, user, reply;
    std::string replyID;  // the item id the provider gave the reply
  };
  void writeItem(const Turn& turn, const std::string& role, const std::string& text) const;

  std::string codexHome_, threadID_, firstPath_, path_;
  bool inheritsHistory_ = false;  // the file written now has a "history_base"
  std::vector<Turn> turns_;
  int revisions_ = 0;
  int nextTurn_ = 0;
  int replies_ = 0;  // the provider's replies since it started
};

}  // namespace kelvo::test
