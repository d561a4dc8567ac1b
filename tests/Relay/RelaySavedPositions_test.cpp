// Positions saved in the records name message ids; a record an earlier reader counted as a message
// and the current one passes over still marks its place, wherever a saved position is looked up.

#include <gtest/gtest.h>

#include "KelvoCore/Relay/RelayState.h"
#include "KelvoCore/Relay/SavedPosition.h"
#include "support/RelayTestSupport.h"

using namespace kelvo;
using namespace kelvo::relaytest;
using Case = RelayError::Case;

namespace { namespace KELVO_UNITY_ID {

// m1..m4 as read now; x0 stood before m1, x2 between m2 and m3, xe after m4.
Conversation withPassedOver(Agent agent, const std::string& id, std::vector<Message> messages) {
  Conversation c = conversation(agent, id, std::move(messages));
  c.passedOver = {{"x0", 0}, {"x2", 2}, {"xe", c.messages.size()}};
  return c;
}

Conversation codexSource() {
  return withPassedOver(Agent::codex, "c", {user("m1"), assistant("m2"), user("m3"), assistant("m4")});
}

RelayRecords pairRecords() {
  RelayRecords r;
  r.pairs.emplace_back("P", codexRef("c"), claudeRef("k"));
  return r;
}

TEST(SavedPosition, AMessageOrAPassedOverRecordOrNothing) {
  const Conversation c = codexSource();
  struct Row {
    const char* id;
    std::optional<std::size_t> start;
    std::optional<std::size_t> after;
  } rows[] = {
      {"m1", 0, 1}, {"m4", 3, 4}, {"x0", 0, 0}, {"x2", 2, 2}, {"xe", 4, 4}, {"gone", {}, {}},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.id);
    const auto position = savedPosition(c, row.id);
    EXPECT_EQ(position.has_value(), row.start.has_value());
    if (!position) continue;
    EXPECT_EQ(position->start(), *row.start);
    EXPECT_EQ(position->after(), *row.after);
  }
  // A place past the end (a reading that lost messages since) is the end.
  Conversation shorter = c;
  shorter.messages = {user("m1")};
  EXPECT_EQ(savedPosition(shorter, "x2")->start(), 1u);
}

TEST(SavedPosition, EveryRangeOfAPairStartsAtThePlace) {
  struct Row {
    const char* name;
    std::map<std::string, std::string> checkpoints;
    std::map<std::string, std::string> incomingStarts;
    std::optional<std::string> start;
    std::vector<std::string> expected;
  } rows[] = {
      {"carried through a record in the middle", {{"P:codex", "x2"}}, {}, {}, {"m3", "m4"}},
      {"carried through the record at the end", {{"P:codex", "xe"}}, {}, {}, {}},
      {"carried through the record before the first message", {{"P:codex", "x0"}}, {}, {}, {"m1", "m2", "m3", "m4"}},
      {"an incoming start", {}, {{"P:codex", "x2"}}, {}, {"m3", "m4"}},
      {"an explicit start", {{"P:codex", "m4"}}, {}, "x2", {"m3", "m4"}},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    auto records = pairRecords();
    records.checkpoints = row.checkpoints;
    records.incomingStarts = row.incomingStarts;
    EXPECT_EQ(ids(stateWith(records).preview("P", Agent::codex, codexSource(), row.start)), row.expected);
  }

  // The next transfer after a pending one carried through a passed-over record, from a pair or from
  // a new-conversation start; and a start chosen on one for a new conversation.
  auto records = pairRecords();
  auto pending = transfer("T", "P", Agent::codex);
  pending.sourceThrough = "x2";
  records.transfers.push_back(pending);
  auto initial = initialTransfer("I", codexRef("c"));
  initial.sourceThrough = "xe";
  records.initialTransfers.push_back(initial);
  RelayState state = stateWith(records);
  EXPECT_EQ(ids(state.previewNext("P", Agent::codex, codexSource(), {})), (std::vector<std::string>{"m3", "m4"}));
  EXPECT_EQ(ids(state.previewNextInitial("I", codexSource(), {})), std::vector<std::string>{});
  EXPECT_EQ(ids(state.previewNextInitial("I", codexSource(), "x0")).size(), 4u);
  RelayState fresh = stateWith(pairRecords());
  const RelayInitialTransfer prepared = fresh.prepareInitial(codexRef("c"), codexSource(), "", std::string("x2"), {},
                                                             RelayDeliveryMode::copied, std::nullopt, std::nullopt);
  EXPECT_EQ(prepared.payload.find("text of m2"), std::string::npos) << prepared.payload;
  EXPECT_NE(prepared.payload.find("text of m3"), std::string::npos) << prepared.payload;

  // An id that is neither a message nor passed over is still not found.
  records.checkpoints["P:codex"] = "gone";
  records.transfers.clear();
  EXPECT_RELAY_ERROR(stateWith(records).preview("P", Agent::codex, codexSource(), {}), Case::missingCheckpoint);
  pending.sourceThrough = "gone";
  records.transfers.push_back(pending);
  EXPECT_RELAY_ERROR(stateWith(records).previewNext("P", Agent::codex, codexSource(), {}), Case::missingCheckpoint);
}

// The receipt is looked for after the destination's recorded position, also when that position is
// a record the reader now passes over.
TEST(SavedPosition, TheReceiptSearchStartsAtThePlace) {
  const Conversation destination =
      withPassedOver(Agent::claude, "k", {user("k1", "payload T"), assistant("k2"), user("k3", "payload T")});
  struct Row {
    const char* before;
    std::optional<std::string> receipt;
  } rows[] = {{"x0", "k1"}, {"x2", "k3"}, {"xe", std::nullopt}};
  for (const auto& row : rows) {
    SCOPED_TRACE(row.before);
    auto records = pairRecords();
    auto sent = transfer("T", "P", Agent::codex);
    sent.destinationBefore = row.before;
    records.transfers.push_back(sent);
    RelayState state = stateWith(records);
    EXPECT_EQ(state.reconcile("T", destination), row.receipt.has_value());
    EXPECT_EQ(state.transfers()[0].receivedMessageID, row.receipt);
  }
}

// A thread read from the Codex tool's stored history after a rewind: its first messages took the
// transcript's ids, and the records the transcript passes over among them keep their places;
// those past what the history still holds do not.
TEST(SavedPosition, AStoredHistoryKeepsThePassedOverRecordsOfItsSharedMessages) {
  const Conversation transcript = codexSource();  // x0 at 0, x2 at 2, xe at 4
  Conversation history =
      conversation(Agent::codex, "c", {user("m1"), assistant("m2"), user("stored/3"), assistant("stored/4")});
  history.passedOver = {{"stored/x", 3}};
  keepPassedOverRecords(history, transcript);
  EXPECT_EQ(history.passedOver,
            (std::vector<PassedOverRecord>{{"x0", 0}, {"x2", 2}, {"stored/x", 3}}));
  EXPECT_EQ(savedPosition(history, "x2")->after(), 2u);
  EXPECT_FALSE(savedPosition(history, "xe"));

  // Nothing shared: nothing kept.
  Conversation other = conversation(Agent::codex, "c", {user("stored/1")});
  keepPassedOverRecords(other, transcript);
  EXPECT_TRUE(other.passedOver.empty());
}

}}  // namespace
