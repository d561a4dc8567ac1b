#pragma once
// Finds the agents' conversations on disk and names each one by a ConversationReference.
// Every call scans the file system afresh; nothing is kept between calls, and any thread may call.
// Only a RevisionIndex keeps what it saw, and it answers as a fresh scan would.

#include <chrono>
#include <cstddef>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "KelvoCore/Support/FileAccess.h"
#include "KelvoCore/Support/FolderWatch.h"
#include "KelvoCore/Support/UserTextError.h"
#include "KelvoCore/Transcripts/Conversation.h"
#include "KelvoCore/Transcripts/ConversationReference.h"

namespace kelvo {

// Environment variables by name. Callers pass the process's own (processEnvironment()); tests pass
// their own so that nothing depends on the machine.
using EnvironmentVariables = std::map<std::string, std::string, std::less<>>;
EnvironmentVariables processEnvironment();
// The user's home folder: "HOME" when set and absolute, else the password database's entry.
std::string homeFolder(const EnvironmentVariables& environment);

// A folder to scan for one agent's transcripts (an absolute path).
struct ConversationRoot {
  Agent agent = Agent::codex;
  std::string path;
  bool operator==(const ConversationRoot&) const = default;
};

class ConversationCatalogError : public UserTextError {
 public:
  enum class Kind { notFound, ambiguous, invalidMetadata };
  explicit ConversationCatalogError(Kind kind);
  static ConversationCatalogError notFound() { return ConversationCatalogError(Kind::notFound); }
  static ConversationCatalogError ambiguous() { return ConversationCatalogError(Kind::ambiguous); }
  static ConversationCatalogError invalidMetadata() { return ConversationCatalogError(Kind::invalidMetadata); }
  Kind kind() const { return kind_; }
  bool operator==(const ConversationCatalogError& other) const { return kind_ == other.kind_; }

 private:
  Kind kind_;
};

namespace ConversationCatalog {

// Only the first MiB of a transcript is read for its metadata.
inline constexpr std::size_t metadataReadLimit = 1'048'576;
// Claude desktop session files larger than this are not read.
inline constexpr std::size_t desktopFileLimit = 4'194'304;
// A session index larger than this is not read (it holds one short line per thread).
inline constexpr std::size_t sessionIndexLimit = 16'777'216;

// One Claude desktop session file: ties a desktop session ("local_…") to a Claude Code session.
struct DesktopMetadata {
  std::string cliID;
  std::string desktopID;
  std::optional<std::string> title;
  std::optional<std::string> cwd;
  bool operator==(const DesktopMetadata&) const = default;
};

// The Codex home: "CODEX_HOME" when set, else ".codex" in `home`.
std::string codexHome(std::string_view home, const EnvironmentVariables& environment);
// Codex "sessions" under the Codex home, then Claude Code "projects" under "CLAUDE_CONFIG_DIR"
// (else ".claude" in `home`).
std::vector<ConversationRoot> defaultRoots(std::string_view home, const EnvironmentVariables& environment);
// The Claude desktop app's session files: "claude-code-sessions" in its data folder,
// "$XDG_CONFIG_HOME/Claude" (else ".config/Claude" in `home`).
std::string defaultClaudeDesktopRoot(std::string_view home, const EnvironmentVariables& environment);

// discover() over the default roots and the default desktop root.
std::vector<ConversationReference> list(std::string_view home, const EnvironmentVariables& environment);

// Every transcript below the roots, newest first (equal times by path). Never fails: unreadable
// folders, files without metadata and anything that is not a regular file are left out. With
// `folders`, also each root's path (also a missing one) and every folder walked below it.
std::vector<ConversationReference> discover(const std::vector<ConversationRoot>& roots,
                                            const std::optional<std::string>& claudeDesktopRoot,
                                            std::vector<std::string>* folders = nullptr);

// Thread titles of the Codex home's "session_index.jsonl", by thread id; empty when unreadable.
std::unordered_map<std::string, std::string> codexThreadTitles(std::string_view home,
                                                               const EnvironmentVariables& environment);
// The same for one index file.
std::unordered_map<std::string, std::string> codexTitles(const std::string& indexPath);

// The desktop session files below `root`, in walk order; empty without a root.
std::vector<DesktopMetadata> desktopMetadata(const std::optional<std::string>& root);

// The reference of one transcript file. Throws the file system's error or invalidMetadata.
ConversationReference reference(std::string_view path, Agent agent);

// Where the Codex tool writes each thread now. Rewinding a thread leaves its files as they were
// and starts a revision file of the same session id in the same "sessions" folder, named after the
// thread and the revision ("…-<thread id>_<revision id>.jsonl"): rewound to a later prompt, its
// session record has a "history_base" (the history it starts from); with its first prompt edited,
// the thread begins anew and the record has none. From then on the tool writes only to the newest
// revision. A Codex reference whose thread has a revision gets the path and modification time of
// the newest one (the revision the catalog lists); every other reference is answered as it is.
// One walk of each "sessions" folder, reading only files whose names hold a wanted session id.
// Never fails.
std::vector<ConversationReference> currentRevisions(std::vector<ConversationReference> references);
ConversationReference currentRevision(ConversationReference reference);
// The file the history of a Codex thread's current revision begins in: of the files in the
// reference's "sessions" folder, the newest revision of the same session id that began the thread
// anew, else the one that is no revision and no subagent's (the file the thread began in; nothing
// when there is none, or more than one). One walk of the folder by name.
std::optional<std::string> firstTranscript(const ConversationReference& reference);

// currentRevisions() for callers that ask again and again (the receipt check every two seconds,
// each read of a saved reference), keeping what it saw between calls: each "sessions" folder's
// transcript names, walked again only when one of its folders changed (or changed too lately for
// its time to tell a later change apart; a folder that was missing is looked for at every call),
// and each file's session record, read again only when the file was replaced or its first lines
// through that record are no longer the ones read. When nothing changed a call looks at each
// folder and at the files named like a wanted thread, and walks nothing. Its answers equal
// currentRevisions() at the time of the call.
// Safe to use from several threads at once.
class RevisionIndex {
 public:
  RevisionIndex();
  ~RevisionIndex();
  RevisionIndex(const RevisionIndex&) = delete;
  RevisionIndex& operator=(const RevisionIndex&) = delete;

