// Links of alternating conversations: extension rows, extending, attaching, validation.

#include <gtest/gtest.h>

#include "KelvoCore/Relay/RelayState.h"
#include "support/RelayTestSupport.h"

using namespace kelvo;
using namespace kelvo::relaytest;
using Case = RelayError::Case;
using Status = RelayTransfer::Status;

namespace { namespace KELVO_UNITY_ID {

// A reference's id is its agent and conversation, such as "claude:B". Lists compared this way
// check membership and order, but not the transcript file.
std::vector<std::string> keys(const std::vector<ConversationReference>& references) {
  std::vector<std::string> out;
  for (const auto& r : references) out.push_back(r.id());
  return out;
}

// Unlinked pair P of Codex A and Claude B, with a draft on each side.
RelayRecords unlinkedPair() {
  RelayRecords r;
  r.pairs.emplace_back("P", codexRef("A"), claudeRef("B"));
  r.drafts["P:codex"] = RelayDraft{"from A", std::nullopt, std::nullopt};
  // Only this side fills the draft's second value, "b1". When the pair is extended, the link's
  // note for claude:B is expected to be just {"from B", 0}, so the draft's text is what carries
  // over.
  r.drafts["P:claude"] = RelayDraft{"from B", "b1", std::nullopt};
  return r;
}

// Stored link L: Claude B - Codex A - Claude C, pairs P (A, B) and Q (A, C).
RelayRecords threeLink() {
  RelayRecords r;
  r.pairs.emplace_back("P", codexRef("A"), claudeRef("B"));
  r.pairs.emplace_back("Q", codexRef("A"), claudeRef("C"));
  RelayLink link;
  link.id = "L";
  link.conversations = {claudeRef("B"), codexRef("A"), claudeRef("C")};
  // Pair ids follow the row: the id at place i joins conversations i and i + 1. P joins B and A, Q
  // joins A and C, so three conversations take two pair ids. The damage rows further down break
  // this rule one way at a time.
  link.pairIDs = {"P", "Q"};
  r.links.push_back(link);
  return r;
}

TEST(RelayLinks, ExtendingAnUnlinkedPair) {
  struct Row {
    const char* name;
    RelayLinkEnd end;
    ConversationReference added;
    std::vector<std::string> expected;
    // When set, the row must be refused with this error and `expected` goes unused. The last row
    // names claude:B under a different transcript file and still counts as a duplicate, so a
    // changed path does not make it a new conversation.
    std::optional<Case> error;
  } rows[] = {
      {"Claude at the trailing end", RelayLinkEnd::trailing, claudeRef("C"), {"claude:B", "codex:A", "claude:C"}, {}},
      {"Codex at the leading end", RelayLinkEnd::leading, codexRef("D"), {"codex:D", "claude:B", "codex:A"}, {}},
      {"Codex next to Codex", RelayLinkEnd::trailing, codexRef("D"), {}, Case::unsupportedAdjacentAgents},
      {"a conversation already in the row", RelayLinkEnd::leading, codexRef("A"), {}, Case::duplicateLinkConversation},
      {"the other end's conversation",
       RelayLinkEnd::trailing,
       ref(Agent::claude, "B", "/x/B.jsonl"),
       {},
       Case::duplicateLinkConversation},
  };
  for (const auto& row : rows) {
    auto state = stateWith(unlinkedPair());
    // Claude B leads and Codex A trails, although the pair was built with Codex first. That
    // decides which agent fits where: the leading end takes a Codex conversation and the trailing
    // end a Claude one.
    EXPECT_EQ(keys(state.orderedReferences("P")), (std::vector<std::string>{"claude:B", "codex:A"}));
    if (row.error) {
      // The encoded state is compared before and after, so a refused extension that left a pair, a
      // link or a changed draft in the records would show up here.
      const auto before = encodeRelayState(state);
      EXPECT_RELAY_ERROR(state.extendLink("P", row.end, row.added), *row.error) << row.name;
      EXPECT_EQ(encodeRelayState(state), before) << row.name;
      continue;
    }
    const auto link = state.extendLink("P", row.end, row.added);
    EXPECT_EQ(keys(link.conversations), row.expected) << row.name;
    ASSERT_EQ(state.links().size(), 1u);
    EXPECT_EQ(state.links()[0], link);
    ASSERT_EQ(state.pairs().size(), 2u);
    // The new pair goes after P in the records whichever end grew. Only the link's pairIDs follow
    // the row: adding D at the leading end gives {added, P}, adding C at the trailing end gives
    // {P, added}.
    const auto& added = state.pairs()[1];
    const std::vector<std::string> leadingIDs{added.id, "P"};
    const std::vector<std::string> trailingIDs{"P", added.id};
    EXPECT_EQ(link.pairIDs, row.end == RelayLinkEnd::leading ? leadingIDs : trailingIDs);
    // Old and new pairs must hold the same labels as the link, or one conversation could be named
    // differently depending on which pair a transfer goes through.
    for (const auto& pair : state.pairs()) EXPECT_EQ(pair.speakerContext, link.speakerContext) << row.name;
    EXPECT_EQ(link.speakerContext.label(claudeRef("B")), "claude");
    EXPECT_EQ(link.speakerContext.label(codexRef("A")), "codex");
    // Conversations already in the row keep the plain agent name and the newcomer takes the
    // number, even at the leading end: codex:D becomes "codex 2" although it now stands before
    // codex:A.
    EXPECT_EQ(link.speakerContext.label(row.added), std::string(rawValue(row.added.agent)) + " 2");
    // Each side's draft text becomes the note of the conversation it was written for, and the
    // added conversation starts with an empty one.
    const std::map<std::string, RelayLinkNote> notes{
        {"codex:A", {"from A", 0}}, {"claude:B", {"from B", 0}}, {row.added.id(), {"", 0}}};
    EXPECT_EQ(link.sourceNotes, notes) << row.name;
    // Asking through the new pair gives the whole row, not just the two conversations that pair
    // joins.
    EXPECT_EQ(keys(state.orderedReferences(added.id)), row.expected);
  }
}

TEST(RelayLinks, ExtendingALinkedPairReplacesItsLinkInPlace) {
  RelayRecords r;
  r.pairs.emplace_back("X", codexRef("x"), claudeRef("y"));
  r.pairs.emplace_back("P", codexRef("A"), claudeRef("B"));
  RelayLink other;
  other.id = "OTHER";
  other.conversations = {claudeRef("y"), codexRef("x")};
  other.pairIDs = {"X"};
  RelayLink link;
  link.id = "L";
  link.conversations = {claudeRef("B"), codexRef("A")};
  link.pairIDs = {"P"};
  link.sourceNotes["codex:A"] = RelayLinkNote{"kept", 7};
  // The unrelated link comes first so that place matters: a link removed and added again at the
  // end would look the same if it were the only one or the last one extended.
  r.links = {other, link};
  auto state = stateWith(r);
  const auto extended = state.extendLink("P", RelayLinkEnd::trailing, claudeRef("C"));
  ASSERT_EQ(state.links().size(), 2u);
  EXPECT_EQ(state.links()[1].id, "L");
  EXPECT_EQ(state.links()[1], extended);
  ASSERT_EQ(state.pairs().size(), 3u);
  EXPECT_EQ(extended.pairIDs, (std::vector<std::string>{"P", state.pairs()[2].id}));
  // There are no drafts in these records, so the text and the 7 can only come from the note the
  // link already held.
  EXPECT_EQ(extended.sourceNotes.at("codex:A"), (RelayLinkNote{"kept", 7}));
  EXPECT_FALSE(state.pairs()[0].speakerContext) << "pairs of other links are not touched";
}

TEST(RelayLinks, ExtensionChecksInOrder) {
  // A full link refuses before anything else.
  auto full = stateWith(threeLink());
  // Codex A is already in this row, so the capacity error shows that the size check comes before
  // the duplicate check. The next call would also put Claude C beside Claude B, and gets the same
  // answer.
  EXPECT_RELAY_ERROR(full.extendLink("P", RelayLinkEnd::trailing, codexRef("A")), Case::linkCapacity);
  EXPECT_RELAY_ERROR(full.extendLink("Q", RelayLinkEnd::leading, claudeRef("C")), Case::linkCapacity);

  struct Row {
    const char* name;
    std::function<void(RelayRecords&)> arrange;
    Case expected;
  } rows[] = {
      {"the session is known under another file",
       [](RelayRecords& r) { r.pairs.emplace_back("Z", codexRef("z"), ref(Agent::claude, "C", "/moved/C.jsonl")); },
       Case::conversationMismatch},
      {"a transfer of the link awaits receipt",
       [](RelayRecords& r) { r.transfers.push_back(transfer("T", "P", Agent::claude)); }, Case::pendingTransfer},
      {"an unbound initial transfer starts from a link conversation",
       [](RelayRecords& r) { r.initialTransfers.push_back(initialTransfer("I", claudeRef("B").withTitle("t"))); },
       Case::pendingTransfer},
      {"the end and the new conversation are already paired",
       [](RelayRecords& r) { r.pairs.emplace_back("Z", codexRef("A"), claudeRef("C")); }, Case::activePairExists},
  };
  // Every row tries the same extension, which is allowed on the plain pair, so the one record
  // added by `arrange` is what causes the refusal.
  for (const auto& row : rows) {
    auto records = unlinkedPair();
    row.arrange(records);
    auto state = stateWith(records);
    const auto before = encodeRelayState(state);
    EXPECT_RELAY_ERROR(state.extendLink("P", RelayLinkEnd::trailing, claudeRef("C")), row.expected) << row.name;
    EXPECT_EQ(encodeRelayState(state), before) << row.name;
  }
  // Received transfers and bound initial transfers do not block.
  auto records = unlinkedPair();
  records.transfers.push_back(transfer("T", "P", Agent::claude, Status::received));
  auto bound = initialTransfer("I", claudeRef("B"));
  // Being bound is what lifts the block: the same kind of initial transfer, left unbound, is
  // refused in the rows above.
  bound.boundPairID = "P";
  records.initialTransfers.push_back(bound);
  auto state = stateWith(records);
  EXPECT_NO_THROW(state.extendLink("P", RelayLinkEnd::trailing, claudeRef("C")));
}

TEST(RelayLinks, FailedExtensionLeavesNoPairBehind) {
  // The new conversation's pair exists with another file for the end conversation: extension
  // reuses and refreshes it, then refuses to attach it because it has a pending transfer.
  auto records = unlinkedPair();
  records.pairs.emplace_back("Z", ref(Agent::codex, "A", "/old/A.jsonl"), claudeRef("C"));
  records.transfers.push_back(transfer("T", "Z", Agent::codex));
  auto state = stateWith(records);
  // The snapshot holds Z with the old file for codex:A. The comparison at the end therefore fails
  // if the refreshed path survives the refusal, even when no pair was added.
  const auto before = encodeRelayState(state);
  EXPECT_RELAY_ERROR(state.extendLink("P", RelayLinkEnd::trailing, claudeRef("C")), Case::pendingTransfer);
  EXPECT_EQ(encodeRelayState(state), before);
}

TEST(RelayLinks, ArchivedAndBrokenRows) {
  auto records = unlinkedPair();
  records.pairs.edit(0).archivedAt = date(5);
  auto archived = stateWith(records);
  // Archiving stops a pair from growing, not from being read: its row is still given in the usual
  // order.
  EXPECT_EQ(keys(archived.orderedReferences("P")), (std::vector<std::string>{"claude:B", "codex:A"}));
  EXPECT_RELAY_ERROR(archived.speakerContextForExtension("P"), Case::pairArchived);
  EXPECT_RELAY_ERROR(archived.extendLink("P", RelayLinkEnd::trailing, claudeRef("C")), Case::pairArchived);
  EXPECT_RELAY_ERROR(archived.orderedReferences("none"), Case::pairNotFound);

  auto archivedLink = threeLink();
  // Neither pair is archived here, only the link, and that alone is enough to refuse.
  archivedLink.links[0].archivedAt = date(5);
  EXPECT_RELAY_ERROR(stateWith(archivedLink).speakerContextForExtension("P"), Case::pairArchived);

  // A pair archived while its link is active breaks the link rules.
  auto broken = threeLink();
  broken.pairs.edit(1).archivedAt = date(5);
  // P itself is not archived; its neighbour Q is. The whole link is checked whichever pair is
  // asked about, and asking through Q reports the broken link rather than the archived pair.
  EXPECT_RELAY_ERROR(stateWith(broken).orderedReferences("P"), Case::invalidLink);
  EXPECT_RELAY_ERROR(stateWith(broken).speakerContextForExtension("Q"), Case::invalidLink);

  struct Row {
    const char* name;
    std::function<void(RelayLink&)> damage;
  } rows[] = {
      {"one conversation",
       [](RelayLink& l) {
         // One conversation would need no pair ids, but P stays listed so that looking up P still
         // leads to this link.
         l.conversations.resize(1);
         l.pairIDs = {"P"};
       }},
      {"pair count", [](RelayLink& l) { l.pairIDs.pop_back(); }},
      {"a conversation twice", [](RelayLink& l) { l.conversations[2] = claudeRef("B"); }},
      {"a pair id twice", [](RelayLink& l) { l.pairIDs[1] = "P"; }},
      {"same agents adjacent", [](RelayLink& l) { l.conversations[1] = claudeRef("A"); }},
      {"unknown pair", [](RelayLink& l) { l.pairIDs[1] = "none"; }},
      {"pair of other conversations", [](RelayLink& l) { l.conversations[2] = claudeRef("D"); }},
      {"another transcript file", [](RelayLink& l) { l.conversations[1].transcriptPath = "/moved/A.jsonl"; }},
  };
  for (const auto& row : rows) {
    auto damaged = threeLink();
    row.damage(damaged.links[0]);
    EXPECT_RELAY_ERROR(stateWith(damaged).orderedReferences("P"), Case::invalidLink) << row.name;
  }

  // A four-conversation link read from a file is valid but cannot grow.
  auto four = threeLink();
  // The row becomes B, A, C, D with pairs P, Q, R, so agents still alternate. Claude E would fit
  // after Codex D, which leaves the size as the reason for the refusal.
  four.pairs.emplace_back("R", codexRef("D"), claudeRef("C"));
  four.links[0].conversations.push_back(codexRef("D"));
  four.links[0].pairIDs.push_back("R");
  auto state = stateWith(four);
  EXPECT_EQ(state.orderedReferences("R").size(), 4u);
  EXPECT_RELAY_ERROR(state.extendLink("R", RelayLinkEnd::trailing, claudeRef("E")), Case::linkCapacity);
}

TEST(RelayLinks, AttachPairRules) {
  auto base = unlinkedPair();
  base.pairs.emplace_back("Q", codexRef("A"), claudeRef("C"));
  base.pairs.emplace_back("ARCH", codexRef("A"), claudeRef("D"));
  // ARCH shares Codex A with the anchor pair, as Q does, so being archived is what sets it apart.
  base.pairs.edit(base.pairs.size() - 1).archivedAt = date(1);
  base.pairs.emplace_back("FAR", codexRef("F"), claudeRef("G"));

  struct Row {
    const char* name;
    std::string pairID;
    RelayLinkEnd end;
    std::function<void(RelayRecords&)> arrange;
    // In the last row a received transfer from claude:C went out without the label "claude 2".
    // Joining the row would give C that label, since claude:B holds "claude", so the attachment is
    // refused.
    Case expected;
  } rows[] = {
      {"the anchor itself", "P", RelayLinkEnd::trailing, nullptr, Case::invalidLink},
      {"unknown pair", "none", RelayLinkEnd::trailing, nullptr, Case::invalidLink},
      {"archived pair", "ARCH", RelayLinkEnd::trailing, nullptr, Case::invalidLink},
      {"pair already in a link", "Q", RelayLinkEnd::trailing,
       [](RelayRecords& r) {
         RelayLink l;
         l.id = "L2";
         l.conversations = {claudeRef("C"), codexRef("A")};
         l.pairIDs = {"Q"};
         r.links.push_back(l);
       },
       Case::invalidLink},
      {"not sharing the end conversation", "FAR", RelayLinkEnd::trailing, nullptr, Case::conversationMismatch},
      {"pending transfer of the pair", "Q", RelayLinkEnd::trailing,
       [](RelayRecords& r) { r.transfers.push_back(transfer("T", "Q", Agent::codex)); }, Case::pendingTransfer},
      {"a label already sent would change", "Q", RelayLinkEnd::trailing,
       [](RelayRecords& r) { r.transfers.push_back(transfer("T", "Q", Agent::claude, Status::received)); },
       Case::invalidLink},
  };
  for (const auto& row : rows) {
    auto records = base;
    // Rows that need no extra records pass nullptr, and calling an empty std::function throws
    // std::bad_function_call.
    if (row.arrange) row.arrange(records);
    auto state = stateWith(records);
    const auto before = encodeRelayState(state);
    EXPECT_RELAY_ERROR(state.attachPair(row.pairID, "P", row.end), row.expected) << row.name;
    EXPECT_EQ(encodeRelayState(state), before) << row.name;
  }

  // Labels that stay the same are accepted: Q's Codex side keeps "codex".
  auto records = base;
  records.transfers.push_back(transfer("T", "Q", Agent::codex, Status::received));
  auto labelled = transfer("U", "Q", Agent::claude, Status::received);
  // This is the label claude:C gets as the second Claude conversation in the row, so what was
  // already sent agrees with the new link.
  labelled.assistantLabel = "claude 2";
  records.transfers.push_back(labelled);
  auto state = stateWith(records);
  const auto link = state.attachPair("Q", "P", RelayLinkEnd::trailing);
  EXPECT_EQ(keys(link.conversations), (std::vector<std::string>{"claude:B", "codex:A", "claude:C"}));
  EXPECT_EQ(state.pairs()[1].speakerContext, link.speakerContext);
}

TEST(RelayLinks, SpeakerContextForExtensionKeepsUsedLabels) {
  // Earlier payloads from the Claude side used "claude": that stays, and the Codex side takes the
  // next free Codex label.
  auto records = unlinkedPair();
  // "codex" is already held by a conversation outside this pair. Held labels stay taken, so
  // codex:A cannot have the plain name and gets "codex 2", while "claude" is free for claude:B.
  records.pairs.edit(0).speakerContext = RelaySpeakerContext({{"codex:other", "codex"}}, {});
  records.transfers.push_back(transfer("T", "P", Agent::claude, Status::received));
  const auto context = stateWith(records).speakerContextForExtension("P");
  EXPECT_EQ(context.frozenLabels(), (std::map<std::string, std::string>{
                                        {"codex:other", "codex"}, {"claude:B", "claude"}, {"codex:A", "codex 2"}}));
}

}}  // namespace
