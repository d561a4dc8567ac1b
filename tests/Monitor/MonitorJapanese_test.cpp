// Google Japanese Input: a Return while the candidate window is up confirms the composition and
// reaches the app untouched; a "/kelvo" command is captured only on fresh evidence that the window
// is closed, and every other case stops with the text kept. Also the content-free observations
// around a Return, the input method's version, and the input-method recording.

#include "MonitorFixture.h"
#include "support/FakeGoogleJapaneseInput.h"

namespace kelvo::test {
namespace { namespace KELVO_UNITY_ID {

using namespace std::chrono_literals;
namespace f = platform::eventFlags;

// prepareCodexCapture writes this both into the transcript's file name and into its session_meta
// id, so the two agree.
constexpr const char* threadID = "0199a1b2-c3d4-7e5f-8a6b-7c8d9e0f1a2b";
// Four rows of ReturnTable expect this sentence. It is compared in full with both the status and
// the failure notice.
constexpr const char* keptSentence =
    "Couldn't verify Japanese input immediately before activation. Input was kept without normal sending.";
// The line feed belongs to the match: it finds the text only where it starts a line of the report.
// Tests look for its absence as well as its presence, because the monitor adds this line some time
// after the Return.
constexpr const char* afterReturnPrefix = "\nAfter original Return: ";

class MonitorJapanese : public MonitorFixture {
 public:
  // The order matters. The version members are read here, so a test that wants other versions sets
  // them and then runs TearDown and SetUp again. The monitor has to exist before
  // prepareCodexCapture, which goes through its pointer, and the transcript is in place before
  // startMonitoring lets 4500 ms of virtual time pass.
  void SetUp() override {
    codex = std::make_unique<FakeCodexApp>(desktop, codexVersion);
    claude = std::make_unique<FakeClaudeApp>(desktop);
    claude->showCodeConversation(std::string(claudeSession));
    ime = std::make_unique<FakeGoogleJapaneseInput>(desktop, imeVersion);
    ime->select();
    makeMonitor();
    prepareCodexCapture(threadID);
    codex->activate();
    startMonitoring();
  }
  // The fake apps are members of this class and are destroyed before the MonitorDesk base, whose
  // destructor would otherwise be the first to drop the monitor. Dropping it here keeps it from
  // outliving them.
  void TearDown() override { monitor.reset(); }