  // With `looked`, also the stamp of each answered reference's file when this call looked at that
  // very file (one entry per reference; `exists` false where it did not), so that a caller who
  // needs the files' stamps looks at each file once. With `threads`, for each Codex reference the
  // paths and stamps of every file named like its thread, as bytes that differ whenever one of
  // those files is made, changed or removed (empty for the others). With `links`, whether each
  // answered reference's file, where this call looked at it, is itself a link (1) or not (0).
  std::vector<ConversationReference> currentRevisions(std::vector<ConversationReference> references,
                                                      std::vector<files::FileStamp>* looked = nullptr,
                                                      std::vector<std::string>* threads = nullptr,
                                                      std::vector<char>* links = nullptr);
  ConversationReference currentRevision(ConversationReference reference);
  // As firstTranscript(), from what the index keeps.
  std::optional<std::string> firstTranscript(const ConversationReference& reference);
  // Every folder of the "sessions" trees the index has walked, as their last walk found them: a
  // new revision of a thread is a new file in one of them (or in a new one, which changes its
  // parent).
  std::vector<std::string> folders() const;
  // The same after a look at each "sessions" tree the index knows, walked again where one of its
  // folders changed: what a walk now would find.
  std::vector<std::string> currentFolders();
  // The files in the reference's "sessions" folder of the same Codex thread, in the order of their
  // names, no subagent's: each holds a whole history (the one the thread began in, each one it
  // began anew in when its first prompt was edited) or what a rewind added to the history it
  // starts from (a "history_base").
  struct ThreadFile {
    std::string path;
    bool whole = true;
  };
  std::vector<ThreadFile> threadFiles(const ConversationReference& reference);

  // What the calls so far cost.
  struct Counts {
    std::size_t walks = 0;        // "sessions" folders walked
    std::size_t recordReads = 0;  // session records read from a file
  };
  Counts counts() const;

  // A folder whose modification time lies less than this before the walk that listed it is walked
  // again: a file added within the same tick of the file system's clock leaves the time as it was.
  static constexpr std::chrono::seconds settlingTime{2};

  // The one index of the application.
  static RevisionIndex& shared();

 private:
  struct State;
  mutable std::mutex mutex_;
  std::unique_ptr<State> state_;
};

// discover() for a caller that lists the same roots again and again and learns what changed
// between two looks from a files::FolderWatch on folders() (the receipt ticks while a start waits
// for its paste in a new conversation). It keeps each folder's transcripts and each transcript's
// metadata by the file's stamp: a look after a change lists again only the folders the watch names
// as a whole, looks only at the entries it names, and reads a transcript only when its stamp
// differs from the one it was read at, so an unchanged transcript is never read again. Its
// references equal discover() over the same roots at the time of the look, as long as every change
// the watch told since the previous look is given to it. One thread at a time.
class Listing {
 public:
  Listing(std::vector<ConversationRoot> roots, std::optional<std::string> claudeDesktopRoot);
  ~Listing();
  Listing(const Listing&) = delete;
  Listing& operator=(const Listing&) = delete;

  // Lists every folder again and looks at every file (reading only those whose stamps changed).
  void lookAtEverything();
  // Looks again at what `changes` names, in the folders of the last look (at everything when it
  // says anything may have changed); the first look looks at everything.
  void look(const files::FolderWatch::Changes& changes);
  // discover() as of the last look (the first look is made when none was); a Codex home's thread
  // titles are read again only when its index changed. With `wanted`, only the conversations it
  // answers true for (by agent and session id), as discover() would list them.
  using Wanted = std::function<bool(Agent agent, std::string_view sessionID)>;
  std::vector<ConversationReference> references(const Wanted& wanted = {});
  // Each root's path (also a missing one), every folder below it, and the folder each transcript
  // that is a symbolic link leads into (also a dangling one's, for its target's coming), as of the
  // last look: what a watch watches for the changes to give the next look.
  std::vector<std::string> folders() const;

  // What the looks so far cost.
  struct Counts {
    std::size_t foldersListed = 0;
    std::size_t metadataReads = 0;  // transcripts read for their metadata
  };
  Counts counts() const;

 private:
  struct State;
  std::unique_ptr<State> state_;
};

// The one reference of `agent` whose session id or desktop session id is `sessionID`.
// Throws notFound or ambiguous.
ConversationReference resolve(Agent agent, std::string_view sessionID,
                              const std::vector<ConversationReference>& references);
ConversationReference resolve(Agent agent, std::string_view sessionID, const std::vector<ConversationRoot>& roots,
                              const std::optional<std::string>& claudeDesktopRoot);

}  // namespace ConversationCatalog
}  // namespace kelvo
