// Opening pairs and initial transfers, choosing endpoints, and nothing of it while a send runs.

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "support/RelayTestSupport.h"
#include "support/WorkspaceTestSupport.h"

namespace kelvo {
namespace { namespace KELVO_UNITY_ID {

using namespace workspacetest;
using relaytest::date;
using relaytest::transfer;

// Two Codex and two Claude conversations on disk, with their catalog references.
struct World : ModelFixture {
  // Texts and message counts here are relied on by the tests below: c1 has three messages, l1 has
  // two, and c2 and l2 have one each. For example, a start at the second message of l1 leaves just
  // "l1 answer", so adding or reordering messages shifts the expected indexes and previews.
  ConversationReference c1, c2, l1, l2;
  World() {
    c1 = referenceOf(home.writeCodex("0199cccc-0000-7000-8000-000000000001",
                                     {{"user", "c1 question"}, {"assistant", "c1 answer"}, {"user", "c1 more"}}),
                     Agent::codex);
    c2 = referenceOf(home.writeCodex("0199cccc-0000-7000-8000-000000000002", {{"user", "c2"}}), Agent::codex);
    l1 = referenceOf(
        home.writeClaude("11111111-1111-4111-8111-111111111111", {{"user", "l1 question"}, {"assistant", "l1 answer"}}),
        Agent::claude);
    l2 = referenceOf(home.writeClaude("22222222-2222-4222-8222-222222222222", {{"user", "l2"}}), Agent::claude);
  }
  // Puts the given records in place as the model's relay state, so a test can begin from saved
  // pairs, drafts and transfers without going through the steps that would create them.
  void seed(const RelayRecords& records) { restoreRelayRecords(home, m(), RelayState(records)); }
  // Ids come from the same reader the model uses and are in transcript order, so a test can name a
  // message by position, such as index 1 for the first reply, without hard-coding how ids are
  // formed.
  std::vector<std::string> messageIDs(const ConversationReference& reference) {
    std::vector<std::string> out;
    for (const auto& message : KelvoModel::readReference(reference, m().codexHistory()).messages) {
      out.push_back(message.id);
    }
    return out;
  }
};

// Binary mode keeps the bytes as they are on disk, since callers compare them exactly with an
// encoded state or an earlier reading. A file that can't be opened gives an empty string rather
// than a failure.
std::string fileText(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

TEST(ModelSelection, OpeningAPairTakesTheDirectionsDraftAndLoadsTheSource) {
  World w;
  // A pointer rather than a reference, because the restart further down hands back the model to
  // use from then on.
  KelvoModel* model = &w.m();
  RelayRecords records;
  records.pairs = {RelayPair("P1", w.c1, w.l1), RelayPair("P2", w.c2, w.l2)};
  // P2 is archived from the start, so it can serve as the pair that must not open.
  records.pairs.edit(1).archivedAt = date(5);
  // Draft keys are the pair id, a colon and the source agent. This note therefore belongs to
  // sending from l1 to c1, and the opposite direction of P1 has no draft.
  records.drafts["P1:claude"] = RelayDraft{"claude note", std::nullopt, std::nullopt};
  w.seed(records);
  model->newLink();  // what the start opened is put aside

  // An archived pair or an unknown id changes nothing.
  const auto before = model->changes().notificationCount();
  // P2 exists but is archived; the next call uses an id that no record has, though its
  // conversations are real. An unchanged notification count shows that neither call announced a
  // change.
  openDirection(*model, records.pairs[1], Agent::codex);
  openDirection(*model, RelayPair("nope", w.c1, w.l1), Agent::codex);
  EXPECT_EQ(model->changes().notificationCount(), before);
  EXPECT_FALSE(model->selectedPairID());

  const auto l1IDs = w.messageIDs(w.l1);
  // The draft needs a real id from l1, or the start could not be found once the transcript is
  // read. The model is then restarted on the completed records.
  records.drafts["P1:claude"].startMessageID = l1IDs[1];
  model = &w.restart(RelayState(records));
  openDirection(*model, records.pairs[0], Agent::claude);
  EXPECT_EQ(model->selectedPairID(), "P1");
  EXPECT_EQ(model->source(), Agent::claude);
  EXPECT_EQ(model->destination(), Agent::codex);
  EXPECT_EQ(model->sourceReference(), w.l1);
  EXPECT_EQ(model->destinationConversation(), w.c1.title);
  EXPECT_EQ(model->instruction(), "claude note");
  EXPECT_EQ(model->selectedStartMessageID(), l1IDs[1]);
  // The expectations up to here hold before the transcript has been read: endpoints, note and
  // start come from the saved records. The conversation itself is there only after settling.
  EXPECT_TRUE(model->isLoading());
  w.settle();
  ASSERT_TRUE(model->conversation());
  // The saved start is the second of two messages, so the zero-based index is 1 and the question
  // before it stays out of the preview.
  EXPECT_EQ(model->kept().startIndex, 1);
  EXPECT_EQ(model->activePair()->id, "P1");
  EXPECT_EQ(model->cardReference(Agent::codex), w.c1);
  EXPECT_EQ(model->workspaceSnapshot().primaryTitle, "Send to Codex");
  // The pair's preview: the draft's start onwards, under the note.
  EXPECT_EQ(model->preview(), "claude note\n\nclaude: l1 answer");
  EXPECT_TRUE(model->workspaceSnapshot().canSend);
}

// The pair's last transfer ended at a message the transcript no longer holds (its history was
// rewritten): the window says so, rather than "Up to date", and offers nothing to send until a
// start is chosen in the message range, which then carries as usual.
TEST(ModelSelection, ATransferPositionNoLongerInTheTranscriptIsSaidUntilAStartIsChosen) {
  World w;
  auto& model = w.m();
  RelayRecords records;
  records.pairs = {RelayPair("P1", w.c1, w.l1)};
  // Checkpoints use the same key form as drafts, pair id and source agent. The value matches no
  // message id in c1, which is what makes the range impossible to verify.
  records.checkpoints["P1:codex"] = "rewritten-away";
  w.seed(records);
  openDirection(model, records.pairs[0], Agent::codex);
  w.settle();
  ASSERT_TRUE(model.conversation());
  const std::string said =
      "Couldn't verify the next message range. The last transfer position was not found in the "
      "transcript. Check for history changes.";
  // Checked once before and once after a note is typed, because a note alone must neither clear
  // the message nor make the range sendable.
  EXPECT_EQ(model.workspaceSnapshot().error, said);  // not "Up to date"
  model.setInstruction("and carry on");

  KelvoWorkspaceSnapshot snapshot = model.workspaceSnapshot();
  EXPECT_EQ(snapshot.error, said);
  EXPECT_EQ(snapshot.state.phase(), KelvoWorkspaceState::Phase::failed);
  // The user did nothing: no action failed, the range could not be verified.
  EXPECT_EQ(snapshot.statusTitle(), "Couldn't verify the message range");
  EXPECT_FALSE(snapshot.canSend);
  EXPECT_FALSE(snapshot.canCopy);
  // A range is still reported although nothing can be sent or copied, so a start can be chosen
  // from it below.
  EXPECT_TRUE(snapshot.hasRange);
  EXPECT_FALSE(model.error());  // the model's own failure stays as it was

  const auto ids = w.messageIDs(w.c1);
  // The second of c1's three messages becomes the start. That leaves two, "c1 answer" and "c1
  // more", and an explicit start takes the place of the lost checkpoint, so the error goes and
  // sending is possible.
  model.selectRange(ids[1]);
  snapshot = model.workspaceSnapshot();
  EXPECT_FALSE(snapshot.error);
  EXPECT_EQ(snapshot.state.phase(), KelvoWorkspaceState::Phase::ready);
  ASSERT_EQ(snapshot.messages.size(), 2u);
  EXPECT_EQ(snapshot.messages[0].text, "c1 answer");
  EXPECT_TRUE(snapshot.canSend);
}

// Positions saved while an earlier version read a record of the tool's own (here a goal Codex
// sets) as a message still stand where that record is: the next transfer starts after it, a start
// chosen on it starts there, and a receipt is looked for after it.
TEST(ModelSelection, PositionsSavedOnARecordNowPassedOverKeepTheirPlace) {
  const std::string thread = "0199cccc-0000-7000-8000-000000000009";
  // Builds one transcript line for a message. The content type follows the role: user text is
  // written as input_text, and text of another role as output_text.
  const auto item = [](const std::string& id, const std::string& role, const std::string& text) {
    json::Json payload = {{"type", "message"},
                          {"id", id},
                          {"role", role},
                          {"content", json::Json::array({{{"type", role == "user" ? "input_text" : "output_text"},
                                                          {"text", text}}})}};
    // The goal has the user role like a typed message. This extra metadata, with its harness
    // provenance, is added to that one record alone and sets it apart from the others.
    if (id == "g1") {
      payload["internal_chat_message_metadata_passthrough"] = {
          {"content_item_kinds", {"user.goal"}},
          {"content_item_metadata", json::Json::array({{{"provenance", {{"type", "harness"}}}}})}};
    }
    return jsonLine({{"type", "response_item"}, {"payload", payload}});
  };
  // The order matters: the goal stands between the first answer and the second question, so a
  // position saved on it has two messages before it and two after.
  const std::string transcript =
      jsonLine({{"type", "session_meta"}, {"payload", {{"id", thread}, {"cwd", "/work"}}}}) +
      item("m1", "user", "first") + item("m2", "assistant", "first answer") +
      item("g1", "user", "<codex_internal_context source=\"user_goal\">\nShip it\n</codex_internal_context>") +
      item("m3", "user", "second") + item("m4", "assistant", "second answer");
  // Both rows use the same transcript and pending transfer. They differ in where the goal's id is
  // saved: as the checkpoint of the last transfer, or as the start in the draft.
  struct Row {
    const char* name;
    bool checkpoint;  // else a start chosen on it
  };
  for (const Row row : {Row{"carried through it", true}, Row{"started on it", false}}) {
    SCOPED_TRACE(row.name);
    World w;
    const auto codex = referenceOf(w.home.write("home/.codex/sessions/2026/01/01/rollout-2026-01-01T00-00-00-" +
                                                    thread + ".jsonl",
                                                transcript),
                                   Agent::codex);
    const Conversation read = KelvoModel::readReference(codex, w.m().codexHistory());
    // Five message records were written, yet four are read as messages. The goal is listed apart
    // as passed over, still with an id that saved positions can refer to.
    ASSERT_EQ(read.messages.size(), 4u);
    ASSERT_EQ(read.passedOver.size(), 1u);
    const std::string goal = read.passedOver[0].id;
    RelayRecords records;
    records.pairs = {RelayPair("P1", codex, w.l1)};
    if (row.checkpoint) {
      records.checkpoints["P1:codex"] = goal;
    } else {
      records.drafts["P1:codex"] = RelayDraft{"", goal, std::nullopt};
    }
    // A transfer from Claude that was sent while the goal stood last in the thread, pasted since.
    auto pending = transfer("T1", "P1", Agent::claude);
    // The receipt search begins after this position. The payload equals the text of m3, the first
    // message after the goal, so that is the message expected to be recognized as the receipt.
    pending.destinationBefore = goal;
    pending.payload = "second";
    records.transfers = {pending};
    w.seed(records);
    auto& model = w.m();
    openDirection(model, records.pairs[0], Agent::codex);
    w.settle();
    const auto snapshot = model.workspaceSnapshot();
    EXPECT_FALSE(snapshot.error) << *snapshot.error;
    // A start chosen on the goal moves to the message after it. That is m3, at index 2, since the
    // goal takes no place in the message list. With a checkpoint no start is chosen and the index
    // stays 0.
    EXPECT_EQ(model.kept().startIndex, row.checkpoint ? 0 : 2);
    model.checkRelayReceipts();
    w.settle();
    ASSERT_EQ(model.relayState().transfers().size(), 1u);
    // Index 2 is m3 again, the message whose text is the payload. The receipt has to be recorded
    // before the preview below, which leaves out what arrived from the other side.
    EXPECT_EQ(model.relayState().transfers()[0].receivedMessageID, read.messages[2].id);
    // Once received, the pair's own next transfer from Codex is what follows the goal, less what
    // arrived from Claude.
    ASSERT_TRUE(model.conversation());
    const MessageList next =
        model.relayState().preview("P1", Agent::codex, *model.conversation(), model.selectedStartMessageID());
    // After the goal come m3 and m4. m3 is now known to have arrived from Claude, so m4 is the one
    // message left to carry.
    ASSERT_EQ(next.size(), 1u);
    EXPECT_EQ(next[0].text, "second answer");
  }
}

TEST(ModelSelection, ASavedTransferHidesTheNoteUnlessTheDraftIsForTheNextTransfer) {
  // The flag becomes the third field of the draft. The saved transfer is the same in both runs, so
  // any difference in what is shown comes from that flag.
  for (const bool next : {false, true}) {
    SCOPED_TRACE(next ? "draft for the next transfer" : "plain draft");
    World w;
    auto& model = w.m();
    RelayRecords records;
    records.pairs = {RelayPair("P1", w.c1, w.l1)};
    records.transfers = {transfer("T1", "P1", Agent::codex)};
    records.drafts["P1:codex"] = RelayDraft{"typed", std::string("m-start"), next};
    w.seed(records);
    openDirection(model, records.pairs[0], Agent::codex);
    // The typed note shows only when the draft is for the next transfer. The chosen start below is
    // restored in both cases.
    EXPECT_EQ(model.instruction(), next ? "typed" : "");
    EXPECT_EQ(model.selectedStartMessageID(), "m-start");
    // A saved transfer is being edited whichever draft is present, so the main button offers a
    // retry and the earlier payload stays available as the previous copy.
    EXPECT_TRUE(model.editingSavedTransfer());
    EXPECT_EQ(model.nextRangeDescription().has_value(), next);
    EXPECT_EQ(model.previousCopy(), "payload T1");
    EXPECT_EQ(model.workspaceSnapshot().primaryTitle, "Retry to Claude");
  }
}

TEST(ModelSelection, OpeningAnInitialTransferAndChoosingSources) {
  World w;
  auto& model = w.m();
  auto initial = relaytest::initialTransfer("I1", w.c2);
  // The transfer's own start and the one for what follows it differ on purpose: seeing s1 after
  // reopening proves that the next transfer's values were loaded, not those of the saved one.
  initial.startMessageID = "s0";
  initial.nextInstruction = "after it";
  initial.nextStartMessageID = "s1";
  initial.linkAttachment = RelayLinkAttachment{"P9", RelayLinkEnd::leading};
  RelayRecords records;
  records.initialTransfers = {initial};
  w.seed(records);

  // Choosing a source with a pending initial transfer reopens that transfer.
  chooseSourceCard(model, w.c2);
  EXPECT_EQ(model.selectedInitialID(), "I1");
  EXPECT_FALSE(model.selectedPairID());
  EXPECT_EQ(model.instruction(), "after it");
  EXPECT_EQ(model.selectedStartMessageID(), "s1");
  EXPECT_EQ(model.newConversationAttachment(), initial.linkAttachment);
  EXPECT_EQ(model.activeInitial()->id, "I1");
  EXPECT_TRUE(model.editingSavedTransfer());
  EXPECT_EQ(model.workspaceSnapshot().primaryTitle, "Retry to Claude");
  w.settle();

  // Another conversation of the same agent replaces the source; one without a transfer starts a
  // blank link from it.
  model.setInstruction("old note");
  chooseSourceCard(model, w.c1);
  EXPECT_FALSE(model.selectedInitialID());
  EXPECT_EQ(model.sourceReference(), w.c1);
  EXPECT_EQ(model.source(), Agent::codex);
  EXPECT_EQ(model.destination(), Agent::claude);
  EXPECT_EQ(model.instruction(), "");
  EXPECT_FALSE(model.newConversationAttachment());
  // The prompt stands while the source is still loading. Once settled, the conversation's title
  // replaces it and sending becomes possible.
  EXPECT_EQ(model.status(), "Choose a source conversation card, then start the destination conversation.");
  w.settle();
  EXPECT_EQ(model.status(), w.c1.title);
  EXPECT_EQ(model.workspaceSnapshot().primaryTitle, "Start in Claude");
  EXPECT_TRUE(model.workspaceSnapshot().canSend);

  // Pasted text has no source reference: no Send even with a preview.
  model.newLink();
  model.setManualText("pasted");
  EXPECT_FALSE(model.preview().empty());
  EXPECT_FALSE(model.workspaceSnapshot().canSend);
}

TEST(ModelSelection, BindingAnInitialTransferOpensThePairFromTheNewConversation) {
  {
    World w;
    auto& model = w.m();
    RelayRecords records;
    records.initialTransfers = {relaytest::initialTransfer("I1", w.c1)};
    w.seed(records);
    model.openInitial(records.initialTransfers[0]);
    w.settle();
    // With no settling after this call, the expectations below show that the pair, the selection
    // and the saved file are already in place when it returns.
    model.chooseEndpoint(w.l1);  // routes to binding while an initial transfer is open
    ASSERT_TRUE(model.selectedPairID());
    EXPECT_FALSE(model.selectedInitialID());
    // The direction turns round: the initial transfer went out from c1, and the next one is set up
    // to leave from the Claude conversation just bound.
    EXPECT_EQ(model.source(), Agent::claude);
    EXPECT_EQ(model.sourceReference(), w.l1);
    ASSERT_EQ(model.relayState().pairs().size(), 1u);
    EXPECT_EQ(model.relayState().initialTransfers()[0].boundPairID, model.selectedPairID());
    // Compares the file with an encoding of the state in memory, so a binding that was made but
    // not saved, or saved only in part, would fail here.
    EXPECT_EQ(fileText(w.home.relayFile()), encodeRelayState(model.relayState()));
  }
  // A destination of the wrong agent is refused and nothing moves.
  World v;
  RelayRecords records;
  records.initialTransfers = {relaytest::initialTransfer("I1", v.c1)};
  v.seed(records);
  v.m().openInitial(records.initialTransfers[0]);
  // The transfer starts in Codex and so needs a Claude destination; c2 is another Codex
  // conversation. The refusal leaves the transfer open and creates no pair.
  v.m().chooseEndpoint(v.c2);  // binds, as an initial transfer is open
  EXPECT_EQ(v.m().error(), std::string(RelayError(RelayError::Case::conversationMismatch).what()));
  EXPECT_EQ(v.m().selectedInitialID(), "I1");
  EXPECT_TRUE(v.m().relayState().pairs().empty());
}

TEST(ModelSelection, ConnectingADestination) {
  struct Case {
    const char* name;
    // A function rather than ready-made records, because the references exist only once each case
    // has built its own world.
    std::function<RelayRecords(const World&)> records;
    std::optional<std::string> error;
    std::size_t pairsAfter;
    // No value means that the status is not checked for that case, whereas a missing error means
    // that the call must succeed.
    std::optional<std::string> status;
  };
  const std::vector<Case> cases = {
      {"a new pair carries the note", [](const World&) { return RelayRecords{}; }, std::nullopt, 1, std::nullopt},
      {"exactly one existing link opens it",
       [](const World& w) {
         RelayRecords r;
         r.pairs = {RelayPair("P1", w.c1, w.l1)};
         return r;
       },
       std::nullopt, 1, std::string("Opened the existing link. Nothing was sent.")},
      {"two existing links",
       [](const World& w) {
         RelayRecords r;
         // Both pairs join the same two conversations, so there is no single one to open. The
         // count stays at 2: the refusal neither adds a pair nor picks one.
         r.pairs = {RelayPair("P1", w.c1, w.l1), RelayPair("P2", w.c1, w.l1)};
         return r;
       },
       std::string("Multiple links use these conversations. Choose from the existing links."), 2, std::nullopt},
      {"the same ids through another transcript",
       [](const World& w) {
         auto moved = w.c1;
         // The conversation id stays that of c1 while the path differs. The link is thus neither
         // the same one, which would open, nor an unrelated one, which would allow a new pair.
         moved.transcriptPath = w.home.folder() / "elsewhere.jsonl";
         RelayRecords r;
         r.pairs = {RelayPair("P1", moved, w.l1)};
         return r;
       },
       std::string("Another transcript is linked to the same conversation ID. Check the existing links."), 1,
       std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    World w;
    auto& model = w.m();
    w.seed(c.records(w));
    chooseSourceCard(model, w.c1);
    w.settle();
    model.setInstruction("carry me");
    model.chooseEndpoint(w.l1);  // a conversation of the other agent: connect
    EXPECT_EQ(model.error(), c.error);
    EXPECT_EQ(model.relayState().pairs().size(), c.pairsAfter);
    if (c.status) {
      EXPECT_EQ(model.status(), *c.status);
    }
    // On success the note must be both on screen and in the pair's saved draft, for a new pair as
    // well as for an existing link. After a refusal no pair is selected.
    if (!c.error) {
      ASSERT_TRUE(model.activePair());
      EXPECT_EQ(model.source(), Agent::codex);
      EXPECT_EQ(model.instruction(), "carry me");
      EXPECT_EQ(model.relayState().draft(model.activePair()->id, Agent::codex).instruction, "carry me");
    } else {
      EXPECT_FALSE(model.selectedPairID());
    }
  }
}

TEST(ModelSelection, UsingANewDestinationKeepsTheRightNote) {
  World w;
  auto& model = w.m();
  RelayRecords records;
  records.pairs = {RelayPair("P1", w.c1, w.l1)};
  // Only the Claude side has a saved draft with a start, so the last part of the test can tell
  // that draft from the note typed on the Codex side.
  records.drafts["P1:claude"] = RelayDraft{"claude side note", std::string("l-start"), std::nullopt};
  w.seed(records);
  openDirection(model, records.pairs[0], Agent::codex);
  w.settle();
  model.setInstruction("codex note");

  // Dropping the destination side keeps the source and the note being typed.
  model.useNewDestination(Agent::claude);
  EXPECT_FALSE(model.selectedPairID());
  EXPECT_EQ(model.sourceReference(), w.c1);
  EXPECT_EQ(model.instruction(), "codex note");
  EXPECT_TRUE(model.kept().replacementSpeakerContext);

  // Dropping the source side continues from the other conversation with its saved draft.
  openDirection(model, records.pairs[0], Agent::codex);
  w.settle();
  // Now the source side is replaced, so the remaining conversation, l1, takes over as source. Its
  // note and start come from the P1:claude draft, and "codex note" does not follow.
  model.useNewDestination(Agent::codex);
  EXPECT_EQ(model.sourceReference(), w.l1);
  EXPECT_EQ(model.source(), Agent::claude);
  EXPECT_EQ(model.instruction(), "claude side note");
  EXPECT_EQ(model.selectedStartMessageID(), "l-start");
}

TEST(ModelSelection, EditingOperationsDoNothingWhileSending) {
  World w;
  auto& model = w.m();
  RelayRecords records;
  records.pairs = {RelayPair("P1", w.c1, w.l1)};
  records.initialTransfers = {relaytest::initialTransfer("I1", w.c2)};
  w.seed(records);
  openDirection(model, records.pairs[0], Agent::codex);
  w.settle();
  // Read before the send begins, so each operation is measured against the file as it was with
  // nothing running.
  const std::string file = fileText(w.home.relayFile());
  // Stays in scope to the end of the test, which keeps the send in progress for each operation in
  // the table.
  HeldSend send(w.executor, model);
  w.settle();

  const std::vector<std::pair<const char*, std::function<void()>>> operations = {
      {"chooseWorkspaceRoute", [&] { model.chooseWorkspaceRoute("P1:claude"); }},
      {"newLink", [&] { model.newLink(); }},
      {"New link, then a card", [&] { chooseSourceCard(model, w.c2); }},
      {"chooseEndpoint", [&] { model.chooseEndpoint(w.l2); }},
      {"chooseEndpoint of the source's agent", [&] { model.chooseEndpoint(w.c2); }},
      {"useNewDestination", [&] { model.useNewDestination(Agent::claude); }},
      {"setInstruction", [&] { model.setInstruction("typed while sending"); }},
      {"selectRange", [&] { model.selectRange(std::string("x")); }},
      {"setSource", [&] { model.setSource(Agent::claude); }},
      {"openSidebarLink", [&] { model.openSidebarLink(records.pairs[0]); }},
  };
  for (const auto& [name, operation] : operations) {
    SCOPED_TRACE(name);
    // Both counters are read again for each operation, so a change is reported under the name of
    // the operation that made it. Together with the selected pair and the file they cover what is
    // announced, edited, selected and saved.
    const auto before = model.changes().notificationCount();
    const auto generation = model.kept().commandEditGeneration;
    operation();
    EXPECT_EQ(model.changes().notificationCount(), before);
    EXPECT_EQ(model.kept().commandEditGeneration, generation);
    EXPECT_EQ(model.selectedPairID(), "P1");
    EXPECT_EQ(fileText(w.home.relayFile()), file);
  }
  EXPECT_FALSE(model.workspaceSnapshot().canSend);
}

TEST(ModelSelection, ANewLinkStartsWithoutTheFailureOfThePairItLeft) {
  World w;
  auto& model = w.m();
  RelayRecords records;
  records.pairs = {RelayPair("P1", w.c1, w.l1)};
  w.seed(records);
  // Codex is still replying in c1 when the note is sent there.
  std::ofstream(w.c1.transcriptPath, std::ios::app)
      << jsonLine({{"type", "event_msg"}, {"payload", {{"type", "task_started"}}}});
  // Claude is the source, so the note goes to c1. The line appended there starts a task that
  // nothing ends, and the send is refused until the reply is finished.
  openDirection(model, records.pairs[0], Agent::claude);
  w.settle();
  model.setInstruction("one more");
  model.sendRelay();
  w.settle();
  // Asserted rather than expected: without this failure in place, the checks after the new link
  // would pass without proving anything.
  ASSERT_EQ(model.error(), "Wait for Codex to finish its reply.");

  model.newLink();
  EXPECT_FALSE(model.error());
  const KelvoWorkspaceSnapshot snapshot = model.workspaceSnapshot();
  EXPECT_FALSE(snapshot.error);
  EXPECT_EQ(snapshot.statusTitle(), "Choose a conversation");
}

TEST(ModelSelection, ASidebarRowOpensItsLinkInTheRememberedOrOnlyDirection) {
  World w;
  auto& model = w.m();
  // A row of three: c1 - l1 - c2.
  RelayRecords records;
  // l1 belongs to both pairs, which makes it the middle of the row. The link lists the
  // conversations in display order, and its first one decides what opens when nothing else is
  // chosen.
  records.pairs = {RelayPair("P1", w.c1, w.l1), RelayPair("P2", w.c2, w.l1)};
  RelayLink link;
  link.id = "L";
  link.conversations = {w.c1, w.l1, w.c2};
  link.pairIDs = {"P1", "P2"};
  records.links = {link};
  w.seed(records);

  // The first conversation has one neighbour: its pair, destination chosen.
  model.openSidebarLink(records.pairs[1]);
  // The call was given P2 but P1 opens: either pair identifies the whole row, and c1, first in the
  // row, belongs to P1. For the same reason the row counts as selected when asked about P2.
  EXPECT_EQ(model.selectedPairID(), "P1");
  EXPECT_EQ(model.source(), Agent::codex);
  EXPECT_FALSE(model.kept().chainDestinationUnselected);
  EXPECT_TRUE(model.isSelectedLink(records.pairs[1]));
  const auto generation = model.kept().commandEditGeneration;
  model.openSidebarLink(records.pairs[0]);  // already current: nothing changes
  EXPECT_EQ(model.kept().commandEditGeneration, generation);
  w.settle();

  // The middle conversation as source: two neighbours and no record leaves the direction open.
  model.newLink();
  chooseSourceCard(model, w.l1);
  w.settle();
  model.openSidebarLink(records.pairs[0]);
  EXPECT_EQ(model.selectedPairID(), "P1");
  EXPECT_EQ(model.source(), Agent::claude);
  // P1 is selected although the destination is left open, so the selected pair alone does not mean
  // that a direction was chosen. Until it is, there are no messages, no preview and no send.
  EXPECT_TRUE(model.kept().chainDestinationUnselected);
  EXPECT_TRUE(model.workspaceSnapshot().messages.empty());
  EXPECT_TRUE(model.preview().empty());
  EXPECT_FALSE(model.workspaceSnapshot().canSend);
  w.settle();

  // With a remembered direction from the middle to c2 (chosen with the arrows), that pair opens.
  pressArrow(model, w.l1, w.c2);
  w.settle();
  model.newLink();
  chooseSourceCard(model, w.l1);
  w.settle();
  model.openSidebarLink(records.pairs[0]);
  // The same source and the same argument opened P1 earlier. The remembered direction to c2 is
  // what leads to P2 now.
  EXPECT_EQ(model.selectedPairID(), "P2");
  EXPECT_FALSE(model.kept().chainDestinationUnselected);
}

TEST(ModelSelection, SwitchingToAnExistingLinkCarriesTheNote) {
  struct Case {
    const char* name;
    // An empty value here means that no draft is written at all, not that a blank one is saved.
    std::string stored;
    // Whitespace counts as blank: "  \n" carried onto "E" leaves "E", with no trailing blank line
    // added.
    std::string carried;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {"appended after a blank line", "E", "N", "E\n\nN"},
      {"the same note is not repeated", "N", "N", "N"},
      {"an empty draft takes the carried note", "", "N", "N"},
      {"a blank carried note changes nothing", "E", "  \n", "E"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    World w;
    auto& model = w.m();
    RelayRecords records;
    records.pairs = {RelayPair("P1", w.c1, w.l1)};
    if (!c.stored.empty()) records.drafts["P1:codex"] = RelayDraft{c.stored, std::nullopt, std::nullopt};
    w.seed(records);
    chooseSourceCard(model, w.c1);
    // Refused while the source is loading.
    EXPECT_FALSE(model.openExistingSourceLink("P1", w.c1));
    EXPECT_EQ(model.error(), "The source or link state changed. Choose the conversation again.");
    w.settle();
    model.setInstruction(c.carried);
    EXPECT_TRUE(model.openExistingSourceLink("P1", w.c1));
    // The saved draft and the note on screen must agree, since the merged text is what a later
    // opening of this direction would restore.
    EXPECT_EQ(model.relayState().draft("P1", Agent::codex).instruction, c.expected);
    EXPECT_EQ(model.instruction(), c.expected);
    EXPECT_EQ(model.status(), "Opened the existing link. Nothing was sent.");
    EXPECT_FALSE(model.error());
  }
}

}}  // namespace
}  // namespace kelvo
