// The Codex sender against a stand-in "codex" (the session tests' fake app-server, which also
// plays the queue command): finding the tool, the queue command's argument and its outcomes,
// the acceptance deadline, and the reply watcher. The real tool's road is in CodexCLI_test.cpp.

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <optional>
#include <thread>

#include <nlohmann/json.hpp>

#include "Kelvo/Delivery/CodexRelaySender.h"
#include "Kelvo/Common/RelaySendError.h"
#include "KelvoCore/Support/Digest.h"
#include "Platform/ManualExecutor.h"
#include "support/TemporaryFolder.h"
#include "support/TestPaths.h"

namespace kelvo {
namespace { namespace KELVO_UNITY_ID {

namespace fs = std::filesystem;
using test::TemporaryFolder;

// The sender refuses a session id that is not a UUID, so the shared id has to have that form.
const std::string thread = "0199a2b3-c4d5-7e6f-8091-a2b3c4d5e6f7";

const std::string initializeSteps =
    "upgrade\nexpect initialize\nsend {\"id\":$id,\"result\":{}}\nexpect initialized\nexpect thread/resume\n";
const std::string resumeIdle =
    initializeSteps + "send {\"id\":$id,\"result\":{\"thread\":{\"id\":\"$thread\",\"status\":{\"type\":\"idle\"}}}}\n";

// An empty status leaves the key out instead of sending an empty string. For example,
// turn("turn/completed", "completed") carries {"id":"turn-1","status":"completed"}, while
// turn("turn/started") carries {"id":"turn-1"}. The turn id is the same in each call.
std::string turn(const std::string& method, const std::string& status = "") {
  std::string turnObject = "{\"id\":\"turn-1\"" + (status.empty() ? "" : ",\"status\":\"" + status + "\"") + "}";
  return "send {\"method\":\"" + method + "\",\"params\":{\"threadId\":\"$thread\",\"turn\":" + turnObject + "}}\n";
}

// Sets an environment variable for one test and puts the old value back.
class ScopedVariable {
 public:
  ScopedVariable(const char* name, const std::string& value) : name_(name) {
    // The old value is copied because a later setenv may invalidate the pointer from getenv. old_
    // stays empty for a variable that was not set, which lets the destructor remove it again
    // instead of leaving it set to an empty text.
    if (const char* old = std::getenv(name)) old_ = old;
    ::setenv(name, value.c_str(), 1);
  }
  ~ScopedVariable() {
    if (old_) {
      ::setenv(name_, old_->c_str(), 1);
    } else {
      ::unsetenv(name_);
    }
  }
  // A copy would put the old value back a second time, possibly in the middle of a test.
  ScopedVariable(const ScopedVariable&) = delete;
  ScopedVariable& operator=(const ScopedVariable&) = delete;