  std::string codexVersion = std::string(FakeCodexApp::supportedVersion);
  std::optional<std::string> imeVersion = std::string(FakeGoogleJapaneseInput::supportedVersion);
  std::unique_ptr<FakeCodexApp> codex;
  std::unique_ptr<FakeClaudeApp> claude;
  std::unique_ptr<FakeGoogleJapaneseInput> ime;
};

// One row: what is set up, the Return pressed, and the outcome. The two flags give three outcomes:
// both false is a Return that confirms the composition, both true is a capture, and swallowed
// without a capture is a stop that keeps the text and needs a sentence.
struct ReturnCase {
  const char* name;
  // Runs after the command is typed and right before the Return, so a selection set here is not
  // overwritten by the typing.
  std::function<void(FakeCodexApp&, FakeGoogleJapaneseInput&)> arrange;
  std::uint64_t flags;
  bool swallowed;
  bool captured;
  std::string sentence;  // the stop's sentence; empty when nothing stops
  // Looked for in the report as it stands right after the key press, before virtual time moves, so
  // it has to be part of the decision itself and not of a later observation.
  std::string reportPart;
  bool inClaude = false;  // typed in a Claude Code conversation instead of Codex
};

TEST_F(MonitorJapanese, ReturnTable) {
  const std::vector<ReturnCase> cases{
      {"composition running: the Return confirms it",
       [](FakeCodexApp&, FakeGoogleJapaneseInput& ime) { ime.showCandidates(true); }, 0, false, false, "",
       "state=presence, age_ms=0, query_ms=0 / Decision=confirmOriginalReturn"},
      {"candidates closed, caret at the end: captured", [](FakeCodexApp&, FakeGoogleJapaneseInput&) {}, 0, true, true,
       "", "Decision=captureWithWindowEvidence"},
      {"Ctrl+Return with candidates closed: captured", [](FakeCodexApp&, FakeGoogleJapaneseInput&) {}, f::command, true,
       true, "", "Decision=captureWithWindowEvidence"},
      {"stale reading: the query outlasts the wait",
       [](FakeCodexApp&, FakeGoogleJapaneseInput& ime) { ime.setQueryTime(30ms); }, 0, true, false, keptSentence,
       "\nCurrent fresh window=unavailable (pending, reading, or expired)"},
      {"window list unreadable", [](FakeCodexApp&, FakeGoogleJapaneseInput& ime) { ime.makeWindowListUnavailable(); },
       0, true, false, keptSentence, "state=unavailable, age_ms=0, query_ms=0 / Decision=stop"},
      {"caret inside the text", [](FakeCodexApp& codex, FakeGoogleJapaneseInput&) { codex.setSelection(3, 0); }, 0,
       true, false, keptSentence, "selection=3/0"},
      {"a selection", [](FakeCodexApp& codex, FakeGoogleJapaneseInput&) { codex.setSelection(0, 6); }, 0, true, false,
       keptSentence, "Decision=stop"},
      {"Ctrl+Return during composition", [](FakeCodexApp&, FakeGoogleJapaneseInput& ime) { ime.showCandidates(true); },
       f::command, true, false,
       "Confirm Japanese composition before pressing Ctrl+Return. Input was kept without normal sending.",
       "Decision=stop"},
      {"Dvorak layout under the Hiragana source",
       [](FakeCodexApp&, FakeGoogleJapaneseInput& ime) { ime.select("com.apple.keylayout.Dvorak"); }, 0, true, false,
       "Couldn't verify an ABC/US input method layout (observed: com.apple.keylayout.Dvorak). Input was kept "
       "without sending.",
       "\nInitial prerequisites: Stopped at compatibility check / Couldn't verify an ABC/US input method layout"},
      {"Claude Code, candidates closed: captured", [](FakeCodexApp&, FakeGoogleJapaneseInput&) {}, 0, true, true, "",
       "Decision=captureWithWindowEvidence", true},
      {"Claude Code, composition running: the Return confirms it",
       [](FakeCodexApp&, FakeGoogleJapaneseInput& ime) { ime.showCandidates(true); }, 0, false, false, "",
       "Decision=confirmOriginalReturn", true},
  };
  // The framework calls SetUp once for the whole test, so each row takes the world down and builds
  // it again. The executor, the desktop and the home folder stay; the apps, the input method and
  // the monitor are new.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TearDown();
    commands.clear();
    openedFailures.clear();
    // Assigning to a unique_ptr in SetUp would build the new app while the old one still exists.
    // Emptying the pointers first keeps the two from overlapping.
    codex.reset();
    claude.reset();
    ime.reset();
    SetUp();
    if (c.inClaude) {
      claude->activate();
      executor.advance(1s);  // the monitor reads the new frontmost app's page
    }
    const std::string text = "/kelvo hello";
    const auto editorText = [&] { return c.inClaude ? claude->text() : codex->text(); };
    (c.inClaude ? claude->setText(text) : codex->setText(text));
    // The text has 12 characters. A selection of 3/0 puts the caret inside it, and 0/6 selects
    // just "/kelvo"; both have to be stopped.
    c.arrange(*codex, *ime);
    press(returnKey, c.flags);
    // A copy taken before settle, because the report changes as time goes on: a Return that passed
    // through gets a further line later.
    const std::string report = monitor->records().japaneseAttemptReport;
    // A swallowed Return leaves the app's count at 0, and one that passed through makes it 1; the
    // app is new in this row, so earlier rows add nothing.
    EXPECT_EQ(c.inClaude ? claude->returnsReceived() : codex->returnsReceived(), c.swallowed ? 0 : 1);
    EXPECT_NE(report.find(c.reportPart), std::string::npos) << report;
    settle();
    if (c.captured) {
      // ASSERT and not EXPECT, because the checks below read commands[0], which does not exist
      // when nothing was captured. A failure here also ends the remaining rows.
      ASSERT_EQ(commands.size(), 1u) << monitor->status() << "\n"
                                     << monitor->records().japaneseAttemptReport << "\n"
                                     << monitor->records().codexValidationFailure << "\n"
                                     << monitor->diagnostics();
      EXPECT_EQ(commands[0].agent, c.inClaude ? Agent::claude : Agent::codex);
      EXPECT_EQ(commands[0].instruction, "hello");
      EXPECT_EQ(editorText(), "");
      EXPECT_TRUE(commands[0].sourceCommandRemoved);
      if (c.inClaude) {
        ASSERT_TRUE(commands[0].identity && commands[0].identity->desktopSessionID());
        EXPECT_EQ(*commands[0].identity->desktopSessionID(), claudeSession);
      }
    } else {
      EXPECT_TRUE(commands.empty());
      EXPECT_EQ(editorText(), text);
    }
    if (c.sentence.empty()) {
      // A capture and a confirming Return both end here, and neither may show the user a failure.
      EXPECT_FALSE(monitor->failureNotice().isShown());
    } else {
      EXPECT_EQ(monitor->status(), c.sentence);
      EXPECT_EQ(monitor->failureNotice().message(), c.sentence);
    }
  }
}

TEST_F(MonitorJapanese, PassedThroughReturnIsObservedOnceAndOnlyForThatReturn) {
  ime->showCandidates(true);
  codex->setText("/kelvo hello");
  press();
  // rfind with position 0 can match only at the start, so this checks how the text begins.
  EXPECT_EQ(monitor->diagnostics().rfind(
                "Codex / Supported Google candidate window checked immediately before action / Original Return passed "
                "through for composition (no Shift conversion or resend)",
                0),
            0u);
  // No virtual time has passed since the press, so the observation is still to come.
  EXPECT_EQ(monitor->records().japaneseAttemptReport.find(afterReturnPrefix), std::string::npos);
  executor.advance(60ms);
  const std::string report = monitor->records().japaneseAttemptReport;
  EXPECT_NE(report.find("\nAfter original Return: "), std::string::npos);
  // 12/0 is the caret after the 12 characters of the command, with nothing selected.
  EXPECT_NE(report.find(", selection=12/0, content=Match, activation/removal/copy not attempted"), std::string::npos)
      << report;
  settle();
  EXPECT_EQ(monitor->records().japaneseAttemptReport, report);

  // A key typed before the observation supersedes it.
  press();
  press(0);  // "a"
  settle();
  // The first Return had left this line in the report, so its absence shows both that the second
  // Return began a new report and that its own observation was dropped.
  EXPECT_EQ(monitor->records().japaneseAttemptReport.find(afterReturnPrefix), std::string::npos);
  EXPECT_EQ(codex->text(), "/kelvo hello");
}

TEST_F(MonitorJapanese, CaptureStopsWhenTheCandidateWindowAppearsBeforeRemoval) {
  codex->setText("/kelvo hello");
  press();
  EXPECT_EQ(codex->returnsReceived(), 0);
  // The Return was already swallowed on a closed window. No time passes before this line, so the
  // rest of the capture runs inside settle and has to look at the window again.
  ime->showCandidates(true);  // the user started composing again before the capture went on
  settle();
  EXPECT_TRUE(commands.empty());
  EXPECT_EQ(codex->text(), "/kelvo hello");
  EXPECT_TRUE(monitor->failureNotice().isShown()) << monitor->status() << "\n"
                                                  << monitor->records().japaneseAttemptReport << "\n"
                                                  << monitor->records().codexValidationFailure;
  EXPECT_NE(monitor->records().japaneseAttemptReport.find("state=presence"), std::string::npos);
}

TEST_F(MonitorJapanese, CompatibilityFailuresNameWhatWasObserved) {
  struct Case {
    std::string codexVersion;
    std::optional<std::string> imeVersion;
    std::string sentence;
  };
  const std::vector<Case> cases{
      {"1.0", std::string(FakeGoogleJapaneseInput::supportedVersion),
       "Codex version does not match supported requirements (observed: 1.0)."},
      {std::string(FakeCodexApp::supportedVersion), std::string("3.0.0"),
       "Couldn't verify the Google Japanese Input version (observed: 3.0.0)."},
      {std::string(FakeCodexApp::supportedVersion), std::nullopt,
       "Couldn't verify the Google Japanese Input version (observed: Unavailable)."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.sentence);
    TearDown();
    openedFailures.clear();
    codex.reset();
    ime.reset();
    codexVersion = c.codexVersion;
    imeVersion = c.imeVersion;
    SetUp();
    codex->setText("/kelvo");
    press();
    EXPECT_EQ(codex->returnsReceived(), 0);
    // The status adds what became of the input; the record keeps the bare sentence.
    EXPECT_EQ(monitor->status(), c.sentence + " Input was kept without sending.");
    EXPECT_EQ(monitor->records().googleCompatibilityFailure, c.sentence);
    // Reading Claude's verdict leaves the failure a decision reads as it was.
    const auto description = monitor->claudeJapaneseCompatibilityDescription();
    // In the first row the mismatch is Codex's alone, so a Claude verdict written into the same
    // record would show up here.
    EXPECT_EQ(monitor->records().googleCompatibilityFailure, c.sentence);
    (void)description;
    settle();
    EXPECT_EQ(codex->text(), "/kelvo");
  }
}

TEST_F(MonitorJapanese, InputMethodVersionComesFromOneBundle) {
  EXPECT_EQ(monitor->records().googleIMEVersion, FakeGoogleJapaneseInput::supportedVersion);
  // Two running copies from one location count as one.
  auto& first = desktop.addApplication(std::string(FakeGoogleJapaneseInput::bundleID), "GoogleJapaneseInput");
  first.bundlePath = "/opt/GoogleJapaneseInput.app";
  first.shortVersion = "3.34.6260";
  auto& second = desktop.addApplication(std::string(FakeGoogleJapaneseInput::bundleID), "GoogleJapaneseInput");
  second.bundlePath = "/opt/GoogleJapaneseInput.app";
  second.shortVersion = "3.34.6260";
  monitor->refreshPermissions();
  EXPECT_EQ(monitor->records().googleIMEVersion, "3.34.6260");
  // From two locations: unknown.
  second.bundlePath = "/elsewhere/GoogleJapaneseInput.app";
  // The two versions are still equal, so the unknown result comes from the two locations alone.
  monitor->refreshPermissions();
  EXPECT_EQ(monitor->records().googleIMEVersion, std::nullopt);
  // Both copies have to go: left running from two locations they would give an unknown version by
  // themselves, and the last check would pass without testing the installed bundle.
  desktop.terminate(first.pid);
  desktop.terminate(second.pid);
  // An installed bundle of another identifier is not the input method.
  desktop.setBundleIdentifier(std::string(FakeGoogleJapaneseInput::bundlePath), "com.example.other");
  monitor->refreshPermissions();
  EXPECT_EQ(monitor->records().googleIMEVersion, std::nullopt);
}

TEST_F(MonitorJapanese, ClaudeVerdictAndInputModeDescription) {
  EXPECT_EQ(monitor->claudeJapaneseCompatibilityDescription(),
            "Claude Code version and Japanese input method match (conversation and candidates are rechecked on "
            "Return)");
  claude->quit();
  settle();
  EXPECT_EQ(monitor->claudeJapaneseCompatibilityDescription(),
            "Claude Code Japanese input: Claude version does not match supported requirements (observed: "
            "Unavailable).");
  EXPECT_EQ(monitor->inputModeDescription().rfind("Google Japanese Input (Hiragana): ", 0), 0u);
  EXPECT_NE(monitor->inputModeDescription().find(
                "\nInput method identity (foreground app observation): ID=com.google.inputmethod.Japanese.base, "
                "mode=com.apple.inputmethod.Japanese, type=TISTypeKeyboardInputMode"),
            std::string::npos);
  useABC();
  monitor->refreshPermissions();
  EXPECT_EQ(monitor->inputModeDescription().rfind("ASCII input: ", 0), 0u);
  // An ID with a space is reported as a nonstandard format instead of being quoted, and the
  // missing mode and type appear as None.
  desktop.inputSources().setCurrent(
      platform::InputSource{std::string("com.example.ime two"), std::nullopt, std::nullopt, false}, std::nullopt);
  monitor->refreshPermissions();
  EXPECT_EQ(monitor->inputModeDescription(),
            "This input method is unverified. A recognized /kelvo command stops without normal sending if "
            "composition confirmation cannot be verified.\nInput method identity (foreground app observation): "
            "ID=Nonstandard format, mode=None, type=None");
}

TEST_F(MonitorJapanese, CommandObservationReportsTheWindowAfterReturn) {
  ime->showCandidates(true);
  settle(1100ms);  // the periodic sample sees the window
  codex->setText("/kelvo");
  press();
  settle(100ms);
  EXPECT_EQ(monitor->records().googleWindowCommandReport.rfind("Latest observation before Return: state=presence", 0),
            0u)
      << monitor->records().googleWindowCommandReport;
  EXPECT_NE(
      monitor->records().googleWindowCommandReport.find("\nAsynchronous observation after Return: state=presence"),
      std::string::npos);
}

// A window sample taken before a stop is gone after it, so a restart never shows it.
TEST_F(MonitorJapanese, StopForgetsTheWindowSample) {
  ime->showCandidates(true);
  settle(1100ms);
  // Without a sample here the checks below would pass for nothing.
  ASSERT_TRUE(monitor->records().googleWindowSample.has_value());
  monitor->pause();
  EXPECT_FALSE(monitor->records().googleWindowSample.has_value());
  ime->showCandidates(false);
  monitor->resumeMonitoring();
  // Read before virtual time moves, so a new periodic sample cannot be mistaken for an old one.
  EXPECT_FALSE(monitor->records().googleWindowSample.has_value());
}

TEST_F(MonitorJapanese, RecordingInputMethodState) {
  // Without the permission only the report changes.
  desktop.permissions().setAccessibilityTrusted(false);
  monitor->startIMEObservation();
  EXPECT_EQ(monitor->imeObservationReport(), "Accessibility permission is required.");
  EXPECT_FALSE(monitor->isObservingIME());
  // The permission is gone, but no time has passed for the monitor's timer to notice; the refused
  // recording itself must not stop monitoring.
  EXPECT_TRUE(monitor->isMonitoring());
  desktop.permissions().setAccessibilityTrusted(true);

  monitor->startIMEObservation();
  EXPECT_TRUE(monitor->isObservingIME());
  EXPECT_FALSE(monitor->isMonitoring());
  EXPECT_EQ(monitor->status(),
            "Paused /kelvo monitoring to record input method state. Resume monitoring after recording.");
  executor.advance(250ms);
  ASSERT_EQ(monitor->records().imeObservationHistory.entries().size(), 1u);
  EXPECT_EQ(monitor->imeObservationReport(), monitor->records().imeObservationHistory.report());
  // An unchanged state adds no line; a change does.
  executor.advance(1s);
  EXPECT_EQ(monitor->records().imeObservationHistory.entries().size(), 1u);
  desktop.setFrontmost(0);
  executor.advance(250ms);
  EXPECT_EQ(monitor->records().imeObservationHistory.entries().size(), 2u);

  // A probe that comes back after the recording stopped changes nothing.
  codex->activate();
  // Holding background work keeps the probe queued, so its result can be let through after the
  // recording has stopped.
  executor.holdBackground(true);
  executor.advance(250ms);
  ASSERT_EQ(executor.pendingBackground(), 1u);
  const std::string report = monitor->imeObservationReport();
  monitor->stopIMEObservation();
  executor.runBackground();
  executor.runUntilIdle();
  EXPECT_EQ(monitor->imeObservationReport(), report);
  EXPECT_EQ(monitor->records().imeObservationHistory.entries().size(), 2u);

  // A restart empties the history and drops the probe still running.
  monitor->startIMEObservation();
  executor.advance(250ms);
  ASSERT_EQ(executor.pendingBackground(), 1u);
  monitor->startIMEObservation();
  executor.runBackground();
  executor.runUntilIdle();
  // A recording is running again when the old probe comes back, so asking whether one is running
  // would not be enough to reject it.
  EXPECT_TRUE(monitor->records().imeObservationHistory.entries().empty());
  executor.holdBackground(false);

  // Resuming monitoring ends the recording.
  monitor->resumeMonitoring();
  EXPECT_FALSE(monitor->isObservingIME());
  EXPECT_TRUE(monitor->isMonitoring());
}

}}  // namespace
}  // namespace kelvo::test
