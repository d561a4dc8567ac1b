// The tap and its lifecycle: automatic start once per permission combination, pause and resume,
// a tap the system disables, a refused tap, lost permission, and monitors that leave nothing
// behind.

#include "MonitorFixture.h"
#include "Kelvo/Shell/KelvoSetupState.h"

namespace kelvo::test {
namespace { namespace KELVO_UNITY_ID {

using namespace std::chrono_literals;
using platform::EventType;

// There is no SetUp here: each test makes its own monitor, since construction and start are part
// of what is tested. A test begins with Accessibility trusted and Input Monitoring not granted, as
// MonitorDesk leaves them.
class MonitorLifecycle : public MonitorFixture {
 public:
  // Whether automatic monitoring starts again by itself once Accessibility is lost and regained,
  // as it does unless the user or the system paused it.
  bool restartsOnItsOwn() {
    // The loss and the return each get a second of virtual time so that the timer sees both; set
    // back to back they would look like no change. A side effect is that the permission is trusted
    // afterwards.
    desktop.permissions().setAccessibilityTrusted(false);
    executor.advance(1s);
    desktop.permissions().setAccessibilityTrusted(true);
    executor.advance(1s);
    return monitor->isMonitoring();
  }
};

TEST_F(MonitorLifecycle, ConstructionCreatesNoTapAndNoTimer) {
  auto& m = makeMonitor();
  EXPECT_FALSE(m.isMonitoring());
  EXPECT_EQ(desktop.tapCount(), 0u);
  EXPECT_EQ(m.status(), "Monitoring starts automatically when accessibility permission is granted.");
  EXPECT_EQ(m.accessibilityPreparationDescription(), "Codex / Claude editor read preparation: Not attempted");
  EXPECT_EQ(m.lastCommandDiagnostics(), "No /kelvo attempt yet.");
  EXPECT_EQ(executor.pendingTimers(), 0u);
}

TEST_F(MonitorLifecycle, StartsOnceWhenTrustedAndSecondStartDoesNothing) {
  auto& m = makeMonitor();
  m.startAutomaticMonitoring();
  m.startAutomaticMonitoring();
  EXPECT_TRUE(m.isMonitoring());
  // A second start that was not ignored would show up as a second tap or a second timer.
  EXPECT_EQ(desktop.tapCount(), 1u);
  EXPECT_EQ(executor.pendingTimers(), 1u);
  EXPECT_EQ(m.status(), "Enter /kelvo in a Codex / Claude editor and press Return or Ctrl+Return to open Kelvo.");
  // The tap works although the permission reads as not granted, so the label says unconfirmed and
  // not denied.
  EXPECT_EQ(m.inputMonitoringLabel(), "Input Monitoring: Unconfirmed (monitoring is working)");
}

TEST_F(MonitorLifecycle, OneAutomaticAttemptPerPermissionCombination) {
  desktop.setTapCreationFails(true);
  auto& m = makeMonitor();
  m.startAutomaticMonitoring();
  EXPECT_FALSE(m.isMonitoring());
  EXPECT_TRUE(m.monitoringStartFailed());
  EXPECT_EQ(m.status(),
            "Couldn't start monitoring. Check accessibility permission. If needed, open Input Monitoring Settings. "
            "Restart Kelvo if monitoring still fails after changing permissions.");
  // The same combination is not tried again, however long the timer runs.
  desktop.setTapCreationFails(false);
  // A tap could be created now, so staying stopped shows that the timer does not retry, not that a
  // retry fails.
  executor.advance(5s);
  EXPECT_FALSE(m.isMonitoring());
  // Granting Input Monitoring is a new combination: one further attempt, which now succeeds.
  desktop.permissions().setInputMonitoringGranted(true);
  executor.advance(1s);
  EXPECT_TRUE(m.isMonitoring());
  EXPECT_EQ(m.inputMonitoringLabel(), "Input Monitoring: Confirmed");
}

TEST_F(MonitorLifecycle, PauseHoldsUntilResumeAndResumeStartsAtOnce) {
  auto& m = makeMonitor();
  m.startAutomaticMonitoring();
  m.pause();
  EXPECT_FALSE(m.isMonitoring());
  EXPECT_EQ(desktop.tapCount(), 0u);
  EXPECT_EQ(m.status(), "Monitoring paused until you resume it or restart Kelvo.");
  EXPECT_EQ(m.accessibilityPreparationDescription(), "Codex / Claude editor read preparation: Monitoring stopped");
  executor.advance(5s);
  EXPECT_FALSE(m.isMonitoring());
  // Pausing stops nothing else: the timer still reads the permissions.
  desktop.permissions().setAccessibilityTrusted(false);
  executor.advance(1s);
  EXPECT_FALSE(m.accessibilityGranted());
  desktop.permissions().setAccessibilityTrusted(true);
  executor.advance(1s);
  // The same loss and return restarts a monitor that was merely waiting, so what holds it back
  // here is the pause.
  EXPECT_FALSE(m.isMonitoring());
  m.resumeMonitoring();
  // No time is advanced, so the start comes from the resume call itself and not from the timer.
  EXPECT_TRUE(m.isMonitoring());
}

TEST_F(MonitorLifecycle, ResumeBeforeAutomaticStartStartsIt) {
  auto& m = makeMonitor();
  // startAutomaticMonitoring is never called in this test, so resuming has to start both the tap
  // and the timer.
  m.resumeMonitoring();
  EXPECT_TRUE(m.isMonitoring());
  // The timer runs: it finds the permission gone.
  desktop.permissions().setAccessibilityTrusted(false);
  executor.advance(1s);
  EXPECT_FALSE(m.isMonitoring());
}

TEST_F(MonitorLifecycle, LosingAccessibilityShowsTheWaitingStatusAndRegainingRestarts) {
  auto& m = makeMonitor();
  m.startAutomaticMonitoring();
  desktop.permissions().setAccessibilityTrusted(false);
  executor.advance(1s);
  EXPECT_FALSE(m.isMonitoring());
  const std::string waiting =
      "Waiting for accessibility permission. Monitoring will resume automatically when access is restored.";
  EXPECT_EQ(m.status(), waiting);
  executor.advance(3s);
  EXPECT_EQ(m.status(), waiting);  // later ticks keep it
  // Not paused: regaining the permission starts it again.
  desktop.permissions().setAccessibilityTrusted(true);
  executor.advance(1s);
  EXPECT_TRUE(m.isMonitoring());
}

TEST_F(MonitorLifecycle, UntrustedAtStartAsksForThePermission) {
  desktop.permissions().setAccessibilityTrusted(false);
  auto& m = makeMonitor();
  m.startAutomaticMonitoring();
  // A monitor that has never run asks for the permission; one that loses it while running shows
  // the waiting sentence instead.
  EXPECT_EQ(m.status(), "Grant accessibility permission. Monitoring will start automatically.");
  EXPECT_FALSE(m.accessibilityGranted());
}

TEST_F(MonitorLifecycle, WhereNoApplicationCanDriveAnotherItSaysCaptureIsNotAvailable) {
  desktop.permissions().setAccessibilityTrusted(false);
  desktop.permissions().setAutomationAvailable(false);
  auto& m = makeMonitor();
  m.startAutomaticMonitoring();
  EXPECT_FALSE(m.captureAvailable());
  // 53 characters end just after the first letter of a word, which pins the start of the
  // explanation and leaves the rest of its wording free.
  EXPECT_EQ(m.status().substr(0, 53), "/kelvo capture is not available on this desktop: it d");
  m.resumeMonitoring();
  executor.advance(3s);
  EXPECT_FALSE(m.isMonitoring());
  // After resuming, only the 48 characters up to the colon are fixed, so the explanation behind it
  // may differ.
  EXPECT_EQ(m.status().substr(0, 48), "/kelvo capture is not available on this desktop:");
  EXPECT_FALSE(setupState(m).captureAvailable);
}

TEST_F(MonitorLifecycle, TapDisabledBySystem) {
  struct Case {
    const char* name;
    EventType reason;
    bool trusted;  // Accessibility still trusted when the notice comes
    std::string status;
    // Whether the stop counts as a pause. When Accessibility is gone at the time of the notice it
    // does not, so the monitor may start again once the permission is back.
    bool paused;
  } cases[] = {
      {"timeout, trusted", EventType::tapDisabledByTimeout, true,
       "Monitoring stopped because a read took too long. Resume monitoring to try again.", true},
      {"user input, trusted", EventType::tapDisabledByUserInput, true,
       "macOS stopped monitoring. Check permissions and resume monitoring.", true},
      {"timeout, permission gone", EventType::tapDisabledByTimeout, false,
       "Monitoring stopped because a read took too long. Resume monitoring to try again.", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    desktop.permissions().setAccessibilityTrusted(true);
    auto& m = makeMonitor();
    m.startAutomaticMonitoring();
    ASSERT_TRUE(m.isMonitoring());
    // Changed without advancing time, so the timer cannot stop the monitor for the lost permission
    // before the tap's notice arrives.
    desktop.permissions().setAccessibilityTrusted(c.trusted);
    desktop.disableTaps(c.reason);
    executor.runUntilIdle();
    EXPECT_FALSE(m.isMonitoring());
    EXPECT_EQ(m.status(), c.status);
    EXPECT_EQ(restartsOnItsOwn(), !c.paused);
    // makeMonitor builds the new monitor before the assignment drops the old one. Dropping it here
    // keeps two monitors from existing at once.
    monitor.reset();
  }
}

TEST_F(MonitorLifecycle, TimerFindsADisabledTapAndPauses) {
  auto& m = makeMonitor();
  m.startAutomaticMonitoring();
  // The system disabled the tap without telling it.
  desktop.disableTaps(EventType::null);
  // The timer has to find the dead tap itself. The result is a pause, as with a notice that comes
  // while Accessibility is trusted.
  executor.advance(1s);
  EXPECT_FALSE(m.isMonitoring());
  EXPECT_EQ(m.status(), "macOS stopped monitoring. Check permissions and resume monitoring.");
  EXPECT_FALSE(restartsOnItsOwn());
}

TEST_F(MonitorLifecycle, InputMonitoringRequestAndSettings) {
  auto& m = makeMonitor();
  m.requestInputMonitoring();
  EXPECT_EQ(m.inputMonitoringPermission().guidance, InputMonitoringPermission::Guidance::unconfirmed);
  m.openInputMonitoringSettings();  // no application opens the settings address here
  EXPECT_EQ(m.inputMonitoringPermission().guidance, InputMonitoringPermission::Guidance::settingsUnavailable);
  ASSERT_FALSE(desktop.openedURLs().empty());
  EXPECT_EQ(desktop.openedURLs().back(), "x-apple.systempreferences:com.apple.preference.security?Privacy_ListenEvent");
  m.requestInputMonitoring();
  EXPECT_EQ(m.inputMonitoringPermission().guidance, InputMonitoringPermission::Guidance::unconfirmed);
  desktop.permissions().setGrantInputMonitoringOnRequest(true);
  m.requestInputMonitoring();
  EXPECT_EQ(m.inputMonitoringPermission().guidance, InputMonitoringPermission::Guidance::confirmed);
}

TEST_F(MonitorLifecycle, OwnMarkedEventsPassUncountedOnlyFromThisProcess) {
  auto& m = makeMonitor();
  m.startAutomaticMonitoring();
  platform::Event own;
  own.type = EventType::keyDown;
  own.keyCode = 37;
  // The marker and the sender's process ID have to match together; the second event below differs
  // in the ID alone.
  own.sourceUserData = DesktopCommandMonitor::ownEventMarker;
  own.sourcePid = desktop.ownPid();
  desktop.deliverUserEvent(own);
  EXPECT_EQ(desktop.swallowedEvents(), 0u);
  // The schedule tests read this counter to tell when the copy-link shortcut has been posted.
  EXPECT_EQ(m.records().observedCopyMarkerEvents, 1u);
  EXPECT_EQ(m.records().inputGeneration, 0u);
  // Another process that writes the same marker is ordinary input.
  platform::Event borrowed = own;
  borrowed.sourcePid = 4242;
  desktop.deliverUserEvent(borrowed);
  EXPECT_EQ(desktop.swallowedEvents(), 0u);
  EXPECT_EQ(m.records().observedCopyMarkerEvents, 1u);
  EXPECT_EQ(m.records().inputGeneration, 1u);
}

TEST_F(MonitorLifecycle, UserInputRaisesTheInputGeneration) {
  auto& m = makeMonitor();
  m.startAutomaticMonitoring();
  press(0);
  desktop.click(5, 5);
  // The key press is a down and an up but counts once, and the click adds one more: 2.
  EXPECT_EQ(m.records().inputGeneration, 2u);
  platform::Event flags;
  flags.type = EventType::flagsChanged;
  flags.keyCode = 56;
  flags.flags = platform::eventFlags::shift;
  desktop.deliverUserEvent(flags);
  EXPECT_EQ(m.records().inputGeneration, 3u);
}

TEST_F(MonitorLifecycle, MonitorsCreatedAndDestroyedLeaveNothingBehind) {
  FakeCodexApp codex(desktop);
  codex.activate();
  for (int i = 0; i < 20; ++i) {
    auto& m = makeMonitor();
    m.startAutomaticMonitoring();
    // The rounds wait 0, 100, up to 1900 ms, so the monitor is destroyed at different points of
    // its start and its preparation of the running app.
    executor.advance(std::chrono::milliseconds(100 * i));
    codex.setText("/kelvo go");
    press();
    // Destroyed right after the press, with whatever the Return set going still outstanding. The
    // two seconds that follow give leftover work the time to run.
    monitor.reset();
    executor.advance(2s);
    EXPECT_EQ(executor.pendingTimers(), 0u) << "round " << i;
    EXPECT_EQ(executor.pendingBackground(), 0u) << "round " << i;
  }
  // With no monitor left, a Return reaches Codex untouched.
  const int before = codex.returnsReceived();
  press();
  EXPECT_EQ(codex.returnsReceived(), before + 1);
}

}}  // namespace
}  // namespace kelvo::test
