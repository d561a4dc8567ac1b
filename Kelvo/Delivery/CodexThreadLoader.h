#pragma once
// A connection to the Codex command-line tool's app-server: the child "codex app-server proxy",
// spoken to as a WebSocket client over its standard input and output, carrying JSON-RPC. All I/O
// blocks the calling thread and is bounded by absolute deadlines on the uptime clock (seconds);
// a single poll waits at most a quarter of a second, so a passed deadline is noticed promptly.

#include <sys/types.h>

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "Kelvo/Common/CodexThreadLoaderError.h"
#include "Kelvo/Delivery/CodexWebSocketCodec.h"
#include "KelvoCore/Transcripts/ConversationReference.h"
#include "Platform/ChildProcess.h"

namespace kelvo {

// Seconds of the monotonic clock (uptime); every deadline of a session is a value of this clock.
double codexUptime();

// The time limits of a session. The defaults are the product's; tests shorten them.
struct CodexSessionTiming {
  double connectionTimeout = 20.0;  // the whole connection sequence
  double historyTimeout = 20.0;     // all requests of one history read
  double pollSliceLimit = 0.25;     // the longest single wait in poll
  double terminationGrace = 1.0;    // after SIGTERM, before SIGKILL
};

class CodexThreadSession final {
 public:
  using Json = nlohmann::json;

  // Starts the child `executable` with the arguments "app-server" and "proxy". Throws
  // std::system_error when it cannot be started, or the pipe-configuration failure.
  CodexThreadSession(const std::string& executable, std::string threadID, CodexSessionTiming timing = {});
  ~CodexThreadSession();
  CodexThreadSession(const CodexThreadSession&) = delete;
  CodexThreadSession& operator=(const CodexThreadSession&) = delete;

  // The upgrade, "initialize" and "initialized"; a writer also resumes the thread and requires that
  // no reply runs in it: the thread is idle, or its newest turn is over (a thread whose last reply
  // failed, or one the tool still calls active). Failures carry the connection stage in their text.
  void connect(bool readOnly);

  // Sends one request with the next id (11, 12, …) and returns its "result" object.
  Json request(const std::string& method, const Json& params, double until);
  // Waits for the response with this id, answering pings and dropping every other message.
  Json response(std::int64_t id, double until);
  // The "result" of `message` when it is the awaited response, nothing for any other message.
  static std::optional<Json> responseResult(const Json& message, std::int64_t expectedID, std::string_view threadID);
  // The next incoming JSON object of any kind; reads wait until `pollUntil` when given.
  Json receive(double until, std::optional<double> pollUntil = std::nullopt);
  // Returns once the reply to the watched message is over. With `payload`, the turn that the tool
  // shows taking it (a user message of that text) is the watched one as soon as it is shown: its
  // end decides, and no other turn counts. Until then, and without it: a turn of this thread that
  // started during the session has completed and `completionConfirmed` (when given) agrees, or it
  // completed while `failureConfirmed` says the thread holds the message. A watched turn that ends
  // otherwise (failed, interrupted, while `failureConfirmed`, else `completionConfirmed`, says it
  // is the one watched) throws a `replyFailed` error: "Codex's reply failed." (or "… was
  // interrupted."), and on the next line what the tool said about it.
  void waitForTurnCompletion(double timeout, std::function<bool()> completionConfirmed = {},
                             std::function<bool()> failureConfirmed = {},
                             std::optional<std::string> payload = std::nullopt);

  void write(std::string_view bytes, double until);
  std::string read(double until);
  // From now on, while this session waits for the app-server, it pings it every `interval`
  // seconds. The tool's proxy stays connected to an app-server that has gone until it has
  // something to write there; then it ends, and so does this session (disconnected).
  void keepAlive(double interval) { keepAlive_ = interval; }

  // Closes the pipes, stops the child (SIGTERM, then SIGKILL after the grace) and reaps it.
  // Never throws; a second call does nothing.
  void close() noexcept;
  // From any thread: the blocking call in progress, and every later one, fails as disconnected
  // within one poll slice. The owner still closes the session on its own thread.
  void interrupt() noexcept { interrupted_ = true; }

  const std::string& threadID() const { return threadID_; }
  pid_t processID() const { return child_ ? child_->pid() : -1; }
  bool isClosed() const { return closed_; }
  const CodexSessionTiming& timing() const { return timing_; }

  // The `replyFailed` error of a turn (an object of the tool's) that ended with `status`.
  static CodexThreadLoaderError turnFailure(const Json& turn, const std::string& status);

 private:
  void writeMessage(const Json& message, double until);
  // The next incoming JSON object: pings are answered, pongs dropped, a close frame ends the
  // session. Reads wait until `readUntil`; nothing is read once `until` has passed.
  Json nextMessage(double until, double readUntil);
  Json parseObject(const std::string& text);
  // Whether the thread's newest turn is still in progress, as its history shows it.
  bool lastTurnRuns(double until);

  std::string threadID_;
  CodexSessionTiming timing_;
  // Waits until `event` holds on the child or a poll slice ends: false then. Throws timeout when
  // no time is left before `until`, disconnected once the session is closed or the pipe is gone.
  bool awaitPipe(platform::ChildEvents event, double until);

  std::optional<platform::ChildProcess> child_;  // its standard input and output are pipes
  CodexWebSocketCodec codec_;
  std::atomic<bool> closed_ = false;
  std::atomic<bool> interrupted_ = false;
  std::set<std::string> startedTurns_;
  std::int64_t requestID_ = 10;
  double keepAlive_ = 0;  // seconds between pings; none when not positive
  double nextPing_ = 0;
};

namespace CodexThreadLoader {

// Whether an app-server serves the Codex home `codexHome`: its control socket
// ("app-server-control/app-server-control.sock" there) accepts a connection. "codex app-server
// proxy" reaches the thread only through it.
bool appServerRunning(const std::string& codexHome);
// The Codex home that sessions reach: they run with this process's environment ("CODEX_HOME",
// else ".codex" in the home folder).
std::string sessionCodexHome();
// Throws the `noAppServer` failure of a read unless an app-server serves `codexHome`: what is
// missing and how to start it. Starts no process.
void requireAppServer(const std::string& codexHome);

// A connected writer session for the thread (resumed and idle). The thread id must be a UUID.
std::unique_ptr<CodexThreadSession> connect(const std::string& executable, const std::string& threadID,
                                            CodexSessionTiming timing = {});

// The conversation of a Codex thread as the tool knows it: its verified local transcript when
// `preferLocalTranscript` is set and usable, else the server's turns.
Conversation readHistory(const std::string& executable, const ConversationReference& reference,
                         bool preferLocalTranscript, CodexSessionTiming timing = {});

}  // namespace CodexThreadLoader

}  // namespace kelvo
