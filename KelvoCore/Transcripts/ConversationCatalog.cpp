#include "KelvoCore/Transcripts/ConversationCatalog.h"

#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cstdlib>
#include <cstring>
#include <map>
#include <set>
#include <memory>
#include <optional>
#include <string_view>
#include <tuple>
#include <unordered_map>
#include <unordered_set>

#include <simdjson.h>

#include "KelvoCore/Support/Digest.h"
#include "KelvoCore/Support/FileAccess.h"
#include "KelvoCore/Support/Path.h"
#include "KelvoCore/Support/Text.h"
#include "KelvoCore/Support/ToolJson.h"

extern char** environ;

namespace kelvo {

EnvironmentVariables processEnvironment() {
  EnvironmentVariables variables;
  for (char** entry = environ; entry != nullptr && *entry != nullptr; ++entry) {
    const std::string_view text = *entry;
    const auto equals = text.find('=');
    if (equals == std::string_view::npos || equals == 0) continue;
    variables.emplace(std::string(text.substr(0, equals)), std::string(text.substr(equals + 1)));
  }
  return variables;
}

std::string homeFolder(const EnvironmentVariables& environment) {
  if (const auto it = environment.find("HOME");
      it != environment.end() && !it->second.empty() && it->second.front() == '/') {
    return it->second;
  }
  struct passwd entry {};
  struct passwd* result = nullptr;
  std::vector<char> buffer(16384);
  if (::getpwuid_r(::getuid(), &entry, buffer.data(), buffer.size(), &result) == 0 && result != nullptr &&
      result->pw_dir != nullptr) {
    return result->pw_dir;
  }
  return "/";
}

namespace {
std::string catalogErrorText(ConversationCatalogError::Kind kind) {
  using Kind = ConversationCatalogError::Kind;
  switch (kind) {
    case Kind::notFound:
      return "No transcript was found for the specified conversation ID.";
    case Kind::ambiguous:
      return "Multiple transcripts have the same conversation ID. Choose the file to use.";
    case Kind::invalidMetadata:
      return "Couldn't verify the conversation ID from transcript metadata.";
  }
  return "";
}
}  // namespace

ConversationCatalogError::ConversationCatalogError(Kind kind) : UserTextError(catalogErrorText(kind)), kind_(kind) {}

namespace ConversationCatalog {
namespace {

// An absolute, standardized path: a relative one is taken from the working folder.
std::string absolutePath(std::string_view path) {
  if (!path.empty() && path.front() == '/') return path::standardize(path);
  std::string cwd = "/";
  if (char* current = ::getcwd(nullptr, 0)) {
    cwd = current;
    std::free(current);
  }
  return path::standardize(path.empty() ? cwd : path::appending(cwd, path));
}

std::string parentFolder(const std::string& standardized) {
  const auto slash = standardized.find_last_of('/');
  if (slash == std::string::npos || slash == 0) return "/";
  return standardized.substr(0, slash);
}

std::string_view extensionOf(std::string_view name) {
  const auto dot = name.find_last_of('.');
  if (dot == std::string_view::npos || dot == 0) return {};
  return name.substr(dot + 1);
}

bool hasComponent(std::string_view path, std::string_view component) {
  std::size_t start = 0;
  while (start <= path.size()) {
    const std::size_t end = std::min(path.find('/', start), path.size());
    if (path.substr(start, end - start) == component) return true;
    start = end + 1;
  }
  return false;
}

std::optional<std::string_view> variable(const EnvironmentVariables& environment, std::string_view name) {
  const auto it = environment.find(name);
  if (it == environment.end()) return std::nullopt;
  return std::string_view(it->second);
}

// Whether a Codex transcript named `name` is, by its name, a revision of the thread `sessionID`:
// the tool names a thread's first file after the thread ("…-<thread id>.jsonl") and every later
// one after the thread and the revision ("…-<thread id>_<revision id>.jsonl").
bool namedAsRevision(std::string_view name, std::string_view sessionID) {
  if (extensionOf(name) != "jsonl" || sessionID.empty()) return false;
  const std::string_view stem = name.substr(0, name.size() - 6);
  if (stem.size() < sessionID.size() + 37) return false;
  const std::string_view revision = stem.substr(stem.size() - 36);
  const std::string_view thread = stem.substr(stem.size() - 37 - sessionID.size(), sessionID.size());
  return stem[stem.size() - 37] == '_' && thread == sessionID && digest::isUUID(revision);
}

std::optional<std::string> stringMember(const simdjson::dom::object& object, std::string_view key) {
  std::string_view value;
  if (object.at_key(key).get_string().get(value) != simdjson::SUCCESS) return std::nullopt;
  return std::string(value);
}

// Calls `piece` with every non-empty line of `text` (split at line feeds) that parses as a JSON
// object, until it returns true; answers whether it did. `text` must be followed by
// SIMDJSON_PADDING readable bytes.
// `decidedAt`, when given, gets where the deciding line ends (its line feed, or `size`).
template <typename Visit>
bool forEachObjectLine(simdjson::dom::parser& parser, const char* text, std::size_t size, Visit&& piece,
                       std::size_t* decidedAt = nullptr) {
  std::size_t start = 0;
  while (start < size) {
    const void* found = std::memchr(text + start, '\n', size - start);
    const std::size_t end = found ? static_cast<std::size_t>(static_cast<const char*>(found) - text) : size;
    if (end > start) {
      simdjson::dom::element root;
      simdjson::dom::object object;
      if (json::parseAsWritten(parser, text + start, end - start, root) == simdjson::SUCCESS &&
          root.get_object().get(object) == simdjson::SUCCESS && piece(object)) {
        if (decidedAt) *decidedAt = end;
        return true;
      }
    }
    start = end + 1;
  }
  return false;
}

// What a Codex transcript's session record says about the thread besides its id: a subagent's
// thread (its "source" names a "subagent"), and a revision of the thread: one that starts from an
// earlier history ("history_base", as the tool writes after rewinding a thread to a later prompt),
// or one named as a revision whose record has no history to start from (the tool begins the
// thread anew so when its first prompt is edited: `startsAnew`).
struct CodexThreadKind {
  bool subagent = false;
  bool revision = false;
  bool startsAnew = false;
  // The bytes from the start of the file through the line feed that ends the deciding line: while
  // they stay as they are, so does everything above. Zero when that line had no line feed yet.
  std::size_t decidedThrough = 0;
  std::array<std::uint8_t, 32> decidingDigest{};
};

// Of two revisions of one Codex thread, whether `candidate` is the one the tool writes to now
// rather than `other`: the one changed last, then the greater path. The list and the following
// of saved references both go by it, so they name the same file.
bool isNewerRevision(const ConversationReference& candidate, const ConversationReference& other) {
  return std::tie(candidate.modifiedAt, candidate.transcriptPath) > std::tie(other.modifiedAt, other.transcriptPath);
}

// Reads transcripts' metadata, keeping one parser and one read buffer for a whole scan.
class MetadataReader {
 public:
  MetadataReader() : buffer_(new char[metadataReadLimit + simdjson::SIMDJSON_PADDING]) {}

