// Receipt checking: every two seconds, and after every send and load, the destinations of the
// relay records are read again; a pending transfer whose payload shows up there is marked
// received (which moves the pair's checkpoint), initial transfers are bound to the conversation
// that received them, and Claude Code references get their desktop session id.

#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <exception>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <utility>

#include "Kelvo/Delivery/CodexThreadLoader.h"
#include "Kelvo/Workspace/KelvoModel.h"
#include "KelvoCore/Support/Digest.h"
#include "KelvoCore/Support/FileAccess.h"
#include "KelvoCore/Support/FolderWatch.h"
#include "KelvoCore/Support/Path.h"
#include "KelvoCore/Support/Text.h"
#include "KelvoCore/Transcripts/ClaudeCodeSessions.h"

namespace kelvo {

namespace {

using Readings = std::map<std::string, Conversation>;

// A conversation of the pairs as readingKey() tells it apart, without making the key.
struct EndpointKey {
  Agent agent;
  std::string_view sessionID;
  std::string_view transcriptPath;
  bool operator==(const EndpointKey&) const = default;
};
struct EndpointKeyHash {
  std::size_t operator()(const EndpointKey& key) const {
    const std::hash<std::string_view> hash;
    return hash(key.transcriptPath) ^ (hash(key.sessionID) * 31) ^ static_cast<std::size_t>(key.agent);
  }
};

// Each conversation of the pairs once, as saved.
std::vector<ConversationReference> savedConversations(const RelayPairs& pairs) {
  std::vector<ConversationReference> saved;
  std::unordered_set<EndpointKey, EndpointKeyHash> seen;
  seen.reserve(pairs.size() * 2);
  for (const RelayPair& pair : pairs) {
    for (const Agent agent : allAgents) {
      const ConversationReference& reference = pair.endpoint(agent);
      if (seen.insert({reference.agent, reference.sessionID, reference.transcriptPath}).second) {
        saved.push_back(reference);
      }
    }
  }
  return saved;
}

std::vector<ConversationReference> scanCatalog(EnvironmentVariables environment) {
  return ConversationCatalog::list(homeFolder(environment), environment);
}

// Background read 2: the catalog, for the desktop session ids of the Claude conversations in
// `wanted`. Only a desktop session file that names one of them can complete a reference, so
// without one the scan is skipped: the desktop app's folder is small (and absent on most
// desktops), the transcripts are many.
std::vector<ConversationReference> scanForDesktopIDs(EnvironmentVariables environment, std::set<std::string> wanted) {
  const std::string home = homeFolder(environment);
  const auto records =
      ConversationCatalog::desktopMetadata(ConversationCatalog::defaultClaudeDesktopRoot(home, environment));
  const bool named =
      std::any_of(records.begin(), records.end(),
                  [&](const ConversationCatalog::DesktopMetadata& record) { return wanted.contains(record.cliID); });
  if (!named) return {};
  return scanCatalog(std::move(environment));
}

// A file's stamp as bytes (by device, inode, size and change times); a missing file has one too.
void appendStamp(std::string& bytes, const files::FileStamp& stamp) {
  const std::int64_t fields[] = {static_cast<std::int64_t>(stamp.exists), static_cast<std::int64_t>(stamp.device),
                                 static_cast<std::int64_t>(stamp.inode), static_cast<std::int64_t>(stamp.size),
                                 stamp.modifiedNanoseconds, stamp.changedNanoseconds};
  bytes.append(reinterpret_cast<const char*>(fields), sizeof fields);
}

// A reading of a conversation that stands for a read of it while what it was read from is
// unchanged: not a Codex thread that reads as replying (or whose reply nothing could tell), which
// the tool is asked about again in time.
bool keepsWhileUnchanged(const Conversation& reading) {
  return !(reading.source == Agent::codex && (reading.isBusy || reading.busyUnconfirmed));
}

}  // namespace

// What the receipt checks of one model keep between them: the stamps the pairs' files had when
// last looked at, a watch on the folders that hold them, and each conversation as the last check
// read it, with the stamps it was read at. While the watch tells of no change in those folders, a
// tick answers the stamps it kept without looking at any file; after a change it looks again only
// at what the watch names, and a check reads again only the conversations whose stamps differ.
// Looks run one at a time (a tick or a check); the mutex makes sure of it.
class ReceiptWatch {
 public:
  // Longer than this without a look at every file, the next tick looks anyway, for what the watch
  // cannot tell (a change the file system did not report).
  static constexpr Duration lookAtLeastEvery = std::chrono::minutes(1);

  std::mutex mutex;
  files::FolderWatch watch;
  std::vector<std::string> folders;  // what the stamps depend on, watched since before they were taken
  bool known = false;                // the stamps are those of `pairs` now, unless the watch says otherwise
  RelayPairs pairs;
  Uptime lookedAt;

  // Each conversation of the pairs once, in the order of the pairs.
  struct Linked {
    ConversationReference saved;
    ConversationReference current;  // where it is read now (a rewound Codex thread's newest revision)
    std::string key;                // readingKey(saved)
    bool located = false;           // `folder`, `entry` and `configuration` are those of `current`
    std::string folder, entry;      // of the file read, as watched
    std::string targetFolder, targetEntry;  // where it leads, when the file read is a link
    std::string files;              // the stamps of the files a read of it reads
    // Claude Code: the register of the tool's running instances, and the transcript's last change.
    std::optional<std::string> configuration;
    std::chrono::system_clock::time_point changed;
    std::string stamp;  // `files` and what the register tells of it, as of the last look
  };
  std::vector<Linked> linked;
  std::vector<std::string> sessionsFolders;  // the "sessions" trees of the linked Codex threads
  // The folders to watch are gathered again only after what they come from changed.
  bool foldersStale = true;
  // The registers of the tool's running instances the linked Claude Code conversations are told
  // of, as last read, by configuration folder; and the stamps joined, numbered: a quiet tick
  // whose registers read as before answers the number it had.
  std::map<std::string, ClaudeCodeSessions::Register, std::less<>> registers;
  bool stampsStale = true;
  std::string stamps;
  std::uint64_t stampsVersion = 0;

