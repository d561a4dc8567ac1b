// Construction of the workspace model: its files, the older per-direction state, the recent
// conversations, the change notification and the identity test.

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>

#include "support/RelayTestSupport.h"
#include "support/WorkspaceTestSupport.h"
#include "KelvoCore/Support/Path.h"

namespace kelvo {
namespace { namespace KELVO_UNITY_ID {

using namespace workspacetest;
namespace fs = std::filesystem;

// The text ends with a newline, so tests compare just the opening sentence and leave whatever
// detail follows it free to vary.
constexpr std::string_view stateErrorPrefix = "Couldn't load the last transfer position. Check the message range.\n";

// The starting direction is Codex to Claude, which is also the direction that the saved state in
// the next test is keyed by.
TEST(ModelStartup, WithNoFilesTheWorkspaceIsBlankAndNothingIsCreated) {
  ModelFixture f;
  auto& model = f.m();
  EXPECT_EQ(model.status(), "Open a conversation file or paste a conversation.");
  EXPECT_FALSE(model.error());
  EXPECT_EQ(model.source(), Agent::codex);
  EXPECT_EQ(model.destination(), Agent::claude);
  EXPECT_TRUE(model.kept().recentConversations.empty());
  EXPECT_TRUE(model.relayState().pairs().empty());
  EXPECT_EQ(model.statePath(), f.home.stateFile());
  EXPECT_FALSE(fs::exists(f.home.kelvoFolder()));  // the first save creates it
  // Three distinct fresh tokens.
  EXPECT_NE(model.kept().loadGeneration, model.kept().relayLoadGeneration);
  EXPECT_NE(model.kept().commandEditGeneration, model.kept().relayLoadGeneration);
  // Settling first lets work queued by the constructor run, so a timer started from that work
  // would be counted as well.
  f.settle();
  EXPECT_EQ(f.executor.pendingTimers(), 0u);  // construction starts no timer
}

TEST(ModelStartup, StateAndRecentFilesMissingDamagedOrValid) {
  // The path holds a ".." segment on purpose: "/tmp/x/../a.jsonl" has to come back as
  // "/tmp/a.jsonl", which shows that paths are normalized on loading.
  const std::string recentValid = R"([{"source":"claude","title":"Old","path":"/tmp/x/../a.jsonl","lastUsed":10}])";
  // The key "codex:claude" names source then destination, so "Dest" belongs to the direction a
  // fresh model starts in.
  const std::string stateValid = R"({"checkpoints":{"k":"m"},"lastDestinations":{"codex:claude":"Dest"}})";
  struct Case {
    const char* name;
    std::optional<std::string> recent;  // absent: no file
    std::optional<std::string> state;
    // Absent means that construction must leave no error at all.
    std::optional<std::string> errorPrefix;
    std::size_t recentCount;
    bool stateLoaded;
  };
  // The two files fail independently: a damaged recent list still lets the state load, and a
  // damaged state keeps the one recent entry. The model holds a single error text, so the last row
  // fixes which one is shown when both fail. The wrong-shape row is valid JSON whose "checkpoints"
  // is an array instead of an object, so parsing alone would not catch it.
  const std::vector<Case> cases = {
      {"both missing", std::nullopt, std::nullopt, std::nullopt, 0, false},
      {"both valid", recentValid, stateValid, std::nullopt, 1, true},
      {"recent damaged", "{not json", stateValid,
       std::string("Couldn't load recent conversations. Open the conversation file again."), 0, true},
      {"state not json", recentValid, "{oops", std::string(stateErrorPrefix), 1, false},
      {"state wrong shape", std::nullopt, R"({"checkpoints":[1]})", std::string(stateErrorPrefix), 0, false},
      {"both damaged: the state text wins", "[1,2", "nope", std::string(stateErrorPrefix), 0, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Building is put off until make(), because the files must be on disk before the constructor
    // looks for them.
    ModelFixture f(false);
    if (c.recent) f.home.write("data/Kelvo/recent-conversations.json", *c.recent);
    if (c.state) f.home.write("data/Kelvo/state.json", *c.state);
    auto& model = f.make();
    if (c.errorPrefix) {
      ASSERT_TRUE(model.error());
      // An error shorter than the prefix fails the comparison without throwing, since substr from
      // 0 clamps the length.
      EXPECT_EQ(model.error()->substr(0, c.errorPrefix->size()), *c.errorPrefix);
    } else {
      EXPECT_FALSE(model.error());
    }
    EXPECT_EQ(model.kept().recentConversations.size(), c.recentCount);
    if (c.recentCount) {
      EXPECT_EQ(model.kept().recentConversations[0].path, "/tmp/a.jsonl");
    }
    // The older state shows through the remembered destination of a direction, which a command
    // typed without a conversation (paste mode) brings back.
    model.receiveInterceptedCommand(*KelvoCommand::parse("/kelvo"), Agent::codex, std::nullopt, false);
    // With "recent damaged" the state still loads and gives "Dest"; with "state not json" nothing
    // was remembered, so the name is empty.
    EXPECT_EQ(model.destinationConversation(), c.stateLoaded ? "Dest" : "");
  }
}

TEST(ModelStartup, AStateFileThatIsAFolderIsReportedNotFollowed) {
  ModelFixture f(false);
  // A directory now sits at the very path where the state file belongs, so the path exists but
  // can't be read as a file.
  fs::create_directories(f.home.stateFile());
  auto& model = f.make();
  ASSERT_TRUE(model.error());
  // Searching backwards from position 0 can match only at index 0, which makes this a starts-with
  // test.
  EXPECT_EQ(model.error()->rfind(stateErrorPrefix, 0), 0u);
}

TEST(ModelStartup, ACustomStatePathPlacesTheOtherFilesBesideIt) {
  // Declared before the model, so it is destroyed after it.
  ManualExecutor executor;
  WorkspaceHome home;
  // The "/./" segment checks that a path given by the caller is normalized too.
  const std::string custom = home.folder() / "elsewhere/./state.json";
  KelvoModel model(custom, home.environment());
  EXPECT_EQ(model.statePath(), home.folder() / "elsewhere/state.json");
  // The relay records are read from beside it, and an opened conversation is remembered there.
  RelayRecords records;
  records.pairs = {RelayPair("P1", relaytest::codexRef("0199aaaa-0000-7000-8000-000000000001"),
                             relaytest::claudeRef("5f2b1c9e-1111-4222-8333-444455556666"))};
  // Written after the model was built, so the pair found below must come from the read that
  // restoreRelay starts, not from construction.
  home.write("elsewhere/relay-state.json", encodeRelayState(RelayState(records)));
  model.restoreRelay();
  executor.runUntilIdle();
  ASSERT_EQ(model.relayState().pairs().size(), 1u);
  EXPECT_EQ(model.relayState().pairs()[0].id, "P1");
  model.load(home.writeCodex("0199aaaa-0000-7000-8000-000000000002", {{"user", "q"}}));
  executor.runUntilIdle();
  ASSERT_TRUE(model.conversation());
  EXPECT_TRUE(fs::exists(home.folder() / "elsewhere/recent-conversations.json"));
  // The default folder must stay absent even after a save, or files would be split between two
  // places.
  EXPECT_FALSE(fs::exists(home.kelvoFolder()));
}

TEST(ModelStartup, TheDataFolderFallsBackToTheHomeAndItsAbsenceIsAnErrorNotACrash) {
  ManualExecutor executor;
  WorkspaceHome home;
  auto env = home.environment();
  env.erase("XDG_DATA_HOME");
  {
    KelvoModel model(std::nullopt, env);
    EXPECT_EQ(model.statePath(), home.home() + "/.local/share/Kelvo/state.json");
  }
  env["XDG_DATA_HOME"] = "relative/data";  // not absolute: ignored
  {
    KelvoModel model(std::nullopt, env);
    EXPECT_EQ(model.statePath(), home.home() + "/.local/share/Kelvo/state.json");
  }
  // No usable data folder: HOME is "/" and there is no XDG data folder.
  env.erase("XDG_DATA_HOME");
  env["HOME"] = "/";
  KelvoModel model(std::nullopt, env);
  EXPECT_TRUE(model.statePath().empty());
  ASSERT_TRUE(model.error());
  EXPECT_NE(model.error()->find("Couldn't find the folder for Kelvo's records."), std::string::npos);
  // Kept so that the refused save further down can be compared with the full text, not just the
  // sentence searched for above.
  const std::string folderError = *model.error();
  model.restoreRelay();  // nothing to read
  // Pairing two conversations saves the records: refused with the same sentence.
  const ConversationReference codex =
      referenceOf(home.writeCodex("0199e0d0-0000-7000-8000-00000000c0de", {{"user", "q"}}), Agent::codex);
  const ConversationReference claude =
      referenceOf(home.writeClaude("5e0d5e0d-0000-4000-8000-00000000c1a0", {{"user", "q"}}), Agent::claude);
  model.chooseEndpoint(codex);
  executor.runUntilIdle();
  // The second endpoint completes the pair and triggers the save. The checks follow without
  // running the executor, so the refusal has to happen within this call, and the pair must not
  // stay in memory when it could not be written.
  model.chooseEndpoint(claude);
  EXPECT_TRUE(model.relayState().pairs().empty()) << "the save went through";
  EXPECT_EQ(model.error(), folderError);
}

TEST(ModelStartup, PublishedChangesReachSubscribersOncePerTurn) {
  ModelFixture f;
  auto& model = f.m();
  int calls = 0;
  auto subscription = model.subscribe([&] { ++calls; });
  model.setManualText("one");
  model.setManualText("two");
  model.newLink();
  f.settle();
  // Three changes were made before the executor ran, yet the subscriber hears of them in one call.
  EXPECT_EQ(calls, 1);
  const auto before = model.changes().notificationCount();
  model.setManualText("");  // newLink already emptied it: no change, no notification
  // Compared before settling, so this looks at the counter itself; the call count after settling
  // then confirms that nothing was queued.
  EXPECT_EQ(model.changes().notificationCount(), before);
  f.settle();
  EXPECT_EQ(calls, 1);
}

TEST(ModelStartup, SameConversationComparesAgentSessionAndResolvedPath) {
  test::TemporaryFolder folder;
  const std::string real = folder.write("real/t.jsonl", "x");
  // Gives the same transcript a second path, link/t.jsonl, that differs as text and matches only
  // once the link is resolved.
  fs::create_directory_symlink(folder / "real", folder / "link");
  auto ref = [](Agent agent, std::string session, std::string path, std::string title = "T") {
    ConversationReference r;
    r.agent = agent;
    r.sessionID = std::move(session);
    r.transcriptPath = std::move(path);
    r.title = std::move(title);
    return r;
  };
  const auto base = ref(Agent::codex, "S", real);
  struct Case {
    const char* name;
    ConversationReference other;
    bool same;
  };
  // Agent, session and path equal the base, while the title, desktop id and folder differ, so a
  // match proves that those three are ignored.
  auto withDesktop = ref(Agent::codex, "S", real, "Other title");
  withDesktop.desktopSessionID = "local_x";
  withDesktop.workingDirectory = "/elsewhere";
  // The first three rows must match and the last three each change one compared part. Nothing is
  // written at copy/t.jsonl, so a path without a file has to be handled and still count as
  // different.
  const std::vector<Case> cases = {
      {"through a symbolic link", ref(Agent::codex, "S", folder / "link/t.jsonl"), true},
      {"with . and .. segments", ref(Agent::codex, "S", folder / "real/./../real/t.jsonl"), true},
      {"titles, folders and desktop ids differ", withDesktop, true},
      {"another agent", ref(Agent::claude, "S", real), false},
      {"another session", ref(Agent::codex, "S2", real), false},
      {"a copy at another path", ref(Agent::codex, "S", folder / "copy/t.jsonl"), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(KelvoModel::sameConversation(base, c.other), c.same);
    // The arguments are swapped to check that the answer doesn't depend on their order.
    EXPECT_EQ(KelvoModel::sameConversation(c.other, base), c.same);
  }
  // The key joins agent and session with a colon and puts the path after a newline; the title "T"
  // is not part of it.
  EXPECT_EQ(readingKey(base), "codex:S\n" + real);
}

}}  // namespace
}  // namespace kelvo
