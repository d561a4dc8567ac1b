#include "Kelvo/Delivery/CodexRelaySender.h"

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <system_error>
#include <utility>

#include "Kelvo/Common/RelaySendError.h"
#include "Kelvo/Delivery/CodexAnswers.h"
#include "Kelvo/Delivery/CodexToolLookup.h"
#include "KelvoCore/Relay/SavedPosition.h"
#include "KelvoCore/Support/Digest.h"
#include "KelvoCore/Support/Path.h"
#include "Platform/ChildProcess.h"

namespace kelvo {

namespace {

using platform::ChildProcess;

std::string folderOf(const std::string& path) {
  const std::size_t slash = path.find_last_of('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

// The queue command's environment: the application's, with PATH the tool's folder and the usual
// places of node, then the inherited PATH.
std::vector<std::string> queueEnvironment(const std::string& executable, EnvironmentVariables environment) {
  std::string path = folderOf(executable) + ":/opt/homebrew/bin:/usr/local/bin:/usr/bin:/bin";
  if (const auto inherited = environment.find("PATH"); inherited != environment.end() && !inherited->second.empty()) {
    path += ":" + inherited->second;
  }
  environment["PATH"] = path;
  std::vector<std::string> entries;
  for (const auto& [name, value] : environment) entries.push_back(name + "=" + value);
  return entries;
}

// What the blocking part of a send hands back to the waiting task.
struct Queued {
  std::shared_ptr<CodexThreadSession> session;  // absent when another connection is the writer
  std::shared_ptr<ChildProcess> command;
  double deadline = 0;  // uptime seconds
};

// Connects as the thread's writer and starts the queue command. Runs off the main thread.
Queued connectAndQueue(std::string executable, std::string threadID, std::string text, EnvironmentVariables environment,
                       CodexDeliveryTiming timing) {
  Queued queued;
  try {
    queued.session = CodexThreadLoader::connect(executable, threadID, timing.session);
  } catch (const CodexThreadLoaderError& error) {
    // An archived thread is said as it is: what the tool refused, and how to go on.
    if (error.kind() == CodexThreadLoaderError::Kind::archived) throw RelaySendError(error.message(), true);
    if (error.kind() != CodexThreadLoaderError::Kind::activeWriter) {
      throw RelaySendError(CodexRelaySender::loadFailure(environment, error.message(),
                                                         error.kind() == CodexThreadLoaderError::Kind::disconnected),
                           true);
    }
  } catch (const std::exception& error) {
    throw RelaySendError(CodexRelaySender::loadFailure(environment, error.what(), false), true);
  }

  platform::ChildLaunch launch;
  launch.executable = executable;
  // One argument: a text that begins with "-" cannot be taken for an option.
  launch.arguments = {"queue", "--thread", threadID, "--message=" + text};
  launch.environment = queueEnvironment(executable, std::move(environment));
  launch.standardInput = platform::ChildStreamSetup::nullDevice;
  launch.standardOutput = platform::ChildStreamSetup::nullDevice;
  launch.standardError = platform::ChildStreamSetup::nullDevice;
  try {
    queued.command = std::make_shared<ChildProcess>(launch);
  } catch (...) {
    if (queued.session) queued.session->close();
    throw;
  }
  queued.deadline = codexUptime() + timing.acceptanceTimeout;
  return queued;
}

// Waits up to `seconds` for the queue command; answers whether it has ended (and was reaped).
bool waitForCommand(std::shared_ptr<ChildProcess> command, double seconds) {
  return command
      ->waitFor(std::chrono::duration_cast<ChildProcess::Clock::duration>(
          std::chrono::duration<double>(std::max(seconds, 0.0))))
      .has_value();
}

void stopCommand(std::shared_ptr<ChildProcess> command, std::shared_ptr<CodexThreadSession> session) {
  command->terminate(std::chrono::seconds(1));
  if (session) session->close();
}

void closeSession(std::shared_ptr<CodexThreadSession> session) {
  if (session) session->close();
}

// After the waiting task was cancelled: the queue command may still be handing the message over,
// so it is left to finish until the acceptance deadline, then stopped; either way it is reaped.
void finishInBackground(std::shared_ptr<ChildProcess> command, std::shared_ptr<CodexThreadSession> session,
                        double deadline) {
  mainExecutor().runInBackground([command = std::move(command), session = std::move(session), deadline] {
    if (session) session->close();
    if (!waitForCommand(command, deadline - codexUptime())) command->terminate(std::chrono::seconds(1));
  });
}

}  // namespace

// ---- watchers ----

struct CodexReplyWatchers::Entry {
  std::shared_ptr<CodexThreadSession> session;
  std::atomic<bool> stopped = false;
  std::atomic<bool> finished = false;
  std::thread thread;
};

CodexReplyWatchers::~CodexReplyWatchers() { stopAll(); }

std::size_t CodexReplyWatchers::running() const {
  std::lock_guard lock(mutex_);
  std::size_t count = 0;
  for (const auto& entry : entries_) count += entry->finished ? 0 : 1;
  return count;
}

bool CodexReplyWatchers::waitUntilIdle(std::chrono::milliseconds limit) const {
  const auto giveUp = std::chrono::steady_clock::now() + limit;
  while (running() > 0) {
    if (std::chrono::steady_clock::now() >= giveUp) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return true;
}

void CodexReplyWatchers::stopAll() {
  std::vector<std::shared_ptr<Entry>> entries;
  {
    std::lock_guard lock(mutex_);
    entries.swap(entries_);
  }
  for (const auto& entry : entries) {
    entry->stopped = true;
    entry->session->interrupt();
  }
  for (const auto& entry : entries) {
    if (entry->thread.joinable()) entry->thread.join();
  }
}

void CodexReplyWatchers::reapFinished() {
  std::vector<std::shared_ptr<Entry>> done;
  {
    std::lock_guard lock(mutex_);
    std::erase_if(entries_, [&](const std::shared_ptr<Entry>& entry) {
      if (!entry->finished) return false;
      done.push_back(entry);
      return true;
    });
  }
  for (const auto& entry : done) {
    if (entry->thread.joinable()) entry->thread.join();
  }
}

void CodexReplyWatchers::start(Watch watch) {
  reapFinished();
  auto entry = std::make_shared<Entry>();
  entry->session = watch.session;
  std::lock_guard lock(mutex_);
  entries_.push_back(entry);
  Entry* raw = entry.get();
  raw->thread = std::thread([raw, watch = std::move(watch)] {
    CodexThreadSession& session = *watch.session;
    // Each check reads the destination again; a read that fails confirms nothing.
    const auto confirms = [&](bool (*judge)(const std::string&, const std::optional<std::string>&,
                                            const Conversation&)) {
      return [&, judge] {
        if (raw->stopped) return false;
        try {
          return judge(watch.text, watch.afterMessageID, watch.reader(watch.reference));
        } catch (...) {
          return false;
        }
      };
    };
    try {
      // The tool's proxy notices an app-server that went only when it writes to it.
      session.keepAlive(watch.keepAlive);
      // A turn that fails is the message's own once the thread holds the message: a failed turn
      // leaves no answer behind to confirm it by.
      session.waitForTurnCompletion(watch.timeout, confirms(&CodexRelaySender::completedPayload),
                                    confirms(&CodexRelaySender::deliveredPayload), watch.text);
      if (!raw->stopped && watch.replyCompleted) watch.replyCompleted();
    } catch (const CodexThreadLoaderError& error) {
      if (!raw->stopped && watch.lifecycleFailure) watch.lifecycleFailure(CodexRelaySender::replyReport(error));
    } catch (const std::exception& error) {
      if (!raw->stopped && watch.lifecycleFailure) {
        watch.lifecycleFailure({false, std::string(CodexRelaySender::watcherEndedText) + "\n" + error.what()});
      }
    }
    session.close();
    raw->finished = true;
  });
}

// ---- the sender ----

namespace CodexRelaySender {

std::optional<std::string> executable(std::string_view home, const EnvironmentVariables& environment) {
  return CodexToolLookup::search(home, environment).found;
}

bool fitsInOneArgument(const std::string& text) {
  // "--message=" + text + the terminating NUL.
  return text.size() + 11 <= maximumArgumentBytes;
}

bool holdsNul(const std::string& text) { return text.find('\0') != std::string::npos; }

CodexReplyReport replyReport(const CodexThreadLoaderError& error) {
  if (error.kind() != CodexThreadLoaderError::Kind::replyFailed) {
    return {false, std::string(watcherEndedText) + "\n" + error.what()};
  }
  // "Codex's reply failed." and what the tool said, on its own line, after it.
  const std::string what = error.what();
  const std::size_t lineEnd = what.find('\n');
  std::string sentence = what.substr(0, lineEnd) + " " + std::string(arrivedAnywayText);
  if (lineEnd != std::string::npos) sentence += what.substr(lineEnd);
  return {true, std::move(sentence)};
}

namespace {

// Where the search for a payload starts: after the message `afterMessageID` (from the first message
// without one); nothing when the conversation does not hold that id.
std::optional<std::size_t> searchStart(const Conversation& conversation,
                                       const std::optional<std::string>& afterMessageID) {
  if (!afterMessageID) return 0;
  const auto position = savedPosition(conversation, *afterMessageID);
  if (!position) return std::nullopt;
  return position->after();
}

bool isPayload(const Message& message, const std::string& payload) {
  return message.role == "user" && message.text == payload;
}

}  // namespace

bool deliveredPayload(const std::string& payload, const std::optional<std::string>& afterMessageID,
                      const Conversation& conversation) {
  const MessageList& messages = conversation.messages;
  const std::optional<std::size_t> start = searchStart(conversation, afterMessageID);
  return start && std::any_of(messages.begin() + *start, messages.end(),
                              [&](const Message& message) { return isPayload(message, payload); });
}

bool completedPayload(const std::string& payload, const std::optional<std::string>& afterMessageID,
                      const Conversation& conversation) {
  if (conversation.isBusy || conversation.hasAmbiguousBranches) return false;
  const MessageList& messages = conversation.messages;
  const std::optional<std::size_t> start = searchStart(conversation, afterMessageID);
  if (!start) return false;
  std::size_t index = *start;
  while (index < messages.size() && !isPayload(messages[index], payload)) ++index;
  if (index == messages.size()) return false;
  for (++index; index < messages.size(); ++index) {
    if (messages[index].role == "user") return false;
    if (messages[index].role == "assistant") return true;
  }
  return false;
}

namespace {

// How many of the newest turns are looked through for the message.
constexpr int recentTurns = 20;

}  // namespace

ReplyOutcome replyOutcome(const std::string& executable, const std::string& threadID, const std::string& payload,
                          CodexSessionTiming timing) {
  if (!digest::isUUID(threadID)) return {};
  try {
    CodexThreadSession session(executable, threadID, timing);
    try {
      session.connect(true);
      const double deadline = codexUptime() + timing.historyTimeout;
      // The thread is read first, as every history read does, so a thread the server has not
      // loaded yet answers the turns request too.
      session.request("thread/read", {{"threadId", threadID}, {"includeTurns", false}}, deadline);
      const nlohmann::json page = session.request(
          "thread/turns/list",
          {{"threadId", threadID}, {"limit", recentTurns}, {"sortDirection", "desc"}, {"itemsView", "full"}}, deadline);
      session.close();
      if (!page.is_object() || !page.contains("data") || !page["data"].is_array()) return {};
      if (const auto turn = CodexAnswers::turnHolding(page, payload)) {
        if (turn->status == "completed") return {true, std::nullopt};
        if (turn->status != "failed" && turn->status != "interrupted") return {};
        return {true, replyReport(CodexThreadLoaderError(CodexAnswers::failureText(*turn),
                                                         CodexThreadLoaderError::Kind::replyFailed))};
      }
      return {true, std::nullopt};
    } catch (...) {
      session.close();
      return {};
    }
  } catch (...) {
    return {};
  }
}

std::string noAppServerText(const std::string& codexHome) {
  return "No Codex app-server is running for the Codex home " + codexHome +
         ". Start one with \"CODEX_HOME=" + codexHome + " codex app-server --listen unix://\" and send again.";
}

std::string loadFailure(const EnvironmentVariables& environment, const std::string& details, bool disconnected) {
  std::string message(loadFailedText);
  // The usual cause of a connection that ends at once: no app-server serves the Codex home, and
  // the tool's proxy has nothing to reach. Saying so, and how to start one, beats the stage.
  if (disconnected) {
    const std::string home = ConversationCatalog::codexHome(homeFolder(environment), environment);
    if (!CodexThreadLoader::appServerRunning(home)) message += " " + noAppServerText(home);
  }
  return message + "\n" + details;
}

Task<void> send(std::string text, ConversationReference reference, std::optional<std::string> afterMessageID,
                CodexLifecycleFailure lifecycleFailure, CodexDelivery delivery) {
  const CodexDeliveryTiming timing = delivery.timing;
  if (reference.agent != Agent::codex || !digest::isUUID(reference.sessionID)) {
    throw RelaySendError(std::string(invalidConversationText), true);
  }
  const std::optional<std::string> tool = executable(homeFolder(delivery.environment), delivery.environment);
  if (!tool) throw RelaySendError(std::string(notFoundText), true);
  if (holdsNul(text)) throw RelaySendError(std::string(nulText), true);
  if (!fitsInOneArgument(text)) throw RelaySendError(std::string(tooLongText), true);

  Queued queued = co_await background(connectAndQueue, *tool, reference.sessionID, text, delivery.environment, timing);

  while (!co_await background(waitForCommand, queued.command, timing.acceptancePoll)) {
    if (co_await isCancelled()) {
      finishInBackground(queued.command, queued.session, queued.deadline);
      throw CancellationError();
    }
    if (codexUptime() >= queued.deadline) {
      co_await background(stopCommand, queued.command, queued.session);
      throw RelaySendError(std::string(acceptanceTimeoutText), false);
    }
  }
  if (!queued.command->exit()->succeeded()) {
    co_await background(closeSession, queued.session);
    throw RelaySendError(std::string(notAcceptedText), false);
  }
  if (queued.session) {
    CodexReplyWatchers::Watch watch;
    watch.session = queued.session;
    watch.reference = std::move(reference);
    watch.text = std::move(text);
    watch.afterMessageID = std::move(afterMessageID);
    watch.lifecycleFailure = std::move(lifecycleFailure);
    watch.replyCompleted = std::move(delivery.replyCompleted);
    watch.reader = std::move(delivery.reader);
    watch.timeout = timing.watcherTimeout;
    watch.keepAlive = timing.watcherKeepAlive;
    delivery.watchers->start(std::move(watch));
  }
}

}  // namespace CodexRelaySender

}  // namespace kelvo