  // While a start waits for its paste: the trees its conversation may appear in (each root, also a
  // missing one, and the folders found below it), and how often they changed.
  std::set<Agent> startAgents;
  std::vector<std::string> startFolders;
  bool startScanned = false;
  std::uint64_t startChanges = 0;
  // Those trees as last listed, and what the watch told since of the folders watched (the next
  // listing looks only at that, unless it looks at everything again: at the first look, when asked
  // to look at every file, when the watch cannot tell, and at least once a minute).
  std::unique_ptr<ConversationCatalog::Listing> startListing;
  files::FolderWatch::Changes startChangesTold;
  bool startLookEverything = false;

  // What the last check read, by reading key, with the stamp each was read at.
  struct Read {
    std::string stamp;
    Conversation reading;
  };
  std::map<std::string, Read> reads;
  std::map<std::string, Read> candidates;  // the new conversations a start may have gone into
};

namespace {

// Counts the looks at files that could not be looked at, so that no two stamps of one are equal.
std::atomic<std::uint64_t> unreadableLooks{0};

// The stamps of the files a read of `reference` reads (for a Codex thread, every file of the
// thread: what a rewind added and what came before), for a reference outside the pairs.
std::string filesStampOf(const ConversationReference& reference) {
  std::string bytes = reference.transcriptPath;
  bytes.push_back('\0');
  if (reference.agent == Agent::codex) {
    std::vector<std::string> threads;
    ConversationCatalog::RevisionIndex::shared().currentRevisions({reference}, nullptr, &threads);
    bytes += threads.front();
  }
  files::FileStamp stamp;
  try {
    stamp = files::stampOf(reference.transcriptPath);
  } catch (const std::exception&) {
    bytes += "unreadable" + std::to_string(++unreadableLooks);  // read again at every check
  }
  appendStamp(bytes, stamp);
  return bytes;
}

// What a look at the linked conversations' files changed of what the ticks keep.
struct Restamped {
  bool files = false;    // the stamps of a conversation's files
  bool folders = false;  // the folders that hold them (or that a link leads to)
};

// Looks again at the files of `which` of the linked conversations (all of them: `all`): their
// stamps, and for the Codex threads where the tool writes each now.
Restamped stampLinked(ReceiptWatch& kept, const std::vector<std::size_t>& which) {
  std::vector<ConversationReference> saved;
  saved.reserve(which.size());
  for (const std::size_t i : which) saved.push_back(kept.linked[i].saved);
  // The index looks at each Codex thread's files to find its current one: their stamps are taken
  // from that look.
  std::vector<files::FileStamp> looked;
  std::vector<std::string> threads;
  std::vector<char> links;
  std::vector<ConversationReference> current =
      ConversationCatalog::RevisionIndex::shared().currentRevisions(std::move(saved), &looked, &threads, &links);
  Restamped restamped;
  std::string files;
  files::FolderLooks looks;
  for (std::size_t n = 0; n < which.size(); ++n) {
    ReceiptWatch::Linked& linked = kept.linked[which[n]];
    // What follows from the path alone is worked out again only when the path is another.
    const bool moved = !linked.located || linked.current.transcriptPath != current[n].transcriptPath;
    linked.current = std::move(current[n]);
    const std::string& path = linked.current.transcriptPath;
    files::FileStamp stamp = looked[n];
    bool isLink = links[n] != 0;
    files.assign(path);
    files.push_back('\0');
    if (!stamp.exists) {
      try {
        stamp = looks.stampOf(path, isLink);
      } catch (const std::exception&) {
        // Cannot be looked at: every tick checks, as the file may be read in another way.
        files += "unreadable" + std::to_string(++unreadableLooks);
      }
    }
    appendStamp(files, stamp);
    files += threads[n];
    if (files != linked.files) {
      linked.files.swap(files);
      restamped.files = true;
    }
    if (moved) {
      linked.folder = path::standardize(path.substr(0, path.find_last_of('/') + 1));
      linked.entry = linked.folder + (linked.folder.ends_with('/') ? "" : "/") + path::lastComponent(path);
      linked.configuration.reset();
      if (linked.current.agent == Agent::claude) linked.configuration = ClaudeCodeSessions::configurationOf(path);
      linked.located = true;
      restamped.folders = true;
    }
    // A transcript that is a link grows where it leads: that folder is watched too. Where it leads
    // is read again at every look.
    std::string targetFolder, targetEntry;
    try {
      const std::string target = isLink ? files::followingLinks(path) : path;
      if (target != path) {
        targetFolder = path::standardize(target.substr(0, target.find_last_of('/') + 1));
        targetEntry = targetFolder + (targetFolder.ends_with('/') ? "" : "/") + path::lastComponent(target);
      }
    } catch (const std::exception&) {
      // A loop of links: its own folder tells when it is mended.
    }
    if (targetFolder != linked.targetFolder || targetEntry != linked.targetEntry) {
      linked.targetFolder = std::move(targetFolder);
      linked.targetEntry = std::move(targetEntry);
      restamped.folders = true;
    }
    if (linked.current.agent == Agent::claude) {
      linked.changed = std::chrono::system_clock::time_point(std::chrono::duration_cast<std::chrono::system_clock::duration>(
          std::chrono::nanoseconds(stamp.modifiedNanoseconds)));
    }
  }
  return restamped;
}

// The linked conversations whose files a change may have touched: a linked file itself, or for a
// Codex thread any file named like the thread in its "sessions" tree (a new revision), or anything
// in a folder of that tree as a whole.
std::vector<std::size_t> touchedLinked(const ReceiptWatch& kept, const files::FolderWatch::Changes& changes) {
  bool wholeTree = false;
  for (const std::string& folder : kept.sessionsFolders) wholeTree = wholeTree || changes.folders.contains(folder);
  // Beyond a few hundred names, every thread is looked at rather than every name searched.
  const bool manyNames = changes.entries.size() > 256;
  std::vector<std::string_view> names;
  for (const std::string& entry : changes.entries) {
    names.push_back(std::string_view(entry).substr(entry.find_last_of('/') + 1));
  }
  std::vector<std::size_t> touched;
  for (std::size_t i = 0; i < kept.linked.size(); ++i) {
    const ReceiptWatch::Linked& linked = kept.linked[i];
    bool touches = changes.touches(linked.folder, linked.entry) ||
                   (!linked.targetFolder.empty() && changes.touches(linked.targetFolder, linked.targetEntry));
    if (!touches && linked.saved.agent == Agent::codex) {
      touches = wholeTree || manyNames ||
                std::any_of(names.begin(), names.end(), [&](std::string_view name) {
                  return !linked.saved.sessionID.empty() && name.find(linked.saved.sessionID) != std::string_view::npos;
                });
    }
    if (touches) touched.push_back(i);
  }
  return touched;
}

// A start waits for its paste into a new conversation of `agents` now (none: no start waits).
void forgetStart(ReceiptWatch& kept, const std::set<Agent>& agents) {
  kept.startAgents = agents;
  kept.startFolders.clear();
  kept.foldersStale = true;
  kept.startScanned = false;
  kept.startListing.reset();
  kept.startChangesTold = {};
  kept.startLookEverything = false;
  kept.candidates.clear();
}

// Keeps what the watch told, for the next listing of the trees a start waits in.
void tellStart(ReceiptWatch& kept, const files::FolderWatch::Changes& changes) {
  files::FolderWatch::Changes& told = kept.startChangesTold;
  if (told.everything) return;
  if (changes.everything) {
    told = changes;
    return;
  }
  told.folders.insert(changes.folders.begin(), changes.folders.end());
  told.entries.insert(changes.entries.begin(), changes.entries.end());
}

// Looks at what changed since the last look (at every file of the pairs when `whole`, at the first
// look, when the pairs changed, when the watch cannot tell, and at least once a minute) and
// answers the stamps of what a check would read, in the order of the pairs; nothing when a desktop
// session file could complete a Claude reference (a check must run). Called with the mutex held.
void look(ReceiptWatch& kept, const RelayPairs& pairs, bool whole, Uptime now, const std::set<Agent>& startAgents) {
  // The watch is asked before anything is looked at: a change made while looking shows at the
  // next look.
  const files::FolderWatch::Changes changes = kept.watch.changes(kept.folders);
  if (startAgents != kept.startAgents) forgetStart(kept, startAgents);
  const bool due = now - kept.lookedAt >= ReceiptWatch::lookAtLeastEvery;
  const bool everything = whole || changes.everything || !kept.known || !(kept.pairs == pairs) || due;
  if (!startAgents.empty()) {
    tellStart(kept, changes);
    kept.startLookEverything = kept.startLookEverything || whole || due;
  }
  std::vector<std::string> sessionsFolders;
  if (everything) {
    // The same pairs keep their conversations; only their files are looked at again.
    bool others = false;
    if (!(kept.pairs == pairs) || kept.linked.empty()) {
      kept.linked.clear();
      for (ConversationReference& saved : savedConversations(pairs)) {
        ReceiptWatch::Linked linked;
        linked.key = readingKey(saved);
        linked.saved = std::move(saved);
        kept.linked.push_back(std::move(linked));
      }
      others = true;
    }
    kept.pairs = pairs;
    kept.lookedAt = now;
    std::vector<std::size_t> all(kept.linked.size());
    for (std::size_t i = 0; i < all.size(); ++i) all[i] = i;
    const Restamped restamped = stampLinked(kept, all);
    // A new revision of a linked thread is a new file somewhere in its "sessions" tree.
    sessionsFolders = ConversationCatalog::RevisionIndex::shared().folders();
    // The folders are gathered and the stamps joined again only when something of them changed.
    if (others || restamped.folders || sessionsFolders != kept.sessionsFolders) kept.foldersStale = true;
    if (others || restamped.files) kept.stampsStale = true;
  } else if (changes.any()) {
    const std::vector<std::size_t> touched = touchedLinked(kept, changes);
    if (!touched.empty()) {
      const Restamped restamped = stampLinked(kept, touched);
      if (restamped.folders) kept.foldersStale = true;
      if (restamped.files) kept.stampsStale = true;
    }
    sessionsFolders = kept.sessionsFolders;
    // A folder made in a "sessions" tree is watched once the index has walked it.
    const bool treeChanged = std::any_of(kept.sessionsFolders.begin(), kept.sessionsFolders.end(),
                                         [&](const std::string& folder) { return changes.touchesFolder(folder); });
    if (treeChanged) {
      sessionsFolders = ConversationCatalog::RevisionIndex::shared().currentFolders();
      kept.foldersStale = true;
    }
  } else {
    sessionsFolders = std::move(kept.sessionsFolders);
  }
  if (!startAgents.empty() &&
      (everything || !kept.startScanned ||
       std::any_of(kept.startFolders.begin(), kept.startFolders.end(),
                   [&](const std::string& folder) { return changes.touchesFolder(folder); }))) {
    ++kept.startChanges;
  }

  kept.sessionsFolders = std::move(sessionsFolders);
  std::vector<std::string> wanted;
  const bool gathered = kept.foldersStale;
  if (gathered) {
    std::set<std::string> folders(kept.sessionsFolders.begin(), kept.sessionsFolders.end());
    for (const ReceiptWatch::Linked& linked : kept.linked) {
      folders.insert(linked.folder);
      if (!linked.targetFolder.empty()) folders.insert(linked.targetFolder);
    }
    folders.insert(kept.startFolders.begin(), kept.startFolders.end());
    wanted.assign(folders.begin(), folders.end());
    kept.foldersStale = false;
  }
  if (gathered && wanted != kept.folders) {
    // Folders not watched while their files were looked at: the next tick looks again.
    kept.folders = std::move(wanted);
    const files::FolderWatch::Changes watchedAnew = kept.watch.changes(kept.folders);
    if (!startAgents.empty()) tellStart(kept, watchedAnew);
    kept.known = false;
  } else {
    kept.known = true;
  }

  // A Claude Code conversation also by what its tool's running instances tell of its turn and of
  // its terminals: a tool killed mid-reply, or a terminal closed, changes no file a check reads.
  // Each register is read at every look; the stamps are made again only when one reads otherwise
  // or a file's stamp changed.
  std::map<std::string, ClaudeCodeSessions::Register, std::less<>> registers;
  const std::string* previous = nullptr;  // mostly every conversation has the same one
  for (const ReceiptWatch::Linked& linked : kept.linked) {
    if (!linked.configuration || (previous && *previous == *linked.configuration)) continue;
    previous = &*linked.configuration;
    if (!registers.contains(*linked.configuration)) {
      registers.emplace(*linked.configuration, ClaudeCodeSessions::Register::read(*linked.configuration));
    }
  }
  if (registers != kept.registers) {
    kept.registers = std::move(registers);
    kept.stampsStale = true;
  }
  if (!kept.stampsStale) return;
  kept.stampsStale = false;
  std::string stamps;
  for (ReceiptWatch::Linked& linked : kept.linked) {
    linked.stamp = linked.files;
    if (linked.configuration) {
      const ClaudeCodeSessions::Register& found = kept.registers.find(*linked.configuration)->second;
      linked.stamp += static_cast<char>('0' + static_cast<int>(found.turnOf(linked.saved.sessionID, linked.changed)));
      // Terminals closed or killed change which branches may be shown, and no file with them.
      linked.stamp += found.instancesStamp(linked.saved.sessionID);
    }
    stamps += linked.stamp;
    stamps += '\n';
  }
  if (stamps != kept.stamps) {
    kept.stamps = std::move(stamps);
    ++kept.stampsVersion;
  }
}

// The stamps of what a check would read, or nothing when a check must run anyway (a desktop
// session file that could complete a Claude reference). Runs at every tick of the timer, so it
// only looks, and looks at no file while the folders that hold them report no change: no tree
// walked and no process started when nothing changed. The stamps are only ever compared, so they
// are raw bytes.
std::optional<std::string> receiptStamps(RelayPairs pairs, EnvironmentVariables environment, bool watchAppServer,
                                         std::shared_ptr<ReceiptWatch> watch, Uptime now, std::set<Agent> startAgents) {
  ReceiptWatch& kept = *watch;
  std::lock_guard lock(kept.mutex);
  look(kept, pairs, false, now, startAgents);
  // The stamps' number stands for them: it changes exactly when they do.
  std::string stamps = "stamps:" + std::to_string(kept.stampsVersion) + '\n';
  if (!startAgents.empty()) stamps += "start:" + std::to_string(kept.startChanges) + '\n';
  // A desktop session file (absent on most desktops) that names a pair's Claude conversation
  // without its desktop session id: a check completes the reference.
  const std::string home = homeFolder(environment);
  const auto records =
      ConversationCatalog::desktopMetadata(ConversationCatalog::defaultClaudeDesktopRoot(home, environment));
  if (!records.empty()) {
    std::set<std::string_view> withoutDesktopID;
    for (const RelayPair& pair : pairs) {
      if (!pair.claude.desktopSessionID) withoutDesktopID.insert(pair.claude.sessionID);
    }
    for (const auto& record : records) {
      if (withoutDesktopID.contains(record.cliID)) return std::nullopt;
    }
  }
  // A thread that only the app-server could read (or tell about) is read again once one answers.
  if (watchAppServer) {
    const bool running = CodexThreadLoader::appServerRunning(CodexThreadLoader::sessionCodexHome());
    stamps += running ? "app-server\n" : "no app-server\n";
  }
  return stamps;
}

// What background read 1 found: the readings, and whether a Codex thread could not be read, or
// asked about, for want of an app-server.
struct PairReadings {
  Readings readings;
  bool awaitsAppServer = false;
};

// Background read 1: every conversation of the pairs, each once, under the key of its saved
// reference; unreadable ones are left out. Only what changed since the last check is read again
// (every file is looked at first when `whole`, else only what the watch names): a conversation
// whose files and register stand as they were when it was last read reads as it did then.
PairReadings readPairs(RelayPairs pairs, KelvoModel::CodexHistoryReader history, std::shared_ptr<ReceiptWatch> watch,
                       bool whole, Uptime now, std::set<Agent> startAgents) {
  ReceiptWatch& kept = *watch;
  std::lock_guard lock(kept.mutex);
  look(kept, pairs, whole, now, startAgents);
  PairReadings result;
  std::map<std::string, ReceiptWatch::Read> reads;
  for (const ReceiptWatch::Linked& linked : kept.linked) {
    const auto known = kept.reads.find(linked.key);
    if (known != kept.reads.end() && known->second.stamp == linked.stamp && keepsWhileUnchanged(known->second.reading)) {
      Conversation reading = known->second.reading;
      reading.title = linked.current.title;
      result.readings.emplace(linked.key, std::move(reading));
      reads.emplace(linked.key, std::move(known->second));
      continue;
    }
    try {
      const auto read =
          result.readings.emplace(linked.key, KelvoModel::readCurrentReference(linked.current, history));
      const Conversation& reading = read.first->second;
      if (reading.source == Agent::codex && reading.busyUnconfirmed) result.awaitsAppServer = true;
      // Stamped before the read: a change made meanwhile makes the next check read it again.
      reads.emplace(linked.key, ReceiptWatch::Read{linked.stamp, reading});
    } catch (const CodexThreadLoaderError& failure) {
      if (failure.kind() == CodexThreadLoaderError::Kind::noAppServer) result.awaitsAppServer = true;
    } catch (const std::exception&) {
    }
  }
  kept.reads = std::move(reads);
  return result;
}

// Background read 3: the new conversations that certainly received a pending initial transfer.
// The trees they may appear in are walked only when the ticks found a change in them; a
// conversation unchanged since the last walk reads as it did then.
std::map<std::string, ConversationReference> findRecipients(RelayState state, EnvironmentVariables environment,
                                                            KelvoModel::CodexHistoryReader history,
                                                            std::shared_ptr<ReceiptWatch> watch) {
  const std::vector<RelayInitialTransfer> pending = state.pendingInitialTransfers();
  if (pending.empty()) return {};
  std::set<Agent> agents;
  for (const RelayInitialTransfer& initial : pending) agents.insert(initial.destinationAgent);
  const std::string home = homeFolder(environment);
  std::vector<ConversationRoot> roots = ConversationCatalog::defaultRoots(home, environment);
  std::erase_if(roots, [&](const ConversationRoot& root) { return !agents.contains(root.agent); });

  ReceiptWatch& kept = *watch;
  std::lock_guard lock(kept.mutex);
  // The trees are listed again only where the watch told of a change since the last listing.
  if (agents != kept.startAgents) forgetStart(kept, agents);
  if (!kept.startListing) {
    kept.startListing = std::make_unique<ConversationCatalog::Listing>(
        std::move(roots), ConversationCatalog::defaultClaudeDesktopRoot(home, environment));
    kept.startLookEverything = true;
  }
  if (kept.startLookEverything) {
    kept.startListing->lookAtEverything();
  } else {
    kept.startListing->look(kept.startChangesTold);
  }
  kept.startChangesTold = {};
  kept.startLookEverything = false;
  std::vector<std::string> startFolders = kept.startListing->folders();
  if (startFolders != kept.startFolders) {
    kept.startFolders = std::move(startFolders);
    kept.foldersStale = true;
  }
  kept.startScanned = true;
  // Only a conversation that a start did not find there when it was made.
  std::vector<std::unordered_set<std::string_view>> existing;
  for (const RelayInitialTransfer& initial : pending) {
    existing.emplace_back(initial.existingDestinationIDs.begin(), initial.existingDestinationIDs.end());
  }
  const std::vector<ConversationReference> listed =
      kept.startListing->references([&](Agent agent, std::string_view sessionID) {
        const std::string id = conversationKey(agent, sessionID);
        for (std::size_t i = 0; i < pending.size(); ++i) {
          if (pending[i].destinationAgent == agent && !existing[i].contains(id)) return true;
        }
        return false;
      });

  std::map<std::string, ClaudeCodeSessions::Register, std::less<>> registers;
  std::map<std::string, ReceiptWatch::Read> candidates;
  std::vector<std::pair<ConversationReference, Conversation>> readings;
  for (const ConversationReference& reference : listed) {
    const std::string key = readingKey(reference);
    if (candidates.contains(key)) continue;
    std::string stamp = filesStampOf(reference);
    if (reference.agent == Agent::claude) {
      if (const auto configuration = ClaudeCodeSessions::configurationOf(reference.transcriptPath)) {
        auto found = registers.find(*configuration);
        if (found == registers.end()) {
          found = registers.emplace(*configuration, ClaudeCodeSessions::Register::read(*configuration)).first;
        }
        const ClaudeCodeSessions::Register& instances = found->second;
        stamp += instances.instancesStamp(reference.sessionID);
        stamp += static_cast<char>(
            '0' + static_cast<int>(instances.turnOf(reference.sessionID, reference.modifiedAt)));
      }
    }
    const auto known = kept.candidates.find(key);
    if (known != kept.candidates.end() && known->second.stamp == stamp && keepsWhileUnchanged(known->second.reading)) {
      Conversation reading = known->second.reading;
      reading.title = reference.title;
      readings.emplace_back(reference, std::move(reading));
      candidates.emplace(key, std::move(known->second));
      continue;
    }
    try {
      // The catalog lists each thread as its current revision.
      readings.emplace_back(reference, KelvoModel::readCurrentReference(reference, history));
      candidates.emplace(key, ReceiptWatch::Read{std::move(stamp), readings.back().second});
    } catch (const std::exception&) {
    }
  }
  kept.candidates = std::move(candidates);
  return uniqueInitialRecipients(state, readings);
}

// Lets the readings go on a background thread: freeing the conversations of thousands of pairs
// would hold the window for tens of milliseconds after every check.
void releaseInBackground(Readings readings) {
  if (readings.empty()) return;
  auto held = std::make_shared<Readings>(std::move(readings));
  mainExecutor().runInBackground([held] { held->clear(); });
}

// What the main step needs of a pending transfer, without its payload.
struct PendingTransfer {
  std::string id;
  std::string pairID;
  Agent source;
  std::string instruction;
  std::optional<std::string> startMessageID;
};

std::vector<PendingTransfer> pendingTransfersOf(const RelayState& state) {
  std::vector<PendingTransfer> pending;
  for (const RelayTransfer& transfer : state.transfers()) {
    if (transfer.isPending()) {
      pending.push_back({transfer.id, transfer.pairID, transfer.source, transfer.instruction, transfer.startMessageID});
    }
  }
  return pending;
}

bool sameOptional(const std::optional<std::string>& a, const std::optional<std::string>& b) { return a == b; }

// An instruction is still the sent one when it is empty or, trimmed, equals the stored (trimmed) one.
bool stillTheSentNote(const std::string& note, const std::string& sent) {
  return note.empty() || text::trimmed(note) == sent;
}

// While a Codex thread of the pairs reads as replying, the tick checks again each time its answer
// may be asked again (the tool may have been closed during the reply, and then writes nothing).
std::string replyRecheckEpoch(const RelayPairs& pairs, const std::map<std::string, Conversation>& readings) {
  // Mostly none replies: the readings are looked through before any pair's key is made.
  if (std::none_of(readings.begin(), readings.end(), [](const auto& reading) {
        return reading.second.source == Agent::codex && reading.second.isBusy;
      })) {
    return {};
  }
  for (const RelayPair& pair : pairs) {
    const auto reading = readings.find(readingKey(pair.codex));
    if (reading != readings.end() && reading->second.isBusy) {
      return "replying:" + std::to_string(uptime().time_since_epoch() / KelvoModel::replyRecheck);
    }
  }
  return {};
}

bool isDesktopSessionID(const std::optional<std::string>& id) {
  return id && id->starts_with("local_") && digest::isUUID(std::string_view(*id).substr(6));
}

}  // namespace

// ---- the timer ----

void KelvoModel::startReceiptPolling() {
  if (receiptPollingTimer_.isActive()) return;
  receiptPollingTimer_ = repeatEvery(std::chrono::seconds(2), lifetime_.guard([this] { receiptTick(); }));
}

namespace {

// The agents whose new conversations a pending start may have gone into.
std::set<Agent> startDestinations(const RelayState& state) {
  std::set<Agent> agents;
  // Looked through in place: a start holds every conversation its destination had when it was made.
  for (const RelayInitialTransfer& initial : state.initialTransfers()) {
    if (initial.isPending()) agents.insert(initial.destinationAgent);
  }
  return agents;
}

}  // namespace

// A tick checks only when something a check reads may have changed: the files of the pairs (their
// stamps are taken off the main thread), the records, or what the workspace shows. A pending
// initial transfer may arrive in any new conversation of its destination: with one, a change in
// the trees of that agent's transcripts makes the tick check too.
void KelvoModel::receiptTick() {
  sayWaitingReplyFailures();
  refreshUnpairedBusySource();
  if (isStampingReceipts_ || isCheckingReceipts_ || isLoading_ || isSending_) return;
  if (relayState_.pairs().empty() && relayState_.pendingInitialTransfers().empty()) return;
  isStampingReceipts_ = true;
  spawn(receiptTickFlow(relayState_.pairs(),
                        codexAwaitsAppServer_ || sourceAwaitsAppServer() || !replyQuestionsAwaitingAppServer_.empty(),
                        lifetime_.token()));
}

Task<void> KelvoModel::receiptTickFlow(RelayPairs pairs, bool watchAppServer, LifeToken token) {
  if (!token) co_return;
  if (!receiptWatch_) receiptWatch_ = std::make_shared<ReceiptWatch>();
  std::optional<std::string> stamps = co_await background(receiptStamps, pairs, environment_, watchAppServer,
                                                          receiptWatch_, uptime(), startDestinations(relayState_));
  if (!token) co_return;
  isStampingReceipts_ = false;
  if (stamps) *stamps += replyRecheckEpoch(pairs, kept_.pairReadings);
  if (isCheckingReceipts_ || isLoading_ || isSending_) co_return;
  std::optional<ReceiptInputs> inputs;
  if (stamps) {
    inputs = currentReceiptInputs(std::move(*stamps));
    if (checkedReceiptInputs_ == inputs) co_return;
  }
  startReceiptCheck(false);
  if (inputs && isCheckingReceipts_) tickReceiptInputs_ = currentReceiptInputs(std::move(inputs->files));
}

KelvoModel::ReceiptInputs KelvoModel::currentReceiptInputs(std::string files) const {
  return {std::move(files), recordsRevision_, kept_.relayLoadGeneration, selectedPairID_, source_};
}

void KelvoModel::stopReceiptPolling() { receiptPollingTimer_.cancel(); }

// ---- one check ----

void KelvoModel::checkRelayReceipts() { startReceiptCheck(true); }

void KelvoModel::startReceiptCheck(bool whole) {
  sayWaitingReplyFailures();
  refreshUnpairedBusySource();
  if (isCheckingReceipts_ || isLoading_ || isSending_) return;
  if (relayState_.pairs().empty() && relayState_.pendingInitialTransfers().empty()) return;
  publish(isCheckingReceipts_, true);
  checkedReceiptInputs_.reset();
  tickReceiptInputs_.reset();
  spawn(receiptCheck(kept_.relayLoadGeneration, relayState_.pairs(), whole, lifetime_.token()));
}

// A check the timer started reads what its tick found changed; any other (after a send, a load,
// the user's "Check delivery") looks at every file first, and still reads only what changed.
Task<void> KelvoModel::receiptCheck(std::string generation, RelayPairs pairs, bool whole, LifeToken token) {
  if (!token) co_return;
  const CodexHistoryReader history = codexHistory();
  if (!receiptWatch_) receiptWatch_ = std::make_shared<ReceiptWatch>();
  PairReadings read = co_await background(readPairs, std::move(pairs), history, receiptWatch_, whole, uptime(),
                                          startDestinations(relayState_));
  if (!token) co_return;
  codexAwaitsAppServer_ = read.awaitsAppServer;
  Readings readings = std::move(read.readings);

  std::set<std::string> withoutDesktopID;
  for (const RelayPair& pair : relayState_.pairs()) {
    if (!pair.claude.desktopSessionID) withoutDesktopID.insert(pair.claude.sessionID);
  }
  std::vector<ConversationReference> desktopCatalog;
  if (!withoutDesktopID.empty()) {
    desktopCatalog = co_await background(scanForDesktopIDs, environment_, std::move(withoutDesktopID));
    if (!token) co_return;
  }

  std::map<std::string, ConversationReference> recipients;
  if (!relayState_.pendingInitialTransfers().empty()) {
    recipients = co_await background(findRecipients, relayState_, environment_, history, receiptWatch_);
    if (!token) co_return;
  }

  applyReceiptCheck(generation, readings, std::move(desktopCatalog), std::move(recipients));
  releaseInBackground(std::move(readings));
}

// The main step: one piece on the main thread, from the first copy of the records to their save.
void KelvoModel::applyReceiptCheck(const std::string& generation, const Readings& readings,
                                   std::vector<ConversationReference> desktopCatalog,
                                   std::map<std::string, ConversationReference> recipients) {
  RelayState working = relayState_;
  std::optional<RelayPair> pairToOpen;

  // Initial transfers that certainly arrived in a new conversation are bound to it.
  for (const RelayInitialTransfer& initial : working.pendingInitialTransfers()) {
    const auto recipient = recipients.find(initial.id);
    if (recipient == recipients.end()) continue;
    try {
      RelayState trial = working;
      const RelayPair pair = trial.bindInitial(initial.id, recipient->second);
      const Conversation reading = readReference(recipient->second, codexHistory());
      if (trial.reconcile(initial.id, reading)) {
        working = std::move(trial);
        if (selectedInitialID_ == initial.id) pairToOpen = pair;
      }
    } catch (const std::exception& error) {
      publish(status_, std::string(error.what()));
    }
  }

  // Only the readings that differ are copied in: a long transcript read again unchanged costs no
  // copy of itself, nor of the other readings.
  std::set<std::string> changedReadings;
  for (const auto& [key, reading] : readings) {
    const auto known = kept_.pairReadings.find(key);
    if (known != kept_.pairReadings.end() && known->second == reading) continue;
    kept_.pairReadings.insert_or_assign(key, reading);
    changedReadings.insert(key);
  }
  if (!changedReadings.empty()) changed();

  const bool bound = working.pendingInitialTransfers().size() < relayState_.pendingInitialTransfers().size();
  bool completed = false;
  try {
    completed = supplementClaudeDesktopReferences(working, desktopCatalog);
  } catch (const std::exception& error) {
    publish(status_, std::string(error.what()));
    publish(isCheckingReceipts_, false);
    return;
  }

  // What has arrived along each direction, worked out against what the destinations show now.
  const SettledDirections settled = settleDirections(working, readings);
  const bool received = settled.received;
  const bool followed = settled.setAside;

  if (bound || settled.changed || completed) {
    try {
      saveRelay(working);
    } catch (const RelayWriteRefused& refused) {
      // Found but not recorded: the window says the records cannot be saved, the card that the
      // transfer arrived, and the next check records it once the disk takes the file.
      std::set<std::string> waiting, arrived;
      for (const RelayTransfer& transfer : relayState_.pendingTransfers()) waiting.insert(transfer.id);
      for (const RelayTransfer& transfer : working.transfers()) {
        if (transfer.status == RelayTransfer::Status::received && waiting.contains(transfer.id)) {
          arrived.insert(transfer.id);
        }
      }
      if (arrived != arrivalsUnrecorded_) {
        arrivalsUnrecorded_ = std::move(arrived);
        changed();
      }
      storageOutcome(StoredFile::relay, refused.reason());
      publish(isCheckingReceipts_, false);
      return;
    } catch (const std::exception& error) {
      publish(status_, std::string(error.what()));
      publish(isCheckingReceipts_, false);
      return;
    }
    const std::optional<RelayPair> active = activePair();
    if ((bound || received || followed || settled.draftChanged) && active) showSettledDraft();
    if (completed && active) {
      publish(sourceReference_, std::optional(active->endpoint(source_)));
      publish(destinationConversation_, active->endpoint(other(source_)).title);
    }
  }

  if (pairToOpen) openPair(*pairToOpen, other(source_));

  // A reply Kelvo knows of and no watcher of this run follows (a transfer pasted by hand, a reply
  // that ran when Kelvo started) is followed to its end: each time its thread changed and reads
  // as no longer replying, and once an app-server answers when none could be asked, the thread's
  // history is asked how it ended, until it is known.
  if (!changedReadings.empty() || !replyQuestionsAwaitingAppServer_.empty()) {
    for (const RelayPair& pair : relayState_.pairs()) {
      const std::string key = readingKey(pair.codex);
      const auto reading = readings.find(key);
      const bool changedIdle = changedReadings.contains(key) && reading != readings.end() && !reading->second.isBusy;
      if (changedIdle || replyQuestionsAwaitingAppServer_.contains(pair.id)) askAboutCodexReply(pair);
    }
  }

  if (kept_.relayLoadGeneration == generation) {
    if (const std::optional<RelayPair> active = activePair()) {
      const auto reading = readings.find(readingKey(active->endpoint(source_)));
      if (reading != readings.end() && !(conversation_ && *conversation_ == reading->second)) {
        // Also a source whose load failed (no app-server was there to read it through): it reads now.
        if (!conversation_ && !isLoading_) forgetSourceReadFailure(active->endpoint(source_));
        publish(conversation_, std::optional(reading->second));
      }
    }
  }
  // The same files read again with the records as they are now would change nothing. The stamps
  // were taken before the reads, so a file that changed meanwhile differs at the next tick.
  if (tickReceiptInputs_ && !pairToOpen) checkedReceiptInputs_ = currentReceiptInputs(tickReceiptInputs_->files);
  tickReceiptInputs_.reset();
  publish(isCheckingReceipts_, false);
}

namespace {

// What settling a direction depends on in its own records: its transfers as they stand.
std::size_t transfersStamp(std::size_t stamp, const RelayTransfer& transfer) {
  const std::hash<std::string> hash;
  const auto mix = [&stamp](std::size_t value) { stamp ^= value + 0x9e3779b97f4a7c15ULL + (stamp << 6) + (stamp >> 2); };
  mix(hash(transfer.id));
  mix(static_cast<std::size_t>(transfer.status));
  mix(hash(transfer.receivedMessageID.value_or("")));
  mix(transfer.noteBack ? 1 + static_cast<std::size_t>(*transfer.noteBack) : 0);
  mix(transfer.arrivedByUser.value_or(false) ? 1 : 0);
  return stamp;
}

// What settling a direction depends on in the reading of its destination: what it shows, what it
// took back, and which branches may be shown.
std::size_t readingStamp(const Conversation& reading) {
  std::size_t stamp = reading.messages.size();
  const auto mix = [&stamp](std::size_t value) { stamp ^= value + 0x9e3779b97f4a7c15ULL + (stamp << 6) + (stamp >> 2); };
  if (!reading.messages.empty()) mix(reading.messages.back().id.hash());
  mix(reading.takenBack.size());
  if (!reading.takenBack.empty()) mix(reading.takenBack.back().id.hash());
  mix(reading.otherBranchMessages.size());
  if (!reading.otherBranchMessages.empty()) mix(reading.otherBranchMessages.back().id.hash());
  mix(reading.shownInSeveralTerminals ? 1 : 0);
  mix(reading.hasAmbiguousBranches ? 2 : 0);
  mix(std::hash<std::string>{}(reading.id));
  return stamp;
}

}  // namespace

KelvoModel::SettledDirections KelvoModel::settleDirections(RelayState& working, const Readings& readings) {
  SettledDirections out;
  std::vector<std::pair<std::string, Agent>> directions;
  std::map<std::string, std::size_t> stamps;  // by pair side key
  for (const RelayTransfer& transfer : working.transfers()) {
    const std::string key = pairSideKey(transfer.pairID, transfer.source);
    const auto [at, added] = stamps.try_emplace(key, 0);
    if (added) directions.emplace_back(transfer.pairID, transfer.source);
    at->second = transfersStamp(at->second, transfer);
  }
  std::map<std::string, std::size_t> settledNow;
  std::unordered_map<std::string_view, const RelayPair*> pairs;
  for (const RelayPair& pair : working.pairs()) pairs.emplace(pair.id, &pair);
  for (const auto& [pairID, source] : directions) {
    const auto pair = pairs.find(pairID);
    if (pair == pairs.end()) continue;
    const std::string destinationKey = readingKey(pair->second->endpoint(other(source)));
    const auto reading = readings.find(destinationKey);
    if (reading == readings.end()) continue;
    // Settled before against the same reading and the same transfers: nothing can have moved.
    const std::string sideKey = pairSideKey(pairID, source);
    std::size_t& stamp = stamps.at(sideKey);
    stamp ^= readingStamp(reading->second) * 31;
    const auto known = kept_.settledDirections.find(sideKey);
    if (known != kept_.settledDirections.end() && known->second == stamp) {
      settledNow.insert(*known);
      continue;
    }
    // The transfers of the direction that waited, with what the draft held before.
    std::vector<PendingTransfer> waited;
    for (const PendingTransfer& transfer : pendingTransfersOf(working)) {
      if (transfer.pairID == pairID && transfer.source == source) waited.push_back(transfer);
    }
    const RelayDraft before = working.draft(pairID, source);
    const bool nextBegun = before.nextTransfer.value_or(false);
    RelayState trial = working;
    RelayState::Settlement settlement;
    try {
      settlement = trial.settle(pairID, source, reading->second, &kept_.receiptMemo);
    } catch (const std::exception& error) {
      // A destination whose branches cannot be told apart changes nothing; it is said while a
      // transfer of the direction waits for it.
      if (!waited.empty()) publish(status_, std::string(error.what()));
      continue;
    }
    // A transfer whose destination no longer holds where it stood is not looked for; it is said.
    const bool waitingUnplaced = std::any_of(waited.begin(), waited.end(), [&](const PendingTransfer& transfer) {
      return std::find(settlement.unplaced.begin(), settlement.unplaced.end(), transfer.id) != settlement.unplaced.end();
    });
    if (waitingUnplaced) publish(status_, std::string(RelayError(RelayError::Case::missingCheckpoint).what()));
    if (!settlement.changed) {
      if (settlement.unplaced.empty()) settledNow.emplace(sideKey, stamp);
      continue;
    }
    // A transfer that waited and stands now used up the note it carried: an unlinked pair's draft
    // that still holds it (or nothing but its start) is emptied.
    const bool linked = trial.link(pairID).has_value();
    for (const PendingTransfer& transfer : waited) {
      if (std::find(settlement.received.begin(), settlement.received.end(), transfer.id) == settlement.received.end()) {
        continue;
      }
      const bool initialNext = std::any_of(working.initialTransfers().begin(), working.initialTransfers().end(),
                                           [&](const RelayInitialTransfer& initial) {
                                             return initial.id == transfer.id && initial.nextInstruction;
                                           });
      const RelayDraft draft = trial.draft(pairID, source);
      if (!nextBegun && !initialNext && !linked && sameOptional(draft.startMessageID, transfer.startMessageID) &&
          stillTheSentNote(draft.instruction, transfer.instruction)) {
        trial.setDraft(pairID, source, "", std::nullopt, false);
      }
    }
    working = std::move(trial);
    out.changed = true;
    out.received = out.received || !settlement.received.empty();
    out.setAside = out.setAside || !settlement.setAside.empty();
    out.draftChanged = out.draftChanged || settlement.draftChanged;
    // A transfer that stood and stands no more was taken back there.
    for (const std::string& id : settlement.setAside) {
      const auto transfer = std::find_if(working.transfers().begin(), working.transfers().end(),
                                         [&](const RelayTransfer& t) { return t.id == id; });
      if (transfer == working.transfers().end() || transfer->setAsideByUser == true) continue;
      publish(status_, std::string(other(source) == Agent::codex ? codexTakenBackStatusText : takenBackStatusText));
    }
    // Settled again at the next check, against its records as written now.
  }
  kept_.settledDirections = std::move(settledNow);
  return out;
}

void KelvoModel::showSettledDraft() {
  const std::optional<RelayPair> active = activePair();
  if (!active) return;
  const RelayDraft draft = relayState_.draft(active->id, source_);
  if (editingSavedTransfer()) {
    // A transfer of the direction waits: the field holds the next transfer's draft, when there is one.
    if (!draft.nextTransfer.value_or(false)) return;
    publish(instruction_, draft.instruction);
    publish(selectedStartMessageID_, draft.startMessageID);
    return;
  }
  publish(instruction_, draft.instruction);
  publish(selectedStartMessageID_, draft.startMessageID);
}

// ---- initial transfer recipients and desktop session ids ----

std::map<std::string, std::vector<ConversationReference>> initialReceiptCandidates(
    const RelayState& state, const std::vector<std::pair<ConversationReference, Conversation>>& readings) {
  std::map<std::string, std::vector<ConversationReference>> candidates;
  for (const RelayInitialTransfer& initial : state.pendingInitialTransfers()) {
    for (const auto& [reference, conversation] : readings) {
      if (reference.agent != initial.destinationAgent) continue;
      const auto& existing = initial.existingDestinationIDs;
      if (std::find(existing.begin(), existing.end(), reference.id()) != existing.end()) continue;
      try {
        RelayState trial = state;
        trial.bindInitial(initial.id, reference);
        if (trial.reconcile(initial.id, conversation)) candidates[initial.id].push_back(reference);
      } catch (const std::exception&) {
      }
    }
  }
  return candidates;
}

std::map<std::string, ConversationReference> uniqueInitialRecipients(
    const RelayState& state, const std::vector<std::pair<ConversationReference, Conversation>>& readings) {
  const auto candidates = initialReceiptCandidates(state, readings);
  std::map<std::string, ConversationReference> recipients;
  for (const auto& [id, references] : candidates) {
    if (references.size() != 1) continue;
    const std::string key = readingKey(references.front());
    const auto claims = std::count_if(candidates.begin(), candidates.end(), [&](const auto& entry) {
      return std::any_of(entry.second.begin(), entry.second.end(),
                         [&](const ConversationReference& r) { return readingKey(r) == key; });
    });
    if (claims == 1) recipients.emplace(id, references.front());
  }
  return recipients;
}

bool supplementClaudeDesktopReferences(RelayState& state, const std::vector<ConversationReference>& references) {
  // Without a desktop session file there is nothing to match (the usual case): the pairs are not
  // walked at all.
  if (references.empty()) return false;
  bool changed = false;
  const RelayPairs pairs = state.pairs();
  for (const RelayPair& pair : pairs) {
    if (pair.claude.desktopSessionID) continue;
    const std::string key = readingKey(pair.claude);
    const ConversationReference* match = nullptr;
    std::size_t matches = 0;
    for (const ConversationReference& reference : references) {
      if (readingKey(reference) == key) {
        match = &reference;
        ++matches;
      }
    }
    if (matches != 1 || !isDesktopSessionID(match->desktopSessionID)) continue;
    const std::string& desktopID = *match->desktopSessionID;
    const bool claimedInCatalog =
        std::any_of(references.begin(), references.end(), [&](const ConversationReference& r) {
          return r.agent == Agent::claude && r.desktopSessionID == desktopID && readingKey(r) != key;
        });
    if (claimedInCatalog) continue;
    const bool claimedByPair = std::any_of(state.pairs().begin(), state.pairs().end(), [&](const RelayPair& p) {
      return p.claude.desktopSessionID == desktopID && readingKey(p.claude) != key;
    });
    if (claimedByPair) continue;
    state.updateReferences(pair.id, pair.codex, *match);
    changed = true;
  }
  return changed;
}

}  // namespace kelvo
