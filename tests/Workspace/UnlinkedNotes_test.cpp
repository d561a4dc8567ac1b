// The note of a conversation in no link lives only in the instructions field: a step that leaves
// that conversation either carries the note on or keeps it among the notes not applied.

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <functional>

#include "KelvoCore/Support/FileAccess.h"
#include "Platform/Sim/SimDesktop.h"
#include "support/RelayTestSupport.h"
#include "support/WorkspaceTestSupport.h"

namespace kelvo {
namespace { namespace KELVO_UNITY_ID {

using namespace workspacetest;
using relaytest::stateWith;

const std::string openedFirst = "another conversation was opened first.\n";
const std::string newerFirst = "newer instructions were received first.\n";
const std::string newLinkBegun = "a new link was begun.\n";

// An unlinked Codex thread beside another one and a link (with a draft of its own) of two more
// conversations.
struct UnlinkedWorld : ModelFixture {
  ConversationReference shown;
  ConversationReference other;
  RelayPair linked;
  explicit UnlinkedWorld(const std::string& linkDraft = "The link's own note") : ModelFixture(false) {
    shown = referenceOf(home.writeCodex("0199aaaa-0000-7000-8000-000000000001", {{"user", "Shown"}}), Agent::codex);
    other = referenceOf(home.writeCodex("0199aaaa-0000-7000-8000-000000000002", {{"user", "Other"}}), Agent::codex);
    const ConversationReference linkedCodex =
        referenceOf(home.writeCodex("0199aaaa-0000-7000-8000-000000000003", {{"user", "Linked"}}), Agent::codex);
    const ConversationReference linkedClaude = referenceOf(
        home.writeClaude("5e0d5e0d-0000-4000-8000-0000000000a3", {{"user", "Linked too"}}), Agent::claude);
    linked = RelayPair("P1", linkedCodex, linkedClaude);
    RelayRecords records;
    records.pairs = {linked};
    records.drafts["P1:codex"] = RelayDraft{linkDraft, std::nullopt, std::nullopt};
    make();
    restoreRelayRecords(home, m(), stateWith(records));
    m().discoverConversations();
    settle();
  }
  // The thread shown with `note`: received with a hand-off that names its file, or typed.
  void show(bool received, const std::string& note) {
    if (received) {
      m().open("kelvo://handoff?source=codex&file=" + shown.transcriptPath + "&instruction=" + note);
    } else {
      chooseSourceCard(m(), shown);
      settle();
      m().setInstruction(note);
    }
    settle();
    ASSERT_TRUE(m().conversation());
    ASSERT_FALSE(m().activePair());
    ASSERT_EQ(m().instruction(), note);
    ASSERT_TRUE(m().untakenNotes().empty());
  }
};

TEST(UnlinkedNote, LeavingTheConversationKeepsItsNoteAmongTheNotesNotApplied) {
  struct Step {
    const char* name;
    std::function<void(UnlinkedWorld&)> leave;
    std::string reason;        // after "The received instructions" / "The instructions"
    std::string instructions;  // shown afterwards
  };
  const std::vector<Step> steps = {
      {"a hand-off without a file",
       [](UnlinkedWorld& w) { w.m().open("kelvo://handoff?source=codex&instruction=Newer"); }, newerFirst, "Newer"},
      // A hand-off that carries no note of its own is another conversation opened, not a newer note.
      {"a hand-off naming another transcript, without a note",
       [](UnlinkedWorld& w) { w.m().open("kelvo://handoff?source=codex&file=" + w.other.transcriptPath); }, openedFirst,
       ""},
      {"a click on a link in the sidebar", [](UnlinkedWorld& w) { w.m().openSidebarLink(w.linked); }, openedFirst,
       "The link's own note"},
      {"a pick of another conversation", [](UnlinkedWorld& w) { w.m().chooseEndpoint(w.other); }, openedFirst, ""},
      {"a new link", [](UnlinkedWorld& w) { w.m().newLink(); }, newLinkBegun, ""},
      {"another transcript opened (File, Import conversation)",
       [](UnlinkedWorld& w) { w.m().load(w.other.transcriptPath); }, openedFirst, ""},
      {"a command without a conversation",
       [](UnlinkedWorld& w) {
         w.m().receiveInterceptedCommand(*KelvoCommand::parse("/kelvo Newer"), Agent::codex, std::nullopt, false);
       },
       newerFirst, "Newer"},
  };
  for (const bool received : {true, false}) {
    for (const Step& step : steps) {
      SCOPED_TRACE(std::string(step.name) + (received ? ", received note" : ", typed note"));
      UnlinkedWorld w;
      w.show(received, "Mine");
      step.leave(w);
      w.settle();
      EXPECT_EQ(w.m().instruction(), step.instructions);
      // A typed note is the user's own: it is not labelled as received.
      const std::string kept = std::string(received ? "The received instructions" : "The instructions") +
                               " were not applied: " + step.reason +
                               (received ? "Received instructions: " : "Your instructions: ") + "Mine";
      EXPECT_EQ(w.m().untakenNotes(), std::vector<std::string>{kept});
      EXPECT_EQ(w.m().relayState().draft("P1", Agent::codex).instruction, "The link's own note");

      // A quit and a restart keep it.
      w.m().finishPendingSaves();
      w.make().restoreRelay();
      w.settle();
      EXPECT_EQ(w.m().untakenNotes(), std::vector<std::string>{kept});
    }
  }
}

// Steps that take the note on keep nothing beside it.
TEST(UnlinkedNote, AStepThatCarriesTheNoteKeepsNoCopyOfIt) {
  struct Step {
    const char* name;
    std::function<void(UnlinkedWorld&)> take;
  };
  const std::vector<Step> steps = {
      {"a pick of the same conversation", [](UnlinkedWorld& w) { w.m().chooseEndpoint(w.shown); }},
      {"the same transcript opened again", [](UnlinkedWorld& w) { w.m().load(w.shown.transcriptPath); }},
      {"a hand-off naming the same transcript, without a note",
       [](UnlinkedWorld& w) { w.m().open("kelvo://handoff?source=codex&file=" + w.shown.transcriptPath); }},
      {"a refresh", [](UnlinkedWorld& w) { w.m().refresh(); }},
      {"connecting a destination", [](UnlinkedWorld& w) { w.m().chooseEndpoint(w.linked.claude); }},
  };
  for (const bool received : {true, false}) {
    for (const Step& step : steps) {
      SCOPED_TRACE(std::string(step.name) + (received ? ", received note" : ", typed note"));
      UnlinkedWorld w;
      w.show(received, "Mine");
      step.take(w);
      w.settle();
      EXPECT_EQ(w.m().instruction(), "Mine");
      EXPECT_TRUE(w.m().untakenNotes().empty());
      if (const auto pair = w.m().activePair()) {
        EXPECT_EQ(w.m().relayState().draft(pair->id, Agent::codex).instruction, "Mine");
        // The link's draft has it now: leaving the link keeps nothing more.
        w.m().newLink();
        EXPECT_TRUE(w.m().untakenNotes().empty());
      }
    }
  }
}

}}  // namespace
}  // namespace kelvo

