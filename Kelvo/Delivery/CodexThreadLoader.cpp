/*
 * Runs "app-server proxy" of the Codex executable as a child process and exchanges JSON messages
 * with it as WebSocket frames over its pipes. The constructor starts the child, and connect() must
 * succeed before request(), receive() or waitForTurnCompletion() is of use. After the upgrade,
 * incoming data takes one path: awaitPipe, read, the codec, then nextMessage, which answers pings
 * and hands out text messages. Deadlines are absolute codexUptime() values passed down that path,
 * and awaitPipe also notices a closed, interrupted or quitting session. The functions in
 * CodexThreadLoader open sessions for sending or for reading history, and test whether an
 * app-server listens.
 */
#include "Kelvo/Delivery/CodexThreadLoader.h"

#include <signal.h>
#include <fcntl.h>
#include <sys/socket.h>
#include <sys/un.h>

#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <system_error>
#include <vector>

#include "Kelvo/Delivery/CodexAnswers.h"
#include "Kelvo/Delivery/CodexStoredHistory.h"
#include "KelvoCore/Support/Digest.h"
#include "KelvoCore/Support/FileDescriptor.h"
#include "KelvoCore/Support/Hosts.h"
#include "KelvoCore/Transcripts/ConversationCatalog.h"
#include "KelvoCore/Support/ToolJson.h"
#include "Platform/Runtime.h"

