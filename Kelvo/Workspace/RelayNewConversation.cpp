/*
 * Starts a new conversation for an initial transfer and returns its reference once the prompt is
 * found in it. Claude starts are passed to the desktop sender; a Codex start runs the command-line
 * tool with the prompt as standard input and its events written to a file in a private folder.
 * Polling takes the thread ID from those events and looks it up in the catalog. A watcher then
 * waits for the process to end, checks for a finished reply and removes the folder. The list of
 * running creations is shared by starting, watching, stopping and destruction, while file reading
 * happens in the background.
 */
#include "Kelvo/Workspace/RelayNewConversation.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <filesystem>
#include <set>
#include <system_error>

#include "Kelvo/Delivery/ClaudeDesktopRelaySender.h"
#include "Kelvo/Delivery/CodexRelaySender.h"
#include "Kelvo/Common/RelaySendError.h"
#include "Kelvo/Workspace/KelvoModel.h"
#include "KelvoCore/Support/Digest.h"
#include "KelvoCore/Support/FileDescriptor.h"
#include "KelvoCore/Support/Json.h"
#include "KelvoCore/Support/Path.h"
#include "KelvoCore/Support/ToolJson.h"
#include "Platform/ChildProcess.h"

namespace kelvo {

// One launched Codex process and its private folder. Main thread only.
struct RelayNewConversation::Creation {
  std::unique_ptr<platform::ChildProcess> process;
  std::string folder;
  // Set once by stopCodexCreations and not reset; it separates a requested end from a failed one.
  bool stopped = false;
  // Holds the pending SIGKILL that follows a SIGTERM; the watcher cancels it when the process has
  // ended.
  Timer killTimer;
};

namespace {

// The event stream is read only until it names the thread; its start is enough for that.
constexpr std::size_t eventsReadLimit = 16 * 1024 * 1024;

[[noreturn]] void throwFileError(int error, const std::string& path) {
  throw std::system_error(error, std::generic_category(), path);
}

// Errors are ignored because this is cleanup, also on failure paths where the original error
// matters more.
void removeFolder(const std::string& folder) {
  std::error_code ignored;
  std::filesystem::remove_all(folder, ignored);
}

// The system's temporary folder: TMPDIR when it is absolute, else /tmp.
std::string temporaryFolder(const EnvironmentVariables& environment) {
  // A relative TMPDIR would depend on the current folder, so it is passed over.
  if (const auto it = environment.find("TMPDIR");
      it != environment.end() && !it->second.empty() && it->second.front() == '/') {
    return path::standardize(it->second);
  }
  return "/tmp";
}

// A new folder only we can enter, with a name nobody could have taken before us.
std::string makePrivateFolder(const EnvironmentVariables& environment) {
  std::string pattern = path::appending(temporaryFolder(environment), "kelvo-start-XXXXXX");
  // mkdtemp replaces the X characters inside pattern itself and creates the folder with mode 0700,
  // so afterwards pattern holds the real path.
  if (::mkdtemp(pattern.data()) == nullptr) throwFileError(errno, pattern);
  return pattern;
}

// Creates a new file (never an existing one, never through a symbolic link), mode 0600.
FileDescriptor createFile(const std::string& path) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) throwFileError(errno, path);
  return FileDescriptor(fd);
}

// Repeats until everything is written, since write may take only part: of 100 bytes with 60
// accepted, the remaining 40 go in the next round. An interrupted call is simply tried again.
void writeAll(int fd, std::string_view bytes, const std::string& path) {
  while (!bytes.empty()) {
    const ssize_t written = ::write(fd, bytes.data(), bytes.size());
    if (written < 0) {
      if (errno == EINTR) continue;
      throwFileError(errno, path);
    }
    bytes.remove_prefix(static_cast<std::size_t>(written));
  }
}

