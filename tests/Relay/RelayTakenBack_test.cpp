// A transfer received in Claude Code and then taken back there (the prompt withdrawn before any
// reply, or its branch rewound away): the receipt follows the copy the tool shows, or the transfer
// is set aside. And nothing that arrived goes back: neither the receipt, nor a copy of it pasted
// after it, while words typed around it are the user's.

#include <gtest/gtest.h>

#include <algorithm>
#include <tuple>

#include "KelvoCore/Relay/RelayState.h"
#include "support/RelayTestSupport.h"

using namespace kelvo;
using namespace kelvo::relaytest;
using Status = RelayTransfer::Status;

namespace { namespace KELVO_UNITY_ID {

// What settling Codex's direction against a reading of Claude did to T.
enum class Following { unchanged, moved, setAside };

Following follow(RelayState& state, const Conversation& destination) {
  const std::optional<std::string> before = state.transfers()[1].receivedMessageID;
  const RelayState::Settlement settled = state.settle("P", Agent::codex, destination);
  if (std::find(settled.setAside.begin(), settled.setAside.end(), "T") != settled.setAside.end()) {
    return Following::setAside;
  }
  return state.transfers()[1].receivedMessageID == before ? Following::unchanged : Following::moved;
}

const std::string payload = "Review this\n\nme: the logs\n\ncodex: read";

// Pair P of Codex c and Claude k. S went from Codex to Claude earlier (received in k1); T went
// after Claude's k2 and was received in k3, which moved Codex's checkpoint to m4 and set Claude's
// incoming start (as the first receipt there).
RelayRecords receivedRecords() {
  RelayRecords r;
  r.pairs.emplace_back("P", codexRef("c"), claudeRef("k"));
  auto s = transfer("S", "P", Agent::codex, Status::received);
  s.receivedMessageID = "k1";
  s.sourceThrough = "m2";
  r.transfers.push_back(s);
  auto t = transfer("T", "P", Agent::codex, Status::received);
  t.payload = payload;
  t.destinationBefore = "k2";
  t.sourceThrough = "m4";
  t.receivedMessageID = "k3";
  t.deliveryMode = RelayDeliveryMode::copied;
  r.transfers.push_back(t);
  r.checkpoints["P:codex"] = "m4";
  r.incomingStarts["P:claude"] = "k3";
  return r;
}

Conversation claude(std::vector<Message> messages, std::vector<PassedOverRecord> takenBack = {}) {
  Conversation c = conversation(Agent::claude, "k", std::move(messages));
  c.takenBack = std::move(takenBack);
  return c;
}

TEST(RelayTakenBack, TheReceiptFollowsTheCopyTheToolShows) {
  const Message before = user("k1"), answer = assistant("k2");
  struct Row {
    const char* name;
    Conversation destination;
    Following expected;
    std::optional<std::string> receipt;  // T's receipt afterwards
    std::optional<std::string> incomingStart;
  } rows[] = {
      {"still shown", claude({before, answer, user("k3", payload)}), Following::unchanged, "k3", "k3"},
      // A prompt withdrawn last writes nothing: the file cannot tell, so nothing changes.
      {"gone, nothing tells why", claude({before, answer, user("k9", "other")}), Following::unchanged, "k3", "k3"},
      {"withdrawn and sent again", claude({before, answer, user("k4", payload)}, {{"k3", 2}}), Following::moved, "k4",
       "k4"},
      {"withdrawn, pasted again later",
       claude({before, answer, user("k5", "first this"), assistant("k6"), user("k7", "Again: " + payload)},
              {{"k3", 2}}),
       Following::moved, "k7", "k7"},
      // Set aside, Claude's incoming start stays on the receipt taken back: it marks where that
      // branch left the one shown.
      {"withdrawn, another prompt sent instead", claude({before, answer, user("k5", "not that")}, {{"k3", 2}}),
       Following::setAside, std::nullopt, "k3"},
      {"rewound away, with where it stood before", claude({before, user("k5", "q again")}, {{"k2", 1}, {"k3", 1}}),
       Following::setAside, std::nullopt, "k3"},
      // A copy standing before where the destination stood is an older message, not this one.
      {"a copy only before it", claude({user("k0", payload), before, answer, user("k5", "q")}, {{"k3", 3}}),
       Following::setAside, std::nullopt, "k3"},
      // The copy is S's receipt: it is not T's as well.
      {"the copy is another transfer's receipt", claude({user("k1", payload), answer}, {{"k3", 2}}),
       Following::setAside, std::nullopt, "k3"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    RelayState state = stateWith(receivedRecords());
    EXPECT_EQ(follow(state, row.destination), row.expected);
    const RelayTransfer& t = state.transfers()[1];
    EXPECT_EQ(t.receivedMessageID, row.receipt);
    const auto in = state.records().incomingStarts.find("P:claude");
    EXPECT_EQ(in == state.records().incomingStarts.end() ? std::nullopt : std::optional(in->second), row.incomingStart);
    if (row.expected == Following::setAside) {
      // It has not arrived, waits for nothing, and Codex's position goes back to S's.
      EXPECT_TRUE(t.isSetAside());
      EXPECT_EQ(state.records().checkpoints.at("P:codex"), "m2");
      EXPECT_TRUE(state.pendingTransfers().empty());
    } else {
      EXPECT_EQ(t.status, Status::received);
      EXPECT_EQ(state.records().checkpoints.at("P:codex"), "m4");
    }
  }
}

TEST(RelayTakenBack, PastedAgainItIsConfirmedOnceAndTheRecordsMoveOnAgain) {
  RelayState state = stateWith(receivedRecords());
  const Conversation withdrawn = claude({user("k1"), assistant("k2"), user("k5", "not that")}, {{"k3", 2}});
  ASSERT_EQ(follow(state, withdrawn), Following::setAside);
  EXPECT_FALSE(state.reconcile("T", withdrawn));
  EXPECT_TRUE(state.transfers()[1].isSetAside());
  // Without S the checkpoint goes altogether.
  RelayState alone = stateWith([] {
    auto r = receivedRecords();
    r.transfers.erase(r.transfers.begin());
    return r;
  }());
  ASSERT_EQ(follow(alone, withdrawn), Following::setAside);
  EXPECT_EQ(alone.records().checkpoints.count("P:codex"), 0u);

  const Conversation pastedAgain =
      claude({user("k1"), assistant("k2"), user("k5", "not that"), assistant("k6"), user("k7", payload)}, {{"k3", 2}});
  EXPECT_TRUE(state.reconcile("T", pastedAgain));
  const RelayTransfer& t = state.transfers()[1];
  EXPECT_EQ(t.status, Status::received);
  EXPECT_EQ(t.receivedMessageID, "k7");
  EXPECT_FALSE(t.setAsideAt);
  EXPECT_EQ(state.records().checkpoints.at("P:codex"), "m4");
  // Claude's incoming start stayed where the branch left: the prompts typed after the rewind are
  // the user's, and go back.
  EXPECT_EQ(state.records().incomingStarts.at("P:claude"), "k3");
  EXPECT_EQ(follow(state, pastedAgain), Following::unchanged);
  // A received transfer in a conversation whose branches cannot be told apart stays as it is.
  Conversation branching = withdrawn;
  branching.hasAmbiguousBranches = true;
  RelayState other = stateWith(receivedRecords());
  EXPECT_RELAY_ERROR(other.settle("P", Agent::codex, branching), RelayError::Case::ambiguousBranches);
  EXPECT_EQ(other.records(), stateWith(receivedRecords()).records());
}

// Open in two terminals (ClaudeCodeSessions), each on a branch of its own: a receipt on the branch
// the shown one left stands, a transfer pasted into either terminal is confirmed, and the way back
// cannot tell which branch to carry, saying why and how to go on.
TEST(RelayTakenBack, OpenInTwoTerminalsEveryBranchMayBeShown) {
  // B took T (k3); then the user typed in A, whose branch left B's after k2.
  Conversation twoTerminals = claude({user("k1"), assistant("k2"), user("k5", "typed in A"), assistant("k6")},
                                     {{"k3", 2}, {"k4", 2}});
  twoTerminals.otherBranchMessages = {Message{"k3", "user", payload, {}}, assistant("k4")};
  twoTerminals.shownInSeveralTerminals = true;
  twoTerminals.hasAmbiguousBranches = true;
  RelayState state = stateWith(receivedRecords());
  EXPECT_EQ(follow(state, twoTerminals), Following::unchanged);
  EXPECT_TRUE(state.transfers()[1].isReceived());
  EXPECT_EQ(state.transfers()[1].receivedMessageID, "k3");
  // Closed, one terminal shows A's branch: T is taken back there.
  Conversation closed = twoTerminals;
  closed.shownInSeveralTerminals = closed.hasAmbiguousBranches = false;
  RelayState closedState = stateWith(receivedRecords());
  EXPECT_EQ(follow(closedState, closed), Following::setAside);

  // U, copied after k6, pasted into B (k7, after k4 there) or into A: confirmed either way.
  RelayRecords pending = receivedRecords();
  auto u = transfer("U", "P", Agent::codex);
  u.payload = "codex: the next part";
  u.destinationBefore = "k6";
  u.sourceThrough = "m6";
  pending.transfers.push_back(u);
  Conversation pastedInB = twoTerminals;
  pastedInB.otherBranchMessages.push_back(Message{"k7", "user", u.payload, {}});
  Conversation pastedInA = twoTerminals;
  pastedInA.messages.push_back(Message{"k8", "user", u.payload, {}});
  for (const auto& [where, destination, receipt] :
       {std::tuple("B", pastedInB, "k7"), std::tuple("A", pastedInA, "k8")}) {
    SCOPED_TRACE(where);
    RelayState copy = stateWith(pending);
    EXPECT_TRUE(copy.reconcile("U", destination));
    EXPECT_EQ(copy.transfers().back().receivedMessageID, receipt);
    EXPECT_EQ(copy.records().checkpoints.at("P:codex"), "m6");
    // Not yet pasted: it waits, and nothing else is taken for it.
    EXPECT_FALSE(stateWith(pending).hasArrived("U", twoTerminals));
  }
  // A new transfer into it may be copied; the way back cannot tell which branch to carry.
  auto back = stateWith(receivedRecords());
  try {
    back.preview("P", Agent::claude, twoTerminals, std::nullopt);
    ADD_FAILURE() << "carried from one branch of two";
  } catch (const RelayError& error) {
    EXPECT_EQ(error.errorCase(), RelayError::Case::ambiguousBranches);
    EXPECT_NE(std::string(error.what()).find("more than one terminal"), std::string::npos) << error.what();
  }
  RelayState next = stateWith(receivedRecords());
  EXPECT_NO_THROW(next.prepare("P", Agent::codex, conversation(Agent::codex, "c", {user("m4"), user("m6", "more")}),
                               twoTerminals, "", std::nullopt, RelayDeliveryMode::copied));
}

// Where Claude Code stood when a transfer was made lies on another terminal's branch: what the tool
// wrote up to there was there before the transfer, and is no copy of it, though it holds the
// transfer's text (U carries again, from a start chosen by hand, what arrived with T, which the user
// said arrived after pasting it with words around it). A copy pasted below that point is U's.
TEST(RelayTakenBack, WhatAnotherTerminalShowedBeforeATransferWasMadeIsNoCopyOfIt) {
  RelayRecords records = receivedRecords();
  records.transfers[1].receivedMessageID.reset();
  records.transfers[1].arrivedByUser = true;
  records.incomingStarts.erase("P:claude");
  auto u = transfer("U", "P", Agent::codex);
  u.payload = "me: the logs\n\ncodex: read";
  u.destinationBefore = "k4";
  u.sourceThrough = "m4";
  records.transfers.push_back(u);
  // B holds T with words around it (k3) and its answer (k4); A's branch left B's after k2.
  Conversation twoTerminals = claude({user("k1"), assistant("k2"), user("k5", "typed in A"), assistant("k6")},
                                     {{"k3", 2}, {"k4", 2}});
  twoTerminals.otherBranchMessages = {Message{"k3", "user", "Look at this:\n" + payload + "\nThanks", {}},
                                      assistant("k4")};
  twoTerminals.shownInSeveralTerminals = true;
  twoTerminals.hasAmbiguousBranches = true;
  EXPECT_FALSE(stateWith(records).hasArrived("U", twoTerminals));
  RelayState said = stateWith(records);
  said.markArrived("U", twoTerminals);
  EXPECT_EQ(said.transfers().back().receivedMessageID, std::nullopt) << "the user said so, and no message holds it";

  Conversation pasted = twoTerminals;
  pasted.otherBranchMessages.push_back(Message{"k7", "user", u.payload, {}});
  RelayState state = stateWith(records);
  EXPECT_TRUE(state.reconcile("U", pasted));
  EXPECT_EQ(state.transfers().back().receivedMessageID, "k7");
  RelayState saidPasted = stateWith(records);
  saidPasted.markArrived("U", pasted);
  EXPECT_EQ(saidPasted.transfers().back().receivedMessageID, "k7");
}

// From the Claude side back to Codex: the message in which T arrived, and copies of T pasted after
// it, stay out; what the user typed around T in the same message goes, and only that.
TEST(RelayTakenBack, NothingThatArrivedGoesBackButTheWordsTypedAroundIt) {
  RelayRecords records = receivedRecords();
  records.incomingStarts.erase("P:claude");
  records.transfers[0].receivedMessageID = "k0";  // S's receipt is not among these
  const std::string typed = "Also check the retry path, please.";
  const Message receipt{"k3", "user", typed + "\n" + payload,
                        PastedSpans({{35, static_cast<std::uint32_t>(payload.size())}})};
  const Conversation source = claude({
      user("k1", payload),                                             // an older message, before T was sent
      assistant("k2"), receipt, assistant("k4"), user("k5", payload),  // a second paste, by a slip
      user("k6", "Please look: " + payload + " and answer"),           // typed around a short paste of it
      user("k7", "codex: read"),                                       // only a part of it: the user's
      user("k8", "Look: " + payload + "\n\n" + payload),               // twice in one message
  });
  const auto carried = stateWith(records).preview("P", Agent::claude, source, {});
  ASSERT_EQ(ids(carried), (std::vector<std::string>{"k1", "k2", "k3", "k4", "k6", "k7", "k8"}));
  EXPECT_EQ(carried[0].text, payload);
  EXPECT_EQ(carried[2].text, typed);
  EXPECT_TRUE(carried[2].pasted.empty());
  EXPECT_EQ(carried[4].text, "Please look: and answer");
  EXPECT_EQ(carried[5].text, "codex: read");
  EXPECT_EQ(carried[6].text, "Look:");
  // A receipt with nothing typed around it stays out as a whole; so does one taken back and sent
  // again, where the copy it follows is the receipt now.
  records.transfers[1].receivedMessageID = "k5";
  records.checkpoints["P:claude"] = "k4";
  EXPECT_EQ(ids(stateWith(records).preview("P", Agent::claude, source, {})),
            (std::vector<std::string>{"k6", "k7", "k8"}));
}

}}  // namespace