  ConversationReference read(int directory, const std::string& name, const std::string& path, Agent agent,
                             CodexThreadKind* kind = nullptr) {
    files::RegularFile file = files::openRegularFile(directory, name, path);
    std::optional<std::string> sessionID;
    std::optional<std::string> cwd;
    std::optional<std::string> title;
    auto decide = [&](const simdjson::dom::object& object) {
      if (agent == Agent::claude) {
        bool sidechain = false;
        if (object.at_key("isSidechain").get_bool().get(sidechain) == simdjson::SUCCESS && sidechain) {
          return false;
        }
        // The first piece with a session id gives it; the search for the working folder goes on,
        // since current transcripts begin with pieces (a custom title, queue operations) that
        // carry the id but no folder. The first piece with a folder ends it.
        auto id = stringMember(object, "sessionId");
        if (!id) return false;  // missing, or not a string
        if (!sessionID) sessionID = std::move(id);
        if (!title) title = stringMember(object, "customTitle");
        cwd = stringMember(object, "cwd");
        return cwd.has_value();
      } else {
        std::string_view type;
        simdjson::dom::object payload;
        if (object.at_key("type").get_string().get(type) != simdjson::SUCCESS || type != "session_meta" ||
            object.at_key("payload").get_object().get(payload) != simdjson::SUCCESS) {
          return false;
        }
        sessionID = stringMember(payload, "id");
        cwd = stringMember(payload, "cwd");
        title = stringMember(payload, "title");
        if (kind) {
          simdjson::dom::object source;
          simdjson::dom::element value;
          kind->subagent = payload.at_key("source").get_object().get(source) == simdjson::SUCCESS &&
                           source.at_key("subagent").get(value) == simdjson::SUCCESS && !value.is_null();
          kind->revision = payload.at_key("history_base").get(value) == simdjson::SUCCESS && !value.is_null();
        }
      }
      return true;
    };

    // The deciding line is nearly always at the very start: read in growing chunks, up to the
    // limit, and look at each complete line as soon as it is in.
    char* buffer = buffer_.get();
    std::size_t filled = 0;
    std::size_t examined = 0;
    std::size_t chunk = 16'384;
    bool decided = false;
    bool atEnd = false;
    while (!decided && !atEnd) {
      const std::size_t wanted = std::min(chunk, metadataReadLimit - filled);
      const std::size_t got = files::readUpTo(file.descriptor.get(), buffer + filled, wanted, path);
      filled += got;
      chunk *= 2;
      atEnd = got < wanted || filled == metadataReadLimit;
      std::size_t complete = filled;  // at the end, the last piece needs no line feed
      if (!atEnd) {
        while (complete > examined && buffer[complete - 1] != '\n') --complete;
      }
      std::memset(buffer + filled, 0, simdjson::SIMDJSON_PADDING);
      std::size_t decidedAt = 0;
      decided = forEachObjectLine(parser_, buffer + examined, complete - examined, decide, &decidedAt);
      if (decided && kind) {
        decidedAt += examined;
        kind->decidedThrough = decidedAt < filled && buffer[decidedAt] == '\n' ? decidedAt + 1 : 0;
        if (kind->decidedThrough != 0) {
          kind->decidingDigest = digest::sha256(std::string_view(buffer, kind->decidedThrough));
        }
      }
      examined = complete;
    }
    if (!sessionID || sessionID->empty()) throw ConversationCatalogError::invalidMetadata();
    if (kind && agent == Agent::codex && !kind->revision && namedAsRevision(path::lastComponent(path), *sessionID)) {
      kind->revision = kind->startsAnew = true;
    }

    ConversationReference reference;
    reference.agent = agent;
    reference.sessionID = *sessionID;
    if (title) {
      reference.title = *title;
    } else if (cwd) {
      reference.title = path::lastComponent(*cwd) + " \u00B7 " + shortID(*sessionID);
    } else {
      reference.title = *sessionID;
    }
    reference.transcriptPath = path;
    reference.workingDirectory = cwd;
    // Kept at the precision of the stored form (seconds as a double), so that a reference read
    // back from a record file equals a fresh one.
    reference.modifiedAt = json::dateFromSecondsSinceReferenceDate(json::secondsSinceReferenceDate(file.modified));
    return reference;
  }

 private:
  simdjson::dom::parser parser_;
  std::unique_ptr<char[]> buffer_;
};

struct DesktopMatches {
  std::unordered_map<std::string, std::vector<const DesktopMetadata*>> byCLI;

  const DesktopMetadata* match(const std::string& sessionID) const {
    const auto it = byCLI.find(sessionID);
    if (it == byCLI.end() || it->second.size() != 1) return nullptr;
    return it->second.front();
  }
};

// Whether a walk's item is a transcript of `agent`: only regular files (a FIFO or device named
// like a transcript must not block the scan), and no Claude Code subagent's.
bool isTranscriptItem(const std::string& path, std::string_view name, bool isRegularFile, Agent agent) {
  return isRegularFile && extensionOf(name) == "jsonl" && !(agent == Agent::claude && hasComponent(path, "subagents"));
}

// The references of a list as they are gathered: a transcript's reference as read is named by the
// Codex home's titles and the desktop sessions, and a rewound Codex thread is told by its revisions.
struct Gathered {
  std::vector<ConversationReference> references;
  // Codex threads that have a revision among the files, and where their newest revision is: each
  // keeps only that one.
  std::unordered_map<std::string, std::size_t> newestRevision;

  void add(ConversationReference reference, const CodexThreadKind& kind, Agent agent,
           const std::unordered_map<std::string, std::string>& titles, const DesktopMatches& matches) {
    // A subagent's thread belongs to the conversation that started it: not one of its own.
    if (kind.subagent) return;
    const DesktopMetadata* match = agent == Agent::claude ? matches.match(reference.sessionID) : nullptr;
    if (const auto title = titles.find(reference.sessionID); title != titles.end()) {
      reference.title = title->second;
    } else if (match && match->title) {
      reference.title = *match->title;
    }
    if (match) {
      if (match->cwd) reference.workingDirectory = match->cwd;
      reference.desktopSessionID = match->desktopID;
    }
    if (kind.revision) {
      const auto [known, added] = newestRevision.try_emplace(reference.sessionID, references.size());
      if (!added && isNewerRevision(reference, references[known->second])) known->second = references.size();
    }
    references.push_back(std::move(reference));
  }

