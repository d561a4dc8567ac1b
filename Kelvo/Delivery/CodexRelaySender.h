#pragma once
// Delivery into an existing Codex thread through the Codex command-line tool: connect to the
// thread as its writer (which proves it exists and is idle), hand the text to "codex queue", and,
// once the tool has accepted it, leave a watcher on the thread that reports only when the reply
// fails or the connection is lost. Also finds the tool for everything else that needs it.

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "Kelvo/Common/CodexReplyReport.h"
#include "Kelvo/Delivery/CodexThreadLoader.h"
#include "Platform/Task.h"
#include "KelvoCore/Transcripts/Conversation.h"
#include "KelvoCore/Transcripts/ConversationCatalog.h"
#include "KelvoCore/Transcripts/ConversationReference.h"

namespace kelvo {

// Reads the destination again for the watcher's completion check (the workspace model passes its
// one reader of references). Called on the watcher's thread; it may block.
using CodexConversationReader = std::function<Conversation(const ConversationReference&)>;

// Called at most once, from the watcher's thread.
using CodexLifecycleFailure = std::function<void(const CodexReplyReport&)>;

// The time limits of a delivery. The defaults are the product's; tests shorten them.
struct CodexDeliveryTiming {
  double acceptanceTimeout = 15.0;  // the queue command must have ended by then (uptime clock)
  double acceptancePoll = 0.05;     // between looks at the queue command
  double watcherTimeout = 3600.0;   // how long a watcher waits for the reply
  double watcherKeepAlive = 5.0;    // how often a waiting watcher pings its app-server
  CodexSessionTiming session{};
};

// The reply watchers of accepted messages. Each runs on a thread of its own for up to an hour and
// holds the app-server connection it was given; nobody waits for one. A watcher whose app-server
// goes ends within seconds, reporting that the connection ended. The owner (the workspace model)
// ends them when it goes away: they stop without a report, their children are reaped.
class CodexReplyWatchers {
 public:
  CodexReplyWatchers() = default;
  ~CodexReplyWatchers();
  CodexReplyWatchers(const CodexReplyWatchers&) = delete;
  CodexReplyWatchers& operator=(const CodexReplyWatchers&) = delete;

  // Watchers that have not ended yet.
  std::size_t running() const;
  // Blocks until every watcher has ended or `limit` has passed (real time); answers whether none runs.
  bool waitUntilIdle(std::chrono::milliseconds limit) const;
  // Ends every running watcher without a report and waits for them.
  void stopAll();

  struct Watch {
    std::shared_ptr<CodexThreadSession> session;
    ConversationReference reference;
    std::string text;
    std::optional<std::string> afterMessageID;
    CodexLifecycleFailure lifecycleFailure;
    std::function<void()> replyCompleted;  // the reply ended well (called on the watcher's thread)
    CodexConversationReader reader;
    double timeout = 3600.0;
    // Seconds between pings while it waits: a watcher whose app-server went ends within about that.
    double keepAlive = 5.0;
  };
  void start(Watch watch);

 private:
  struct Entry;
  void reapFinished();

