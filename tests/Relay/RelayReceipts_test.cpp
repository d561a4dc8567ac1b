// Recognising a delivered transfer, and what a receipt moves on.

#include <gtest/gtest.h>

#include "KelvoCore/Relay/RelayState.h"
#include "support/RelayTestSupport.h"

using namespace kelvo;
using namespace kelvo::relaytest;
using Case = RelayError::Case;
using Status = RelayTransfer::Status;

namespace { namespace KELVO_UNITY_ID {

// Builds two line feeds, an opening tag, the payload on lines of its own, a closing tag that
// carries an id too, and one last line feed. The ids are separate arguments so that a row can make
// tags that do not belong together, as 0a9f with 0a9e.
std::string wrapped(const std::string& openID, const std::string& payload, const std::string& closeID) {
  return "\n\n<pasted_content id=\"" + openID + "\">\n" + payload + "\n</pasted_content id=\"" + closeID + "\">\n";
}

// As a paste queued while the tool works: without the line feeds around the wrapper.
std::string queued(const std::string& id, const std::string& payload) {
  // The idle form has two line feeds in front and one behind, three in all. Starting at 2 and
  // taking size - 3 characters drops exactly those: of 60 characters it keeps positions 2 to 58,
  // from the opening tag's first bracket to the closing tag's last. A change to what wrapped()
  // puts around the tags must be followed here.
  const std::string idle = wrapped(id, payload, id);
  return idle.substr(2, idle.size() - 3);
}

// Pair P of Codex c and Claude k; T goes from Codex to Claude after Claude's message k2.
RelayRecords sentRecords() {
  RelayRecords r;
  r.pairs.emplace_back("P", codexRef("c"), claudeRef("k"));
  auto t = transfer("T", "P", Agent::codex);
  // Several messages of delivered() hold this same text, so a receipt has to be chosen by author
  // and position as well. The instruction "Review" is not part of the payload here; the draft and
  // note tests compare with it separately.
  t.payload = "codex: done";
  t.instruction = "Review";
  t.sourceThrough = "m5";
  t.destinationBefore = "k2";
  // Starts as true so that the change to false on receipt can be seen.
  t.retryable = true;
  r.transfers.push_back(t);
  return r;
}

// Session k is the Claude side of pair P, so a reading made here passes the check of the
// conversation. Tests of a mismatch call conversation() themselves with another agent or id.
Conversation claudeSide(std::vector<Message> messages, bool busy = false, bool branches = false) {
  return conversation(Agent::claude, "k", std::move(messages), busy, branches);
}

// With the search starting after k2, k5 is the receipt. k4 begins with the payload but goes on in
// the same line, and a one-line payload among other words does not count. k6 repeats k5, so a
// search that kept the last match would answer k6.
Conversation delivered() {
  return claudeSide({user("k1", "codex: done"), assistant("k2"), assistant("k3", "codex: done"),
                     user("k4", "codex: done and more"), user("k5", "codex: done"), user("k6", "codex: done")});
}

// The destination decides how much a text may differ from the payload. For Codex, line ends are
// folded and canonically equivalent characters are equal, and nothing may stand around the
// payload. Claude's rows also allow a closing line end, the wrapper, and words around a payload of
// several lines. Loosening a rule for one agent must leave the other's rows as they are.
TEST(RelayReceipts, MatchesReceipt) {
  const std::string payload = "Review\n\ncodex: café";
  // An e followed by the bytes CC 81, which are U+0301 in UTF-8, is the decomposed spelling of é.
  // The two strings differ in bytes and in length, so a plain byte comparison would refuse the
  // rows that use this one.
  const std::string decomposed = "Review\n\ncodex: cafe\xCC\x81";
  struct Row {
    const char* name;
    std::string text;
    Agent destination;
    bool expected;
  } rows[] = {
      {"same text", payload, Agent::codex, true},
      {"CR LF pairs", "Review\r\n\r\ncodex: café", Agent::codex, true},
      {"canonically equivalent", decomposed, Agent::claude, true},
      {"trailing space", payload + " ", Agent::codex, false},
      {"only a part", "codex: café", Agent::claude, false},
      {"longer", payload + "\n", Agent::codex, false},
      {"a closing line end the editor drops", payload + "\n", Agent::claude, true},
      {"wrapped for Claude", wrapped("0a9f", payload, "0a9f"), Agent::claude, true},
      {"wrapped with CR LF",
       "\r\n\r\n<pasted_content id=\"0a9f\">\r\nReview\r\n\r\ncodex: café\r\n</pasted_content id=\"0a9f\">\r\n",
       Agent::claude, true},
      {"wrapped, equivalent payload", wrapped("beef", decomposed, "beef"), Agent::claude, true},
      {"wrapped for Codex", wrapped("0a9f", payload, "0a9f"), Agent::codex, false},
      // No wrapper of the editor's: the tags read as words typed around the payload, which has
      // more than one line and stands whole among them. A one-line payload would not (below).
      {"upper-case id", wrapped("0A9F", payload, "0A9F"), Agent::claude, true},
      {"three digits", wrapped("0a9", payload, "0a9"), Agent::claude, true},
      {"five digits", wrapped("0a9f1", payload, "0a9f1"), Agent::claude, true},
      {"different ids", wrapped("0a9f", payload, "0a9e"), Agent::claude, true},
      {"a blank typed after the wrapper", wrapped("0a9f", payload, "0a9f") + " ", Agent::claude, true},
      {"another payload inside", wrapped("0a9f", payload + "!", "0a9f"), Agent::claude, false},
      {"cut short", "\n\n<pasted_content id=\"0a", Agent::claude, false},
      {"queued, no line feeds around it", queued("0a9f", payload), Agent::claude, true},
      {"typed text around it", "See:" + wrapped("0a9f", payload, "0a9f") + "\nthanks", Agent::claude, true},
      {"typed text around it, for Codex", "See:" + wrapped("0a9f", payload, "0a9f") + "\nthanks", Agent::codex, false},
  };
  for (const auto& row : rows) {
    EXPECT_EQ(RelayState::matchesReceipt(row.text, payload, row.destination), row.expected) << row.name;
  }
  EXPECT_TRUE(RelayState::matchesReceipt("a\nb", "a\r\nb", Agent::codex)) << "the payload is folded too";
  // Neither id has the form of the wrapper's, so the tags count as typed words. The rows above
  // with the same ids still match because their payload has several lines; with one line the
  // answer turns to false.
  for (const char* id : {"0A9F", "0a9"}) {
    EXPECT_FALSE(RelayState::matchesReceipt(wrapped(id, "codex: café", id), "codex: café", Agent::claude)) << id;
  }
  // The Kelvin sign decomposes to the letter K: an ASCII text can equal a payload that is not.
  const std::string kelvin = "\u212A is the unit, \u212A again";
  // Both directions are asked, because a shortcut for ASCII text has to look at both sides before
  // it trusts bytes or lengths: U+212A takes three bytes in UTF-8 and K takes one. The third call
  // needs the wrapper taken off first and the equivalence applied to what was inside.
  EXPECT_TRUE(RelayState::matchesReceipt("K is the unit, K again", kelvin, Agent::codex));
  EXPECT_TRUE(RelayState::matchesReceipt(kelvin, "K is the unit, K again", Agent::codex));
  EXPECT_TRUE(RelayState::matchesReceipt(wrapped("0a9f", "K is the unit, K again", "0a9f"), kelvin, Agent::claude));
}

TEST(RelayReceipts, ReconcileChecksInOrder) {
  auto records = sentRecords();
  records.transfers.push_back(transfer("ORPHAN", "NONE", Agent::codex));
  auto state = stateWith(records);
  // The encoded text stands for all the records. Comparing it again after the calls shows that
  // neither a refusal nor a search without a result has changed them.
  const auto before = encodeRelayState(state);
  EXPECT_RELAY_ERROR(state.reconcile("none", delivered()), Case::transferNotFound);
  EXPECT_RELAY_ERROR(state.reconcile("ORPHAN", delivered()), Case::pairNotFound);
  // The reading is of the source's side, and the next one has the right agent with another id.
  // Both are empty, so k2 is missing from them as well: getting conversationMismatch shows that
  // the identity is checked before the checkpoint.
  EXPECT_RELAY_ERROR(state.reconcile("T", conversation(Agent::codex, "c", {})), Case::conversationMismatch);
  EXPECT_RELAY_ERROR(state.reconcile("T", conversation(Agent::claude, "other", {})), Case::conversationMismatch);
  // These are the messages that give a receipt further down, with only the branches flag added, so
  // the refusal comes from the flag alone.
  EXPECT_RELAY_ERROR(state.reconcile("T", claudeSide(delivered().messages.toVector(), false, true)),
                     Case::ambiguousBranches);
  // k5 carries the payload, but without k2 nothing tells whether it came before or after the
  // transfer was made. The result is therefore an error and not a receipt.
  EXPECT_RELAY_ERROR(state.reconcile("T", claudeSide({user("k5", "codex: done")})), Case::missingCheckpoint);
  EXPECT_RELAY_ERROR(state.reconcile("T", claudeSide({})), Case::missingCheckpoint);
  EXPECT_EQ(encodeRelayState(state), before);
  // k2 is there and no user message with the payload follows it. That is a plain false, not an
  // error, so the same transfer can be asked about again with a later reading.
  EXPECT_FALSE(state.reconcile("T", claudeSide({user("k2"), assistant("k3", "codex: done")})));
  EXPECT_EQ(encodeRelayState(state), before) << "not there yet: nothing changes";

  // hasArrived answers as reconcile would, and never changes anything.
  const RelayState& looked = state;
  EXPECT_RELAY_ERROR(looked.hasArrived("none", delivered()), Case::transferNotFound);
  EXPECT_RELAY_ERROR(looked.hasArrived("T", claudeSide({})), Case::missingCheckpoint);
  EXPECT_FALSE(looked.hasArrived("T", claudeSide({user("k2"), assistant("k3", "codex: done")})));
  EXPECT_TRUE(looked.hasArrived("T", delivered()));
  EXPECT_EQ(encodeRelayState(state), before);
  ASSERT_TRUE(state.reconcile("T", delivered()));
  EXPECT_TRUE(looked.hasArrived("T", claudeSide({}, false, true))) << "received before";
}

TEST(RelayReceipts, ReceiptMarksTheFirstUserOccurrenceAfterDestinationBefore) {
  auto records = sentRecords();
  records.pairs.edit(0).archivedAt = date(9);  // archived pairs are still reconciled
  auto state = stateWith(records);
  // The destination is still replying in this reading, and the receipt is recorded all the same.
  ASSERT_TRUE(state.reconcile("T", claudeSide(delivered().messages.toVector(), /*busy=*/true)));
  const auto& t = state.transfers()[0];
  EXPECT_EQ(t.status, Status::received);
  EXPECT_EQ(t.receivedMessageID, "k5") << "k1 lies before destinationBefore, k3 is the assistant's";
  // The member is optional, so this asks for a stored false, which an absent value would not
  // satisfy.
  EXPECT_EQ(t.retryable, false);
  EXPECT_EQ(state.records().checkpoints, (std::map<std::string, std::string>{{"P:codex", "m5"}}));
  // The way back starts where Claude stood when the transfer was made: its reply k3, written
  // before the paste landed, goes back too.
  EXPECT_EQ(state.records().incomingStarts, (std::map<std::string, std::string>{{"P:claude", "k3"}}));

  // Once received: true, and nothing changes, even for a branching reading without k2.
  const auto after = encodeRelayState(state);
  EXPECT_TRUE(state.reconcile("T", claudeSide({}, false, true)));
  EXPECT_EQ(encodeRelayState(state), after);
  // A destination that is not the pair's side is still refused.
  EXPECT_RELAY_ERROR(state.reconcile("T", conversation(Agent::claude, "x", {})), Case::conversationMismatch);

  // Without destinationBefore the whole transcript is searched.
  records = sentRecords();
  records.transfers[0].destinationBefore.reset();
  // A new state is needed, because the one above has its transfer received and would answer
  // without a search. k1, passed over while the search began after k2, is now the first match.
  state = stateWith(records);
  EXPECT_TRUE(state.reconcile("T", delivered()));
  EXPECT_EQ(state.transfers()[0].receivedMessageID, "k1");
}

TEST(RelayReceipts, CheckpointsAndIncomingStarts) {
  struct Row {
    const char* name;
    std::optional<std::string> sourceThrough;
    std::map<std::string, std::string> checkpoints;
    std::map<std::string, std::string> incomingStarts;
    std::map<std::string, std::string> expectedCheckpoints;
    std::map<std::string, std::string> expectedIncoming;
  } rows[] = {
      {"first receipt into a fresh side", "m5", {}, {}, {{"P:codex", "m5"}}, {{"P:claude", "k3"}}},
      {"no sourceThrough leaves the checkpoint",
       std::nullopt,
       {{"P:codex", "m1"}},
       {},
       {{"P:codex", "m1"}},
       {{"P:claude", "k3"}}},
      {"the incoming start is never moved", "m5", {}, {{"P:claude", "k0"}}, {{"P:codex", "m5"}}, {{"P:claude", "k0"}}},
      {"a side with a checkpoint gets no incoming start",
       "m5",
       {{"P:claude", "k1"}},
       {},
       {{"P:codex", "m5"}, {"P:claude", "k1"}},
       {}},
  };
  // A receipt can write two entries: the source's checkpoint under P:codex, taken from
  // sourceThrough, and the destination's start under P:claude, here k3, the message after
  // destinationBefore k2. The start is added where that side has neither a start nor a checkpoint,
  // so a position already settled stays where it was.
  for (const auto& row : rows) {
    auto records = sentRecords();
    records.transfers[0].sourceThrough = row.sourceThrough;
    records.checkpoints = row.checkpoints;
    records.incomingStarts = row.incomingStarts;
    auto state = stateWith(records);
    ASSERT_TRUE(state.reconcile("T", delivered())) << row.name;
    EXPECT_EQ(state.records().checkpoints, row.expectedCheckpoints) << row.name;
    EXPECT_EQ(state.records().incomingStarts, row.expectedIncoming) << row.name;
  }
}

// A start carried Codex's note alone into a new Claude Code conversation (the thread was emptied
// before it was copied). Codex then wrote c1 and c2, and a transfer from Claude Code landed there
// after them: the way back began with the start, at Codex's start, not where the transfer landed.
TEST(RelayReceipts, ALinkBegunByANoteAloneGoesOnFromTheSideItCameFrom) {
  // The note went as a start of a new conversation, or as a transfer of a pair (the thread emptied
  // before it was copied): either way Codex's side began with it.
  for (const bool asStart : {true, false}) {
    SCOPED_TRACE(asStart ? "a start" : "a transfer");
    RelayRecords records;
    records.pairs.emplace_back("P", codexRef("c"), claudeRef("k"));
    // The initial transfer and the received transfer share the id S, and the first is bound to P.
    // In the other round only the transfer exists, so the outcome must not depend on finding the
    // initial one.
    if (asStart) {
      RelayInitialTransfer start = initialTransfer("S", codexRef("c"));
      start.payload = start.instruction = "Review";
      start.boundPairID = "P";
      records.initialTransfers.push_back(start);
    }
    RelayTransfer begun = transfer("S", "P", Agent::codex, Status::received);
    begun.payload = begun.instruction = "Review";
    begun.receivedMessageID = "k1";
    records.transfers.push_back(begun);
    records.incomingStarts["P:claude"] = "k1";
    RelayTransfer back = transfer("T", "P", Agent::claude);
    back.payload = "claude: checked";
    back.sourceThrough = "k2";
    // The usual rule would start Codex's side at c3, the message after c2, and c1 and c2 would
    // never go back. The checks below want no P:codex entry and a preview of c1, c2 and c4; c3 is
    // left out because it is the arrived transfer itself.
    back.destinationBefore = "c2";
    records.transfers.push_back(back);
    RelayState state = stateWith(records);
    const Conversation codex = conversation(
        Agent::codex, "c", {user("c1", "Fix the parser"), assistant("c2"), user("c3", "claude: checked"), assistant("c4")});
    ASSERT_TRUE(state.reconcile("T", codex));
    EXPECT_EQ(state.records().incomingStarts.count("P:codex"), 0u);
    EXPECT_EQ(ids(state.preview("P", Agent::codex, codex, std::nullopt)), (std::vector<std::string>{"c1", "c2", "c4"}));
  }
}

// A note is used up when the carried revision equals its own and its text is the instruction or
// empty; it is then emptied and its revision goes from 3 to 4. A carried 2 against 3, or the text
// "Other", leaves it alone. The draft is judged on its own: with carried 1 the note stays, while a
// draft of " Review\n" is still emptied, as white space around it does not count.
TEST(RelayReceipts, NotesAndDraftsMoveOnReceipt) {
  const RelayDraft empty{};
  struct Row {
    const char* name;
    std::optional<std::int64_t> carried;
    RelayLinkNote note;
    std::optional<RelayDraft> draft;
    std::optional<std::string> start;
    RelayLinkNote expectedNote;
    std::optional<RelayDraft> expectedDraft;
  } rows[] = {
      {"carried note consumed, empty draft made", 3, {"Review", 3}, std::nullopt, std::nullopt, {"", 4}, empty},
      {"emptied note consumed", 3, {"", 3}, std::nullopt, std::nullopt, {"", 4}, empty},
      {"older revision: note kept", 2, {"Review", 3}, std::nullopt, std::nullopt, {"Review", 3}, std::nullopt},
      {"no revision carried: note kept",
       std::nullopt,
       {"Review", 3},
       std::nullopt,
       std::nullopt,
       {"Review", 3},
       std::nullopt},
      {"note with other text kept", 3, {"Other", 3}, std::nullopt, std::nullopt, {"Other", 3}, std::nullopt},
      {"no draft made when the transfer had a start", 3, {"Review", 3}, std::nullopt, "m2", {"", 4}, std::nullopt},
      {"draft for the next transfer keeps its text, loses the mark",
       3,
       {"Review", 3},
       RelayDraft{"Next", std::nullopt, true},
       std::nullopt,
       {"", 4},
       RelayDraft{"Next", std::nullopt, std::nullopt}},
      {"draft with the same start emptied by the note",
       3,
       {"Review", 3},
       RelayDraft{"Typed", "m2", std::nullopt},
       "m2",
       {"", 4},
       empty},
      {"draft with another start survives",
       3,
       {"Review", 3},
       RelayDraft{"Typed", "m3", std::nullopt},
       "m2",
       {"", 4},
       RelayDraft{"Typed", "m3", std::nullopt}},
      {"unlinked-style draft equal to what was sent is emptied",
       1,
       {"Other", 3},
       RelayDraft{" Review\n", std::nullopt, std::nullopt},
       std::nullopt,
       {"Other", 3},
       empty},
      {"draft with another text survives",
       1,
       {"Other", 3},
       RelayDraft{"Different", std::nullopt, std::nullopt},
       std::nullopt,
       {"Other", 3},
       RelayDraft{"Different", std::nullopt, std::nullopt}},
  };
  for (const auto& row : rows) {
    auto records = sentRecords();
    records.transfers[0].sourceNoteRevision = row.carried;
    records.transfers[0].startMessageID = row.start;
    if (row.draft) records.drafts["P:codex"] = *row.draft;
    RelayLink link;
    link.id = "L";
    link.conversations = {claudeRef("k"), codexRef("c")};
    link.pairIDs = {"P"};
    // Notes are kept by conversation, agent and session id, while drafts are kept by pair and
    // agent. The same Codex side is therefore "codex:c" here and "P:codex" there.
    link.sourceNotes["codex:c"] = row.note;
    records.links.push_back(link);
    auto state = stateWith(records);
    ASSERT_TRUE(state.reconcile("T", delivered())) << row.name;
    EXPECT_EQ(state.links()[0].sourceNotes.at("codex:c"), row.expectedNote) << row.name;
    const auto& drafts = state.records().drafts;
    // A draft that is missing and one that is empty are different results: the first becomes
    // nullopt, the second the value of `empty`. Using operator[] would create the entry and hide
    // the difference.
    const auto it = drafts.find("P:codex");
    EXPECT_EQ(it == drafts.end() ? std::nullopt : std::optional<RelayDraft>(it->second), row.expectedDraft) << row.name;
  }
}

TEST(RelayReceipts, InitialNextDraftBecomesTheSourceDraft) {
  auto records = sentRecords();
  // It has the same id as the transfer and is bound to the same pair, which is how the receipt of
  // T finds the next instruction waiting in it.
  auto initial = initialTransfer("T", codexRef("c"));
  initial.boundPairID = "P";
  initial.nextInstruction = "X";
  initial.nextStartMessageID = "m";
  records.initialTransfers.push_back(initial);
  // This draft equals what T sent and would by itself be emptied. The waiting "X" with its start
  // "m" takes its place instead.
  records.drafts["P:codex"] = RelayDraft{"Review", std::nullopt, std::nullopt};
  RelayLink link;
  link.id = "L";
  link.conversations = {claudeRef("k"), codexRef("c")};
  link.pairIDs = {"P"};
  link.sourceNotes["codex:c"] = RelayLinkNote{"X", 0};
  records.links.push_back(link);
  records.transfers[0].sourceNoteRevision = 0;
  auto state = stateWith(records);
  ASSERT_TRUE(state.reconcile("T", delivered()));
  EXPECT_EQ(state.draft("P", Agent::codex).startMessageID, "m");
  EXPECT_EQ(state.records().drafts.at("P:codex"), (RelayDraft{"X", "m", std::nullopt}));
  EXPECT_EQ(state.links()[0].sourceNotes.at("codex:c"), (RelayLinkNote{"X", 0}))
      << "a pending next instruction keeps the note";
  // The next instruction is moved, not copied. Left here, it would still count as pending after it
  // had become the draft.
  EXPECT_FALSE(state.initialTransfers()[0].nextInstruction);
  EXPECT_FALSE(state.initialTransfers()[0].nextStartMessageID);
}

}}  // namespace
