// Links of up to three conversations: closing and reopening them, reading and turning the active
// chain, the sidebar's rows, and extending a row at either end.

#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <set>
#include <fstream>
#include <sstream>

#include "Platform/Sim/SimDesktop.h"
#include "support/RelayTestSupport.h"
#include "support/WorkspaceTestSupport.h"

namespace kelvo {
namespace { namespace KELVO_UNITY_ID {

using namespace workspacetest;
using relaytest::date;
using relaytest::initialTransfer;
using relaytest::transfer;

// Three Codex and two Claude conversations on disk.
struct World : ModelFixture {
  ConversationReference c1, c2, c3, l1, l2;
  World() {
    c1 = referenceOf(home.writeCodex("0199cccc-0000-7000-8000-000000000001", {{"user", "c1 q"}, {"assistant", "c1 a"}}),
                     Agent::codex);
    c2 = referenceOf(home.writeCodex("0199cccc-0000-7000-8000-000000000002", {{"user", "c2 q"}, {"assistant", "c2 a"}}),
                     Agent::codex);
    c3 = referenceOf(home.writeCodex("0199cccc-0000-7000-8000-000000000003", {{"user", "c3 q"}}), Agent::codex);
    l1 =
        referenceOf(home.writeClaude("11111111-1111-4111-8111-111111111111", {{"user", "l1 q"}, {"assistant", "l1 a"}}),
                    Agent::claude);
    l2 = referenceOf(home.writeClaude("22222222-2222-4222-8222-222222222222", {{"user", "l2 q"}}), Agent::claude);
  }
  void seed(const RelayRecords& records) { restoreRelayRecords(home, m(), RelayState(records)); }
  // The row c1 - l1 - c2 as one link: P1 joins c1 and l1, P2 joins l1 and c2.
  RelayRecords chainOfThree() const {
    RelayRecords records;
    records.pairs = {RelayPair("P1", c1, l1), RelayPair("P2", c2, l1)};
    RelayLink link;
    link.id = "L";
    link.conversations = {c1, l1, c2};
    link.pairIDs = {"P1", "P2"};
    records.links = {link};
    return records;
  }
};

std::string fileText(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

const std::string pendingText = RelayError(RelayError::Case::pendingTransfer).what();
const std::string capacityText = RelayError(RelayError::Case::linkCapacity).what();

// ---- Closing and reopening ----

TEST(ModelLinks, ClosingTheSelectedLinkStartsANewOneAndClosingAnotherKeepsTheSelection) {
  World w;
  auto& model = w.m();
  RelayRecords records = w.chainOfThree();
  records.pairs.push_back(RelayPair("P3", w.c3, w.l2));
  w.seed(records);
  model.openSidebarLink(records.pairs[2]);
  w.settle();

  // Another link: the selection stays.
  model.archiveLink(records.pairs[1]);
  EXPECT_EQ(model.status(), "Link closed. Conversations and transfer records are kept.");
  EXPECT_EQ(model.selectedPairID(), "P3");
  EXPECT_TRUE(model.relayState().link("P1")->archivedAt);  // the whole link closed, pairs kept
  EXPECT_EQ(model.relayState().pairs().size(), 3u);
  EXPECT_EQ(model.relayState().activePairs().size(), 1u);

  // The selected one: an empty new link in paste mode.
  model.setInstruction("typed");
  model.archiveLink(records.pairs[2]);
  EXPECT_FALSE(model.selectedPairID());
  EXPECT_FALSE(model.sourceReference());
  EXPECT_EQ(model.instruction(), "");
  EXPECT_EQ(model.status(), "Link closed. Conversations and transfer records are kept.");
  EXPECT_TRUE(model.relayState().activePairs().empty());
}

TEST(ModelLinks, APendingTransferKeepsALinkOpenAndTheDryRunChangesNothing) {
  World w;
  KelvoModel* model = &w.m();
  RelayRecords records = w.chainOfThree();
  records.transfers = {transfer("T1", "P2", Agent::claude)};
  w.seed(records);
  const std::string file = fileText(w.home.relayFile());

  // Pending on the other pair of the link still refuses, for either pair.
  EXPECT_FALSE(model->canArchiveLink(records.pairs[0]));
  model->archiveLink(records.pairs[0]);
  EXPECT_EQ(model->error(), pendingText);
  EXPECT_EQ(fileText(w.home.relayFile()), file);
  EXPECT_TRUE(model->relayState().activePairs().size() == 2u);

  records.transfers[0].status = RelayTransfer::Status::received;
  model = &w.restart(RelayState(records));
  const std::string received = fileText(w.home.relayFile());
  EXPECT_TRUE(model->canArchiveLink(records.pairs[0]));
  EXPECT_EQ(fileText(w.home.relayFile()), received);
  EXPECT_EQ(model->relayState().activePairs().size(), 2u);

  openDirection(*model, records.pairs[0], Agent::claude);
  w.settle();
  HeldSend send(w.executor, *model);
  EXPECT_FALSE(model->canArchiveLink(records.pairs[0]));
  model->archiveLink(records.pairs[0]);
  EXPECT_EQ(model->relayState().activePairs().size(), 2u);
}

TEST(ModelLinks, ReopeningALinkOpensItUnlessItsConversationsAreJoinedAgain) {
  World w;
  KelvoModel* model = &w.m();
  RelayRecords records = w.chainOfThree();
  records.pairs.edit(0).archivedAt = date(50);
  records.pairs.edit(1).archivedAt = date(50);
  records.links[0].archivedAt = date(50);
  records.pairs.push_back(RelayPair("P3", w.c1, w.l1));  // the same two conversations, open
  w.seed(records);

  model->restoreLink(records.pairs[1]);
  EXPECT_EQ(model->error(), std::string(RelayError(RelayError::Case::activePairExists).what()));
  EXPECT_TRUE(model->relayState().link("P1")->archivedAt);

  records.pairs.pop_back();
  model = &w.restart(RelayState(records));
  model->restoreLink(records.pairs[1]);
  EXPECT_FALSE(model->error());
  EXPECT_FALSE(model->relayState().link("P1")->archivedAt);
  EXPECT_EQ(model->relayState().activePairs().size(), 2u);
  // Opened as a sidebar click would: the first conversation speaks to its only neighbour.
  EXPECT_EQ(model->selectedPairID(), "P1");
  EXPECT_EQ(model->sourceReference(), w.c1);
  EXPECT_FALSE(model->kept().chainDestinationUnselected);
}

// ---- The open links of a conversation ----

TEST(ModelLinks, ActiveLinksFollowSymbolicLinksButNotCopiesAndDescribeTheOtherSide) {
  World w;
  auto& model = w.m();
  const std::filesystem::path folder = std::filesystem::path(w.home.home()) / "elsewhere";
  std::filesystem::create_directories(folder);
  const std::filesystem::path linked = folder / "linked.jsonl";
  const std::filesystem::path copied = folder / "copied.jsonl";
  std::filesystem::create_symlink(w.c1.transcriptPath, linked);
  std::filesystem::copy_file(w.c1.transcriptPath, copied);
  RelayRecords records;
  records.pairs = {RelayPair("ABCDEF0123456789", w.c1, w.l1), RelayPair("P2", w.c2, w.l2)};
  w.seed(records);

  ConversationReference viaLink = w.c1;
  viaLink.transcriptPath = linked.string();
  ConversationReference viaCopy = w.c1;
  viaCopy.transcriptPath = copied.string();
  ASSERT_EQ(model.activeLinks(viaLink).size(), 1u);
  EXPECT_EQ(model.activeLinks(viaLink)[0].id, "ABCDEF0123456789");
  EXPECT_TRUE(model.activeLinks(viaCopy).empty());

  w.home.writeCodexThreadTitles({{w.c1.sessionID, "Codex thread title"}});
  model.discoverConversations();
  w.settle();
  EXPECT_EQ(model.usedLinkDescription(records.pairs[0], w.c1), w.l1.title + " \u00B7 23456789");
  EXPECT_EQ(model.usedLinkDescription(records.pairs[0], w.l1), "Codex thread title \u00B7 23456789");
  EXPECT_EQ(model.usedLinkDescription(records.pairs[1], w.l2), w.c2.title + " \u00B7 P2");
}

TEST(ModelLinks, SwitchingToAnExistingLinkInTheHarderCases) {
  // A saved transfer shown for retry carries nothing.
  {
    World w;
    auto& model = w.m();
    RelayRecords records;
    records.pairs = {RelayPair("P1", w.c1, w.l1), RelayPair("P2", w.c1, w.l2)};
    records.transfers = {transfer("T1", "P1", Agent::codex)};
    records.drafts["P1:codex"] = RelayDraft{"sent", std::string("m-start"), std::nullopt};
    records.drafts["P2:codex"] = RelayDraft{"stored", std::nullopt, std::nullopt};
    w.seed(records);
    openDirection(model, records.pairs[0], Agent::codex);
    w.settle();
    ASSERT_TRUE(model.editingSavedTransfer());
    ASSERT_EQ(model.selectedStartMessageID(), "m-start");
    const std::string file = fileText(w.home.relayFile());
    EXPECT_TRUE(model.openExistingSourceLink("P2", w.c1));
    EXPECT_EQ(fileText(w.home.relayFile()), file);
    EXPECT_EQ(model.relayState().draft("P2", Agent::codex), (RelayDraft{"stored", std::nullopt, std::nullopt}));
    EXPECT_EQ(model.instruction(), "stored");
    EXPECT_FALSE(model.selectedStartMessageID());
  }
  // Onto a pair with a pending transfer of this direction and a plain draft: a fresh next-transfer
  // draft made from the carried note alone.
  {
    World w;
    auto& model = w.m();
    RelayRecords records;
    records.pairs = {RelayPair("P1", w.c1, w.l1), RelayPair("P2", w.c1, w.l2)};
    records.transfers = {transfer("T2", "P2", Agent::codex)};
    records.drafts["P2:codex"] = RelayDraft{"sent already", std::string("old-start"), std::nullopt};
    w.seed(records);
    openDirection(model, records.pairs[0], Agent::codex);
    w.settle();
    model.setInstruction("carried");
    EXPECT_TRUE(model.openExistingSourceLink("P2", w.c1));
    EXPECT_EQ(model.relayState().draft("P2", Agent::codex), (RelayDraft{"carried", std::nullopt, true}));
    EXPECT_EQ(model.instruction(), "carried");
    EXPECT_TRUE(model.nextRangeDescription());
  }
  // The pair that is already selected only reopens; an open initial transfer refuses.
  {
    World w;
    auto& model = w.m();
    RelayRecords records;
    records.pairs = {RelayPair("P1", w.c1, w.l1)};
    records.initialTransfers = {initialTransfer("I1", w.c2)};
    w.seed(records);
    openDirection(model, records.pairs[0], Agent::codex);
    w.settle();
    model.setInstruction("typed");
    const std::string file = fileText(w.home.relayFile());
    model.setError(std::string("older"));
    EXPECT_TRUE(model.openExistingSourceLink("P1", w.c1));
    EXPECT_EQ(fileText(w.home.relayFile()), file);
    EXPECT_FALSE(model.error());
    EXPECT_NE(model.status(), "Opened the existing link. Nothing was sent.");
    w.settle();

    model.openInitial(model.relayState().initialTransfers()[0]);
    w.settle();
    const auto generation = model.kept().commandEditGeneration;
    EXPECT_FALSE(model.openExistingSourceLink("P1", w.c2));
    EXPECT_EQ(model.error(), "The source or link state changed. Choose the conversation again.");
    EXPECT_EQ(model.kept().commandEditGeneration, generation);
  }
}

// ---- The active chain ----

// The panel's direction from one card to the other, as the window draws it.

// The pairs whose directions the panel draws to or from a card.
std::set<std::string> adjacentPairIDs(const KelvoModel& model, const ConversationReference& reference) {
  std::set<std::string> ids;
  for (const auto& r : model.workspaceSnapshot().routes) {
    if (r.fromID == reference.id() || r.toID == reference.id()) ids.insert(r.id.substr(0, r.id.find(':')));
  }
  return ids;
}

// The name on a conversation's card; none when no card stands for the conversation itself.
std::optional<std::string> cardName(const KelvoModel& model, const ConversationReference& reference) {
  for (const auto& e : model.workspaceSnapshot().endpoints) {
    if (e.id == reference.id()) return e.name;
  }
  return std::nullopt;
}

TEST(ModelLinks, ReadingTheActiveChain) {
  World w;
  KelvoModel* model = &w.m();
  RelayRecords records = w.chainOfThree();
  records.links[0].speakerContext.freeze(w.c1);
  records.links[0].speakerContext.freeze(w.c2);
  records.pairs.push_back(RelayPair("P3", w.c3, w.l2));
  w.seed(records);

  // A pair in no link: no chain (the cards stand for the agents), its Claude conversation first.
  openDirection(*model, records.pairs[2], Agent::codex);
  EXPECT_FALSE(cardName(*model, w.c3));
  EXPECT_EQ(model->orderedRelayConversations(), (std::vector<ConversationReference>{w.l2, w.c3}));
  EXPECT_TRUE(adjacentPairIDs(*model, w.c3).empty());
  EXPECT_FALSE(route(*model, w.c3, w.l2));
  EXPECT_EQ(model->workspaceSnapshot().endpoints.at(1).name, "Codex");
  w.settle();

  openDirection(*model, records.pairs[0], Agent::codex);
  ASSERT_TRUE(cardName(*model, w.c1));
  EXPECT_EQ(model->orderedRelayConversations(), (std::vector<ConversationReference>{w.c1, w.l1, w.c2}));
  EXPECT_EQ(adjacentPairIDs(*model, w.l1), (std::set<std::string>{"P1", "P2"}));
  EXPECT_EQ(adjacentPairIDs(*model, w.c2), (std::set<std::string>{"P2"}));
  EXPECT_EQ(route(*model, w.l1, w.c2)->id, "P2:claude");
  EXPECT_FALSE(route(*model, w.c1, w.c2));
  // Numbered labels of the link's speaker context.
  EXPECT_EQ(cardName(*model, w.c1), "Codex");
  EXPECT_EQ(cardName(*model, w.c2), "Codex 2");
  EXPECT_EQ(cardName(*model, w.l1), "Claude");
  EXPECT_TRUE(route(*model, w.c1, w.l1)->selected);
  EXPECT_FALSE(route(*model, w.l1, w.c1)->selected);
  w.settle();

  // A transfer in flight on the selected pair is not "other"; on the other pair it is, and so is
  // a pending start attached to the link.
  // Each as the app finds the records at its next start, with the first pair opened again.
  const auto reopen = [&] {
    openDirection(*model, records.pairs[0], Agent::codex);
    w.settle();
  };
  records.transfers = {transfer("T1", "P1", Agent::codex)};
  model = &w.restart(RelayState(records));
  reopen();
  EXPECT_FALSE(model->workspaceSnapshot().state.otherPending);
  records.transfers = {transfer("T1", "P2", Agent::codex)};
  model = &w.restart(RelayState(records));
  reopen();
  EXPECT_TRUE(model->workspaceSnapshot().state.otherPending);
  EXPECT_FALSE(model->workspaceSnapshot().canSend);
  records.transfers.clear();
  records.initialTransfers = {initialTransfer("I1", w.c2)};
  records.initialTransfers[0].linkAttachment = RelayLinkAttachment{"P2", RelayLinkEnd::trailing};
  model = &w.restart(RelayState(records));
  reopen();
  EXPECT_TRUE(model->workspaceSnapshot().state.otherPending);
}

TEST(ModelLinks, ChoosingSourcesAndDirectionsInAChainOfThree) {
  World w;
  auto& model = w.m();
  RelayRecords records = w.chainOfThree();
  w.seed(records);
  w.settle();
  model.selectChainSource(w.c2);  // c2 speaks to l1, its only neighbour
  w.settle();

  // An end conversation: its only pair, destination chosen, status untouched.
  model.setError(std::nullopt);
  const std::string status = model.status();
  auto generation = model.kept().commandEditGeneration;
  model.selectChainSource(w.c1);
  EXPECT_EQ(model.selectedPairID(), "P1");
  EXPECT_EQ(model.sourceReference(), w.c1);
  EXPECT_FALSE(model.kept().chainDestinationUnselected);
  EXPECT_EQ(model.status(), status);
  EXPECT_NE(model.kept().commandEditGeneration, generation);
  w.settle();

  // The middle one without a record: its first pair, no direction, the arrows asked for.
  model.selectChainSource(w.l1);
  EXPECT_EQ(model.selectedPairID(), "P1");
  EXPECT_EQ(model.source(), Agent::claude);
  EXPECT_TRUE(model.kept().chainDestinationUnselected);
  EXPECT_EQ(model.status(), "Use the arrows above to choose a direction between adjacent conversations.");
  EXPECT_FALSE(route(model, w.l1, w.c1)->selected);
  EXPECT_EQ(model.preview(), "");

  // Nothing moves while a load or a send runs, not even the record.
  ASSERT_TRUE(model.isLoading());
  pressArrow(model, w.l1, w.c2);
  EXPECT_TRUE(model.kept().chainLastDestinations.empty());
  EXPECT_EQ(model.selectedPairID(), "P1");
  w.settle();
  model.selectChainSource(w.c1);  // an end: a destination, so Send can be pressed
  w.settle();
  {
    HeldSend send(w.executor, model);
    pressArrow(model, w.l1, w.c2);
    model.selectChainSource(w.c2);
    EXPECT_TRUE(model.kept().chainLastDestinations.empty());
    EXPECT_EQ(model.selectedPairID(), "P1");
  }

  // An arrow from the middle to the last conversation is remembered...
  generation = model.kept().commandEditGeneration;
  pressArrow(model, w.l1, w.c2);
  EXPECT_EQ(model.selectedPairID(), "P2");
  EXPECT_FALSE(model.kept().chainDestinationUnselected);
  EXPECT_TRUE(route(model, w.l1, w.c2)->selected);
  EXPECT_NE(model.kept().commandEditGeneration, generation);
  EXPECT_EQ(model.kept().chainLastDestinations.at("L:claude:" + w.l1.sessionID), "codex:" + w.c2.sessionID);
  w.settle();
  // ...so choosing the middle again takes that direction.
  model.selectChainSource(w.c1);
  w.settle();
  model.selectChainSource(w.l1);
  EXPECT_EQ(model.selectedPairID(), "P2");
  EXPECT_FALSE(model.kept().chainDestinationUnselected);
  w.settle();

  // A record naming a conversation that is no longer a neighbour counts for nothing: the records
  // now hold the link with c3 where c2 was.
  RelayRecords changed = model.relayState().records();
  for (std::size_t i = 0; i < changed.pairs.size(); ++i) {
    if (changed.pairs[i].id == "P2") changed.pairs.edit(i) = RelayPair("P2", w.c3, w.l1);
  }
  changed.links[0].conversations = {w.c1, w.l1, w.c3};
  // Another program writes them; the next note edit reads them.
  editNoteWhileTheRecordsAreRewritten(w.executor, w.home, model, encodeRelayState(RelayState(changed)));
  model.selectChainSource(w.l1);
  EXPECT_EQ(model.selectedPairID(), "P1");
  EXPECT_TRUE(model.kept().chainDestinationUnselected);
}

// ---- Sidebar rows ----

TEST(ModelLinks, SidebarRowsAndTheirSelection) {
  World w;
  auto& model = w.m();
  RelayRecords records = w.chainOfThree();
  // Stored order: P2 before P1, and a pair of its own between them.
  records.pairs = {records.pairs[1], RelayPair("P3", w.c3, w.l2), records.pairs[0]};
  w.seed(records);
  model.newLink();  // what the start opened is put aside
  const auto& pairs = model.relayState().pairs();
  std::vector<std::size_t> active;
  for (std::size_t i = 0; i < pairs.size(); ++i) {
    if (pairs[i].isActive()) active.push_back(i);
  }
  std::vector<RelayPair> rows;
  for (const std::size_t i : model.representativePairIndices(active)) rows.push_back(pairs[i]);
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[0].id, "P2");
  EXPECT_EQ(rows[1].id, "P3");

  EXPECT_FALSE(model.isSelectedLink(rows[0]));
  // A pair in no link opens with the current source agent, whatever the pair.
  model.setSource(Agent::claude);
  model.openSidebarLink(rows[1]);
  EXPECT_EQ(model.source(), Agent::claude);
  EXPECT_EQ(model.sourceReference(), w.l2);
  EXPECT_TRUE(model.isSelectedLink(rows[1]));
  EXPECT_FALSE(model.isSelectedLink(rows[0]));
  w.settle();

  // The chain's middle conversation loaded as source, no record: of its two pairs the one first in
  // the stored order, direction open, and no status written.
  model.newLink();
  chooseSourceCard(model, w.l1);
  w.settle();
  const std::string status = model.status();
  model.openSidebarLink(rows[0]);
  EXPECT_EQ(model.selectedPairID(), "P2");
  EXPECT_TRUE(model.kept().chainDestinationUnselected);
  EXPECT_EQ(model.status(), status);
  for (const auto& pair : model.relayState().pairs()) {
    EXPECT_EQ(model.isSelectedLink(pair), pair.id != "P3") << pair.id;
  }
}

TEST(ModelLinks, ALinkWithoutConversationsFromTheFileOpensNothing) {
  World w;
  auto& model = w.m();
  RelayRecords records = w.chainOfThree();
  records.links[0].conversations.clear();
  w.seed(records);
  model.restoreRelay();  // the records are in memory already: nothing is reopened
  const auto before = model.changes().notificationCount();
  model.openSidebarLink(records.pairs[0]);
  EXPECT_EQ(model.changes().notificationCount(), before);
  EXPECT_FALSE(model.selectedPairID());
  // Extending such a row is refused as an invalid link.
  openDirection(model, records.pairs[0], Agent::codex);
  w.settle();
  EXPECT_FALSE(model.beginNewRelayConversation(RelayLinkEnd::trailing, "P1"));
  EXPECT_EQ(model.error(), std::string(RelayError(RelayError::Case::invalidLink).what()));
}

// ---- Extending a row ----

TEST(ModelLinks, AddingAnExistingConversationGrowsAPairIntoALinkOfThree) {
  World w;
  auto& model = w.m();
  RelayRecords records;
  records.pairs = {RelayPair("P1", w.c1, w.l1)};
  w.seed(records);
  openDirection(model, records.pairs[0], Agent::claude);  // l1 speaks
  w.settle();

  // A stale view, and alternation: a Claude conversation beside the Claude end.
  model.appendRelayConversation(w.l2, RelayLinkEnd::trailing, "other");
  EXPECT_EQ(model.error(), "The link being edited changed. Choose where to add the conversation again.");
  model.appendRelayConversation(w.l2, RelayLinkEnd::leading, "P1");  // the leading end is l1 (Claude)
  EXPECT_EQ(model.error(), std::string(RelayError(RelayError::Case::unsupportedAdjacentAgents).what()));
  model.appendRelayConversation(w.c2, RelayLinkEnd::trailing, "P1");  // the trailing end is c1 (Codex)
  EXPECT_EQ(model.error(), std::string(RelayError(RelayError::Case::unsupportedAdjacentAgents).what()));
  EXPECT_TRUE(model.relayState().links().empty());

  // A conversation that cannot be read is not added.
  ConversationReference missing = w.c2;
  missing.transcriptPath = w.home.home() + "/gone.jsonl";
  missing.agent = Agent::claude;
  model.appendRelayConversation(missing, RelayLinkEnd::leading, "P1");
  EXPECT_TRUE(model.error());
  EXPECT_TRUE(model.relayState().links().empty());

  // At the leading end (l1, the current source): c2 - l1 - c1; l1 is now in the middle.
  model.appendRelayConversation(w.c2, RelayLinkEnd::leading, "P1");
  EXPECT_FALSE(model.error());
  ASSERT_EQ(model.relayState().links().size(), 1u);
  const RelayLink link = model.relayState().links()[0];
  EXPECT_EQ(link.conversations, (std::vector<ConversationReference>{w.c2, w.l1, w.c1}));
  EXPECT_EQ(link.pairIDs.size(), 2u);
  EXPECT_EQ(model.sourceReference(), w.l1);
  EXPECT_TRUE(model.kept().chainDestinationUnselected);
  EXPECT_EQ(model.status(), "Conversation added to the link. Choose a direction between adjacent conversations.");
  w.settle();

  // A fourth conversation: the capacity sentence, at either end, nothing changed.
  const std::string file = fileText(w.home.relayFile());
  model.appendRelayConversation(w.l2, RelayLinkEnd::trailing, *model.selectedPairID());
  EXPECT_EQ(model.error(), capacityText);
  EXPECT_FALSE(model.beginNewRelayConversation(RelayLinkEnd::leading, *model.selectedPairID()));
  EXPECT_EQ(model.error(), capacityText);
  EXPECT_EQ(fileText(w.home.relayFile()), file);
}

TEST(ModelLinks, BeginningANewConversationAtEitherEnd) {
  struct Case {
    RelayLinkEnd end;
    ConversationReference World::*source;
    Agent destination;
    const char* status;
  };
  const std::vector<Case> cases = {
      {RelayLinkEnd::trailing, &World::c1, Agent::claude, "Adding a new Claude conversation to the link."},
      {RelayLinkEnd::leading, &World::l1, Agent::codex, "Adding a new Codex conversation to the link."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.status);
    World w;
    auto& model = w.m();
    RelayRecords records;
    records.pairs = {RelayPair("P1", w.c1, w.l1)};
    const Agent endAgent = (w.*c.source).agent;
    records.drafts[pairSideKey("P1", endAgent)] = RelayDraft{"end note", std::string("x"), std::nullopt};
    w.seed(records);
    openDirection(model, records.pairs[0], other(endAgent));
    w.settle();
    EXPECT_FALSE(model.beginNewRelayConversation(c.end, "P9"));
    EXPECT_EQ(model.error(), "The selected link changed. Choose the end to extend again.");

    EXPECT_TRUE(model.beginNewRelayConversation(c.end, "P1"));
    EXPECT_FALSE(model.error());
    EXPECT_EQ(model.status(), c.status);
    EXPECT_FALSE(model.selectedPairID());
    EXPECT_EQ(model.sourceReference(), w.*c.source);
    EXPECT_EQ(model.source(), endAgent);
    EXPECT_EQ(model.destination(), c.destination);
    EXPECT_EQ(model.newConversationAttachment(), (RelayLinkAttachment{"P1", c.end}));
    EXPECT_TRUE(model.kept().replacementSpeakerContext);
    EXPECT_EQ(model.instruction(), "end note");
    EXPECT_FALSE(model.selectedStartMessageID());
    EXPECT_TRUE(model.isLoading());
    w.settle();
    EXPECT_TRUE(model.conversation());
    EXPECT_EQ(model.workspaceSnapshot().primaryTitle,
              c.destination == Agent::claude ? "Start in Claude" : "Start in Codex");
  }
}

TEST(ModelLinks, PendingWorkOnTheRowRefusesANewConversation) {
  World w;
  KelvoModel* model = &w.m();
  RelayRecords records = w.chainOfThree();
  records.pairs.pop_back();
  records.links.clear();
  records.transfers = {transfer("T1", "P1", Agent::claude)};
  w.seed(records);
  openDirection(*model, records.pairs[0], Agent::codex);
  w.settle();
  EXPECT_FALSE(model->beginNewRelayConversation(RelayLinkEnd::trailing, "P1"));
  EXPECT_EQ(model->error(), pendingText);
  EXPECT_EQ(model->selectedPairID(), "P1");

  // A pending start from one of the row's conversations refuses too, except the start named.
  records.transfers.clear();
  records.initialTransfers = {initialTransfer("I1", w.l1)};
  model = &w.restart(RelayState(records));
  openDirection(*model, records.pairs[0], Agent::codex);
  w.settle();
  EXPECT_FALSE(model->beginNewRelayConversation(RelayLinkEnd::trailing, "P1"));
  EXPECT_EQ(model->error(), pendingText);

  // A start saved for the row's new place is checked again when it is copied: the start itself
  // does not count as pending work, another one does, and its source must still be the row's
  // conversation at that end (c1 at the trailing end), not the other end.
  platform::sim::SimDesktop desktop;
  const auto attached = [&](const std::string& id, const ConversationReference& source) {
    RelayInitialTransfer initial = initialTransfer(id, source);
    initial.linkAttachment = RelayLinkAttachment{"P1", RelayLinkEnd::trailing};
    return initial;
  };
  struct Case {
    const char* name;
    std::vector<RelayInitialTransfer> initials;  // the last is opened and copied
    std::optional<std::string> error;
  };
  const std::vector<Case> cases = {
      {"only the start itself", {attached("I2", w.c1)}, std::nullopt},
      {"another start from the row", {initialTransfer("I1", w.l1), attached("I2", w.c1)}, pendingText},
      {"from the other end",
       {attached("I2", w.l1)},
       std::string(RelayError(RelayError::Case::conversationMismatch).what())},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    records.initialTransfers = c.initials;
    model = &w.restart(RelayState(records));
    model->openInitial(c.initials.back());
    w.settle();
    model->setError(std::nullopt);
    EXPECT_EQ(model->copy(desktop.pasteboard()), !c.error);
    EXPECT_EQ(model->error(), c.error);
  }
}

TEST(ModelLinks, AnExistingConversationChosenForTheNewPlaceIsLinkedWithTheNoteTypedMeanwhile) {
  World w;
  auto& model = w.m();
  RelayRecords records;
  records.pairs = {RelayPair("P1", w.c1, w.l1)};
  w.seed(records);
  openDirection(model, records.pairs[0], Agent::claude);
  w.settle();
  ASSERT_TRUE(model.beginNewRelayConversation(RelayLinkEnd::trailing, "P1"));  // c1 speaks to a new Claude
  w.settle();
  const auto c1IDs = KelvoModel::readReference(w.c1, model.codexHistory()).messages;
  model.setInstruction("for the new one");
  model.selectRange(c1IDs[1].id);

  model.chooseEndpoint(w.l2);
  EXPECT_FALSE(model.error());
  ASSERT_EQ(model.relayState().links().size(), 1u);
  EXPECT_EQ(model.relayState().links()[0].conversations, (std::vector<ConversationReference>{w.l1, w.c1, w.l2}));
  ASSERT_TRUE(model.activePair());
  EXPECT_EQ(model.activePair()->claude, w.l2);
  EXPECT_EQ(model.source(), Agent::codex);
  EXPECT_FALSE(model.newConversationAttachment());
  EXPECT_FALSE(model.kept().replacementSpeakerContext);
  const RelayDraft draft = model.relayState().draft(model.activePair()->id, Agent::codex);
  EXPECT_EQ(draft.instruction, "for the new one");
  EXPECT_EQ(draft.startMessageID, c1IDs[1].id);
  EXPECT_EQ(model.instruction(), "for the new one");
}

// The note of the link's end goes with the start of a new conversation there, and in the same
// save it stops being that end's next note: back on the link nothing is sent a second time. A
// retry of the same start leaves a note typed meanwhile alone.
TEST(ModelLinks, TheLinksNoteGoesWithANewConversationsStartOnce) {
  for (const bool linked : {false, true}) {
    SCOPED_TRACE(linked ? "a link of two" : "a pair");
    World w;
    auto& model = w.m();
    RelayRecords records;
    records.pairs = {RelayPair("P1", w.c1, w.l1)};
    if (linked) {
      RelayLink link;
      link.id = "L";
      link.conversations = {w.l1, w.c1};
      link.pairIDs = {"P1"};
      link.sourceNotes[w.c1.id()] = RelayLinkNote{"end note", 3};
      records.links = {link};
    }
    records.drafts["P1:codex"] = RelayDraft{"end note", std::nullopt, std::nullopt};
    w.seed(records);
    openDirection(model, records.pairs[0], Agent::claude);
    w.settle();
    ASSERT_TRUE(model.beginNewRelayConversation(RelayLinkEnd::trailing, "P1"));  // c1 speaks to a new Claude
    w.settle();
    ASSERT_EQ(model.instruction(), "end note");
    platform::sim::SimDesktop desktop;
    ASSERT_TRUE(model.copy(desktop.pasteboard()));
    ASSERT_EQ(model.relayState().pendingInitialTransfers().size(), 1u);
    EXPECT_EQ(model.relayState().pendingInitialTransfers().front().instruction, "end note");
    const RelayState onDisk = readRelayStateFile(w.home.relayFile(), 1 << 20);
    EXPECT_EQ(onDisk.draft("P1", Agent::codex).instruction, "");

    // Back on the link: the note went out, so it is not the next one.
    openDirection(model, records.pairs[0], Agent::codex);
    w.settle();
    EXPECT_EQ(model.instruction(), "");
    EXPECT_TRUE(model.untakenNotes().empty());
  }
}

}}  // namespace
}  // namespace kelvo
