#include "KelvoCore/Transcripts/ClaudeCodeSessions.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <system_error>
#include <unordered_set>
#include <vector>

#include <nlohmann/json.hpp>

#include "KelvoCore/Support/FileAccess.h"
#include "KelvoCore/Support/Path.h"
#include "KelvoCore/Support/ToolJson.h"
#include "KelvoCore/Transcripts/TranscriptReader.h"

namespace kelvo::ClaudeCodeSessions {

namespace {

namespace fs = std::filesystem;
using Json = nlohmann::json;

// A register entry is a few hundred bytes; anything much larger is not one.
constexpr std::size_t entryLimit = 64 * 1024;

std::optional<std::string> readSmallFile(const std::string& path, std::size_t limit) {
  try {
    return files::readRegularFile(path, limit);
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

std::optional<std::string> stringField(const Json& entry, const char* key) {
  const auto found = entry.find(key);
  if (found == entry.end() || !found->is_string()) return std::nullopt;
  return found->get<std::string>();
}

// A number written as a JSON number or as its decimal digits ("procStart" is a string).
std::optional<std::string> digitsField(const Json& entry, const char* key) {
  const auto found = entry.find(key);
  if (found == entry.end()) return std::nullopt;
  std::string digits;
  if (found->is_number_unsigned()) {
    digits = std::to_string(found->get<std::uint64_t>());
  } else if (found->is_string()) {
    digits = found->get<std::string>();
  } else {
    return std::nullopt;
  }
  if (digits.empty() || digits.size() > 20 || !std::all_of(digits.begin(), digits.end(), [](char c) {
        return c >= '0' && c <= '9';
      })) {
    return std::nullopt;
  }
  return digits;
}

// Whether process `pid` runs and started at `start` (clock ticks after boot, as /proc gives it).
// A process that has ended but is not yet reaped runs no more.
bool processRuns(const std::string& pid, const std::string& start) {
  const std::optional<std::string> stat = readSmallFile("/proc/" + pid + "/stat", 4096);
  if (!stat) return false;
  // "pid (name) state ppid …": the name may hold anything, so the fields are counted after its
  // closing parenthesis; the start time is the 22nd field.
  const std::size_t close = stat->rfind(')');
  if (close == std::string::npos) return false;
  std::vector<std::string_view> fields;
  std::string_view rest = std::string_view(*stat).substr(close + 1);
  while (!rest.empty() && fields.size() < 20) {
    const std::size_t begin = rest.find_first_not_of(' ');
    if (begin == std::string_view::npos) break;
    rest.remove_prefix(begin);
    const std::size_t end = std::min(rest.find(' '), rest.size());
    fields.push_back(rest.substr(0, end));
    rest.remove_prefix(end);
  }
  if (fields.size() < 20) return false;
  const std::string_view state = fields[0];
  if (state == "Z" || state == "X" || state == "x") return false;
  std::string_view ticks = fields[19];
  while (!ticks.empty() && (ticks.back() == '\n' || ticks.back() == '\r')) ticks.remove_suffix(1);
  return ticks == start;
}

std::chrono::system_clock::time_point modificationTime(const std::string& path) {
  struct stat info {};
  if (::stat(path.c_str(), &info) != 0) return std::chrono::system_clock::time_point::max();
  return std::chrono::system_clock::time_point(
      std::chrono::duration_cast<std::chrono::system_clock::duration>(std::chrono::seconds(info.st_mtim.tv_sec) +
                                                                      std::chrono::nanoseconds(info.st_mtim.tv_nsec)));
}

// The folder holding `path` (a standard path), as the file system names it: "/" for a name at the
// root (and for the root itself), nothing before a name without a folder.
std::string_view containingFolder(std::string_view path) {
  const std::size_t slash = path.rfind('/');
  if (slash == std::string_view::npos) return {};
  return path.substr(0, slash == 0 ? 1 : slash);
}

}  // namespace

std::optional<std::string> configurationOf(std::string_view transcriptPath) {
  // Every receipt tick asks this of every linked Claude Code conversation: plain string views.
  const std::string file = path::standardize(transcriptPath);
  const std::string_view project = containingFolder(file);
  const std::string_view projects = containingFolder(project);
  if (project == projects || projects.substr(projects.rfind('/') + 1) != "projects") return std::nullopt;
  return std::string(containingFolder(projects));
}

std::optional<std::string> processDomain() {
  std::optional<std::string> machine = readSmallFile("/etc/machine-id", 256);
  if (!machine) machine = readSmallFile("/var/lib/dbus/machine-id", 256);
  if (!machine) return std::nullopt;
  while (!machine->empty() && (machine->back() == '\n' || machine->back() == ' ')) machine->pop_back();
  if (machine->empty()) return std::nullopt;
  char link[256];
  const ssize_t length = ::readlink("/proc/self/ns/pid", link, sizeof link);
  if (length <= 0 || static_cast<std::size_t>(length) >= sizeof link) return std::nullopt;
  return "linux:" + *machine + ":" + std::string(link, static_cast<std::size_t>(length));
}

Register Register::read(std::string_view configuration) {
  Register result;
  const fs::path folder = fs::path(std::string(configuration)) / "sessions";
  std::error_code error;
  fs::directory_iterator entries(folder, error);
  if (error) return result;
  files::countFolderOpened();
  result.exists_ = true;
  const std::optional<std::string> domain = processDomain();
  for (; !error && entries != fs::directory_iterator(); entries.increment(error)) {
    // "<pid>.json" only: the other files beside them are none of ours to read.
    const std::string name = entries->path().filename().string();
    const std::string_view stem = std::string_view(name).substr(0, name.size() >= 5 ? name.size() - 5 : 0);
    if (!name.ends_with(".json") || stem.empty() ||
        !std::all_of(stem.begin(), stem.end(), [](char c) { return c >= '0' && c <= '9'; })) {
      continue;
    }
    const std::optional<std::string> text = readSmallFile(entries->path().string(), entryLimit);
    if (!text) {
      // Gone since the folder was listed (an instance that ended) is no instance; anything else
      // might be one.
      std::error_code missing;
      if (fs::exists(entries->path(), missing) || missing) result.unreadable_ = true;
      continue;
    }
    const Json entry = json::parseAsWrittenOrDiscarded<Json>(*text);
    if (!entry.is_object()) {
      result.unreadable_ = true;
      continue;
    }
    Instance instance;
    const auto session = stringField(entry, "sessionId");
    if (!session) {
      result.unreadable_ = true;
      continue;
    }
    instance.sessionID = *session;
    const auto pid = digitsField(entry, "pid");
    const auto start = digitsField(entry, "procStart");
    const auto pidDomain = stringField(entry, "pidDomain");
    instance.checked = pid && start && pidDomain && domain && *pidDomain == *domain && *pid == stem;
    instance.alive = instance.checked && processRuns(*pid, *start);
    instance.idle = stringField(entry, "status") == "idle";
    if (pid) instance.pid = *pid;
    const auto started = entry.find("startedAt");
    if (started != entry.end() && started->is_number_unsigned()) {
      instance.started = std::chrono::system_clock::time_point(std::chrono::milliseconds(started->get<std::int64_t>()));
    }
    const auto changed = entry.find("statusUpdatedAt");
    if (changed != entry.end() && changed->is_number_unsigned()) {
      instance.statusChanged = std::chrono::system_clock::time_point(std::chrono::milliseconds(changed->get<std::int64_t>()));
    }
    result.instances_.push_back(std::move(instance));
  }
  if (error) result.unreadable_ = true;
  return result;
}

Turn Register::turnOf(std::string_view sessionID, std::chrono::system_clock::time_point transcriptChanged) const {
  if (!exists_) return Turn::unknown;
  bool uncertain = unreadable_;
  for (const Instance& instance : instances_) {
    if (instance.sessionID != sessionID) continue;
    if (!instance.checked) {
      uncertain = true;
      continue;
    }
    if (!instance.alive) continue;  // left behind by a tool that was killed
    // Idle as the tool last said, after the transcript's last change: the tool shows it idle.
    // Said before, the transcript may hold a prompt it has not yet marked itself busy for.
    const bool idleSince = instance.idle && instance.statusChanged && *instance.statusChanged > transcriptChanged;
    if (!idleSince) return Turn::running;
  }
  return uncertain ? Turn::unknown : Turn::over;
}

std::optional<Register::Terminals> Register::terminalsOf(
    std::string_view sessionID, std::optional<std::chrono::system_clock::time_point> lastWritten,
    std::optional<std::chrono::system_clock::time_point> lastPrompt) const {
  if (!exists_ || unreadable_) return std::nullopt;
  Terminals terminals;
  for (const Instance& instance : instances_) {
    if (instance.sessionID != sessionID) continue;
    if (!instance.checked) return std::nullopt;
    if (!instance.alive) continue;
    ++terminals.live;
    if (lastWritten && instance.started && *instance.started > *lastWritten) continue;
    ++terminals.earlier;
    if (!lastPrompt || !instance.statusChanged || *instance.statusChanged < *lastPrompt) ++terminals.quietSincePrompt;
  }
  return terminals;
}

bool Register::mayShowBranchLeftAt(std::string_view sessionID,
                                   std::optional<std::chrono::system_clock::time_point> leftAt,
                                   std::optional<std::chrono::system_clock::time_point> writtenAt) const {
  if (!exists_ || unreadable_) return true;
  bool any = false;
  for (const Instance& instance : instances_) {
    if (instance.sessionID != sessionID) continue;
    if (!instance.checked) return true;
    if (!instance.alive) continue;
    any = true;
    // An idle terminal that opened before the message was written and has said nothing since
    // neither loaded it nor wrote it.
    if (writtenAt && instance.idle && instance.started && instance.statusChanged &&
        std::max(*instance.started, *instance.statusChanged) < *writtenAt) {
      continue;
    }
    if (!leftAt) return true;
    const bool openedBefore = !instance.started || *instance.started < *leftAt;
    const bool quietSince = !instance.statusChanged || *instance.statusChanged <= *leftAt;
    if (openedBefore && quietSince) return true;
  }
  return !leftAt && !any;
}

std::vector<std::chrono::system_clock::time_point> Register::earlierViewsOf(
    std::string_view sessionID, std::chrono::system_clock::time_point lastWritten) const {
  std::vector<std::chrono::system_clock::time_point> views;
  if (!exists_ || unreadable_) return views;
  for (const Instance& instance : instances_) {
    if (instance.sessionID != sessionID) continue;
    if (!instance.checked) return {};
    // A busy one writes what it shows; one that tells no times tells nothing.
    if (!instance.alive || !instance.idle || !instance.started || !instance.statusChanged) continue;
    const auto since = std::max(*instance.started, *instance.statusChanged);
    if (since < lastWritten) views.push_back(since);
  }
  return views;
}

std::optional<std::vector<std::pair<std::chrono::system_clock::time_point, std::chrono::system_clock::time_point>>>
Register::idleTerminalsOf(std::string_view sessionID) const {
  if (!exists_ || unreadable_) return std::nullopt;
  std::vector<std::pair<std::chrono::system_clock::time_point, std::chrono::system_clock::time_point>> terminals;
  for (const Instance& instance : instances_) {
    if (instance.sessionID != sessionID) continue;
    if (!instance.checked) return std::nullopt;
    if (!instance.alive) continue;
    if (!instance.idle || !instance.started || !instance.statusChanged) return std::nullopt;
    terminals.emplace_back(*instance.started, *instance.statusChanged);
  }
  return terminals;
}

std::string Register::instancesStamp(std::string_view sessionID) const {
  std::string stamp = exists_ ? (unreadable_ ? "?" : "") : "none";
  for (const Instance& instance : instances_) {
    if (instance.sessionID != sessionID) continue;
    stamp += instance.checked ? (instance.alive ? instance.pid : "-") : "?";
    stamp += ',';
  }
  return stamp;
}

Turn turnOf(std::string_view transcriptPath, std::string_view sessionID) {
  const std::optional<std::string> configuration = configurationOf(transcriptPath);
  if (!configuration) return Turn::unknown;
  // The register first: a transcript changed meanwhile then looks newer than what the tool said.
  const Register instances = Register::read(*configuration);
  return instances.turnOf(sessionID, modificationTime(std::string(transcriptPath)));
}

namespace {

void settleTurnWith(Conversation& reading, Turn turn) {
  switch (turn) {
    case Turn::running:
      break;
    case Turn::over:
      reading.isBusy = false;
      break;
    case Turn::unknown:
      reading.busyUnconfirmed = true;
      break;
  }
}

}  // namespace

void settleTurn(Conversation& reading, std::string_view transcriptPath) {
  if (reading.source != Agent::claude || !reading.isBusy) return;
  settleTurnWith(reading, turnOf(transcriptPath, reading.id));
}

namespace {

// A line of a transcript that tells when the tool wrote it: where it begins and ends in the text.
struct StampedLine {
  std::size_t begin = 0, end = 0;
  std::chrono::system_clock::time_point at;
};

std::vector<StampedLine> stampedLinesOf(std::string_view text) {
  std::vector<StampedLine> lines;
  for (std::size_t begin = 0; begin < text.size();) {
    std::size_t end = text.find('\n', begin);
    end = end == std::string_view::npos ? text.size() : end + 1;
    const Json record = json::parseAsWrittenOrDiscarded<Json>(text.substr(begin, end - begin));
    const auto stamp = record.is_object() ? stringField(record, "timestamp") : std::nullopt;
    if (const auto at = stamp ? TranscriptReader::claudeRecordTime(*stamp) : std::nullopt) {
      lines.push_back({begin, end, *at});
    }
    begin = end;
  }
  return lines;
}

// The messages a terminal shows that opened at `opened`, said it was idle at `said` and wrote
// nothing in between: the branch the tool resumed as it loaded the conversation, read from the
// transcript `text` (whose stamped lines are `stamped`) as it stood then. The records that tell no
// time, written just before the first one stamped later, may have come on either side of the load:
// the branches read with and without them both count. Nothing where the transcript cannot tell: a
// record stamped while the terminal opened (it, or another, wrote then), one stamped earlier after
// one stamped later, or a text that does not read.
std::optional<std::unordered_set<MessageID>> shownSinceOpened(std::string_view text,
                                                               const std::vector<StampedLine>& stamped,
                                                               std::chrono::system_clock::time_point opened,
                                                               std::chrono::system_clock::time_point said) {
  std::size_t toldBefore = 0;             // past the last line stamped before `opened`
  std::optional<std::size_t> firstLater;  // where the first line stamped after `said` begins
  for (const StampedLine& line : stamped) {
    if (line.at >= opened && line.at <= said) return std::nullopt;
    if (line.at < opened) {
      if (firstLater) return std::nullopt;
      toldBefore = line.end;
    } else if (!firstLater) {
      firstLater = line.begin;
    }
  }
  std::unordered_set<MessageID> shown;
  std::vector<std::size_t> cuts{toldBefore};
  if (const std::size_t withUntold = firstLater.value_or(text.size()); withUntold != toldBefore) {
    cuts.push_back(withUntold);
  }
  for (const std::size_t cut : cuts) {
    try {
      const Conversation then = TranscriptReader::parse(text.substr(0, cut), Agent::claude, "", "");
      for (const Message& message : then.messages) shown.insert(message.id);
    } catch (const std::exception&) {
      return std::nullopt;
    }
  }
  return shown;
}

}  // namespace

void settle(Conversation& reading, std::string_view transcriptPath) {
  if (reading.source != Agent::claude || (!reading.isBusy && reading.takenBack.empty() && !reading.lastWrittenAt)) {
    return;
  }
  const std::optional<std::string> configuration = configurationOf(transcriptPath);
  if (!configuration) {
    if (reading.isBusy) reading.busyUnconfirmed = true;
    return;
  }
  // The register first: a transcript changed meanwhile then looks newer than what the tool said.
  const Register instances = Register::read(*configuration);
  if (reading.isBusy) {
    settleTurnWith(reading, instances.turnOf(reading.id, modificationTime(std::string(transcriptPath))));
  }
  if (reading.lastWrittenAt) reading.terminalsShowingEarlier = instances.earlierViewsOf(reading.id, *reading.lastWrittenAt);
  if (reading.takenBack.empty()) return;
  const auto terminals = instances.terminalsOf(reading.id, reading.lastWrittenAt, reading.lastPromptAt);
  if (!terminals) return;
  // One terminal that ran beside the sessions that wrote is on the branch it wrote last. It shows
  // the branch followed only when it wrote it: not when it has said nothing since the last prompt
  // of that branch was written (another terminal sent that one, and has left the conversation
  // since: closed, cleared, or on another conversation now), nor, once a session that ended since
  // named the leaf the reading follows, when another branch grew beside the one followed.
  bool several = terminals->earlier >= 2 ||
                 (terminals->earlier == 1 &&
                  (terminals->quietSincePrompt == 1 || (reading.followsLastSession && reading.branchesGrewTogether)));
  if (several) {
    // A branch left before every terminal still open was opened, or left behind by the one that
    // wrote elsewhere since, is shown by none of them, nor is a message another terminal wrote after
    // each idle one opened and last said something: only the others may be.
    std::vector<Message> shownElsewhere;
    std::vector<std::optional<std::chrono::system_clock::time_point>> leftAt;
    for (std::size_t i = 0; i < reading.otherBranchMessages.size(); ++i) {
      const auto left = i < reading.otherBranchLeftAt.size() ? reading.otherBranchLeftAt[i] : std::nullopt;
      if (!instances.mayShowBranchLeftAt(reading.id, left, reading.otherBranchMessages[i].writtenAt)) continue;
      shownElsewhere.push_back(std::move(reading.otherBranchMessages[i]));
      leftAt.push_back(left);
    }
    reading.otherBranchMessages = std::move(shownElsewhere);
    reading.otherBranchLeftAt = std::move(leftAt);
    several = !reading.otherBranchMessages.empty();
  }
  if (several) {
    // Where every terminal left open on it is idle and has written nothing since it opened, each
    // shows the branch the tool resumed when it opened, and those tell which messages are shown.
    const auto terminalsLeft = instances.idleTerminalsOf(reading.id);
    std::optional<std::string> text;
    if (terminalsLeft && !terminalsLeft->empty()) {
      text = readSmallFile(std::string(transcriptPath), TranscriptReader::maximumFileSize);
    }
    std::optional<std::unordered_set<MessageID>> shown;
    if (text) {
      const std::vector<StampedLine> stamped = stampedLinesOf(*text);
      shown.emplace();
      for (const auto& [opened, said] : *terminalsLeft) {
        const auto inIt = shownSinceOpened(*text, stamped, opened, said);
        if (!inIt) {
          shown.reset();
          break;
        }
        shown->insert(inIt->begin(), inIt->end());
      }
    }
    if (shown) {
      std::vector<Message> shownElsewhere;
      std::vector<std::optional<std::chrono::system_clock::time_point>> leftAt;
      for (std::size_t i = 0; i < reading.otherBranchMessages.size(); ++i) {
        if (!shown->contains(reading.otherBranchMessages[i].id)) continue;
        shownElsewhere.push_back(std::move(reading.otherBranchMessages[i]));
        leftAt.push_back(i < reading.otherBranchLeftAt.size() ? reading.otherBranchLeftAt[i] : std::nullopt);
      }
      reading.otherBranchMessages = std::move(shownElsewhere);
      reading.otherBranchLeftAt = std::move(leftAt);
      several = !reading.otherBranchMessages.empty();
    }
  }
  reading.shownInSeveralTerminals = several;
  reading.hasAmbiguousBranches = several;
}

}  // namespace kelvo::ClaudeCodeSessions