  // The list, newest first (equal times by path).
  std::vector<ConversationReference> finished() {
    // A rewound Codex thread leaves its earlier files behind; the thread is the revision written
    // last (the tool writes only to its current one), so the others are not listed.
    if (!newestRevision.empty()) {
      std::size_t index = 0;
      std::erase_if(references, [&](const ConversationReference& reference) {
        const std::size_t at = index++;
        if (reference.agent != Agent::codex) return false;
        const auto newest = newestRevision.find(reference.sessionID);
        return newest != newestRevision.end() && newest->second != at;
      });
    }
    // Paths are unique, so the order is total and needs no stable sort (whose buffer would take
    // half the list again).
    std::sort(references.begin(), references.end(), [](const ConversationReference& a, const ConversationReference& b) {
      if (a.modifiedAt != b.modifiedAt) return a.modifiedAt > b.modifiedAt;
      return a.transcriptPath < b.transcriptPath;
    });
    // Kept for as long as the catalog is shown: without much room beyond what it holds (files
    // left out, or more found than counted).
    if (references.capacity() - references.size() > references.size() / 16) references.shrink_to_fit();
    return std::move(references);
  }
};

// Whether one of `rootPaths` lies within another: a file may then be met twice.
bool overlappingRoots(const std::vector<std::string>& rootPaths) {
  return std::any_of(rootPaths.begin(), rootPaths.end(), [&](const std::string& outer) {
    return std::count_if(rootPaths.begin(), rootPaths.end(), [&](const std::string& inner) {
             return inner.starts_with(outer) &&
                    (inner.size() == outer.size() || outer.back() == '/' || inner[outer.size()] == '/');
           }) > 1;
  });
}

}  // namespace

std::string codexHome(std::string_view home, const EnvironmentVariables& environment) {
  if (const auto value = variable(environment, "CODEX_HOME")) return absolutePath(*value);
  return absolutePath(path::appending(home, ".codex"));
}

std::vector<ConversationRoot> defaultRoots(std::string_view home, const EnvironmentVariables& environment) {
  const auto claudeConfig = variable(environment, "CLAUDE_CONFIG_DIR");
  const std::string claudeHome = absolutePath(claudeConfig ? *claudeConfig : path::appending(home, ".claude"));
  return {
      {Agent::codex, path::appending(codexHome(home, environment), "sessions")},
      {Agent::claude, path::appending(claudeHome, "projects")},
  };
}

std::string defaultClaudeDesktopRoot(std::string_view home, const EnvironmentVariables& environment) {
  // The XDG rule: an unset, empty or relative XDG_CONFIG_HOME means ".config" in the home folder.
  const auto configured = variable(environment, "XDG_CONFIG_HOME");
  const std::string config = configured && !configured->empty() && configured->front() == '/'
                                 ? std::string(*configured)
                                 : path::appending(home, ".config");
  return absolutePath(path::appending(path::appending(config, "Claude"), "claude-code-sessions"));
}

std::vector<ConversationReference> list(std::string_view home, const EnvironmentVariables& environment) {
  return discover(defaultRoots(home, environment), defaultClaudeDesktopRoot(home, environment));
}

std::unordered_map<std::string, std::string> codexTitles(const std::string& indexPath) {
  std::unordered_map<std::string, std::string> titles;
  std::string text;
  try {
    text = files::readRegularFile(indexPath, sessionIndexLimit);
  } catch (const std::exception&) {
    return titles;
  }
  const std::size_t size = text.size();
  text.append(simdjson::SIMDJSON_PADDING, '\0');
  simdjson::dom::parser parser;
  forEachObjectLine(parser, text.data(), size, [&](const simdjson::dom::object& object) {
    const auto id = stringMember(object, "id");
    auto name = stringMember(object, "thread_name");
    if (id && !id->empty() && name && !text::trimmed(*name).empty()) {
      titles.insert_or_assign(*id, std::move(*name));
    }
    return false;
  });
  return titles;
}

std::unordered_map<std::string, std::string> codexThreadTitles(std::string_view home,
                                                               const EnvironmentVariables& environment) {
  return codexTitles(path::appending(codexHome(home, environment), "session_index.jsonl"));
}

std::vector<DesktopMetadata> desktopMetadata(const std::optional<std::string>& root) {
  std::vector<DesktopMetadata> records;
  if (!root) return records;
  simdjson::dom::parser parser;
  files::walkVisible(absolutePath(*root), [&](const files::TreeItem& item) {
    if (!item.isRegularFile || extensionOf(item.name) != "json" || !item.name.starts_with("local_")) {
      return;
    }
    try {
      files::RegularFile file = files::openRegularFile(item.directory, std::string(item.name), item.path);
      if (file.size > desktopFileLimit) return;
      simdjson::padded_string data(static_cast<std::size_t>(file.size));
      const std::size_t size = files::readUpTo(file.descriptor.get(), data.data(), file.size, item.path);
      simdjson::dom::element root;
      simdjson::dom::object object;
      if (json::parseAsWritten(parser, data.data(), size, root) != simdjson::SUCCESS ||
          root.get_object().get(object) != simdjson::SUCCESS) {
        return;
      }
      auto cliID = stringMember(object, "cliSessionId");
      auto desktopID = stringMember(object, "sessionId");
      if (!cliID || cliID->empty() || !desktopID || !desktopID->starts_with("local_")) return;
      records.push_back(
          {std::move(*cliID), std::move(*desktopID), stringMember(object, "title"), stringMember(object, "cwd")});
    } catch (const std::exception&) {
      // Unreadable: not listed.
    }
  });
  return records;
}

std::vector<ConversationReference> discover(const std::vector<ConversationRoot>& roots,
                                            const std::optional<std::string>& claudeDesktopRoot,
                                            std::vector<std::string>* folders) {
  const std::vector<DesktopMetadata> desktop = desktopMetadata(claudeDesktopRoot);
  DesktopMatches matches;
  for (const auto& record : desktop) matches.byCLI[record.cliID].push_back(&record);

  std::vector<std::string> rootPaths;
  for (const auto& root : roots) rootPaths.push_back(absolutePath(root.path));
  // Counted first, so that the list is made once at its size: grown by doubling, it would leave
  // up to twice its size behind in freed copies.
  std::size_t expected = 0;
  for (std::size_t r = 0; r < roots.size(); ++r) {
    if (folders) folders->push_back(rootPaths[r]);
    files::walkVisible(rootPaths[r], [&](const files::TreeItem& item) {
      if (folders && item.isDirectory) folders->push_back(item.path);
      if (isTranscriptItem(item.path, item.name, item.isRegularFile, roots[r].agent)) ++expected;
    });
  }
  Gathered gathered;
  gathered.references.reserve(expected);

  // A file is met twice only when one root lies within another; it is then listed once, as the
  // first root met it.
  const bool overlapping = overlappingRoots(rootPaths);
  std::unordered_set<std::string> seen;
  MetadataReader reader;
  for (std::size_t r = 0; r < roots.size(); ++r) {
    const Agent agent = roots[r].agent;
    std::unordered_map<std::string, std::string> titles;
    if (agent == Agent::codex) {
      titles = codexTitles(path::appending(parentFolder(rootPaths[r]), "session_index.jsonl"));
    }
    files::walkVisible(rootPaths[r], [&](const files::TreeItem& item) {
      if (!isTranscriptItem(item.path, item.name, item.isRegularFile, agent)) return;
      if (overlapping && !seen.insert(item.path).second) return;
      ConversationReference reference;
      CodexThreadKind kind;
      try {
        reference = reader.read(item.directory, std::string(item.name), item.path, agent, &kind);
      } catch (const std::exception&) {
        return;
      }
      gathered.add(std::move(reference), kind, agent, titles, matches);
    });
  }
  return gathered.finished();
}

namespace {

files::FileStamp stampFrom(const struct stat& info) {
  const auto nanoseconds = [](const timespec& time) {
    return static_cast<std::int64_t>(time.tv_sec) * 1'000'000'000 + static_cast<std::int64_t>(time.tv_nsec);
  };
  return {true,
          static_cast<std::uint64_t>(info.st_dev),
          static_cast<std::uint64_t>(info.st_ino),
          static_cast<std::uint64_t>(info.st_size),
          nanoseconds(info.st_mtim),
          nanoseconds(info.st_ctim)};
}

}  // namespace

struct Listing::State {
  // A transcript as last looked at, and what its metadata read then.
  struct File {
    files::FileStamp stamp;                          // `exists` false: to be looked at again
    std::optional<ConversationReference> reference;  // nothing: no metadata could be read
    CodexThreadKind kind;
  };
  struct Folder {
    std::set<std::string> subfolders;   // by path
    std::set<std::string> transcripts;  // by path
    // Entries named as transcripts that are symbolic links, also dangling ones, by path: what they
    // lead to changes in another folder, which the folder of the link never tells.
    std::set<std::string> links;
  };
  // One root's tree: its folders (the root always among them) and its transcripts.
  struct Tree {
    Agent agent = Agent::codex;
    std::string path;
    std::map<std::string, Folder> folders;
    std::unordered_map<std::string, File> files;
    // Where each such link leads (the final target's path), and by the target's folder the links
    // that lead into it: those folders are watched too.
    std::unordered_map<std::string, std::string> linkTargets;
    std::map<std::string, std::set<std::string>> linksInto;
  };
  // A Codex home's thread titles, as read at the index's stamp.
  struct Titles {
    files::FileStamp stamp;
    std::unordered_map<std::string, std::string> byID;
  };

