// Transfers set aside: taken back in the destination, or given up. They wait for nothing and block
// nothing; their messages are offered again and their notes come back to the draft; a copy of one
// that shows up later is confirmed once, and no position moves behind a transfer that stands.

#include <gtest/gtest.h>

#include "KelvoCore/Relay/RelayState.h"
#include "support/RelayTestSupport.h"

using namespace kelvo;
using namespace kelvo::relaytest;
using Status = RelayTransfer::Status;

namespace { namespace KELVO_UNITY_ID {

// Pair P of Codex c and Claude k. Three transfers went from Codex to Claude, T1 to T3, each with a
// note, received in k1, k3 and k5 and carried through m2, m4 and m6; Claude's incoming start is
// k1, Codex's checkpoint m6.
RelayRecords threeReceived() {
  RelayRecords r;
  r.pairs.emplace_back("P", codexRef("c"), claudeRef("k"));
  for (int n = 1; n <= 3; ++n) {
    auto t = transfer("T" + std::to_string(n), "P", Agent::codex, Status::received);
    t.instruction = "note " + std::to_string(n);
    t.payload = "note " + std::to_string(n) + "\n\ncodex: m" + std::to_string(2 * n);
    t.sourceThrough = "m" + std::to_string(2 * n);
    t.destinationBefore = "k" + std::to_string(2 * n - 2);
    t.receivedMessageID = "k" + std::to_string(2 * n - 1);
    t.deliveryMode = RelayDeliveryMode::copied;
    t.createdAt = date(10 * n);
    r.transfers.push_back(t);
  }
  r.transfers[0].destinationBefore.reset();
  r.checkpoints["P:codex"] = "m6";
  r.incomingStarts["P:claude"] = "k1";
  return r;
}

const RelayTransfer& byID(const RelayState& state, const std::string& id) {
  for (const auto& t : state.transfers()) {
    if (t.id == id) return t;
  }
  throw std::runtime_error("no transfer " + id);
}

std::optional<std::string> checkpoint(const RelayState& state) {
  const auto found = state.records().checkpoints.find("P:codex");
  if (found == state.records().checkpoints.end()) return std::nullopt;
  return found->second;
}

TEST(RelaySetAside, ItWaitsForNothingAndItsMessagesAndNoteAreOfferedAgain) {
  struct Row {
    const char* name;
    std::vector<std::string> setAside;  // in this order
    std::string draftBefore;
    std::optional<std::string> checkpoint;
    std::string draftAfter;
    std::string noteOfT3 = "note 3";
  } rows[] = {
      {"the last one", {"T3"}, "", "m4", "note 3"},
      {"the last one, with words typed since", {"T3"}, "and run it", "m4", "note 3\n\nand run it"},
      {"the middle one: the newer one stands", {"T2"}, "", "m6", "note 2"},
      {"all of them, oldest first", {"T1", "T2", "T3"}, "typed", std::nullopt, "note 1\n\nnote 2\n\nnote 3\n\ntyped"},
      {"all of them, newest first", {"T3", "T2", "T1"}, "typed", std::nullopt, "note 1\n\nnote 2\n\nnote 3\n\ntyped"},
      {"two, in any order", {"T3", "T2"}, "", "m2", "note 2\n\nnote 3"},
      // Never twice: a draft that already holds the note as a paragraph keeps it once.
      {"the draft holds it already", {"T3"}, "first\n\nnote 3", "m4", "first\n\nnote 3"},
      {"a draft of blanks", {"T3"}, "  \n", "m4", "note 3"},
      {"set aside twice", {"T3", "T3"}, "", "m4", "note 3"},
      // T3 carried again the notes of T1 and T2 (they had come back to the draft): each paragraph
      // comes back once, in order, whatever the order of setting aside.
      {"a note that carried notes that came back",
       {"T1", "T2", "T3"},
       "",
       std::nullopt,
       "note 1\n\nnote 2\n\nmore",
       "note 1\n\nnote 2\n\nmore"},
      {"the same, the newest first",
       {"T3", "T2", "T1"},
       "typed",
       std::nullopt,
       "note 1\n\nnote 2\n\nmore\n\ntyped",
       "note 1\n\nnote 2\n\nmore"},
      {"the same, the newest between",
       {"T2", "T3", "T1"},
       "",
       std::nullopt,
       "note 1\n\nnote 2\n\nmore",
       "note 1\n\nnote 2\n\nmore"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    RelayRecords records = threeReceived();
    records.transfers[2].instruction = row.noteOfT3;
    records.drafts["P:codex"] = RelayDraft{row.draftBefore, std::nullopt, std::nullopt};
    RelayState state = stateWith(records);
    for (const std::string& id : row.setAside) state.setAside(id);
    for (const std::string& id : row.setAside) {
      const RelayTransfer& t = byID(state, id);
      EXPECT_TRUE(t.isSetAside());
      EXPECT_FALSE(t.receivedMessageID);
      EXPECT_TRUE(t.setAsideAt);
    }
    EXPECT_TRUE(state.pendingTransfers().empty());
    EXPECT_EQ(checkpoint(state), row.checkpoint);
    EXPECT_EQ(state.draft("P", Agent::codex).instruction, row.draftAfter);
    // Where Claude's receipts began is left as it is: a receipt taken back still marks its place.
    EXPECT_EQ(state.records().incomingStarts.at("P:claude"), "k1");
    // Both directions can go on: nothing waits.
    const Conversation codex = conversation(
        Agent::codex, "c", {user("m1"), assistant("m2"), user("m3"), assistant("m4"), user("m5"), assistant("m6")});
    const Conversation claude = conversation(Agent::claude, "k", {user("k0")});
    EXPECT_NO_THROW(state.prepare("P", Agent::codex, codex, claude, state.draft("P", Agent::codex).instruction,
                                  std::nullopt, RelayDeliveryMode::copied));
  }
  RelayState state = stateWith(threeReceived());
  EXPECT_RELAY_ERROR(state.setAside("nope"), RelayError::Case::transferNotFound);
}

TEST(RelaySetAside, APendingTransferANoteForTheNextAndALink) {
  // Pending, with a draft marked for the transfer after it: the mark goes, and with it the start
  // chosen for that one.
  RelayRecords records = threeReceived();
  records.transfers[2].status = Status::awaitingReceipt;
  records.transfers[2].receivedMessageID.reset();
  records.transfers[2].retryable = false;
  records.checkpoints["P:codex"] = "m4";
  records.drafts["P:codex"] = RelayDraft{"next one", "m7", true};
  RelayState state = stateWith(records);
  state.setAside("T3");
  EXPECT_EQ(state.draft("P", Agent::codex), (RelayDraft{"note 3\n\nnext one", std::nullopt, std::nullopt}));
  EXPECT_EQ(checkpoint(state), "m4");
  EXPECT_FALSE(byID(state, "T3").retryable);

  // In a link the note is the source conversation's, and its revision rises.
  records = threeReceived();
  RelayLink link;
  link.id = "L";
  link.conversations = {claudeRef("k"), codexRef("c")};
  link.pairIDs = {"P"};
  link.sourceNotes["codex:c"] = RelayLinkNote{"typed", 7};
  records.links.push_back(link);
  state = stateWith(records);
  state.setAside("T3");
  EXPECT_EQ(state.links()[0].sourceNotes.at("codex:c"), (RelayLinkNote{"note 3\n\ntyped", 8}));
  EXPECT_EQ(state.draft("P", Agent::codex).instruction, "note 3\n\ntyped");

  // The first transfer of a new conversation, bound and pending, with a note for the one after.
  records = threeReceived();
  records.transfers.resize(1);
  records.transfers[0].status = Status::awaitingReceipt;
  records.transfers[0].receivedMessageID.reset();
  records.checkpoints.clear();
  records.incomingStarts.clear();
  auto initial = initialTransfer("T1", codexRef("c"));
  initial.boundPairID = "P";
  initial.nextInstruction = "then this";
  initial.nextStartMessageID = "m3";
  records.initialTransfers.push_back(initial);
  state = stateWith(records);
  state.setAside("T1");
  EXPECT_EQ(state.draft("P", Agent::codex).instruction, "note 1\n\nthen this");
  EXPECT_FALSE(state.initialTransfers()[0].nextInstruction);
  EXPECT_FALSE(state.initialTransfers()[0].nextStartMessageID);
}

// T1 carried m1 and m2 and stood; T2, a note alone, went after it and stands. T1 taken back: its
// messages have not arrived, and the next transfer carries them with what came since.
TEST(RelaySetAside, TheMessagesOfOneTakenBackBeforeANoteAloneAreOfferedAgain) {
  RelayRecords r;
  r.pairs.emplace_back("P", codexRef("c"), claudeRef("k"));
  auto first = transfer("T1", "P", Agent::codex, Status::received);
  first.payload = "me: m1\n\ncodex: m2";
  first.carried = {RelayMessageRun{"m1", "m2", std::nullopt}};
  first.sourceThrough = "m2";
  first.receivedMessageID = "k1";
  first.createdAt = date(10);
  auto note = transfer("T2", "P", Agent::codex, Status::received);
  note.instruction = "note 2";
  note.payload = "note 2";
  note.sourceThrough = "m2";
  note.destinationBefore = "k1";
  note.receivedMessageID = "k2";
  note.createdAt = date(20);
  r.transfers = {first, note};
  r.checkpoints["P:codex"] = "m2";
  r.incomingStarts["P:claude"] = "k1";
  RelayState state = stateWith(r);
  state.setAside("T1");
  const Conversation codex =
      conversation(Agent::codex, "c", {user("m1"), assistant("m2"), user("m3"), assistant("m4")});
  std::vector<std::string> offered;
  for (const Message& message : state.preview("P", Agent::codex, codex, std::nullopt)) offered.push_back(message.id.str());
  EXPECT_EQ(offered, (std::vector<std::string>{"m1", "m2", "m3", "m4"}));
  // Stood again, T1 holds them back; a record kept before the runs were still carries its range.
  RelayRecords older = r;
  older.transfers[0].carried.clear();
  RelayState kept = stateWith(older);
  offered.clear();
  for (const Message& message : kept.preview("P", Agent::codex, codex, std::nullopt)) offered.push_back(message.id.str());
  EXPECT_EQ(offered, (std::vector<std::string>{"m3", "m4"}));
}

TEST(RelaySetAside, StoredAsReceivedForOlderReadersAndReadBack) {
  // As read from a file: with the runs its transfers carried.
  RelayState state = decodeRelayState(encodeRelayState(stateWith(threeReceived())), testSources());
  state.setAside("T3");
  const std::string text = encodeRelayState(state);
  const json::Json stored = json::Json::parse(text)["transfers"][2];
  EXPECT_EQ(stored["status"], "received");
  EXPECT_TRUE(stored.contains("setAsideAt"));
  EXPECT_FALSE(stored.contains("receivedMessageID"));
  EXPECT_FALSE(stored.contains("takenBack"));
  const RelayState read = decodeRelayState(text, testSources());
  EXPECT_EQ(read.records(), state.records());

  // Written by the last release: taken back and waiting for its paste again. Its checkpoint went
  // back then; now it is set aside and its note comes back.
  RelayRecords older = threeReceived();
  older.transfers[2].status = Status::awaitingReceipt;
  older.transfers[2].receivedMessageID.reset();
  older.transfers[2].takenBack = true;
  older.checkpoints["P:codex"] = "m4";
  json::Json olderFile = json::Json::parse(encodeRelayState(stateWith(older)));
  olderFile["transfers"][2]["takenBack"] = true;
  const RelayState migrated = decodeRelayState(olderFile.dump(), testSources());
  EXPECT_TRUE(migrated.transfers()[2].isSetAside());
  EXPECT_FALSE(migrated.transfers()[2].takenBack);
  EXPECT_TRUE(migrated.pendingTransfers().empty());
  EXPECT_EQ(migrated.draft("P", Agent::codex).instruction, "note 3");
  EXPECT_EQ(migrated.records().checkpoints.at("P:codex"), "m4");
  EXPECT_EQ(encodeRelayState(migrated).find("takenBack"), std::string::npos);
}

// T2 and T3 set aside; T2' went instead (carrying T2's and T3's messages and notes) and arrived.
// Then the user pastes the old T2 from the clipboard.
TEST(RelaySetAside, ALateCopyOfOneCarriedAgainBringsNothingAndNoPositionMovesBehindWhatStands) {
  RelayState state = stateWith(threeReceived());
  state.setAside("T2");
  state.setAside("T3");
  ASSERT_EQ(checkpoint(state), "m2");
  const Conversation codex = conversation(Agent::codex, "c",
                                          {user("m1"), assistant("m2"), user("m3"), assistant("m4"), user("m5"),
                                           assistant("m6"), user("m7"), assistant("m8")});
  Conversation claude =
      conversation(Agent::claude, "k", {user("k0"), user("k1", byID(state, "T1").payload), assistant("k2")});
  claude.takenBack = {{"k3", 3}, {"k4", 3}, {"k5", 3}};
  const RelayTransfer next = state.prepare("P", Agent::codex, codex, claude, state.draft("P", Agent::codex).instruction,
                                           std::nullopt, RelayDeliveryMode::copied);
  EXPECT_EQ(next.instruction, "note 2\n\nnote 3");
  EXPECT_NE(next.payload.find("text of m3"), std::string::npos);
  state.setDraft("P", Agent::codex, "", std::nullopt, false);
  claude.messages = MessageList(
      {user("k0"), user("k1", byID(state, "T1").payload), assistant("k2"), user("k9", next.payload), assistant("k10")});
  ASSERT_TRUE(state.reconcile(next.id, claude));
  ASSERT_EQ(checkpoint(state), "m8");

  // The old T2 pasted late: the newer transfer, made since it was set aside, carried its messages
  // and its note again and stands, so it brings nothing new and is looked for no more; Codex's
  // position stays at the newer transfer's end, and the draft as it is.
  state.setDraft("P", Agent::codex, "typed since", std::nullopt, false);
  claude.messages = MessageList({user("k0"), user("k1", byID(state, "T1").payload), assistant("k2"),
                                 user("k9", next.payload), assistant("k10"), user("k11", byID(state, "T2").payload)});
  const RelayRecords before = state.records();
  EXPECT_FALSE(state.reconcile("T2", claude));
  EXPECT_EQ(state.records(), before);
  EXPECT_EQ(checkpoint(state), "m8");
  EXPECT_EQ(state.draft("P", Agent::codex).instruction, "typed since");
  // T3 is not found in the newer transfer's receipt, which holds its text too.
  EXPECT_FALSE(state.reconcile("T3", claude));
  EXPECT_TRUE(byID(state, "T3").isSetAside());
  // Nor is it counted on the card: the newer one carried it again.
  EXPECT_TRUE(state.setAsideSummary("P", Agent::codex).empty());
}

TEST(RelaySetAside, ALateCopyTakesItsNoteBackOnlyAsItCameBack) {
  const Conversation claudeWith = conversation(
      Agent::claude, "k",
      {user("k0"), user("k1"), assistant("k2"), user("k3"), assistant("k4"), user("k7", "note 3\n\ncodex: m6")});
  struct Row {
    const char* name;
    std::string draft;  // after T3 was set aside
    std::string after;
  } rows[] = {
      {"as it came back", "note 3", ""},
      {"with words typed after it", "note 3\n\nand more", "and more"},
      {"edited by the user", "note 3, but faster", "note 3, but faster"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    RelayState state = stateWith(threeReceived());
    state.setAside("T3");
    state.setDraft("P", Agent::codex, row.draft, std::nullopt, false);
    EXPECT_TRUE(state.reconcile("T3", claudeWith));
    EXPECT_EQ(state.draft("P", Agent::codex).instruction, row.after);
    EXPECT_EQ(checkpoint(state), "m6");
  }
}

// A copy of one set aside, pasted before the receipt check has seen it, is Kelvo's text all the
// same: the way back leaves it out, and the words typed around it go.
TEST(RelaySetAside, ALateCopyNotConfirmedYetNeverGoesBack) {
  RelayState state = stateWith(threeReceived());
  state.setAside("T3");
  const std::string t3 = byID(state, "T3").payload;
  Conversation claude = conversation(
      Agent::claude, "k",
      {user("k0"), user("k1", byID(state, "T1").payload), assistant("k2"), user("k3", byID(state, "T2").payload),
       assistant("k4"), user("k7", t3), assistant("k8"), user("k9", "Look at this:\n" + t3), assistant("k10")});
  claude.takenBack = {{"k5", 5}, {"k6", 5}};
  const MessageList back = state.preview("P", Agent::claude, claude, std::nullopt);
  EXPECT_EQ(ids(back), (std::vector<std::string>{"k2", "k4", "k8", "k9", "k10"}));
  EXPECT_EQ(back[3].text, "Look at this:");
}

// A late copy while a newer transfer of the direction waits for its paste: the copy is what the
// tool shows, so it is confirmed; the newer one, made since and carrying the same messages again,
// is set aside, with its note back in the draft less the note that has now arrived. One Kelvo
// delivers itself stays as it is (it may have reached the tool already).
TEST(RelaySetAside, ALateCopyWhileANewerTransferWaitsForItsPaste) {
  for (const RelayDeliveryMode mode : {RelayDeliveryMode::copied, RelayDeliveryMode::submitted}) {
    SCOPED_TRACE(std::string(rawValue(mode)));
    RelayState state = stateWith(threeReceived());
    state.setAside("T3");
    const Conversation codex = conversation(
        Agent::codex, "c",
        {user("m1"), assistant("m2"), user("m3"), assistant("m4"), user("m5"), assistant("m6"), user("m7")});
    Conversation claude =
        conversation(Agent::claude, "k", {user("k0"), user("k1"), assistant("k2"), user("k3"), assistant("k4")});
    claude.takenBack = {{"k5", 5}};
    const RelayTransfer next = state.prepare("P", Agent::codex, codex, claude, "note 3\n\nmore", std::nullopt, mode);
    state.setDraft("P", Agent::codex, "", std::nullopt, false);
    claude.messages = MessageList(
        {user("k0"), user("k1"), assistant("k2"), user("k3"), assistant("k4"), user("k8", byID(state, "T3").payload)});
    EXPECT_TRUE(state.reconcile("T3", claude));
    EXPECT_EQ(byID(state, "T3").receivedMessageID, "k8");
    EXPECT_EQ(checkpoint(state), "m6");
    if (mode == RelayDeliveryMode::copied) {
      EXPECT_TRUE(byID(state, next.id).isSetAside());
      EXPECT_TRUE(state.pendingTransfers().empty());
      EXPECT_EQ(state.draft("P", Agent::codex).instruction, "more");
      // Never pasted, and not taken back: the card says so.
      EXPECT_EQ(byID(state, next.id).overtakenBy, "T3");
      const RelayState::SetAsideSummary summary = state.setAsideSummary("P", Agent::codex);
      EXPECT_EQ(summary.overtaken, 1u);
      EXPECT_EQ(summary.takenBack, 0u);
      const RelayState read = decodeRelayState(encodeRelayState(state), testSources());
      EXPECT_EQ(byID(read, next.id).overtakenBy, "T3");
    } else {
      EXPECT_TRUE(byID(state, next.id).isPending());
      EXPECT_EQ(state.draft("P", Agent::codex).instruction, "");
    }
  }
}


// T3 set aside: its note "Check the lexer first." came back, and the user edited it in the draft
// before the next transfer went; then T3's old copy is pasted: it stands, the newer transfer
// (waiting for its paste) is set aside, and of its note only the words the user added come back:
// what arrived with T3 is never offered again, and nothing the user typed is lost.
TEST(RelaySetAside, ANoteThatCameBackIsTheSameNoteAfterTheUserEditedIt) {
  struct Row {
    const char* name;
    std::string edited;  // the draft as the next transfer took it
    std::string back;    // the draft once T3 stands and the next one is set aside
  } rows[] = {
      {"words added on its line", "Check the lexer first. Then the parser.", "Then the parser."},
      {"words added on the next line", "Check the lexer first.\nThen the parser.", "Then the parser."},
      {"a paragraph added", "Check the lexer first.\n\nThen the parser.", "Then the parser."},
      {"words typed before it", "Before anything: Check the lexer first.", "Before anything:"},
      {"a part deleted", "Check the lexer", ""},
      {"the note typed anew", "Check the lexer first.", ""},
      {"another note in its place", "Run the tests.", "Run the tests."},
      {"beside a note of like words", "Check the parser first.\n\nCheck the lexer first. Then the parser.",
       "Check the parser first.\n\nThen the parser."},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    RelayRecords records = threeReceived();
    records.transfers[2].instruction = "Check the lexer first.";
    records.transfers[2].payload = "Check the lexer first.\n\ncodex: m6";
    RelayState state = stateWith(records);
    state.setAside("T3");
    ASSERT_EQ(state.draft("P", Agent::codex).instruction, "Check the lexer first.");
    state.setDraft("P", Agent::codex, row.edited, std::nullopt, false);
    const Conversation codex = conversation(
        Agent::codex, "c",
        {user("m1"), assistant("m2"), user("m3"), assistant("m4"), user("m5"), assistant("m6"), user("m7")});
    Conversation claude =
        conversation(Agent::claude, "k", {user("k0"), user("k1"), assistant("k2"), user("k3"), assistant("k4")});
    claude.takenBack = {{"k5", 5}};
    const RelayTransfer next =
        state.prepare("P", Agent::codex, codex, claude, row.edited, std::nullopt, RelayDeliveryMode::copied);
    state.setDraft("P", Agent::codex, "", std::nullopt, false);
    claude.messages = MessageList(
        {user("k0"), user("k1"), assistant("k2"), user("k3"), assistant("k4"), user("k8", byID(state, "T3").payload)});
    EXPECT_TRUE(state.reconcile("T3", claude));
    EXPECT_TRUE(byID(state, "T3").isReceived());
    EXPECT_TRUE(byID(state, next.id).isSetAside());
    EXPECT_EQ(state.draft("P", Agent::codex).instruction, row.back);

    // Read back from the relay file, the records tell the same. (Reading works out the runs of
    // transfers made without one, as these were, so what one reading gives must hold through the next.)
    const RelayState read = decodeRelayState(encodeRelayState(state), testSources());
    EXPECT_EQ(byID(read, "T3").returnedNote, byID(state, "T3").returnedNote);
    EXPECT_EQ(byID(read, next.id).carriedNotesOf, byID(state, next.id).carriedNotesOf);
    EXPECT_EQ(byID(read, next.id).noteBack, byID(state, next.id).noteBack);
    EXPECT_EQ(read.draft("P", Agent::codex).instruction, row.back);
    const RelayState again = decodeRelayState(encodeRelayState(read), testSources());
    EXPECT_EQ(again.records(), read.records());
  }
}

}}  // namespace
