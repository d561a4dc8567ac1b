// The note of a conversation in no link lives only in the instructions field: a step that leaves
// that conversation either carries the note on or keeps it among the notes not applied.

#include <gtest/gtest.h>

#include <functional>

#include "support/RelayTestSupport.h"
#include "support/WorkspaceTestSupport.h"

namespace kelvo {
namespace {

using namespace workspacetest;
using relaytest::stateWith;

const std::string openedFirst = "another conversation was opened first.\nReceived instructions: ";
const std::string newerFirst = "newer instructions were received first.\nReceived instructions: ";

// An unlinked Codex thread beside another one and a link (with a draft of its own) of two more
// conversations.
struct UnlinkedWorld : ModelFixture {
  ConversationReference shown;
  ConversationReference other;
  RelayPair linked;
  UnlinkedWorld() : ModelFixture(false) {
    shown = referenceOf(home.writeCodex("0199aaaa-0000-7000-8000-000000000001", {{"user", "Shown"}}), Agent::codex);
    other = referenceOf(home.writeCodex("0199aaaa-0000-7000-8000-000000000002", {{"user", "Other"}}), Agent::codex);
    const ConversationReference linkedCodex =
        referenceOf(home.writeCodex("0199aaaa-0000-7000-8000-000000000003", {{"user", "Linked"}}), Agent::codex);
    const ConversationReference linkedClaude = referenceOf(
        home.writeClaude("5e0d5e0d-0000-4000-8000-0000000000a3", {{"user", "Linked too"}}), Agent::claude);
    linked = RelayPair("P1", linkedCodex, linkedClaude);
    RelayRecords records;
    records.pairs = {linked};
    records.drafts["P1:codex"] = RelayDraft{"The link's own note", std::nullopt, std::nullopt};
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
      {"a hand-off without a file", [](UnlinkedWorld& w) { w.m().open("kelvo://handoff?source=codex&instruction=Newer"); },
       newerFirst, "Newer"},
      {"a click on a link in the sidebar", [](UnlinkedWorld& w) { w.m().openSidebarLink(w.linked); }, openedFirst,
       "The link's own note"},
      {"a pick of another conversation", [](UnlinkedWorld& w) { w.m().chooseEndpoint(w.other); }, openedFirst, ""},
      {"a new link", [](UnlinkedWorld& w) { w.m().newLink(); }, openedFirst, ""},
      {"a command without a conversation",
       [](UnlinkedWorld& w) { w.m().receiveInterceptedCommand(*KelvoCommand::parse("/kelvo Newer"), Agent::codex, std::nullopt, false); },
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
      const std::string kept =
          std::string(received ? "The received instructions" : "The instructions") + " were not applied: " + step.reason +
          "Mine";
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

}  // namespace
}  // namespace kelvo