// Returns nothing if the file cannot be opened or read, and an empty string if it is empty. The
// tool may still be writing, so the last line can be incomplete.
std::optional<std::string> readStart(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  FileDescriptor file(fd);
  std::string bytes;
  char buffer[65536];
  // The limit is checked before each read, so the result can exceed it by less than one buffer.
  while (bytes.size() < eventsReadLimit) {
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::nullopt;
    }
    if (n == 0) break;
    bytes.append(buffer, static_cast<std::size_t>(n));
  }
  return bytes;
}

// The tool's environment: ours, with PATH led by the tool's own folder and the usual ones.
std::vector<std::string> childEnvironment(const EnvironmentVariables& environment, const std::string& executable) {
  // The tool's own folder comes first, so programs installed beside it are found before others of
  // the same name.
  std::string pathValue = std::filesystem::path(executable).parent_path().string() + ":/usr/local/bin:/usr/bin:/bin";
  if (const auto it = environment.find("PATH"); it != environment.end() && !it->second.empty()) {
    pathValue += ":" + it->second;
  }
  std::vector<std::string> result;
  for (const auto& [name, value] : environment) {
    // PATH is left out here and added once below, so the child does not receive two entries.
    if (name != "PATH") result.push_back(name + "=" + value);
  }
  result.push_back("PATH=" + pathValue);
  return result;
}

// Accepts absolute paths only; stat follows symbolic links, so a link to a folder counts.
bool isFolder(const std::string& path) {
  struct stat info {};
  return !path.empty() && path.front() == '/' && ::stat(path.c_str(), &info) == 0 && S_ISDIR(info.st_mode);
}

// One confirmation poll, off the main thread.
struct PollResult {
  // Carried from poll to poll, so the event file is not read again once the ID is known.
  std::optional<std::string> threadID;
  std::optional<ConversationReference> confirmed;
};

// Looks once for the new conversation; an unset confirmed means not yet. Arguments are taken by
// value because this runs on another thread, apart from the model's state.
PollResult confirmationPoll(std::string eventsPath, std::optional<std::string> threadID, RelayInitialTransfer initial,
                            EnvironmentVariables environment) {
  PollResult result{std::move(threadID), std::nullopt};
  if (!result.threadID) {
    if (const auto events = readStart(eventsPath)) result.threadID = RelayNewConversation::startedThreadID(*events);
  }
  if (!result.threadID) return result;
  std::optional<ConversationReference> found;
  int matches = 0;
  for (auto& reference : ConversationCatalog::list(homeFolder(environment), environment)) {
    if (reference.agent == Agent::codex && reference.sessionID == *result.threadID) {
      ++matches;
      found = std::move(reference);
    }
  }
  // No match means the catalog does not list the thread yet; two or more leave open which
  // transcript is meant. Neither confirms.
  if (matches != 1) return result;
  // A conversation that was there before the start cannot be the one it created.
  const auto& existing = initial.existingDestinationIDs;
  if (std::find(existing.begin(), existing.end(), found->id()) != existing.end()) return result;
  try {
    const Conversation reading = KelvoModel::readReference(*found, KelvoModel::defaultCodexHistory(environment));
    for (const Message& message : reading.messages) {
      // The text must equal the payload exactly. Unlike isCompletedCodex, this needs no reply, so
      // it can succeed while the tool is still working.
      if (message.role == "user" && message.text == initial.payload) {
        result.confirmed = std::move(found);
        break;
      }
    }
  } catch (const std::exception&) {
    // Not readable yet: not confirmed yet.
  }
  return result;
}

// A transcript that cannot be read counts as incomplete, which lets the watcher try again.
bool completionCheck(ConversationReference reference, RelayInitialTransfer initial, EnvironmentVariables environment) {
  try {
    const Conversation reading = KelvoModel::readReference(reference, KelvoModel::defaultCodexHistory(environment));
    return RelayNewConversation::isCompletedCodex(initial, reference, reading);
  } catch (const std::exception&) {
    return false;
  }
}

void removeInBackground(std::string folder) { removeFolder(folder); }

}  // namespace

RelayNewConversation::RelayNewConversation(EnvironmentVariables environment) : environment_(std::move(environment)) {}