  std::vector<Tree> trees;
  std::optional<std::string> desktopRoot;
  std::map<std::string, Titles> titles;  // by index path
  bool looked = false;
  MetadataReader reader;
  Counts counts;

  // The transcript `name` of the folder open as `directory` (-1: `name` is its path), read again
  // only when its stamp changed. Stamped before the read: a change made meanwhile is told by the
  // watch, and its stamp differs at the next look.
  void lookAtFile(Tree& tree, int directory, const std::string& name, const std::string& path) {
    File& file = tree.files[path];
    struct stat info {};
    if (::fstatat(directory < 0 ? AT_FDCWD : directory, name.c_str(), &info, 0) != 0) {
      file = File{};
      return;
    }
    const files::FileStamp stamp = stampFrom(info);
    if (file.stamp == stamp) return;
    file = File{stamp, std::nullopt, {}};
    ++counts.metadataReads;
    try {
      file.reference = reader.read(directory, name, path, tree.agent, &file.kind);
    } catch (const std::exception&) {
      // Not listed while it stays as it is.
    }
  }

  // Where the link `link` leads now, looked up as the system follows it.
  static void follow(Tree& tree, const std::string& link) {
    unfollow(tree, link);
    std::string target;
    try {
      target = files::followingLinks(link);
    } catch (const std::exception&) {
      return;  // a loop leads nowhere: nothing to watch
    }
    const auto slash = target.find_last_of('/');
    if (slash == std::string::npos) return;
    tree.linksInto[slash == 0 ? std::string("/") : target.substr(0, slash)].insert(link);
    tree.linkTargets.emplace(link, std::move(target));
  }

  static void unfollow(Tree& tree, const std::string& link) {
    const auto known = tree.linkTargets.find(link);
    if (known == tree.linkTargets.end()) return;
    const auto slash = known->second.find_last_of('/');
    const std::string folder = slash == 0 ? std::string("/") : known->second.substr(0, slash);
    if (const auto into = tree.linksInto.find(folder); into != tree.linksInto.end()) {
      into->second.erase(link);
      if (into->second.empty()) tree.linksInto.erase(into);
    }
    tree.linkTargets.erase(known);
  }

  // Forgets `folder` and everything below it.
  void forget(Tree& tree, const std::string& folder) {
    const auto found = tree.folders.find(folder);
    if (found == tree.folders.end()) return;
    const Folder gone = std::move(found->second);
    tree.folders.erase(found);
    for (const std::string& file : gone.transcripts) tree.files.erase(file);
    for (const std::string& link : gone.links) unfollow(tree, link);
    for (const std::string& below : gone.subfolders) forget(tree, below);
  }

  // Lists `folder` again: its transcripts looked at, the folders that came in it walked whole,
  // those that went forgotten. Folders that stayed keep what they hold (their own changes are
  // told of them). Each folder listed goes to `listed`.
  void list(Tree& tree, const std::string& folder, std::set<std::string>& listed) {
    Folder now;
    const bool opened = files::listVisible(folder, folder == tree.path, [&](const files::TreeItem& item) {
      if (item.isDirectory) {
        now.subfolders.insert(item.path);
        return;
      }
      if (item.isLink && isTranscriptItem(item.path, item.name, true, tree.agent)) now.links.insert(item.path);
      if (isTranscriptItem(item.path, item.name, item.isRegularFile, tree.agent)) {
        now.transcripts.insert(item.path);
        lookAtFile(tree, item.directory, std::string(item.name), item.path);
      }
    });
    if (opened) ++counts.foldersListed;
    listed.insert(folder);
    Folder& known = tree.folders[folder];
    for (const std::string& file : known.transcripts) {
      if (!now.transcripts.contains(file)) tree.files.erase(file);
    }
    for (const std::string& below : known.subfolders) {
      if (!now.subfolders.contains(below)) forget(tree, below);
    }
    for (const std::string& link : known.links) {
      if (!now.links.contains(link)) unfollow(tree, link);
    }
    for (const std::string& link : now.links) follow(tree, link);
    std::vector<std::string> came;
    for (const std::string& below : now.subfolders) {
      if (!tree.folders.contains(below)) came.push_back(below);
    }
    known = std::move(now);
    for (const std::string& below : came) list(tree, below, listed);
  }