 private:
  // Only the pointer is kept, so the name has to live as long as this object; a string literal
  // does.
  const char* name_;
  std::optional<std::string> old_;
};

// The transcript path names no real file. What the thread holds is decided by the reader that a
// test puts into CodexDelivery.
ConversationReference codexReference(const std::string& sessionID = thread) {
  ConversationReference reference;
  reference.agent = Agent::codex;
  reference.sessionID = sessionID;
  reference.title = "Destination";
  reference.transcriptPath = "/nonexistent/rollout-" + sessionID + ".jsonl";
  return reference;
}

Conversation conversationOf(std::vector<Message> messages, bool busy = false, bool branched = false) {
  Conversation conversation;
  conversation.id = thread;
  conversation.messages = std::move(messages);
  conversation.isBusy = busy;
  conversation.hasAmbiguousBranches = branched;
  return conversation;
}

// What the sender's task ended with.
struct Outcome {
  bool done = false;
  // Optional, so that a send without a RelaySendError differs from one whose message is empty.
  // canRetry has a meaning only when this is set.
  std::optional<std::string> error;  // the RelaySendError's message
  bool canRetry = false;
  bool cancelled = false;
  std::string other;  // any other failure's text
};

Task<void> sendAndRecord(std::string text, ConversationReference reference, CodexLifecycleFailure failure,
                         CodexDelivery delivery, Outcome* outcome) {
  try {
    // The mark is fixed to "before", so a conversation that is to confirm the delivery needs a
    // message with that id ahead of the payload.
    co_await CodexRelaySender::send(std::move(text), std::move(reference), std::string("before"), std::move(failure),
                                    std::move(delivery));
  } catch (const RelaySendError& error) {
    // The first matching handler takes the exception, so the two specific types are listed ahead
    // of std::exception and whatever is left ends up in other.
    outcome->error = error.message();
    outcome->canRetry = error.canRetry();
  } catch (const CancellationError&) {
    outcome->cancelled = true;
  } catch (const std::exception& error) {
    outcome->other = error.what();
  }
  outcome->done = true;
}

class CodexRelaySenderTest : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(folder_ / "bin");
    fs::create_symlink(KELVO_FAKE_CODEX_APP_SERVER, folder_ / "bin/codex");
    // The path exists only once folder_ does, hence the optional. log_ is declared after folder_
    // and so is destroyed first: the variable is restored before the folder goes.
    log_.emplace("FAKE_APP_SERVER_LOG", folder_ / "log");
    timing_.acceptanceTimeout = 10.0;
    timing_.watcherTimeout = 20.0;
    timing_.session.connectionTimeout = 10.0;
    timing_.session.terminationGrace = 0.2;
  }
  void TearDown() override {
    // Watchers can still hold a connection and its child, so they are stopped before the check for
    // leftover children.
    watchers_.stopAll();
    ::unsetenv("FAKE_APP_SERVER_SCRIPT");
    ::unsetenv("FAKE_QUEUE_SCRIPT");
    // Every child the sender started is gone and reaped.
    int status = 0;
    EXPECT_EQ(::waitpid(-1, &status, WNOHANG), -1);
    // ECHILD tells "no child exists" from any other reason for waitpid to return -1.
    EXPECT_EQ(errno, ECHILD);
  }

  // Has to be called before send(): the delivery takes a snapshot of the process's environment,
  // and a later change would not reach the children of that send.
  void script(const std::string& server, const std::string& queue) {
    ::setenv("FAKE_APP_SERVER_SCRIPT", server.c_str(), 1);
    ::setenv("FAKE_QUEUE_SCRIPT", queue.c_str(), 1);
  }
  // The process's environment (which the stand-in reads its script from), with the tool on PATH.
  EnvironmentVariables environment(const std::string& path = "") const {
    EnvironmentVariables variables = processEnvironment();
    // An empty argument stands for the default, so a test that wants no tool on PATH passes a
    // folder that does not exist.
    variables["PATH"] = path.empty() ? (folder_ / "bin") + ":/usr/bin:/bin" : path;
    variables["HOME"] = folder_ / "home";
    return variables;
  }
  // The reader and the timing are copied at this moment. A test that changes reader_ or timing_
  // must do so before it sends.
  CodexDelivery delivery(const std::string& path = "") {
    CodexDelivery delivery;
    delivery.watchers = &watchers_;
    delivery.reader = reader_;
    delivery.environment = environment(path);
    delivery.timing = timing_;
    return delivery;
  }

  // Gives the rest of each line that starts with the prefix, so "queue-args [...]" comes back as
  // "[...]". A log that was never written reads as no lines, which is what the checks for "nothing
  // was started" rely on.
  std::vector<std::string> logLines(std::string_view prefix) const {
    std::ifstream in(folder_ / "log");
    std::vector<std::string> matching;
    for (std::string line; std::getline(in, line);) {
      if (line.starts_with(prefix)) matching.push_back(line.substr(prefix.size()));
    }
    return matching;
  }
  std::vector<nlohmann::json> queueCalls() const {
    std::vector<nlohmann::json> calls;
    // Each line holds the command's arguments as one JSON array, so blanks inside an argument stay
    // distinguishable from the gaps between arguments.
    for (const std::string& line : logLines("queue-args ")) calls.push_back(nlohmann::json::parse(line));
    return calls;
  }

  // Runs one send to its end.
  Outcome send(const std::string& text, ConversationReference reference = codexReference(),
               const std::string& path = "") {
    Outcome outcome;
    auto failure = [this](const CodexReplyReport& report) {
      // A watcher can report after the send has ended, so the test and the watcher share reports_
      // under the lock; reports() hands out a copy for the same reason.
      std::lock_guard lock(mutex_);
      reports_.push_back(report);
    };
    spawn(sendAndRecord(text, std::move(reference), failure, delivery(path), &outcome));
    executor_.runUntilIdle();
    EXPECT_TRUE(outcome.done);
    return outcome;
  }
  std::vector<CodexReplyReport> reports() {
    std::lock_guard lock(mutex_);
    return reports_;
  }

