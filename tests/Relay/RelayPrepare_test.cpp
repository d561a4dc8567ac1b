// Preparing transfers and initial transfers, binding, and the delivery marks.

#include <gtest/gtest.h>

#include "KelvoCore/Relay/RelayState.h"
#include "support/RelayTestSupport.h"

using namespace kelvo;
using namespace kelvo::relaytest;
using Case = RelayError::Case;
using Status = RelayTransfer::Status;
using Mode = RelayDeliveryMode;

namespace { namespace KELVO_UNITY_ID {

// Pair P of Codex c and Claude k; pair Q of Codex c and Claude q (unlinked).
RelayRecords pairs() {
  // Order matters here: tests reach P as pairs index 0 and drop Q with pop_back. No link record is
  // made, so P and Q count as unrelated until a test adds one with linkOf.
  RelayRecords r;
  r.pairs.emplace_back("P", codexRef("c"), claudeRef("k"));
  r.pairs.emplace_back("Q", codexRef("c"), claudeRef("q"));
  return r;
}

// The default transcript ends on assistant message m2. That id comes back as sourceThrough, and
// its text is rendered under the assistant label. Passing {} gives an empty transcript, which
// leaves nothing to carry.
Conversation codexSide(std::vector<Message> messages = {user("m1", "Fix the bug"), assistant("m2", "Fixed")},
                       bool busy = false) {
  return conversation(Agent::codex, "c", std::move(messages), busy);
}

// Only the last id matters to a prepared transfer: k2 is what ends up in destinationBefore. An
// empty list leaves that field unset.
Conversation claudeSide(std::vector<Message> messages = {user("k1"), assistant("k2")}, bool busy = false,
                        bool branches = false) {
  return conversation(Agent::claude, "k", std::move(messages), busy, branches);
}

// Conversations are given in row order and pairIDs[i] joins conversations i and i+1, so there is
// one pair fewer than conversations. With {k, c, q} and {P, Q}, P joins k and c while Q joins c
// and q.
RelayLink linkOf(const std::string& id, std::vector<ConversationReference> conversations,
                 std::vector<std::string> pairIDs) {
  RelayLink link;
  link.id = id;
  link.conversations = std::move(conversations);
  link.pairIDs = std::move(pairIDs);
  return link;
}

// Several rows break two rules at once, and the expected case tells which one prepare looks at
// first. Together they pin this order: destination identity before archiving, and the
// destination's busy and branching state before the source's identity. Reordering the checks in
// prepare changes which error a caller sees, so it fails here.
TEST(RelayPrepare, ChecksInOrder) {
  struct Row {
    const char* name;
    // Rows that need no change pass nullptr, which makes an empty std::function; the loop tests it
    // before calling, since calling an empty one throws.
    std::function<void(RelayRecords&)> arrange;
    Conversation source;
    Conversation destination;
    std::string instruction;
    std::optional<std::string> start;
    Case expected;
  } rows[] = {
      {"no such pair",
       [](RelayRecords& r) { r.pairs.clear(); },
       codexSide(),
       claudeSide(),
       "x",
       {},
       Case::pairNotFound},
      {"wrong destination examined before archiving",
       [](RelayRecords& r) { r.pairs.edit(0).archivedAt = date(1); },
       codexSide(),
       conversation(Agent::claude, "q", {}),
       "x",
       {},
       Case::conversationMismatch},
      {"destination of the source's agent",
       nullptr,
       codexSide(),
       conversation(Agent::codex, "k", {}),
       "x",
       {},
       Case::conversationMismatch},
      {"archived pair",
       [](RelayRecords& r) { r.pairs.edit(0).archivedAt = date(1); },
       codexSide(),
       claudeSide(),
       "x",
       {},
       Case::pairArchived},
      {"pending initial transfer attached to the pair",
       [](RelayRecords& r) {
         // The transfer starts from Claude k and is not bound yet. The attachment alone ties it to
         // P, so it blocks P even though no link record exists.
         auto i = initialTransfer("I", claudeRef("k"));
         i.linkAttachment = RelayLinkAttachment{"P", RelayLinkEnd::leading};
         r.initialTransfers.push_back(i);
       },
       codexSide(),
       claudeSide(),
       "x",
       {},
       Case::pendingTransfer},
      {"pending initial transfer attached to another pair of the link",
       [](RelayRecords& r) {
         // In the row k, c, q the new transfer hangs on Q at the trailing end. It touches P only
         // through link L, which is enough to block a prepare on P.
         r.links.push_back(linkOf("L", {claudeRef("k"), codexRef("c"), claudeRef("q")}, {"P", "Q"}));
         auto i = initialTransfer("I", claudeRef("q"));
         i.linkAttachment = RelayLinkAttachment{"Q", RelayLinkEnd::trailing};
         r.initialTransfers.push_back(i);
       },
       codexSide(),
       claudeSide(),
       "x",
       {},
       Case::pendingTransfer},
      {"pending transfer of another pair of the link",
       [](RelayRecords& r) {
         // T belongs to Q and runs from Claude q, so it shares neither pair nor direction with the
         // call. The common link is what makes it block, as the unlinked case at the end of this
         // test shows by contrast.
         r.links.push_back(linkOf("L", {claudeRef("k"), codexRef("c"), claudeRef("q")}, {"P", "Q"}));
         r.transfers.push_back(transfer("T", "Q", Agent::claude));
       },
       codexSide(),
       claudeSide(),
       "x",
       {},
       Case::pendingTransfer},
      {"busy destination before a wrong source",
       nullptr,
       conversation(Agent::codex, "zz", {}),
       claudeSide({}, true, true),
       "x",
       {},
       Case::busy},
      {"branching destination",
       nullptr,
       conversation(Agent::codex, "zz", {}),
       claudeSide({}, false, true),
       "x",
       {},
       Case::ambiguousBranches},
      {"wrong source",
       nullptr,
       conversation(Agent::codex, "zz", {}),
       claudeSide(),
       "x",
       {},
       Case::conversationMismatch},
      {"busy source", nullptr, codexSide({}, true), claudeSide(), "x", {}, Case::busy},
      {"missing start", nullptr, codexSide(), claudeSide(), "x", "zz", Case::missingCheckpoint},
      {"nothing new and a blank instruction",
       [](RelayRecords& r) { r.checkpoints["P:codex"] = "m2"; },
       codexSide(),
       claudeSide(),
       " \n\t ",
       {},
       Case::emptyTransfer},
      {"a pending transfer the other way",
       [](RelayRecords& r) { r.transfers.push_back(transfer("T", "P", Agent::claude)); },
       codexSide(),
       claudeSide(),
       "x",
       {},
       Case::pendingTransfer},
  };
  // Records are rebuilt for each row, so an archived date or a link added by one row cannot reach
  // the next.
  for (const auto& row : rows) {
    auto records = pairs();
    if (row.arrange) row.arrange(records);
    auto state = stateWith(records);
    // Comparing the encoded state before and after covers pairs, links and transfers at once, so a
    // refused prepare that left a half-written record would show up.
    const auto before = encodeRelayState(state);
    EXPECT_RELAY_ERROR(
        state.prepare("P", Agent::codex, row.source, row.destination, row.instruction, row.start, Mode::submitted),
        row.expected)
        << row.name;
    EXPECT_EQ(encodeRelayState(state), before) << row.name;
  }
  // A pending transfer of an unlinked pair sharing the conversation does not block.
  auto records = pairs();
  // T even leaves from the same Codex c as the call, but it belongs to Q and no link joins Q to P.
  // The empty instruction is accepted because m1 and m2 are still there to carry.
  records.transfers.push_back(transfer("T", "Q", Agent::codex));
  auto state = stateWith(records);
  EXPECT_NO_THROW(state.prepare("P", Agent::codex, codexSide(), claudeSide(), "", {}, Mode::copied));
}

TEST(RelayPrepare, RecordsTheTransfer) {
  auto records = pairs();
  records.links.push_back(linkOf("L", {claudeRef("k"), codexRef("c"), claudeRef("q")}, {"P", "Q"}));
  // Notes are keyed by agent and session, here "codex:c". The transfer stores only the revision,
  // 6, as sourceNoteRevision, not the note's text in its payload.
  records.links[0].sourceNotes["codex:c"] = RelayLinkNote{"note", 6};
  auto state = stateWith(records);
  const auto t = state.prepare("P", Agent::codex, codexSide(), claudeSide(), "  Review this \n", {}, Mode::copied);
  EXPECT_EQ(t.id, testID(1));
  EXPECT_EQ(t.pairID, "P");
  // Parts are joined by a blank line: first the instruction with its outer whitespace trimmed,
  // then m1 under "me" and m2 under the assistant label.
  EXPECT_EQ(t.payload, "Review this\n\nme: Fix the bug\n\ncodex: Fixed");
  EXPECT_EQ(t.instruction, "Review this");
  EXPECT_EQ(t.sourceThrough, "m2");
  // This is the last message the destination held when the transfer was prepared, so k2 rather
  // than k1.
  EXPECT_EQ(t.destinationBefore, "k2");
  EXPECT_EQ(t.createdAt, date(1000));
  EXPECT_EQ(t.status, Status::awaitingReceipt);
  EXPECT_FALSE(t.receivedMessageID || t.retryable);
  EXPECT_EQ(t.deliveryMode, Mode::copied);
  EXPECT_EQ(t.assistantLabel, "codex");
  EXPECT_EQ(t.sourceNoteRevision, 6);
  ASSERT_EQ(state.transfers().size(), 1u);
  EXPECT_EQ(state.transfers()[0], t);
  // An assistant message was carried: the source label is frozen in the pair's context.
  EXPECT_EQ(state.pairs()[0].speakerContext, RelaySpeakerContext({{"codex:c", "codex"}}, {}));
  // Q shares both Codex c and the link with P, yet gets no context. The label is written to the
  // pair that the transfer goes through.
  EXPECT_FALSE(state.pairs()[1].speakerContext);
  // Preparing moves no checkpoint. The repeated call below therefore selects m1 and m2 again and
  // arrives at the same payload.
  EXPECT_TRUE(state.records().drafts.empty() && state.records().checkpoints.empty());

  // Same content again: the same record, whatever the delivery mode.
  const auto again = state.prepare("P", Agent::codex, codexSide(), claudeSide(), "Review this", {}, Mode::submitted);
  // Equality with t also means that the mode stays copied, although this call asked for submitted.
  EXPECT_EQ(again, t);
  EXPECT_EQ(state.transfers().size(), 1u);
  // Changed content while it is pending: refused.
  auto longer = codexSide();
  // With m3 added the payload would gain "me: More" and sourceThrough would become m3, so the
  // content no longer matches the pending record.
  longer.messages.push_back(user("m3", "More"));
  EXPECT_RELAY_ERROR(state.prepare("P", Agent::codex, longer, claudeSide(), "Review this", {}, Mode::copied),
                     Case::pendingTransfer);
  EXPECT_RELAY_ERROR(state.prepare("P", Agent::codex, codexSide(), claudeSide(), "Other", {}, Mode::copied),
                     Case::pendingTransfer);
  // Starting at m2 drops m1 from the payload, so a different start is a change of content even
  // though the instruction and the transcript are the same.
  EXPECT_RELAY_ERROR(state.prepare("P", Agent::codex, codexSide(), claudeSide(), "Review this", "m2", Mode::copied),
                     Case::pendingTransfer);
}

TEST(RelayPrepare, EdgesOfTheRecord) {
  // Only a user message: no label frozen. Empty transcripts: no sourceThrough, no destinationBefore.
  auto state = stateWith(pairs());
  // Nothing is carried, but a non-blank instruction is enough to avoid emptyTransfer and becomes
  // the whole payload.
  const auto t = state.prepare("P", Agent::codex, codexSide({}), claudeSide({}), "Just this", {}, Mode::copied);
  EXPECT_EQ(t.payload, "Just this");
  EXPECT_FALSE(t.sourceThrough);
  EXPECT_FALSE(t.destinationBefore);
  // There is neither a link nor a note for the source here, so the revision stays unset instead of
  // being 0.
  EXPECT_FALSE(t.sourceNoteRevision);
  EXPECT_FALSE(state.pairs()[0].speakerContext);

  // The last source message is a received quote without instruction: left out, still sourceThrough.
  auto records = pairs();
  // The quote was sent by Claude and arrived in the Codex transcript as m2. Sending m2 back would
  // return Claude's own text to it.
  auto quote = transfer("IN", "P", Agent::claude, Status::received);
  quote.receivedMessageID = "m2";
  records.transfers.push_back(quote);
  state = stateWith(records);
  const auto u = state.prepare("P", Agent::codex, codexSide(), claudeSide(), "", {}, Mode::copied);
  EXPECT_EQ(u.payload, "me: Fix the bug");
  // The range ends at the last message of the transcript, not at the last one rendered. A
  // follow-up transfer that starts after sourceThrough thus does not meet the skipped m2 again.
  EXPECT_EQ(u.sourceThrough, "m2");
  // m2 was the only assistant message and it was left out, so no label was used and none is
  // frozen.
  EXPECT_FALSE(state.pairs()[0].speakerContext);

  // A pair whose context labels the Codex side "codex 2" renders and freezes that label.
  records = pairs();
  // The label "codex" is already taken by session "other", so c gets the next free one, "codex 2".
  records.pairs.edit(0).speakerContext = RelaySpeakerContext({{"codex:other", "codex"}}, {});
  state = stateWith(records);
  const auto v = state.prepare("P", Agent::codex, codexSide(), claudeSide(), "", "m2", Mode::copied);
  EXPECT_EQ(v.payload, "codex 2: Fixed");
  EXPECT_EQ(state.pairs()[0].speakerContext->frozenLabels().at("codex:c"), "codex 2");
}

TEST(RelayPrepare, PrepareInitial) {
  const auto source = codexRef("c");
  // Codex c is already in P and Q. Existing pairs do not stop it from starting an initial transfer
  // to a new conversation.
  auto state = stateWith(pairs());
  struct Row {
    const char* name;
    Conversation conversation;
    std::string instruction;
    std::optional<std::string> start;
    Case expected;
  } rows[] = {
      {"another session", conversation(Agent::codex, "x", {}), "x", {}, Case::conversationMismatch},
      {"busy", codexSide({}, true), "x", {}, Case::busy},
      {"branching", conversation(Agent::codex, "c", {}, false, true), "x", {}, Case::ambiguousBranches},
      {"missing start", codexSide(), "x", "zz", Case::missingCheckpoint},
      {"empty", codexSide({}), "  ", {}, Case::emptyTransfer},
  };
  // All rows run against the same state. That works only because a refused call adds no record; a
  // leftover one would turn later rows into pendingTransfer.
  for (const auto& row : rows) {
    EXPECT_RELAY_ERROR(state.prepareInitial(source, row.conversation, row.instruction, row.start, {}, Mode::copied,
                                            std::nullopt, std::nullopt),
                       row.expected)
        << row.name;
  }
  EXPECT_TRUE(state.initialTransfers().empty());

  // Without a link attachment the caller's context decides the labels. It reserves "codex" for
  // another session, which is why c is rendered as "codex 2" below.
  const RelaySpeakerContext given({{"codex:other", "codex"}}, {});
  const auto i =
      state.prepareInitial(source, codexSide(), " Go ", "m2", {"claude:old"}, Mode::submitted, given, std::nullopt);
  // Five refused calls ran on this state before, yet the first id is handed out here, so a refusal
  // uses up no id.
  EXPECT_EQ(i.id, testID(1));
  // The destination is not passed in; it follows from the source, as the opposite agent.
  EXPECT_EQ(i.destinationAgent, Agent::claude);
  EXPECT_EQ(i.payload, "Go\n\ncodex 2: Fixed");
  EXPECT_EQ(i.instruction, "Go");
  EXPECT_EQ(i.sourceThrough, "m2");
  EXPECT_EQ(i.startMessageID, "m2");
  // These are the destination conversations known before the transfer. bindInitial later refuses
  // to bind to one of them, since it cannot be the newly created conversation.
  EXPECT_EQ(i.existingDestinationIDs, std::vector<std::string>{"claude:old"});
  EXPECT_EQ(i.createdAt, date(1000));
  EXPECT_EQ(i.deliveryMode, Mode::submitted);
  EXPECT_FALSE(i.boundPairID || i.retryable || i.nextInstruction || i.nextStartMessageID || i.linkAttachment);
  EXPECT_EQ(i.assistantLabel, "codex 2");
  EXPECT_EQ(i.speakerContext->frozenLabels().at("codex:c"), "codex 2");

  // The title, the list of existing destinations and the delivery mode all differ from the first
  // call, and "Go" equals " Go " once trimmed. None of these counts as content, so the pending
  // record comes back unchanged.
  EXPECT_EQ(
      state.prepareInitial(source.withTitle("renamed"), codexSide(), "Go", "m2", {}, Mode::copied, given, std::nullopt),
      i)
      << "same content: the pending record";
  EXPECT_RELAY_ERROR(state.prepareInitial(source, codexSide(), "Go on", "m2", {}, Mode::copied, given, std::nullopt),
                     Case::pendingTransfer);
  EXPECT_EQ(state.initialTransfers().size(), 1u);
}

TEST(RelayPrepare, PrepareInitialAttachedToALink) {
  // Row of P: [Claude k, Codex c]; a new Claude conversation joins at the trailing end, from c.
  auto records = pairs();
  // Dropping Q leaves P as a row of its own, with c at the trailing end.
  records.pairs.pop_back();
  records.drafts["P:codex"] = RelayDraft{"typed", std::nullopt, std::nullopt};
  // The source must stand at the end it attaches to. Here c is the trailing end of [k, c], while
  // the leading end is k, which is why the row with RelayLinkEnd::leading is a mismatch.
  const RelayLinkAttachment trailing{"P", RelayLinkEnd::trailing};
  struct Row {
    const char* name;
    std::function<void(RelayRecords&)> arrange;
    RelayLinkAttachment attachment;
    Case expected;
  } rows[] = {
      {"unknown anchor", nullptr, {"NONE", RelayLinkEnd::trailing}, Case::pairNotFound},
      {"archived anchor", [](RelayRecords& r) { r.pairs.edit(0).archivedAt = date(1); }, trailing, Case::pairArchived},
      {"source at the wrong end", nullptr, {"P", RelayLinkEnd::leading}, Case::conversationMismatch},
      {"full link",
       [](RelayRecords& r) {
         // Three conversations fill link L. In this row c comes first rather than last, and the
         // expected case is still linkCapacity.
         r.pairs.emplace_back("Q", codexRef("d"), claudeRef("k"));
         r.pairs.emplace_back("R", codexRef("d"), claudeRef("e"));
         r.links.push_back(linkOf("L", {codexRef("c"), claudeRef("k"), codexRef("d")}, {"P", "Q"}));
       },
       trailing, Case::linkCapacity},
      {"pending transfer in the row", [](RelayRecords& r) { r.transfers.push_back(transfer("T", "P", Agent::claude)); },
       trailing, Case::pendingTransfer},
      {"another initial transfer pending for the link",
       [](RelayRecords& r) {
         // The other transfer waits at the leading end and starts from k, so the two do not
         // compete for a place. A row still takes one pending initial transfer at a time.
         auto other = initialTransfer("I0", claudeRef("k"));
         other.linkAttachment = RelayLinkAttachment{"P", RelayLinkEnd::leading};
         r.initialTransfers.push_back(other);
       },
       trailing, Case::pendingTransfer},
  };
  for (const auto& row : rows) {
    auto r = records;
    if (row.arrange) row.arrange(r);
    auto state = stateWith(r);
    EXPECT_RELAY_ERROR(
        state.prepareInitial(codexRef("c"), codexSide(), "x", {}, {}, Mode::copied, std::nullopt, row.attachment),
        row.expected)
        << row.name;
  }

  auto state = stateWith(records);
  const auto i = state.prepareInitial(codexRef("c"), codexSide(), "x", {}, {}, Mode::copied,
                                      RelaySpeakerContext({{"codex:c", "ignored"}}, {}), trailing);
  EXPECT_EQ(i.assistantLabel, "codex") << "the row's context is used";
  // The row's context names each conversation in it, so k has its label even though only c's
  // messages are carried.
  EXPECT_EQ(i.speakerContext->frozenLabels().at("claude:k"), "claude");
  EXPECT_EQ(i.sourceNoteRevision, 0) << "the one-pair row's note for the source";
  EXPECT_EQ(i.linkAttachment, trailing);
  EXPECT_TRUE(state.links().empty()) << "nothing is linked before binding";
}

TEST(RelayPrepare, BindInitial) {
  auto records = pairs();
  records.pairs.pop_back();
  auto initial = initialTransfer("I", codexRef("c"));
  // The entry is written as agent and session, and claudeRef("old") below is the conversation it
  // excludes.
  initial.existingDestinationIDs = {"claude:old"};
  initial.payload = "codex: Fixed";
  initial.instruction = "";
  initial.sourceThrough = "m2";
  initial.assistantLabel = "codex";
  initial.deliveryMode = Mode::submitted;
  // Set to true so that the checks after binding can show that the flag is cleared on both the
  // transfer and the initial record.
  initial.retryable = true;
  records.initialTransfers.push_back(initial);
  auto state = stateWith(records);

  const auto before = encodeRelayState(state);
  EXPECT_RELAY_ERROR(state.bindInitial("none", claudeRef("new")), Case::transferNotFound);
  EXPECT_RELAY_ERROR(state.bindInitial("I", codexRef("new")), Case::conversationMismatch);
  EXPECT_RELAY_ERROR(state.bindInitial("I", claudeRef("old")), Case::destinationAlreadyExisted);
  // k is already the partner of c in P, so binding to it would make a second pair of the same two
  // conversations.
  EXPECT_RELAY_ERROR(state.bindInitial("I", claudeRef("k")), Case::pendingTransfer) << "already paired";
  EXPECT_EQ(encodeRelayState(state), before);

  // Binding turns the initial record into a normal pair and transfer. The payload, sourceThrough,
  // creation time and delivery mode are taken over as stored, not worked out again from a
  // transcript.
  const auto pair = state.bindInitial("I", claudeRef("new"));
  EXPECT_EQ(pair.codex, codexRef("c"));
  EXPECT_EQ(pair.claude, claudeRef("new"));
  ASSERT_EQ(state.transfers().size(), 1u);
  const auto& t = state.transfers()[0];
  // The transfer keeps the id of its initial record. Both can then be reached by one id, which the
  // delivery marks rely on.
  EXPECT_EQ(t.id, "I");
  EXPECT_EQ(t.pairID, pair.id);
  EXPECT_EQ(t.source, Agent::codex);
  EXPECT_EQ(t.payload, "codex: Fixed");
  EXPECT_EQ(t.sourceThrough, "m2");
  // The conversation is new, so there is no earlier message to record.
  EXPECT_FALSE(t.destinationBefore);
  EXPECT_EQ(t.createdAt, initial.createdAt);
  EXPECT_EQ(t.deliveryMode, Mode::submitted);
  EXPECT_FALSE(t.retryable);
  // The initial record is kept after binding, now carrying the pair's id, so a later call for "I"
  // can be answered from it.
  EXPECT_EQ(state.initialTransfers()[0].boundPairID, pair.id);
  EXPECT_EQ(state.initialTransfers()[0].retryable, false);

  // Again with the same destination: the same pair, nothing appended.
  const auto after = encodeRelayState(state);
  // A caller may repeat the bind after an interruption: the same destination is answered with the
  // existing pair, another one is refused.
  EXPECT_EQ(state.bindInitial("I", claudeRef("new")).id, pair.id);
  EXPECT_EQ(encodeRelayState(state), after);
  EXPECT_RELAY_ERROR(state.bindInitial("I", claudeRef("else")), Case::conversationMismatch);
  // The session id matches but the path differs, and that already makes it another conversation.
  EXPECT_RELAY_ERROR(state.bindInitial("I", ref(Agent::claude, "new", "/other/new.jsonl")), Case::conversationMismatch);
}

TEST(RelayPrepare, BindInitialJoinsTheLinkOrLeavesNothing) {
  auto records = pairs();
  records.pairs.pop_back();
  auto initial = initialTransfer("I", codexRef("c"));
  initial.linkAttachment = RelayLinkAttachment{"P", RelayLinkEnd::trailing};
  initial.assistantLabel = "codex";
  records.initialTransfers.push_back(initial);

  auto state = stateWith(records);
  const auto pair = state.bindInitial("I", claudeRef("new"));
  // No link existed before. Binding creates one from the anchor pair P and the new pair, in that
  // row order.
  ASSERT_EQ(state.links().size(), 1u);
  const auto& link = state.links()[0];
  EXPECT_EQ(link.conversations.back(), claudeRef("new"));
  EXPECT_EQ(link.pairIDs, (std::vector<std::string>{"P", pair.id}));
  EXPECT_EQ(pair.speakerContext, link.speakerContext) << "the returned pair is the current record";
  // k already holds "claude" in this row, so the second Claude conversation is numbered.
  EXPECT_EQ(link.speakerContext.label(claudeRef("new")), "claude 2");

  // The attachment fails (a transfer of the anchor awaits receipt): no pair, transfer or binding.
  records.transfers.push_back(transfer("T", "P", Agent::claude));
  // The state is built afresh from records, where "I" is still unbound, so the bind below takes
  // the full path again instead of returning the earlier pair.
  state = stateWith(records);
  const auto before = encodeRelayState(state);
  // The attachment is part of the bind. If it is refused, the new pair and transfer must not
  // remain either, or "I" would be half bound.
  EXPECT_RELAY_ERROR(state.bindInitial("I", claudeRef("new")), Case::pendingTransfer);
  EXPECT_EQ(encodeRelayState(state), before);
}

TEST(RelayPrepare, DeliveryMarks) {
  auto records = pairs();
  records.transfers = {transfer("T", "P", Agent::codex), transfer("R", "P", Agent::claude, Status::received)};
  auto unbound = initialTransfer("U", codexRef("c"));
  auto bound = initialTransfer("B", codexRef("c"));
  // The bound record has a transfer of the same id, added below; it lands at index 2, after T and
  // R.
  bound.boundPairID = "P";
  auto lost = initialTransfer("LOST", codexRef("c"));
  lost.boundPairID = "P";  // its transfer is missing
  records.initialTransfers = {unbound, bound, lost};
  records.transfers.push_back(transfer("B", "P", Agent::codex));
  auto state = stateWith(records);

  state.setRetryable("T", true);
  EXPECT_EQ(state.transfers()[0].retryable, true);
  // Submitting sets the mode and also clears the retry flag that was just set.
  state.markSubmitted("T");
  EXPECT_EQ(state.transfers()[0].deliveryMode, Mode::submitted);
  EXPECT_EQ(state.transfers()[0].retryable, false);
  state.markSubmitted("R");  // the status is not looked at
  EXPECT_EQ(state.transfers()[1].deliveryMode, Mode::submitted);

  const auto before = encodeRelayState(state);
  // R is already received, and for setRetryable that counts as not found. markSubmitted accepted
  // the same transfer above.
  EXPECT_RELAY_ERROR(state.setRetryable("R", true), Case::transferNotFound);
  EXPECT_RELAY_ERROR(state.setRetryable("none", true), Case::transferNotFound);
  EXPECT_RELAY_ERROR(state.markSubmitted("none"), Case::transferNotFound);
  EXPECT_RELAY_ERROR(state.markInitialSubmitted("none"), Case::transferNotFound);
  EXPECT_RELAY_ERROR(state.markInitialRetryable("none"), Case::transferNotFound);
  // Once bound, an initial transfer can no longer be marked for retry.
  EXPECT_RELAY_ERROR(state.markInitialRetryable("B"), Case::pendingTransfer);
  // The missing transfer is noticed before the initial record is changed; the comparison below
  // would otherwise see the new mode on LOST.
  EXPECT_RELAY_ERROR(state.markInitialSubmitted("LOST"), Case::transferNotFound);
  EXPECT_EQ(encodeRelayState(state), before) << "a refused mark writes nothing";

  state.markInitialRetryable("U");
  EXPECT_EQ(state.initialTransfers()[0].retryable, true);
  state.markInitialSubmitted("U");
  EXPECT_EQ(state.initialTransfers()[0].deliveryMode, Mode::submitted);
  EXPECT_EQ(state.initialTransfers()[0].retryable, false);
  // A bound initial record and its transfer are marked together, so the two never disagree on how
  // the text was delivered.
  state.markInitialSubmitted("B");
  EXPECT_EQ(state.initialTransfers()[1].deliveryMode, Mode::submitted);
  EXPECT_EQ(state.transfers()[2].deliveryMode, Mode::submitted) << "its bound transfer too";
  EXPECT_EQ(state.transfers()[2].retryable, false);
}

}}  // namespace
