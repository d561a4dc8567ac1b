// Making, refreshing and listing pairs; the identity test of transcript files.

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "KelvoCore/Support/Digest.h"
#include "KelvoCore/Relay/RelayState.h"
#include "support/RelayTestSupport.h"

using namespace kelvo;
using namespace kelvo::relaytest;
using Case = RelayError::Case;
namespace fs = std::filesystem;

namespace { namespace KELVO_UNITY_ID {

// A temporary folder with a real transcript file and a symbolic link to its folder.
struct TranscriptFolder {
  // The UUID gives each instance its own root, so tests running at the same time don't share
  // files, and the destructor removes just what this instance made.
  fs::path root = fs::temp_directory_path() / ("kelvo-relay-" + digest::makeUUID());
  TranscriptFolder() {
    fs::create_directories(root / "real");
    // The unnamed stream is destroyed at the end of this statement, which flushes and closes the
    // file before a test resolves paths to it.
    std::ofstream(root / "real" / "c.jsonl") << "{}\n";
    fs::create_directory_symlink(root / "real", root / "alias");
    fs::create_directories(root / "real" / "nested");
    // The target sits one level below real, so climbing out of deep lands in real, while
    // cancelling "deep/.." as text would land in root. The two readings give different files,
    // which is what the link-then-dots row relies on.
    fs::create_directory_symlink(root / "real" / "nested", root / "deep");
  }
  // remove_all deletes a symbolic link itself and does not follow it, so alias and deep can go in
  // any order relative to real.
  ~TranscriptFolder() { fs::remove_all(root); }
  std::string path(const std::string& relative) const { return (root / relative).string(); }
};

// Codex c1 - Claude k1 - Codex c2 as a stored link of pairs P1 and P2.
RelayState threeConversationLink() {
  // Both pairs share k1, the middle conversation. The pair at index i joins the conversations at i
  // and i + 1: P1 joins c1 and k1, P2 joins k1 and c2.
  RelayRecords r;
  r.pairs.emplace_back("P1", codexRef("c1"), claudeRef("k1"));
  r.pairs.emplace_back("P2", codexRef("c2"), claudeRef("k1"));
  RelayLink link;
  link.id = "L";
  link.conversations = {codexRef("c1"), claudeRef("k1"), codexRef("c2")};
  link.pairIDs = {"P1", "P2"};
  r.links.push_back(link);
  return stateWith(r);
}

TEST(RelayPairs, SameIdentityResolvesLinksAndDots) {
  TranscriptFolder folder;
  const auto real = ref(Agent::codex, "s", folder.path("real/c.jsonl"));
  struct Row {
    const char* name;
    ConversationReference other;
    bool same;
  } rows[] = {
      {"through a symbolic link", ref(Agent::codex, "s", folder.path("alias/c.jsonl")), true},
      {"through dot components", ref(Agent::codex, "s", folder.path("real/./x/../c.jsonl")), true},
      // ".." after a link climbs from the link's target: deep/.. is real, not the root.
      {"a link followed by ..", ref(Agent::codex, "s", folder.path("deep/../c.jsonl")), true},
      {"title and dates ignored", real.withTitle("other"), true},
      {"another file", ref(Agent::codex, "s", folder.path("real/d.jsonl")), false},
      {"another session", ref(Agent::codex, "t", folder.path("real/c.jsonl")), false},
      {"another agent", ref(Agent::claude, "s", folder.path("real/c.jsonl")), false},
  };
  for (const auto& row : rows) {
    EXPECT_EQ(RelayState::sameIdentity(real, row.other), row.same) << row.name;
  }
  // A path that no longer exists is compared after resolving what does exist.
  EXPECT_TRUE(RelayState::sameIdentity(ref(Agent::codex, "s", folder.path("alias/gone/../g.jsonl")),
                                       ref(Agent::codex, "s", folder.path("real/g.jsonl"))));
  // Nothing along this path exists, so there is no link to resolve and "dir/.." simply cancels
  // out, leaving /no/such/f on both sides.
  EXPECT_TRUE(
      RelayState::sameIdentity(ref(Agent::codex, "s", "/no/such/dir/../f"), ref(Agent::codex, "s", "/no/such/f")));
}

TEST(RelayPairs, PairMakesOrReusesTheActivePair) {
  auto state = emptyState();
  // A pair needs one conversation of each agent. Two of the same agent are refused in either
  // position, and the refusals leave no half-made pair behind.
  EXPECT_RELAY_ERROR(state.pair(claudeRef("k"), claudeRef("k2")), Case::conversationMismatch);
  EXPECT_RELAY_ERROR(state.pair(codexRef("c"), codexRef("c2")), Case::conversationMismatch);
  EXPECT_TRUE(state.pairs().empty());

  const auto first = state.pair(codexRef("c"), claudeRef("k"));
  // The two refused calls used up no ID: the first pair actually made still gets number 1.
  EXPECT_EQ(first.id, testID(1));
  EXPECT_EQ(first.speakerContext, RelaySpeakerContext()) << "a new pair has an empty context";

  // Same keys again: same pair, the newer references (title, even the path) stored, own context kept.
  auto renamed = ref(Agent::claude, "k", "/moved/k.jsonl").withTitle("Renamed");
  const auto again = state.pair(codexRef("c"), renamed, RelaySpeakerContext({{"codex:c", "X"}}, {}));
  EXPECT_EQ(again.id, first.id);
  EXPECT_EQ(again.speakerContext, RelaySpeakerContext());
  ASSERT_EQ(state.pairs().size(), 1u);
  EXPECT_EQ(state.pairs()[0].claude, renamed);

  // The same Codex conversation with a second Claude conversation: both pairs active.
  const auto second = state.pair(codexRef("c"), claudeRef("k2"), RelaySpeakerContext({{"codex:c", "X"}}, {}));
  EXPECT_NE(second.id, first.id);
  // A context passed in takes effect when the call makes a new pair, unlike the reuse above, where
  // the same argument was dropped.
  EXPECT_EQ(second.speakerContext->label(codexRef("c")), "X");
  EXPECT_EQ(state.activePairs().size(), 2u);
}

TEST(RelayPairs, ArchivedPairIsNeverReused) {
  RelayRecords r;
  r.pairs.emplace_back("OLD", codexRef("c"), claudeRef("k"));
  r.pairs.edit(0).archivedAt = date(50);
  r.pairs.emplace_back("B", codexRef("x"), claudeRef("y"));
  // The later entry gets the earlier date, so stored order (OLD, B) and date order (B, OLD) differ
  // and the checks below can tell them apart.
  r.pairs.edit(1).archivedAt = date(10);
  auto state = stateWith(r);
  const auto made = state.pair(codexRef("c"), claudeRef("k"));
  EXPECT_NE(made.id, "OLD");
  ASSERT_EQ(state.activePairs().size(), 1u);
  EXPECT_EQ(state.activePairs()[0].id, made.id);
  // Stored order, not date order.
  ASSERT_EQ(state.archivedPairs().size(), 2u);
  EXPECT_EQ(state.archivedPairs()[0].id, "OLD");
  EXPECT_EQ(state.archivedPairs()[1].id, "B");
}

TEST(RelayPairs, LinkedPairRefusesAnotherTranscriptFile) {
  auto state = threeConversationLink();
  // The encoded state serves as a snapshot: comparing it after the refusal shows that neither the
  // pair nor the link was partly updated.
  const auto before = encodeRelayState(state);
  // For a pair outside a link a moved path is accepted and stored, as
  // PairMakesOrReusesTheActivePair shows. Here P1 belongs to a link, so the same kind of change is
  // refused.
  EXPECT_RELAY_ERROR(state.pair(ref(Agent::codex, "c1", "/moved/c1.jsonl"), claudeRef("k1")),
                     Case::conversationMismatch);
  EXPECT_EQ(encodeRelayState(state), before);
  // The same file under a new title is taken over by the pair and its link.
  const auto refreshed = state.pair(codexRef("c1").withTitle("New"), claudeRef("k1"));
  EXPECT_EQ(refreshed.id, "P1");
  EXPECT_EQ(refreshed.codex.title, "New");
  // The link holds its own copies of the references, so a refresh has to reach both the pair and
  // the link or their titles would drift apart.
  EXPECT_EQ(state.links()[0].conversations[0].title, "New");
}

TEST(RelayPairs, UpdateReferencesRefreshesThePairAndItsLink) {
  auto state = threeConversationLink();
  EXPECT_RELAY_ERROR(state.updateReferences("nope", codexRef("c1"), claudeRef("k1")), Case::pairNotFound);
  // c1 is in the same link, but it belongs to P1. The references must match the named pair's own
  // conversations, not just some member of its link.
  EXPECT_RELAY_ERROR(state.updateReferences("P2", codexRef("c1"), claudeRef("k1")), Case::conversationMismatch);
  EXPECT_RELAY_ERROR(state.updateReferences("P2", codexRef("c2"), claudeRef("k9")), Case::conversationMismatch);

  auto claude = claudeRef("k1");
  // The session ID differs from the stored reference but is no part of the identity, so the update
  // is accepted and carries the new value along.
  claude.desktopSessionID = "local_1";
  state.updateReferences("P2", codexRef("c2").withTitle("C2 new"), claude);
  const auto& link = state.links()[0];
  EXPECT_EQ(link.conversations[1], claude);
  EXPECT_EQ(link.conversations[2].title, "C2 new");
  // c1 is not part of P2, so its reference keeps the old title in the link, and in P1 below.
  EXPECT_EQ(link.conversations[0].title, "Title c1");
  EXPECT_EQ(state.pairs()[0].claude, claude) << "the link's other pair shares the conversation";
  EXPECT_EQ(state.pairs()[0].codex.title, "Title c1");
  EXPECT_EQ(state.pairs()[1].codex.title, "C2 new");
}

TEST(RelayPairs, UpdateReferencesAcceptsTheSameFileThroughALink) {
  TranscriptFolder folder;
  RelayRecords r;
  r.pairs.emplace_back("P", ref(Agent::codex, "c", folder.path("real/c.jsonl")), claudeRef("k"));
  auto state = stateWith(r);
  // Resolved step by step: alias leads to real, ".." climbs to root, and the second alias leads to
  // real again, so this names the stored real/c.jsonl.
  const auto aliased = ref(Agent::codex, "c", folder.path("alias/../alias/c.jsonl"));
  state.updateReferences("P", aliased, claudeRef("k"));
  // The path is stored as the caller spelled it; resolving is for the comparison alone.
  EXPECT_EQ(state.pairs()[0].codex.transcriptPath, aliased.transcriptPath);
}

TEST(RelayPairs, SpeakerContextForReplacementFreezesUnlabelledSources) {
  RelayRecords r;
  r.pairs.emplace_back("P", codexRef("c"), claudeRef("k"));
  r.pairs.emplace_back("Q", codexRef("c"), claudeRef("k2"), RelaySpeakerContext({{"claude:k2", "Lead"}}, {}));
  r.transfers.push_back(transfer("T1", "P", Agent::claude));
  auto labelled = transfer("T2", "P", Agent::codex);
  // T2 already carries its label, so its source, codex:c, needs no frozen one and is missing from
  // the result for P.
  labelled.assistantLabel = "codex";
  r.transfers.push_back(labelled);
  r.transfers.push_back(transfer("T3", "Q", Agent::claude));
  auto state = stateWith(r);

  EXPECT_RELAY_ERROR(state.speakerContextForReplacement("nope"), Case::pairNotFound);
  // T1 came from claude:k without a label, so that conversation is frozen under its agent's name,
  // "claude".
  EXPECT_EQ(state.speakerContextForReplacement("P"), RelaySpeakerContext({{"claude:k", "claude"}}, {}));
  // T3 is unlabelled too, but Q's context already names claude:k2, so "Lead" wins over the default
  // "claude".
  EXPECT_EQ(state.speakerContextForReplacement("Q"), RelaySpeakerContext({{"claude:k2", "Lead"}}, {}))
      << "a frozen label stays";
  EXPECT_FALSE(state.pairs()[0].speakerContext) << "the state is not changed";

  RelayRecords bare;
  bare.pairs.emplace_back("P", codexRef("c"), claudeRef("k"));
  // Without transfers there is no source to freeze, so the result is an empty context rather than
  // an error.
  EXPECT_EQ(stateWith(bare).speakerContextForReplacement("P"), RelaySpeakerContext());
}

TEST(RelayPairs, LinkContainingFindsArchivedLinks) {
  // This is a copy of the records; the edit below reaches a state only through stateWith.
  auto records = threeConversationLink().records();
  records.links[0].archivedAt = date(1);
  const auto state = stateWith(records);
  // The lookup takes the ID of a member pair, not of the link, and still finds the link once it is
  // archived. P3 is in no link, so it yields nothing.
  ASSERT_TRUE(state.link("P2"));
  EXPECT_EQ(state.link("P2")->id, "L");
  EXPECT_FALSE(state.link("P3"));
  EXPECT_TRUE(state.activeLinks().empty());
  EXPECT_EQ(state.archivedLinks().size(), 1u);
}

}}  // namespace
