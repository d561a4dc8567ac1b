#pragma once
// What Claude Code's running instances tell of the conversations they hold, for a conversation
// whose transcript reads as busy.
//
// Every instance of the tool (its interactive editor, "claude -p", a background session)
// registers itself in "<configuration>/sessions/<pid>.json" while it runs: its process id and the
// process's start time ("procStart", in clock ticks after boot), the machine and process namespace
// it runs in ("pidDomain": "linux:<machine id>:pid:[<namespace>]"), the conversation it holds now
// ("sessionId", which follows /clear and a resume) and whether it works ("status" "busy" or
// "idle", changed at "statusUpdatedAt", in milliseconds since 1970). A clean exit, a closed
// terminal included, removes the file; a killed tool leaves it behind for a process that is gone.
// The tool itself shows a conversation that no instance runs as idle when it is resumed, whatever
// its transcript ends with, so:
//
// - a live instance holding the conversation works on it unless it has said it is idle since the
//   transcript last changed;
// - with none, the turn is over: the tool that ran it was closed or killed mid-reply;
// - nothing tells where there is no register (a tool of another version, a transcript brought
//   from elsewhere) or where the instance holding it runs on another machine or in another
//   process namespace.
//
// Reads files only (the register, /proc for the processes it names); keeps no state.

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "KelvoCore/Transcripts/Conversation.h"

namespace kelvo::ClaudeCodeSessions {

enum class Turn {
  running,  // a live instance holds the conversation and works on it
  over,     // no live instance holds it, or each one that does has said it is idle since
  unknown,  // nothing tells
};

// The tool's configuration folder of a transcript below its "projects" folder
// ("<configuration>/projects/<project>/<session>.jsonl"); nothing for a file elsewhere.
std::optional<std::string> configurationOf(std::string_view transcriptPath);

// This machine's process domain as the tool writes it, or nothing when it cannot be told.
std::optional<std::string> processDomain();

class Register {
 public:
  // The register in "<configuration>/sessions" as it stands; a folder that cannot be read is no
  // register. The processes it names are looked at now.
  static Register read(std::string_view configuration);

  // What the register tells of the conversation `sessionID`, whose transcript was last changed at
  // `transcriptChanged`.
  Turn turnOf(std::string_view sessionID, std::chrono::system_clock::time_point transcriptChanged) const;

  // The terminals that hold the conversation `sessionID` now: how many live instances of the tool,
  // and how many of them started before `lastWritten` (the last record of its branches; unknown:
  // all of them), which may have written it or be on a branch of their own. An instance started
  // after it resumed the conversation and shows what the tool resumes. Of those started before,
  // how many have said nothing since `lastPrompt` was written (the last prompt of the branch
  // read; unknown: all of them): a terminal that sends a prompt works until its reply ends, so such
  // a one did not send it. Nothing when the register cannot tell.
  struct Terminals {
    std::size_t live = 0;
    std::size_t earlier = 0;
    std::size_t quietSincePrompt = 0;
  };
  std::optional<Terminals> terminalsOf(std::string_view sessionID,
                                       std::optional<std::chrono::system_clock::time_point> lastWritten,
                                       std::optional<std::chrono::system_clock::time_point> lastPrompt = {}) const;
  // Whether a live terminal on the conversation `sessionID` may still show a message written at
  // `writtenAt` on a branch left at `leftAt`: one opened before the branch was left that has said
  // nothing since (a terminal that sent a prompt after that is on the branch it wrote to, and one
  // opened after resumed a later one), unless it is idle and has said nothing since before the
  // message was written, which it then neither loaded nor wrote. True where the register cannot
  // tell; where the branch's time is untold, true for any live terminal the message's time leaves.
  bool mayShowBranchLeftAt(std::string_view sessionID, std::optional<std::chrono::system_clock::time_point> leftAt,
                           std::optional<std::chrono::system_clock::time_point> writtenAt = std::nullopt) const;
  // The terminals on the conversation `sessionID` that show it as it stood before `lastWritten`
  // (the last record of its branches): each live instance holding it that is idle, opened before
  // then and has said nothing since, with the time since which it shows nothing new (when it opened
  // or last said something). A terminal loads the conversation when it opens and adds only what it
  // writes itself, so a record written later by another is not shown in it. Nothing where the
  // register cannot tell, or tells no such time.
  std::vector<std::chrono::system_clock::time_point> earlierViewsOf(
      std::string_view sessionID, std::chrono::system_clock::time_point lastWritten) const;
  // The live terminals on the conversation `sessionID`, each as when it opened and when it last
  // said something, where every one of them is idle and tells both; nothing otherwise, or where the
  // register cannot tell.
  std::optional<std::vector<std::pair<std::chrono::system_clock::time_point, std::chrono::system_clock::time_point>>>
  idleTerminalsOf(std::string_view sessionID) const;
  // The live instances that hold `sessionID` as they stand (process ids and start times), for a
  // check that runs again when they change.
  std::string instancesStamp(std::string_view sessionID) const;
  // Two reads that tell the same of every instance.
  bool operator==(const Register&) const = default;

 private:
  struct Instance {
    std::string sessionID;
    bool checked = false;  // the process could be looked at (this machine, fields complete)
    bool alive = false;
    bool idle = false;
    std::optional<std::chrono::system_clock::time_point> statusChanged;
    std::optional<std::chrono::system_clock::time_point> started;
    std::string pid;
    bool operator==(const Instance&) const = default;
  };
  bool exists_ = false;
  bool unreadable_ = false;  // an entry that could not be read might name any conversation
  std::vector<Instance> instances_;
};

// The turn of the Claude Code conversation `sessionID` whose transcript is `transcriptPath`.
Turn turnOf(std::string_view transcriptPath, std::string_view sessionID);

// A Claude Code conversation read from `transcriptPath` as busy, settled with what the tool's
// instances tell: a turn that is over reads idle; one that nothing tells of stays busy and says so
// (`busyUnconfirmed`). Other conversations are left as they are.
void settleTurn(Conversation& reading, std::string_view transcriptPath);

// A Claude Code conversation read from `transcriptPath`, settled with what the tool's instances
// tell: its turn (settleTurn), the terminals that show it as it stood earlier
// (`terminalsShowingEarlier`), and, where it has branches besides the one shown, which of them the
// terminals may show. More than one terminal that may be on a branch of its own (started before
// the last record was written) may each show another branch; so may the one terminal left open
// that did not write the branch followed (it has said nothing since its last prompt: the terminal
// that sent it has left the conversation since, closed, cleared with /clear or moved to another
// conversation), and the one left beside a session that ended after everything was written, whose
// leaf the reading follows, where another branch grew beside that one. Then every branch a live
// terminal may still show counts as shown (`shownInSeveralTerminals`), and the branches cannot be
// told apart. Otherwise the branch read is the one shown (the one written last, or the one the
// tool resumes). Where the register cannot tell, the reading is left as it is.
void settle(Conversation& reading, std::string_view transcriptPath);

}  // namespace kelvo::ClaudeCodeSessions