  // The entry `entry` of a folder of the tree, as it is now; nothing for an entry of a folder
  // listed in this look, or of none of the tree.
  void lookAtEntry(Tree& tree, const std::string& entry, std::set<std::string>& listed) {
    const auto slash = entry.find_last_of('/');
    if (slash == std::string::npos) return;
    const std::string folder = slash == 0 ? std::string("/") : entry.substr(0, slash);
    const std::string_view name = std::string_view(entry).substr(slash + 1);
    if (name.empty() || name.front() == '.' || listed.contains(folder)) return;
    const auto found = tree.folders.find(folder);
    if (found == tree.folders.end()) return;
    Folder& known = found->second;
    // As a walk tells them apart: a real folder (never a link to one), a regular file or a link
    // to one.
    struct stat info {};
    bool isDirectory = false;
    bool isRegular = false;
    bool isLink = false;
    if (::lstat(entry.c_str(), &info) == 0) {
      isDirectory = S_ISDIR(info.st_mode);
      isRegular = S_ISREG(info.st_mode);
      isLink = S_ISLNK(info.st_mode);
      if (isLink && ::stat(entry.c_str(), &info) == 0) isRegular = S_ISREG(info.st_mode);
    }
    if (isLink && !isDirectory && isTranscriptItem(entry, name, true, tree.agent)) {
      known.links.insert(entry);
      follow(tree, entry);
    } else if (known.links.erase(entry) > 0) {
      unfollow(tree, entry);
    }
    if (isDirectory) {
      if (known.transcripts.erase(entry) > 0) tree.files.erase(entry);
      // One known already is told of on its own.
      if (known.subfolders.insert(entry).second) list(tree, entry, listed);
      return;
    }
    if (known.subfolders.erase(entry) > 0) forget(tree, entry);
    if (isTranscriptItem(entry, name, isRegular, tree.agent)) {
      known.transcripts.insert(entry);
      lookAtFile(tree, -1, entry, entry);
    } else if (known.transcripts.erase(entry) > 0) {
      tree.files.erase(entry);
    }
  }

  void lookAtEverything() {
    looked = true;
    for (Tree& tree : trees) {
      tree.folders.clear();
      tree.linkTargets.clear();
      tree.linksInto.clear();
      std::set<std::string> listed;
      list(tree, tree.path, listed);
      // What is no longer below the root is let go; what is keeps its reading.
      std::unordered_set<std::string_view> present;
      for (const auto& [path, folder] : tree.folders)
        present.insert(folder.transcripts.begin(), folder.transcripts.end());
      std::erase_if(tree.files, [&](const auto& entry) { return !present.contains(entry.first); });
    }
  }

  const std::unordered_map<std::string, std::string>& titlesOf(const std::string& indexPath) {
    Titles& known = titles[indexPath];
    files::FileStamp stamp;
    try {
      stamp = files::stampOf(indexPath);
    } catch (const std::exception&) {
      known = Titles{};
      known.byID = codexTitles(indexPath);  // read again at every look, as it could not be stamped
      return known.byID;
    }
    if (!stamp.exists) {
      known = Titles{};
    } else if (!(known.stamp == stamp)) {
      known = Titles{stamp, codexTitles(indexPath)};
    }
    return known.byID;
  }
};

Listing::Listing(std::vector<ConversationRoot> roots, std::optional<std::string> claudeDesktopRoot)
    : state_(std::make_unique<State>()) {
  for (const ConversationRoot& root : roots) {
    State::Tree tree;
    tree.agent = root.agent;
    tree.path = absolutePath(root.path);
    state_->trees.push_back(std::move(tree));
  }
  state_->desktopRoot = std::move(claudeDesktopRoot);
}

Listing::~Listing() = default;

void Listing::lookAtEverything() { state_->lookAtEverything(); }

void Listing::look(const files::FolderWatch::Changes& changes) {
  State& state = *state_;
  if (!state.looked || changes.everything) {
    state.lookAtEverything();
    return;
  }
  for (State::Tree& tree : state.trees) {
    // Folders before what they hold (a folder's path sorts before the paths below it), and each
    // folder once.
    std::set<std::string> listed;
    for (const std::string& folder : changes.folders) {
      if (!listed.contains(folder) && tree.folders.contains(folder)) state.list(tree, folder, listed);
    }
    for (const std::string& entry : changes.entries) state.lookAtEntry(tree, entry, listed);
    // A link whose target changed (grew, came or went) is looked at as its own entry.
    std::vector<std::string> links;
    for (const auto& [folder, into] : tree.linksInto) {
      if (!changes.touchesFolder(folder)) continue;
      for (const std::string& link : into) {
        if (changes.touches(folder, tree.linkTargets.at(link))) links.push_back(link);
      }
    }
    for (const std::string& link : links) state.lookAtEntry(tree, link, listed);
  }
}

std::vector<ConversationReference> Listing::references(const Wanted& wanted) {
  State& state = *state_;
  if (!state.looked) state.lookAtEverything();
  std::vector<DesktopMetadata> desktop;
  if (std::any_of(state.trees.begin(), state.trees.end(),
                  [](const State::Tree& tree) { return tree.agent == Agent::claude; })) {
    desktop = desktopMetadata(state.desktopRoot);
  }
  DesktopMatches matches;
  for (const auto& record : desktop) matches.byCLI[record.cliID].push_back(&record);
  std::vector<std::string> rootPaths;
  std::size_t expected = 0;
  for (const State::Tree& tree : state.trees) {
    rootPaths.push_back(tree.path);
    expected += tree.files.size();
  }
  const bool overlapping = overlappingRoots(rootPaths);
  std::unordered_set<std::string_view> seen;
  const std::unordered_map<std::string, std::string> noTitles;
  Gathered gathered;
  gathered.references.reserve(expected);
  for (const State::Tree& tree : state.trees) {
    const auto& titles = tree.agent == Agent::codex
                             ? state.titlesOf(path::appending(parentFolder(tree.path), "session_index.jsonl"))
                             : noTitles;
    for (const auto& [path, file] : tree.files) {
      if (overlapping && !seen.insert(path).second) continue;
      // Every file of a Codex thread has its session id: a thread is left out whole, or kept whole.
      if (!file.reference || (wanted && !wanted(tree.agent, file.reference->sessionID))) continue;
      gathered.add(*file.reference, file.kind, tree.agent, titles, matches);
    }
  }
  return gathered.finished();
}

std::vector<std::string> Listing::folders() const {
  std::vector<std::string> all;
  std::set<std::string> targets;
  for (const State::Tree& tree : state_->trees) {
    for (const auto& entry : tree.folders) all.push_back(entry.first);
    for (const auto& entry : tree.linksInto) {
      if (!tree.folders.contains(entry.first)) targets.insert(entry.first);
    }
  }
  all.insert(all.end(), targets.begin(), targets.end());
  return all;
}

Listing::Counts Listing::counts() const { return state_->counts; }

ConversationReference reference(std::string_view path, Agent agent) {
  const std::string standardized = absolutePath(path);
  MetadataReader reader;
  ConversationReference result = reader.read(-1, standardized, standardized, agent);
  if (agent != Agent::codex) return result;
  for (std::string folder = parentFolder(standardized); folder != "/"; folder = parentFolder(folder)) {
    const std::string name = path::lastComponent(folder);
    if (name != "sessions" && name != "archived_sessions") continue;
    const auto titles = codexTitles(path::appending(parentFolder(folder), "session_index.jsonl"));
    if (const auto title = titles.find(result.sessionID); title != titles.end()) {
      result.title = title->second;
    }
    break;
  }
  return result;
}

namespace {

// The "sessions" (or "archived_sessions") folder above a Codex file, as the tool lays them out.
std::optional<std::string> sessionsFolderOf(const std::string& transcriptPath) {
  const std::string standardized = absolutePath(transcriptPath);
  std::string_view folder = std::string_view(standardized).substr(0, parentFolder(standardized).size());
  while (folder.size() > 1) {
    const std::size_t slash = folder.find_last_of('/');
    const std::string_view name = folder.substr(slash + 1);
    if (name == "sessions" || name == "archived_sessions") return std::string(folder);
    folder = folder.substr(0, std::max<std::size_t>(slash, 1));
  }
  return std::nullopt;
}

// Calls `visit` with every piece of `name` shaped like a UUID, overlapping ones included, so that a
// name holds a UUID-shaped id exactly when the id is among the pieces.
template <typename Visit>
void forEachUUIDIn(std::string_view name, Visit&& visit) {
  for (std::size_t at = 0; at + 36 <= name.size(); ++at) {
    if (name[at + 8] == '-' && digest::isUUID(name.substr(at, 36))) visit(name.substr(at, 36));
  }
}

std::int64_t nanosecondsOf(const timespec& time) {
  return static_cast<std::int64_t>(time.tv_sec) * 1'000'000'000 + static_cast<std::int64_t>(time.tv_nsec);
}

// One folder of a walked tree as the walk found it.
struct FolderStamp {
  std::string path;
  bool followsLink = false;  // the root may be reached through a link; the walk enters no other
  dev_t device = 0;
  ino_t inode = 0;
  std::int64_t modified = 0, changed = 0;