// Ends what still runs and deletes the folders here, because a watcher that wakes up with an
// expired token returns without cleaning up.
RelayNewConversation::~RelayNewConversation() {
  for (const auto& creation : creations_) {
    if (creation->process && !creation->process->isReaped()) creation->process->kill();
    removeFolder(creation->folder);
  }
}

// ---- Reading the tool's output and the new conversation ----

std::optional<std::string> RelayNewConversation::startedThreadID(std::string_view events) {
  // A set, so a repeated event for one thread counts once. Two different IDs, or none, give no
  // answer.
  std::set<std::string> ids;
  while (!events.empty()) {
    const auto end = events.find('\n');
    const std::string_view line = events.substr(0, end);
    // Steps past the newline, or to the end for a last line without one. For "a\nb" the first
    // round removes two characters and leaves "b", the second empties the view.
    events.remove_prefix(end == std::string_view::npos ? events.size() : end + 1);
    if (line.empty()) continue;
    // A half-written last line does not parse as an object and is skipped; a later poll can read
    // it whole.
    const json::Json event = json::parseAsWrittenOrDiscarded<json::Json>(line);
    if (!event.is_object()) continue;
    const auto type = event.find("type");
    const auto thread = event.find("thread_id");
    if (type == event.end() || thread == event.end() || !type->is_string() || !thread->is_string()) continue;
    if (type->get<std::string>() != "thread.started") continue;
    const std::string id = thread->get<std::string>();
    if (digest::isUUID(id)) ids.insert(id);
  }
  if (ids.size() != 1) return std::nullopt;
  return *ids.begin();
}

// Decides whether a conversation is the new Codex one and has answered the prompt. It must be a
// thread that did not exist before, idle and without ambiguous branches, and its first user
// message must be the payload.
bool RelayNewConversation::isCompletedCodex(const RelayInitialTransfer& initial, const ConversationReference& reference,
                                            const Conversation& conversation) {
  if (initial.destinationAgent != Agent::codex || reference.agent != Agent::codex) return false;
  if (!digest::isUUID(reference.sessionID)) return false;
  const auto& existing = initial.existingDestinationIDs;
  if (std::find(existing.begin(), existing.end(), reference.id()) != existing.end()) return false;
  if (conversation.source != Agent::codex || conversation.id != reference.sessionID) return false;
  if (conversation.isBusy || conversation.hasAmbiguousBranches) return false;
  const auto& messages = conversation.messages;
  const auto firstUser =
      std::find_if(messages.begin(), messages.end(), [](const Message& message) { return message.role == "user"; });
  if (firstUser == messages.end() || firstUser->text != initial.payload) return false;
  // Only the first turn counts. User then assistant is complete; user, user, assistant is not,
  // because the search stops at the second user message.
  for (auto it = firstUser + 1; it != messages.end() && it->role != "user"; ++it) {
    if (it->role == "assistant") return true;
  }
  return false;
}

// ---- Starting ----

Task<ConversationReference> RelayNewConversation::start(RelayInitialTransfer initial, std::optional<std::string> folder,
                                                        Completion onCodexCompletion,
                                                        ClaudeDesktopRelaySender* claude) {
  if (initial.destinationAgent == Agent::claude) {
    if (claude == nullptr) throw RelaySendError("Couldn't reach the Claude sender. Nothing was sent.", false);
    co_return co_await claude->start(std::move(initial));
  }
  const auto executable = CodexRelaySender::executable(homeFolder(environment_), environment_);
  // Checked before anything is created, so a failure here leaves no folder or process behind. A
  // missing folder, an unusable one and a missing executable are all reported with the same text.
  if (!folder || !isFolder(*folder) || !executable) throw RelaySendError(std::string(unusableFolderText), true);
  co_return co_await createCodex(std::move(initial), *folder, *executable, std::move(onCodexCompletion));
}