namespace kelvo {
namespace { namespace KELVO_UNITY_ID {

// A short note is carried only into its own conversation's draft or transfer: the same words
// inside another link's draft, or inside newer instructions, do not stand for it.
TEST(UnlinkedNote, ItsWordsElsewhereDoNotCarryIt) {
  struct Step {
    const char* name;
    std::function<void(UnlinkedWorld&)> leave;
  };
  const std::vector<Step> steps = {
      {"a link whose draft holds the words", [](UnlinkedWorld& w) { w.m().openSidebarLink(w.linked); }},
      {"a newer hand-off whose note holds them",
       [](UnlinkedWorld& w) { w.m().open("kelvo://handoff?source=codex&instruction=Review%20it%20all%2C%20yes"); }},
      {"a newer hand-off naming the same file",
       [](UnlinkedWorld& w) {
         w.m().open("kelvo://handoff?source=codex&file=" + w.shown.transcriptPath + "&instruction=Review%20it");
       }},
      {"a command in paste mode whose note holds them",
       [](UnlinkedWorld& w) {
         w.m().receiveInterceptedCommand(*KelvoCommand::parse("/kelvo yes, Review"), Agent::codex, std::nullopt, false);
       }},
  };
  for (const std::string note : {"Review", "yes"}) {
    for (const Step& step : steps) {
      SCOPED_TRACE(std::string(step.name) + ", note \"" + note + "\"");
      UnlinkedWorld w("Review the parser, yes");
      w.show(false, note);
      step.leave(w);
      w.settle();
      EXPECT_EQ(w.m().untakenNotes().size(), 1u) << w.m().instruction();
      if (w.m().untakenNotes().size() != 1) continue;
      EXPECT_TRUE(w.m().untakenNotes().front().ends_with("\nYour instructions: " + note))
          << w.m().untakenNotes().front();
    }
  }
}

}}  // namespace
}  // namespace kelvo

