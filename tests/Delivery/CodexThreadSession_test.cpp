#include <gtest/gtest.h>
#include <sys/wait.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <system_error>

#include "Kelvo/Delivery/CodexThreadLoader.h"
#include "KelvoCore/Support/Digest.h"
#include "support/TestPaths.h"

namespace kelvo {
namespace { namespace KELVO_UNITY_ID {

namespace fs = std::filesystem;
using Kind = CodexThreadLoaderError::Kind;

const std::string thread = "0199A2B3-C4D5-7E6F-8091-A2B3C4D5E6F7";
const std::string fake = KELVO_FAKE_CODEX_APP_SERVER;

// The first steps of every conversation with the stand-in server.
const std::string initializeSteps = "upgrade\nexpect initialize\nsend {\"id\":$id,\"result\":{}}\nexpect initialized\n";
// The handshake up to a usable writer connection. Nothing is sent after "expect initialized"
// because that message is a notification without an id, so the client does not wait for an answer
// to it.
const std::string resumeIdleSteps =
    initializeSteps +
    "expect thread/resume\n"
    "send {\"id\":$id,\"result\":{\"thread\":{\"id\":\"$thread\",\"status\":{\"type\":\"idle\"}}}}\n";

// Builds the suffix that connection errors carry after their base text, so cases can compare whole
// messages or just this ending.
std::string stage(std::string_view name) { return " (connection stage: " + std::string(name) + ")"; }

// The stand-in answers at once, but a loaded machine or a sanitizer build can make its start slow:
// the connection bound stays generous unless a case waits for the time-out itself.
CodexSessionTiming quick(double connectionTimeout = 10.0) {
  CodexSessionTiming timing;
  timing.connectionTimeout = connectionTimeout;
  // Kept short because the test whose child ignores SIGTERM has to sit through this grace period.
  timing.terminationGrace = 0.2;
  return timing;
}

// Relies on waitpid failing with ECHILD once the pid is no longer a child of this process. A
// running child gives 0 and a zombie gives its pid, so both count as not gone. In the zombie case
// this very call reaps it, so a second call would answer true; ask only once per check.
bool childIsGone(pid_t pid) {
  int status = 0;
  return ::waitpid(pid, &status, WNOHANG) == -1 && errno == ECHILD;
}

class CodexThreadSessionTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The fresh UUID gives each test its own directory, so log lines from another test or a
    // parallel run cannot mix in.
    directory_ = fs::temp_directory_path() / ("kelvo-session-" + digest::makeUUID());
    fs::create_directories(directory_);
    ::setenv("FAKE_APP_SERVER_LOG", (directory_ / "log").c_str(), 1);
  }
  void TearDown() override {
    // Every child a session started is gone and reaped: no process and no zombie is left.
    int status = 0;
    // With -1 waitpid looks at any child: 0 would mean one still runs, a positive value that a
    // zombie was left. Only -1 with ECHILD means there are none. Sessions local to a test body are
    // destroyed before this runs, so their destructors are covered too.
    EXPECT_EQ(::waitpid(-1, &status, WNOHANG), -1);
    EXPECT_EQ(errno, ECHILD);
    ::unsetenv("FAKE_APP_SERVER_LOG");
    ::unsetenv("FAKE_APP_SERVER_SCRIPT");
    fs::remove_all(directory_);
  }
  // Call before creating the session, since a child gets its environment at launch. setenv copies
  // the text, so a temporary string is fine.
  void script(const std::string& steps) { ::setenv("FAKE_APP_SERVER_SCRIPT", steps.c_str(), 1); }
  // Reads the file afresh on each call, so a test can poll it while the child is still writing. A
  // log that does not exist yet gives an empty list.
  std::vector<std::string> log() const {
    std::ifstream in(directory_ / "log");
    std::vector<std::string> lines;
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
  }
  // Keeps the order of the log and strips the prefix: "got {...}" comes back as "{...}".
  std::vector<std::string> logLines(std::string_view prefix) const {
    std::vector<std::string> matching;
    for (const std::string& line : log()) {
      if (line.starts_with(prefix)) matching.push_back(line.substr(prefix.size()));
    }
    return matching;
  }

