// The window's presentation: phase and headline, the snapshot, conversation titles, and the two
// operations that act on the panel's directions and pending transfers.

#include <gtest/gtest.h>

#include <filesystem>

#include "Kelvo/Workspace/KelvoWorkspacePresentation.h"
#include "support/RelayTestSupport.h"
#include "support/WorkspaceTestSupport.h"

namespace kelvo {

void PrintTo(const KelvoWorkspaceSnapshot::Route& r, std::ostream* os) {
  *os << "{" << r.id << ", " << r.fromID << " -> " << r.toID << ", \"" << r.title << "\", " << r.selected << "}";
}

namespace { namespace KELVO_UNITY_ID {

using namespace workspacetest;
using relaytest::date;
using relaytest::initialTransfer;
using relaytest::transfer;
using Phase = KelvoWorkspaceState::Phase;

// ---- Phase and headline ----

KelvoWorkspaceState flags(std::initializer_list<bool KelvoWorkspaceState::*> set) {
  KelvoWorkspaceState state;
  for (auto member : set) state.*member = true;
  return state;
}

TEST(WorkspaceState, PhaseAndHeadlineFollowOnePrecedence) {
  using S = KelvoWorkspaceState;
  struct Case {
    const char* name;
    KelvoWorkspaceState state;
    bool waitingForPaste;
    bool hasMessages;
    Phase phase;
    std::string title;
  };
  const Case cases[] = {
      {"nothing", flags({}), false, true, Phase::noSource, "Choose a conversation"},
      {"sending beats everything",
       flags({&S::sending, &S::loading, &S::needsDestination, &S::otherPending, &S::hasPending}), false, true,
       Phase::sending, "Sending to Claude 2\u2026"},
      {"loading beats a missing direction", flags({&S::loading, &S::needsDestination}), false, true, Phase::loading,
       "Loading conversation\u2026"},
      {"direction", flags({&S::needsDestination, &S::otherPending}), false, true, Phase::chooseDestination,
       "Choose a destination"},
      {"other pending", flags({&S::otherPending, &S::hasPending}), false, true, Phase::otherPending,
       "Another transfer is pending"},
      {"retry beats failure", flags({&S::hasPending, &S::canRetry, &S::hasFailure}), false, true, Phase::notSent,
       "Not sent"},
      {"pending with failure", flags({&S::hasPending, &S::hasFailure}), false, true, Phase::unconfirmed,
       "Delivery unconfirmed"},
      {"pending, pasted", flags({&S::hasPending, &S::hasSource}), true, true, Phase::checking, "Waiting for paste"},
      {"pending", flags({&S::hasPending}), false, true, Phase::checking, "Checking delivery\u2026"},
      {"failure without a source", flags({&S::hasFailure}), false, true, Phase::failed, "Couldn't complete the action"},
      {"busy source", flags({&S::hasSource, &S::busy, &S::hasContent}), false, true, Phase::waitingForSource,
       "Waiting for Codex"},
      {"no content", flags({&S::hasSource}), false, true, Phase::upToDate, "Up to date"},
      {"instructions only", flags({&S::hasSource, &S::hasContent}), false, false, Phase::ready,
       "Ready \u00B7 Instructions only"},
      {"ready", flags({&S::hasSource, &S::hasContent}), false, true, Phase::ready, "Ready"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    KelvoWorkspaceSnapshot snapshot;
    snapshot.state = c.state;
    snapshot.destination = "Claude 2";
    snapshot.sourceLabel = "Codex";
    snapshot.waitingForPaste = c.waitingForPaste;
    if (c.hasMessages) snapshot.messages = {relaytest::user("m1")};
    EXPECT_EQ(c.state.phase(), c.phase);
    EXPECT_EQ(snapshot.statusTitle(), c.title);
  }
}

TEST(WorkspaceState, CommandAvailabilityFollowsThePanel) {
  KelvoWorkspaceSnapshot snapshot;
  snapshot.state.hasSource = true;
  snapshot.canSend = snapshot.canCopy = snapshot.hasRange = snapshot.hasPending = true;
  EXPECT_EQ(transferCommandAvailability(snapshot, true, false),
            (KelvoTransferCommandAvailability{true, true, true, true, true}));
  EXPECT_EQ(transferCommandAvailability(snapshot, true, true),
            (KelvoTransferCommandAvailability{false, false, true, true, true}));
  EXPECT_EQ(transferCommandAvailability(snapshot, false, false), KelvoTransferCommandAvailability{});
  snapshot.checkingDelivery = true;
  EXPECT_FALSE(transferCommandAvailability(snapshot, true, false).checkDelivery);
  snapshot.state.loading = true;
  EXPECT_EQ(transferCommandAvailability(snapshot, true, false), KelvoTransferCommandAvailability{});
}

// ---- The snapshot ----

struct World : ModelFixture {
  ConversationReference c1, c2, l1;
  World() {
    c1 = referenceOf(
        home.writeCodex("0199cccc-0000-7000-8000-000000000001", {{"user", "c1 question"}, {"assistant", "c1 answer"}}),
        Agent::codex);
    c2 = referenceOf(home.writeCodex("0199cccc-0000-7000-8000-000000000002", {{"user", "c2"}}), Agent::codex);
    l1 = referenceOf(
        home.writeClaude("11111111-1111-4111-8111-111111111111", {{"user", "l1 question"}, {"assistant", "l1 answer"}}),
        Agent::claude);
  }
  void seed(const RelayRecords& records) { restoreRelayRecords(home, m(), RelayState(records)); }
  KelvoWorkspaceSnapshot snap() { return m().workspaceSnapshot(); }
};

TEST(WorkspaceSnapshot, AFreshModel) {
  World w;
  const auto s = w.snap();
  ASSERT_EQ(s.endpoints.size(), 2u);
  EXPECT_EQ(s.endpoints[0], (KelvoWorkspaceSnapshot::Endpoint{"claude", Agent::claude, "Claude", "New conversation",
                                                              "To", true, false}));
  EXPECT_EQ(s.endpoints[1], (KelvoWorkspaceSnapshot::Endpoint{"codex", Agent::codex, "Codex", "New conversation",
                                                              "From", true, false}));
  EXPECT_TRUE(s.routes.empty());
  EXPECT_EQ(s.contextID, "new:empty:draft");
  EXPECT_FALSE(s.needsFolder || s.canExtend || s.canCopy || s.hasRange || s.canOpenCodex || s.canShowPending);
  EXPECT_FALSE(s.workingFolder);
  EXPECT_EQ(s.pendingMessage, "");
  EXPECT_EQ(s.primaryTitle, "Start in Claude");
  EXPECT_EQ(s.state.phase(), Phase::noSource);
}

// The transfer's messages are worked out once per change of what they come from: snapshots taken
// in between share one list, and a new range or a longer conversation gives the new messages.
TEST(WorkspaceSnapshot, TheMessagesAreSharedUntilWhatTheyComeFromChanges) {
  World w;
  auto& model = w.m();
  chooseSourceCard(model, w.c1);
  w.settle();
  const auto first = w.snap();
  ASSERT_EQ(first.messages.size(), 2u);
  EXPECT_TRUE(w.snap().messages.sameList(first.messages));

  model.selectRange(first.messages[1].id);
  EXPECT_EQ(w.snap().messages.size(), 1u);
  model.selectRange(std::nullopt);
  EXPECT_EQ(w.snap().messages, first.messages);

  w.home.writeCodex("0199cccc-0000-7000-8000-000000000001",
                    {{"user", "c1 question"}, {"assistant", "c1 answer"}, {"user", "c1 more"}});
  model.refresh();
  w.settle();
  const auto longer = w.snap();
  ASSERT_EQ(longer.messages.size(), 3u);
  EXPECT_EQ(longer.messages[2].text, "c1 more");
}

TEST(WorkspaceSnapshot, ASourceWithoutAPair) {
  World w;
  auto& model = w.m();
  chooseSourceCard(model, w.c1);
  w.settle();
  auto s = w.snap();
  EXPECT_EQ(s.endpoints[1].title, w.c1.title);
  EXPECT_FALSE(s.endpoints[1].isNew);
  EXPECT_FALSE(s.endpoints[1].canStartNew);
  EXPECT_TRUE(s.endpoints[0].isNew);
  EXPECT_TRUE(s.endpoints[0].canStartNew);
  EXPECT_FALSE(s.needsFolder);
  EXPECT_TRUE(s.hasRange);
  EXPECT_TRUE(s.canCopy);
  EXPECT_EQ(s.messages.size(), 2u);
  EXPECT_EQ(s.statusTitle(), "Ready");
  EXPECT_EQ(s.contextID, "new:" + w.c1.id() + ":draft");

  // A Claude source towards a new Codex conversation needs a working folder: the source's own
  // until one is chosen.
  chooseSourceCard(model, w.l1);
  w.settle();
  s = w.snap();
  EXPECT_TRUE(s.needsFolder);
  EXPECT_EQ(s.workingFolder, w.l1.workingDirectory);
  EXPECT_EQ(s.endpoints[0].role, "From");
  EXPECT_EQ(s.endpoints[1].role, "To");
}

TEST(WorkspaceSnapshot, APairOutsideALinkHasTwoRoutesCodexFirst) {
  World w;
  auto& model = w.m();
  RelayRecords records;
  records.pairs = {RelayPair("P1", w.c1, w.l1)};
  w.seed(records);
  openDirection(model, records.pairs[0], Agent::claude);
  w.settle();
  const auto s = w.snap();
  EXPECT_TRUE(s.endpoints[0].canStartNew && s.endpoints[1].canStartNew);
  ASSERT_EQ(s.routes.size(), 2u);
  EXPECT_EQ(s.routes[0], (KelvoWorkspaceSnapshot::Route{"P1:codex", "codex", "claude", "Codex \u2192 Claude", false}));
  EXPECT_EQ(s.routes[1], (KelvoWorkspaceSnapshot::Route{"P1:claude", "claude", "codex", "Claude \u2192 Codex", true}));
  EXPECT_EQ(s.primaryTitle, "Send to Codex");
  EXPECT_TRUE(s.canExtend);
  EXPECT_EQ(s.contextID, "P1:" + w.l1.id() + ":draft");

  // Choosing the other route opens the pair in that direction; nothing while sending.
  {
    HeldSend send(w.executor, model);
    model.chooseWorkspaceRoute("P1:codex");
    EXPECT_EQ(model.source(), Agent::claude);
  }
  model.chooseWorkspaceRoute("P1:codex");
  EXPECT_EQ(model.source(), Agent::codex);
  w.settle();
  EXPECT_TRUE(w.snap().routes[0].selected);
}

TEST(WorkspaceSnapshot, ALinkOfThree) {
  World w;
  auto& model = w.m();
  RelayRecords records;
  records.pairs = {RelayPair("P1", w.c1, w.l1), RelayPair("P2", w.c2, w.l1), RelayPair("P3", w.c2, w.l1)};
  records.pairs.edit(2).archivedAt = date(3);
  RelayLink link;
  link.id = "L";
  link.conversations = {w.c1, w.l1, w.c2};
  link.pairIDs = {"P1", "P2"};
  link.speakerContext = RelaySpeakerContext({{w.c1.id(), "codex"}, {w.l1.id(), "claude"}, {w.c2.id(), "codex 2"}}, {});
  records.pairs.edit(1).speakerContext = link.speakerContext;
  records.links = {link};
  w.seed(records);

  // From the middle conversation, two neighbours and no remembered direction: none chosen.
  chooseSourceCard(model, w.l1);
  w.settle();
  model.openSidebarLink(records.pairs[0]);
  w.settle();
  auto s = w.snap();
  ASSERT_EQ(s.endpoints.size(), 3u);
  EXPECT_EQ(s.endpoints[0].id, w.c1.id());
  EXPECT_EQ(s.endpoints[2].name, "Codex 2");
  EXPECT_EQ(s.endpoints[1].role, "From");
  EXPECT_EQ(s.endpoints[0].role, "");
  EXPECT_EQ(s.endpoints[2].role, "");
  ASSERT_EQ(s.routes.size(), 4u);
  EXPECT_EQ(s.routes[0].id, "P1:codex");
  EXPECT_EQ(s.routes[2],
            (KelvoWorkspaceSnapshot::Route{"P2:codex", w.c2.id(), w.l1.id(), "Codex 2 \u2192 Claude", false}));
  for (const auto& route : s.routes) EXPECT_FALSE(route.selected);
  EXPECT_FALSE(s.canExtend);
  EXPECT_EQ(s.state.phase(), Phase::chooseDestination);

  // Choosing a direction inside the link opens its pair and marks the route.
  model.chooseWorkspaceRoute("P2:claude");
  w.settle();
  s = w.snap();
  EXPECT_EQ(model.selectedPairID(), "P2");
  EXPECT_EQ(s.endpoints[2].role, "To");
  EXPECT_TRUE(s.routes[3].selected);
  EXPECT_EQ(s.primaryTitle, "Send to Codex 2");
  // An archived pair's route id does nothing.
  model.chooseWorkspaceRoute("P3:codex");
  EXPECT_EQ(model.selectedPairID(), "P2");
}

TEST(WorkspaceSnapshot, ASavedTransferOnTheCard) {
  World w;
  auto& model = w.m();
  RelayRecords records;
  records.pairs = {RelayPair("P1", w.c1, w.l1)};
  auto t = transfer("T1", "P1", Agent::codex);
  t.retryable = false;
  records.transfers = {t};
  w.seed(records);
  openDirection(model, records.pairs[0], Agent::codex);
  w.settle();
  auto s = w.snap();
  EXPECT_TRUE(s.hasPending && s.state.hasPending);
  EXPECT_EQ(s.primaryTitle, "Retry to Claude");
  EXPECT_EQ(s.pendingMessage, "payload T1");
  EXPECT_FALSE(s.canCopy) << "a transfer that went is not offered for a second paste";
  EXPECT_FALSE(s.canExtend);
  EXPECT_TRUE(s.canSubmitDraft);
  EXPECT_EQ(s.contextID, "P1:" + w.c1.id() + ":T1");
  EXPECT_EQ(s.statusTitle(), "Checking delivery\u2026");

  // The other direction of the same pair: another transfer is pending.
  model.chooseWorkspaceRoute("P1:claude");
  w.settle();
  s = w.snap();
  EXPECT_TRUE(s.state.otherPending);
  EXPECT_EQ(s.state.phase(), Phase::otherPending);
  EXPECT_TRUE(s.canShowPending);
  model.showPendingWorkspaceTransfer();
  w.settle();
  EXPECT_EQ(model.source(), Agent::codex);
  EXPECT_TRUE(w.snap().hasPending);
}

// A Send into Codex that Kelvo began and never finished (it was ended in between): the card says
// what happened and how to go on, and Retry is offered (it looks in Codex first); a transfer copied
// by hand into Codex still waits for its paste.
TEST(WorkspaceSnapshot, ASendIntoCodexCutShortSaysSoAndOffersRetry) {
  for (const bool sent : {true, false}) {
    SCOPED_TRACE(sent ? "Send began" : "copied by hand");
    World w;
    auto& model = w.m();
    RelayRecords records;
    records.pairs = {RelayPair("P1", w.c1, w.l1)};
    auto t = transfer("T1", "P1", Agent::claude);
    t.deliveryMode = RelayDeliveryMode::copied;
    if (sent) t.retryable = false;
    records.transfers = {t};
    w.seed(records);
    openDirection(model, records.pairs[0], Agent::claude);
    w.settle();
    const auto s = w.snap();
    EXPECT_TRUE(s.hasPending);
    if (sent) {
      EXPECT_EQ(s.state.phase(), Phase::notSent);
      EXPECT_TRUE(s.state.canRetry);
      ASSERT_TRUE(s.error);
      EXPECT_NE(s.error->find("Kelvo never sends it again by itself"), std::string::npos) << *s.error;
      EXPECT_NE(s.error->find("use Retry"), std::string::npos) << *s.error;
      EXPECT_FALSE(s.waitingForPaste);
      EXPECT_TRUE(s.canSend);
    } else {
      EXPECT_EQ(s.statusTitle(), "Waiting for paste");
      EXPECT_FALSE(s.error);
    }
  }
}

// The card says who set transfers aside, how many, and where their notes are. Those never pasted,
// whose messages a late copy of an older transfer brought, are said apart from those that have not
// arrived.
TEST(WorkspaceSnapshot, TheCardSaysWhoSetTransfersAside) {
  const std::string neverPasted =
      "Never pasted: a transfer of this direction, set aside because a late copy of an older one, pasted in Claude "
      "Code, brought its messages at ";
  struct Row {
    const char* name;
    std::string kinds;  // one transfer set aside each: by the user (u), taken back (t), overtaken (o)
    std::string says;
    std::string then;
    std::string notes;
  } rows[] = {
      {"set aside in Kelvo", "u", "Set aside in Kelvo: a transfer of this direction, not found in Claude Code at ",
       ", so it has not arrived. Its messages are offered again", ", and its note is back in the instructions."},
      {"taken back and set aside", "ttu",
       "Taken back in Claude Code: 2 transfers of this direction, withdrawn, rewound away or left behind by a terminal "
       "there, and 1 set aside in Kelvo, the last at ",
       ", so they have not arrived. Their messages are offered again",
       ", and their notes are back in the instructions."},
      // Never pasted: a late copy of an older transfer brought what it carried.
      {"overtaken", "o", neverPasted, ". Whatever else it carried is offered again",
       ", and its note is back in the instructions."},
      {"taken back and overtaken", "to",
       "Taken back in Claude Code: a transfer of this direction, withdrawn, rewound away or left behind by a terminal "
       "there at ",
       ", so it has not arrived. Its messages are offered again. " + neverPasted,
       ". Whatever else it carried is offered again. Their notes are back in the instructions."},
      {"set aside and overtaken", "uo",
       "Set aside in Kelvo: a transfer of this direction, not found in Claude Code at ",
       ", so it has not arrived. Its messages are offered again. " + neverPasted,
       ". Whatever else it carried is offered again. Their notes are back in the instructions."},
      {"taken back, set aside and two overtaken", "tuoo",
       "Taken back in Claude Code: a transfer of this direction, withdrawn, rewound away or left behind by a terminal "
       "there, and 1 set aside in Kelvo, the last at ",
       ", so they have not arrived. Their messages are offered again. Never pasted: 2 transfers of this direction, "
       "set aside because a late copy of an older one, pasted in Claude Code, brought their messages, the last at ",
       ". Whatever else they carried is offered again. Their notes are back in the instructions."},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    World w;
    auto& model = w.m();
    RelayRecords records;
    records.pairs = {RelayPair("P1", w.c1, w.l1)};
    int n = 0;
    for (const char kind : row.kinds) {
      auto t = transfer("T" + std::to_string(++n), "P1", Agent::codex, RelayTransfer::Status::setAside);
      t.instruction = "note " + std::to_string(n);
      t.setAsideAt = date(5000 + n);
      if (kind == 'u') t.setAsideByUser = true;
      if (kind == 'o') t.overtakenBy = "T0";
      t.noteBack = RelayTransfer::NoteBack::added;
      records.transfers.push_back(t);
    }
    w.seed(records);
    openDirection(model, records.pairs[0], Agent::codex);
    w.settle();
    const auto s = w.snap();
    ASSERT_TRUE(s.takenBack);
    EXPECT_EQ(s.takenBack->rfind(row.says, 0), 0u) << *s.takenBack;
    EXPECT_NE(s.takenBack->find(row.then), std::string::npos) << *s.takenBack;
    EXPECT_TRUE(s.takenBack->ends_with(row.notes)) << *s.takenBack;
    if (row.kinds.find('t') == std::string::npos) {
      EXPECT_EQ(s.takenBack->find("withdrawn"), std::string::npos) << "said of none taken back: " << *s.takenBack;
    }
  }
}

TEST(WorkspaceSnapshot, ACopiedNewConversationStartWaitsForPaste) {
  World w;
  auto& model = w.m();
  RelayRecords records;
  records.pairs = {RelayPair("P1", w.c1, w.l1)};
  auto t = transfer("T1", "P1", Agent::codex);  // no delivery mode
  records.transfers = {t};
  records.initialTransfers = {initialTransfer("I1", w.c2)};
  w.seed(records);
  model.openInitial(records.initialTransfers[0]);
  w.settle();
  const auto s = w.snap();
  EXPECT_TRUE(s.waitingForPaste);
  EXPECT_EQ(s.statusTitle(), "Waiting for paste");
  EXPECT_EQ(s.pendingMessage, "payload I1");
  EXPECT_EQ(s.contextID, "I1:" + w.c2.id() + ":I1");
}

TEST(WorkspaceSnapshot, APendingTransferOfAClosedPairOffersNothingToOpen) {
  World w;
  KelvoModel* model = &w.m();
  // P1 (c1-l1) and P2 (c2-l1) form a link; the link's pending transfer belongs to P2, which is
  // closed in the records while the link still names it.
  RelayRecords records;
  records.pairs = {RelayPair("P1", w.c1, w.l1), RelayPair("P2", w.c2, w.l1)};
  records.pairs.edit(1).archivedAt = date(4);
  RelayLink link;
  link.id = "L";
  link.conversations = {w.c1, w.l1, w.c2};
  link.pairIDs = {"P1", "P2"};
  records.links = {link};
  records.transfers = {transfer("T2", "P2", Agent::codex)};
  w.seed(records);
  openDirection(*model, records.pairs[0], Agent::codex);
  w.settle();
  auto s = w.snap();
  EXPECT_EQ(s.state.phase(), Phase::otherPending);
  EXPECT_FALSE(s.canShowPending);
  const auto before = model->changes().notificationCount();
  model->showPendingWorkspaceTransfer();
  EXPECT_EQ(model->changes().notificationCount(), before);

  // With a new-conversation start attached to the link, that one opens instead.
  auto initial = initialTransfer("I1", w.c1);
  initial.linkAttachment = RelayLinkAttachment{"P1", RelayLinkEnd::leading};
  records.initialTransfers = {initial};
  model = &w.restart(RelayState(records));  // as the app finds them at its next start
  openDirection(*model, records.pairs[0], Agent::codex);
  w.settle();
  EXPECT_TRUE(w.snap().canShowPending);
  model->showPendingWorkspaceTransfer();
  EXPECT_EQ(model->selectedInitialID(), "I1");
}

// A delivery that failed: without retry it is unconfirmed, with retry not sent; the card shows the
// transfer's failure, after the model's own error.
TEST(WorkspaceSnapshot, AFailedDeliveryOnTheCard) {
  struct Case {
    const char* name;
    Agent source;
    std::string failure;
    Phase phase;
  };
  const std::vector<Case> cases = {
      // No Claude desktop session to deliver into: it may have arrived, so no retry.
      {"into Claude", Agent::codex,
       "Couldn't verify the Claude Desktop Code conversation ID or accessibility permission. Use Copy to recover.",
       Phase::unconfirmed},
      // No Codex tool: nothing was sent, so it may be retried.
      {"into Codex", Agent::claude, std::string(CodexRelaySender::notFoundText), Phase::notSent},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    World w;
    auto& model = w.m();
    openSendablePair(w.executor, model, w.c1, w.l1, c.source);
    model.sendRelay();
    w.settle();
    ASSERT_EQ(model.kept().transferFailures.size(), 1u);
    EXPECT_TRUE(model.error()->starts_with(c.failure)) << *model.error();
    model.setError(std::nullopt);
    const auto s = w.snap();
    EXPECT_TRUE(s.error && s.error->starts_with(c.failure)) << s.error.value_or("none");
    EXPECT_EQ(s.state.phase(), c.phase);
    model.setError("Something else.");
    EXPECT_EQ(w.snap().error, "Something else.");
  }
}

// A side that cannot be carried from says why on its card, never "Up to date", and offers no Send
// that would do nothing: a Claude conversation whose earlier prompt was edited after it was
// answered has two branches Kelvo cannot choose between. The Codex side of the same pair still
// carries its new messages.
TEST(WorkspaceSnapshot, ASideThatCannotBeCarriedFromSaysWhy) {
  World w;
  auto& model = w.m();
  const std::string session = "33333333-3333-4333-8333-333333333333";
  std::string branched;
  const auto record = [&](const std::string& uuid, const std::string& parent, const std::string& role,
                          const std::string& text) {
    json::Json line = {{"type", role}, {"uuid", uuid}, {"sessionId", session}, {"cwd", "/work"}};
    line["parentUuid"] = parent.empty() ? json::Json(nullptr) : json::Json(parent);
    line["message"] = {{"role", role}, {"content", text}};
    if (role == "assistant") line["message"]["stop_reason"] = "end_turn";
    branched += jsonLine(line);
  };
  record("b1", "", "user", "first");
  record("b2", "b1", "assistant", "first answer");
  // Two sessions of the tool on one conversation, each going on from b2 at once.
  record("b3", "b2", "user", "asked once");
  record("b5", "b2", "user", "asked again");
  record("b4", "b3", "assistant", "answered once");
  record("b6", "b5", "assistant", "answered again");
  const auto claude = referenceOf(w.home.write("home/.claude/projects/-work/" + session + ".jsonl", branched),
                                  Agent::claude);
  RelayRecords records;
  records.pairs = {RelayPair("P1", w.c1, claude)};
  w.seed(records);

  const std::string ambiguous = "The transcript has ambiguous branches. Choose a new dedicated conversation.";
  openDirection(model, records.pairs[0], Agent::claude);
  w.settle();
  ASSERT_TRUE(model.conversation());
  for (const std::string note : {"", "and carry on"}) {
    SCOPED_TRACE(note);
    model.setInstruction(note);
    const auto s = w.snap();
    EXPECT_EQ(s.state.phase(), Phase::failed);
    EXPECT_EQ(s.statusTitle(), "Couldn't follow Claude's conversation");
    EXPECT_EQ(s.error, ambiguous);
    EXPECT_FALSE(s.errorDismissable);
    EXPECT_FALSE(s.canSend);
    EXPECT_FALSE(s.canCopy);
  }
  model.sendRelay();  // as a shortcut would press it
  w.settle();
  EXPECT_FALSE(model.isSending());

  // The other direction: Codex's messages are new, and a send says why it cannot go.
  model.setInstruction("");
  openDirection(model, records.pairs[0], Agent::codex);
  w.settle();
  auto s = w.snap();
  EXPECT_EQ(s.state.phase(), Phase::ready);
  EXPECT_EQ(s.messages.size(), 2u);
  EXPECT_TRUE(s.canSend);

  // A new conversation started from it would take the same branches: said before any Start.
  chooseSourceCard(model, claude);
  w.settle();
  s = w.snap();
  EXPECT_EQ(s.statusTitle(), "Couldn't follow Claude's conversation");
  EXPECT_EQ(s.error, ambiguous);
  EXPECT_FALSE(s.canSend || s.canCopy);
}

// A source whose transcript cannot be read says so until a read succeeds, also once the error
// it raised is dismissed: not "Up to date", and no Send.
TEST(WorkspaceSnapshot, AnUnreadableSourceStaysSaidUntilItReads) {
  World w;
  auto& model = w.m();
  RelayRecords records;
  records.pairs = {RelayPair("P1", w.c1, w.l1)};
  w.seed(records);
  const std::string kept = w.home.folder().path() + "/kept.jsonl";
  std::filesystem::rename(w.l1.transcriptPath, kept);
  openDirection(model, records.pairs[0], Agent::claude);
  w.settle();
  ASSERT_FALSE(model.conversation());
  ASSERT_TRUE(model.error());
  const std::string readError = *model.error();
  model.dismissFailure();
  model.setInstruction("and carry on");
  auto s = w.snap();
  EXPECT_EQ(s.state.phase(), Phase::failed);
  EXPECT_EQ(s.statusTitle(), "Couldn't read Claude's conversation");
  EXPECT_EQ(s.error, readError);
  EXPECT_FALSE(s.canSend || s.canCopy);

  std::filesystem::rename(kept, w.l1.transcriptPath);
  model.refresh();
  w.settle();
  s = w.snap();
  EXPECT_EQ(s.state.phase(), Phase::ready);
  EXPECT_EQ(s.messages.size(), 2u);
  EXPECT_TRUE(s.canSend);
}

// ---- Titles ----

TEST(ConversationTitle, ThreadTitleThenTheOnlyCatalogEntryThenItsOwn) {
  World w;
  auto& model = w.m();
  namespace fs = std::filesystem;
  // The Claude transcript is also reachable through a linked folder.
  const fs::path linked = fs::path(w.home.folder().path()) / "linked";
  fs::create_directory_symlink(fs::path(w.l1.transcriptPath).parent_path(), linked);
  ConversationReference viaLink = w.l1;
  viaLink.transcriptPath = (linked / fs::path(w.l1.transcriptPath).filename()).string();

  // The catalog lists c1 and c2 twice each (also through a link in the sessions folder); the Codex
  // app names c1's thread, and the Claude app gives l1 its title.
  for (const auto* codex : {&w.c1, &w.c2}) {
    fs::create_symlink(codex->transcriptPath,
                       fs::path(w.home.codexHome()) / "sessions" / ("also-" + codex->sessionID + ".jsonl"));
  }
  w.home.writeCodexThreadTitles({{w.c1.sessionID, "c1 thread"}});
  const auto claudeTitle = [&](const std::string& title) {
    w.home.write("config/Claude/claude-code-sessions/account/local_1.json",
                 json::Json{{"cliSessionId", w.l1.sessionID}, {"sessionId", "local_1"}, {"title", title}}.dump());
  };
  claudeTitle("l1 in catalog");
  model.discoverConversations();
  w.settle();
  EXPECT_EQ(model.conversationTitle(w.c1.withTitle("own")), "c1 thread");  // the thread's title, though listed twice
  EXPECT_EQ(model.conversationTitle(viaLink.withTitle("own")), "l1 in catalog");
  EXPECT_EQ(model.conversationTitle(w.c2.withTitle("own")), "own");  // two entries

  // A new catalog is indexed again.
  w.home.writeCodexThreadTitles({});
  claudeTitle("renamed");
  model.discoverConversations();
  w.settle();
  EXPECT_EQ(model.conversationTitle(viaLink.withTitle("own")), "renamed");
  EXPECT_EQ(model.conversationTitle(w.c1.withTitle("own")), "own");

  // A thread its tool took back is listed as its newest revision: a link that saved its first
  // file still takes the catalog's title.
  const std::string thread = "0199cccc-0000-7000-8000-0000000000c3";
  const ConversationReference first = referenceOf(w.home.writeCodex(thread, {{"user", "c3"}}), Agent::codex);
  json::Json revision = {{"id", thread}, {"cwd", "/work"}, {"history_base", {{"thread_id", thread}}}};
  w.home.write("home/.codex/sessions/2026/01/02/rollout-2026-01-02T00-00-00-" + thread + "_r1.jsonl",
               jsonLine({{"type", "session_meta"}, {"payload", revision}}));
  model.discoverConversations();
  w.settle();
  const auto listed = std::find_if(model.catalog().begin(), model.catalog().end(),
                                   [&](const ConversationReference& entry) { return entry.sessionID == thread; });
  ASSERT_NE(listed, model.catalog().end());
  ASSERT_NE(listed->transcriptPath, first.transcriptPath);
  EXPECT_EQ(model.conversationTitle(first.withTitle("own")), listed->title);
  EXPECT_NE(listed->title, "own");
}

// An empty conversation chooser names the folder it looked in, the variable that would point it
// elsewhere, and, where the chooser offers it, the way to a saved transcript.
TEST(NoConversationsText, SaysWhereKelvoLookedAndHowToPointItElsewhere) {
  const EnvironmentVariables defaults = {{"HOME", "/home/ada"}};
  const EnvironmentVariables moved = {
      {"HOME", "/home/ada"}, {"CODEX_HOME", "/srv/codex"}, {"CLAUDE_CONFIG_DIR", "/srv/claude"}};
  const struct {
    Agent agent;
    const EnvironmentVariables* environment;
    bool offersImport;
    std::string text;
  } cases[] = {
      {Agent::codex, &defaults, true,
       "No Codex conversations in /home/ada/.codex/sessions. Kelvo reads them from CODEX_HOME, or from ~/.codex when "
       "it is not set. To read another Codex home, start Kelvo with CODEX_HOME set to it. Import conversation\u2026 "
       "opens a saved transcript."},
      {Agent::codex, &moved, false,
       "No Codex conversations in /srv/codex/sessions. Kelvo reads them from CODEX_HOME (set to /srv/codex), or from "
       "~/.codex when it is not set. To read another Codex home, start Kelvo with CODEX_HOME set to it."},
      {Agent::claude, &defaults, false,
       "No Claude Code conversations in /home/ada/.claude/projects. Kelvo reads them from CLAUDE_CONFIG_DIR, or from "
       "~/.claude when it is not set. To read another folder, start Kelvo with CLAUDE_CONFIG_DIR set to it."},
      {Agent::claude, &moved, true,
       "No Claude Code conversations in /srv/claude/projects. Kelvo reads them from CLAUDE_CONFIG_DIR (set to "
       "/srv/claude), or from ~/.claude when it is not set. To read another folder, start Kelvo with "
       "CLAUDE_CONFIG_DIR set to it. Import conversation\u2026 opens a saved transcript."},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(noConversationsText(c.agent, *c.environment, c.offersImport), c.text);
  }
}
}}  // namespace
}  // namespace kelvo