namespace kelvo {
namespace { namespace KELVO_UNITY_ID {

// The note of a conversation in no link outlives a quit (written at once when it appears, and by
// the quit itself) and the next start shows that conversation again with it, received or typed as
// it was, with the range chosen there; a conversation that cannot be read any more leaves the note
// waiting for the next pick.
TEST(UnlinkedNote, ItOutlivesAQuitAndComesBackWhereItWas) {
  struct Way {
    const char* name;
    std::function<void(UnlinkedWorld&)> quit;
  };
  const std::vector<Way> quits = {
      {"a quit", [](UnlinkedWorld& w) { w.m().finishPendingSaves(); }},
      // What is written before the quit's own save (a crash right after typing loses less than a
      // second of it).
      {"the file as it stands a moment later",
       [](UnlinkedWorld& w) {
         w.executor.advance(std::chrono::seconds(2));
         w.settle();
         const auto kept = readKeptNotesFile(w.home.notesFile());
         ASSERT_TRUE(kept && kept->receivedNote);
         EXPECT_EQ(kept->receivedNote->instruction, "Mine_edited");
       }},
  };
  enum class Kind { received, typed, typedInAnOpenedFile };
  for (const Kind kind : {Kind::received, Kind::typed, Kind::typedInAnOpenedFile}) {
    for (const Way& way : quits) {
      const bool asReceived = kind == Kind::received;
      SCOPED_TRACE(std::string(way.name) + (kind == Kind::received ? ", received with a hand-off naming its file"
                                            : kind == Kind::typed  ? ", typed after a pick"
                                                                   : ", typed after opening its transcript"));
      UnlinkedWorld w;
      if (kind == Kind::typedInAnOpenedFile) {
        w.m().load(w.shown.transcriptPath);
        w.settle();
        w.m().setInstruction("Mine");
      } else {
        w.show(asReceived, asReceived ? "Mine_edited" : "Mine");
      }
      if (!asReceived) w.m().setInstruction("Mine_edited");
      const std::string start = w.m().conversation()->messages.front().id;
      w.m().selectRange(start);
      way.quit(w);

      w.make().restoreRelay();
      w.m().discoverConversations();
      w.settle();
      ASSERT_TRUE(w.m().conversation());
      EXPECT_EQ(w.m().conversation()->id, w.shown.sessionID);
      EXPECT_FALSE(w.m().activePair());
      EXPECT_EQ(w.m().instruction(), "Mine_edited");
      EXPECT_EQ(w.m().selectedStartMessageID(), start);
      EXPECT_TRUE(w.m().untakenNotes().empty());
      // Still the same kind of note: leaving the conversation says which.
      w.m().newLink();
      ASSERT_EQ(w.m().untakenNotes().size(), 1u);
      EXPECT_TRUE(w.m().untakenNotes().front().ends_with(
          std::string(asReceived ? "\nReceived instructions: " : "\nYour instructions: ") + "Mine_edited"))
          << w.m().untakenNotes().front();
    }
  }

  // Its conversation gone by the next start: the note waits for the conversation picked next. A
  // quit while the conversation is still being opened keeps it with the note.
  UnlinkedWorld w;
  w.show(false, "Mine");
  w.m().finishPendingSaves();
  w.make().restoreRelay();
  ASSERT_TRUE(w.m().isLoading());
  w.m().finishPendingSaves();
  const auto quitWhileOpening = readKeptNotesFile(w.home.notesFile());
  ASSERT_TRUE(quitWhileOpening && quitWhileOpening->receivedNote);
  EXPECT_EQ(quitWhileOpening->receivedNote->file, w.shown.transcriptPath);
  std::filesystem::remove(w.shown.transcriptPath);
  w.make().restoreRelay();
  w.m().discoverConversations();
  w.settle();
  EXPECT_FALSE(w.m().conversation());
  EXPECT_EQ(w.m().workspaceSnapshot().receivedNote, "Mine");
  EXPECT_TRUE(w.m().workspaceSnapshot().receivedNoteTyped);
  w.m().chooseEndpoint(w.other);
  w.settle();
  EXPECT_EQ(w.m().instruction(), "Mine");
  EXPECT_TRUE(w.m().untakenNotes().empty());
}

// A note typed while the window shows no conversation is not emptied by the pick that follows: it
// waits, across a restart too, and goes with the conversation picked (or opened) next.
TEST(UnlinkedNote, ANoteTypedBeforeAnyConversationGoesWithThePick) {
  for (const bool restart : {false, true}) {
    for (const bool opened : {false, true}) {
      SCOPED_TRACE(std::string(opened ? "a transcript opened" : "a conversation picked") +
                   (restart ? " after a restart" : ""));
      UnlinkedWorld w;
      w.m().newLink();
      w.m().setInstruction("Typed first");
      EXPECT_EQ(w.m().workspaceSnapshot().receivedNote, "Typed first");
      EXPECT_TRUE(w.m().workspaceSnapshot().receivedNoteTyped);
      if (restart) {
        w.m().finishPendingSaves();
        w.make().restoreRelay();
        w.m().discoverConversations();
        w.settle();
        EXPECT_EQ(w.m().workspaceSnapshot().receivedNote, "Typed first");
        EXPECT_FALSE(w.m().activePair()) << "the start does not open the last link over it";
      }
      if (opened) {
        w.m().load(w.shown.transcriptPath);
      } else {
        w.m().chooseEndpoint(w.shown);
      }
      w.settle();
      ASSERT_TRUE(w.m().conversation());
      EXPECT_EQ(w.m().instruction(), "Typed first");
      EXPECT_TRUE(w.m().untakenNotes().empty());
    }
  }
}

}}  // namespace
}  // namespace kelvo

