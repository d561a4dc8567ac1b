// Closing and reopening pairs and links.

#include <gtest/gtest.h>

#include "KelvoCore/Relay/RelayState.h"
#include "support/RelayTestSupport.h"

using namespace kelvo;
using namespace kelvo::relaytest;
using Case = RelayError::Case;
using Status = RelayTransfer::Status;

namespace { namespace KELVO_UNITY_ID {

// Unlinked pair U (Codex X, Claude Y); link L of Claude B - Codex A - Claude C with pairs P, Q.
RelayRecords records() {
  // Tests reach these records by position: pairs()[0] is U, [1] is P, [2] is Q and links()[0] is
  // L. Adding or reordering entries here shifts every such index.
  RelayRecords r;
  r.pairs.emplace_back("U", codexRef("X"), claudeRef("Y"));
  r.pairs.emplace_back("P", codexRef("A"), claudeRef("B"));
  r.pairs.emplace_back("Q", codexRef("A"), claudeRef("C"));
  RelayLink link;
  link.id = "L";
  link.conversations = {claudeRef("B"), codexRef("A"), claudeRef("C")};
  link.pairIDs = {"P", "Q"};
  link.sourceNotes["codex:A"] = RelayLinkNote{"note", 5};
  r.links.push_back(link);
  // U gets a draft, a checkpoint, an incoming start and a finished transfer, so that an archive
  // and restore has something to lose. DONE is already received and therefore must not block
  // archiving U.
  r.drafts["U:codex"] = RelayDraft{"draft", "x1", true};
  r.checkpoints["U:codex"] = "x2";
  r.incomingStarts["U:claude"] = "y1";
  r.transfers.push_back(transfer("DONE", "U", Agent::codex, Status::received));
  return r;
}

TEST(RelayArchive, ArchivePairRefusedWhileSomethingIsPending) {
  // `arrange` may be null when the base records already produce the refusal, so the loop tests it
  // before calling.
  struct Row {
    const char* name;
    std::string id;
    std::function<void(RelayRecords&)> arrange;
    Case expected;
  } rows[] = {
      {"unknown pair", "none", nullptr, Case::pairNotFound},
      {"transfer awaiting receipt", "U",
       [](RelayRecords& r) { r.transfers.push_back(transfer("T", "U", Agent::claude)); }, Case::pendingTransfer},
      {"initial transfer from one of its conversations (another title)", "U",
       [](RelayRecords& r) { r.initialTransfers.push_back(initialTransfer("I", codexRef("X").withTitle("new"))); },
       Case::pendingTransfer},
      {"transfer of the link's other pair", "P",
       [](RelayRecords& r) { r.transfers.push_back(transfer("T", "Q", Agent::claude)); }, Case::pendingTransfer},
      {"initial transfer from a link conversation", "Q",
       [](RelayRecords& r) { r.initialTransfers.push_back(initialTransfer("I", claudeRef("B"))); },
       Case::pendingTransfer},
      {"link broken by an archived pair", "P", [](RelayRecords& r) { r.pairs.edit(2).archivedAt = date(1); },
       Case::invalidLink},
  };
  for (const auto& row : rows) {
    auto r = records();
    if (row.arrange) row.arrange(r);
    auto state = stateWith(r);
    // The whole encoded state is compared, not just the named pair, so a refusal that had already
    // dated one pair or the link would show up here.
    const auto before = encodeRelayState(state);
    EXPECT_RELAY_ERROR(state.archivePair(row.id, date(50)), row.expected) << row.name;
    EXPECT_EQ(encodeRelayState(state), before) << row.name;
  }
  // Once the transfer is received the same call succeeds.
  auto r = records();
  r.transfers.push_back(transfer("T", "U", Agent::codex));
  auto state = stateWith(r);
  EXPECT_RELAY_ERROR(state.archivePair("U", date(50)), Case::pendingTransfer);
  // T leaves from Codex X, so its receipt is looked for in Claude Y. Were it not found, T would
  // stay pending and the archivePair below would throw.
  auto claude = conversation(Agent::claude, "Y", {user("y9", "payload T")});
  ASSERT_TRUE(state.reconcile("T", claude));
  state.archivePair("U", date(50));
  EXPECT_EQ(state.pairs()[0].archivedAt, date(50));
}

TEST(RelayArchive, ArchiveAndRestoreKeepEverythingElse) {
  auto state = stateWith(records());
  // Taken from the state rather than from records(), so the final comparison is between two values
  // the state itself holds.
  const auto original = state.records();
  state.archivePair("U", date(50));
  state.archivePair("U", date(60));
  EXPECT_EQ(state.pairs()[0].archivedAt, date(50)) << "the first date stays";
  EXPECT_EQ(state.archivedPairs().size(), 1u);
  state.restorePair("U");
  // Restoring a pair that is already active changes nothing; in particular the pair does not count
  // as its own active duplicate.
  state.restorePair("U");
  EXPECT_EQ(state.records(), original);
}

TEST(RelayArchive, LinkedPairsGoTogether) {
  auto state = stateWith(records());
  // Naming Q alone dates L, P and Q alike, since a link and its pairs are archived as one. U
  // belongs to no link and stays active.
  state.archivePair("Q", date(70));
  EXPECT_EQ(state.links()[0].archivedAt, date(70));
  EXPECT_EQ(state.pairs()[1].archivedAt, date(70));
  EXPECT_EQ(state.pairs()[2].archivedAt, date(70));
  EXPECT_FALSE(state.pairs()[0].archivedAt);
  state.archiveLink("L", date(80));
  EXPECT_EQ(state.links()[0].archivedAt, date(70)) << "archiving again changes nothing";
  // Either pair reopens the whole link: P is named here although Q was archived, and the three
  // active pairs afterwards are U, P and Q.
  state.restorePair("P");
  EXPECT_TRUE(state.activeLinks().size() == 1 && state.activePairs().size() == 3);
  EXPECT_EQ(state.links()[0].sourceNotes.at("codex:A"), (RelayLinkNote{"note", 5}));

  EXPECT_RELAY_ERROR(state.archiveLink("none", date(1)), Case::invalidLink);
  EXPECT_RELAY_ERROR(state.restoreLink("none"), Case::invalidLink);
  EXPECT_RELAY_ERROR(state.restorePair("none"), Case::pairNotFound);
}

TEST(RelayArchive, RestoreRefusesWhenTheConversationsArePairedAgain) {
  auto r = records();
  r.pairs.edit(0).archivedAt = date(5);
  // U2 joins the same two conversations as the archived U and so blocks its return. OTHER shares
  // just Codex X.
  r.pairs.emplace_back("U2", codexRef("X"), claudeRef("Y"));
  r.pairs.emplace_back("OTHER", codexRef("X"), claudeRef("Z"));
  auto state = stateWith(r);
  EXPECT_RELAY_ERROR(state.restorePair("U"), Case::activePairExists);
  EXPECT_TRUE(state.pairs()[0].archivedAt);

  // Sharing only the Codex conversation with another active pair is fine.
  r.pairs.erase(r.pairs.end() - 2);
  // The erase removed U2, leaving U, P, Q and OTHER, so OTHER alone is tested against U.
  state = stateWith(r);
  state.restorePair("U");
  EXPECT_FALSE(state.pairs()[0].archivedAt);

  // A link whose pair's conversations were paired again while it was closed.
  auto linked = records();
  linked.links[0].archivedAt = date(5);
  linked.pairs.edit(1).archivedAt = date(5);
  linked.pairs.edit(2).archivedAt = date(5);
  // NEW repeats Q's conversations, A and C. Restoring P is still refused, because that would
  // reopen Q along with it.
  linked.pairs.emplace_back("NEW", codexRef("A"), claudeRef("C"));
  state = stateWith(linked);
  EXPECT_RELAY_ERROR(state.restorePair("P"), Case::activePairExists);
  EXPECT_TRUE(state.links()[0].archivedAt);
  // An archived link with an active pair breaks the rules.
  linked.pairs.pop_back();
  // Now Q is active while L and P remain archived. The link is refused as invalid instead of being
  // repaired by the restore.
  linked.pairs.edit(2).archivedAt.reset();
  EXPECT_RELAY_ERROR(stateWith(linked).restoreLink("L"), Case::invalidLink);
}

}}  // namespace
