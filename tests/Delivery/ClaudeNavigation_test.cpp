// Bringing a Claude Code conversation up by deep link, against the fake Claude app.

#include <gtest/gtest.h>

#include "ClaudeTestSupport.h"

using namespace kelvo;
using namespace kelvo::test;
using namespace std::chrono_literals;
using platform::AXElement;
using platform::InputSource;
using Stage = ClaudeRelayDiagnosticHistory::Stage;

namespace { namespace KELVO_UNITY_ID {

const InputSource usLayout{"com.apple.keylayout.US", "TISTypeKeyboardLayout", std::nullopt, true};
// Its id begins with the bundle identifier that useGoogleJapaneseInput() registers, whose version
// decides whether the input method is supported.
const InputSource googleHiragana{"com.google.inputmethod.Japanese.base", "TISTypeKeyboardInputMode",
                                 "com.apple.inputmethod.Japanese", false};

// State for tests that run the navigation step alone, without inserting or sending. The source is
// on screen and the destination is the target, so a successful run has to open a deep link; a test
// that wants none shows the destination first.
struct NavigationSetup {
  ClaudeDesk desk;
  std::string source = desk.claude.addConversation("Source");
  std::string destination = desk.claude.addConversation("Destination");

  NavigationSetup() {
    desk.claude.show(source);
    desk.desktop.inputSources().setCurrent(usLayout, usLayout);
    // attempt() dereferences the active attempt, so one must exist before a test looks at it.
    desk.sender.attemptHistory().begin("0A1B2C3D-0000-4000-8000-000000000001", now());
  }
  TaskHandle<AXElement> navigate() { return desk.run(desk.sender.navigateToConversation(destination)); }
  ClaudeRelayDiagnosticHistory::Attempt& attempt() { return *desk.sender.attemptHistory().active(); }
  // Sets up everything the candidate check consults: the current input source, the bundle with its
  // version and a window list holding just Claude's window. Navigation succeeds from this state;
  // the tests then change one part at a time.
  void useGoogleJapaneseInput() {
    desk.desktop.inputSources().setCurrent(googleHiragana, usLayout);
    desk.desktop.setBundleIdentifier("/Library/Input Methods/GoogleJapaneseInput.app",
                                     "com.google.inputmethod.Japanese");
    desk.desktop.setBundleVersion("/Library/Input Methods/GoogleJapaneseInput.app", "3.34.6260");
    desk.desktop.windowList().setWindows(std::vector<platform::WindowInfo>{{"Claude", desk.claude.pid()}});
  }
  // For stops that come before the source is left: it also requires that conversation to be still
  // on screen. A navigation that ended elsewhere needs its own checks.
  void expectStopped(const TaskHandle<AXElement>& h, const std::string& message) {
    const RelaySendError error = ClaudeDesk::failure(h);
    EXPECT_EQ(error.message(), message);
    EXPECT_TRUE(error.canRetry());
    EXPECT_EQ(desk.claude.shownConversation(), source);
  }
};

struct Navigation : ::testing::Test, NavigationSetup {};

TEST_F(Navigation, AConversationAlreadyShownIsLeftAsItIs) {
  desk.claude.show(destination);
  auto h = navigate();
  EXPECT_EQ(h.result(), desk.claude.window().handle());
  // The stage stays at the look at the source page, with a single reading, because that reading
  // already finds the destination.
  EXPECT_EQ(attempt().stage, Stage::sourceRoute);
  EXPECT_EQ(attempt().readinessReads, 1);
  EXPECT_EQ(attempt().routeMatches, true);
  EXPECT_TRUE(desk.desktop.openedURLs().empty());
}

TEST_F(Navigation, OpensTheDeepLinkAndWaitsForTheDestinationKeepingTheSourceDraft) {
  desk.claude.setDraft("my own half-typed note");
  auto h = navigate();
  EXPECT_EQ(h.result(), desk.claude.window().handle());
  EXPECT_EQ(desk.desktop.openedURLs(), std::vector<std::string>{"claude://claude.ai/epitaxy/" + destination});
  EXPECT_EQ(desk.claude.shownConversation(), destination);
  // The stage has moved on from sourceRoute, which shows that the link was opened and the page
  // then read until it changed.
  EXPECT_EQ(attempt().stage, Stage::navigationWait);
  EXPECT_EQ(attempt().readinessReads, 4);  // the destination appears 300 ms after the link
  EXPECT_EQ(attempt().routeMatches, true);
  // The draft belongs to the source conversation, so that one has to be on screen again before the
  // editor is read.
  desk.claude.show(source);
  EXPECT_EQ(desk.claude.editorText(), "my own half-typed note");
}

TEST_F(Navigation, NoClaudeCodePageTimesOut) {
  desk.claude.showChat();
  const Uptime before = uptime();
  auto h = navigate();
  const RelaySendError error = ClaudeDesk::failure(h);
  EXPECT_EQ(error.message(), "The Claude view did not become ready in time. No message was inserted.");
  EXPECT_TRUE(error.canRetry());
  // Fifty readings have 49 pauses between them; at 100 ms each that gives the 4900 ms below.
  // Changing either number means changing both expectations.
  EXPECT_EQ(attempt().readinessReads, 50);
  EXPECT_EQ(uptime() - before, 4900ms);
}

// Each case puts the source page in a state that leaving could disturb or that can't be judged.
// The stop must come before the link is opened, so the list of opened URLs stays empty.
TEST(NavigationSource, TheSourcePageMustBeSafeToLeave) {
  struct Case {
    const char* name;
    std::function<void(FakeClaudeApp&)> setup;
    std::string message;
  };
  const std::vector<Case> cases = {
      {"attachment", [](FakeClaudeApp& c) { c.addAttachment("a.png"); },
       "The source Claude editor has an attachment. No conversation navigation was performed."},
      {"reply", [](FakeClaudeApp& c) { c.setResponding(true); },
       "Claude is replying in the source conversation. No conversation navigation was performed."},
      {"marked text", [](FakeClaudeApp& c) { c.setMarkedText(true); },
       "The source Claude editor has unconfirmed composition. No conversation navigation was performed."},
      {"Send without text",
       [](FakeClaudeApp& c) {
         platform::sim::SimElement* group = &c.editor();
         // Climbs five levels from the editor to the group in which the sender looks for the Send
         // button. The count follows the nesting of the fake app's elements and must change with
         // it.
         for (int i = 0; i < 5; ++i) group = group->parent();
         group->addChild("AXButton").set("AXTitle", "Send");
       },
       "The source Claude editor and Send button states disagree. No conversation navigation was performed."},
  };
  for (const Case& c : cases) {
    NavigationSetup fresh;
    c.setup(fresh.desk.claude);
    auto h = fresh.navigate();
    SCOPED_TRACE(c.name);
    fresh.expectStopped(h, c.message);
    EXPECT_TRUE(fresh.desk.desktop.openedURLs().empty());
  }
}

TEST_F(Navigation, ARefusedLinkAndAThirdConversationStopNavigation) {
  desk.claude.deepLinksWork = false;
  expectStopped(navigate(), "Couldn't start Claude conversation navigation. No message was inserted.");

  // The link works again from here, so the second stop can only come from the redirect.
  desk.claude.deepLinksWork = true;
  const std::string third = desk.claude.addConversation("Third");
  desk.claude.redirectDeepLinksTo = third;
  // expectStopped() would fail here, since the third conversation and not the source is now on
  // screen.
  auto h = navigate();
  const RelaySendError error = ClaudeDesk::failure(h);
  EXPECT_EQ(error.message(), "Claude navigated to another conversation. Stopped without inserting a message.");
  EXPECT_TRUE(error.canRetry());
}

TEST_F(Navigation, AWindowChangeStopsIt) {
  auto& other = desk.claude.app().element().addChild("AXWindow");
  auto h = spawn(desk.sender.navigateToConversation(destination));
  // Lets the navigation take hold of the first window before the focus moves. Had the other window
  // been focused earlier, it would simply have been the starting one.
  desk.clock.runUntilIdle();
  desk.claude.focusWindow(&other);
  desk.clock.runUntil([&] { return h.isDone(); }, 10s);
  const RelaySendError error = ClaudeDesk::failure(h);
  EXPECT_EQ(error.message(), "The Claude window changed. Stopped without inserting a message.");
  EXPECT_TRUE(error.canRetry());
}

TEST_F(Navigation, GoogleJapaneseInputNeedsAnAbsentCandidateWindow) {
  desk.claude.setDraft("にほんご");
  useGoogleJapaneseInput();
  auto h = navigate();
  EXPECT_EQ(h.result(), desk.claude.window().handle());

  // The first navigation left the source, so it is shown again; otherwise the destination would
  // already be on screen and no check of the source would run.
  desk.claude.show(source);
  // The added renderer window stands for an open candidate list. Its presence means the text is
  // still being composed, so the conversation must not be left.
  desk.desktop.windowList().setWindows(
      std::vector<platform::WindowInfo>{{"GoogleJapaneseInputRenderer", 5}, {"Claude", desk.claude.pid()}});
  auto visible = navigate();
  const RelaySendError error = ClaudeDesk::failure(visible);
  // Both times are 0 ms because the clock is virtual and the window list answers at once unless a
  // query time is set.
  EXPECT_EQ(error.message(),
            "In the source editor, Japanese candidates are visible. The draft was kept; no conversation navigation "
            "was performed.\nCandidate read: 0 ms / Recheck completed: 0 ms / State: presence");
  EXPECT_TRUE(error.canRetry());

  // The candidate window is still listed, yet the message is now about the version: an unsupported
  // input method is refused before its windows are judged.
  desk.desktop.setBundleVersion("/Library/Input Methods/GoogleJapaneseInput.app", "3.34.6000");
  expectStopped(navigate(),
                "The source Japanese input method or Claude Code version is unsupported. Input was not changed.");
  EXPECT_EQ(desk.claude.editorText(), "にほんご");
}

TEST_F(Navigation, ASlowCandidateWindowReadIsNotEvidence) {
  desk.claude.setDraft("にほんご");
  useGoogleJapaneseInput();
  // The list itself holds no candidate window, which was enough to navigate in the test above.
  // Because the reading takes 30 ms, its answer may be out of date and is treated as unread.
  desk.desktop.windowList().setQueryTime(30ms);
  expectStopped(navigate(),
                "Couldn't read Japanese candidate state in the source editor. No conversation navigation was "
                "performed.");
}

}}  // namespace