namespace kelvo {
namespace { namespace KELVO_UNITY_ID {

// A note carried from a conversation in no link into a start is one step: killed right after the
// records hold the start (before the notes file was written again), the next start shows the
// start alone; killed before, the note alone, as it was.
TEST(UnlinkedNote, ANoteCarriedIntoAStartIsOneStepAcrossACrash) {
  for (const bool recordsWritten : {true, false}) {
    SCOPED_TRACE(recordsWritten ? "killed after the records were written" : "killed before");
    UnlinkedWorld w;
    w.show(false, "Mine");
    w.m().finishPendingSaves();
    const std::string recordsBefore = files::readRegularFile(w.home.relayFile(), 1 << 20);
    platform::sim::SimDesktop desktop;
    ASSERT_TRUE(w.m().copy(desktop.pasteboard()));  // a start for a new Claude Code conversation
    ASSERT_EQ(w.m().relayState().pendingInitialTransfers().size(), 1u);
    EXPECT_EQ(w.m().relayState().pendingInitialTransfers().front().instruction, "Mine");
    // What a kill leaves on disk now: the notes file is written again only on the next turn.
    const std::string notes = files::readRegularFile(w.home.notesFile(), 1 << 20);
    const std::string records = recordsWritten ? files::readRegularFile(w.home.relayFile(), 1 << 20) : recordsBefore;
    w.model.reset();
    w.home.write("data/Kelvo/workspace-notes.json", notes);
    w.home.write("data/Kelvo/relay-state.json", records);

    w.make().restoreRelay();
    w.m().discoverConversations();
    w.settle();
    EXPECT_TRUE(w.m().untakenNotes().empty()) << w.m().untakenNotes().front();
    if (recordsWritten) {
      EXPECT_EQ(w.m().selectedInitialID(), w.m().relayState().pendingInitialTransfers().front().id);
      EXPECT_EQ(w.m().instruction(), "");
      EXPECT_FALSE(w.m().workspaceSnapshot().receivedNote);
      w.m().finishPendingSaves();
      const auto kept = readKeptNotesFile(w.home.notesFile());
      EXPECT_FALSE(kept && kept->receivedNote);
    } else {
      EXPECT_TRUE(w.m().relayState().pendingInitialTransfers().empty());
      ASSERT_TRUE(w.m().conversation());
      EXPECT_EQ(w.m().conversation()->id, w.shown.sessionID);
      EXPECT_EQ(w.m().instruction(), "Mine");
    }
  }
}

}  // namespace KELVO_UNITY_ID
}  // namespace
}  // namespace kelvo