  bool still() const {
    struct stat info {};
    const int status = followsLink ? ::stat(path.c_str(), &info) : ::lstat(path.c_str(), &info);
    return status == 0 && S_ISDIR(info.st_mode) && info.st_dev == device && info.st_ino == inode &&
           nanosecondsOf(info.st_mtim) == modified && nanosecondsOf(info.st_ctim) == changed;
  }
};

std::optional<FolderStamp> folderStamp(int directory, const std::string& name, const std::string& path,
                                       bool followsLink) {
  struct stat info {};
  if (::fstatat(directory, name.c_str(), &info, followsLink ? 0 : AT_SYMLINK_NOFOLLOW) != 0 || !S_ISDIR(info.st_mode)) {
    return std::nullopt;
  }
  return FolderStamp{path, followsLink, info.st_dev, info.st_ino, nanosecondsOf(info.st_mtim),
                     nanosecondsOf(info.st_ctim)};
}

// One "sessions" folder: its folders' stamps and its transcripts' paths, by the UUID-shaped pieces
// of their names.
struct IndexedFolder {
  std::vector<FolderStamp> folders;
  std::vector<std::string> files;
  std::unordered_map<std::string, std::vector<std::size_t>> byID;
  bool settled = false;
  bool listed = false;
  std::size_t walks = 0;  // counts this folder's walks, so a record knows whether a walk came since

  bool unchanged(const std::string& root) const {
    if (!listed) return false;
    // A folder that was not there is looked for again: the tool makes it with its first thread.
    if (folders.empty()) return !folderStamp(AT_FDCWD, root, root, true);
    return settled && std::all_of(folders.begin(), folders.end(), [](const FolderStamp& f) { return f.still(); });
  }

  void walk(const std::string& root) {
    folders.clear();
    files.clear();
    byID.clear();
    // Each folder is stamped before its entries are read, so a change made while walking shows at
    // the next look.
    if (auto stamp = folderStamp(AT_FDCWD, root, root, true)) folders.push_back(std::move(*stamp));
    files::walkVisible(root, [&](const files::TreeItem& item) {
      if (item.isDirectory) {
        if (auto stamp = folderStamp(item.directory, std::string(item.name), item.path, false)) {
          folders.push_back(std::move(*stamp));
        }
        return;
      }
      if (!item.isRegularFile || extensionOf(item.name) != "jsonl") return;
      forEachUUIDIn(item.name, [&](std::string_view id) { byID[std::string(id)].push_back(files.size()); });
      files.push_back(item.path);
    });
    listed = true;
    ++walks;
    timespec now {};
    ::clock_gettime(CLOCK_REALTIME, &now);
    const std::int64_t settledBefore =
        nanosecondsOf(now) -
        std::chrono::duration_cast<std::chrono::nanoseconds>(RevisionIndex::settlingTime).count();
    settled = std::all_of(folders.begin(), folders.end(), [&](const FolderStamp& f) { return f.modified < settledBefore; });
  }

  // The transcripts whose names hold `id`, each once, without copying their paths.
  template <typename Visit>
  void forEachNaming(const std::string& id, Visit&& visit) const {
    if (digest::isUUID(id)) {
      if (const auto it = byID.find(id); it != byID.end()) {
        const std::size_t none = files.size();
        std::size_t previous = none;
        for (const std::size_t i : it->second) {
          if (previous == none || files[previous] != files[i]) visit(files[i]);
          previous = i;
        }
      }
      return;
    }
    for (const std::string& file : files) {
      if (path::lastComponent(file).find(id) != std::string::npos) visit(file);
    }
  }

  // The same, copied.
  std::vector<std::string> naming(const std::string& id) const {
    std::vector<std::string> found;
    forEachNaming(id, [&](const std::string& file) { found.push_back(file); });
    return found;
  }
};

// What a transcript's session record says, kept while the file is the same one: the same file,
// untouched since, or grown with its first lines through the session record as they were (a Codex
// transcript only grows, and its record is its first line). A file written anew in place, or
// another file that got the same inode, is read again.
struct SessionRecord {
  dev_t device = 0;
  ino_t inode = 0;
  off_t size = 0;
  std::int64_t modified = 0, changed = 0;
  std::size_t decidedThrough = 0;
  std::array<std::uint8_t, 32> decidingDigest{};
  std::string sessionID;
  bool revision = false;
  bool startsAnew = false;
  bool subagent = false;

  bool untouched(const struct stat& info) const {
    return info.st_dev == device && info.st_ino == inode && info.st_size == size &&
           nanosecondsOf(info.st_mtim) == modified && nanosecondsOf(info.st_ctim) == changed;
  }

  // Whether the file, changed since, still begins with the lines read last time.
  bool grownFrom(const std::string& path, const struct stat& info) const {
    if (info.st_dev != device || info.st_ino != inode || info.st_size < size || decidedThrough == 0 ||
        static_cast<std::uint64_t>(info.st_size) < decidedThrough) {
      return false;
    }
    try {
      files::RegularFile file = files::openRegularFile(path);
      std::string head(decidedThrough, '\0');
      if (files::readUpTo(file.descriptor.get(), head.data(), head.size(), path) != head.size()) return false;
      return digest::sha256(head) == decidingDigest;
    } catch (const std::exception&) {
      return false;
    }
  }
};

// A modification time (nanoseconds) at the precision of the stored form, as a read of the file
// gives it.
std::chrono::system_clock::time_point storedDate(std::int64_t modified) {
  return json::dateFromSecondsSinceReferenceDate(json::secondsSinceReferenceDate(std::chrono::system_clock::time_point(
      std::chrono::duration_cast<std::chrono::system_clock::duration>(std::chrono::nanoseconds(modified)))));
}

bool isRevisionOf(const SessionRecord& record, const std::string& id) {
  return record.revision && !record.subagent && record.sessionID == id;
}

}  // namespace

struct RevisionIndex::State {
  std::map<std::string, IndexedFolder> folders;
  std::unordered_map<std::string, SessionRecord> records;
  Counts counts;
  MetadataReader reader;
  bool walked = false;  // since the records were last let go

