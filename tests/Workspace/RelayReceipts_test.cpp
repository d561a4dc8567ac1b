// The receipt check: on its two-second timer and on demand, pending transfers found in their
// destination are marked received and saved; one that cannot be reconciled does not hold up the
// others; initial transfers find their one certain recipient; desktop session ids are completed.

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include <nlohmann/json.hpp>

#include "Platform/Sim/SimDesktop.h"
#include "support/RelayTestSupport.h"
#include "support/WorkspaceTestSupport.h"

namespace kelvo {
namespace { namespace KELVO_UNITY_ID {

using namespace workspacetest;
namespace fs = std::filesystem;

// Plays the receiving tool by hand: a test copies a transfer, appends its payload to the
// destination's transcript, runs the receipt check and looks for the result in both the model and
// the relay file. The fixture owns the model, the temporary home with the transcripts and an
// executor whose time moves when a test advances it. Checks work in the background, so each test
// settles the executor before reading an outcome. The last two tests need none of this: they call
// the matching functions directly on records built in memory.
class RelayReceiptsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    KelvoModel& model = f_.make();
    model.restoreRelay();
    f_.settle();
  }
  // A pair with a copied (pending) transfer from `source`; returns the transfer.
  RelayTransfer pairWithCopiedTransfer(const std::string& codexID, const std::string& claudeID, Agent source,
                                       RelayPair* pair) {
    // The session id goes into the questions, so two pairs made in one test have different texts
    // and a payload of one cannot pass for the other's.
    const std::string codexPath =
        f_.home.writeCodex(codexID, {{"user", "Codex question " + codexID}, {"assistant", "Codex answer"}});
    const std::string claudePath =
        f_.home.writeClaude(claudeID, {{"user", "Claude question " + claudeID}, {"assistant", "Claude answer"}});
    const ConversationReference codex = referenceOf(codexPath, Agent::codex);
    const ConversationReference claude = referenceOf(claudePath, Agent::claude);
    *pair = source == Agent::codex ? pairInChooser(f_.executor, f_.m(), codex, claude)
                                   : pairInChooser(f_.executor, f_.m(), claude, codex);
    EXPECT_TRUE(f_.m().copy(desktop_.pasteboard()));
    // Earlier pairs may still have pending transfers, as in the test that calls this twice, so the
    // new one is picked by its pair id and not by position.
    for (const RelayTransfer& transfer : f_.m().relayState().pendingTransfers()) {
      if (transfer.pairID == pair->id) return transfer;
    }
    // The fatal ASSERT macros need a function that returns void; here the failure is recorded and
    // an empty transfer lets the caller go on.
    ADD_FAILURE() << "no transfer was saved";
    return {};
  }
  // Counts from the file on disk rather than from the model, so a transfer marked in memory but
  // never saved is not counted.
  std::size_t receivedInFile() const {
    std::ifstream in(f_.home.relayFile());
    const auto file = nlohmann::json::parse(in);
    std::size_t count = 0;
    // The parsed file is const, so indexing cannot add a missing key: "transfers" and each
    // "status" must exist. A file that is missing or is not JSON already throws in the parse
    // above.
    for (const auto& transfer : file["transfers"]) count += transfer["status"] == "received" ? 1 : 0;
    return count;
  }