namespace kelvo {
namespace { namespace KELVO_UNITY_ID {

// A note that went out in a start while the notes file could not be read (so its carried mark was
// never written) does not come back when the file is put back as it was, in the same run or after
// a restart: the relay records say it went. A note the user typed again after a start with the
// same words is a new note and stays.
TEST(UnlinkedNote, ANoteThatWentOutDoesNotComeBackWithAMendedFile) {
  for (const bool restart : {false, true}) {
    SCOPED_TRACE(restart ? "mended before a restart" : "mended in the same run");
    UnlinkedWorld w;
    w.show(false, "Review the parser");
    w.m().finishPendingSaves();
    const std::string asItWas = files::readRegularFile(w.home.notesFile(), 1 << 20);
    w.home.write("data/Kelvo/workspace-notes.json", "{ broken");
    platform::sim::SimDesktop desktop;
    ASSERT_TRUE(w.m().copy(desktop.pasteboard()));  // a start for a new Claude Code conversation
    ASSERT_EQ(w.m().relayState().pendingInitialTransfers().size(), 1u);
    w.m().newLink();
    if (restart) {
      w.m().finishPendingSaves();
      w.model.reset();
      w.home.write("data/Kelvo/workspace-notes.json", asItWas);
      w.make().restoreRelay();
      w.m().newLink();
      w.settle();
    } else {
      w.home.write("data/Kelvo/workspace-notes.json", asItWas);
    }
    w.m().finishPendingSaves();
    EXPECT_EQ(w.m().instruction(), "");
    EXPECT_FALSE(w.m().workspaceSnapshot().receivedNote);
    EXPECT_TRUE(w.m().untakenNotes().empty()) << w.m().untakenNotes().front();
    const auto kept = readKeptNotesFile(w.home.notesFile());
    EXPECT_FALSE(kept && kept->receivedNote);
  }

  // The same words typed again after the start, while no conversation is shown, are the next
  // note: a restart keeps them.
  UnlinkedWorld w;
  w.show(false, "Review the parser");
  platform::sim::SimDesktop desktop;
  ASSERT_TRUE(w.m().copy(desktop.pasteboard()));
  w.m().newLink();
  w.m().setInstruction("Review the parser");
  w.m().finishPendingSaves();
  w.make().restoreRelay();
  w.settle();
  EXPECT_EQ(w.m().workspaceSnapshot().receivedNote, "Review the parser");
}

}}  // namespace
}  // namespace kelvo