  mutable std::mutex mutex_;
  std::vector<std::shared_ptr<Entry>> entries_;
};

// What a send needs besides the message.
struct CodexDelivery {
  CodexReplyWatchers* watchers = nullptr;  // where a reply watcher is left; required
  CodexConversationReader reader;          // the watcher's re-read of the destination; required
  // The application's environment: PATH and the home folder find the tool, and the queue command
  // runs with it.
  EnvironmentVariables environment = processEnvironment();
  CodexDeliveryTiming timing{};
  // Called on the watcher's thread when the reply ends well; may be empty.
  std::function<void()> replyCompleted;
};

namespace CodexRelaySender {

// The file-system path of the Codex command-line tool, or nothing: the first executable file
// "codex" of the places CodexToolLookup::search() looks at (PATH, npm's global folder, ~/.local/bin,
// nvm, pnpm, Volta, /usr/local/bin …).
std::optional<std::string> executable(std::string_view home, const EnvironmentVariables& environment);

// The longest text that can be handed to the queue command: Linux refuses a single argument of
// more than 128 KiB (with its terminating NUL), and the text travels as "--message=TEXT".
inline constexpr std::size_t maximumArgumentBytes = 128 * 1024;
bool fitsInOneArgument(const std::string& text);
// An argument ends at its first NUL: a text holding one would arrive cut short.
bool holdsNul(const std::string& text);

// Delivers `text` into the Codex thread of `reference`. Returns once the tool accepted the message
// (it does not mean that Codex has answered); when this connection resumed the thread, a watcher
// is left with the delivery's watchers that calls `lifecycleFailure` if the reply fails or the
// connection ends. `afterMessageID` is the destination's last message when the transfer was made:
// the watcher looks for the text after it. Failures are RelaySendError, except a launch failure of
// the queue command (std::system_error) and cancellation (CancellationError), which pass as they are.
Task<void> send(std::string text, ConversationReference reference, std::optional<std::string> afterMessageID,
                CodexLifecycleFailure lifecycleFailure, CodexDelivery delivery);

// Whether `conversation` holds `payload` as a user message after the message `afterMessageID`
// (from the first message without one), answered or not.
bool deliveredPayload(const std::string& payload, const std::optional<std::string>& afterMessageID,
                      const Conversation& conversation);

// Whether `conversation` shows `payload` answered: after the message `afterMessageID` (from the
// first message without one), the first user message equal to the payload is followed by an
// assistant message before the next user message. Never for a busy or branched conversation.
bool completedPayload(const std::string& payload, const std::optional<std::string>& afterMessageID,
                      const Conversation& conversation);

// What a watcher that ended with `error` reports.
CodexReplyReport replyReport(const CodexThreadLoaderError& error);

// How the turn that took a delivered message ended, as the thread's history shows it.
struct ReplyOutcome {
  // The turn is over (or the thread shows no turn with the message): asking again tells nothing new.
  bool ended = false;
  std::optional<CodexReplyReport> failure;  // the turn ended other than completed
};

// Asks the app-server (through the tool at `executable`, read-only) for the newest turns of the
// thread `threadID` and looks for the newest one whose user message is `payload`. Nothing ended
// when the thread cannot be read or that turn still runs. Blocks; never throws.
ReplyOutcome replyOutcome(const std::string& executable, const std::string& threadID, const std::string& payload,
                          CodexSessionTiming timing = {});

// The text of a failed connection to the thread: the load failure, the remedy when the connection
// ended (`disconnected`) and no app-server runs for the Codex home of `environment`, and on the
// next line the connection's own details.
std::string loadFailure(const EnvironmentVariables& environment, const std::string& details, bool disconnected);
// The remedy when nothing serves the Codex home `codexHome`.
std::string noAppServerText(const std::string& codexHome);

// The user texts of the failures.
inline constexpr std::string_view notFoundText =
    "Codex CLI was not found. Kelvo looked on PATH, in npm's global folder, ~/.local/bin, ~/.npm-global/bin and "
    "the folders of nvm, pnpm and Volta, and in /usr/local/bin; Settings lists each place. Nothing was sent. Install "
    "it (npm install -g @openai/codex) and use Retry, or use Copy to recover, or Set aside.";
inline constexpr std::string_view invalidConversationText =
    "The Codex conversation ID is invalid, so nothing was sent. Use Copy to recover.";
inline constexpr std::string_view tooLongText =
    "The message is too long to hand to Codex CLI in one piece (at most 128 KiB). Nothing was "
    "sent. Use Copy to recover.";
inline constexpr std::string_view nulText =
    "The message holds a NUL character, which can't be handed to Codex CLI. Nothing was sent. Use Copy to "
    "recover.";
inline constexpr std::string_view loadFailedText = "Couldn't load the Codex conversation. Nothing was sent.";
inline constexpr std::string_view acceptanceTimeoutText =
    "Codex acceptance verification timed out. Check delivery records before resending.";
inline constexpr std::string_view notAcceptedText =
    "Codex could not accept the queued message. Copy the pending message to recover.";
// Follows the reply's own failure sentence.
inline constexpr std::string_view arrivedAnywayText = "The transfer arrived; nothing needs to be sent again.";
inline constexpr std::string_view watcherEndedText =
    "The connection waiting for the Codex reply ended. Check the conversation and delivery "
    "records without resending.";

}  // namespace CodexRelaySender

}  // namespace kelvo