  ModelFixture f_{false};
  // Supplies the pasteboard that copy writes to. Nothing is pasted from it; the tests append the
  // payload to a transcript themselves.
  platform::sim::SimDesktop desktop_;
};

TEST_F(RelayReceiptsTest, ThePollingTimerFindsAPastedTransfer) {
  RelayPair pair;
  const RelayTransfer transfer =
      pairWithCopiedTransfer(relaytest::testID(1), relaytest::testID(2), Agent::codex, &pair);
  // Taken after the copy has set its own status and before the first tick, so the comparison at
  // the end shows whether any check wrote over it.
  const std::string status = f_.m().status();
  f_.m().startReceiptPolling();
  f_.executor.advance(std::chrono::seconds(2));
  f_.settle();
  EXPECT_EQ(receivedInFile(), 0u);

  // While nothing changes, a tick finds that out without a check: the window hears nothing.
  int changes = 0;
  // Counts the model's notifications. A quiet tick must leave it at 0, while a tick that really
  // checks raises it.
  const auto subscription = f_.m().subscribe([&] { ++changes; });
  for (int tick = 0; tick < 3; ++tick) {
    f_.executor.advance(std::chrono::seconds(2));
    f_.settle();
  }
  EXPECT_EQ(changes, 0);
  // A change of the records is something a check must look at again.
  f_.m().setInstruction("A new note");
  // The edit notifies too. Settling first and then resetting the counter leaves only what the next
  // tick causes.
  f_.settle();
  changes = 0;
  f_.executor.advance(std::chrono::seconds(2));
  f_.settle();
  EXPECT_GT(changes, 0) << "the tick checked";

  // The transfer is found at the first tick after it shows up.
  appendMessage(pair.claude.transcriptPath, Agent::claude, "user", transfer.payload, "p1", "u2");
  f_.executor.advance(std::chrono::seconds(2));
  f_.settle();
  EXPECT_EQ(receivedInFile(), 1u);
  EXPECT_TRUE(f_.m().relayState().pendingTransfers().empty());
  EXPECT_EQ(f_.m().status(), status) << "a successful check writes no status";
  EXPECT_FALSE(f_.m().isCheckingReceipts());
}

// The broken pair is made first and the working one in the opposite direction, so one check has to
// read a Claude Code and a Codex destination and carry on past the failure of one.
TEST_F(RelayReceiptsTest, ATransferThatCannotBeReconciledDoesNotHoldUpTheOthers) {
  RelayPair broken, working;
  pairWithCopiedTransfer(relaytest::testID(1), relaytest::testID(2), Agent::codex, &broken);
  const RelayTransfer transfer =
      pairWithCopiedTransfer(relaytest::testID(3), relaytest::testID(4), Agent::claude, &working);

  // Two sessions of the tool now write to the first destination at once, one branch each from
  // one parent: which one the user sees cannot be told. The second shows its payload.
  appendMessage(broken.claude.transcriptPath, Agent::claude, "user", "one way", "b1", "u2");
  // b1 and b2 both have u2 as parent, and r1 answers b1. That leaves two open ends, u2-b1-r1 and
  // u2-b2, with nothing to choose between them.
  appendMessage(broken.claude.transcriptPath, Agent::claude, "user", "another way", "b2", "u2");
  appendMessage(broken.claude.transcriptPath, Agent::claude, "assistant", "that way", "r1", "b1");
  appendMessage(working.codex.transcriptPath, Agent::codex, "user", transfer.payload);

  f_.m().checkRelayReceipts();
  f_.settle();
  // The failure stays in the status although the other transfer was received in the same check.
  EXPECT_EQ(f_.m().status(), std::string(RelayError(RelayError::Case::ambiguousBranches).what()));
  EXPECT_EQ(receivedInFile(), 1u);
  ASSERT_EQ(f_.m().relayState().pendingTransfers().size(), 1u);
  EXPECT_EQ(f_.m().relayState().pendingTransfers().front().pairID, broken.id);
  EXPECT_FALSE(f_.m().isCheckingReceipts());
}

// A check starts only with something pending and no send running. The flag is read straight after
// the call, before settling, because it is set at once and cleared when the work is done.
TEST_F(RelayReceiptsTest, NothingToCheckOrBusy) {
  f_.m().checkRelayReceipts();
  EXPECT_FALSE(f_.m().isCheckingReceipts());
  RelayPair pair;
  // Without this pending transfer the refusal during the send would prove nothing: the check would
  // decline for want of work.
  pairWithCopiedTransfer(relaytest::testID(1), relaytest::testID(2), Agent::codex, &pair);
  openSendablePair(f_.executor, f_.home, f_.m());
  {
    // The send stays in progress for the life of this object; the closing brace lets the same call
    // succeed below.
    HeldSend send(f_.executor, f_.m());
    f_.m().checkRelayReceipts();
    EXPECT_FALSE(f_.m().isCheckingReceipts());
  }
  f_.m().checkRelayReceipts();
  EXPECT_TRUE(f_.m().isCheckingReceipts());
  f_.settle();
  EXPECT_FALSE(f_.m().isCheckingReceipts());
}

TEST_F(RelayReceiptsTest, ACopiedInitialTransferIsBoundToTheOneNewConversationThatReceivedIt) {
  const std::string codexPath =
      f_.home.writeCodex(relaytest::testID(1), {{"user", "Start the cache"}, {"assistant", "Started"}});
  const std::string oldClaude =
      f_.home.writeClaude(relaytest::testID(2), {{"user", "Old"}, {"assistant", "Old answer"}});
  chooseSourceCard(f_.m(), referenceOf(codexPath, Agent::codex));
  f_.settle();
  // With no pair open, the copy below makes an initial transfer, which has no recipient yet,
  // instead of one that belongs to a pair.
  ASSERT_FALSE(f_.m().activePair());
  f_.m().setInstruction("Carry on here");
  ASSERT_TRUE(f_.m().copy(desktop_.pasteboard())) << f_.m().error().value_or("");
  ASSERT_EQ(f_.m().relayState().pendingInitialTransfers().size(), 1u);
  const RelayInitialTransfer initial = f_.m().relayState().pendingInitialTransfers().front();
  EXPECT_EQ(desktop_.pasteboard().string(), initial.payload);
  EXPECT_EQ(f_.m().instruction(), "");
  EXPECT_EQ(f_.m().status(),
            "Waiting for paste — Paste into a new conversation, then select it from the destination card.");
  EXPECT_EQ(f_.m().selectedInitialID(), initial.id);

  // A conversation that existed when the copy was made is never the recipient.
  appendMessage(oldClaude, Agent::claude, "user", initial.payload, "late", "u2");
  f_.m().checkRelayReceipts();
  f_.settle();
  EXPECT_EQ(f_.m().relayState().pendingInitialTransfers().size(), 1u);

  // The one new conversation that holds it is bound, and the new pair opens from its side.
  f_.home.writeClaude(relaytest::testID(3), {{"user", initial.payload}, {"assistant", "On it"}});
  // The payload now stands in two conversations, the old one and the new one. It can be bound
  // because the old one does not count; otherwise this would be the ambiguous "found twice" case
  // of the table below.
  f_.m().checkRelayReceipts();
  f_.settle();
  EXPECT_TRUE(f_.m().relayState().pendingInitialTransfers().empty());
  ASSERT_TRUE(f_.m().activePair());
  EXPECT_EQ(f_.m().activePair()->claude.sessionID, relaytest::testID(3));
  EXPECT_EQ(f_.m().source(), Agent::claude);
  EXPECT_EQ(receivedInFile(), 1u);
}

// ---- recipients of initial transfers and desktop session ids (values only) ----

RelayInitialTransfer initial(const std::string& id, const std::string& payload,
                             std::vector<std::string> existing = {}) {
  RelayInitialTransfer t;
  t.id = id;
  t.sourceReference = relaytest::codexRef(relaytest::testID(90));
  t.destinationAgent = Agent::claude;
  t.payload = payload;
  // Entries have the form agent:session, such as "claude:" followed by the session id, not the
  // bare id.
  t.existingDestinationIDs = std::move(existing);
  return t;
}

std::pair<ConversationReference, Conversation> reading(const std::string& session,
                                                       const std::vector<std::string>& users) {
  std::vector<Message> messages;
  int n = 0;
  // Ids count up from m1, so two texts give m1 and m2.
  for (const auto& text : users) messages.push_back(relaytest::user("m" + std::to_string(++n), text));
  return {relaytest::claudeRef(session), relaytest::conversation(Agent::claude, session, messages)};
}

// A match must be unique both ways: one conversation for the transfer and one transfer for the
// conversation. With payload A in sessions 1 and 2, A gets no recipient; with A and B both in
// session 1, neither does. Session 3 holds payload B, but B lists it as existing, so it is passed
// over.
TEST(InitialRecipients, OnlyCertainAnswers) {
  RelayRecords records;
  records.initialTransfers = {initial("A", "payload A"), initial("B", "payload B", {"claude:" + relaytest::testID(3)})};
  const RelayState state = relaytest::stateWith(records);
  struct Case {
    const char* name;
    std::vector<std::pair<ConversationReference, Conversation>> readings;
    std::map<std::string, std::string> expected;  // initial id -> session
  };
  const std::vector<Case> cases = {
      {"none", {}, {}},
      {"each its own",
       {reading(relaytest::testID(1), {"payload A"}), reading(relaytest::testID(2), {"payload B"})},
       {{"A", relaytest::testID(1)}, {"B", relaytest::testID(2)}}},
      {"found twice", {reading(relaytest::testID(1), {"payload A"}), reading(relaytest::testID(2), {"payload A"})}, {}},
      {"one conversation holds both", {reading(relaytest::testID(1), {"payload A", "payload B"})}, {}},
      {"an existing conversation", {reading(relaytest::testID(3), {"payload B"})}, {}},
  };
  for (const Case& c : cases) {
    std::map<std::string, std::string> found;
    for (const auto& [id, reference] : uniqueInitialRecipients(state, c.readings)) found[id] = reference.sessionID;
    EXPECT_EQ(found, c.expected) << c.name;
  }
  // A conversation of the other agent is never a candidate.
  auto codexReading = reading(relaytest::testID(5), {"payload A"});
  // Reference and conversation are switched together so that they agree. The payload matches and
  // the session is new, which leaves the agent as the reason to reject it.
  codexReading.first.agent = Agent::codex;
  codexReading.second.source = Agent::codex;
  EXPECT_TRUE(initialReceiptCandidates(state, {codexReading}).empty());
}

TEST(DesktopSessionIDs, CompletedOnlyFromOneUnclaimedValidID) {
  // The valid form is the prefix local_ followed by a UUID. The cases below break one half at a
  // time: a bare UUID, then local_nope.
  const std::string desktopA = "local_" + relaytest::testID(71);
  auto pairOf = [](const std::string& id, const std::string& claude,
                   std::optional<std::string> desktop = std::nullopt) {
    // The pair id is appended to the Codex session id, so P and Q do not share a Codex side.
    RelayPair pair(id, relaytest::codexRef(relaytest::testID(80) + id), relaytest::claudeRef(claude));
    pair.claude.desktopSessionID = std::move(desktop);
    return pair;
  };
  auto catalogEntry = [](const std::string& claude, std::string desktop) {
    ConversationReference reference = relaytest::claudeRef(claude);
    reference.desktopSessionID = std::move(desktop);
    reference.title = "From the catalog";
    return reference;
  };
  struct Case {
    const char* name;
    std::vector<RelayPair> pairs;
    std::vector<ConversationReference> catalog;
    bool changed;
  };
  // An id is filled in when the pair has none and no other session or pair claims it. In the last
  // two cases desktopA is well formed and P lacks one, yet session 2 in the catalog, or pair Q,
  // also has it, so P stays as it was.
  const std::vector<Case> cases = {
      {"completed", {pairOf("P", relaytest::testID(1))}, {catalogEntry(relaytest::testID(1), desktopA)}, true},
      {"already has one",
       {pairOf("P", relaytest::testID(1), "local_" + relaytest::testID(72))},
       {catalogEntry(relaytest::testID(1), desktopA)},
       false},
      {"no prefix",
       {pairOf("P", relaytest::testID(1))},
       {catalogEntry(relaytest::testID(1), relaytest::testID(71))},
       false},
      {"no UUID", {pairOf("P", relaytest::testID(1))}, {catalogEntry(relaytest::testID(1), "local_nope")}, false},
      {"claimed twice in the catalog",
       {pairOf("P", relaytest::testID(1))},
       {catalogEntry(relaytest::testID(1), desktopA), catalogEntry(relaytest::testID(2), desktopA)},
       false},
      {"held by another pair",
       {pairOf("P", relaytest::testID(1)), pairOf("Q", relaytest::testID(2), desktopA)},
       {catalogEntry(relaytest::testID(1), desktopA)},
       false},
  };
  for (const Case& c : cases) {
    RelayRecords records;
    records.pairs = c.pairs;
    RelayState state = relaytest::stateWith(records);
    // The call changes the state in place, so the comparison needs a copy made beforehand.
    const RelayState before = state;
    EXPECT_EQ(supplementClaudeDesktopReferences(state, c.catalog), c.changed) << c.name;
    if (c.changed) {
      EXPECT_EQ(state.pairs().front().claude.desktopSessionID, desktopA) << c.name;
    } else {
      // Compares the whole records, not just P's desktop id, so a change to Q or to another field
      // would show as well.
      EXPECT_EQ(state.records(), before.records()) << c.name;
    }
  }
}

}}  // namespace
}  // namespace kelvo
