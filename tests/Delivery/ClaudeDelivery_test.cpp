// Delivery into Claude Code conversations of the fake Claude app, end to end in virtual time:
// the receipt check reads the real transcript file the fake app writes.

#include <gtest/gtest.h>

#include <algorithm>

#include "ClaudeTestSupport.h"
#include "KelvoCore/Transcripts/TranscriptReader.h"

using namespace kelvo;
using namespace kelvo::test;
using namespace std::chrono_literals;
using platform::AXElement;
using platform::InputSource;
using Result = ClaudeDesktopRelaySender::DeliveryResult;

namespace { namespace KELVO_UNITY_ID {

// Passed to setCurrent as both of its arguments, so these tests run with a plain keyboard layout
// and no input method in play.
const InputSource usLayout{"com.apple.keylayout.US", "TISTypeKeyboardLayout", std::nullopt, true};
// The blank line inside is deliberate test data: transcripts and editor text are compared with the
// whole string, so a delivery that changed or dropped a line break would fail the tests.
const std::string payload = "Codex: the parser now keeps line numbers.\n\nme: please review it";

// Reads the transcript file again on each call, so it sees what the fake app wrote since the last
// one. Only a user message whose text equals the given one exactly counts; the payload with one
// more space at its end would not.
bool transcriptHolds(const std::string& path, const std::string& text) {
  const Conversation c = TranscriptReader::read(path, Agent::claude);
  return std::any_of(c.messages.begin(), c.messages.end(),
                     [&](const Message& m) { return m.role == "user" && m.text == text; });
}

// State shared by the delivery tests: a fake desktop with two conversations, a reference to the
// destination and a count of receipt checks. It is kept apart from the gtest fixture so that
// table-driven tests can build a fresh one for each case. Members are initialised in the order
// written, and that order matters: the conversations need `desk`, and `reference` needs
// `destination`.
struct DeliverySetup {
  ClaudeDesk desk;
  std::string source = desk.claude.addConversation("Source");
  std::string destination = desk.claude.addConversation("Destination");
  ConversationReference reference = desk.claude.reference(destination);
  int receiptChecks = 0;

