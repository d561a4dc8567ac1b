// Drafts of pair directions, link notes and the draft after an initial transfer.

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "KelvoCore/Support/Digest.h"
#include "KelvoCore/Relay/RelayState.h"
#include "support/RelayTestSupport.h"

using namespace kelvo;
using namespace kelvo::relaytest;
using Case = RelayError::Case;
using Status = RelayTransfer::Status;

namespace { namespace KELVO_UNITY_ID {

// Link L: Claude B - Codex A, pair P; plus an unlinked pair U of Codex X and Claude Y.
RelayRecords linkedAndUnlinked() {
  // Two key forms are used: drafts go by pair and side, as in "P:codex", while link notes go by
  // agent and conversation, as in "codex:A". Only A has a note at first, at revision 2.
  RelayRecords r;
  r.pairs.emplace_back("P", codexRef("A"), claudeRef("B"));
  r.pairs.emplace_back("U", codexRef("X"), claudeRef("Y"));
  RelayLink link;
  link.id = "L";
  link.conversations = {claudeRef("B"), codexRef("A")};
  link.pairIDs = {"P"};
  link.sourceNotes["codex:A"] = RelayLinkNote{"note of A", 2};
  r.links.push_back(link);
  return r;
}

// The lookup uses at(), which throws when the note is missing, so an absent note fails the test
// instead of passing for an empty one.
const RelayLinkNote& noteOf(const RelayState& state, const std::string& key) {
  return state.links()[0].sourceNotes.at(key);
}

TEST(RelayDrafts, DraftReadsStoredDraftOrLinkNote) {
  auto records = linkedAndUnlinked();
  // P is linked, so this text must lose to the note of A, while its start "a1" is still used. The
  // expected draft therefore mixes both sources.
  records.drafts["P:codex"] = RelayDraft{"stale text", "a1", std::nullopt};
  records.drafts["U:claude"] = RelayDraft{"y", std::nullopt, true};
  // No pair GONE exists. Reading a draft does not require its pair, unlike setDraft, which refuses
  // an unknown one.
  records.drafts["GONE:codex"] = RelayDraft{"orphan", std::nullopt, std::nullopt};
  auto state = stateWith(records);
  EXPECT_EQ(state.draft("U", Agent::codex), RelayDraft{});
  EXPECT_EQ(state.draft("U", Agent::claude), (RelayDraft{"y", std::nullopt, true}));
  EXPECT_EQ(state.draft("GONE", Agent::codex).instruction, "orphan");
  EXPECT_EQ(state.draft("NONE", Agent::codex), RelayDraft{});
  // Linked: the note's instruction with the stored draft's start.
  EXPECT_EQ(state.draft("P", Agent::codex), (RelayDraft{"note of A", "a1", std::nullopt}));
  EXPECT_EQ(state.draft("P", Agent::claude), RelayDraft{}) << "no note for B";

  // A pending transfer that carried revision 2: the note belongs to it until rewritten.
  records.transfers.push_back(transfer("T", "P", Agent::codex));
  // The note is at revision 2 too, so it counts as the one T carried and nextTransfer stays unset.
  // The rewrite below raises it to 3, the numbers differ, and the draft is marked for the next
  // transfer.
  records.transfers.back().sourceNoteRevision = 2;
  state = stateWith(records);
  EXPECT_FALSE(state.draft("P", Agent::codex).nextTransfer);
  state.setSourceInstruction("L", codexRef("A"), "for the next one");
  EXPECT_EQ(state.draft("P", Agent::codex), (RelayDraft{"for the next one", "a1", true}));
  // A pending transfer without a revision: any note is for the next transfer.
  records.transfers.back().sourceNoteRevision.reset();
  // With no revision on T, nothing ties the note to it, even though the note in these records is
  // still at 2.
  EXPECT_EQ(stateWith(records).draft("P", Agent::codex).nextTransfer, true);
}

TEST(RelayDrafts, SetDraftAndNotes) {
  auto state = stateWith(linkedAndUnlinked());
  EXPECT_RELAY_ERROR(state.setDraft("NONE", Agent::codex, "x", std::nullopt, false), Case::pairNotFound);

  // A false flag is stored as no value, so "not for the next transfer" has a single form and
  // compares equal to a draft that never had the flag.
  state.setDraft("U", Agent::codex, "hello", "m1", false);
  EXPECT_EQ(state.records().drafts.at("U:codex"), (RelayDraft{"hello", "m1", std::nullopt}));
  // The text is kept with its spaces, and passing no start clears the earlier "m1" rather than
  // leaving it.
  state.setDraft("U", Agent::codex, "  spaced  ", std::nullopt, true);
  EXPECT_EQ(state.draft("U", Agent::codex), (RelayDraft{"  spaced  ", std::nullopt, true}));

  // Linked: the draft and the source conversation's note, whose revision rises on every write.
  state.setDraft("P", Agent::codex, "same", std::nullopt, false);
  EXPECT_EQ(noteOf(state, "codex:A"), (RelayLinkNote{"same", 3}));
  // The revision counts writes, not changes: the note starts at 2, the first "same" makes it 3 and
  // the identical second one 4. B's first note below starts at 1.
  state.setDraft("P", Agent::codex, "same", std::nullopt, false);
  EXPECT_EQ(noteOf(state, "codex:A"), (RelayLinkNote{"same", 4}));
  state.setDraft("P", Agent::claude, "from B", std::nullopt, false);
  EXPECT_EQ(noteOf(state, "claude:B"), (RelayLinkNote{"from B", 1}));
  EXPECT_EQ(state.sourceInstruction("L", claudeRef("B")), "from B");

  // An archived link refuses notes, and so the pair's drafts.
  auto records = linkedAndUnlinked();
  // Link and pair are archived together, because an archived link with an active pair is itself
  // invalid.
  records.links[0].archivedAt = date(1);
  records.pairs.edit(0).archivedAt = date(1);
  auto archived = stateWith(records);
  const auto before = encodeRelayState(archived);
  EXPECT_RELAY_ERROR(archived.setDraft("P", Agent::codex, "x", std::nullopt, false), Case::conversationMismatch);
  // Setting a linked draft touches both the draft and the note. The unchanged encoding shows that
  // the draft was not written before the note was refused.
  EXPECT_EQ(encodeRelayState(archived), before);
  EXPECT_EQ(archived.sourceInstruction("L", codexRef("A")), "note of A") << "archived links are read";
}

TEST(RelayDrafts, ADraftLeavesThePairsSharedWithEarlierCopies) {
  // A keystroke changes a draft, and a linked pair's note: no pair is copied away from the
  // copies of the records others hold.
  auto state = stateWith(linkedAndUnlinked());
  // This copy stands for an earlier snapshot. The two calls after it cover both routes, a plain
  // draft for U and a draft with a link note for P.
  const RelayState before = state;
  state.setDraft("U", Agent::codex, "x", std::nullopt, false);
  state.setDraft("P", Agent::codex, "linked", std::nullopt, false);
  for (std::size_t i = 0; i < 2; ++i) EXPECT_TRUE(before.records().pairs.sameElement(i, state.records().pairs, i));
}

TEST(RelayDrafts, SourceInstructionChecksTheConversation) {
  namespace fs = std::filesystem;
  // A fresh identifier in the directory name keeps concurrent runs from sharing or deleting each
  // other's files.
  const auto root = fs::temp_directory_path() / ("kelvo-notes-" + digest::makeUUID());
  fs::create_directories(root / "real");
  std::ofstream(root / "real" / "A.jsonl") << "{}\n";
  // The link makes one transcript reachable by two paths, real/A.jsonl and alias/A.jsonl. The file
  // has to exist for the paths to be resolved to the same place.
  fs::create_directory_symlink(root / "real", root / "alias");
  auto records = linkedAndUnlinked();
  const auto stored = ref(Agent::codex, "A", (root / "real" / "A.jsonl").string());
  // The pair and the link each hold their own reference to Codex A, so both are replaced to keep
  // them in agreement. Index 1 of the link's conversations is A.
  records.pairs.edit(0).codex = stored;
  records.links[0].conversations[1] = stored;
  auto state = stateWith(records);

  state.setSourceInstruction("L", ref(Agent::codex, "A", (root / "alias" / "A.jsonl").string()), "via link");
  EXPECT_EQ(state.sourceInstruction("L", stored), "via link");
  EXPECT_RELAY_ERROR(state.setSourceInstruction("L", codexRef("Other"), "x"), Case::conversationMismatch);
  EXPECT_RELAY_ERROR(state.setSourceInstruction("L", codexRef("A"), "x"), Case::conversationMismatch)
      << "same session, another file";
  // An unknown link gives the same error as a conversation outside a known link, so callers cannot
  // tell the two apart by the case.
  EXPECT_RELAY_ERROR(state.setSourceInstruction("NONE", stored, "x"), Case::conversationMismatch);
  EXPECT_RELAY_ERROR(state.sourceInstruction("NONE", stored), Case::conversationMismatch);
  EXPECT_RELAY_ERROR(state.sourceInstruction("L", codexRef("X")), Case::conversationMismatch);
  fs::remove_all(root);
}

TEST(RelayDrafts, ClearPreparedSourceInstruction) {
  // The note is emptied only if its revision equals the carried one and its text, without
  // surrounding spaces, equals the instruction. In the first row 2 matches 2 and "  Review  "
  // matches "Review"; each other row breaks one condition.
  struct Row {
    const char* name;
    std::optional<std::int64_t> carried;
    RelayLinkNote note;
    RelayLinkNote expected;
  } rows[] = {
      {"carried note is emptied, revision kept", 2, {"  Review  ", 2}, {"", 2}},
      {"note rewritten after preparing", 2, {"Review", 3}, {"Review", 3}},
      {"transfer carried no note", std::nullopt, {"Review", 2}, {"Review", 2}},
      {"same revision, other text", 2, {"Something else", 2}, {"Something else", 2}},
  };
  for (const auto& row : rows) {
    auto records = linkedAndUnlinked();
    records.links[0].sourceNotes["codex:A"] = row.note;
    auto t = transfer("T", "P", Agent::codex);
    t.instruction = "Review";
    t.sourceNoteRevision = row.carried;
    records.transfers.push_back(t);
    auto state = stateWith(records);
    state.clearPreparedSourceInstruction("T");
    // Emptying is not counted as a write: the first row ends at revision 2, whereas setting a note
    // would have made it 3.
    EXPECT_EQ(noteOf(state, "codex:A"), row.expected) << row.name;
  }
  auto records = linkedAndUnlinked();
  records.transfers.push_back(transfer("T", "U", Agent::codex));
  // ORPHAN is stored but its pair is not. It is reported as transferNotFound, just like an id that
  // does not exist.
  records.transfers.push_back(transfer("ORPHAN", "NONE", Agent::codex));
  auto state = stateWith(records);
  const auto before = encodeRelayState(state);
  EXPECT_NO_THROW(state.clearPreparedSourceInstruction("T")) << "unlinked pair: nothing to do";
  EXPECT_EQ(encodeRelayState(state), before);
  EXPECT_RELAY_ERROR(state.clearPreparedSourceInstruction("none"), Case::transferNotFound);
  EXPECT_RELAY_ERROR(state.clearPreparedSourceInstruction("ORPHAN"), Case::transferNotFound);
}

TEST(RelayDrafts, InitialNextDraft) {
  auto records = linkedAndUnlinked();
  // The start and flag are set here so that the test can tell a changed instruction from a draft
  // replaced as a whole.
  records.drafts["U:codex"] = RelayDraft{"old", "x5", true};
  // Attached to the unlinked pair U from its Codex side; attached to the link's pair P; unattached.
  auto toPair = initialTransfer("IU", codexRef("X"));
  // IU comes from Codex X, which is U's Codex side, so its next instruction belongs in the draft
  // "U:codex".
  toPair.linkAttachment = RelayLinkAttachment{"U", RelayLinkEnd::leading};
  auto toLink = initialTransfer("IL", codexRef("A"));
  toLink.linkAttachment = RelayLinkAttachment{"P", RelayLinkEnd::trailing};
  auto plain = initialTransfer("I", claudeRef("N"));
  auto lost = initialTransfer("ILOST", codexRef("X"));
  lost.linkAttachment = RelayLinkAttachment{"NONE", RelayLinkEnd::leading};
  auto received = initialTransfer("IR", claudeRef("N"));
  // IR is already bound to U and has a received transfer under the same id, so it no longer
  // accepts a next draft.
  received.boundPairID = "U";
  records.initialTransfers = {toPair, toLink, plain, lost, received};
  records.transfers.push_back(transfer("IR", "U", Agent::claude, Status::received));
  auto state = stateWith(records);

  // One call updates two places, the initial transfer and the draft of the pair it is attached to.
  // They must stay equal.
  state.setInitialNextInstruction("IU", "next for X");
  EXPECT_EQ(state.initialTransfers()[0].nextInstruction, "next for X");
  EXPECT_EQ(state.draft("U", Agent::codex), (RelayDraft{"next for X", "x5", true}))
      << "the anchor's draft keeps its start and flag";

  state.setInitialNextDraft("IL", "next for A", "a9");
  // P is linked, so the instruction goes on to the note of A, raising its revision from 2 to 3,
  // while the start "a9" is kept on the initial transfer.
  EXPECT_EQ(state.initialTransfers()[1].nextStartMessageID, "a9");
  EXPECT_EQ(noteOf(state, "codex:A"), (RelayLinkNote{"next for A", 3}));

  // Without an attachment there is no pair or note to pass the text on to; the initial transfer
  // itself holds it.
  state.setInitialNextDraft("I", "n", std::nullopt);
  EXPECT_EQ(state.initialTransfers()[2].nextInstruction, "n");
  EXPECT_FALSE(state.initialTransfers()[2].nextStartMessageID);

  const auto before = encodeRelayState(state);
  // ILOST exists, but the pair it is attached to does not, hence pairNotFound. The attachment has
  // to be resolved before the instruction is stored, or the comparison below would differ.
  EXPECT_RELAY_ERROR(state.setInitialNextInstruction("ILOST", "x"), Case::pairNotFound);
  EXPECT_RELAY_ERROR(state.setInitialNextDraft("IR", "x", std::nullopt), Case::transferNotFound);
  EXPECT_RELAY_ERROR(state.setInitialNextDraft("none", "x", std::nullopt), Case::transferNotFound);
  EXPECT_EQ(encodeRelayState(state), before) << "a refused next draft writes nothing";
}

}}  // namespace
