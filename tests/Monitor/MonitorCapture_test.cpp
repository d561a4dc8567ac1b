// The road of a typed command through the monitor: captured, identified, removed, read back and
// handed on once; passed through untouched when it is not one; stopped with the text kept, the
// sentence reported and the notice shown.

#include "MonitorFixture.h"

namespace kelvo::test {
namespace { namespace KELVO_UNITY_ID {

using namespace std::chrono_literals;
namespace f = platform::eventFlags;
namespace ax = platform::ax;
using platform::sim::SimElement;

// The conversation that Codex capture is prepared with; the identity of a captured command must
// lead back to it.
constexpr const char* threadID = "0199a1b2-c3d4-7e5f-8a6b-7c8d9e0f1a2b";

// Puts a fake Codex and a fake Claude on one desktop with a monitor watching both. SetUp shows a
// Claude Code conversation and prepares Codex capture, but monitoring starts in each test, after
// it has chosen the app in front.
class MonitorCapture : public MonitorFixture {
 public:
  void SetUp() override {
    codex = std::make_unique<FakeCodexApp>(desktop);
    claude = std::make_unique<FakeClaudeApp>(desktop);
    claude->showCodeConversation(std::string(claudeSession));
    makeMonitor();
    prepareCodexCapture(threadID);
  }
  // The fakes are members of this class and would be destroyed before the monitor held by the base
  // class. Releasing the monitor here keeps it from outliving the apps it watches.
  void TearDown() override { monitor.reset(); }

