// The note, the range and their drafts; what the workspace derives from them.

#include <gtest/gtest.h>

#include "KelvoCore/Support/FileAccess.h"

#include <filesystem>
#include <fstream>
#include <iterator>

#include "support/RelayTestSupport.h"
#include "support/WorkspaceTestSupport.h"

namespace kelvo {
namespace { namespace KELVO_UNITY_ID {

using namespace workspacetest;
using relaytest::date;
using relaytest::transfer;
namespace fs = std::filesystem;

std::string fileText(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

struct World : ModelFixture {
  ConversationReference c1, l1, c2;
  World() {
    c1 = referenceOf(home.writeCodex("0199dddd-0000-7000-8000-000000000001",
                                     {{"user", "q1"}, {"assistant", "a1"}, {"user", "q2"}, {"assistant", "a2"}}),
                     Agent::codex);
    c2 = referenceOf(home.writeCodex("0199dddd-0000-7000-8000-000000000002", {{"user", "x"}}), Agent::codex);
    l1 = referenceOf(home.writeClaude("33333333-3333-4333-8333-333333333333", {{"user", "hello"}}), Agent::claude);
  }
  void seed(const RelayRecords& records) { restoreRelayRecords(home, m(), RelayState(records)); }
  std::vector<std::string> ids() const {
    std::vector<std::string> out;
    for (const auto& message : model->conversation()->messages) out.push_back(message.id);
    return out;
  }
};

TEST(ModelDrafts, NotesAndRangesOfAPairAreSavedAtOnce) {
  World w;
  auto& model = w.m();
  RelayRecords records;
  records.pairs = {RelayPair("P1", w.c1, w.l1)};
  w.seed(records);
  openDirection(model, records.pairs[0], Agent::codex);
  w.settle();
  const auto messages = w.ids();

  const auto generation = model.kept().commandEditGeneration;
  model.setInstruction("first note");
  EXPECT_NE(model.kept().commandEditGeneration, generation);
  EXPECT_EQ(model.relayState().draft("P1", Agent::codex), (RelayDraft{"first note", std::nullopt, std::nullopt}));

  struct Case {
    std::optional<std::string> start;
    std::int64_t index;
  };
  for (const Case& c : {Case{messages[2], 2}, Case{std::string("not-a-message"), 0}, Case{std::nullopt, 0}}) {
    model.selectRange(c.start);
    EXPECT_EQ(model.kept().startIndex, c.index);
    EXPECT_EQ(model.relayState().draft("P1", Agent::codex).startMessageID, c.start);
  }
  EXPECT_FALSE(model.hasUnsavedDraft());
  // The draft survives a restart.
  w.make();
  w.m().restoreRelay();
  EXPECT_EQ(w.m().selectedPairID(), "P1");
  EXPECT_EQ(w.m().instruction(), "first note");
  // Once each keystroke is written the file holds exactly the whole encoding of the records (the
  // writer keeps the text of unchanged records between saves).
  for (const char* note : {"first note!", "first note! \xc3", "first note! é"}) {
    w.m().setInstruction(note);
    w.settle();
    EXPECT_EQ(fileText(w.home.relayFile()), encodeRelayState(w.m().relayState())) << note;
  }
}

TEST(ModelDrafts, AnUnpairedSourceKeepsItsNoteOnlyInTheField) {
  World w;
  auto& model = w.m();
  chooseSourceCard(model, w.c1);
  w.settle();
  model.setInstruction("loose note");
  model.selectRange(std::string("nope"));
  EXPECT_EQ(model.instruction(), "loose note");
  EXPECT_FALSE(fs::exists(w.home.relayFile()));
  EXPECT_FALSE(model.hasUnsavedDraft());
}

TEST(ModelDrafts, WithASavedTransferShownTheFirstEditStartsTheNextTransfersNote) {
  World w;
  auto& model = w.m();
  RelayRecords records;
  records.pairs = {RelayPair("P1", w.c1, w.l1)};
  auto saved = transfer("T1", "P1", Agent::codex);
  records.transfers = {saved};
  w.seed(records);
  openDirection(model, records.pairs[0], Agent::codex);
  w.settle();
  const auto messages = w.ids();
  model.selectRange(messages[1]);  // a range choice alone keeps the saved message shown
  EXPECT_EQ(model.relayState().draft("P1", Agent::codex).nextTransfer, true);
  EXPECT_TRUE(model.nextRangeDescription());
}

TEST(ModelDrafts, TheFirstEditOverASavedMessageClearsTheStartAndTheSecondKeepsIt) {
  World w;
  auto& model = w.m();
  RelayRecords records;
  records.pairs = {RelayPair("P1", w.c1, w.l1)};
  records.transfers = {transfer("T1", "P1", Agent::codex)};
  records.drafts["P1:codex"] = RelayDraft{"", std::string("old-start"), std::nullopt};
  w.seed(records);
  openDirection(model, records.pairs[0], Agent::codex);
  w.settle();
  ASSERT_EQ(model.selectedStartMessageID(), "old-start");
  ASSERT_TRUE(model.editingSavedTransfer());
  ASSERT_FALSE(model.nextRangeDescription());

  model.setInstruction("n");
  EXPECT_FALSE(model.selectedStartMessageID());
  EXPECT_EQ(model.kept().startIndex, 0);
  EXPECT_EQ(model.relayState().draft("P1", Agent::codex), (RelayDraft{"n", std::nullopt, true}));
  EXPECT_EQ(model.nextRangeDescription(),
            "New messages: Showing messages after the saved message. This preview does not advance the "
            "delivery position.");

  const auto messages = w.ids();
  model.selectRange(messages[3]);
  model.setInstruction("no");
  EXPECT_EQ(model.selectedStartMessageID(), messages[3]);
  EXPECT_EQ(model.nextRangeDescription(),
            "The next transfer starts at the selected message and may overlap the saved range.");
  // The saved message keeps its own label while the note is for the next transfer.
  EXPECT_EQ(model.sourceSpeakerLabel(), "codex");
}

TEST(ModelDrafts, AFailedDraftSaveIsRememberedUntilASaveSucceeds) {
  World w;
  auto& model = w.m();
  RelayRecords records;
  records.pairs = {RelayPair("P1", w.c1, w.l1)};
  w.seed(records);
  openDirection(model, records.pairs[0], Agent::codex);
  w.settle();
  const std::string kelvo = w.home.kelvoFolder();
  fs::rename(kelvo, kelvo + ".away");
  w.home.write("data/Kelvo", "in the way");
  // Written off the main thread: the failure arrives with the write. Quitting settles the writes
  // first and learns of the failure even before its report has reached the main loop.
  w.executor.holdBackground(true);
  model.setInstruction("unsaved");
  EXPECT_FALSE(model.hasUnsavedDraft());
  w.executor.runBackground();
  model.finishPendingSaves();
  EXPECT_TRUE(model.hasUnsavedDraft());
  w.executor.holdBackground(false);
  w.settle();
  EXPECT_TRUE(model.hasUnsavedDraft());
  ASSERT_TRUE(model.storageNotice());
  EXPECT_TRUE(model.storageNotice()->failing);
  EXPECT_EQ(model.instruction(), "unsaved");
  fs::remove(kelvo);
  fs::rename(kelvo + ".away", kelvo);
  model.setInstruction("saved");
  w.settle();
  EXPECT_FALSE(model.hasUnsavedDraft());
  EXPECT_EQ(model.relayState().draft("P1", Agent::codex).instruction, "saved");
  EXPECT_EQ(decodeRelayState(files::readRegularFile(w.home.relayFile(), 1 << 20)).draft("P1", Agent::codex).instruction,
            "saved");
}

// Keystrokes publish at once and are written off the main thread: the newest state wins, a save
// of any other flow (a delivery's) and the model's end wait for it, and a file someone else wrote
// meanwhile is read again, never written over.
TEST(ModelDrafts, KeystrokeSavesAreWrittenInTheBackgroundNewestFirst) {
  World w;
  auto& model = w.m();
  RelayRecords records;
  records.pairs = {RelayPair("P1", w.c1, w.l1), RelayPair("P2", w.c2, w.l1)};
  w.seed(records);
  openDirection(model, records.pairs[0], Agent::codex);
  w.settle();
  auto onDisk = [&] { return decodeRelayState(files::readRegularFile(w.home.relayFile(), 1 << 20)); };

  model.setInstruction("a");
  model.setInstruction("ab");
  model.setInstruction("abc");
  EXPECT_EQ(model.relayState().draft("P1", Agent::codex).instruction, "abc");
  EXPECT_EQ(w.executor.pendingBackground(), 1u);  // one write takes all three
  EXPECT_EQ(onDisk().draft("P1", Agent::codex).instruction, "");
  w.settle();
  EXPECT_EQ(onDisk().draft("P1", Agent::codex).instruction, "abc");
  EXPECT_FALSE(model.hasUnsavedDraft());

  // Another flow's save (closing the other link) comes after the keystroke on disk, without
  // waiting for the executor.
  model.setInstruction("abcd");
  model.archiveLink(records.pairs[1]);
  ASSERT_TRUE(model.relayState().pairs()[1].archivedAt);
  EXPECT_EQ(onDisk().records(), model.relayState().records());
  EXPECT_EQ(onDisk().draft("P1", Agent::codex).instruction, "abcd");
  w.settle();
  EXPECT_EQ(onDisk().records(), model.relayState().records());

  // Someone else writes the file while a keystroke waits: it is read again and the edit is to be
  // made again; the next keystroke keeps both.
  model.setInstruction("abcde");
  RelayState theirs = onDisk();
  theirs.setDraft("P2", Agent::claude, "theirs", std::nullopt, false);
  files::writeAtomically(w.home.relayFile(), encodeRelayState(theirs));
  w.settle();
  EXPECT_EQ(onDisk().records(), theirs.records());
  EXPECT_EQ(model.relayState().records(), theirs.records());
  EXPECT_EQ(model.error(), "Links and transfer records were read from disk just now. Nothing was saved. Try again.");
  EXPECT_TRUE(model.hasUnsavedDraft());
  model.setInstruction("abcdef");
  w.settle();
  EXPECT_FALSE(model.hasUnsavedDraft());
  EXPECT_EQ(onDisk().draft("P1", Agent::codex).instruction, "abcdef");
  EXPECT_EQ(onDisk().draft("P2", Agent::claude).instruction, "theirs");

  // Nothing published is lost when the model goes with a write still waiting.
  model.setInstruction("last");
  w.model.reset();
  EXPECT_EQ(onDisk().draft("P1", Agent::codex).instruction, "last");
}

TEST(ModelDrafts, InitialTransferNotesGoToTheTransferAfterIt) {
  World w;
  auto& model = w.m();
  auto initial = relaytest::initialTransfer("I1", w.c1);
  RelayRecords records;
  records.initialTransfers = {initial};
  w.seed(records);
  model.openInitial(initial);
  w.settle();
  EXPECT_FALSE(model.nextRangeDescription());
  model.setInstruction("after the first copy");
  const auto& stored = model.relayState().initialTransfers()[0];
  EXPECT_EQ(stored.nextInstruction, "after the first copy");
  EXPECT_TRUE(model.nextRangeDescription());
  EXPECT_EQ(model.selectedInitialID(), "I1");
}

TEST(ModelDrafts, DerivedStateOfThePrimaryAction) {
  World w;
  RelayRecords records;
  records.pairs = {RelayPair("P1", w.c1, w.l1)};

  struct Case {
    const char* name;
    std::vector<RelayTransfer> transfers;
    Agent source;
    std::string title;
    bool canSend;
    std::optional<std::string> previous;
  };
  auto retryableTransfer = transfer("T1", "P1", Agent::codex);
  retryableTransfer.retryable = true;
  const std::vector<Case> cases = {
      {"nothing pending", {}, Agent::codex, "Send to Claude", true, std::nullopt},
      {"a saved message not retryable",
       {transfer("T1", "P1", Agent::codex)},
       Agent::codex,
       "Retry to Claude",
       false,
       "payload T1"},
      {"retry allowed in the records", {retryableTransfer}, Agent::codex, "Retry to Claude", true, "payload T1"},
      {"pending in the other direction",
       {transfer("T1", "P1", Agent::claude)},
       Agent::codex,
       "Send to Claude",
       false,
       "payload T1"},
      {"received transfers do not count",
       {transfer("T1", "P1", Agent::codex, RelayTransfer::Status::received)},
       Agent::codex,
       "Send to Claude",
       true,
       std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RelayRecords r = records;
    r.transfers = c.transfers;
    auto& model = w.make();
    w.seed(r);
    openDirection(model, r.pairs[0], c.source);
    w.settle();
    EXPECT_EQ(model.workspaceSnapshot().primaryTitle, c.title);
    EXPECT_EQ(model.workspaceSnapshot().canSend, c.canSend);
    EXPECT_EQ(model.previousCopy(), c.previous);
  }

  // Retry allowed in memory only: a delivery failed in a way that may be retried (there is no
  // Codex tool here), then another program wrote the records again without the flag.
  auto& model = w.make();
  w.seed(records);
  w.home.writeClaude(w.l1.sessionID, {{"user", "hello"}, {"assistant", "hi"}});  // answered: not busy
  openDirection(model, records.pairs[0], Agent::claude);
  w.settle();
  model.setInstruction("Please go on");
  ASSERT_TRUE(model.workspaceSnapshot().canSend);
  model.sendRelay();
  w.settle();
  ASSERT_EQ(model.relayState().pendingTransfers().size(), 1u) << model.error().value_or("no error");
  const RelayTransfer failed = model.relayState().pendingTransfers()[0];
  ASSERT_EQ(model.kept().retryableTransferIDs, std::set<std::string>{failed.id});
  RelayRecords r = model.relayState().records();
  r.transfers[0].retryable = false;
  editNoteWhileTheRecordsAreRewritten(w.executor, w.home, model, encodeRelayState(RelayState(r)));
  ASSERT_EQ(encodeRelayState(model.relayState()), encodeRelayState(RelayState(r)));
  EXPECT_EQ(model.workspaceSnapshot().primaryTitle, "Retry to Codex");
  EXPECT_TRUE(model.workspaceSnapshot().canSend);
  EXPECT_EQ(model.previousCopy(), failed.payload);
}

TEST(ModelDrafts, SpeakerTitlesAndPairLabels) {
  World w;
  KelvoModel* model = &w.m();
  RelayRecords records;
  RelaySpeakerContext context({{w.c1.id(), "codex 3"}, {w.l1.id(), "me"}}, {});
  records.pairs = {RelayPair("P1", w.c1, w.l1, context), RelayPair("P2", w.c2, w.l1)};
  RelayLink link;
  link.id = "L";
  link.conversations = {w.c1, w.l1, w.c2};
  link.pairIDs = {"P1", "P2"};
  link.speakerContext = context;
  records.links = {link};
  w.seed(records);
  openDirection(*model, records.pairs[0], Agent::codex);
  EXPECT_EQ(model->speakerLabel(Agent::codex), "codex 3");
  EXPECT_EQ(model->speakerTitle(Agent::codex), "Codex 3");
  // A label shorter than the raw value is shown whole, not cut to nothing.
  EXPECT_EQ(model->speakerLabel(Agent::claude), "me");
  EXPECT_EQ(model->speakerTitle(Agent::claude), "Claude me");
  EXPECT_EQ(model->workspaceSnapshot().primaryTitle, "Send to Claude me");
  EXPECT_EQ(model->pairLabel(records.pairs[1]), w.c1.title + " \u21C4 " + w.l1.title + " \u21C4 " + w.c2.title);
  // Pending on the other pair of the link blocks this one.
  EXPECT_FALSE(model->workspaceSnapshot().state.otherPending);
  RelayRecords pending = model->relayState().records();
  pending.transfers = {transfer("T9", "P2", Agent::codex)};
  // Read at the next start.
  model = &w.make();
  w.seed(pending);
  openDirection(*model, records.pairs[0], Agent::codex);
  EXPECT_TRUE(model->workspaceSnapshot().state.otherPending);
  EXPECT_FALSE(model->workspaceSnapshot().canSend);

  model->newLink();
  EXPECT_EQ(model->speakerTitle(Agent::codex), "Codex");
  EXPECT_EQ(model->speakerTitle(Agent::claude), "Claude");
  // The catalog's title stands in for a reference's own.
  model->discoverConversations();
  w.settle();
  auto stale = w.l1;
  stale.title = "stale";
  EXPECT_EQ(model->conversationTitle(stale), w.l1.title);
}

}}  // namespace
}  // namespace kelvo