namespace kelvo {

namespace {

using Error = CodexThreadLoaderError;

// Writing to a child that has gone must fail with EPIPE, not kill Kelvo. Linux has no
// per-descriptor switch, so the signal is ignored for the whole process.
void ignoreSIGPIPE() {
  static std::once_flag once;
  std::call_once(once, [] { ::signal(SIGPIPE, SIG_IGN); });
}

// "/usr/bin/codex" gives "/usr/bin", "/codex" gives "/", and a bare "codex" gives ".".
std::string directoryOf(const std::string& path) {
  const std::size_t slash = path.find_last_of('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

// The application's environment with the tool's folder in front of PATH.
std::vector<std::string> childEnvironment(const std::string& executable) {
  const char* inherited = std::getenv("PATH");
  // An empty PATH is treated like an unset one: appended as it is, it would leave a trailing
  // colon, which stands for the current folder. With "/opt/x/codex" and no PATH the child gets
  // "/opt/x:/usr/bin:/bin".
  const std::string path = inherited && *inherited ? inherited : "/usr/bin:/bin";
  return platform::environmentWith({"PATH=" + directoryOf(executable) + ":" + path});
}

std::string compact(const nlohmann::json& value) { return value.dump(); }

}  // namespace

// Seconds on the steady clock, so setting the system time neither shortens nor extends a deadline.
// Only differences between two values mean anything.
double codexUptime() {
  return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

CodexThreadSession::CodexThreadSession(const std::string& executable, std::string threadID, CodexSessionTiming timing)
    : threadID_(std::move(threadID)), timing_(timing) {
  // Must come before the first write to the child's pipe.
  ignoreSIGPIPE();
  try {
    // Standard error goes to the null device, so nobody has to drain it; a pipe left unread could
    // fill up and stall the child.
    child_.emplace(platform::ChildLaunch{.executable = executable,
                                         .arguments = {"app-server", "proxy"},
                                         .environment = childEnvironment(executable),
                                         .standardInput = platform::ChildStreamSetup::pipe,
                                         .standardOutput = platform::ChildStreamSetup::pipe,
                                         .standardError = platform::ChildStreamSetup::nullDevice});
  } catch (...) {
    closed_ = true;
    throw;
  }
}

// close() does its work once, so an earlier explicit close does no harm.
CodexThreadSession::~CodexThreadSession() { close(); }

// Waits for one pipe event for at most one poll slice. False means only that the slice passed, so
// callers loop and come back through the checks here.
bool CodexThreadSession::awaitPipe(platform::ChildEvents event, double until) {
  const platform::ChildPipe pipe = event == platform::childEvent::inputWritable ? platform::ChildPipe::standardInput
                                                                                : platform::ChildPipe::standardOutput;
  // A quitting application ends every session at its next look (at most one poll slice).
  if (closed_ || interrupted_ || isShuttingDown() || !child_->isOpen(pipe)) throw Error::disconnected();
  // With 10 seconds left and a slice limit of 0.5, the poll lasts 0.5 seconds; near the deadline
  // it shrinks to what is left. Once nothing is left this throws, even if the pipe is ready.
  const double left = until - codexUptime();
  if (left <= 0) throw Error::timedOut();
  try {
    return child_->poll(event, fromSeconds(std::min(left, timing_.pollSliceLimit))) != 0;
  } catch (const std::system_error&) {
    throw Error::disconnected();
  }
}

// `bytes` is only a view: the caller's string must live until this returns, as a temporary in the
// call expression does.
void CodexThreadSession::write(std::string_view bytes, double until) {
  while (!bytes.empty()) {
    if (!awaitPipe(platform::childEvent::inputWritable, until)) continue;
    try {
      // The pipe may take just part: if 4 of 10 bytes go, the other 6 are tried after the next
      // wait.
      bytes.remove_prefix(child_->writeSome(bytes));
    } catch (const std::system_error&) {
      throw Error::disconnected();
    }
  }
}

// Returns whatever bytes have arrived, at least one. A chunk may end in the middle of a header or
// frame, so callers have to collect.
std::string CodexThreadSession::read(double until) {
  while (true) {
    // Pings go out only while somebody reads. Since awaitPipe returns after each slice, a silent
    // connection gets them too.
    if (keepAlive_ > 0 && codexUptime() >= nextPing_) {
      nextPing_ = codexUptime() + keepAlive_;
      write(CodexWebSocketCodec::clientFrame(9, "kelvo"), until);
    }
    if (!awaitPipe(platform::childEvent::outputReadable, until)) continue;
    std::string chunk;
    const bool open = child_->readAvailable(platform::ChildPipe::standardOutput, chunk);
    // Data is handed over before the end of the pipe is reported, so the last bytes of a child
    // that has exited aren't lost; the next call throws.
    if (!chunk.empty()) return chunk;
    if (!open) throw Error::disconnected();
  }
}

void CodexThreadSession::writeMessage(const Json& message, double until) {
  write(CodexWebSocketCodec::clientFrame(1, compact(message)), until);
}

CodexThreadSession::Json CodexThreadSession::parseObject(const std::string& text) {
  Json value = json::parseAsWritten<Json>(text);  // a parse failure is thrown as the parser's own error
  if (!value.is_object()) throw Error::invalidResponse();
  return value;
}

void CodexThreadSession::connect(bool readOnly) {
  // One time budget for all the steps below, not one for each.
  const double deadline = codexUptime() + timing_.connectionTimeout;
  // Declared outside the try block so that the handlers can name the step that failed.
  const char* stage = "HTTP Upgrade";
  try {
    const std::vector<std::uint8_t> keyBytes = digest::randomBytes(16);
    const std::string key =
        digest::base64Encode(std::string_view(reinterpret_cast<const char*>(keyBytes.data()), keyBytes.size()));
    write("GET / HTTP/1.1\r\nHost: " + std::string(hosts::loopback) +
              "\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
              "Sec-WebSocket-Key: " +
              key + "\r\nSec-WebSocket-Version: 13\r\n\r\n",
          deadline);

    std::string collected;
    std::size_t headerEnd = std::string::npos;
    while (headerEnd == std::string::npos) {
      // The blank line may be split between chunks, such as "\r\n\r" and then "\n", so the search
      // restarts 3 bytes back: at 97 when 100 bytes are held.
      const std::size_t searchFrom = collected.size() >= 3 ? collected.size() - 3 : 0;
      collected += read(deadline);
      headerEnd = collected.find("\r\n\r\n", searchFrom);
      if (headerEnd == std::string::npos && collected.size() > 65'536) {
        throw Error::invalidResponse();
      }
    }
    // Steps over the four bytes found, so the part validated includes the blank line.
    headerEnd += 4;
    CodexWebSocketCodec::validateUpgrade(std::string_view(collected).substr(0, headerEnd), key);
    // Bytes read beyond the header already belong to the first frames; dropping them would put the
    // codec out of step.
    codec_.append(std::string_view(collected).substr(headerEnd));

    stage = "initialize";
    writeMessage({{"id", 1},
                  {"method", "initialize"},
                  {"params", {{"clientInfo", {{"name", "kelvo"}, {"title", "Kelvo"}, {"version", "0.1"}}}}}},
                 deadline);
    // The answer's content isn't needed, but it has to arrive without an error before
    // "initialized" is sent.
    response(1, deadline);

    stage = "initialized / thread-resume";
    writeMessage({{"method", "initialized"}, {"params", Json::object()}}, deadline);
    // A read-only session never resumes the thread, so neither its status nor a running reply
    // stands in the way of reading it.
    if (readOnly) return;

    writeMessage(
        {{"id", 2}, {"method", "thread/resume"}, {"params", {{"threadId", threadID_}, {"excludeTurns", true}}}},
        deadline);
    const std::optional<std::string> status = CodexAnswers::threadStatus(response(2, deadline), threadID_);
    const bool named = status.has_value();
    const bool idle = status == std::optional<std::string>("idle");
    if (!named) throw Error(std::string(Error::notIdleText), Error::Kind::other);
    // A thread whose last turn failed ("systemError"), or that the tool still calls active once
    // its turns are over (as after a review), takes a message at once: whether a reply runs is
    // what the thread's history shows.
    if (!idle && lastTurnRuns(deadline)) throw Error(std::string(Error::replyRunningText), Error::Kind::other);
    // Turns seen before this point must not count as replies when waitForTurnCompletion looks for
    // the ones that started.
    startedTurns_.clear();
  } catch (const Error& error) {
    // What the tool said of an archived thread needs no stage: it says what to do.
    if (error.kind() == Error::Kind::archived) throw;
    // The kind is kept, since callers branch on it; only the text gains the stage, as in
    // "(connection stage: initialize)".
    throw Error(error.message() + " (connection stage: " + stage + ")", error.kind());
  } catch (const std::exception& error) {
    throw Error(std::string(error.what()) + " (connection stage: " + stage + ")", Error::Kind::other);
  }
}

bool CodexThreadSession::lastTurnRuns(double until) {
  return CodexAnswers::lastTurnRuns(request(
      "thread/turns/list",
      {{"threadId", threadID_}, {"limit", 1}, {"sortDirection", "desc"}, {"itemsView", "notLoaded"}}, until));
}

CodexThreadSession::Json CodexThreadSession::request(const std::string& method, const Json& params, double until) {
  // Each request gets a new number, so a late answer can't be taken for a newer one: if request 5
  // timed out, its answer is dropped while 6 is awaited.
  ++requestID_;
  writeMessage({{"id", requestID_}, {"method", method}, {"params", params}}, until);
  return response(requestID_, until);
}

CodexThreadSession::Json CodexThreadSession::response(std::int64_t id, double until) {
  while (true) {
    // Messages that don't answer this request, notifications included, are dropped here. Turn
    // events that arrive during a request therefore never reach waitForTurnCompletion.
    if (std::optional<Json> result = responseResult(nextMessage(until, until), id, threadID_)) {
      return std::move(*result);
    }
  }
}

// `until` limits the whole call, `readUntil` only the wait for new bytes. Frames already in the
// codec are delivered even when `readUntil` has passed.
CodexThreadSession::Json CodexThreadSession::nextMessage(double until, double readUntil) {
  while (true) {
    // Checked on each round, so a steady stream of pings and pongs can't hold the caller past its
    // deadline.
    if (codexUptime() >= until) throw Error::timedOut();
    std::optional<CodexWebSocketCodec::Event> event = codec_.next();
    if (!event) {
      codec_.append(read(readUntil));
      continue;
    }
    switch (event->kind) {
      case CodexWebSocketCodec::Event::Kind::ping:
        // Opcode 10 is a pong, which has to carry the ping's payload back.
        write(CodexWebSocketCodec::clientFrame(10, event->payload), until);
        break;
      case CodexWebSocketCodec::Event::Kind::pong:
        break;
      case CodexWebSocketCodec::Event::Kind::close:
        throw Error::disconnected();
      case CodexWebSocketCodec::Event::Kind::text:
        return parseObject(event->payload);
    }
  }
}

// Three outcomes: nullopt for a message that isn't the expected answer, an exception for an error
// or a malformed answer, otherwise the result object.
std::optional<CodexThreadSession::Json> CodexThreadSession::responseResult(const Json& message, std::int64_t expectedID,
                                                                           std::string_view threadID) {
  const auto id = message.find("id");
  if (id == message.end()) return std::nullopt;
  std::optional<std::int64_t> number;
  if (id->is_number_integer()) {
    // A larger unsigned value would turn negative in the conversion and might match a wrong ID.
    if (id->is_number_unsigned() && id->get<std::uint64_t>() > static_cast<std::uint64_t>(INT64_MAX)) {
      return std::nullopt;
    }
    number = id->get<std::int64_t>();
  } else if (id->is_number_float()) {
    const double value = id->get<double>();
    // 2.0 counts as 2, while 2.5 matches nothing. The bound keeps the cast inside the range of
    // int64_t, outside of which it is undefined.
    if (std::trunc(value) == value && std::abs(value) < 9.0e18) number = static_cast<std::int64_t>(value);
  }
  if (!number || *number != expectedID) return std::nullopt;

  const auto error = message.find("error");
  // The key alone decides: even an "error" of null ends in invalidResponse.
  if (error != message.end()) {
    if (error->is_object()) {
      const auto code = error->find("code");
      const auto text = error->find("message");
      // The text must match in full, thread ID included. Any other wording falls through to the
      // general error below.
      if (code != error->end() && code->is_number_integer() && code->get<std::int64_t>() == -32600 &&
          text != error->end() && text->is_string() &&
          text->get<std::string>() == "thread " + std::string(threadID) + " already has an active writer") {
        throw Error(std::string(Error::activeWriterText), Error::Kind::activeWriter);
      }
      // "session <id> is archived. Run `codex unarchive <id>` to unarchive it first."
      if (code != error->end() && code->is_number_integer() && code->get<std::int64_t>() == -32600 &&
          text != error->end() && text->is_string() &&
          text->get<std::string>().starts_with("session " + std::string(threadID) + " is archived")) {
        // Matched by its beginning only, so the advice that follows may vary. connect() passes
        // this kind on without adding a stage.
        throw Error(Error::archivedText(threadID), Error::Kind::archived);
      }
    }
    throw Error::invalidResponse();
  }
  const auto result = message.find("result");
  if (result == message.end() || !result->is_object()) throw Error::invalidResponse();
  return *result;
}

CodexThreadSession::Json CodexThreadSession::receive(double until, std::optional<double> pollUntil) {
  return nextMessage(until, pollUntil.value_or(until));
}

// Follows a reply to its end in one of two ways. With a payload, the turn whose user message has
// exactly that text is found, and its end decides. Until it is found, or without a payload, any
// turn seen starting here counts, and the callbacks tell whether its end concerns the message.
void CodexThreadSession::waitForTurnCompletion(double timeout, std::function<bool()> completionConfirmed,
                                               std::function<bool()> failureConfirmed,
                                               std::optional<std::string> payload) {
  // With neither callback given, a failed turn throws at once and a completed one ends the wait on
  // the next round.
  if (!failureConfirmed) failureConfirmed = completionConfirmed;
  // A negative timeout counts as zero; the loop is then skipped and the call times out.
  const double deadline = codexUptime() + std::max(timeout, 0.0);
  bool completed = false;
  // The turn that took the message, once the tool has shown it: only its end is the reply's.
  std::optional<std::string> ownTurn;
  while (codexUptime() < deadline) {
    Json message;
    try {
      if (completed) {
        // After a good end the callback is asked again on each round, with a wait of at most one
        // slice for further messages in between.
        if (!completionConfirmed || completionConfirmed()) return;
        message = receive(deadline, std::min(codexUptime() + timing_.pollSliceLimit, deadline));
      } else {
        message = receive(deadline);
      }
    } catch (const Error& error) {
      // Here a timeout just means that the slice is over. Before completion it is the real
      // deadline and goes to the caller.
      if (completed && error.kind() == Error::Kind::timeout) continue;
      throw;
    }

    const auto method = message.find("method");
    const auto params = message.find("params");
    if (method == message.end() || !method->is_string() || params == message.end() || !params->is_object()) {
      continue;
    }
    const auto thread = params->find("threadId");
    if (thread == params->end() || !thread->is_string() || thread->get<std::string>() != threadID_) continue;
    const std::string name = method->get<std::string>();
    // Both events are tried, so the turn is recognised by whichever first carries the text. Once
    // set, ownTurn isn't replaced, even if a later message repeats it.
    if (payload && !ownTurn && (name == "item/started" || name == "item/completed")) {
      const auto turnID = params->find("turnId");
      const auto item = params->find("item");
      if (turnID != params->end() && turnID->is_string() && item != params->end() &&
          CodexAnswers::userMessageText(*item) == *payload) {
        ownTurn = turnID->get<std::string>();
      }
      continue;
    }
    const auto turn = params->find("turn");
    if (turn == params->end() || !turn->is_object()) continue;
    const auto turnID = turn->find("id");
    if (turnID == turn->end() || !turnID->is_string()) continue;
    const std::string id = turnID->get<std::string>();
    if (name == "turn/started") {
      startedTurns_.insert(id);
      continue;
    }
    if (name != "turn/completed") continue;
    const auto status = turn->find("status");
    // A missing status becomes an empty string, which is handled as a failure, not as success.
    const std::string ended = status != turn->end() && status->is_string() ? status->get<std::string>() : "";
    if (ownTurn) {
      // The turn that took the message ended: the reply is over, whatever the thread does next.
      if (id != *ownTurn) continue;
      if (ended == "completed") return;
      throw turnFailure(*turn, ended);
    }
    // The end of a turn whose start wasn't seen here is ignored: it may have been running before
    // the message was sent.
    if (!startedTurns_.contains(id)) continue;
    if (ended == "completed") {
      // A turn ended well once the thread held the message: that reply is over, and a later turn
      // (one the user starts) is none of this watcher's.
      if (failureConfirmed && failureConfirmed()) return;
      // Not confirmed yet, so the loop goes on and polls completionConfirmed until it agrees or
      // time runs out.
      completed = true;
    } else if (!failureConfirmed || failureConfirmed()) {
      // If the callback doesn't confirm, this is skipped and the wait goes on, since the failed
      // turn may not be the one that took the message.
      throw turnFailure(*turn, ended);
    }
  }
  throw Error::timedOut();
}

CodexThreadLoaderError CodexThreadSession::turnFailure(const Json& turn, const std::string& status) {
  CodexAnswers::Turn ended = CodexAnswers::turnOf(turn);
  // Sets the status the caller judged by, so the text agrees with that decision even when the turn
  // named none.
  ended.status = status;
  return Error(CodexAnswers::failureText(ended), Error::Kind::replyFailed);
}

void CodexThreadSession::close() noexcept {
  // The exchange lets only the first caller through, also when two threads close at once. child_
  // isn't reset, so closed_ is what tells awaitPipe that the session is over.
  if (closed_.exchange(true)) return;
  if (!child_) return;
  // Closing its pipes lets the child end by itself; one that does not gets SIGTERM, then SIGKILL.
  // It is reaped either way, and its id is never signalled once reaped.
  child_->closeStandardInput();
  child_->closePipe(platform::ChildPipe::standardOutput);
  child_->terminate(fromSeconds(timing_.terminationGrace));
}

namespace CodexThreadLoader {

bool appServerRunning(const std::string& codexHome) {
  std::string socketPath = codexHome + "/app-server-control/app-server-control.sock";
  sockaddr_un address{};
  // A socket's address holds at most 107 bytes; a deeper one is reached through its folder.
  FileDescriptor folder;
  // Equality counts as too long because the terminating zero needs a byte as well. The way through
  // the open folder is short, such as "/proc/self/fd/7/app-server-control.sock".
  if (socketPath.size() >= sizeof(address.sun_path)) {
    // `folder` is declared outside this block because the descriptor must stay open until
    // connect() below has used the path.
    folder.reset(::open((codexHome + "/app-server-control").c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
    if (!folder.valid()) return false;
    socketPath = "/proc/self/fd/" + std::to_string(folder.get()) + "/app-server-control.sock";
  }
  address.sun_family = AF_UNIX;
  std::memcpy(address.sun_path, socketPath.c_str(), socketPath.size() + 1);
  FileDescriptor socket(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  // Failing to create a socket says nothing about the server, so it isn't reported as absent.
  if (!socket.valid()) return true;
  // A socket file left behind with nobody listening refuses the connection and counts as not
  // running.
  return ::connect(socket.get(), reinterpret_cast<const sockaddr*>(&address), sizeof(address)) == 0;
}

std::string sessionCodexHome() {
  const EnvironmentVariables environment = processEnvironment();
  return ConversationCatalog::codexHome(homeFolder(environment), environment);
}

void requireAppServer(const std::string& codexHome) {
  if (appServerRunning(codexHome)) return;
  throw Error(
      "Kelvo reads this Codex conversation through Codex's app-server, and no Codex app-server is running "
      "for the Codex home " +
          codexHome + ". Start one with \"CODEX_HOME=" + codexHome +
          " codex app-server --listen unix://\"; Kelvo goes on by itself once it answers.",
      Error::Kind::noAppServer);
}

std::unique_ptr<CodexThreadSession> connect(const std::string& executable, const std::string& threadID,
                                            CodexSessionTiming timing) {
  // Checked before the child is started, so a malformed ID costs no process.
  if (!digest::isUUID(threadID)) throw Error::invalidResponse();
  auto session = std::make_unique<CodexThreadSession>(executable, threadID, timing);
  try {
    // False asks for the resume as well: the session returned is ready to take a message.
    session->connect(false);
  } catch (...) {
    session->close();
    throw;
  }
  return session;
}

Conversation readHistory(const std::string& executable, const ConversationReference& reference,
                         bool preferLocalTranscript, CodexSessionTiming timing) {
  if (reference.agent != Agent::codex || !digest::isUUID(reference.sessionID)) {
    throw Error::invalidResponse();
  }
  CodexThreadSession session(executable, reference.sessionID, timing);
  try {
    session.connect(true);
    // Starts after the connection is made, so a slow handshake doesn't use up the history's time.
    // All of its requests share this one deadline, however many pages there are.
    const double deadline = codexUptime() + timing.historyTimeout;
    Conversation conversation =
        CodexStoredHistory::read(reference, preferLocalTranscript,
                                 [&session, deadline](const std::string& method, const nlohmann::json& params) {
                                   // `session` is captured by reference, which holds because
                                   // read() finishes with the callback before the session is
                                   // closed.
                                   return session.request(method, params, deadline);
                                 });
    session.close();
    return conversation;
  } catch (...) {
    session.close();
    throw;
  }
}

}  // namespace CodexThreadLoader

}  // namespace kelvo
