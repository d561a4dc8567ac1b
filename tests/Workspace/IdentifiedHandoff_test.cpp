// Identified hand-offs (the application's URL with a session id and a file) and copied Codex
// thread ids: found, not found, ambiguous, mismatched, unreadable, and a stale result dropped.

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>

#include "support/RelayTestSupport.h"
#include "support/WorkspaceTestSupport.h"

namespace kelvo {
namespace { namespace KELVO_UNITY_ID {

using namespace workspacetest;
namespace fs = std::filesystem;

// Session id written into the transcript and put in the hand-off URLs. Some lambdas further down
// take a parameter also called thread, which hides this string inside them.
const std::string thread = "0199dddd-0000-7000-8000-000000000001";
// Second line of each failure text. It starts with the line break, so an expected error is simply
// the case's text with this appended.
const std::string notChanged = "\nThe conversation and saved transfers were not changed.";

// A model whose home already holds one Codex transcript. The base is given false and make() is
// called last, so the transcript is on disk before the model is built.
struct HandoffWorld : ModelFixture {
  std::string path;
  HandoffWorld() : ModelFixture(false) {
    path = home.writeCodex(thread, {{"user", "question"}, {"assistant", "answer"}});
    make();
  }
  // By default the request carries the id that the transcript really has, so a test passes a
  // second argument only to cause a mismatch. The fixed instruction is the text that the expected
  // notes end with.
  HandoffRequest request(std::optional<std::string> file, std::optional<std::string> session = thread) {
    HandoffRequest r;
    r.source = Agent::codex;
    r.file = std::move(file);
    r.sessionID = std::move(session);
    r.instruction = "from the URL";
    return r;
  }
};

TEST(IdentifiedHandoff, AFoundConversationOpensWithTheInstructions) {
  HandoffWorld w;
  // The URL names both the id and the file. The %20 in the instruction must come out as a space,
  // which the instruction check after settling confirms.
  w.m().open("kelvo://handoff?source=codex&session_id=" + thread + "&file=" + w.path + "&instruction=from%20the%20URL");
  // Checked before settle(): open() returns while the verification is still pending, so loading
  // and the status line are visible only here.
  EXPECT_TRUE(w.m().isLoading());
  EXPECT_EQ(w.m().status(), "Codex conversation ID and transcript are being verified.");
  w.settle();
  EXPECT_FALSE(w.m().error()) << *w.m().error();
  ASSERT_TRUE(w.m().sourceReference());
  EXPECT_EQ(w.m().sourceReference()->sessionID, thread);
  EXPECT_EQ(w.m().instruction(), "from the URL");
  w.settle();
  EXPECT_FALSE(w.m().kept().commandRelayIntent) << "a hand-off never arms an automatic send";

  // The file may be spelled differently from the catalog's path.
  const fs::path spelled = fs::path(w.path).parent_path() / "." / fs::path(w.path).filename();
  // Joining paths with "." is not normalized, so a file /a/b.jsonl is asked for as /a/./b.jsonl. A
  // plain comparison of strings would not match it.
  w.m().apply(w.request(spelled.string()));
  w.settle();
  EXPECT_FALSE(w.m().error()) << *w.m().error();
}

TEST(IdentifiedHandoff, FailuresLeaveEverythingAsItWas) {
  struct Case {
    const char* name;
    // Builds the request from the case's own world, so a case can first write the extra files it
    // needs into that home.
    std::function<HandoffRequest(HandoffWorld&)> request;
    std::string text;
  };
  const std::vector<Case> cases = {
      {"no file", [](HandoffWorld& w) { return w.request(std::nullopt); },
       "Couldn't verify the conversation ID from transcript metadata."},
      {"another session id", [](HandoffWorld& w) { return w.request(w.path, "0199dddd-0000-7000-8000-0000000000ff"); },
       "The selected conversation ID does not match the loaded transcript."},
      {"a copy outside the scanned folders",
       [](HandoffWorld& w) {
         // The copy carries the right id inside. It still gets the mismatch text, because being
         // outside the scanned folders is enough to refuse it.
         const std::string copy = w.home.write("elsewhere/copy.jsonl", codexTranscript(thread, {{"user", "question"}}));
         return w.request(copy);
       },
       "The selected conversation ID does not match the loaded transcript."},
      {"two transcripts with the id",
       [](HandoffWorld& w) {
         // Same id under a second date folder. The request still names the original file exactly,
         // and even that does not settle which of the two is meant.
         w.home.write("home/.codex/sessions/2026/01/02/rollout-2026-01-02T00-00-00-" + thread + ".jsonl",
                      codexTranscript(thread, {{"user", "question"}}));
         return w.request(w.path);
       },
       "Multiple transcripts have the same conversation ID. Choose the file to use."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    HandoffWorld w;
    // Built before apply() because building it may write transcripts, which have to exist when the
    // verification looks for them.
    const HandoffRequest request = c.request(w);
    w.m().apply(request);
    w.settle();
    // The failure line says what failed; the note, with why, is kept once, among the notes.
    EXPECT_EQ(w.m().error(), c.text + notChanged);
    // The note is the whole failure text, both lines, then a space and the received instruction.
    // Comparing the full vector also proves it was added only once.
    EXPECT_EQ(w.m().untakenNotes(),
              std::vector<std::string>{c.text + notChanged + " Received instructions: from the URL"});
    EXPECT_FALSE(w.m().isLoading());
    EXPECT_FALSE(w.m().sourceReference());
    // A failure ends the loading but leaves the status line at the text set when verification
    // began; the reason is in the error alone.
    EXPECT_EQ(w.m().status(), "Codex conversation ID and transcript are being verified.");
  }
}

TEST(IdentifiedHandoff, DuringASendOrOvertakenByANewerLoad) {
  HandoffWorld w;
  openSendablePair(w.executor, w.home, w.m());
  {
    // The inner braces bound the held send's lifetime. The hand-offs after the block must get as
    // far as being verified, not be refused because of a transfer.
    HeldSend send(w.executor, w.m());
    const std::string status = w.m().status();
    w.m().apply(w.request(w.path));
    // No settle() comes first: the refusal and its note are there as soon as apply() returns, and
    // nothing has started loading.
    EXPECT_EQ(w.m().untakenNotes(), std::vector<std::string>{
                                        "Couldn't switch conversations during a transfer. Received instructions: from the URL"});
    EXPECT_FALSE(w.m().error());
    EXPECT_FALSE(w.m().isLoading());
    EXPECT_EQ(w.m().status(), status);
  }

  // Empties the list so that the exact comparisons below see only the notes of the overtaken
  // hand-offs.
  w.m().dismissUntakenNotes();

  // A second hand-off before the first one's scan ends: only the second one is applied, and the
  // first one's note is kept among the notes not applied.
  const std::string overtaken =
      "The hand-off was not applied: another conversation was opened while it was verified.\nReceived instructions: ";
  HandoffRequest first = w.request(w.path);
  first.instruction = "first";
  HandoffRequest second = w.request(w.path);
  second.instruction = "second";
  // Both are applied with no settle() between them, so the first is still being verified when the
  // second arrives. Their different instructions show which one won.
  w.m().apply(first);
  w.m().apply(second);
  w.settle();
  EXPECT_EQ(w.m().instruction(), "second");
  EXPECT_EQ(w.m().untakenNotes(), std::vector<std::string>{overtaken + "first"});
  w.m().dismissUntakenNotes();

  // A failing one overtaken by a transcript opened meanwhile changes nothing, not the failure line,
  // but keeps its note too; one without a note leaves no trace.
  w.m().setError(std::nullopt);
  // Without a file this request would fail verification, but load() overtakes it before that
  // result is in. The silent request is overtaken in the same way by useManualInput(). After one
  // settle() neither failure may appear, and only the first request, which had an instruction,
  // leaves a note.
  w.m().apply(w.request(std::nullopt));
  w.m().load(w.path);
  HandoffRequest silent = w.request(std::nullopt);
  silent.instruction.clear();
  w.m().apply(silent);
  w.m().useManualInput();
  w.settle();
  EXPECT_FALSE(w.m().error());
  EXPECT_EQ(w.m().untakenNotes(), std::vector<std::string>{overtaken + "from the URL"});
}

// A note that lands where the card does not show it (the transfer after a saved start or a saved
// transfer, behind "Edit next draft") is said, until another card opens; one shown in the
// instructions needs no word.
TEST(NoteNotice, WhereANoteGoesThatTheCardDoesNotShowIsSaid) {
  struct Case {
    const char* name;
    bool pair = false, pendingStart = false, pendingTransfer = false;
    std::function<void(HandoffWorld&, const ConversationReference&)> bring;
    std::optional<std::string_view> notice;
  };
  // The note arrives first without any conversation, and the pick then decides where it lands.
  // Here thread is the picked reference, not the id string.
  const auto receivedThenPicked = [](HandoffWorld& w, const ConversationReference& thread) {
    w.m().open("kelvo://handoff?source=codex&instruction=from%20the%20URL");
    w.m().chooseEndpoint(thread);
  };
  // The reference parameter is left unnamed on purpose for the body: thread must mean the id
  // string that goes into the URL.
  const auto handOff = [](HandoffWorld& w, const ConversationReference&) {
    w.m().open("kelvo://handoff?source=codex&session_id=" + thread + "&file=" + w.path +
               "&instruction=from%20the%20URL");
  };
  // The three flags are, in order, a linked pair, a pending start and a pending transfer. The
  // pending transfer belongs to pair P1, so its case sets the pair flag too.
  const std::vector<Case> cases = {
      {"a received note, then a pick that reopens a pending start", false, true, false, receivedThenPicked,
       KelvoModel::savedForStartText},
      {"a typed note, then a pick that reopens a pending start", false, true, false,
       [](HandoffWorld& w, const ConversationReference& thread) {
         w.m().setInstruction("from the URL");
         w.m().chooseEndpoint(thread);
       },
       KelvoModel::typedSavedForStartText},
      {"a hand-off naming a conversation whose start is pending", false, true, false, handOff,
       KelvoModel::savedForStartText},
      {"a hand-off naming a pair whose transfer is pending", true, false, true, handOff, KelvoModel::savedForNextText},
      {"a hand-off naming a pair with nothing pending", true, false, false, handOff, std::nullopt},
      {"a received note, then a pick of a conversation in no link", false, false, false, receivedThenPicked,
       std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    HandoffWorld w;
    const ConversationReference codex = referenceOf(w.path, Agent::codex);
    const ConversationReference claude = referenceOf(
        w.home.writeClaude("5e0d5e0d-0000-4000-8000-0000000000d1", {{"user", "Plan"}, {"assistant", "A plan"}}),
        Agent::claude);
    RelayRecords records;
    if (c.pendingStart) records.initialTransfers = {relaytest::initialTransfer("I1", codex)};
    if (c.pair) records.pairs = {RelayPair("P1", codex, claude)};
    if (c.pendingTransfer) records.transfers = {relaytest::transfer("T1", "P1", Agent::codex)};
    restoreRelayRecords(w.home, w.m(), relaytest::stateWith(records));
    w.settle();
    // Leaves whatever card the restored records opened, so that bring() itself has to reopen the
    // conversation.
    w.m().newLink();
    c.bring(w, codex);
    w.settle();
    EXPECT_FALSE(w.m().error()) << *w.m().error();
    // The note has to land in a draft; among the notes not applied it would count as refused.
    EXPECT_TRUE(w.m().untakenNotes().empty());
    EXPECT_EQ(w.m().workspaceSnapshot().notice,
              c.notice ? std::optional<std::string>(std::string(*c.notice)) : std::nullopt);
    // "Edit next draft" shows the note; the card left, the word goes with it.
    if (c.notice) {
      EXPECT_EQ(w.m().instruction(), "from the URL");
      w.m().newLink();
      EXPECT_FALSE(w.m().workspaceSnapshot().notice);
    }
  }
}

TEST(CopiedCodexLink, ResolvedOnlyWhenTheCatalogAndTheTranscriptAgree) {
  HandoffWorld w;
  // Listed once, before the transcript is damaged below, so the last check works with a catalog
  // entry that was good when it was made.
  const auto references = ConversationCatalog::list(w.home.home(), w.home.environment());
  EXPECT_EQ(KelvoModel::resolveCopiedCodex(thread, references, w.m().codexHistory()).transcriptPath,
            references.front().transcriptPath);

  // Turns the outcome into text: the exception's message, or "resolved" when nothing was thrown.
  // One string comparison then covers both.
  auto failure = [&](const std::string& id, const std::vector<ConversationReference>& refs) -> std::string {
    try {
      KelvoModel::resolveCopiedCodex(id, refs, w.m().codexHistory());
    } catch (const std::exception& error) {
      return error.what();
    }
    return "resolved";
  };
  std::string upper = thread;
  // The cast to unsigned char is needed because toupper is undefined for negative values other
  // than EOF. The id becomes 0199DDDD-..., which must not be found, so ids are matched with their
  // case.
  for (char& ch : upper) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
  EXPECT_EQ(failure(upper, references), "No transcript was found for the specified conversation ID.");
  // The same entry twice already counts as ambiguous, although both name one file.
  EXPECT_EQ(failure(thread, {references.front(), references.front()}),
            "Multiple transcripts have the same conversation ID. Choose the file to use.");
  // The temporary stream is closed at the end of this statement, so the broken line is on disk
  // before the next read. This comes last because it spoils the transcript for any later check.
  std::ofstream(w.path, std::ios::app) << "{not json\n";
  // Any error will do here; what matters is that a catalog match alone does not resolve an id
  // whose transcript cannot be read properly.
  EXPECT_NE(failure(thread, references), "resolved");
}

}}  // namespace
}  // namespace kelvo