namespace kelvo {
namespace { namespace KELVO_UNITY_ID {

// A note this run let go while the notes file could not be read, edited away or set aside and
// dismissed, does not come back when the file is put back as it was.
TEST(UnlinkedNote, ANoteLetGoWhileTheFileWasBrokenStaysGone) {
  const struct {
    const char* name;
    std::function<void(UnlinkedWorld&)> letGo;
  } ways[] = {
      {"edited away", [](UnlinkedWorld& w) { w.m().setInstruction(""); }},
      {"set aside and dismissed",
       [](UnlinkedWorld& w) {
         w.m().chooseEndpoint(w.other);
         w.settle();
         w.m().dismissUntakenNotes();
       }},
  };
  for (const auto& way : ways) {
    SCOPED_TRACE(way.name);
    UnlinkedWorld w;
    w.show(false, "Mine");
    w.m().finishPendingSaves();
    const std::string asItWas = files::readRegularFile(w.home.notesFile(), 1 << 20);
    w.home.write("data/Kelvo/workspace-notes.json", "{ broken");
    w.m().finishPendingSaves();
    way.letGo(w);
    w.m().finishPendingSaves();
    w.home.write("data/Kelvo/workspace-notes.json", asItWas);
    w.m().finishPendingSaves();
    EXPECT_EQ(w.m().instruction(), "");
    EXPECT_TRUE(w.m().untakenNotes().empty()) << w.m().untakenNotes().front();
  }
}

// A notes file changed under Kelvo that holds the note of a conversation in no link: the note of
// the conversation shown with an empty field becomes its note; otherwise it is kept among the notes
// not applied, with why as it was: other instructions shown, another conversation shown, or a
// transfer under way. A copy that still holds the note that just went out in a start says nothing.
TEST(UnlinkedNote, ANoteFoundInTheChangedNotesFileGoesWhereItBelongs) {
  const std::string elsewhere =
      "The instructions were not applied: they were found in the changed notes file while another conversation was "
      "shown.\nYour instructions: Written in";
  const struct {
    const char* name;
    std::function<void(UnlinkedWorld&)> show;
    std::string field;                   // afterwards
    std::vector<std::string> notes;      // afterwards
  } cases[] = {
      {"its conversation shown, the field empty",
       [](UnlinkedWorld& w) {
         chooseSourceCard(w.m(), w.shown);
         w.settle();
       },
       "Written in", {}},
      {"its conversation shown with another note",
       [](UnlinkedWorld& w) { w.show(false, "Mine"); }, "Mine",
       {"The instructions were not applied: they were found in the changed notes file while other instructions were "
        "shown.\nYour instructions: Written in"}},
      {"another conversation shown, the field empty",
       [](UnlinkedWorld& w) {
         chooseSourceCard(w.m(), w.other);
         w.settle();
       },
       "", {elsewhere}},
      {"a link shown, its draft empty",
       [](UnlinkedWorld& w) {
         w.m().openSidebarLink(w.linked);
         w.settle();
         w.m().setInstruction("");
         w.m().finishPendingSaves();
       },
       "", {elsewhere}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    UnlinkedWorld w;
    c.show(w);
    w.m().finishPendingSaves();
    KeptNotes written;
    written.receivedNote = ReceivedNote{Agent::codex, "Written in", true, w.shown.transcriptPath, std::nullopt};
    w.home.write("data/Kelvo/workspace-notes.json", encodeKeptNotes(written));
    w.m().finishPendingSaves();
    EXPECT_EQ(w.m().instruction(), c.field);
    EXPECT_EQ(w.m().untakenNotes(), c.notes);
  }

  // Replaced by the copy from before "Start in Codex", 0.5 s into the start or once it is over
  // (here it fails: no Codex tool): the note went once, and nothing says it was not applied.
  for (const bool whileUnderWay : {true, false}) {
    SCOPED_TRACE(whileUnderWay ? "while the start is under way" : "once the start is over");
    ModelFixture f(false);
    f.make();
    chooseUnpairedClaudeSource(f.executor, f.home, f.m());
    f.m().setInstruction("NOTE-U");
    f.m().finishPendingSaves();
    const std::string beforeTheStart = files::readRegularFile(f.home.notesFile(), 1 << 20);
    const auto putBack = [&] {
      f.home.write("data/Kelvo/workspace-notes.json", beforeTheStart);
      f.m().finishPendingSaves();
      EXPECT_TRUE(f.m().untakenNotes().empty()) << f.m().untakenNotes().front();
      EXPECT_NE(f.m().instruction(), "NOTE-U");
    };
    {
      HeldSend start(f.executor, f.m(), &KelvoModel::startNewRelay);
      ASSERT_EQ(f.m().relayState().initialTransfers().size(), 1u);
      f.executor.advance(std::chrono::milliseconds(500));
      if (whileUnderWay) putBack();
    }
    if (!whileUnderWay) putBack();
    f.settle();
    EXPECT_TRUE(f.m().untakenNotes().empty());
    ASSERT_EQ(f.m().relayState().initialTransfers().size(), 1u);
    EXPECT_EQ(f.m().relayState().initialTransfers().front().instruction, "NOTE-U");
  }
}

}  // namespace KELVO_UNITY_ID
}  // namespace
}  // namespace kelvo

namespace kelvo {
namespace { namespace KELVO_UNITY_ID {

// A note typed while no conversation is shown, and kept while the relay records held no transfer,
// stays when older records come back from a backup and Kelvo starts again, though a transfer among
// them had the same words: that one went out before the note was typed.
TEST(UnlinkedNote, ANoteKeptBesideEmptyRecordsOutlivesOlderRecordsPutBack) {
  UnlinkedWorld w;
  RelayRecords older;
  older.pairs = {w.linked};
  RelayTransfer sent;
  sent.id = "T-older";
  sent.pairID = w.linked.id;
  sent.source = Agent::codex;
  sent.payload = "Review the parser\n\nme: Linked";
  sent.instruction = "Review the parser";
  sent.createdAt = relaytest::date(1000);
  sent.status = RelayTransfer::Status::received;
  older.transfers = {sent};

  w.m().newLink();
  w.m().setInstruction("Review the parser");
  w.m().finishPendingSaves();
  ASSERT_EQ(w.m().workspaceSnapshot().receivedNote, "Review the parser");
  w.model.reset();
  writeRelayRecords(w.home, stateWith(older));
  w.make().restoreRelay();
  w.m().discoverConversations();
  w.settle();
  ASSERT_EQ(w.m().relayState().transfers().size(), 1u);
  EXPECT_EQ(w.m().workspaceSnapshot().receivedNote, "Review the parser");
  EXPECT_EQ(w.m().instruction(), "Review the parser");
  w.m().finishPendingSaves();
  const auto kept = readKeptNotesFile(w.home.notesFile());
  ASSERT_TRUE(kept && kept->receivedNote);
  EXPECT_EQ(kept->receivedNote->instruction, "Review the parser");
}

}}  // namespace
}  // namespace kelvo