  // The destination starts out on screen, so a delivery needs no deep link unless the test shows
  // another conversation first.
  DeliverySetup() {
    desk.claude.show(destination);
    desk.desktop.inputSources().setCurrent(usLayout, usLayout);
  }
  // Builds the check the sender calls to learn whether the message has arrived. The path is copied
  // when receipt() is called, so later edits to `reference` don't reach it, but the counter is
  // reached through `this`: the setup must outlive the delivery.
  ClaudeDesktopRelaySender::ReceiptCheck receipt() {
    return [this, path = reference.transcriptPath] {
      ++receiptChecks;
      return transcriptHolds(path, payload);
    };
  }
  // Opens an attempt record before the delivery starts, which is what lets a test look at active()
  // afterwards. The limit is virtual time, so five minutes cost no real waiting. Tests that call
  // performSend themselves skip this record unless they begin one.
  TaskHandle<Result> send(Duration limit = std::chrono::minutes(5)) {
    desk.sender.attemptHistory().begin("0A1B2C3D-0000-4000-8000-000000000001", now());
    return desk.run(desk.sender.performSend(payload, reference, receipt()), limit);
  }
  // Looks at the transcript directly and leaves receiptChecks alone, so asserting it doesn't
  // disturb the count.
  bool delivered() { return transcriptHolds(reference.transcriptPath, payload); }
};

// Joins the setup to gtest, which constructs a new fixture for each test, so no conversation,
// draft or counter carries over.
struct Delivery : ::testing::Test, DeliverySetup {};

TEST_F(Delivery, IntoTheConversationShown) {
  auto h = send();
  const Result r = h.result();
  EXPECT_TRUE(r.sendPressed);
  EXPECT_FALSE(r.insertedTextLeftInEditor);
  EXPECT_EQ(r.statusNote(), "");
  EXPECT_EQ(desk.claude.sendPresses(), 1);
  EXPECT_EQ(desk.claude.insertions(), 1);
  EXPECT_TRUE(delivered());
  // Sending empties the editor. The same text still standing there would be the case reported by
  // insertedTextLeftInEditor.
  EXPECT_EQ(desk.claude.editorText(), "");
  EXPECT_EQ(desk.sender.attemptHistory().active()->stage, ClaudeRelayDiagnosticHistory::Stage::submission);
  const std::string& line = desk.sender.lastSubmissionDiagnostic();
  // The expected line records three things in order: the state of the Send button, the status of
  // the press and whether the receipt was seen afterwards.
  EXPECT_TRUE(line.starts_with("Send enabled=true (AX succeeded / Boolean) / press AX=0 / Receipt after boundary=true"))
      << line;
  // The diagnostic is meant to be shown or kept without the conversation, so the message must not
  // appear in it.
  EXPECT_EQ(line.find(payload), std::string::npos);
}

TEST_F(Delivery, ByDeepLinkFromAnotherConversation) {
  desk.claude.show(source);
  // The draft goes to the source because that is the conversation on screen at this point.
  // Navigation has to leave it there unsent.
  desk.claude.setDraft("my note");
  auto h = send();
  EXPECT_TRUE(h.result().sendPressed);
  EXPECT_EQ(desk.claude.deepLinksOpened(), 1);
  EXPECT_TRUE(delivered());
  EXPECT_EQ(desk.claude.userMessages(source).size(), 1u);  // nothing reached the source
  // editorText() reads the conversation on screen, so the source is shown again before its draft
  // is compared.
  desk.claude.show(source);
  EXPECT_EQ(desk.claude.editorText(), "my note");
}

TEST_F(Delivery, LaunchesClaudeFirst) {
  desk.claude.quit();
  // Launching takes 2 s and the page another 1500 ms of virtual time. The delivery has to wait
  // through both instead of failing on the first unreadable page.
  desk.claude.setLaunch(2s);
  desk.claude.pageLoadTime = 1500ms;
  auto h = send();
  EXPECT_TRUE(h.result().sendPressed);
  EXPECT_TRUE(delivered());
}

// Here the destination itself is on screen and occupied, unlike the navigation tests, where the
// page to be left is. In each case the sender must stop before it writes, which is why the
// transfer may be offered again.
TEST(ClaudeDeliveryDestination, TheComposerMustBeFreeAndQuiet) {
  struct Case {
    const char* name;
    std::function<void(FakeClaudeApp&)> setup;
    std::string message;
  };
  const std::vector<Case> cases = {
      {"draft", [](FakeClaudeApp& c) { c.setDraft("draft of mine"); }, "Claude has a draft. Nothing was changed."},
      {"attachment", [](FakeClaudeApp& c) { c.addAttachment("diagram.png"); },
       "Claude has a draft, attachment, or reply in progress. Nothing was changed."},
      {"reply", [](FakeClaudeApp& c) { c.setResponding(true); },
       "Claude has a draft, attachment, or reply in progress. Nothing was changed."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    DeliverySetup fresh;
    c.setup(fresh.desk.claude);
    // Read per case, since only the first one puts text in the editor; the comparison after the
    // delivery shows that whatever was there is unchanged.
    const std::string before = fresh.desk.claude.editorText();
    auto h = fresh.send();
    const RelaySendError error = ClaudeDesk::failure(h);
    EXPECT_EQ(error.message(), c.message);
    EXPECT_TRUE(error.canRetry());
    EXPECT_EQ(fresh.desk.claude.insertions(), 0);
    EXPECT_EQ(fresh.desk.claude.editorText(), before);
  }
}

TEST_F(Delivery, ThePageNeverBecomesReadable) {
  // With no address to read, the sender can't tell which conversation the page shows, so it keeps
  // reading until its time runs out.
  desk.claude.setAddress(std::nullopt);
  const Uptime before = uptime();
  auto h = send();
  const RelaySendError error = ClaudeDesk::failure(h);
  EXPECT_EQ(error.message(), "The Claude view did not become ready in time. No message was inserted.");
  EXPECT_TRUE(error.canRetry());
  // Equality can be exact because the clock is virtual. The 4900 ms are the same as in the
  // navigation time-out test; a change to the number of readings or the pause between them alters
  // this sum.
  EXPECT_EQ(uptime() - before, 350ms + 4900ms);
  EXPECT_EQ(desk.claude.insertions(), 0);
}

TEST_F(Delivery, NotConfirmedAfterSendAndARetryThatFindsItArrived) {
  // The press itself succeeds but nothing reaches the transcript, so the sender can't tell a lost
  // message from a late one.
  desk.claude.sendWritesTranscript = false;
  auto first = send();
  const RelaySendError error = ClaudeDesk::failure(first);
  EXPECT_TRUE(error.message().starts_with(
      "Claude’s Send action was attempted, but delivery is not confirmed in the destination record. The message is "
      "kept; no automatic resend.\nSend enabled=true (AX succeeded / Boolean) / press AX=0 / Receipt after "
      "boundary=false / Input: "))
      << error.message();
  // Send was pressed, so the message may still arrive. Allowing a retry here could deliver it
  // twice.
  EXPECT_FALSE(error.canRetry());
  EXPECT_EQ(desk.claude.sendPresses(), 1);
  // The sum is 43. It has to be checked before the retry below, which runs the same receipt and
  // adds to the counter.
  EXPECT_EQ(receiptChecks, 1 + 1 + 1 + 40);  // before the write, at the start, before the press, after it

  // The message shows up late; the retry reads the destination first and presses nothing.
  desk.claude.appendUserMessage(destination, payload);
  // The result is a success although sendPressed is false: arrival counts, whoever caused it. The
  // totals below stay at 1, which shows that the retry neither inserted nor pressed.
  auto retry = send();
  EXPECT_FALSE(retry.result().sendPressed);
  EXPECT_EQ(desk.claude.sendPresses(), 1);
  EXPECT_EQ(desk.claude.insertions(), 1);
}

TEST_F(Delivery, ArrivalAfterTheInsertionPressesNothingAndSaysTheCopyIsStillThere) {
  int calls = 0;
  // This test calls performSend directly to pass its own receipt check, so it has to begin the
  // attempt that send() would have begun.
  desk.sender.attemptHistory().begin("0A1B2C3D-0000-4000-8000-000000000001", now());
  // The first call makes `calls` 1 and returns false, so the text is inserted. The second makes it
  // 2 and returns true, so the delivery ends before the press.
  auto h = desk.run(desk.sender.performSend(payload, reference, [&] { return ++calls >= 2; }));
  const Result r = h.result();
  EXPECT_FALSE(r.sendPressed);
  EXPECT_TRUE(r.insertedTextLeftInEditor);
  EXPECT_NE(r.statusNote().find("still in Claude's editor"), std::string::npos);
  EXPECT_EQ(desk.claude.sendPresses(), 0);
  EXPECT_EQ(desk.claude.editorText(), payload);
  // The button fields read Unread and Not attempted because the receipt settles the matter before
  // the Send button is looked at.
  EXPECT_TRUE(desk.sender.lastSubmissionDiagnostic().starts_with(
      "Send enabled=Unread / press AX=Not attempted / Receipt after boundary=true / Input: Same editor=true / "
      "Content=Unchanged saved message"));
}

TEST_F(Delivery, SendEnabledOnlyAtTheLastReadingIsPressed) {
  desk.claude.setSendEnabled(false);
  // Scheduled before send(), which runs the clock until the delivery is over. The button becomes
  // enabled 2400 ms after the start, in time for the last reading; a shorter wait in the sender
  // would make this test fail.
  postAfter(350ms + 2050ms, [this] { desk.claude.setSendEnabled(true); });
  auto h = send();
  EXPECT_TRUE(h.result().sendPressed);
}

TEST_F(Delivery, ASendButtonThatNeverBecomesEnabledIsNotPressed) {
  desk.claude.setSendEnabled(false);
  auto never = send();
  const RelaySendError error = ClaudeDesk::failure(never);
  EXPECT_TRUE(error.message().starts_with(
      "Couldn't confirm that Claude’s Send button became enabled. The editor content is kept.\n"));
  // The text is already in the editor, so a retry would insert it a second time. It is kept there
  // for the user instead.
  EXPECT_FALSE(error.canRetry());
  EXPECT_EQ(desk.claude.sendPresses(), 0);
  EXPECT_EQ(desk.claude.editorText(), payload);
}

TEST_F(Delivery, TheUserTypingDuringTheWaitStopsIt) {
  // A disabled button holds the delivery in its wait, which leaves room for the edit to land
  // between the insertion and the press.
  desk.claude.setSendEnabled(false);
  postAfter(650ms, [this] { desk.claude.setDraft(payload + " and more"); });
  auto h = send();
  const RelaySendError error = ClaudeDesk::failure(h);
  EXPECT_TRUE(
      error.message().starts_with("The Claude conversation, editor, content, attachments, or reply state "
                                  "changed. Stopped and kept the content.\n"));
  // The added words make the editor differ from the saved message. The sender compares the whole
  // content, since pressing now would send something the user is still writing.
  EXPECT_NE(error.message().find("Content=Different content"), std::string::npos);
  EXPECT_EQ(desk.claude.sendPresses(), 0);
}

// Every way a Claude delivery can stop, with whether the transfer may be offered again.
TEST(ClaudeDeliveryFailures, RetryPermissionOfEveryStop) {
  struct Case {
    const char* name;
    std::function<void(DeliverySetup&)> setup;
    std::string message;  // the first line
    // True where the stop comes before anything is written to Claude, except for stops that a
    // repeat of the same transfer is not offered for, such as an unusable reference.
    bool canRetry;
  };
  // Shared by the cases in which the reference or the accessibility permission rules out a
  // delivery from the start.
  const std::string useCopy =
      "Couldn't verify the Claude Desktop Code conversation ID or accessibility permission. Use Copy to recover.";
  const std::vector<Case> cases = {
      {"codex reference", [](DeliverySetup& s) { s.reference.agent = Agent::codex; }, useCopy, false},
      {"no desktop id", [](DeliverySetup& s) { s.reference.desktopSessionID.reset(); }, useCopy, false},
      {"malformed desktop id", [](DeliverySetup& s) { s.reference.desktopSessionID = "local_123"; }, useCopy, false},
      {"no accessibility trust", [](DeliverySetup& s) { s.desk.desktop.permissions().setAccessibilityTrusted(false); },
       useCopy, false},
      {"launch fails",
       [](DeliverySetup& s) {
         // Claude has to be quit first, or there would be no launch that could fail.
         s.desk.claude.quit();
         s.desk.claude.setLaunch(1s, true);
       },
       "Couldn't open Claude. Use Copy to recover.", false},
      {"navigation",
       [](DeliverySetup& s) {
         // The destination is on screen by default, and no link would be opened. Showing the
         // source forces the navigation that then fails.
         s.desk.claude.show(s.source);
         s.desk.claude.deepLinksWork = false;
       },
       "Couldn't start Claude conversation navigation. No message was inserted.", true},
      {"wrong conversation shown",
       [](DeliverySetup& s) {
         s.desk.claude.show(s.source);
         // The link opens, but on a third conversation that is neither source nor destination. The
         // sender must check where it arrived and not just that the page changed.
         s.desk.claude.redirectDeepLinksTo = s.desk.claude.addConversation("Third");
       },
       "Claude navigated to another conversation. Stopped without inserting a message.", true},
      {"destination draft", [](DeliverySetup& s) { s.desk.claude.setDraft("x"); },
       "Claude has a draft. Nothing was changed.", true},
      {"readiness time-out", [](DeliverySetup& s) { s.desk.claude.editor().setStatus("AXValue", -25204); },
       "The Claude view did not become ready in time. No message was inserted.", true},
      {"accessibility failure", [](DeliverySetup& s) { s.desk.claude.editor().setStatus("AXRole", -25200); },
       "Couldn't read the Claude view. AX status=-25200. Message content is kept.", true},
      {"insertion write", [](DeliverySetup& s) { s.desk.claude.setInsertionStatus(-25200); },
       "Couldn't verify insertion into Claude. Do not insert again; check the delivery record and editor.", false},
      {"press fails", [](DeliverySetup& s) { s.desk.claude.setSendPressStatus(-25200); },
       "Couldn't verify Claude’s send action. Check delivery records without resending.", false},
      {"Send state unreadable", [](DeliverySetup& s) { s.desk.claude.setSendEnabledStatus(-25204); },
       "Couldn't read whether Claude’s Send button is enabled. Stopped and kept the content.", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    DeliverySetup s;
    c.setup(s);
    auto h = s.send();
    const RelaySendError error = ClaudeDesk::failure(h);
    // Some messages carry diagnostics after the first line, and only that line is compared.
    // Without a line break find() returns npos, and substr then yields the whole message.
    EXPECT_EQ(error.message().substr(0, error.message().find('\n')), c.message);
    EXPECT_EQ(error.canRetry(), c.canRetry);
    EXPECT_FALSE(s.delivered());
    // Checked in one direction only: a retry requires that nothing was inserted, but a stop
    // without insertion need not allow a retry, as with the codex reference.
    if (c.canRetry) {
      EXPECT_EQ(s.desk.claude.insertions(), 0);
    }
  }

  // A receipt check that fails before anything was written leaves the transfer retryable.
  DeliverySetup s;
  // The return type is spelled out because a lambda that only throws would otherwise be deduced to
  // return void and not fit a check that returns bool.
  auto h = s.desk.run(s.desk.sender.performSend(
      payload, s.reference, []() -> bool { throw std::runtime_error("The transcript could not be read."); }));
  const RelaySendError error = ClaudeDesk::failure(h);
  EXPECT_EQ(error.message(), "The transcript could not be read.");
  EXPECT_TRUE(error.canRetry());
}

// ---------------------------------------------------------------- a new conversation

struct NewConversation : ::testing::Test {
  ClaudeDesk desk;
  std::string existing = desk.claude.addConversation("Existing");
  // The transfer handed to the sender. It must stay alive while a started task runs, so it is a
  // member and not a local of start().
  RelayInitialTransfer initial;

  NewConversation() {
    desk.claude.show(existing);
    initial.id = "0A1B2C3D-0000-4000-8000-000000000002";
    initial.payload = payload;
    // Names the conversation known before the transfer, so that it can't be mistaken for the one
    // the transfer creates.
    initial.existingDestinationIDs = {desk.claude.reference(existing).id()};
  }
  // Three minutes of virtual time leave room for the watch for the new transcript, which alone
  // lasts at least 59.5 s when nothing appears.
  TaskHandle<ConversationReference> start() { return desk.run(desk.sender.start(initial), std::chrono::minutes(3)); }
};

TEST_F(NewConversation, StartsOneAndFindsItsTranscript) {
  auto h = start();
  const ConversationReference created = h.result();
  ASSERT_EQ(desk.claude.createdConversations().size(), 1u);
  const std::string id = desk.claude.createdConversations().front();
  EXPECT_EQ(created.desktopSessionID, id);
  EXPECT_EQ(created.agent, Agent::claude);
  // The reference carries two ids: the desktop id checked above and the command-line session id
  // here. Both must belong to the conversation just created.
  EXPECT_EQ(created.sessionID, desk.claude.cliSessionID(id));
  EXPECT_EQ(desk.claude.newPresses(), 1);
  EXPECT_EQ(desk.claude.sendPresses(), 1);
  EXPECT_TRUE(transcriptHolds(created.transcriptPath, payload));
  // Unlike a delivery into a known conversation, this one still reads false in the diagnostic
  // although the transfer succeeds. Success rests on finding the new conversation.
  EXPECT_TRUE(desk.sender.lastSubmissionDiagnostic().find("Receipt after boundary=false") != std::string::npos);
}

TEST_F(NewConversation, ThePageAlreadyShownIsUsedAndALateTranscriptIsWaitedFor) {
  desk.claude.showNewConversationPage();
  // Thirty seconds fall well inside the watch of at least 59.5 s, so the sender must go on looking
  // and not give up early.
  desk.claude.transcriptDelay = 30s;
  auto h = start();
  EXPECT_EQ(h.result().desktopSessionID, desk.claude.createdConversations().front());
  EXPECT_EQ(desk.claude.newPresses(), 0);
}

TEST_F(NewConversation, StopsWithoutTouchingADraftOrAmbiguousNewButtons) {
  desk.claude.setDraft("half typed");
  auto h = start();
  RelaySendError error = ClaudeDesk::failure(h);
  EXPECT_EQ(error.message(), "Claude has a draft, attachment, or reply in progress. Nothing was changed.");
  EXPECT_TRUE(error.canRetry());
  EXPECT_EQ(desk.claude.editorText(), "half typed");

  // Clears the first obstacle, so that the second stop can only come from the buttons.
  desk.claude.setDraft("");
  // A second button described as New leaves the sender unable to tell which one to press, so it
  // presses neither.
  desk.claude.window().addChild("AXButton").set("AXDescription", "New");
  desk.claude.window().addChild("AXButton").set("AXTitle", "New conversation");  // not a candidate
  error = ClaudeDesk::failure(start());
  EXPECT_EQ(error.message(), std::string(ClaudeDesktopRelaySender::editorVerificationMessage));
  EXPECT_TRUE(error.canRetry());
  EXPECT_EQ(desk.claude.newPresses(), 0);
}

TEST_F(NewConversation, AnUnconfirmedConversationIsNotSentAgain) {
  desk.claude.sendWritesTranscript = false;
  const Uptime before = uptime();
  auto h = start();
  const RelaySendError error = ClaudeDesk::failure(h);
  EXPECT_EQ(error.message(),
            "Couldn't confirm the new Claude conversation. Do not resend; select the created conversation from the "
            "destination card.");
  EXPECT_FALSE(error.canRetry());
  EXPECT_EQ(desk.claude.sendPresses(), 1);
  // 119 waits of 500 ms come to 59.5 s. The bound is a minimum because the steps before the watch
  // take time as well.
  EXPECT_GE(uptime() - before, 119 * 500ms);
}

TEST_F(NewConversation, AnotherConversationAppearingDuringTheWatchStopsIt) {
  desk.claude.sendWritesTranscript = false;
  const std::string other = desk.claude.addConversation("Other");
  // Spawned and not run to its end, so that the test can step in while the sender is watching.
  auto h = spawn(desk.sender.start(initial));
  desk.clock.runUntil([&] { return !desk.claude.createdConversations().empty(); }, 10s);
  // Moves on from the moment of creation, so the change of conversation falls inside the watch.
  desk.clock.advance(2s);
  desk.claude.show(other);
  desk.clock.runUntil([&] { return h.isDone(); }, 10s);
  const RelaySendError error = ClaudeDesk::failure(h);
  EXPECT_EQ(error.message(), std::string(ClaudeDesktopRelaySender::editorVerificationMessage));
  // Send was already pressed for the new conversation, so starting over could create a second one.
  EXPECT_FALSE(error.canRetry());
}

// ---------------------------------------------------------------- a draft left in the editor

TEST_F(Delivery, SubmitsTheSavedDraftLeftInTheEditor) {
  desk.claude.setDraft(payload);
  auto h = desk.run(desk.sender.submitExistingDraft(payload, reference, receipt()));
  EXPECT_NO_THROW(h.result());
  EXPECT_EQ(desk.claude.sendPresses(), 1);
  // The draft is already in place, so this path only presses Send. An insertion would double the
  // text.
  EXPECT_EQ(desk.claude.insertions(), 0);
  EXPECT_TRUE(delivered());
}

TEST_F(Delivery, AnExistingDraftIsSubmittedOnlyWhenItIsExactlyTheSavedMessage) {
  // One trailing space is enough to refuse: the comparison is exact, with no trimming.
  desk.claude.setDraft(payload + " ");
  auto h = desk.run(desk.sender.submitExistingDraft(payload, reference, receipt()));
  RelaySendError error = ClaudeDesk::failure(h);
  EXPECT_EQ(error.message(),
            "The saved message does not match the Claude editor content and state. Stopped without editing.");
  EXPECT_FALSE(error.canRetry());

  // With another conversation on screen the mismatch has an exception type of its own, so a caller
  // can tell it from differing content.
  desk.claude.show(source);
  h = desk.run(desk.sender.submitExistingDraft(payload, reference, receipt()));
  EXPECT_THROW(h.result(), ClaudeDesktopRelaySender::RouteSnapshotMismatch);
  EXPECT_EQ(desk.claude.sendPresses(), 0);
}

TEST_F(Delivery, AnExistingDraftThatAlreadyArrivedIsLeftAlone) {
  desk.claude.appendUserMessage(destination, payload);
  // With Claude closed, the test can tell whether the receipt was read first: a sender that went
  // to the editor before checking would have had to launch the app.
  desk.claude.quit();
  auto h = desk.run(desk.sender.submitExistingDraft(payload, reference, receipt()));
  EXPECT_NO_THROW(h.result());
  EXPECT_FALSE(desk.claude.app().running);  // not even opened
}

TEST_F(Delivery, DiagnosisCountsWithoutContent) {
  desk.claude.setDraft("abc");
  auto h = desk.run(desk.sender.diagnose(reference));
  const std::string report = h.result();
  // The three characters are those of the draft; the report gives their number and leaves out the
  // text.
  EXPECT_TRUE(report.starts_with(
      "Characters=3 / Attachments=false / Replying=false / Send enabled=true (AX succeeded / Boolean)\nAncestor 1: "))
      << report;
  // No attempt was begun in this test, so the history part reads as empty.
  EXPECT_NE(report.find("\nLatest send (may not be the attempt in the current editor): This send attempt: Not "
                        "attempted\nClaude transfer attempts (this app session, no content):\nNo records"),
            std::string::npos);
  EXPECT_EQ(report.find("abc"), std::string::npos);
  EXPECT_EQ(desk.claude.sendPresses(), 0);

  reference.agent = Agent::codex;  // the agent is not looked at
  EXPECT_NO_THROW(desk.run(desk.sender.diagnose(reference)).result());
  // The desktop id, in contrast, is needed to recognise the conversation, and without it the
  // diagnosis fails.
  reference.desktopSessionID.reset();
  EXPECT_EQ(ClaudeDesk::failure(desk.run(desk.sender.diagnose(reference))).message(),
            std::string(ClaudeDesktopRelaySender::editorVerificationMessage));
}

// A sender that goes while its delivery waits ends the delivery with a cancellation at every
// stage, also once the text is in Claude's editor or Send was pressed: the caller must not take
// it for a delivery failure and touch the sender's records.
TEST(ClaudeDeliveryCancellation, ASenderGoneMidFlowEndsItsDeliveryAsCancelled) {
  struct Case {
    const char* name;
    // Says when the delivery has got as far as the case wants; the sender is destroyed at that
    // moment.
    std::function<bool(FakeClaudeApp&)> reached;
  };
  const std::vector<Case> cases = {
      {"waiting for the conversation", [](FakeClaudeApp& c) { return c.deepLinksOpened() == 1; }},
      {"after the insertion", [](FakeClaudeApp& c) { return c.insertions() == 1; }},
      {"after Send was pressed", [](FakeClaudeApp& c) { return c.sendPresses() == 1; }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The parts are built one by one here because the sender must be destroyed on its own while
    // the clock and the fake app live on. The app is declared after the desktop it uses and is
    // therefore destroyed before it.
    ManualExecutor clock;
    platform::sim::SimDesktop desktop;
    TemporaryFolder folder;
    FakeClaudeApp claude{desktop};
    claude.setHome(folder.path());
    claude.activate();
    desktop.inputSources().setCurrent(usLayout, usLayout);
    const std::string source = claude.addConversation("Source");
    const std::string destination = claude.addConversation("Destination");
    // Showing the source makes the delivery open a deep link, which the first case needs to reach
    // its stage.
    claude.show(source);
    claude.sendWritesTranscript = false;  // the receipt never comes: the sender keeps waiting
    auto sender = std::make_unique<ClaudeDesktopRelaySender>();
    sender->setEnvironment(claude.environment());
    sender->attemptHistory().begin("0A1B2C3D-0000-4000-8000-000000000002", now());
    TaskHandle<Result> handle =
        spawn(sender->performSend(payload, claude.reference(destination), [] { return false; }));
    ASSERT_TRUE(clock.runUntil([&] { return c.reached(claude); }, 5min));
    // Guards the test itself: a delivery already finished would not show anything about
    // cancellation.
    ASSERT_FALSE(handle.isDone());
    // From here on the delivery must not touch the sender. It still has to finish, which the next
    // wait confirms, and not stay suspended for good.
    sender.reset();
    ASSERT_TRUE(clock.runUntil([&] { return handle.isDone(); }, 5min));
    EXPECT_THROW(handle.result(), CancellationError);
  }
}

}}  // namespace
