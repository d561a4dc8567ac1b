// Creating a new Codex conversation with the command-line tool: reading the event stream, judging a
// finished first reply, the folder and tool checks, a tool that never names a thread, and the real
// Codex CLI offline (created and completed, failed, stopped).

#include "Kelvo/Workspace/RelayNewConversation.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

#include "Kelvo/Common/RelaySendError.h"
#include "KelvoCore/Support/Digest.h"
#include "Platform/ManualExecutor.h"
#include "support/CodexCLIHome.h"
#include "support/PeerTime.h"
#include "support/RelayTestSupport.h"
#include "support/TemporaryFolder.h"
#include "support/WorkspaceTestSupport.h"

namespace kelvo {
namespace { namespace KELVO_UNITY_ID {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using test::CodexCLIHome;

// These tests drive RelayNewConversation at two levels. The first two call its static judgements
// directly, with hand-written event text and conversations. The others go through CreationFixture,
// whose start() spawns a coroutine that records a result or a failure, while the test moves
// virtual time by hand and looks at the process count and the temporary folder. A real process
// runs in real time, so runRealTime() ties the two clocks together until a condition holds. The
// last tests swap the shell script for the real command-line tool.
const std::string threadA = "0199aaaa-0000-7000-8000-00000000000a";
const std::string threadB = "0199bbbb-0000-7000-8000-00000000000b";

// dump() without an indent writes the object on one line, so one event is one line of the stream.
// The text has double quotes but no single quotes, which lets a test below place it between single
// quotes in a shell script.
std::string event(const std::string& type, const std::string& id) {
  return json::Json{{"type", type}, {"thread_id", id}}.dump();
}
std::string line(const std::string& type, const std::string& id) { return event(type, id) + "\n"; }

TEST(RelayNewConversation, TheEventStreamNamesOneThread) {
  struct Case {
    const char* name;
    std::string events;
    std::optional<std::string> expected;
  };
  // threadA in capitals. The expected value is this same spelling, so an id is accepted in either
  // case but not converted to lower case.
  const std::string upper = "0199AAAA-0000-7000-8000-00000000000A";
  // An id counts only when it is a UUID in a thread.started event, and the distinct ids are what
  // matter: "thread-1" followed by threadB gives threadB, while threadA followed by threadB gives
  // nothing. The last line of the broken-lines case stops in mid-object without a newline, as when
  // the stream is read while the tool is still writing.
  const std::vector<Case> cases = {
      {"one start", line("thread.started", threadA) + "{\"type\":\"turn.started\"}\n", threadA},
      {"the same id twice counts once", line("thread.started", threadA) + line("thread.started", threadA), threadA},
      {"two threads name none", line("thread.started", threadA) + line("thread.started", threadB), std::nullopt},
      {"an id that is no UUID is ignored", line("thread.started", "thread-1") + line("thread.started", threadB),
       threadB},
      {"upper case as written", line("thread.started", upper), upper},
      {"broken lines, blank lines and other events",
       "not json\n\n[1]\n" + line("turn.started", threadB) + "{\"type\":\"thread.started\",\"thread_id\":7}\n" +
           line("thread.started", threadA) + "{\"type\":",
       threadA},
      {"nothing yet", "", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(RelayNewConversation::startedThreadID(c.events), c.expected);
  }
}

TEST(RelayNewConversation, AFinishedFirstReplyIsJudgedStrictly) {
  RelayInitialTransfer initial = relaytest::initialTransfer("I1", relaytest::claudeRef("s"));
  initial.destinationAgent = Agent::codex;
  initial.payload = "the payload";
  ConversationReference reference = relaytest::codexRef(threadA);
  const auto conversation = [&](std::vector<Message> messages) {
    return relaytest::conversation(Agent::codex, threadA, std::move(messages));
  };
  using relaytest::assistant;
  using relaytest::user;
  // The accepted baseline. It has to pass first, or the rejections below could come from a flaw in
  // the shared data instead of from the one change each case makes.
  const Conversation answered = conversation({user("u1", "the payload"), assistant("a1", "reply")});
  EXPECT_TRUE(RelayNewConversation::isCompletedCodex(initial, reference, answered));

  struct Case {
    const char* name;
    // Takes all three arguments by reference so that a case can change whichever one its rule
    // depends on.
    std::function<void(RelayInitialTransfer&, ConversationReference&, Conversation&)> change;
  };
  // Each case breaks one rule. The bad thread id is written to both the reference and the
  // conversation, so that they still match and the mismatch rule cannot be what rejects it. In the
  // last case the messages become u1, u2, a1: a reply exists, but it follows u2 and so does not
  // answer the payload.
  const std::vector<Case> cases = {
      {"a Claude destination", [](auto& i, auto&, auto&) { i.destinationAgent = Agent::claude; }},
      {"a thread id that is no UUID", [](auto&, auto& r, auto& c) { r.sessionID = c.id = "thread-1"; }},
      {"a conversation that existed before", [](auto& i, auto& r, auto&) { i.existingDestinationIDs = {r.id()}; }},
      {"another conversation read", [](auto&, auto&, auto& c) { c.id = threadB; }},
      {"busy", [](auto&, auto&, auto& c) { c.isBusy = true; }},
      {"branched", [](auto&, auto&, auto& c) { c.hasAmbiguousBranches = true; }},
      {"the payload only as a later prompt",
       [](auto&, auto&, auto& c) { c.messages.insert(c.messages.begin(), user("u0", "earlier")); }},
      {"no reply yet", [](auto&, auto&, auto& c) { c.messages.pop_back(); }},
      {"a reply only after the next prompt",
       [](auto&, auto&, auto& c) { c.messages.insert(c.messages.begin() + 1, user("u2", "more")); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Fresh copies for each case, so that one change does not carry over into the next.
    RelayInitialTransfer i = initial;
    ConversationReference r = reference;
    Conversation conv = answered;
    c.change(i, r, conv);
    EXPECT_FALSE(RelayNewConversation::isCompletedCodex(i, r, conv));
  }
}

// A creation under virtual time with a home of its own.
struct CreationFixture {
  // Declared before creator and therefore destroyed after it.
  ManualExecutor executor;
  workspacetest::WorkspaceHome home;
  test::TemporaryFolder tools;
  // The initializer reads home, so this member has to stay below it.
  std::string temporary = home.folder().path() + "/tmp";
  EnvironmentVariables environment;
  // Held by pointer so that a test can build a new one after changing environment, or destroy it
  // while a tool is running.
  std::unique_ptr<RelayNewConversation> creator;
  std::optional<ConversationReference> result;
  std::optional<std::string> failure;
  // Stays empty when the failure is not a RelaySendError, so comparing it with true or false also
  // checks the kind of error.
  std::optional<bool> canRetry;
  bool finished = false;
  // A list instead of a flag, so that a completion reported twice would show.
  std::vector<ConversationReference> completions;

  // With no argument the tools folder is passed as the search path, which is where tool() puts its
  // script. The tests with the real tool pass their own path.
  explicit CreationFixture(std::string pathVariable = "") {
    // creationFolders() iterates over this folder, and directory_iterator throws when the folder
    // is missing.
    fs::create_directories(temporary);
    environment = home.environment(pathVariable.empty() ? tools.path() : pathVariable);
    environment["TMPDIR"] = temporary;
    creator = std::make_unique<RelayNewConversation>(environment);
  }
  // A stand-in for the tool: a shell script named "codex" on PATH.
  void tool(const std::string& script) {
    // In the script $0 is the path of this file, so "$0.pid" becomes codex.pid beside it, where
    // the tests look for it.
    const std::string file = tools.write("codex", "#!/bin/sh\n" + script);
    // Sets the mode to 0700; without the execute bit the script could not be launched.
    fs::permissions(file, fs::perms::owner_all);
  }
  // The request and folder are taken by value so that they live in the coroutine frame across
  // suspensions. The fixture is held by plain pointer and has to outlive the coroutine and any
  // later completion.
  static Task<void> run(CreationFixture* self, RelayInitialTransfer initial, std::optional<std::string> folder) {
    try {
      auto completion = [self](const ConversationReference& reference) { self->completions.push_back(reference); };
      self->result = co_await self->creator->start(initial, folder, completion, nullptr);
    } catch (const RelaySendError& error) {
      self->failure = error.message();
      self->canRetry = error.canRetry();
    } catch (const std::exception& error) {
      self->failure = error.what();
    }
    // Reached after success and after a caught failure alike, so a test that waits for it still
    // has to check which of the two happened.
    self->finished = true;
  }
  // Runs the coroutine up to its first real wait. A creation refused at once is therefore already
  // finished when this returns.
  void start(RelayInitialTransfer initial, std::optional<std::string> folder) {
    spawn(run(this, std::move(initial), std::move(folder)));
    executor.runUntilIdle();
  }
  // Lets virtual time pass along with real time while a real process runs: each round sleeps
  // `step` (at least 20 ms) of real time and advances `step` of virtual time. The limit is
  // stretched on a loaded machine.
  bool runRealTime(const std::function<bool()>& done, std::chrono::seconds limit, Duration step = 50ms) {
    const auto giveUp = std::chrono::steady_clock::now() + test::peerDeadline(limit);
    while (std::chrono::steady_clock::now() < giveUp) {
      executor.runUntilIdle();
      if (done()) return true;
      // With a step of 0 ms this still sleeps 20 ms, while the advance below moves virtual time by
      // nothing. Tests use that to wait for a file without using up any polls.
      std::this_thread::sleep_for(std::max<Duration>(step, 20ms));
      executor.advance(step);
    }
    // The last round advanced the clock after its check, so the work that became due is run and
    // the condition is tested once more.
    executor.runUntilIdle();
    return done();
  }
  std::vector<fs::path> creationFolders() const {
    std::vector<fs::path> found;
    for (const auto& entry : fs::directory_iterator(temporary)) found.push_back(entry.path());
    return found;
  }
};

RelayInitialTransfer codexInitial(const std::string& payload) {
  RelayInitialTransfer initial =
      relaytest::initialTransfer("I1", relaytest::claudeRef("11111111-1111-4111-8111-111111111111"));
  initial.destinationAgent = Agent::codex;
  initial.payload = payload;
  return initial;
}

TEST(RelayNewConversation, WithoutAFolderOrATheToolNothingIsLaunched) {
  struct Case {
    const char* name;
    bool withTool;
    // A function, because the paths exist only once the case's own fixture has been built.
    std::function<std::optional<std::string>(CreationFixture&)> folder;
  };
  // The first four cases install a working tool, so only the folder can be at fault. The last has
  // a good folder and no tool, and expects the same message.
  const std::vector<Case> cases = {
      {"no folder", true, [](CreationFixture&) { return std::nullopt; }},
      {"a missing folder", true, [](CreationFixture& f) { return f.home.home() + "/missing"; }},
      {"a file", true, [](CreationFixture& f) { return f.home.write("file.txt", "x"); }},
      {"a relative path", true, [](CreationFixture&) { return std::string("home"); }},
      {"no tool", false, [](CreationFixture& f) { return f.home.home(); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    CreationFixture f;
    // Leaves codex.ran behind if it is ever run, which is the proof checked at the end of the
    // loop.
    if (c.withTool) f.tool("touch \"$0.ran\"\n");
    f.start(codexInitial("payload"), c.folder(f));
    ASSERT_TRUE(f.finished);
    EXPECT_EQ(f.failure, std::string(RelayNewConversation::unusableFolderText));
    // Nothing was launched, so no prompt can have been delivered and another try is harmless.
    EXPECT_EQ(f.canRetry, true);
    EXPECT_EQ(f.creator->activeCodexProcesses(), 0);
    EXPECT_TRUE(f.creationFolders().empty());
    EXPECT_FALSE(fs::exists(fs::path(f.tools.path()) / "codex.ran"));
  }
}

TEST(RelayNewConversation, AToolThatNeverNamesOneThreadFailsAfterTheLastPoll) {
  // Two different threads in the stream, then a clean exit: nothing is ever confirmed.
  CreationFixture f;
  // The input is read to its end before the arguments file is created, so once codex.arguments
  // exists the whole prompt has arrived.
  f.tool("cat > \"$0.input\"\necho \"$@\" > \"$0.arguments\"\necho '" + event("thread.started", threadA) + "'\necho '" +
         event("thread.started", threadB) + "'\n");
  f.start(codexInitial("the payload"), f.home.home());
  ASSERT_FALSE(f.finished);
  EXPECT_EQ(f.creator->activeCodexProcesses(), 1);
  // The private folder: one, only ours, with the prompt and the event file.
  const auto folders = f.creationFolders();
  ASSERT_EQ(folders.size(), 1u);
  EXPECT_EQ(folders[0].filename().string().rfind("kelvo-start-", 0), 0u);
  struct stat info {};
  ASSERT_EQ(::stat(folders[0].c_str(), &info), 0);
  // The mask drops the file type bits and leaves the permissions: no access for group or others.
  EXPECT_EQ(info.st_mode & 0777, 0700u);
  ASSERT_EQ(::stat((folders[0] / "events.jsonl").c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0600u);

  // 119 polls 0.5 s apart: still waiting; the 120th wait ends it.
  EXPECT_TRUE(f.runRealTime([&] { return fs::exists(fs::path(f.tools.path()) / "codex.arguments"); }, 20s, 0ms));
  f.executor.advance(59s);
  f.executor.runUntilIdle();
  EXPECT_FALSE(f.finished);
  f.executor.advance(1s);
  ASSERT_TRUE(f.finished);
  EXPECT_EQ(f.failure, std::string(RelayNewConversation::unconfirmedText));
  // The tool has already been given the prompt, so a retry could deliver it a second time.
  EXPECT_EQ(f.canRetry, false);

  // The tool read the prompt from its input and was started with the arguments a new conversation takes.
  std::ifstream input(fs::path(f.tools.path()) / "codex.input");
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(input), {}), "the payload");
  std::ifstream arguments(fs::path(f.tools.path()) / "codex.arguments");
  std::string args;
  std::getline(arguments, args);
  // The final "-" makes the tool read the prompt from standard input, so the payload does not
  // appear among the arguments. echo joins the arguments with spaces, so this compares their text
  // and order but not where one ends and the next begins.
  EXPECT_EQ(args, "exec --json --skip-git-repo-check -C " + f.home.home() + " -");

  // The watcher sees the exit, then the count drops and the folder goes.
  EXPECT_TRUE(f.runRealTime([&] { return f.creator->activeCodexProcesses() == 0; }, 20s));
  EXPECT_TRUE(f.creationFolders().empty());
  EXPECT_TRUE(f.completions.empty());
}

TEST(RelayNewConversation, AToolThatFailsEndsTheCreationWhenItsExitIsSeen) {
  CreationFixture f;
  f.tool("cat > /dev/null\nexit 3\n");
  f.start(codexInitial("the payload"), f.home.home());
  // With the limit not stretched, about 20 s of virtual time can pass here, well short of the 60 s
  // that all the polls take. Finishing in time means that the exit ended the creation, not the
  // last poll.
  EXPECT_TRUE(f.runRealTime([&] { return f.finished; }, 20s));
  EXPECT_EQ(f.failure, std::string(RelayNewConversation::unconfirmedText));
  EXPECT_EQ(f.canRetry, false);
  EXPECT_TRUE(f.runRealTime([&] { return f.creator->activeCodexProcesses() == 0; }, 20s));
  EXPECT_TRUE(f.creationFolders().empty());
}

TEST(RelayNewConversation, AStoppedCreationEndsItsToolEvenWhenTheToolIgnoresSIGTERM) {
  CreationFixture f;
  // The pid is written after the trap is set, so once codex.pid exists SIGTERM is already ignored.
  // The sleeps are short so that a child left over after the shell is killed ends almost at once.
  f.tool("trap '' TERM\necho $$ > \"$0.pid\"\nwhile :; do sleep 0.05; done\n");
  f.start(codexInitial("the payload"), f.home.home());
  ASSERT_TRUE(f.runRealTime([&] { return fs::exists(fs::path(f.tools.path()) / "codex.pid"); }, 20s, 0ms));
  EXPECT_EQ(f.creator->activeCodexProcesses(), 1);
  f.creator->stopCodexCreations();
  EXPECT_TRUE(f.creator->isStoppingCodexCreations());
  // SIGTERM is ignored: the tool runs on until SIGKILL, two seconds later.
  f.executor.advance(1500ms);
  EXPECT_FALSE(f.finished);
  EXPECT_EQ(f.creator->activeCodexProcesses(), 1);
  EXPECT_TRUE(f.runRealTime([&] { return f.finished && f.creator->activeCodexProcesses() == 0; }, 20s));
  EXPECT_EQ(f.failure, std::string(RelayNewConversation::stoppedText));
  EXPECT_EQ(f.canRetry, false);
  EXPECT_TRUE(f.creationFolders().empty());
  // The stopping state lasts only until the stopped tools are gone.
  EXPECT_FALSE(f.creator->isStoppingCodexCreations());
}

TEST(RelayNewConversation, DestroyingTheOwnerKillsARunningTool) {
  CreationFixture f;
  // exec replaces the shell with sleep under the same pid, so the recorded pid is the process that
  // has to die and no child is left behind.
  f.tool("echo $$ > \"$0.pid\"\nexec sleep 600\n");
  f.start(codexInitial("the payload"), f.home.home());
  ASSERT_TRUE(f.runRealTime([&] { return fs::exists(fs::path(f.tools.path()) / "codex.pid"); }, 20s, 0ms));
  f.creator.reset();
  f.executor.advance(1s);
  EXPECT_TRUE(f.creationFolders().empty());
  int pid = 0;
  std::ifstream(fs::path(f.tools.path()) / "codex.pid") >> pid;
  // A failed read leaves 0, and kill() with pid 0 addresses the caller's own process group, so the
  // probe below would say nothing about the tool.
  ASSERT_GT(pid, 0);
  // Signal 0 delivers nothing and only asks whether the pid exists. A dead process that nobody has
  // waited for would still answer with success.
  EXPECT_NE(::kill(pid, 0), 0);  // gone and reaped
}

// ---- The real Codex CLI, offline ----

TEST(RelayNewConversationCLI, ARealCodexConversationIsCreatedConfirmedAndCompleted) {
  if (const auto why = CodexCLIHome::unavailable()) GTEST_SKIP() << *why;
  CodexCLIHome cli;
  CreationFixture f(cli.toolFolder().string() + ":/usr/bin:/bin");
  f.environment["CODEX_HOME"] = cli.home().string();
  f.environment.erase("TMPDIR");
  // The fixture's constructor built its creator from the environment as it was then, so the
  // changes above need a new one.
  f.creator = std::make_unique<RelayNewConversation>(f.environment);
  f.creator->timing = test::patientCodexCreation();
  const RelayInitialTransfer initial = codexInitial("Please review the cache design.");
  f.start(initial, cli.work().string());
  ASSERT_TRUE(f.runRealTime([&] { return f.finished; }, 120s)) << "no confirmation";
  ASSERT_FALSE(f.failure) << *f.failure;
  ASSERT_TRUE(f.result);
  EXPECT_EQ(f.result->agent, Agent::codex);
  EXPECT_TRUE(digest::isUUID(f.result->sessionID));
  EXPECT_TRUE(fs::exists(f.result->transcriptPath));

  // The first reply of the stand-in model is seen finished once; then the count drops.
  ASSERT_TRUE(f.runRealTime([&] { return f.creator->activeCodexProcesses() == 0; }, 120s));
  ASSERT_EQ(f.completions.size(), 1u);
  EXPECT_EQ(f.completions[0], *f.result);
  // Reads the conversation back from the tool's own history and applies the same strict judgement,
  // so the reported completion is checked against what was stored.
  const Conversation thread =
      KelvoModel::readReference(*f.result, KelvoModel::defaultCodexHistory(f.environment, test::patientCodexSession()));
  EXPECT_TRUE(RelayNewConversation::isCompletedCodex(initial, *f.result, thread));
}

TEST(RelayNewConversationCLI, ARealCodexThatCannotRunOrIsStoppedConfirmsNothing) {
  if (const auto why = CodexCLIHome::unavailable()) GTEST_SKIP() << *why;
  CodexCLIHome cli;
  {
    // A configuration naming no known model provider: the tool ends with an error.
    test::TemporaryFolder broken;
    // The named provider is not defined in this file, so the tool starts but cannot run a turn.
    broken.write("config.toml", "model_provider = \"nowhere\"\n");
    CreationFixture f(cli.toolFolder().string() + ":/usr/bin:/bin");
    f.environment["CODEX_HOME"] = broken.path();
    // Rebuilt so that it uses the CODEX_HOME set above. TMPDIR is kept here.
    f.creator = std::make_unique<RelayNewConversation>(f.environment);
    f.start(codexInitial("Never delivered"), cli.work().string());
    ASSERT_TRUE(f.runRealTime([&] { return f.finished; }, 120s));
    EXPECT_EQ(f.failure, std::string(RelayNewConversation::unconfirmedText));
    EXPECT_TRUE(f.runRealTime([&] { return f.creator->activeCodexProcesses() == 0; }, 60s));
    EXPECT_TRUE(f.completions.empty());
  }
  {
    // Stopped right after launch.
    CreationFixture f(cli.toolFolder().string() + ":/usr/bin:/bin");
    f.environment["CODEX_HOME"] = cli.home().string();
    f.creator = std::make_unique<RelayNewConversation>(f.environment);
    f.start(codexInitial("Stopped before it starts"), cli.work().string());
    ASSERT_EQ(f.creator->activeCodexProcesses(), 1);
    // Virtual time has not moved since start(), so the stop comes before any timed poll could
    // confirm a conversation.
    f.creator->stopCodexCreations();
    // Waits for both, because the creation's failure and the end of its process are separate
    // events.
    ASSERT_TRUE(f.runRealTime([&] { return f.finished && f.creator->activeCodexProcesses() == 0; }, 60s));
    EXPECT_EQ(f.failure, std::string(RelayNewConversation::stoppedText));
    EXPECT_TRUE(f.completions.empty());
    EXPECT_TRUE(f.creationFolders().empty());
  }
}

}}  // namespace
}  // namespace kelvo