  // The "sessions" folder `root` as it is now: walked again only when it changed.
  IndexedFolder& folder(const std::string& root) {
    IndexedFolder& folder = folders[root];
    if (!folder.unchanged(root)) {
      folder.walk(root);
      ++counts.walks;
      walked = true;
    }
    return folder;
  }

  // The session record of `file` as a read of it now would give it, with its modification time
  // (and its stamp, when asked); nothing when the file cannot be read or holds none.
  // With `isLink`, also whether the name is a link (a file that is none is looked at once, through
  // `looks`).
  const SessionRecord* record(const std::string& file, std::int64_t* modified, files::FileStamp* stamp = nullptr,
                              bool* isLink = nullptr, files::FolderLooks* looks = nullptr) {
    struct stat info {};
    if (isLink) {
      if ((looks ? looks->lstat(file, info) : ::lstat(file.c_str(), &info)) != 0) return nullptr;
      *isLink = S_ISLNK(info.st_mode);
      if (*isLink && ::stat(file.c_str(), &info) != 0) return nullptr;
      if (!S_ISREG(info.st_mode)) return nullptr;
    } else if (::stat(file.c_str(), &info) != 0 || !S_ISREG(info.st_mode)) {
      return nullptr;
    }
    if (modified) *modified = nanosecondsOf(info.st_mtim);
    if (stamp) {
      *stamp = files::FileStamp{true,
                                static_cast<std::uint64_t>(info.st_dev),
                                static_cast<std::uint64_t>(info.st_ino),
                                static_cast<std::uint64_t>(info.st_size),
                                nanosecondsOf(info.st_mtim),
                                nanosecondsOf(info.st_ctim)};
    }
    auto known = records.find(file);
    if (known != records.end() && known->second.untouched(info)) return &known->second;
    if (known != records.end() && known->second.grownFrom(file, info)) {
      known->second.size = info.st_size;
      known->second.modified = nanosecondsOf(info.st_mtim);
      known->second.changed = nanosecondsOf(info.st_ctim);
      return &known->second;
    }
    ConversationReference read;
    CodexThreadKind kind;
    try {
      read = reader.read(-1, file, file, Agent::codex, &kind);
    } catch (const std::exception&) {
      if (known != records.end()) records.erase(known);
      return nullptr;
    }
    ++counts.recordReads;
    // Stamped as before the read: a change made meanwhile makes the next look check again.
    return &records
                .insert_or_assign(file,
                                  SessionRecord{info.st_dev, info.st_ino, info.st_size, nanosecondsOf(info.st_mtim),
                                                nanosecondsOf(info.st_ctim), kind.decidedThrough, kind.decidingDigest,
                                                read.sessionID, kind.revision, kind.startsAnew, kind.subagent})
                .first->second;
  }

