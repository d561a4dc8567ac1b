// Which messages the next transfer carries, and the pending-record lists.

#include <gtest/gtest.h>

#include "KelvoCore/Relay/RelayState.h"
#include "support/RelayTestSupport.h"

using namespace kelvo;
using namespace kelvo::relaytest;
using Case = RelayError::Case;
using Status = RelayTransfer::Status;

namespace { namespace KELVO_UNITY_ID {

// Pair P joins Codex c and Claude k; the Codex transcript holds m1..m5.
RelayRecords pairRecords() {
  // Both pairs share Codex c. Q is there so that tests can show that its checkpoints and quotes do
  // not affect P.
  RelayRecords r;
  r.pairs.emplace_back("P", codexRef("c"), claudeRef("k"));
  r.pairs.emplace_back("Q", codexRef("c"), claudeRef("k2"));
  return r;
}

// User and assistant messages alternate, so m2 and m4 are the assistant's. Tests expect parts of
// this list, in this order.
Conversation codexSource(bool busy = false, bool branches = false) {
  return conversation(Agent::codex, "c", {user("m1"), assistant("m2"), user("m3"), assistant("m4"), user("m5")}, busy,
                      branches);
}

// The source is the sender, while receivedMessageID names a message in the other side's
// transcript. With Agent::claude it therefore points into the Codex conversation.
RelayTransfer receivedInto(const std::string& id, const std::string& pairID, Agent source,
                           const std::string& receivedMessageID, const std::string& instruction) {
  auto t = transfer(id, pairID, source, Status::received);
  t.receivedMessageID = receivedMessageID;
  t.instruction = instruction;
  return t;
}

// An explicit start wins over the checkpoint, the checkpoint over the incoming start, and with
// none of them the range begins at the first message. The checkpoint was already sent and is
// excluded: m2 yields m3 onwards. The two starts are included: m3 yields m3 onwards. Keys combine
// the pair and the side, as in "P:codex".
TEST(RelayPreview, StartRules) {
  struct Row {
    const char* name;
    std::map<std::string, std::string> checkpoints;
    std::map<std::string, std::string> incomingStarts;
    std::optional<std::string> start;
    std::vector<std::string> expected;
    std::optional<Case> error;
  } rows[] = {
      {"nothing recorded: from the first message", {}, {}, {}, {"m1", "m2", "m3", "m4", "m5"}, {}},
      {"after the checkpoint", {{"P:codex", "m2"}}, {}, {}, {"m3", "m4", "m5"}, {}},
      {"checkpoint on the last message", {{"P:codex", "m5"}}, {}, {}, {}, {}},
      {"checkpoint of the other side is ignored", {{"P:claude", "m2"}}, {}, {}, {"m1", "m2", "m3", "m4", "m5"}, {}},
      {"checkpoint of another pair is ignored", {{"Q:codex", "m4"}}, {}, {}, {"m1", "m2", "m3", "m4", "m5"}, {}},
      {"incoming start is carried", {}, {{"P:codex", "m3"}}, {}, {"m3", "m4", "m5"}, {}},
      {"checkpoint wins over incoming start", {{"P:codex", "m3"}}, {{"P:codex", "m1"}}, {}, {"m4", "m5"}, {}},
      {"explicit start is carried", {}, {}, "m4", {"m4", "m5"}, {}},
      {"explicit start before the checkpoint overlaps", {{"P:codex", "m4"}}, {}, "m2", {"m2", "m3", "m4", "m5"}, {}},
      {"explicit start missing", {}, {}, "zz", {}, Case::missingCheckpoint},
      {"checkpoint missing, even with an incoming start",
       {{"P:codex", "zz"}},
       {{"P:codex", "m1"}},
       {},
       {},
       Case::missingCheckpoint},
      {"incoming start missing", {}, {{"P:codex", "zz"}}, {}, {}, Case::missingCheckpoint},
  };
  for (const auto& row : rows) {
    auto records = pairRecords();
    records.checkpoints = row.checkpoints;
    records.incomingStarts = row.incomingStarts;
    const auto state = stateWith(records);
    // An id that is not in the transcript is an error. Falling back to the next rule would
    // silently resend or skip messages.
    if (row.error) {
      EXPECT_RELAY_ERROR(state.preview("P", Agent::codex, codexSource(), row.start), *row.error) << row.name;
    } else {
      EXPECT_EQ(ids(state.preview("P", Agent::codex, codexSource(), row.start)), row.expected) << row.name;
      // preview and selectMessages must agree, or users would be shown something other than what
      // is selected.
      EXPECT_EQ(ids(state.selectMessages("P", Agent::codex, codexSource(), row.start)), row.expected) << row.name;
    }
  }
}

TEST(RelayPreview, ChecksInOrder) {
  // The conversation is busy and branching and the start is unknown, yet the missing pair is
  // reported, so the lookup comes before everything else.
  const auto empty = emptyState();
  EXPECT_RELAY_ERROR(empty.preview("P", Agent::codex, codexSource(true, true), "zz"), Case::pairNotFound);
  auto records = pairRecords();
  records.pairs.edit(0).archivedAt = date(3);  // archived pairs are previewed like active ones
  const auto state = stateWith(records);
  struct Row {
    const char* name;
    Agent source;
    Conversation conversation;
    Case expected;
  } rows[] = {
      {"Claude conversation as the Codex side", Agent::codex, conversation(Agent::claude, "c", {user("m1")}, true),
       Case::conversationMismatch},
      {"another Codex session", Agent::codex, conversation(Agent::codex, "other", {}, true),
       Case::conversationMismatch},
      {"busy before branches", Agent::codex, codexSource(true, true), Case::busy},
      {"busy with nothing to carry", Agent::codex, conversation(Agent::codex, "c", {}, true), Case::busy},
      {"branches before a missing start", Agent::codex, codexSource(false, true), Case::ambiguousBranches},
  };
  // Each call passes the unknown start "zz". As no row expects missingCheckpoint, the start is
  // looked up only after the conversation has passed the other checks.
  for (const auto& row : rows) {
    EXPECT_RELAY_ERROR(state.preview("P", row.source, row.conversation, "zz"), row.expected) << row.name;
  }
  // Nothing to carry is an empty list here, not an error; prepare is where emptyTransfer is
  // raised.
  EXPECT_EQ(state.preview("P", Agent::codex, conversation(Agent::codex, "c", {}), {}).size(), 0u);
}

TEST(RelayPreview, TransfersThatCameInAreNeverCarriedBack) {
  auto records = pairRecords();
  // The range begins at m1 and so covers all five messages. Whatever is absent from the result was
  // dropped as a quote, not cut off by the start.
  records.incomingStarts["P:codex"] = "m1";
  // m1 arrived from Claude with a note (twice: the later record wins, it makes no difference);
  // m3 arrived without one. Neither goes back, nor does its note.
  records.transfers.push_back(receivedInto("A", "P", Agent::claude, "m1", "old instruction"));
  records.transfers.push_back(receivedInto("B", "P", Agent::claude, "m1", "Please review"));
  records.transfers.push_back(receivedInto("C", "P", Agent::claude, "m3", ""));
  // Not quotes of this side: another pair, a transfer sent from this side, a pending one.
  records.transfers.push_back(receivedInto("D", "Q", Agent::claude, "m4", "x"));
  // E went out from Codex, so its m5 names a message on the Claude side. The same id in the Codex
  // transcript is unrelated and stays in.
  records.transfers.push_back(receivedInto("E", "P", Agent::codex, "m5", "x"));
  auto pending = transfer("F", "P", Agent::claude);
  // F has a message id but still awaits receipt. Only transfers with status received turn a
  // message into a quote, so m2 stays in.
  pending.receivedMessageID = "m2";
  pending.instruction = "x";
  records.transfers.push_back(pending);
  const auto state = stateWith(records);

  const auto carried = state.preview("P", Agent::codex, codexSource(), {});
  // From m1 to m5, A and B remove m1 and C removes m3, which leaves three.
  ASSERT_EQ(ids(carried), (std::vector<std::string>{"m2", "m4", "m5"}));
  EXPECT_EQ(carried[0], codexSource().messages[1]);
  EXPECT_EQ(carried[1], codexSource().messages[3]);
  // What came in with a note is all there is: nothing to carry.
  auto copy = stateWith(records);
  EXPECT_RELAY_ERROR(copy.prepare("P", Agent::codex, conversation(Agent::codex, "c", {user("m1")}),
                                  conversation(Agent::claude, "k", {user("k1")}), "", std::nullopt,
                                  RelayDeliveryMode::copied),
                     Case::emptyTransfer);
}

TEST(RelayPreview, PreviewNextStartsAfterThePendingTransfer) {
  auto records = pairRecords();
  records.checkpoints["P:codex"] = "m1";
  records.incomingStarts["P:codex"] = "m1";
  auto pending = transfer("T", "P", Agent::codex);
  // The next preview starts after m3. The checkpoint on m1 would start at m2 and repeat what T
  // already carries.
  pending.sourceThrough = "m3";
  records.transfers.push_back(pending);
  records.transfers.push_back(receivedInto("R", "P", Agent::claude, "m5", ""));
  auto state = stateWith(records);

  // After m3 come m4 and m5, and m5 is left out because R brought it in from Claude.
  EXPECT_EQ(ids(state.previewNext("P", Agent::codex, codexSource(), {})), (std::vector<std::string>{"m4"}))
      << "checkpoints ignored, quotes still replaced";
  // An explicit start may reach back into the pending range: m2 and m3 are carried once more,
  // while m5 is still dropped.
  EXPECT_EQ(ids(state.previewNext("P", Agent::codex, codexSource(), "m2")),
            (std::vector<std::string>{"m2", "m3", "m4"}));
  EXPECT_RELAY_ERROR(state.previewNext("P", Agent::codex, codexSource(), "zz"), Case::missingCheckpoint);
  EXPECT_RELAY_ERROR(state.previewNext("P", Agent::codex, codexSource(true), {}), Case::busy);
  EXPECT_RELAY_ERROR(state.previewNext("X", Agent::codex, codexSource(), {}), Case::pairNotFound);

  // Without a pending transfer in this direction it is the preview.
  const auto claudeSide = conversation(Agent::claude, "k", {user("k1"), assistant("k2")});
  // T runs from Codex, so the Claude direction has nothing pending and the ordinary start rules
  // apply.
  EXPECT_EQ(state.previewNext("P", Agent::claude, claudeSide, {}), state.preview("P", Agent::claude, claudeSide, {}));

  // A pending transfer without sourceThrough: from the first message.
  records.transfers[0].sourceThrough.reset();
  // Four are m1 to m4, with m5 dropped as a quote. Had the checkpoint on m1 been used, there would
  // be three.
  EXPECT_EQ(stateWith(records).previewNext("P", Agent::codex, codexSource(), {}).size(), 4u);
  // Its sourceThrough vanished from the transcript.
  records.transfers[0].sourceThrough = "gone";
  // A vanished end point is refused like a vanished checkpoint, since the place to continue from
  // is unknown.
  EXPECT_RELAY_ERROR(stateWith(records).previewNext("P", Agent::codex, codexSource(), {}), Case::missingCheckpoint);
}

TEST(RelayPreview, PreviewNextInitial) {
  auto records = pairRecords();
  auto unbound = initialTransfer("U", codexRef("c"));
  unbound.sourceThrough = "m2";
  records.initialTransfers.push_back(unbound);
  auto bound = initialTransfer("B", codexRef("c"));
  bound.boundPairID = "P";
  records.initialTransfers.push_back(bound);
  // The transfer shares the id of initial record B and still awaits receipt, which keeps B
  // eligible for a next preview. D below differs only in that its transfer is received.
  records.transfers.push_back(transfer("B", "P", Agent::codex));
  auto done = initialTransfer("D", codexRef("c"));
  done.boundPairID = "P";
  records.initialTransfers.push_back(done);
  records.transfers.push_back(transfer("D", "P", Agent::codex, Status::received));
  records.transfers.push_back(receivedInto("Z", "P", Agent::claude, "m4", ""));  // a quote
  const auto state = stateWith(records);

  // The range follows sourceThrough m2. Z marks m4 as a quote in P, but m4 stays in, unlike in
  // previewNext.
  EXPECT_EQ(ids(state.previewNextInitial("U", codexSource(), {})), (std::vector<std::string>{"m3", "m4", "m5"}))
      << "quotes carried unchanged";
  EXPECT_EQ(ids(state.previewNextInitial("U", codexSource(), "m5")), (std::vector<std::string>{"m5"}));
  // No sourceThrough is set for B, so the range begins at the first message and holds all five,
  // the quote m4 included.
  EXPECT_EQ(state.previewNextInitial("B", codexSource(), {}).size(), 5u) << "bound, still pending";
  EXPECT_RELAY_ERROR(state.previewNextInitial("D", codexSource(), {}), Case::transferNotFound);
  EXPECT_RELAY_ERROR(state.previewNextInitial("none", codexSource(), {}), Case::transferNotFound);
  EXPECT_RELAY_ERROR(state.previewNextInitial("U", conversation(Agent::codex, "x", {}), {}),
                     Case::conversationMismatch);
  EXPECT_RELAY_ERROR(state.previewNextInitial("U", codexSource(false, true), {}), Case::ambiguousBranches);
  EXPECT_RELAY_ERROR(state.previewNextInitial("U", codexSource(), "zz"), Case::missingCheckpoint);
}

TEST(RelayPreview, PendingListsKeepRecordOrder) {
  // There are no pairs in these records. The lists filter on the entries alone: status for
  // transfers, boundPairID for initial transfers.
  RelayRecords records;
  records.transfers = {transfer("1", "P", Agent::codex), transfer("2", "P", Agent::codex, Status::received),
                       transfer("3", "Q", Agent::claude)};
  auto bound = initialTransfer("B", codexRef("c"));
  // No transfer belongs to B, yet the binding alone takes it off the pending list.
  bound.boundPairID = "P";
  records.initialTransfers = {initialTransfer("A", codexRef("c")), bound, initialTransfer("C", claudeRef("k"))};
  const auto state = stateWith(records);
  std::vector<std::string> pending;
  for (const auto& t : state.pendingTransfers()) pending.push_back(t.id);
  // Order is that of the records, across pairs: the received 2 drops out and nothing is regrouped.
  EXPECT_EQ(pending, (std::vector<std::string>{"1", "3"}));
  std::vector<std::string> initials;
  for (const auto& i : state.pendingInitialTransfers()) initials.push_back(i.id);
  EXPECT_EQ(initials, (std::vector<std::string>{"A", "C"}));
}

}}  // namespace
