// Captured commands: where the typed note goes (unpaired source, a pair's draft, a link's source
// note, an initial transfer), when an automatic send is armed and whether it fires, the failures
// that keep the note, and Claude commands identified through the catalog.

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <set>

#include "KelvoCore/Transcripts/TranscriptReader.h"
#include "support/RelayTestSupport.h"
#include "support/WorkspaceTestSupport.h"

namespace kelvo {
namespace { namespace KELVO_UNITY_ID {

using namespace workspacetest;

// The command as typed: "/kelvo", a space and the note.
KelvoCommand cmd(const std::string& note) { return *KelvoCommand::parse(note.empty() ? "/kelvo" : "/kelvo " + note); }
namespace fs = std::filesystem;

const std::string desktopID = "local_5d9f0c1e-7a2b-4c3d-9e8f-0a1b2c3d4e5f";

// Two Codex and two Claude conversations on disk; the automatic send only counts.
struct CommandWorld : ModelFixture {
  ConversationReference c1, c2, l1, l2;
  CommandWorld() : ModelFixture(false) {
    c1 = referenceOf(home.writeCodex("0199cccc-0000-7000-8000-000000000001",
                                     {{"user", "c1 question"}, {"assistant", "c1 answer"}, {"user", "c1 more"}}),
                     Agent::codex);
    c2 = referenceOf(home.writeCodex("0199cccc-0000-7000-8000-000000000002", {{"user", "c2"}, {"assistant", "c2 a"}}),
                     Agent::codex);
    l1 = referenceOf(
        home.writeClaude("11111111-1111-4111-8111-111111111111", {{"user", "l1 question"}, {"assistant", "l1 answer"}}),
        Agent::claude);
    l2 = referenceOf(home.writeClaude("22222222-2222-4222-8222-222222222222", {{"user", "l2"}, {"assistant", "l2 a"}}),
                     Agent::claude);
    make();
  }
  std::set<std::string> seeded;
  void seed(const RelayRecords& records) {
    for (const auto& transfer : records.transfers) seeded.insert(transfer.id);
    restoreRelayRecords(home, m(), RelayState(records));
  }
  // The sends Kelvo made: each saves its transfer before it delivers (which fails here: there is
  // no Claude desktop session to deliver into).
  int sends() const {
    int count = 0;
    for (const auto& transfer : model->relayState().transfers()) count += seeded.count(transfer.id) == 0 ? 1 : 0;
    return count;
  }
  void command(const ConversationReference& reference, const std::string& note, bool removed = true) {
    m().receiveInterceptedCommand(cmd(note), reference.agent, CapturedConversationIdentity::codexReference(reference),
                                  removed);
  }
  // A command typed in the Claude app into a Claude Code conversation: identified through the
  // app's record of that conversation, then applied. The load it starts waits for the next
  // settle(), so the status still says what happened to the note (the title replaces it then).
  void claudeCommand(const ConversationReference& reference, const std::string& note) {
    home.write("config/Claude/claude-code-sessions/account/" + desktopID + ".json",
               json::Json{{"cliSessionId", reference.sessionID}, {"sessionId", desktopID}}.dump());
    settle();  // what an earlier command started
    executor.holdBackground(true);
    m().receiveInterceptedCommand(cmd(note), Agent::claude, CapturedConversationIdentity::claudeDesktopID(desktopID),
                                  true);
    settle();
    executor.runBackground(0);  // the catalog scan
    settle();
    executor.holdBackground(false);
  }
};

RelayRecords onePair(const CommandWorld& w) {
  RelayRecords records;
  records.pairs = {RelayPair("P1", w.c1, w.l1)};
  return records;
}

TEST(CapturedCommand, AnUnknownConversationBecomesTheUnpairedSource) {
  CommandWorld w;
  w.command(w.c1, "look at this");
  EXPECT_EQ(w.m().sourceReference(), w.c1);
  EXPECT_FALSE(w.m().selectedPairID());
  EXPECT_EQ(w.m().instruction(), "look at this");
  EXPECT_EQ(w.m().status(), "Codex conversation loaded. Choose a destination conversation or start a new one.");
  w.settle();
  EXPECT_TRUE(w.m().relayState().records().drafts.empty()) << "nothing is saved";

  // The same conversation again: the note typed meanwhile and the chosen start stay, the new note follows.
  w.m().setInstruction("typed here");
  w.command(w.c1, "and this");
  EXPECT_EQ(w.m().instruction(), "typed here\n\nand this");
  EXPECT_EQ(w.sends(), 0);
}

TEST(CapturedCommand, AKnownPairTakesTheNoteInItsDraftAndOpens) {
  CommandWorld w;
  RelayRecords records = onePair(w);
  records.drafts["P1:codex"] = RelayDraft{"earlier", std::nullopt, std::nullopt};
  w.seed(records);
  w.command(w.c1, "then this");
  EXPECT_EQ(w.m().relayState().draft("P1", Agent::codex).instruction, "earlier\n\nthen this");
  EXPECT_EQ(w.m().selectedPairID(), "P1");
  EXPECT_EQ(w.m().source(), Agent::codex);
  EXPECT_EQ(w.m().instruction(), "earlier\n\nthen this");
  w.settle();
  EXPECT_EQ(w.sends(), 0) << "a pair that never carried a confirmed transfer is not armed";

  // An empty note leaves the draft as it is and still opens the pair.
  w.command(w.c1, "");
  EXPECT_EQ(w.m().relayState().draft("P1", Agent::codex).instruction, "earlier\n\nthen this");
}

// What happened to the command's text is said after the command; the conversation's title, which
// the finished load shows, must not wipe it out.
TEST(CapturedCommand, TheSentenceOnTheCommandOutlastsTheLoad) {
  CommandWorld w;
  w.seed(onePair(w));
  w.command(w.c1, "then this");
  ASSERT_TRUE(w.m().isLoading());
  w.m().appendStatus(" Removed the command from the original editor.");
  w.settle();
  EXPECT_EQ(w.m().status(), w.c1.title + " Removed the command from the original editor.");
}

TEST(CapturedCommand, TheAutomaticSendIsArmedOnlyWhenSafeAndFiresOnce) {
  struct Case {
    const char* name;
    bool removed = true;
    bool pending = false;
    std::function<void(CommandWorld&)> beforeLoad;  // between the command and its load's completion
    int sends;
    std::string status;  // when not empty
  };
  const std::vector<Case> cases = {
      {"removed, confirmed, nothing pending", true, false, nullptr, 1, ""},
      {"the command stayed in the editor", false, false, nullptr, 0, ""},
      {"a transfer is pending", true, true, nullptr, 0,
       "The pending message is kept. These instructions are for the next transfer."},
      {"the note was edited", true, false, [](CommandWorld& w) { w.m().setInstruction("changed"); }, 0, ""},
      {"another pair was opened", true, false,
       [](CommandWorld& w) { w.m().openSidebarLink(RelayPair("P2", w.c2, w.l2)); }, 0, ""},
      {"the range was chosen", true, false, [](CommandWorld& w) { w.m().selectRange(std::nullopt); }, 0, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    CommandWorld w;
    RelayRecords records = onePair(w);
    records.pairs.push_back(RelayPair("P2", w.c2, w.l2));
    records.transfers = {relaytest::transfer("T0", "P1", Agent::claude, RelayTransfer::Status::received)};
    if (c.pending) records.transfers.push_back(relaytest::transfer("T1", "P1", Agent::codex));
    w.seed(records);
    w.command(w.c1, "please go on", c.removed);
    EXPECT_EQ(w.m().kept().commandRelayIntent.has_value(), c.removed && !c.pending);
    if (!c.status.empty()) {
      EXPECT_EQ(w.m().status(), c.status);
    }
    if (c.beforeLoad) c.beforeLoad(w);
    w.settle();
    EXPECT_EQ(w.sends(), c.sends);
    EXPECT_FALSE(w.m().kept().commandRelayIntent);
    // Fired or not, it never fires again.
    w.m().refresh();
    w.settle();
    EXPECT_EQ(w.sends(), c.sends);
  }
}

// A note not taken during an earlier send is no failure of a later command: its automatic send fires.
TEST(CapturedCommand, ANoteNotTakenEarlierDoesNotStopALaterAutomaticSend) {
  CommandWorld w;
  RelayRecords records = onePair(w);
  records.pairs.push_back(RelayPair("P2", w.c2, w.l2));
  records.transfers = {relaytest::transfer("T0", "P1", Agent::claude, RelayTransfer::Status::received)};
  w.seed(records);
  openDirection(w.m(), records.pairs[1], Agent::codex);
  w.settle();
  {
    HeldSend send(w.executor, w.m());
    w.m().open("kelvo://handoff?source=claude&instruction=A%00B");
  }
  ASSERT_EQ(w.sends(), 1);
  ASSERT_EQ(w.m().untakenNotes(), std::vector<std::string>{"Couldn't read the Kelvo URL."});

  w.command(w.c1, "please go on");
  w.settle();
  EXPECT_NE(w.m().status(), "Automatic sending stopped. Review the message preview.");
  EXPECT_EQ(w.sends(), 2);
  EXPECT_EQ(w.m().untakenNotes(), std::vector<std::string>{"Couldn't read the Kelvo URL."});
}

TEST(CapturedCommand, ABusySourceOrNothingNewIsNotSent) {
  CommandWorld w;
  RelayRecords records = onePair(w);
  records.transfers = {relaytest::transfer("T0", "P1", Agent::claude, RelayTransfer::Status::received)};
  w.seed(records);
  std::ofstream(w.c1.transcriptPath, std::ios::app)
      << jsonLine({{"type", "event_msg"}, {"payload", {{"type", "task_started"}}}});
  w.command(w.c1, "go");
  w.settle();
  EXPECT_EQ(w.sends(), 0);
  EXPECT_EQ(w.m().status(),
            "Automatic sending was skipped while a reply is in progress. Press Send after it finishes.");
}

TEST(CapturedCommand, FailuresKeepTheNoteAndTheSelection) {
  CommandWorld w;
  // A row of three: c1 - l1 - c2, with the pair of c2 open.
  RelayRecords records;
  records.pairs = {RelayPair("P1", w.c1, w.l1), RelayPair("P2", w.c2, w.l1)};
  RelayLink link;
  link.id = "L";
  link.conversations = {w.c1, w.l1, w.c2};
  link.pairIDs = {"P1", "P2"};
  records.links = {link};
  w.seed(records);
  openDirection(w.m(), records.pairs[1], Agent::codex);
  w.settle();

  // During a send.
  {
    HeldSend send(w.executor, w.m());
    w.command(w.c1, "first note");
    const std::string first = "Couldn't switch conversations during a transfer.\nReceived instructions: first note";
    EXPECT_EQ(w.m().untakenNotes(), std::vector<std::string>{first});
    // A second note joins the first: neither leaves the window before the user dismisses them, and
    // neither is taken for a failure of the send.
    w.m().receiveInterceptedCommand(cmd("pasted note"), Agent::claude, std::nullopt, true);
    EXPECT_EQ(w.m().untakenNotes(),
              (std::vector<std::string>{
                  first, "Couldn't switch conversations during a transfer.\nReceived instructions: pasted note"}));
    EXPECT_FALSE(w.m().error());
    EXPECT_EQ(w.m().selectedPairID(), "P2");
  }
  w.m().dismissUntakenNotes();

  // A save that fails: c1 has one neighbour, so the link step picks P1 before the save fails;
  // the selection goes back to P2.
  fs::remove(w.home.relayFile());
  fs::create_directories(w.home.relayFile() + "/in-the-way");
  w.command(w.c1, "second note");
  // The card shows P2's transfer that was not sent: its reason keeps the failure line, and the
  // refused note stands among the notes not taken.
  ASSERT_FALSE(w.m().untakenNotes().empty());
  EXPECT_TRUE(w.m().untakenNotes().back().ends_with("\nReceived instructions: second note"))
      << w.m().untakenNotes().back();
  EXPECT_EQ(w.m().selectedPairID(), "P2");
  EXPECT_FALSE(w.m().kept().chainDestinationUnselected);
  EXPECT_EQ(w.m().relayState().draft("P1", Agent::codex).instruction, "");
  w.m().setError(std::nullopt);

  // A Codex identity for a Claude editor.
  w.m().receiveInterceptedCommand(cmd("x"), Agent::claude, CapturedConversationIdentity::codexReference(w.c1), true);
  EXPECT_EQ(w.m().untakenNotes().back(), "The captured conversation type does not match.\nReceived instructions: x");
}

TEST(CapturedCommand, PasteModeWithoutAnIdentity) {
  CommandWorld w;
  w.m().receiveInterceptedCommand(cmd("from Claude"), Agent::claude, std::nullopt, true);
  EXPECT_EQ(w.m().source(), Agent::claude);
  EXPECT_EQ(w.m().destination(), Agent::codex);
  EXPECT_EQ(w.m().instruction(), "from Claude");
  EXPECT_EQ(w.m().status(), "Claude /kelvo received. Paste the regular Claude conversation with speaker names.");
}

TEST(CapturedCommand, APendingInitialTransferTakesTheNoteForTheNextTransfer) {
  CommandWorld w;
  RelayRecords records;
  records.initialTransfers = {relaytest::initialTransfer("I1", w.c1)};
  w.seed(records);
  w.command(w.c1, "later");
  EXPECT_EQ(w.m().relayState().initialTransfers().front().nextInstruction, "later");
  EXPECT_EQ(w.m().selectedInitialID(), "I1");
  EXPECT_EQ(w.m().instruction(), "later");
  EXPECT_EQ(w.m().status(), "The initial message is kept. These instructions were saved for the next transfer.");
  EXPECT_FALSE(w.m().kept().commandRelayIntent);
}

TEST(CapturedCommand, AMiddleConversationOfALinkKeepsTheNoteUntilADirectionIsChosen) {
  CommandWorld w;
  RelayRecords records;
  records.pairs = {RelayPair("P1", w.c1, w.l1), RelayPair("P2", w.c2, w.l1)};
  RelayLink link;
  link.id = "L";
  link.conversations = {w.c1, w.l1, w.c2};
  link.pairIDs = {"P1", "P2"};
  records.links = {link};
  w.seed(records);

  w.claudeCommand(w.l1, "A");
  EXPECT_EQ(w.m().relayState().sourceInstruction("L", w.l1), "A");
  EXPECT_EQ(w.m().selectedPairID(), "P1");
  EXPECT_EQ(w.m().source(), Agent::claude);
  EXPECT_TRUE(w.m().kept().chainDestinationUnselected);
  EXPECT_EQ(w.m().instruction(), "A");
  EXPECT_EQ(w.m().status(), "Source instructions are kept. Choose a destination using the arrows above.");
  w.claudeCommand(w.l1, "B");
  EXPECT_EQ(w.m().relayState().sourceInstruction("L", w.l1), "A\n\nB");
  EXPECT_EQ(w.m().instruction(), "A\n\nB");
  w.settle();

  // With a direction remembered in this run (chosen with the arrows, then another conversation
  // opened), the pair of that direction takes the note.
  pressArrow(w.m(), w.l1, w.c2);
  w.settle();
  w.m().selectChainSource(w.c1);
  w.settle();
  ASSERT_EQ(w.m().selectedPairID(), "P1");
  w.claudeCommand(w.l1, "C");
  EXPECT_EQ(w.m().selectedPairID(), "P2");
  EXPECT_FALSE(w.m().kept().chainDestinationUnselected);
  EXPECT_EQ(w.m().relayState().draft("P2", Agent::claude).instruction, "A\n\nB\n\nC");
}

TEST(CapturedCommand, AClaudeCommandIsIdentifiedThroughTheCatalog) {
  CommandWorld w;
  w.seed(onePair(w));
  // The Claude app's record of the conversation gives the catalog its desktop session id.
  w.home.write("config/Claude/claude-code-sessions/account/" + desktopID + ".json",
               json::Json{{"cliSessionId", w.l1.sessionID}, {"sessionId", desktopID}}.dump());

  // Ids that are not a Claude desktop session id, or a command from Codex.
  w.m().receiveInterceptedCommand(cmd("x"), Agent::claude, CapturedConversationIdentity::claudeDesktopID("local_nope"),
                                  true);
  EXPECT_EQ(w.m().error(), "Couldn't verify the Claude Code conversation ID.");
  w.m().receiveInterceptedCommand(cmd("x"), Agent::codex, CapturedConversationIdentity::claudeDesktopID(desktopID),
                                  true);
  EXPECT_EQ(w.m().error(), "Couldn't verify the Claude Code conversation ID.");

  w.m().receiveInterceptedCommand(cmd("from Claude"), Agent::claude,
                                  CapturedConversationIdentity::claudeDesktopID(desktopID), true);
  EXPECT_TRUE(w.m().isLoading());
  EXPECT_EQ(w.m().status(), "Identifying the current Claude Code conversation.");
  EXPECT_FALSE(w.m().error());
  w.settle();
  EXPECT_EQ(w.m().selectedPairID(), "P1");
  EXPECT_EQ(w.m().source(), Agent::claude);
  EXPECT_EQ(w.m().relayState().draft("P1", Agent::claude).instruction, "from Claude");

  // An id the catalog does not know.
  w.m().receiveInterceptedCommand(
      cmd("lost?"), Agent::claude,
      CapturedConversationIdentity::claudeDesktopID("local_0a1b2c3d-0000-4000-8000-000000000009"), true);
  w.settle();
  // The failure line says what failed; the note, with why, is listed once, among the notes.
  EXPECT_EQ(w.m().error(), "No transcript was found for the specified conversation ID.");
  EXPECT_EQ(w.m().untakenNotes().back(),
            "No transcript was found for the specified conversation ID.\nReceived instructions: lost?");
  EXPECT_EQ(w.m().status(), "Couldn't identify the conversation. Existing instructions and transfer content are kept.");
  EXPECT_FALSE(w.m().isLoading());

  // A newer selection while the catalog is scanned makes the result stale.
  w.m().receiveInterceptedCommand(cmd("stale"), Agent::claude, CapturedConversationIdentity::claudeDesktopID(desktopID),
                                  true);
  w.m().useManualInput();
  w.settle();
  EXPECT_EQ(w.m().relayState().draft("P1", Agent::claude).instruction, "from Claude");
}

// The busy source that becomes idle is picked up by the next tick of the receipt timer, and the
// range start the load chose stays.
TEST(BusySource, TheNextReceiptTickPicksUpTheFinishedReply) {
  CommandWorld w;
  std::ofstream(w.c1.transcriptPath, std::ios::app)
      << jsonLine({{"type", "event_msg"}, {"payload", {{"type", "task_started"}}}});
  // The file is opened where an earlier version's last copy of it ended, after the second message:
  // the load starts the range there.
  const Conversation read = TranscriptReader::read(w.c1.transcriptPath, Agent::codex);
  writeOlderCheckpoint(w.home, Agent::codex, read.id, read.messages[1].id);
  w.make();
  w.m().discoverConversations();
  w.settle();
  w.m().load(w.c1.transcriptPath);
  w.settle();
  ASSERT_TRUE(w.m().conversation());
  ASSERT_TRUE(w.m().conversation()->isBusy);
  ASSERT_TRUE(w.m().sourceReference());
  ASSERT_EQ(w.m().kept().startIndex, 2);
  w.m().startReceiptPolling();

  // Still busy: the next tick reads it again.
  w.executor.advance(std::chrono::seconds(2));
  w.settle();
  EXPECT_TRUE(w.m().conversation()->isBusy);
  std::ofstream(w.c1.transcriptPath, std::ios::app)
      << jsonLine({{"type", "response_item"},
                   {"payload",
                    {{"type", "message"},
                     {"role", "assistant"},
                     {"content", json::Json::array({{{"type", "output_text"}, {"text", "done now"}}})}}}})
      << jsonLine({{"type", "event_msg"}, {"payload", {{"type", "task_complete"}}}});
  w.executor.advance(std::chrono::seconds(2));
  w.settle();
  EXPECT_FALSE(w.m().conversation()->isBusy);
  EXPECT_EQ(w.m().conversation()->messages.back().text, "done now");
  EXPECT_EQ(w.m().kept().startIndex, 2) << "the range does not widen to messages already sent";
  EXPECT_FALSE(w.m().kept().isRefreshingBusySource);
  EXPECT_EQ(w.m().kept().pairReadings.count(readingKey(w.c1)), 1u);
}

// An idle source headed for a new conversation shows a message added to it at the next tick, not
// only when Copy finds that the conversation changed; a tick that finds the file as it was reads
// nothing.
TEST(BusySource, AnIdleUnpairedSourceShowsANewMessageAtTheNextTick) {
  CommandWorld w;
  chooseSourceCard(w.m(), w.c1);
  w.settle();
  ASSERT_TRUE(w.m().conversation());
  ASSERT_FALSE(w.m().conversation()->isBusy);
  ASSERT_FALSE(w.m().activePair());
  const std::size_t before = w.m().conversation()->messages.size();
  const std::size_t shown = w.m().workspaceSnapshot().messages.size();
  w.m().startReceiptPolling();
  w.executor.advance(std::chrono::seconds(2));
  w.settle();
  const auto notifications = w.m().changes().notificationCount();
  w.executor.advance(std::chrono::seconds(2));
  w.settle();
  EXPECT_EQ(w.m().changes().notificationCount(), notifications) << "an unchanged transcript is not taken again";

  std::ofstream(w.c1.transcriptPath, std::ios::app)
      << jsonLine({{"type", "response_item"},
                   {"payload",
                    {{"type", "message"},
                     {"role", "user"},
                     {"content", json::Json::array({{{"type", "input_text"}, {"text", "one more"}}})}}}});
  w.executor.advance(std::chrono::seconds(2));
  w.settle();
  ASSERT_EQ(w.m().conversation()->messages.size(), before + 1);
  EXPECT_EQ(w.m().conversation()->messages.back().text, "one more");
  EXPECT_EQ(w.m().workspaceSnapshot().messages.size(), shown + 1) << "the count on the panel follows";
  EXPECT_FALSE(w.m().kept().isRefreshingBusySource);
}

TEST(BusySource, AReadingThatArrivesAfterTheWorkspaceMovedChangesNothing) {
  CommandWorld w;
  std::ofstream(w.c1.transcriptPath, std::ios::app)
      << jsonLine({{"type", "event_msg"}, {"payload", {{"type", "task_started"}}}});
  chooseSourceCard(w.m(), w.c1);
  w.settle();
  ASSERT_TRUE(w.m().conversation()->isBusy);
  w.m().checkRelayReceipts();
  EXPECT_TRUE(w.m().kept().isRefreshingBusySource);
  w.m().checkRelayReceipts();  // one re-read at a time
  w.m().useManualInput();
  w.settle();
  EXPECT_FALSE(w.m().conversation());
  EXPECT_FALSE(w.m().kept().isRefreshingBusySource);
  EXPECT_FALSE(w.m().error());
}

}}  // namespace
}  // namespace kelvo
