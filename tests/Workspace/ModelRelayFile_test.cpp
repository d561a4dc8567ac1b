// The relay file: restoring it, saving it, and never replacing a file that was not read.

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <optional>
#include <random>
#include <sstream>
#include <thread>

#include "Kelvo/Workspace/RelayFileWriter.h"
#include "KelvoCore/Support/FileAccess.h"
#include "support/RelayTestSupport.h"
#include "support/ScheduleExplorer.h"
#include "support/WorkspaceTestSupport.h"

namespace kelvo {
namespace { namespace KELVO_UNITY_ID {

using namespace workspacetest;
using namespace relaytest;
namespace fs = std::filesystem;

constexpr std::string_view loadErrorPrefix = "Couldn't load links and transfer records. The original file is kept.\n";

std::string contents(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// What a flow that saves the records (`save`) was refused with, or none when it went through.
std::optional<std::string> refusal(KelvoModel& model, const std::function<void()>& save) {
  model.setError(std::nullopt);
  save();
  return model.error();
}

// Two conversations of the home, numbered `n`, paired in the chooser: the save that makes a link.
std::function<void()> pairing(ModelFixture& f, int n) {
  const std::string number = std::to_string(1000 + n);
  const ConversationReference codex = referenceOf(
      f.home.writeCodex("0199e0d0-0000-7000-8000-00000000" + number, {{"user", "q" + number}}), Agent::codex);
  const ConversationReference claude = referenceOf(
      f.home.writeClaude("5e0d5e0d-0000-4000-8000-00000000" + number, {{"user", "q" + number}}), Agent::claude);
  return [&f, codex, claude] {
    f.m().newLink();
    f.m().chooseEndpoint(codex);
    f.executor.runUntilIdle();
    f.m().chooseEndpoint(claude);
  };
}

// Closing the first link: a save of the whole records.
std::function<void()> closing(KelvoModel& model) {
  return [&model] { model.archiveLink(model.relayState().pairs().at(0)); };
}

RelayInitialTransfer initialFrom(const std::string& id, const ConversationReference& source) {
  RelayInitialTransfer initial;
  initial.id = id;
  initial.sourceReference = source;
  initial.destinationAgent = other(source.agent);
  initial.payload = "payload " + id;
  initial.instruction = "note";
  return initial;
}

// A state with one pair and a draft naming `n`, so that every state of a sequence differs.
RelayState numberedState(int n) {
  RelayState state = emptyState();
  const auto pair = state.pair(codexRef("codex-" + std::to_string(n)), claudeRef("claude-" + std::to_string(n)));
  state.setDraft(pair.id, Agent::codex, "draft " + std::to_string(n) + std::string(2000, 'x'), std::nullopt, false);
  return state;
}

TEST(ModelRelayFile, WithoutAFileRestoreOpensNothingAndTheFirstSaveCreatesIt) {
  ModelFixture f;
  auto& model = f.m();
  model.restoreRelay();
  EXPECT_FALSE(model.error());
  EXPECT_FALSE(model.selectedPairID());
  EXPECT_FALSE(fs::exists(f.home.kelvoFolder()));

  ASSERT_FALSE(refusal(model, pairing(f, 1)));
  ASSERT_EQ(model.relayState().pairs().size(), 1u);
  ASSERT_TRUE(fs::is_regular_file(f.home.relayFile()));
  EXPECT_EQ(contents(f.home.relayFile()), encodeRelayState(model.relayState()));
  // No temporary file is left beside it.
  EXPECT_EQ(std::distance(fs::directory_iterator(f.home.kelvoFolder()), fs::directory_iterator()), 1);
}

TEST(ModelRelayFile, AFileThatCannotBeReadIsKeptAndEverySaveIsRefused) {
  struct Case {
    const char* name;
    std::function<void(const WorkspaceHome&)> make;
  };
  const std::vector<Case> cases = {
      {"not JSON", [](const WorkspaceHome& h) { h.write("data/Kelvo/relay-state.json", "{\"pairs\": [tru"); }},
      {"a record of the wrong shape",
       [](const WorkspaceHome& h) { h.write("data/Kelvo/relay-state.json", R"({"pairs":[{"id":7}]})"); }},
      {"a folder", [](const WorkspaceHome& h) { fs::create_directories(h.relayFile()); }},
      {"a FIFO",
       [](const WorkspaceHome& h) {
         fs::create_directories(h.kelvoFolder());
         ASSERT_EQ(::mkfifo(h.relayFile().c_str(), 0600), 0);
       }},
      {"a dangling symbolic link",
       [](const WorkspaceHome& h) {
         fs::create_directories(h.kelvoFolder());
         fs::create_symlink(h.kelvoFolder() + "/gone.json", h.relayFile());
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ModelFixture f(false);
    c.make(f.home);
    const auto typeBefore = fs::symlink_status(f.home.relayFile()).type();
    const std::string before = fs::is_regular_file(f.home.relayFile()) ? contents(f.home.relayFile()) : "";
    auto& model = f.make();

    model.restoreRelay();  // start-up goes on
    ASSERT_TRUE(model.error());
    EXPECT_EQ(model.error()->rfind(loadErrorPrefix, 0), 0u) << *model.error();
    EXPECT_GT(model.error()->size(), loadErrorPrefix.size());
    EXPECT_EQ(model.relayStorageError(), model.error());
    EXPECT_TRUE(model.relayState().pairs().empty());

    for (int attempt = 0; attempt < 2; ++attempt) {
      const auto refused = refusal(model, pairing(f, attempt));
      ASSERT_TRUE(refused);
      EXPECT_EQ(refused, model.relayStorageError());
      EXPECT_TRUE(model.relayState().pairs().empty());
    }
    model.restoreRelay();  // a second appearance does not read again or clear the state
    EXPECT_TRUE(model.relayStorageError());
    EXPECT_EQ(fs::symlink_status(f.home.relayFile()).type(), typeBefore);
    if (typeBefore == fs::file_type::regular) {
      EXPECT_EQ(contents(f.home.relayFile()), before);
    }
  }
}

TEST(ModelRelayFile, ASaveBeforeAnyRestoreReadsTheFileFirst) {
  // A command at launch saves before the workspace was shown: the records on disk must survive.
  {
    ModelFixture f(false);
    const RelayState onDisk = numberedState(7);
    f.home.write("data/Kelvo/relay-state.json", encodeRelayState(onDisk));
    auto& model = f.make();
    const auto save = pairing(f, 8);
    const auto refused = refusal(model, save);  // built without the records on disk
    EXPECT_EQ(refused, "Links and transfer records were read from disk just now. Nothing was saved. Try again.");
    EXPECT_EQ(contents(f.home.relayFile()), encodeRelayState(onDisk));
    EXPECT_EQ(model.relayState().records(), onDisk.records());
    // Built on the records it now has, the next save goes through.
    EXPECT_FALSE(refusal(model, save));
    EXPECT_EQ(model.relayState().pairs().size(), 2u);
    EXPECT_EQ(contents(f.home.relayFile()), encodeRelayState(model.relayState()));
  }
  {
    // A damaged file met by a first save: refused with the load error, kept as it was.
    ModelFixture g(false);
    g.home.write("data/Kelvo/relay-state.json", "damaged");
    auto& second = g.make();
    const auto refusedDamaged = refusal(second, pairing(g, 1));
    ASSERT_TRUE(refusedDamaged);
    EXPECT_EQ(refusedDamaged->rfind(loadErrorPrefix, 0), 0u);
    EXPECT_EQ(contents(g.home.relayFile()), "damaged");
  }
  // No file at all: the first save simply writes.
  ModelFixture h;
  EXPECT_FALSE(refusal(h.m(), pairing(h, 2)));
  EXPECT_EQ(contents(h.home.relayFile()), encodeRelayState(h.m().relayState()));
}

TEST(ModelRelayFile, AFailedWriteLeavesRecordsInMemoryAsTheyWere) {
  ModelFixture f;
  auto& model = f.m();
  ASSERT_FALSE(refusal(model, pairing(f, 1)));
  const RelayRecords first = model.relayState().records();
  // The folder's place is taken by a file: neither folder creation nor the write can succeed.
  fs::remove_all(f.home.kelvoFolder());
  f.home.write("data/Kelvo", "not a folder");
  EXPECT_TRUE(refusal(model, closing(model)));
  EXPECT_EQ(model.relayState().records(), first);
}

TEST(ModelRelayFile, RestoreReopensTheLastPendingInitialTransferOrTheLastActivePair) {
  const auto c1 = codexRef("c1"), c2 = codexRef("c2"), l1 = claudeRef("l1"), l2 = claudeRef("l2");
  struct Case {
    const char* name;
    RelayRecords records;
    bool conversationLoaded;
    std::optional<std::string> openedInitial, openedPair;
  };
  RelayRecords withInitials;
  withInitials.pairs = {RelayPair("P1", c1, l1)};
  withInitials.initialTransfers = {initialFrom("I1", c2), initialFrom("I2", l2)};
  RelayRecords withPairs;
  withPairs.pairs = {RelayPair("P1", c1, l1), RelayPair("P2", c2, l2), RelayPair("P3", c1, l2)};
  withPairs.pairs.edit(2).archivedAt = date(50);
  RelayRecords archivedOnly;
  archivedOnly.pairs = {RelayPair("P1", c1, l1)};
  archivedOnly.pairs.edit(0).archivedAt = date(10);
  RelayRecords boundInitial = withInitials;
  boundInitial.initialTransfers[1].boundPairID = "P1";

  const std::vector<Case> cases = {
      {"two pending initial transfers and a pair: the second transfer", withInitials, false, "I2", std::nullopt},
      {"a bound initial transfer does not count", boundInitial, false, "I1", std::nullopt},
      {"pairs only: the last active one", withPairs, false, std::nullopt, "P2"},
      {"only archived pairs: nothing", archivedOnly, false, std::nullopt, std::nullopt},
      {"a conversation is loaded: nothing", withPairs, true, std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ModelFixture f(false);
    f.home.write("data/Kelvo/relay-state.json", encodeRelayState(RelayState(c.records)));
    const std::string transcript = f.home.writeCodex("loaded", {{"user", "hello"}});
    auto& model = f.make();
    if (c.conversationLoaded) {
      model.load(transcript);
      f.settle();
      ASSERT_TRUE(model.conversation());
    }
    model.restoreRelay();
    EXPECT_EQ(model.relayState().records(), c.records);
    EXPECT_EQ(model.selectedInitialID(), c.openedInitial);
    EXPECT_EQ(model.selectedPairID(), c.openedPair);
    if (c.openedInitial) {
      EXPECT_EQ(model.source(), c.openedInitial == "I2" ? Agent::claude : Agent::codex);
      EXPECT_TRUE(model.isLoading());
    }
    f.settle();
    // Records are now in memory: a later appearance reads nothing again.
    const std::string text = contents(f.home.relayFile());
    f.home.write("data/Kelvo/relay-state.json", "changed behind our back");
    model.restoreRelay();
    EXPECT_FALSE(model.relayStorageError());
    f.home.write("data/Kelvo/relay-state.json", text);
  }
}

TEST(ModelRelayFile, AnEmptyFileIsReadAgainOnTheNextAppearance) {
  ModelFixture f(false);
  f.home.write("data/Kelvo/relay-state.json", "{}");
  auto& model = f.make();
  model.restoreRelay();
  EXPECT_TRUE(model.relayState().pairs().empty());
  RelayRecords records;
  records.pairs = {RelayPair("P1", codexRef("c"), claudeRef("l"))};
  f.home.write("data/Kelvo/relay-state.json", encodeRelayState(RelayState(records)));
  model.restoreRelay();
  EXPECT_EQ(model.relayState().records(), records);
  EXPECT_EQ(model.selectedPairID(), "P1");
}

// The records file as others may leave it: behind a link, written by another process since this
// one read it, or beside temporaries of a process killed during a save.
TEST(ModelRelayFile, RecordsFileCases) {
  {  // A link: saves replace the file it names, atomically beside it, and the link stays a link.
    ModelFixture f(false);
    f.home.write("elsewhere/records.json", encodeRelayState(numberedState(1)));
    fs::create_directories(f.home.kelvoFolder());
    fs::create_symlink("../../elsewhere/records.json", f.home.relayFile());
    auto& model = f.make();
    model.restoreRelay();
    EXPECT_EQ(model.relayState().records(), numberedState(1).records());
    EXPECT_FALSE(refusal(model, closing(model)));
    EXPECT_TRUE(fs::is_symlink(f.home.relayFile()));
    const std::string target = fs::canonical(f.home.relayFile()).string();
    EXPECT_EQ(contents(target), encodeRelayState(model.relayState()));
    EXPECT_EQ(std::distance(fs::directory_iterator(fs::path(target).parent_path()), fs::directory_iterator()), 1);
    EXPECT_EQ(std::distance(fs::directory_iterator(f.home.kelvoFolder()), fs::directory_iterator()), 1);
  }
  {  // Another writer since the last read or write: refused once with the records read again,
     // then the next save keeps what the other one wrote.
    ModelFixture f;
    auto& mine = f.m();
    mine.restoreRelay();
    ASSERT_FALSE(refusal(mine, pairing(f, 1)));
    const RelayPair pair = mine.relayState().pairs().front();
    KelvoModel other(std::nullopt, f.home.environment());
    other.restoreRelay();  // opens the pair
    f.settle();
    other.chooseWorkspaceRoute(pair.id + ":claude");
    f.settle();
    other.setInstruction("their note");
    other.finishPendingSaves();
    const RelayState theirs = other.relayState();
    ASSERT_EQ(theirs.draft(pair.id, Agent::claude).instruction, "their note");

    const auto refused = refusal(mine, closing(mine));
    EXPECT_EQ(refused, "Links and transfer records were read from disk just now. Nothing was saved. Try again.");
    EXPECT_EQ(mine.relayState().records(), theirs.records());
    EXPECT_EQ(contents(f.home.relayFile()), encodeRelayState(theirs));
    mine.setError(std::nullopt);
    mine.setInstruction("my note");
    mine.finishPendingSaves();
    EXPECT_FALSE(mine.error());
    EXPECT_FALSE(mine.hasUnsavedDraft());
    EXPECT_EQ(decodeRelayState(contents(f.home.relayFile())).draft(pair.id, Agent::codex).instruction, "my note");
    EXPECT_EQ(decodeRelayState(contents(f.home.relayFile())).draft(pair.id, Agent::claude).instruction, "their note");

    // Touched with the same records: nothing is lost by saving.
    f.home.write("data/Kelvo/relay-state.json", contents(f.home.relayFile()));
    EXPECT_FALSE(refusal(mine, closing(mine)));
    // Removed by someone: the records in memory are written again.
    fs::remove(f.home.relayFile());
    EXPECT_FALSE(refusal(mine, [&] { mine.restoreLink(pair); }));
    EXPECT_EQ(contents(f.home.relayFile()), encodeRelayState(mine.relayState()));
  }
  {  // Temporaries of a save cut short: only our own regular files of that exact name go.
    WorkspaceHome home;
    home.write("data/Kelvo/relay-state.json", "{}");
    home.write("data/Kelvo/.relay-state.json.Ab3xYz", "partial");
    home.write("data/Kelvo/.relay-state.json.Qq1234", "whole copy");
    home.write("data/Kelvo/.relay-state.json.toolong7", "not ours");
    home.write("data/Kelvo/.recent-conversations.json.Ab3xYz", "another file's");
    fs::create_symlink("relay-state.json", home.kelvoFolder() + "/.relay-state.json.Lnk456");
    EXPECT_EQ(files::removeStaleTemporaries(home.relayFile()), 2u);
    EXPECT_FALSE(fs::exists(home.kelvoFolder() + "/.relay-state.json.Ab3xYz"));
    EXPECT_FALSE(fs::exists(home.kelvoFolder() + "/.relay-state.json.Qq1234"));
    EXPECT_TRUE(fs::exists(home.kelvoFolder() + "/.relay-state.json.toolong7"));
    EXPECT_TRUE(fs::exists(home.kelvoFolder() + "/.recent-conversations.json.Ab3xYz"));
    EXPECT_TRUE(fs::is_symlink(home.kelvoFolder() + "/.relay-state.json.Lnk456"));
    EXPECT_EQ(contents(home.relayFile()), "{}");
  }
}

TEST(ModelRelayFile, RecordsEncodedAheadLeaveEverySaveWritingTheWholeEncoding) {
  // Records read from the file are encoded ahead in the background. Whichever comes first, that
  // work or a save (handed over, or written on the main thread), the file holds the published
  // records byte for byte, then and at the next save.
  RelayRecords records;
  for (int n = 0; n < 150; ++n) {
    records.pairs.emplace_back("P" + std::to_string(n), codexRef("c" + std::to_string(n)),
                               claudeRef("k" + std::to_string(n)));
  }
  const RelayState read = stateWith(records);
  const auto note = [](const std::string& pairID) {
    return [pairID](RelayState& state) { state.setDraft(pairID, Agent::codex, "note", std::nullopt, false); };
  };
  enum class First { encodingAhead, handedSave, mainThreadSave };
  for (const First first : {First::encodingAhead, First::handedSave, First::mainThreadSave}) {
    SCOPED_TRACE(static_cast<int>(first));
    ManualExecutor executor;
    WorkspaceHome home;
    RelayFileWriter writer(home.relayFile(), nullptr);
    executor.holdBackground(true);
    writer.prepare(read);
    if (first == First::encodingAhead) executor.runBackground();
    RelayState published = read;
    note("P7")(published);
    if (first == First::mainThreadSave) {
      writer.settle();
      writer.writeNow(published);
    } else {
      writer.hand(note("P7"), published);
    }
    executor.holdBackground(false);
    executor.runUntilIdle();
    EXPECT_EQ(contents(home.relayFile()), encodeRelayState(published));
    note("P140")(published);
    writer.hand(note("P140"), published);
    executor.runUntilIdle();
    EXPECT_EQ(contents(home.relayFile()), encodeRelayState(published));
  }
}

// The same in every order the explorer finds: the read records' encoding ahead, keystrokes handed
// over and a save on the main thread, each at any step. Every write holds a state that was
// published, and once all has run the file holds the records as they end.
TEST(ModelRelayFile, RecordsEncodedAheadHoldInEveryExploredOrder) {
  struct World {
    ManualExecutor executor;
    WorkspaceHome home;
    std::optional<RelayFileWriter> writer;
    RelayState published;
    std::vector<std::string> publishedTexts;
  };
  const test::ScheduleScenario scenario = [](test::ScheduleWorld& s) {
    World* w = s.own(std::make_unique<World>());
    s.executor = &w->executor;
    RelayRecords records;
    for (int n = 0; n < 150; ++n) {
      records.pairs.emplace_back("P" + std::to_string(n), codexRef("c" + std::to_string(n)),
                                 claudeRef("k" + std::to_string(n)));
    }
    w->published = stateWith(records);
    w->publishedTexts.push_back(encodeRelayState(w->published));
    w->writer.emplace(w->home.relayFile(), nullptr);
    const auto keystroke = [w](const std::string& pairID, const std::string& note) {
      return [w, pairID, note] {
        const RelayFileWriter::Change change = [pairID, note](RelayState& state) {
          state.setDraft(pairID, Agent::codex, note, std::nullopt, false);
        };
        change(w->published);
        w->publishedTexts.push_back(encodeRelayState(w->published));
        w->writer->hand(change, w->published);
      };
    };
    s.action("records read", [w] { w->writer->prepare(w->published); });
    s.action("a note in the first block", keystroke("P7", "first"));
    s.action("a note in the last block", keystroke("P140", "last"));
    s.anytime("a save on the main thread", [w] {
      w->writer->settle();
      w->writer->writeNow(w->published);
    });
    s.invariant("the file holds a published state", [w]() -> std::string {
      if (!fs::exists(w->home.relayFile())) return "";
      const std::string text = contents(w->home.relayFile());
      const auto& texts = w->publishedTexts;
      return std::find(texts.begin(), texts.end(), text) != texts.end() ? "" : "the file holds no published state";
    });
    s.atEnd("the file holds the records as they end", [w]() -> std::string {
      return contents(w->home.relayFile()) == w->publishedTexts.back() ? "" : "the last state was not written";
    });
  };
  test::ExplorerOptions options;
  options.seeds = 100;
  const auto report = test::exploreSchedules("records encoded ahead", scenario, options);
  EXPECT_FALSE(report.failure) << *report.failure;
}

// A child closes and reopens a link in a loop, each a save of the whole records, and is killed at
// a random moment; the file must then hold one whole state that was written.
TEST(ModelRelayFile, AKillDuringSavesLeavesOneWholeState) {
  WorkspaceHome home;
  const auto environment = home.environment();
  const RelayState start = numberedState(1);
  writeRelayRecords(home, start);
  const RelayPair pair = start.pairs().front();
  // The states the child writes: the records with the link open or closed (at any time).
  const auto written = [&](const std::string& text) {
    RelayRecords records = decodeRelayState(text).records();
    for (std::size_t i = 0; i < records.pairs.size(); ++i) records.pairs.edit(i).archivedAt.reset();
    return records == start.records();
  };

  std::mt19937 random(20261214);
  std::uniform_int_distribution<int> pause(0, 20000);  // microseconds
  const int rounds = 40;
  for (int round = 0; round < rounds; ++round) {
    int ready[2];
    ASSERT_EQ(::pipe(ready), 0);
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      ::close(ready[0]);
      {
        ManualExecutor executor;
        KelvoModel model(std::nullopt, environment);
        model.restoreRelay();
        for (int saves = 0;; ++saves) {  // the link closed, then open again, and so on
          model.setError(std::nullopt);
          if (model.relayState().pairs().front().isActive()) {
            model.archiveLink(pair);
          } else {
            model.restoreLink(pair);
          }
          if (model.error()) ::_exit(3);
          if (saves == 0) {  // a save went through
            const char go = 1;
            (void)!::write(ready[1], &go, 1);
          }
        }
      }
    }
    ::close(ready[1]);
    char go = 0;
    // The child read the file the last round left (a restore) and saved once.
    ASSERT_EQ(::read(ready[0], &go, 1), 1);
    ::close(ready[0]);
    std::this_thread::sleep_for(std::chrono::microseconds(pause(random)));
    ::kill(child, SIGKILL);
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFSIGNALED(status)) << "the child stopped by itself";

    const std::string text = contents(home.relayFile());
    EXPECT_NO_THROW((void)decodeRelayState(text));
    EXPECT_TRUE(written(text)) << "round " << round;
  }
  // What the kills left beside the file goes at the next start, and the file stays.
  files::removeStaleTemporaries(home.relayFile());
  for (const auto& entry : fs::directory_iterator(home.kelvoFolder())) {
    EXPECT_FALSE(entry.path().filename().string().starts_with(".relay-state.json.")) << entry.path();
  }
  EXPECT_TRUE(fs::is_regular_file(home.relayFile()));
}

}}  // namespace
}  // namespace kelvo