  std::unique_ptr<FakeCodexApp> codex;
  std::unique_ptr<FakeClaudeApp> claude;
};

TEST_F(MonitorCapture, CodexCommandIsIdentifiedRemovedAndHandedOnOnce) {
  codex->activate();
  startMonitoring();
  // Identifying the Codex conversation goes through the pasteboard, so the user's own text is put
  // there first to prove that it comes back.
  desktop.pasteboard().setString("the user's own clipboard");
  codex->setText("/kelvo carry this over");
  press();
  // Checked before settle(): whether the key is swallowed is decided while the event is delivered,
  // whereas the removal and the hand-over follow later.
  EXPECT_EQ(codex->returnsReceived(), 0);  // swallowed
  settle();
  ASSERT_EQ(commands.size(), 1u);
  EXPECT_EQ(commands[0].agent, Agent::codex);
  EXPECT_EQ(commands[0].instruction, "carry this over");
  ASSERT_TRUE(commands[0].identity && commands[0].identity->reference());
  EXPECT_EQ(commands[0].identity->reference()->sessionID, threadID);
  EXPECT_TRUE(commands[0].sourceCommandRemoved);
  EXPECT_EQ(codex->text(), "");
  // The conversation link is copied twice, and both results must agree before the identity is
  // accepted.
  EXPECT_EQ(codex->copyCount(), 2);
  EXPECT_EQ(desktop.pasteboard().string(), "the user's own clipboard");
  EXPECT_EQ(monitor->status(), "Codex /kelvo received. ");
  EXPECT_EQ(monitor->commandRemovalDescription(), "Removed the command from the original editor.");
  EXPECT_EQ(monitor->records().commandRemovalDiagnostics,
            "Write AX=0, immediate read=Empty confirmed, AX failure=None / Source conversation verified for automatic "
            "sending=true");
  EXPECT_EQ(monitor->records().codexRouteDiagnostic,
            "Public URL copy: Two fresh results match the same local ID / Unique transcript match / Original "
            "clipboard restored / Transient AX failures=0");
  EXPECT_EQ(monitor->records().observedCopyMarkerEvents, 4u);
  EXPECT_FALSE(monitor->failureNotice().isShown());
  // Repeats and the release of the captured Return were swallowed too; the next press is handled.
  settle();
  EXPECT_EQ(commands.size(), 1u);
}

TEST_F(MonitorCapture, ClaudeCodeCommandIsRemovedAndNamesItsPage) {
  claude->activate();
  startMonitoring();
  claude->setText("/kelvo");
  // Return with the command flag is what the monitor's reports call Ctrl+Return. It captures just
  // as plain Return does, and a bare /kelvo gives an empty instruction.
  press(returnKey, f::command);
  settle();
  ASSERT_EQ(commands.size(), 1u);
  EXPECT_EQ(commands[0].agent, Agent::claude);
  EXPECT_EQ(commands[0].instruction, "");
  ASSERT_TRUE(commands[0].identity && commands[0].identity->desktopSessionID());
  EXPECT_EQ(*commands[0].identity->desktopSessionID(), claudeSession);
  EXPECT_TRUE(commands[0].sourceCommandRemoved);
  EXPECT_EQ(claude->text(), "");
  EXPECT_EQ(claude->returnsReceived(), 0);
}

TEST_F(MonitorCapture, RegularClaudeChatCommandHasNoIdentity) {
  claude->showChat();
  claude->activate();
  startMonitoring();
  claude->setText("/kelvo from a chat");
  press(keypadEnterKey);
  settle();
  ASSERT_EQ(commands.size(), 1u);
  // A regular chat has no identity to offer, yet the command is handed over all the same. Code
  // that receives commands must therefore check identity before using it.
  EXPECT_FALSE(commands[0].identity.has_value());
  EXPECT_EQ(commands[0].instruction, "from a chat");
}

TEST_F(MonitorCapture, ReturnsThatAreNotCommandsPassUntouched) {
  // The first three texts are no commands; with a leading space, /kelvo is not at the start of the
  // editor. The last two hold a valid command, so only the modifier key makes them pass.
  struct Case {
    const char* name;
    bool inCodex;
    std::string text;
    std::uint64_t flags;
    std::string diagnosticsStart;
  } cases[] = {
      {"ordinary text", true, "hello", 0, "Codex / Command syntax mismatch / Return: Pass through"},
      {"leading space", true, " /kelvo", 0, "Codex / Command syntax mismatch / Return: Pass through"},
      {"empty editor", false, "", 0, "Claude / Command syntax mismatch / Return: Pass through"},
      {"Shift+Return", true, "/kelvo x", f::shift,
       "Codex / Only Return and Ctrl+Return supported / Passed through to original app"},
      {"Option+Return", false, "/kelvo x", f::option,
       "Claude / Only Return and Ctrl+Return supported / Passed through to original app"},
  };
  codex->activate();
  startMonitoring();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The fakes count Returns across all cases, so each case compares with the count it started
    // from.
    int before;
    if (c.inCodex) {
      codex->activate();
      codex->setText(c.text);
      before = codex->returnsReceived();
    } else {
      claude->activate();
      claude->setText(c.text);
      before = claude->returnsReceived();
    }
    press(returnKey, c.flags);
    // Time passes before the checks, so that a command handed over late by mistake would still be
    // seen.
    settle(500ms);
    EXPECT_EQ(c.inCodex ? codex->returnsReceived() : claude->returnsReceived(), before + 1);
    EXPECT_EQ((c.inCodex ? codex->text() : claude->text()), c.text);
    // Only the opening part is compared; the diagnostics may go on after it.
    EXPECT_EQ(monitor->diagnostics().substr(0, c.diagnosticsStart.size()), c.diagnosticsStart);
  }
  EXPECT_TRUE(commands.empty());
  EXPECT_FALSE(monitor->failureNotice().isShown());
}

TEST_F(MonitorCapture, OtherEditorsOfTheAppsSeeTheirReturn) {
  codex->activate();
  startMonitoring();
  // A search field: not a text area.
  auto& search = codex->addSearchField();
  search.set("AXValue", "/kelvo");
  // The focused element decides, not the app: the field holds a valid command, but its type is
  // unsupported and the Return goes through.
  codex->focus(&search);
  press();
  EXPECT_EQ(codex->returnsReceived(), 1);
  EXPECT_TRUE(
      monitor->diagnostics().starts_with("Codex / Editor type: Unsupported or unavailable / Return: Pass through"));
  // A message opened for editing (Save and Cancel beside it): excluded, passed through.
  auto& box = codex->addMessageEditBox();
  box.set("AXValue", "/kelvo");
  codex->focus(&box);
  press();
  EXPECT_EQ(codex->returnsReceived(), 2);
  EXPECT_NE(monitor->diagnostics().find("Unsupported editor: Passed through to original app"), std::string::npos);
  settle();
  EXPECT_TRUE(commands.empty());
}

TEST_F(MonitorCapture, AppNotYetPreparedPassesWithoutReading) {
  codex->activate();
  // A new monitor replaces the one SetUp prepared. Its preparation has only been requested when
  // the Return comes, so the key must pass without the editor being judged, even though the text
  // is a command.
  makeMonitor();
  monitor->startAutomaticMonitoring();  // preparation requested, not yet verified
  codex->setText("/kelvo now");
  press();
  EXPECT_EQ(codex->returnsReceived(), 1);
  // The expected text stops in the middle of a word because it is exactly 61 characters long; the
  // number and the text must be changed together.
  EXPECT_EQ(monitor->diagnostics().substr(0, 61), "Codex / Editor read preparation: Incomplete / Return: Pass th");
}

// Each stop keeps the text, swallows the key, reports the sentence, shows the notice and hands
// nothing on; "View in Kelvo" passes the sentence to the workspace.
TEST_F(MonitorCapture, StopsKeepTheTextReportAndShowTheNotice) {
  // A Japanese input mode, under which the monitor must be able to rule out pending composition
  // before it takes a Return.
  const platform::InputSource japanese{std::string("com.apple.inputmethod.Kotoeri.RomajiTyping.Japanese"),
                                       std::string("TISTypeKeyboardInputMode"),
                                       std::string("com.apple.inputmethod.Japanese"), true};
  // Each case spoils one thing a capture depends on. The same sentence must then appear in the
  // status, the notice, the last command's diagnostics and the text passed to the workspace.
  struct Case {
    const char* name;
    std::function<void(MonitorCapture&)> arrange;
    std::uint64_t flags;
    std::string sentence;
    std::string fact;  // a diagnostics line the stop leaves, when it matters
  } cases[] = {
      {"editor only possibly the conversation editor", [](MonitorCapture& t) { t.codex->sendButton().remove(); }, 0,
       "Couldn't verify the conversation editor. Input was kept without sending. Check Kelvo diagnostics.", ""},
      {"budget spent by a slow page",
       [](MonitorCapture& t) {
         // One delay on each of the six elements adds up to only 6 x 14 = 84 ms, so the 160 ms
         // budget is spent by repeated reads of them. No single read is slow enough to use it up.
         for (auto* e : {&t.codex->app().element(), &t.codex->window(), &t.codex->webArea(), &t.codex->composer(),
                         &t.codex->editor(), &t.codex->sendButton()}) {
           e->setDelay(14ms);
         }
       },
       0, "Couldn't verify the conversation editor. Input was kept without sending. Check Kelvo diagnostics.",
       "AX read stopped: Insufficient remaining time in the 160 ms cumulative budget"},
      {"Ctrl+Return while composing", [](MonitorCapture& t) { t.codex->setMarkedText(true); }, f::command,
       "Couldn't verify composition confirmation. Confirm composition before pressing Ctrl+Return. Input is kept.",
       "Input method: AX result=0, range=marked, known ASCII=true, decision=composing"},
      {"composition not verifiable under a Japanese source",
       [&](MonitorCapture& t) { t.desktop.inputSources().setCurrent(japanese, abcSource()); }, 0,
       "Couldn't verify whether composition is pending. /kelvo was kept without normal sending.", ""},
      {"no workspace to hand the command to", [](MonitorCapture& t) { t.monitor->onCommand = nullptr; }, 0,
       "Couldn't recheck the editor and app before activation. Input was kept without normal sending.", ""},
      {"identification impossible for this Codex version",
       [](MonitorCapture& t) { t.codex->app().shortVersion = "26.0001.1"; }, 0,
       "The public copy shortcut has not been verified for this Codex version. The original /kelvo was not "
       "removed or sent.",
       ""},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Called by hand to release the previous case's monitor before its Codex app is replaced. Each
    // case needs a new app because arrange() may have removed a button or changed the version.
    TearDown();
    codex = std::make_unique<FakeCodexApp>(desktop);
    // The input source belongs to the desktop, which all cases share, so the Japanese source of
    // one case must not reach the next.
    useABC();
    makeMonitor();
    prepareCodexCapture(threadID);
    // Emptied for each case, because the last check expects exactly one sentence. The commands
    // list needs no such reset, as no case here may add to it.
    openedFailures.clear();
    codex->activate();
    startMonitoring();
    // Runs after monitoring has started, so the monitor has first been set up with an intact app
    // and meets the fault afterwards.
    c.arrange(*this);
    executor.advance(1100ms);  // one preparation pass sees the arranged app
    desktop.pasteboard().setString("kept");
    // The change count is kept as well as the text. A copy followed by a restore would leave the
    // same text but move the count, so an equal count proves that the clipboard was not touched at
    // all.
    const auto clipboardCount = desktop.pasteboard().changeCount();
    codex->setText("/kelvo keep me");
    press(returnKey, c.flags);
    if (!c.fact.empty()) {
      // Looked up right after the key press, so the fact must already be recorded while the Return
      // is being handled.
      EXPECT_NE(monitor->diagnostics().find(c.fact), std::string::npos) << monitor->diagnostics();
    }
    settle();
    EXPECT_EQ(codex->returnsReceived(), 0);
    EXPECT_EQ(codex->text(), "/kelvo keep me");
    EXPECT_TRUE(commands.empty());
    EXPECT_EQ(monitor->status(), c.sentence);
    ASSERT_TRUE(monitor->failureNotice().isShown());
    EXPECT_EQ(monitor->failureNotice().message(), c.sentence);
    const std::string context = *monitor->failureNotice().context();
    // The separator before the key name matters: without it, a context ending in "Ctrl+Return"
    // would also satisfy the check for plain "Return".
    EXPECT_TRUE(context.ends_with(std::string(" / Codex / ") + (c.flags ? "Ctrl+Return" : "Return"))) << context;
    EXPECT_NE(monitor->lastCommandDiagnostics().find(c.sentence), std::string::npos);
    EXPECT_EQ(desktop.pasteboard().changeCount(), clipboardCount);
    // The button closes the notice and passes the sentence on once.
    monitor->failureNotice().pressViewInKelvo();
    EXPECT_FALSE(monitor->failureNotice().isShown());
    EXPECT_EQ(openedFailures, std::vector<std::string>{c.sentence});
  }
}

TEST_F(MonitorCapture, NoticeGoesAfterTwelveSecondsAndWithTheNextCommand) {
  codex->activate();
  startMonitoring();
  codex->sendButton().remove();
  codex->setText("/kelvo one");
  press();
  // The notice is still there at 11 seconds and gone one second later, which places its end at
  // twelve.
  executor.advance(11s);
  EXPECT_TRUE(monitor->failureNotice().isShown());
  executor.advance(1s);
  EXPECT_FALSE(monitor->failureNotice().isShown());

  // The text was kept by the first stop, so the same Return stops again and brings up a new
  // notice.
  press();
  settle(100ms);
  ASSERT_TRUE(monitor->failureNotice().isShown());
  claude->activate();
  claude->setText("/kelvo two");
  press();
  // Only 600 ms have passed since the second stop, far less than twelve seconds, so it is the
  // captured Claude command that takes the notice away.
  settle(500ms);
  EXPECT_EQ(commands.size(), 1u);
  EXPECT_FALSE(monitor->failureNotice().isShown());
}

TEST_F(MonitorCapture, TwoStoppedReturnsInQuickSuccessionShowOnlyTheSecond) {
  codex->activate();
  startMonitoring();
  codex->sendButton().remove();
  codex->setText("/kelvo one");
  press();
  // The two stops differ only in their key, so the context tells which one the notice belongs to.
  // The first report must not replace or follow the second.
  press(returnKey, f::command);  // before the first report has run
  settle(100ms);
  ASSERT_TRUE(monitor->failureNotice().isShown());
  EXPECT_TRUE(monitor->failureNotice().context()->ends_with("Ctrl+Return"));
}

// The command is still handed over when its removal cannot be proved, with the reason and without
// the removal flag that would allow an automatic send.
TEST_F(MonitorCapture, ClaudeRemovalOutcomes) {
  // An empty removalDiagnostics means that the line is not compared. The removed flag follows
  // proof and not the attempt: a successful write (AX=0) whose effect is never seen still gives
  // false. A delay of 30 ms is caught by the first reread, while 5000 ms outlasts all three.
  struct Case {
    const char* name;
    std::function<void(MonitorCapture&)> arrange;
    std::function<void(MonitorCapture&)> meanwhile;  // between the Return and its continuation
    std::string description;
    std::string removalDiagnostics;
    bool removed;
  } cases[] = {
      {"editor empties at once", nullptr, nullptr, "Removed the command from the original editor.",
       "Write AX=0, immediate read=Empty confirmed, AX failure=None / Source conversation verified for automatic "
       "sending=true",
       true},
      {"editor updates late", [](MonitorCapture& t) { t.claude->setWriteDelay(30ms); }, nullptr,
       "Removed the command from the original editor.",
       "Write AX=0, immediate read=Same text as captured (content not recorded), AX failure=None / Reread 1=Empty "
       "confirmed / Source conversation verified for automatic sending=true",
       true},
      {"editor never empties", [](MonitorCapture& t) { t.claude->setWriteDelay(5000ms); }, nullptr,
       "Input state after removal could not be verified. Instructions were passed to Kelvo. Check the original "
       "editor.",
       "Write AX=0, immediate read=Same text as captured (content not recorded), AX failure=None / Reread 1=Same "
       "text as captured (content not recorded) / Reread 2=Same text as captured (content not recorded) / Reread "
       "3=Same text as captured (content not recorded) / Source conversation verified for automatic sending=false",
       false},
      // A failed write ends the reads of that step; the rereads find the command still there.
      {"write refused", [](MonitorCapture& t) { t.claude->setRefusesWrites(true); }, nullptr,
       "Input state after removal could not be verified. Instructions were passed to Kelvo. Check the original "
       "editor.",
       "Write AX=-25200, immediate read=Unavailable, AX failure=AX error -25200 / Reread 1=Same text as captured "
       "(content not recorded) / Reread 2=Same text as captured (content not recorded) / Reread 3=Same text as "
       "captured (content not recorded) / Source conversation verified for automatic sending=false",
       false},
      {"user typed meanwhile", nullptr, [](MonitorCapture& t) { t.press(0); },
       "The editor changed, so the command was not removed. Instructions were passed to Kelvo.",
       "Write AX=Not attempted, immediate read=Not attempted, AX failure=None / Source conversation verified for "
       "automatic sending=false",
       false},
      {"page moved to another conversation", nullptr,
       [](MonitorCapture& t) {
         // The page changes after the Return was captured but before the removal. The editor now
         // belongs to another conversation, so nothing in it may be erased.
         t.claude->setPageURL("https://claude.ai/epitaxy/local_11111111-2222-4333-8444-555555555555");
       },
       "The editor changed, so the command was not removed. Instructions were passed to Kelvo.", "", false},
  };
  claude->activate();
  startMonitoring();
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    commands.clear();
    // One monitor and one Claude app serve all cases, so the delay, the refusal and the page left
    // by the previous case are put back before the next arrange().
    claude->setWriteDelay(0ms);
    claude->setRefusesWrites(false);
    claude->showCodeConversation(std::string(claudeSession));
    if (c.arrange) c.arrange(*this);
    claude->setText("/kelvo hand over");
    press();
    // press() has returned, but no time has passed since, so this change lands between the capture
    // and the removal.
    if (c.meanwhile) c.meanwhile(*this);
    // Long enough for the rereads to end, yet well short of the 5000 ms write delay, so the editor
    // that "never empties" is still full when the command is handed over.
    settle(1000ms);
    ASSERT_EQ(commands.size(), 1u);
    EXPECT_EQ(commands[0].instruction, "hand over");
    EXPECT_EQ(commands[0].sourceCommandRemoved, c.removed);
    EXPECT_EQ(monitor->commandRemovalDescription(), c.description);
    if (!c.removalDiagnostics.empty()) {
      EXPECT_EQ(monitor->records().commandRemovalDiagnostics, c.removalDiagnostics);
    }
    EXPECT_EQ(monitor->status(), "Claude /kelvo received. ");
  }
}

// The first command's write has been made when the second one comes: it is handed over first,
// without the proof that its editor emptied, instead of being dropped.
TEST_F(MonitorCapture, ASecondCommandHandsTheRereadingFirstOneOverFirst) {
  claude->activate();
  startMonitoring();
  claude->setWriteDelay(5000ms);  // the first capture keeps rereading
  claude->setText("/kelvo first");
  press();
  // 60 ms is enough for the first write to be made but not for the rereads to finish, so the
  // second Return arrives while the first command is still waiting for its proof.
  settle(60ms);
  // The second command's write takes effect at once, so its removal can be proved while the first
  // one's can't.
  claude->setWriteDelay(0ms);
  claude->setText("/kelvo second");
  press();
  settle(1000ms);
  ASSERT_EQ(commands.size(), 2u);
  EXPECT_EQ(commands[0].instruction, "first");
  // The first command goes out without the flag because its rereads were cut short, even though
  // the editor ends up empty.
  EXPECT_FALSE(commands[0].sourceCommandRemoved);
  EXPECT_EQ(commands[1].instruction, "second");
  EXPECT_TRUE(commands[1].sourceCommandRemoved);
  EXPECT_EQ(claude->text(), "");
}

TEST_F(MonitorCapture, CapturedKeyRepeatsAndReleaseAreSwallowedAndCommandReleasePasses) {
  claude->activate();
  startMonitoring();
  claude->setText("/kelvo held");
  // The events are built one by one, because the test needs the key held down, with a repeat,
  // before it is released.
  platform::Event down;
  down.type = platform::EventType::keyDown;
  down.keyCode = returnKey;
  down.flags = f::command;
  desktop.deliverUserEvent(down);
  // Taken after the captured key press, so that only what follows it can move the count.
  const auto generation = monitor->records().inputGeneration;
  platform::Event repeat = down;
  repeat.autorepeat = true;
  desktop.deliverUserEvent(repeat);
  platform::Event up = down;
  up.type = platform::EventType::keyUp;
  desktop.deliverUserEvent(up);
  EXPECT_EQ(claude->returnsReceived(), 0);
  // The three are the key press, its repeat and its release. An app that received only the release
  // would see a key go up that never went down.
  EXPECT_EQ(desktop.swallowedEvents(), 3u);
  // Releasing Command after the Ctrl+Return capture is not user input.
  platform::Event release;
  release.type = platform::EventType::flagsChanged;
  release.keyCode = 55;
  desktop.deliverUserEvent(release);
  // User input between capture and removal stops the removal, as the "user typed meanwhile" case
  // shows. If these events counted as input, holding the key a little too long would be enough to
  // keep the command in the editor.
  EXPECT_EQ(monitor->records().inputGeneration, generation);  // neither the swallowed keys nor the release count
  const auto& events = monitor->records().returnHistory.events();
  ASSERT_GE(events.size(), 3u);
  // The repeat is recorded under its own outcome, and the Command release adds no entry after it.
  EXPECT_EQ(events.back().outcome, "Suppressed repeated events for the captured Return");
  settle();
  ASSERT_EQ(commands.size(), 1u);
  EXPECT_TRUE(commands[0].sourceCommandRemoved);
}

TEST_F(MonitorCapture, PromptEditorOnARegularChatIsJudgedAsAChatEditor) {
  claude->showChat();
  // The description alone doesn't make this a Claude Code editor. The page is a regular chat, so
  // the command is captured and removed by the chat rules and carries no identity.
  claude->editor().set("AXDescription", "Prompt");
  claude->activate();
  startMonitoring();
  claude->setText("/kelvo chat prompt");
  press();
  settle();
  ASSERT_EQ(commands.size(), 1u);
  EXPECT_FALSE(commands[0].identity.has_value());
  EXPECT_TRUE(commands[0].sourceCommandRemoved);
}

// The structure around the editor is read by each editor's own rules: the Codex reader keeps a
// node whose parent has no value and reads up to 24 children; a regular Claude chat up to 12, and
// a child list it cannot read (even one with no value) leaves the structure unknown; a Claude Code
// page needs every parent, reads up to 100 children, takes "unsupported" children as none, and a
// subrole that answers anything but a text, no value or "unsupported" fails the whole decision.
TEST(MonitorComposerReads, EachEditorsStructureIsReadByItsOwnRules) {
  // Captured means one command and no Return in the app; kept means neither; passedThrough means
  // no command and one Return. The difference matters to the user: a kept Return is swallowed and
  // a passed one reaches the app.
  enum class Outcome { captured, kept, passedThrough };
  enum class Page { codex, claudeCode, claudeChat };
  // The groups already have children, so the counts added are smaller than those in the case
  // names. The Codex composer starts with 3, giving 3 + 21 = 24 and 3 + 22 = 25; the Claude Code
  // toolbar with 1, giving 30 with 29 more; the chat group with 2, giving 12 and 13.
  const auto addTexts = [](SimElement& group, int count) {
    for (int i = 0; i < count; ++i) group.addChild("AXStaticText");
  };
  struct Case {
    const char* name;
    Page page;
    std::function<void(FakeCodexApp&, FakeClaudeApp&)> change;
    Outcome outcome;
    std::string diagnosticsStart;
  } cases[] = {
      {"Codex group's parent has no value", Page::codex,
       [](FakeCodexApp& c, FakeClaudeApp&) { c.composer().setStatus("AXParent", ax::noValue); }, Outcome::kept,
       "Codex / Return: Suppressed / Couldn't verify the conversation editor."},
      {"Codex group of 24", Page::codex, [&](FakeCodexApp& c, FakeClaudeApp&) { addTexts(c.composer(), 21); },
       Outcome::captured, "Codex / Conversation editor: Match"},
      {"Codex group of 25", Page::codex, [&](FakeCodexApp& c, FakeClaudeApp&) { addTexts(c.composer(), 22); },
       Outcome::kept, "Codex / Return: Suppressed / Couldn't verify the conversation editor."},
      {"Claude Code group's parent has no value", Page::claudeCode,
       [](FakeCodexApp&, FakeClaudeApp& c) { c.sendButton()->parent()->parent()->setStatus("AXParent", ax::noValue); },
       Outcome::passedThrough, "Claude Code / Ancestor search: Element read failed / Return: Pass through"},
      {"Claude Code Send button's children unsupported", Page::claudeCode,
       [](FakeCodexApp&, FakeClaudeApp& c) { c.sendButton()->setStatus("AXChildren", ax::attributeUnsupported); },
       Outcome::captured, "Claude / Conversation editor: Match"},
      {"Claude Code toolbar of 30", Page::claudeCode,
       [&](FakeCodexApp&, FakeClaudeApp& c) { addTexts(*c.sendButton()->parent(), 29); }, Outcome::captured,
       "Claude / Conversation editor: Match"},
      {"Claude Code ancestor's subrole not a text", Page::claudeCode,
       [](FakeCodexApp&, FakeClaudeApp& c) {
         // A number is an answer of the wrong type, unlike a missing value or an unsupported
         // attribute, which the Claude Code rules accept for a subrole.
         c.sendButton()->parent()->parent()->set("AXSubrole", platform::AXValue::number(1));
       },
       Outcome::passedThrough, "Claude Code / Ancestor search: Element read failed / Return: Pass through"},
      {"Claude Code toolbar's subrole unreadable", Page::claudeCode,
       [](FakeCodexApp&, FakeClaudeApp& c) { c.sendButton()->parent()->setStatus("AXSubrole", ax::illegalArgument); },
       Outcome::passedThrough,
       "Claude Code / Nearby structure: Unavailable or search limit reached / Return: Pass through"},
      {"Claude chat group beside the editor whose children have no value", Page::claudeChat,
       [](FakeCodexApp&, FakeClaudeApp& c) {
         // The new group is a sibling of the editor. Its child list has no value, which these
         // rules treat as unknown and not as empty, so the Return passes.
         c.editor().parent()->addChild("AXGroup").setStatus("AXChildren", ax::noValue);
       },
       Outcome::passedThrough, "Claude / Nearby structure: Unavailable or search limit reached / Return: Pass through"},
      {"Claude chat group of 12", Page::claudeChat,
       [&](FakeCodexApp&, FakeClaudeApp& c) { addTexts(*c.editor().parent(), 10); }, Outcome::captured,
       "Claude / Conversation editor: Match"},
      {"Claude chat group of 13", Page::claudeChat,
       [&](FakeCodexApp&, FakeClaudeApp& c) { addTexts(*c.editor().parent(), 11); }, Outcome::passedThrough,
       "Claude / Nearby structure: Unavailable or search limit reached / Return: Pass through"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case gets its own desk and apps, since the changes damage the element tree and are not
    // undone.
    MonitorDesk desk;
    FakeCodexApp codex(desk.desktop);
    FakeClaudeApp claude(desk.desktop);
    if (c.page == Page::claudeChat) {
      claude.showChat();
    } else {
      claude.showCodeConversation(std::string(claudeSession));
    }
    desk.makeMonitor();
    desk.prepareCodexCapture(threadID);
    const bool inCodex = c.page == Page::codex;
    if (inCodex) {
      codex.activate();
      codex.setText("/kelvo x");
    } else {
      claude.activate();
      claude.setText("/kelvo x");
    }
    desk.startMonitoring();
    // Made after monitoring has started and directly before the key press, so the changed
    // structure is met when the Return is judged.
    c.change(codex, claude);
    // Only the Claude Code page is sent the Return with the command flag; the other two get a
    // plain one.
    desk.press(returnKey, c.page == Page::claudeCode ? f::command : 0);
    desk.settle();
    EXPECT_EQ(desk.commands.size(), c.outcome == Outcome::captured ? 1u : 0u);
    // Checked together with the command count, this separates a kept Return from a passed one, as
    // both leave the list of commands empty.
    EXPECT_EQ(inCodex ? codex.returnsReceived() : claude.returnsReceived(),
              c.outcome == Outcome::passedThrough ? 1 : 0);
    EXPECT_TRUE(desk.monitor->diagnostics().starts_with(c.diagnosticsStart)) << desk.monitor->diagnostics();
  }
}

}}  // namespace
}  // namespace kelvo::test