  fs::path directory_;
};

TEST_F(CodexThreadSessionTest, ConnectsReadOnlyAndSkipsWhatIsNotTheAwaitedResponse) {
  // Before the real answer to initialize come a notification right behind the upgrade, a response
  // with the unrelated id 7, another notification and a ping. The session has to pass over the
  // first three, answer the ping, and still pick out the response whose id matches its request.
  script(
      "upgrade-then {\"method\":\"remoteControl/status/changed\",\"params\":{}}\n"
      "expect initialize\n"
      "send {\"id\":7,\"result\":{}}\n"
      "send {\"method\":\"thread/started\",\"params\":{}}\n"
      "ping abc\n"
      "expect-pong abc\n"
      "send {\"id\":$id,\"result\":{\"userAgent\":\"fake\"}}\n"
      "expect initialized\n"
      "expect thread/read\n"
      "send {\"id\":$id,\"result\":{\"thread\":{\"id\":\"$thread\"}}}\n");
  CodexThreadSession session(fake, thread);
  const pid_t pid = session.processID();
  session.connect(true);
  // The last argument is a point on the codexUptime clock, not a duration, hence the addition.
  const auto result = session.request("thread/read", {{"threadId", thread}}, codexUptime() + 5);
  EXPECT_EQ(result, (nlohmann::json{{"thread", {{"id", thread}}}}));
  session.close();
  EXPECT_TRUE(childIsGone(pid));

  EXPECT_TRUE(logLines("FAIL").empty());
  EXPECT_EQ(logLines("args "), std::vector<std::string>{"app-server proxy"});
  // The directory of the executable must come first in the child's PATH. If the log had no such
  // line, at(0) would throw and fail the test.
  const std::string path = logLines("PATH ").at(0);
  EXPECT_TRUE(path.starts_with(fs::path(fake).parent_path().string() + ":")) << path;

  const std::vector<std::string> headers = logLines("header ");
  // Asserted rather than expected, because the checks below index into the list.
  ASSERT_EQ(headers.size(), 6u);
  EXPECT_EQ(headers[0], "GET / HTTP/1.1");
  EXPECT_TRUE(headers[1].starts_with("Host: "));
  EXPECT_EQ(headers[2], "Upgrade: websocket");
  EXPECT_EQ(headers[3], "Connection: Upgrade");
  EXPECT_TRUE(headers[4].starts_with("Sec-WebSocket-Key: "));
  // The key is 16 random bytes in Base64: six groups of four characters, padding included, make
  // 24.
  EXPECT_EQ(headers[4].size(), std::string("Sec-WebSocket-Key: ").size() + 24);
  EXPECT_EQ(headers[5], "Sec-WebSocket-Version: 13");

  const std::vector<std::string> messages = logLines("got ");
  ASSERT_EQ(messages.size(), 3u);
  EXPECT_EQ(
      nlohmann::json::parse(messages[0]),
      (nlohmann::json{{"id", 1},
                      {"method", "initialize"},
                      {"params", {{"clientInfo", {{"name", "kelvo"}, {"title", "Kelvo"}, {"version", "0.1"}}}}}}));
  EXPECT_EQ(nlohmann::json::parse(messages[1]),
            (nlohmann::json{{"method", "initialized"}, {"params", nlohmann::json::object()}}));
  // Requests made after connecting start at 11, apart from the ids of the handshake itself, where
  // initialize uses 1 and thread/resume uses 2.
  EXPECT_EQ(nlohmann::json::parse(messages[2])["id"], 11);
}

TEST_F(CodexThreadSessionTest, ConnectionFailuresNameTheirStage) {
  // The header has no closing blank line, so the client can report it as invalid only by limiting
  // how much it reads, not by parsing a finished answer.
  const std::string oversized = "upgrade-raw HTTP/1.1 101 OK\\r\\nX-Padding: " + std::string(70'000, 'a') + "\n";
  struct Case {
    const char* name;
    bool readOnly;
    std::string steps;
    Kind kind;
    std::string message;  // empty: only the stage suffix is checked
    std::string stage;
  };
  const std::string invalid(CodexThreadLoaderError::invalidText);
  // The rows follow the handshake: upgrade, initialize, then resume. In the resume rows, a status
  // other than idle makes the client ask for thread/turns/list; a turn in progress there means a
  // reply is running, and a list without data is invalid. An answer for another thread counts as
  // not idle. The active writer error needs the message to name the requested thread, since the
  // same code with "thread other" is merely invalid.
  const std::vector<Case> cases = {
      {"never answers", true, "hang\n", Kind::timeout, std::string(CodexThreadLoaderError::timeoutText),
       "HTTP Upgrade"},
      {"exits at once", true, "exit\n", Kind::disconnected, std::string(CodexThreadLoaderError::disconnectedText),
       "HTTP Upgrade"},
      {"refuses the upgrade", true, "upgrade-raw HTTP/1.1 200 OK\\r\\n\\r\\n\n", Kind::invalid, invalid,
       "HTTP Upgrade"},
      {"oversized upgrade answer", true, oversized, Kind::invalid, invalid, "HTTP Upgrade"},
      {"close frame", true, "upgrade\nexpect initialize\nclose\n", Kind::disconnected,
       std::string(CodexThreadLoaderError::disconnectedText), "initialize"},
      {"masked server frame", true, "upgrade\nexpect initialize\nraw 8181010203047b\n", Kind::invalid, invalid,
       "initialize"},
      {"not JSON", true, "upgrade\nexpect initialize\nsend not json\n", Kind::other, "", "initialize"},
      {"not an object", true, "upgrade\nexpect initialize\nsend [1]\n", Kind::invalid, invalid, "initialize"},
      {"error answer", true, "upgrade\nexpect initialize\nsend {\"id\":1,\"error\":{\"code\":-1,\"message\":\"no\"}}\n",
       Kind::invalid, invalid, "initialize"},
      {"result that is not an object", true, "upgrade\nexpect initialize\nsend {\"id\":1,\"result\":3}\n",
       Kind::invalid, invalid, "initialize"},
      {"resumed thread runs a reply", false,
       initializeSteps + "expect thread/resume\nsend "
                         "{\"id\":2,\"result\":{\"thread\":{\"id\":\"$thread\",\"status\":{\"type\":\"active\"}}}}\n"
                         "expect thread/turns/list\nsend "
                         "{\"id\":$id,\"result\":{\"data\":[{\"id\":\"t\",\"status\":\"inProgress\"}],"
                         "\"nextCursor\":null}}\n",
       Kind::other, std::string(CodexThreadLoaderError::replyRunningText), "initialized / thread-resume"},
      {"turns of a thread not idle unreadable", false,
       initializeSteps + "expect thread/resume\nsend "
                         "{\"id\":2,\"result\":{\"thread\":{\"id\":\"$thread\",\"status\":{\"type\":"
                         "\"systemError\"}}}}\nexpect thread/turns/list\nsend {\"id\":$id,\"result\":{}}\n",
       Kind::invalid, invalid, "initialized / thread-resume"},
      {"resume names another thread", false,
       initializeSteps + "expect thread/resume\nsend "
                         "{\"id\":2,\"result\":{\"thread\":{\"id\":\"x\",\"status\":{\"type\":\"idle\"}}}}\n",
       Kind::other, std::string(CodexThreadLoaderError::notIdleText), "initialized / thread-resume"},
      {"another writer", false,
       initializeSteps + "expect thread/resume\nsend {\"id\":2,\"error\":{\"code\":-32600,\"message\":\"thread $thread "
                         "already has an active writer\"}}\n",
       Kind::activeWriter, std::string(CodexThreadLoaderError::activeWriterText), "initialized / thread-resume"},
      {"same code, other message", false,
       initializeSteps + "expect thread/resume\nsend {\"id\":2,\"error\":{\"code\":-32600,\"message\":\"thread other "
                         "already has an active writer\"}}\n",
       Kind::invalid, invalid, "initialized / thread-resume"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    script(c.steps);
    // Only the row that waits for the time-out gets the short bound; the others should fail well
    // before 10 seconds.
    const auto timing = quick(c.kind == Kind::timeout ? 0.5 : 10.0);
    try {
      // A read-only session is built and connected directly, while the loader's connect goes on to
      // resume the thread and so reaches the last stage.
      if (c.readOnly) {
        CodexThreadSession session(fake, thread, timing);
        session.connect(true);
      } else {
        CodexThreadLoader::connect(fake, thread, timing);
      }
      ADD_FAILURE() << "connected";
    } catch (const CodexThreadLoaderError& e) {
      EXPECT_EQ(e.kind(), c.kind);
      if (!c.message.empty()) {
        EXPECT_EQ(e.message(), c.message + stage(c.stage));
      } else {
        // The text for unparsable JSON is not fixed by this table, so only its ending is compared.
        EXPECT_TRUE(e.message().ends_with(stage(c.stage))) << e.message();
      }
    }
  }
}

TEST_F(CodexThreadSessionTest, WriterConnectionResumesAnIdleThread) {
  script(resumeIdleSteps + "expect thread/read\nsend {\"id\":$id,\"result\":{\"ok\":true}}\n");
  auto session = CodexThreadLoader::connect(fake, thread);
  EXPECT_EQ(session->request("thread/read", nlohmann::json::object(), codexUptime() + 5),
            (nlohmann::json{{"ok", true}}));
  const std::vector<std::string> messages = logLines("got ");
  // Four messages: initialize, initialized, thread/resume and thread/read. The resume request is
  // therefore at index 2.
  ASSERT_EQ(messages.size(), 4u);
  EXPECT_EQ(nlohmann::json::parse(messages[2]),
            (nlohmann::json{
                {"id", 2}, {"method", "thread/resume"}, {"params", {{"threadId", thread}, {"excludeTurns", true}}}}));
}

TEST_F(CodexThreadSessionTest, RefusesBadThreadIdsAndReportsLaunchFailures) {
  try {
    // Both arguments are bad on purpose. Getting Kind::invalid shows that the id is checked before
    // anything is launched, since a missing executable gives std::system_error, as the last check
    // shows.
    CodexThreadLoader::connect("/nonexistent/codex", "not-a-uuid");
    ADD_FAILURE() << "connected";
  } catch (const CodexThreadLoaderError& e) {
    EXPECT_EQ(e.kind(), Kind::invalid);
  }
  EXPECT_THROW(CodexThreadLoader::connect((directory_ / "missing").string(), thread), std::system_error);
}

// Produces one script step. Steps are separated by newlines, and dump() without indentation keeps
// the JSON on a single line.
std::string turn(const char* method, const std::string& threadID, const char* turnID, const char* status) {
  nlohmann::json message = {{"method", method},
                            {"params", {{"threadId", threadID}, {"turn", {{"id", turnID}, {"status", status}}}}}};
  return "send " + message.dump() + "\n";
}

TEST_F(CodexThreadSessionTest, WaitsForATurnThatStartedDuringTheSession) {
  enum class Outcome { returns, timesOut, fails, disconnects };
  struct Case {
    const char* name;
    std::string steps;
    std::optional<int> confirmAfterCalls;  // nothing: no confirmation; -1: never confirms
    Outcome outcome;
  };
  const std::string started = turn("turn/started", thread, "t1", "inProgress");
  // A completion counts only for this thread and only if its start was seen. Where a confirmation
  // is given, it must agree before the end of a turn is acted on, even for an interrupted one:
  // that row times out instead of failing.
  const std::vector<Case> cases = {
      {"completed", started + turn("turn/completed", thread, "t1", "completed"), std::nullopt, Outcome::returns},
      {"completed without being seen starting", turn("turn/completed", thread, "t1", "completed"), std::nullopt,
       Outcome::timesOut},
      {"completion of another thread",
       turn("turn/started", "other", "t1", "inProgress") + turn("turn/completed", "other", "t1", "completed"),
       std::nullopt, Outcome::timesOut},
      {"confirmation that never agrees", started + turn("turn/completed", thread, "t1", "completed"), -1,
       Outcome::timesOut},
      {"confirmation that agrees later", started + turn("turn/completed", thread, "t1", "completed"), 3,
       Outcome::returns},
      {"interrupted", started + turn("turn/completed", thread, "t1", "interrupted"), std::nullopt, Outcome::fails},
      {"interrupted while the confirmation disagrees", started + turn("turn/completed", thread, "t1", "interrupted"),
       -1, Outcome::timesOut},
      {"noise, a ping, then completed",
       "send {\"method\":\"item/started\",\"params\":{\"threadId\":\"$thread\"}}\nsend {\"id\":5,\"result\":{}}\n" +
           started + "ping p\n" + turn("turn/completed", thread, "t1", "completed"),
       std::nullopt, Outcome::returns},
      {"close frame", started + "close\n", std::nullopt, Outcome::disconnects},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    script(resumeIdleSteps + c.steps);
    auto session = CodexThreadLoader::connect(fake, thread, quick());
    int calls = 0;
    std::function<bool()> confirm;
    // Left empty otherwise, which is how the wait is told that there is no confirmation to ask.
    if (c.confirmAfterCalls) {
      // With a limit of 3, calls 1 and 2 return false and call 3 returns true. With -1 the
      // comparison holds at once, but limit > 0 keeps the result false for good.
      confirm = [&calls, limit = *c.confirmAfterCalls] { return ++calls >= limit && limit > 0; };
    }
    try {
      // Rows that must time out use up the whole bound, so theirs is short.
      session->waitForTurnCompletion(c.outcome == Outcome::timesOut ? 0.6 : 5.0, confirm);
      EXPECT_EQ(c.outcome, Outcome::returns);
    } catch (const CodexThreadLoaderError& e) {
      switch (c.outcome) {
        case Outcome::returns:
          ADD_FAILURE() << e.message();
          break;
        case Outcome::timesOut:
          EXPECT_EQ(e.kind(), Kind::timeout) << e.message();
          break;
        case Outcome::fails:
          EXPECT_EQ(e.kind(), Kind::replyFailed);
          EXPECT_EQ(e.message(), CodexThreadLoaderError::replyInterruptedText);
          break;
        case Outcome::disconnects:
          EXPECT_EQ(e.kind(), Kind::disconnected);
          break;
      }
    }
    // The count must match exactly, so the confirmation is not asked again once it has agreed.
    // Rows with -1 are left out because their number of calls depends on timing.
    if (c.confirmAfterCalls && *c.confirmAfterCalls > 0) {
      EXPECT_EQ(calls, *c.confirmAfterCalls);
    }
  }
}

// Builds the step that reports a user message taken by a turn. The extra braces around the content
// make it an array with one text object. A newline inside the text is escaped by dump(), so it
// does not split the step in two.
std::string userItem(const std::string& threadID, const char* turnID, const std::string& text) {
  nlohmann::json message = {
      {"method", "item/completed"},
      {"params",
       {{"threadId", threadID},
        {"turnId", turnID},
        {"item", {{"type", "userMessage"}, {"id", "i"}, {"content", {{{"type", "text"}, {"text", text}}}}}}}}};
  return "send " + message.dump() + "\n";
}

// Once the tool shows which turn took the watched message, that turn's end decides: a turn the
// user starts afterwards, or one that was running before, is none of the watcher's, whatever the
// transcript shows (the confirmations here never agree, as when the user typed into the turn).
TEST_F(CodexThreadSessionTest, TheTurnThatTookTheMessageDecides) {
  const std::string payload = "Claude:\nthe transfer";
  struct Case {
    const char* name;
    std::string steps;
    std::optional<std::string> failure;  // nothing: returns
  };
  // In the last row t0 completes first, but the wait goes on because no confirmation agrees. The
  // message then appears in t1, whose start was never announced; the item alone ties it to the
  // watcher, and its interruption is what gets reported.
  const std::vector<Case> cases = {
      {"completed after the user typed into it, then the user's own turn fails",
       turn("turn/started", thread, "t1", "inProgress") + userItem(thread, "t1", payload) +
           userItem(thread, "t1", "and also this") + turn("turn/completed", thread, "t1", "completed") +
           turn("turn/started", thread, "t2", "inProgress") + userItem(thread, "t2", "next") +
           turn("turn/completed", thread, "t2", "failed"),
       std::nullopt},
      {"a turn that ran before fails, then the message's own completes",
       turn("turn/started", thread, "t0", "inProgress") + turn("turn/completed", thread, "t0", "failed") +
           turn("turn/started", thread, "t1", "inProgress") + userItem(thread, "t1", payload) +
           turn("turn/completed", thread, "t1", "completed"),
       std::nullopt},
      {"its own turn fails",
       turn("turn/started", thread, "t1", "inProgress") + userItem(thread, "t1", payload) +
           turn("turn/completed", thread, "t1", "failed"),
       std::string(CodexThreadLoaderError::replyFailedText)},
      {"its own turn is interrupted after another one completed",
       turn("turn/started", thread, "t0", "inProgress") + turn("turn/completed", thread, "t0", "completed") +
           userItem(thread, "t1", payload) + turn("turn/completed", thread, "t1", "interrupted"),
       std::string(CodexThreadLoaderError::replyInterruptedText)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    script(resumeIdleSteps + c.steps);
    auto session = CodexThreadLoader::connect(fake, thread, quick());
    const auto never = [] { return false; };
    try {
      // Neither callback ever agrees, so a normal return can come only from the end of the turn
      // that carried the payload.
      session->waitForTurnCompletion(5.0, never, never, payload);
      EXPECT_FALSE(c.failure);
    } catch (const CodexThreadLoaderError& e) {
      // ASSERT_TRUE leaves the whole test on failure, which also protects the dereference of
      // c.failure below.
      ASSERT_TRUE(c.failure) << e.message();
      EXPECT_EQ(e.kind(), Kind::replyFailed);
      EXPECT_EQ(e.message(), *c.failure);
    }
  }
}

TEST_F(CodexThreadSessionTest, CloseStopsAChildThatIgnoresSIGTERMAndReapsIt) {
  script("ignore-term\nhang\n");
  CodexThreadSession session(fake, thread, quick());
  const pid_t pid = session.processID();
  // Wait until the child has taken its steps before closing.
  for (int i = 0; i < 500 && logLines("did ignore-term").empty(); ++i) ::usleep(10'000);
  // Closing before the child had begun to ignore SIGTERM would let the plain signal end it, and
  // the harder path would go untested. The loop above gives up after about 5 seconds (500 times 10
  // ms).
  session.close();
  EXPECT_TRUE(session.isClosed());
  EXPECT_TRUE(childIsGone(pid));
  // Signal 0 delivers nothing and only asks whether the pid exists.
  EXPECT_EQ(::kill(pid, 0), -1);
  session.close();  // nothing left to do
  try {
    // Reading from a closed session must report a disconnect, not wait for the deadline.
    session.read(codexUptime() + 1);
    ADD_FAILURE() << "read after close";
  } catch (const CodexThreadLoaderError& e) {
    EXPECT_EQ(e.kind(), Kind::disconnected);
  }
}

TEST_F(CodexThreadSessionTest, ReadsAndWritesHonourTheirDeadline) {
  script("hang\n");
  // Never connected: read and write are called on the bare session, so only their own deadlines
  // are at work.
  CodexThreadSession session(fake, thread, quick());
  try {
    session.read(codexUptime() + 0.05);
    ADD_FAILURE() << "read returned";
  } catch (const CodexThreadLoaderError& e) {
    EXPECT_EQ(e.kind(), Kind::timeout);
  }
  // The pipe fills up, because the child never reads.
  try {
    // 4 << 20 is 4,194,304 bytes, far more than a pipe holds by default. Using the same session
    // again also shows that a read that timed out does not close it.
    session.write(std::string(4 << 20, 'x'), codexUptime() + 0.1);
    ADD_FAILURE() << "write returned";
  } catch (const CodexThreadLoaderError& e) {
    EXPECT_EQ(e.kind(), Kind::timeout);
  }
}

}}  // namespace
}  // namespace kelvo