  ManualExecutor executor_;
  TemporaryFolder folder_;
  std::optional<ScopedVariable> log_;
  CodexDeliveryTiming timing_;
  // The default reader throws. A test whose watcher has to find the message or its answer in the
  // conversation sets its own before sending.
  CodexConversationReader reader_ = [](const ConversationReference&) -> Conversation {
    throw std::runtime_error("not read");
  };
  // The mutex and the reports below are destroyed before this member, so no watcher may be left
  // running by then; TearDown stops them while everything they use still exists.
  CodexReplyWatchers watchers_;
  std::mutex mutex_;
  std::vector<CodexReplyReport> reports_;
};

TEST(CodexRelaySenderLookup, FindsTheToolInAbsolutePathEntriesThenInTheHomeFolder) {
  TemporaryFolder folder;
  auto tool = [&](const std::string& relative) {
    const std::string path = folder.write(relative, "#!/bin/sh\n");
    ::chmod(path.c_str(), 0755);
    return path;
  };
  const std::string first = tool("first/codex");
  tool("second/codex");
  // Two entries that carry the right name but must be passed over: a file without the execute bit
  // here, and a folder called "codex" next.
  folder.write("plain/codex", "not executable");
  fs::create_directories(folder / "directory/codex");
  const std::string homeTool = tool("home/.local/bin/codex");
  auto lookup = [&](std::optional<std::string> path, const std::string& home) {
    EnvironmentVariables environment;
    // No value leaves PATH unset, which is a different case from PATH set to an empty text.
    if (path) environment["PATH"] = *path;
    return CodexRelaySender::executable(home, environment);
  };

  // The search goes through an empty entry, the file that cannot be executed, the folder, another
  // empty entry and then "first", where it stops; "second" also holds a tool but is never needed.
  EXPECT_EQ(lookup(":" + (folder / "plain") + ":" + (folder / "directory") + "::" + (folder / "first") + ":" +
                       (folder / "second"),
                   folder / "home"),
            first);
  // A relative entry names a different folder for each working directory: never used.
  const fs::path previous = fs::current_path();
  fs::current_path(folder.path());
  // From this working directory "first" would lead to a real tool, so getting the one in the home
  // folder shows that the entry was skipped and not merely missing.
  EXPECT_EQ(lookup("first", folder / "home"), homeTool);
  // The working directory belongs to the whole process, so it is put back for the tests that
  // follow.
  fs::current_path(previous);
  EXPECT_EQ(lookup(std::nullopt, folder / "home"), homeTool);
  // A tool installed in one of these two folders would be found even with an empty PATH, so
  // "nothing found" can be checked only on a machine without one.
  if (!fs::exists("/opt/homebrew/bin/codex") && !fs::exists("/usr/local/bin/codex")) {
    EXPECT_EQ(lookup("", folder / "elsewhere"), std::nullopt);
  }
}

TEST(CodexRelaySenderPayload, CompletedOnlyWhenTheFirstMatchingUserMessageIsAnswered) {
  const Message before{"before", "assistant", "earlier"};
  const Message payload{"p", "user", "PAYLOAD"};
  const Message answer{"a", "assistant", "done"};
  const Message otherUser{"u", "user", "something else"};
  struct Case {
    const char* name;
    std::vector<Message> messages;
    std::optional<std::string> after;
    bool busy = false;
    bool branched = false;
    bool expected;
  };
  // The search starts after the mark, or at the beginning without one, and settles on the first
  // user message equal to the payload. An answer counts only if no other user message comes
  // between. With payload, other, payload, answer the first match decides, so the result is false
  // although the second one was answered. A mark that is not found gives false too, and does not
  // fall back to the whole thread.
  const std::vector<Case> cases = {
      {"answered after the mark", {before, payload, answer}, "before", false, false, true},
      {"answered, no mark", {payload, answer}, std::nullopt, false, false, true},
      {"not answered yet", {before, payload}, "before", false, false, false},
      {"another user message first", {before, payload, otherUser, answer}, "before", false, false, false},
      {"answered only before the mark", {payload, answer, before}, "before", false, false, false},
      {"mark missing", {payload, answer}, "missing", false, false, false},
      {"busy", {before, payload, answer}, "before", true, false, false},
      {"ambiguous branches", {before, payload, answer}, "before", false, true, false},
      {"first match unanswered, second answered",
       {payload, otherUser, payload, answer},
       std::nullopt,
       false,
       false,
       false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(CodexRelaySender::completedPayload("PAYLOAD", c.after, conversationOf(c.messages, c.busy, c.branched)),
              c.expected)
        << c.name;
  }
  // A mark the reader passes over now (an earlier version read it as a message) stands at its place.
  for (const auto& [place, expected] : {std::pair<std::size_t, bool>{0, true}, {2, false}}) {
    Conversation marked = conversationOf({payload, answer});
    // The place is a position in the message list. At 0 the mark stands ahead of the payload, so
    // both messages follow it; at 2 it stands behind the answer and nothing is left to match.
    marked.passedOver = {{"mark", place}};
    EXPECT_EQ(CodexRelaySender::completedPayload("PAYLOAD", "mark", marked), expected) << place;
    EXPECT_EQ(CodexRelaySender::deliveredPayload("PAYLOAD", "mark", marked), expected) << place;
  }
}

TEST_F(CodexRelaySenderTest, RefusesBeforeStartingAnythingWhenItCannotDeliver) {
  // The server would accept the thread, so a refusal can come only from the sender's own checks.
  script(resumeIdle, "");
  ConversationReference claude = codexReference();
  claude.agent = Agent::claude;
  // The text travels as "--message=<text>". The prefix takes 10 bytes and the closing NUL one
  // more, so this text fills the argument exactly and one further "y" makes it too long.
  const std::string limit(CodexRelaySender::maximumArgumentBytes - 11, 'x');

  struct Case {
    const char* name;
    std::string text;
    ConversationReference reference;
    std::string_view expected;
  };
  const std::vector<Case> cases = {
      {"a Claude conversation", "hello", claude, CodexRelaySender::invalidConversationText},
      {"a session id that is no UUID", "hello", codexReference("not-a-uuid"),
       CodexRelaySender::invalidConversationText},
      {"longer than one argument", limit + "y", codexReference(), CodexRelaySender::tooLongText},
      {"a NUL inside", std::string("he\0llo", 6), codexReference(), CodexRelaySender::nulText},
  };
  for (const Case& c : cases) {
    const Outcome outcome = send(c.text, c.reference);
    EXPECT_EQ(outcome.error, std::string(c.expected)) << c.name;
    // Nothing has been handed over at this point, so trying again cannot deliver the text twice.
    EXPECT_TRUE(outcome.canRetry) << c.name;
  }
  EXPECT_TRUE(logLines("args").empty()) << "no child was started";
  EXPECT_TRUE(CodexRelaySender::fitsInOneArgument(limit));

  const Outcome outcome = send("hello", codexReference(), "/nonexistent");
  EXPECT_EQ(outcome.error, std::string(CodexRelaySender::notFoundText));
  EXPECT_TRUE(outcome.canRetry);
}

TEST_F(CodexRelaySenderTest, QueuesTheTextAsOneMessageArgumentAndLeavesAWatcher) {
  script(resumeIdle + turn("turn/started") + turn("turn/completed", "completed"), "exit-status 0");
  reader_ = [](const ConversationReference& reference) {
    EXPECT_EQ(reference.sessionID, thread);
    return conversationOf({{"before", "assistant", "x"}, {"p", "user", "--help me"}, {"a", "assistant", "ok"}});
  };
  const Outcome outcome = send("--help me");
  EXPECT_FALSE(outcome.error) << *outcome.error;
  EXPECT_EQ(outcome.other, "");

  const auto calls = queueCalls();
  ASSERT_EQ(calls.size(), 1u);
  // The text is joined to the option with "=" and stays one argument despite its blank; on its
  // own, "--help me" could be taken for an option of the tool.
  EXPECT_EQ(calls[0], nlohmann::json::parse("[\"queue\",\"--thread\",\"" + thread + "\",\"--message=--help me\"]"));
  // The queue command's PATH starts with the tool's folder; the inherited PATH follows.
  const auto paths = logLines("PATH ");
  ASSERT_EQ(paths.size(), 2u);
  EXPECT_EQ(paths[1], (folder_ / "bin") + ":/opt/homebrew/bin:/usr/local/bin:/usr/bin:/bin:" + (folder_ / "bin") +
                          ":/usr/bin:/bin");

  // The watcher sees the reply's turn complete, confirms it in the conversation and ends silently.
  EXPECT_TRUE(watchers_.waitUntilIdle(std::chrono::seconds(20)));
  EXPECT_TRUE(reports().empty());
}

TEST_F(CodexRelaySenderTest, TheWatcherReportsAFailedReplyOnce) {
  // A turn of another message fails first (the thread does not hold this one yet): not this one's.
  // Then the turn of this message fails, leaving no answer: the reply failed, the message arrived.
  const std::string failed =
      "send {\"method\":\"turn/completed\",\"params\":{\"threadId\":\"$thread\",\"turn\":{\"id\":\"turn-1\","
      "\"status\":\"failed\",\"error\":{\"message\":\"The model is overloaded.\"}}}}\n";
  // The two failures are at least one second apart, and the reader changes its answer 500 ms after
  // the start. The first failure is thus checked against a thread without the message and the
  // second against one that holds it.
  script(resumeIdle + turn("turn/started") + failed + "sleep 1\n" + turn("turn/started") + failed, "exit-status 0");
  const auto start = std::chrono::steady_clock::now();
  reader_ = [start](const ConversationReference&) {
    if (std::chrono::steady_clock::now() - start < std::chrono::milliseconds(500)) {
      return conversationOf({{"before", "assistant", "x"}});
    }
    return conversationOf({{"before", "assistant", "x"}, {"p", "user", "hello"}});
  };
  EXPECT_FALSE(send("hello").error);
  EXPECT_TRUE(watchers_.waitUntilIdle(std::chrono::seconds(20)));
  // One report for two failed turns: the first was dropped because the message had not arrived
  // yet.
  ASSERT_EQ(reports().size(), 1u);
  EXPECT_TRUE(reports()[0].replyFailed);
  EXPECT_EQ(reports()[0].sentence,
            "Codex's reply failed. The transfer arrived; nothing needs to be sent again.\nCodex: The model is overloaded.");
}

TEST_F(CodexRelaySenderTest, TheWatcherReportsALostConnection) {
  // The server exits while the turn is running, so the reply's outcome stays unknown and
  // replyFailed has to be false.
  script(resumeIdle + turn("turn/started") + "exit\n", "exit-status 0");
  EXPECT_FALSE(send("hello").error);
  EXPECT_TRUE(watchers_.waitUntilIdle(std::chrono::seconds(20)));
  ASSERT_EQ(reports().size(), 1u);
  EXPECT_FALSE(reports()[0].replyFailed);
  EXPECT_EQ(reports()[0].sentence, std::string(CodexRelaySender::watcherEndedText) + "\n" +
                                       std::string(CodexThreadLoaderError::disconnectedText));
}

TEST_F(CodexRelaySenderTest, StoppingTheWatchersEndsThemWithoutAReport) {
  script(resumeIdle + "hang\n", "exit-status 0");
  EXPECT_FALSE(send("hello").error);
  EXPECT_EQ(watchers_.running(), 1u);
  // stopAll() returns only after the watcher has ended, so the count can be checked at once,
  // without waiting.
  watchers_.stopAll();
  EXPECT_EQ(watchers_.running(), 0u);
  EXPECT_TRUE(reports().empty());
}

TEST_F(CodexRelaySenderTest, AnotherWriterStillQueuesButLeavesNoWatcher) {
  // The resume is refused, so the sender has no connection on which it could see the reply's turn
  // end. The queue command does not need one and still runs.
  script(initializeSteps +
             "send {\"id\":$id,\"error\":{\"code\":-32600,\"message\":\"thread $thread already has an "
             "active writer\"}}\n",
         "exit-status 0");
  const Outcome outcome = send("hello");
  EXPECT_FALSE(outcome.error);
  EXPECT_EQ(queueCalls().size(), 1u);
  EXPECT_EQ(watchers_.running(), 0u);
}

// Whether a reply runs is what the thread's history shows: a thread whose last turn failed
// ("systemError"), or one the tool still calls active once its turns are over, takes the message.
TEST_F(CodexRelaySenderTest, AThreadTakesTheMessageUnlessItsHistoryShowsAReplyRunning) {
  // After a status other than idle the sender also asks for the thread's turns, and the last turn
  // decides. The script for an idle thread has no such step.
  const auto resumed = [](const std::string& status, const std::string& lastTurn) {
    return initializeSteps + "send {\"id\":$id,\"result\":{\"thread\":{\"id\":\"$thread\",\"status\":{\"type\":\"" +
           status + "\"}}}}\nexpect thread/turns/list\nsend {\"id\":$id,\"result\":{\"data\":[{\"id\":\"t\",\"status\":\"" +
           lastTurn + "\"}],\"nextCursor\":null}}\n";
  };
  struct Row {
    const char* status;
    const char* lastTurn;
    bool queued;
  } rows[] = {{"systemError", "failed", true}, {"active", "completed", true}, {"active", "inProgress", false}};
  for (const Row& row : rows) {
    // The children add to the log, so without this the calls of the earlier rows would be counted
    // again.
    fs::remove(folder_ / "log");
    script(resumed(row.status, row.lastTurn), "exit-status 0");
    const Outcome outcome = send("hello");
    // A queued message leaves a watcher behind; it is stopped here so that it cannot reach into
    // the next row.
    watchers_.stopAll();
    EXPECT_EQ(queueCalls().size(), row.queued ? 1u : 0u) << row.status << " " << row.lastTurn;
    if (row.queued) {
      EXPECT_FALSE(outcome.error) << *outcome.error;
    } else {
      EXPECT_EQ(outcome.error, std::string(CodexRelaySender::loadFailedText) + "\n" +
                                   std::string(CodexThreadLoaderError::replyRunningText) +
                                   " (connection stage: initialized / thread-resume)");
      // The refusal came before the queue command was started, so the text can be sent again.
      EXPECT_TRUE(outcome.canRetry);
    }
  }
}

TEST_F(CodexRelaySenderTest, AQueueCommandThatFailsOrOutlivesTheDeadlineIsNotRetryable) {
  script(resumeIdle, "exit-status 3");
  Outcome outcome = send("hello");
  EXPECT_EQ(outcome.error, std::string(CodexRelaySender::notAcceptedText));
  // Unlike the refusals before the start, a command that has already run may have passed the text
  // on, and a second send could deliver it twice.
  EXPECT_FALSE(outcome.canRetry);
  EXPECT_EQ(watchers_.running(), 0u);

  // Still running at the deadline: stopped (a group SIGTERM), reaped, and reported.
  timing_.acceptanceTimeout = 0.5;
  // The new limit works because the delivery copies timing_ at the next send.
  script(resumeIdle, "hang");
  outcome = send("hello");
  EXPECT_EQ(outcome.error, std::string(CodexRelaySender::acceptanceTimeoutText));
  EXPECT_FALSE(outcome.canRetry);

  // Slow but within the deadline: accepted.
  timing_.acceptanceTimeout = 5.0;
  // 0.6 seconds would have missed the limit of 0.5 used just above but fits well within 5.
  script(resumeIdle, "sleep 0.6\nexit-status 0");
  outcome = send("hello");
  EXPECT_FALSE(outcome.error);
}

TEST_F(CodexRelaySenderTest, CancellingTheWaitLeavesTheQueueCommandToFinishAndReapsIt) {
  // The command runs for half a second so that the first look finds it unfinished and the task has
  // something to wait for.
  script(resumeIdle, "sleep 0.5\nexit-status 0");
  Outcome outcome;
  auto handle = spawn(sendAndRecord("hello", codexReference(), {}, delivery(), &outcome));
  // Connect and start the queue command, look at it once, then cancel while the task waits.
  executor_.holdBackground(true);
  // With background work held, this runs the task only up to its next background step. Taking
  // turns with runBackground() moves it forward one step at a time, so the cancel lands in the
  // wait and not before the start.
  executor_.runUntilIdle();
  executor_.runBackground();  // connect and start the queue command
  executor_.runUntilIdle();
  executor_.runBackground();  // the first look at the queue command
  handle.cancel();
  executor_.holdBackground(false);
  // Runs what is left, including the wait for the command's exit. outcome is a local object, so
  // the task must have ended before the test returns.
  executor_.runUntilIdle();
  EXPECT_TRUE(outcome.cancelled);
  EXPECT_EQ(queueCalls().size(), 1u);
  EXPECT_EQ(watchers_.running(), 0u);
}

}}  // namespace
}  // namespace kelvo