  // Records of files that no walk meets any more are let go.
  void forgetGoneFiles() {
    if (!walked) return;
    walked = false;
    if (records.empty()) return;
    std::unordered_set<std::string_view> present;
    for (const auto& [path, listed] : folders) present.insert(listed.files.begin(), listed.files.end());
    std::erase_if(records, [&](const auto& entry) { return !present.contains(entry.first); });
  }
};

RevisionIndex::RevisionIndex() : state_(std::make_unique<State>()) {}
RevisionIndex::~RevisionIndex() = default;

RevisionIndex::Counts RevisionIndex::counts() const {
  std::lock_guard lock(mutex_);
  return state_->counts;
}

std::vector<std::string> RevisionIndex::folders() const {
  std::lock_guard lock(mutex_);
  std::vector<std::string> all;
  for (const auto& [root, indexed] : state_->folders) {
    for (const FolderStamp& folder : indexed.folders) all.push_back(folder.path);
  }
  return all;
}

RevisionIndex& RevisionIndex::shared() {
  static RevisionIndex index;
  return index;
}

std::vector<std::string> RevisionIndex::currentFolders() {
  std::lock_guard lock(mutex_);
  State& state = *state_;
  std::vector<std::string> roots;
  for (const auto& entry : state.folders) roots.push_back(entry.first);
  std::vector<std::string> all;
  for (const std::string& root : roots) {
    for (const FolderStamp& folder : state.folder(root).folders) all.push_back(folder.path);
  }
  state.forgetGoneFiles();
  return all;
}

std::vector<ConversationReference> RevisionIndex::currentRevisions(std::vector<ConversationReference> references,
                                                                   std::vector<files::FileStamp>* looked,
                                                                   std::vector<std::string>* threads,
                                                                   std::vector<char>* links) {
  if (looked) looked->assign(references.size(), files::FileStamp{});
  if (links) links->assign(references.size(), 0);
  if (threads) threads->assign(references.size(), std::string());
  std::map<std::string, std::vector<std::size_t>> byFolder;
  for (std::size_t i = 0; i < references.size(); ++i) {
    const ConversationReference& reference = references[i];
    if (reference.agent != Agent::codex || reference.sessionID.empty() || reference.transcriptPath.empty()) continue;
    if (auto folder = sessionsFolderOf(reference.transcriptPath)) byFolder[*folder].push_back(i);
  }
  if (byFolder.empty()) return references;

  std::lock_guard lock(mutex_);
  State& state = *state_;
  // A file looked at, as this call saw it.
  struct Seen {
    const std::string* path;
    files::FileStamp stamp;
    bool isLink = false;
  };
  // Each wanted thread once: the files named like it, and its newest revision by the list's rule.
  struct Thread {
    const std::string* id = nullptr;
    std::vector<Seen> seen;
    const std::string* newest = nullptr;
    std::chrono::system_clock::time_point newestModified;
    std::string stamps;        // when asked
    std::size_t askers = 0;    // references of the thread still to be answered
  };
  std::unordered_map<std::string_view, std::size_t> threadOf;
  std::vector<Thread> wanted;
  std::vector<std::size_t> slots;
  files::FolderLooks looks;
  for (const auto& [root, indexes] : byFolder) {
    const IndexedFolder& folder = state.folder(root);
    threadOf.clear();
    wanted.clear();
    slots.clear();
    threadOf.reserve(indexes.size());
    slots.reserve(indexes.size());
    for (const std::size_t i : indexes) {
      const auto [slot, added] = threadOf.try_emplace(references[i].sessionID, wanted.size());
      if (added) wanted.emplace_back().id = &references[i].sessionID;
      ++wanted[slot->second].askers;
      slots.push_back(slot->second);
    }
    for (Thread& thread : wanted) {
      const std::string& sessionID = *thread.id;
      folder.forEachNaming(sessionID, [&](const std::string& file) {
        std::int64_t modified = 0;
        Seen seen{&file, {}, false};
        const SessionRecord* record =
            state.record(file, &modified, looked || threads ? &seen.stamp : nullptr, links ? &seen.isLink : nullptr,
                         &looks);
        if (threads) {
          const std::int64_t fields[] = {static_cast<std::int64_t>(seen.stamp.device),
                                         static_cast<std::int64_t>(seen.stamp.inode),
                                         static_cast<std::int64_t>(seen.stamp.size), seen.stamp.modifiedNanoseconds,
                                         seen.stamp.changedNanoseconds};
          thread.stamps.append(file);
          thread.stamps.push_back('\0');
          thread.stamps.append(reinterpret_cast<const char*>(fields), sizeof fields);
        }
        thread.seen.push_back(seen);
        if (!record || !isRevisionOf(*record, sessionID)) return;
        const auto modifiedAt = storedDate(modified);
        if (!thread.newest ||
            std::tie(modifiedAt, file) > std::tie(thread.newestModified, *thread.newest)) {
          thread.newest = &file;
          thread.newestModified = modifiedAt;
        }
      });
    }
    // Where a reference's file is not among its own thread's (a path not written as the walk
    // found it), every file this call looked at in the folder is searched.
    std::optional<std::unordered_map<std::string_view, const Seen*>> everySeen;
    auto seenAt = [&](const Thread& thread, const std::string& path) -> const Seen* {
      for (const Seen& seen : thread.seen) {
        if (*seen.path == path) return &seen;
      }
      if (!everySeen) {
        everySeen.emplace();
        for (const Thread& other : wanted) {
          for (const Seen& seen : other.seen) everySeen->try_emplace(*seen.path, &seen);
        }
      }
      const auto found = everySeen->find(path);
      return found == everySeen->end() ? nullptr : found->second;
    };
    for (std::size_t n = 0; n < indexes.size(); ++n) {
      const std::size_t i = indexes[n];
      ConversationReference& reference = references[i];
      Thread& thread = wanted[slots[n]];
      if (thread.newest && *thread.newest != reference.transcriptPath &&
          *thread.newest != absolutePath(reference.transcriptPath)) {
        reference.transcriptPath = *thread.newest;
        reference.modifiedAt = thread.newestModified;
      }
      const Seen* seen = looked || links ? seenAt(thread, reference.transcriptPath) : nullptr;
      if (looked && seen && seen->stamp.exists) (*looked)[i] = seen->stamp;
      if (links) (*links)[i] = seen && seen->isLink ? 1 : 0;
      if (threads) (*threads)[i] = --thread.askers == 0 ? std::move(thread.stamps) : thread.stamps;
    }
    state.forgetGoneFiles();
  }
  return references;
}

std::optional<std::string> RevisionIndex::firstTranscript(const ConversationReference& reference) {
  if (reference.agent != Agent::codex || reference.sessionID.empty() || reference.transcriptPath.empty()) {
    return std::nullopt;
  }
  const std::optional<std::string> root = sessionsFolderOf(reference.transcriptPath);
  if (!root) return std::nullopt;
  std::lock_guard lock(mutex_);
  State& state = *state_;
  const IndexedFolder& folder = state.folder(*root);
  std::optional<std::string> found;
  bool twins = false;
  // The thread begun anew last (its first prompt edited), by the rule that picks the revision
  // written to now: the revisions after it start from its history.
  std::optional<ConversationReference> anew;
  for (const std::string& file : folder.naming(reference.sessionID)) {
    std::int64_t modified = 0;
    const SessionRecord* record = state.record(file, &modified);
    if (!record || record->subagent || record->sessionID != reference.sessionID) continue;
    if (record->startsAnew) {
      ConversationReference candidate;
      candidate.transcriptPath = file;
      candidate.modifiedAt = storedDate(modified);
      if (!anew || isNewerRevision(candidate, *anew)) anew = std::move(candidate);
      continue;
    }
    if (record->revision) continue;
    twins = twins || found.has_value();
    found = file;
  }
  state.forgetGoneFiles();
  if (anew) return anew->transcriptPath;
  if (twins) return std::nullopt;
  return found;
}

std::vector<RevisionIndex::ThreadFile> RevisionIndex::threadFiles(const ConversationReference& reference) {
  std::vector<ThreadFile> files;
  if (reference.agent != Agent::codex || reference.sessionID.empty() || reference.transcriptPath.empty()) {
    return files;
  }
  const std::optional<std::string> root = sessionsFolderOf(reference.transcriptPath);
  if (!root) return files;
  std::lock_guard lock(mutex_);
  State& state = *state_;
  const IndexedFolder& folder = state.folder(*root);
  for (const std::string& file : folder.naming(reference.sessionID)) {
    const SessionRecord* record = state.record(file, nullptr);
    if (!record || record->subagent || record->sessionID != reference.sessionID) continue;
    files.push_back(ThreadFile{file, record->startsAnew || !record->revision});
  }
  state.forgetGoneFiles();
  std::sort(files.begin(), files.end(), [](const ThreadFile& a, const ThreadFile& b) { return a.path < b.path; });
  return files;
}

ConversationReference RevisionIndex::currentRevision(ConversationReference reference) {
  if (reference.agent != Agent::codex) return reference;
  std::vector<ConversationReference> one;
  one.push_back(std::move(reference));
  return std::move(currentRevisions(std::move(one)).front());
}

std::vector<ConversationReference> currentRevisions(std::vector<ConversationReference> references) {
  RevisionIndex fresh;
  return fresh.currentRevisions(std::move(references));
}

ConversationReference currentRevision(ConversationReference reference) {
  RevisionIndex fresh;
  return fresh.currentRevision(std::move(reference));
}

std::optional<std::string> firstTranscript(const ConversationReference& reference) {
  RevisionIndex fresh;
  return fresh.firstTranscript(reference);
}

ConversationReference resolve(Agent agent, std::string_view sessionID,
                              const std::vector<ConversationReference>& references) {
  const ConversationReference* found = nullptr;
  for (const auto& reference : references) {
    if (reference.agent != agent) continue;
    if (reference.sessionID != sessionID && reference.desktopSessionID != sessionID) continue;
    if (found) throw ConversationCatalogError::ambiguous();
    found = &reference;
  }
  if (!found) throw ConversationCatalogError::notFound();
  return *found;
}

ConversationReference resolve(Agent agent, std::string_view sessionID, const std::vector<ConversationRoot>& roots,
                              const std::optional<std::string>& claudeDesktopRoot) {
  return resolve(agent, sessionID, discover(roots, claudeDesktopRoot));
}

}  // namespace ConversationCatalog
}  // namespace kelvo
