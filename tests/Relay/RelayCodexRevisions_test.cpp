// A Codex thread goes on in later files (a first prompt edited, a rewind): a message is known by
// the revision it was written in and its line, never by its text and line alone. Positions an
// earlier release saved by the line alone are still found; the memo of where a receipt was looked
// for holds only within the revision it was made in.

#include <gtest/gtest.h>

#include "KelvoCore/Relay/RelayState.h"
#include "KelvoCore/Relay/SavedPosition.h"
#include "KelvoCore/Transcripts/TranscriptReader.h"
#include "support/RelayTestSupport.h"

using namespace kelvo;
using namespace kelvo::relaytest;

namespace { namespace KELVO_UNITY_ID {

const std::string revision = "0199a2b3-c4d5-7e6f-8091-000000000001";

// A Codex message as the reader names it: by `base` (an item's own id, or its line) in the
// thread's first file, or in `in`.
Message codexItem(const std::string& role, const std::string& base, const std::string& text,
                  const std::string& in = "") {
  return {messageIdentifier((in.empty() ? "" : in + "/") + base, role, text), role, text};
}

// At `line` of the thread's first file, or of `in`.
Message codexMessage(const std::string& role, int line, const std::string& text, const std::string& in = "") {
  return codexItem(role, "line-" + std::to_string(line), text, in);
}

RelayState linked() {
  RelayRecords r;
  r.pairs.emplace_back("P", codexRef("c"), claudeRef("k"));
  return stateWith(r);
}

// Where each saved id is found on the branch shown, by the look-up and by the index alike.
struct PositionCase {
  std::string name, id;
  std::optional<std::size_t> after;
};
void expectPositions(const Conversation& now, const PositionIndex& index, const std::vector<PositionCase>& cases) {
  for (const PositionCase& c : cases) {
    SCOPED_TRACE(c.name);
    const auto found = positionOnShownBranch(now, c.id);
    const auto indexed = index.onShownBranch(c.id);
    EXPECT_EQ(found ? std::optional<std::size_t>(found->after()) : std::nullopt, c.after);
    EXPECT_EQ(indexed ? std::optional<std::size_t>(indexed->after()) : std::nullopt, c.after);
  }
}

// A transfer carried the thread through `carriedThrough` and stands: everything `now` holds is offered.
void expectAllOfferedAfter(const Conversation& now, const std::string& carriedThrough) {
  RelayRecords records = linked().records();
  RelayTransfer carried = transfer("T1", "P", Agent::codex, RelayTransfer::Status::received);
  carried.sourceThrough = carriedThrough;
  carried.receivedMessageID = "k1";
  records.transfers.push_back(carried);
  records.checkpoints["P:codex"] = carriedThrough;
  const RelayState state = stateWith(records);
  EXPECT_EQ(ids(state.preview("P", Agent::codex, now, std::nullopt)), ids(now.messages));
}

// The thread's first file held "Fix the parser" … "All 212 tests pass"; the first prompt was sent
// again and the same exchange followed at the same lines of the new file. A position saved at the
// first file's last message is taken back there (where the thread began anew), whatever the new
// file holds at that line; one an earlier release saved at a message of the new file, by its line
// alone, still names that message.
TEST(RelayCodexRevisions, APositionIsFoundInTheRevisionItNamesOnly) {
  const std::vector<Message> before = {codexMessage("user", 2, "Fix the parser"),
                                       codexMessage("assistant", 3, "Fixed the loop"),
                                       codexMessage("user", 4, "Run the tests"),
                                       codexMessage("assistant", 5, "All 212 tests pass")};
  Conversation now = conversation(Agent::codex, "c",
                                  {codexMessage("user", 2, "Fix the parser", revision),
                                   codexMessage("assistant", 3, "Fixed the lexer", revision),
                                   codexMessage("user", 4, "Run the tests", revision),
                                   codexMessage("assistant", 5, "All 212 tests pass", revision)});
  now.revision = revision;
  for (const Message& message : before) now.takenBack.push_back({message.id, 0});
  const std::string carriedThrough = before.back().id.str();
  const PositionIndex index(now);
  const std::vector<PositionCase> cases = {
      {"the first file's message, taken back", carriedThrough, 0},
      {"an earlier release's id of the new file's message", legacyCodexID(now.messages[1].id.str()).value(), 2},
      {"the new file's message", now.messages[1].id.str(), 2},
      {"none", "line-9:" + std::string(64, 'a'), std::nullopt},
  };
  expectPositions(now, index, cases);
  // The first file's message is no message of the new file: the receipt check does not take it
  // for one.
  EXPECT_EQ(index.message(carriedThrough), std::nullopt);

  // The carried run's end was the first file's last message: everything the new file holds is
  // offered.
  expectAllOfferedAfter(now, carriedThrough);
}

// The replies carry ids of their own, and the provider counts them from 1 again after it was
// restarted: the first prompt sent again gets the same reply under the same id, at the same line,
// in the new file. Carried through the first file's reply, the new file's messages are all
// offered (none is taken for the one carried). A position saved by the bare id of an item the
// thread took back is taken back; one an earlier release saved at an item of the new file, by its
// bare id, still names that item.
TEST(RelayCodexRevisions, ARepeatedItemIDOfALaterFileNamesANewMessage) {
  const std::vector<Message> before = {codexMessage("user", 2, "Fix the parser"),
                                       codexItem("assistant", "msg_1", "Fake reply 1: received.")};
  Conversation now = conversation(Agent::codex, "c",
                                  {codexMessage("user", 2, "Fix the parser", revision),
                                   codexItem("assistant", "msg_1", "Fake reply 1: received.", revision),
                                   codexMessage("user", 4, "Run the tests", revision),
                                   codexItem("assistant", "msg_3", "Fake reply 3: received.", revision)});
  now.revision = revision;
  for (const Message& message : before) now.takenBack.push_back({message.id, 0});
  const std::string carriedThrough = before.back().id.str();
  const PositionIndex index(now);
  const std::vector<PositionCase> cases = {
      {"the first file's item, taken back", carriedThrough, 0},
      {"an earlier release's id of the new file's item", legacyCodexID(now.messages[3].id.str()).value(), 4},
      {"the new file's item", now.messages[1].id.str(), 2},
      {"an item of no file", codexItem("assistant", "msg_3", "Fake reply 9: received.").id.str(), std::nullopt},
  };
  expectPositions(now, index, cases);
  EXPECT_EQ(index.message(carriedThrough), std::nullopt);
  EXPECT_EQ(legacyCodexID(now.messages[1].id.str()), carriedThrough);

  expectAllOfferedAfter(now, carriedThrough);
}

// A transfer into Codex waits; Kelvo looked after the user's next prompt and remembered where.
// The thread then goes on in a new file (the first prompt edited into the saved copy) that holds,
// at the index remembered, a message with the very id looked at last: the memo is of another
// revision, and the copy at the start of the new file is found.
TEST(RelayCodexRevisions, TheMemoOfWhereAReceiptWasLookedForHoldsInItsRevisionOnly) {
  RelayRecords records = linked().records();
  RelayTransfer waiting = transfer("T1", "P", Agent::claude);
  waiting.payload = "Check the cache";
  waiting.destinationBefore = codexMessage("assistant", 3, "Fixed the loop").id.str();
  records.transfers.push_back(waiting);
  RelayState state = stateWith(records);
  RelayState::ReceiptMemo memo;
  const Conversation first = conversation(Agent::codex, "c",
                                          {codexMessage("user", 2, "Fix the parser"),
                                           codexMessage("assistant", 3, "Fixed the loop"),
                                           codexMessage("user", 4, "Run the tests"),
                                           codexMessage("assistant", 5, "All 212 tests pass")});
  state.settle("P", Agent::claude, first, &memo);
  ASSERT_TRUE(state.transfers().front().isPending());
  ASSERT_EQ(memo.searched.at("T1").lastID, first.messages.back().id.str());

  Conversation edited = conversation(Agent::codex, "c",
                                     {user("r2", "Check the cache"), assistant("r3", "Fixed the loop"),
                                      user("r4", "Run the tests"), first.messages.back()});
  edited.revision = revision;
  for (const Message& message : first.messages) edited.takenBack.push_back({message.id, 0});
  const RelayState::Settlement settled = state.settle("P", Agent::claude, edited, &memo);
  EXPECT_EQ(settled.received, std::vector<std::string>{"T1"});
  EXPECT_EQ(state.transfers().front().receivedMessageID, std::optional<std::string>("r2"));
}

}}  // namespace KELVO_UNITY_ID