// Launches the tool and waits for its conversation to appear. Once the process runs, every way out
// while this object lives passes it to startWatcher, which sees to its end and cleanup.
Task<ConversationReference> RelayNewConversation::createCodex(RelayInitialTransfer initial, std::string folder,
                                                              std::string executable, Completion completion) {
  // Preparation: a private folder with the prompt and an empty event file.
  auto creation = std::make_shared<Creation>();
  creation->folder = makePrivateFolder(environment_);
  const std::string inputPath = path::appending(creation->folder, "input.txt");
  const std::string eventsPath = path::appending(creation->folder, "events.jsonl");
  FileDescriptor input, events;
  try {
    {
      // The inner scope closes the writing descriptor before the file is opened again for reading.
      FileDescriptor writer = createFile(inputPath);
      writeAll(writer.get(), initial.payload, inputPath);
    }
    events = createFile(eventsPath);
    // A new descriptor starts at offset 0, so the child reads the prompt from its beginning.
    const int reader = ::open(inputPath.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    if (reader < 0) throwFileError(errno, inputPath);
    input.reset(reader);
  } catch (...) {
    input.reset();
    events.reset();
    removeFolder(creation->folder);
    throw;
  }

  try {
    platform::ChildLaunch launch;
    launch.executable = executable;
    // The final "-" makes the tool read the prompt from standard input, which keeps it out of the
    // argument list. With --json it prints one event per line, the form startedThreadID expects.
    launch.arguments = {"exec", "--json", "--skip-git-repo-check", "-C", folder, "-"};
    launch.environment = childEnvironment(environment_, executable);
    launch.standardInput = platform::ChildStreamSetup::descriptor;
    launch.standardInputDescriptor = input.get();
    launch.standardOutput = platform::ChildStreamSetup::descriptor;
    launch.standardOutputDescriptor = events.get();
    launch.standardError = platform::ChildStreamSetup::nullDevice;
    creation->process = std::make_unique<platform::ChildProcess>(launch);
  } catch (const std::exception&) {
    // Nothing has been added to creations_ yet, so this path must close the files and remove the
    // folder itself.
    input.reset();
    events.reset();
    removeFolder(creation->folder);
    throw RelaySendError(std::string(launchFailedText), true);
  }
  // The tool has its own copies; ours are not needed any more.
  input.reset();
  events.reset();
  // From here stopCodexCreations and the destructor can reach the process. The count raised below
  // is lowered again by the watcher.
  creations_.push_back(creation);
  changeCount(+1);

  // Confirmation: the thread named by the event stream, found in the catalog with the prompt.
  const LifeToken token = lifetime_.token();
  std::optional<std::string> threadID;
  for (int poll = 0; poll < timing.confirmationPolls; ++poll) {
    PollResult result = co_await background(&confirmationPoll, eventsPath, threadID, initial, environment_);
    // An expired token means this object is gone, so it is checked after each wait before any
    // member is used.
    if (!token) throw CancellationError();
    threadID = result.threadID;
    // Looked at before the exit status: a conversation that holds the prompt is returned even if
    // the process has since failed.
    if (result.confirmed) {
      startWatcher(creation, result.confirmed, initial, completion);
      co_return *result.confirmed;
    }
    // A successful exit does not end the loop, since the transcript may become readable only
    // afterwards.
    const auto exit = creation->process->tryWait();
    // Comes before the general failure test, because a process ended by SIGTERM has not succeeded
    // either and would be reported as unconfirmed.
    if (creation->stopped && exit) {
      startWatcher(creation, std::nullopt, initial, completion);
      throw RelaySendError(std::string(stoppedText), false);
    }
    if (exit && !exit->succeeded()) {
      startWatcher(creation, std::nullopt, initial, completion);
      throw RelaySendError(std::string(unconfirmedText), false);
    }
    // The flag delays handling the cancellation until the token has been checked, as startWatcher
    // needs this object.
    bool cancelled = false;
    try {
      co_await sleep(timing.confirmationInterval);
    } catch (const CancellationError&) {
      cancelled = true;
    }
    if (!token) throw CancellationError();
    if (cancelled) {
      // Cancelling ends the waiting, not the tool: the process goes on under the watcher, without
      // a completion report.
      startWatcher(creation, std::nullopt, initial, completion);
      throw CancellationError();
    }
  }
  // All polls are used up, though the tool may still be running, so the watcher takes it over here
  // too.
  startWatcher(creation, std::nullopt, initial, completion);
  throw RelaySendError(std::string(creation->stopped ? stoppedText : unconfirmedText), false);
}

// ---- After the confirmation ----

void RelayNewConversation::startWatcher(std::shared_ptr<Creation> creation,
                                        std::optional<ConversationReference> confirmed, RelayInitialTransfer initial,
                                        Completion completion) {
  // The token is taken now, while the object exists, so the watcher can later tell whether it
  // still does.
  spawn(watch(std::move(creation), std::move(confirmed), std::move(initial), std::move(completion), lifetime_.token()));
}

// Follows one process to its end, reports a completed reply and removes every trace of the
// creation. The shared pointer keeps the process usable across the waits.
Task<void> RelayNewConversation::watch(std::shared_ptr<Creation> creation,
                                       std::optional<ConversationReference> confirmed, RelayInitialTransfer initial,
                                       Completion completion, LifeToken token) {
  // Until the tool has ended; no time limit (a stop ends it).
  while (!creation->process->tryWait()) {
    bool cancelled = false;
    try {
      co_await sleep(timing.exitCheckInterval);
    } catch (const CancellationError&) {
      cancelled = true;
    }
    if (!token) co_return;
    // After the kill the loop goes round again, because tryWait still has to collect the exit.
    if (cancelled) creation->process->kill();
  }
  // The process has been collected, so a pending SIGKILL has no target left.
  creation->killTimer.cancel();

  // Completion is looked for only if the conversation was confirmed and the tool ended well by
  // itself.
  if (confirmed && creation->process->exit()->succeeded() && !creation->stopped) {
    for (int check = 0; check < timing.completionChecks; ++check) {
      if (co_await isCancelled()) break;
      const bool complete = co_await background(&completionCheck, *confirmed, initial, environment_);
      if (!token) co_return;
      if (complete) {
        // Called at most once, on the main path and not in the background check.
        if (completion) completion(*confirmed);
        break;
      }
      // No wait follows the last check: with 3 checks there are 2 pauses.
      if (check + 1 == timing.completionChecks) break;
      bool failed = false;
      try {
        co_await sleep(timing.completionInterval);
      } catch (const CancellationError&) {
        failed = true;
      }
      if (!token) co_return;
      if (failed) break;
    }
  }

  changeCount(-1);
  creations_.erase(std::remove(creations_.begin(), creations_.end(), creation), creations_.end());
  // Last on purpose: no member is used after this wait, so no token check is needed.
  co_await background(&removeInBackground, creation->folder);
}

// ---- Stopping ----

void RelayNewConversation::stopCodexCreations() {
  for (const auto& creation : creations_) {
    // Skips creations already being stopped, so a second call neither signals again nor restarts
    // the grace period.
    if (creation->stopped || !creation->process || creation->process->isReaped()) continue;
    creation->stopped = true;
    // Signals the whole process group, which includes commands the tool has started and that
    // stayed in it.
    creation->process->signalGroup(SIGTERM);
    // The creation owns the timer, so a shared pointer in the callback would keep both alive in a
    // circle.
    std::weak_ptr<Creation> weak = creation;
    creation->killTimer = Timer(postAfter(timing.stopGrace, [weak] {
      if (const auto still = weak.lock(); still && still->process && !still->process->isReaped()) {
        still->process->signalGroup(SIGKILL);
      }
    }));
  }
}

// Stays true after a stop until the watcher has removed the creation from the list.
bool RelayNewConversation::isStoppingCodexCreations() const {
  return std::any_of(creations_.begin(), creations_.end(), [](const auto& creation) { return creation->stopped; });
}

void RelayNewConversation::changeCount(int delta) {
  activeCodexProcesses_ += delta;
  // Called after the number has changed, so a listener that reads it sees the new value.
  if (onProcessCountChange) onProcessCountChange();
}

}  // namespace kelvo
