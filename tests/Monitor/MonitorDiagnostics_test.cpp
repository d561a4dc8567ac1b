// The diagnostics report, its copy, the read-only Claude editor inspection and the read layer's
// limits, all content-free.

#include "MonitorFixture.h"

namespace kelvo::test {
namespace { namespace KELVO_UNITY_ID {

using namespace std::chrono_literals;
using platform::AXValue;

// MonitorFixture is used unchanged. The tests build the monitor themselves through makeMonitor or
// startMonitoring, put fake apps on the shared desktop and compare literal report text, so a
// change of wording in the monitor has to be made here too.
class MonitorDiagnostics : public MonitorFixture {};

TEST_F(MonitorDiagnostics, ReportWithoutVersionInformation) {
  // With no entries in the bundle information the report has no version to print and falls back to
  // "Development (Unknown)".
  desktop.setBundleInfo(platform::BundleInfo("com.kelvo.Kelvo", {}));
  auto& m = makeMonitor();
  m.copyDiagnostics();
  const std::string report = desktop.pasteboard().string().value_or("");
  EXPECT_TRUE(report.starts_with("Kelvo: Development (Unknown)\nmacOS: ")) << report;
  // The newlines at both ends of the searched text pin a whole line of the report, so extra text
  // on either side fails as well.
  EXPECT_NE(report.find("\nTarget apps: Codex: Not detected / Claude: Not detected\n"), std::string::npos);
  EXPECT_NE(report.find("\nMonitoring: Stopped / Accessibility: false / Input Monitoring: false\n"), std::string::npos);
  EXPECT_NE(report.find("\nCommand removal: Not attempted\n"), std::string::npos);
  EXPECT_NE(report.find("\nLast /kelvo attempt:\nNo /kelvo attempt yet.\n"), std::string::npos);
}

TEST_F(MonitorDiagnostics, ReportHoldsNoContent) {
  FakeCodexApp codex(desktop);
  codex.activate();
  startMonitoring();
  codex.sendButton().remove();
  codex.setText("/kelvo secret instructions");
  press();
  settle();
  monitor->copyDiagnostics();
  EXPECT_EQ(monitor->status(), "Copied diagnostics without message content, label contents, or conversation URLs.");
  const std::string report = desktop.pasteboard().string().value_or("");
  // The search is for a word that only the typed instruction holds; "/kelvo" itself stands in the
  // report's own "Last /kelvo attempt:" heading.
  EXPECT_EQ(report.find("secret"), std::string::npos);
  // An empty report would pass the search above, so this match also proves that a report reached
  // the clipboard.
  EXPECT_NE(report.find("Target apps: Codex: 26.1016.62342 / Claude: Not detected"), std::string::npos);
}

TEST_F(MonitorDiagnostics, FailedCopySaysSo) {
  auto& m = makeMonitor();
  desktop.setPasteboardRefusesWrites(true);
  m.copyDiagnostics();
  // The clipboard cannot carry the news of its own failure, so the status has to.
  EXPECT_EQ(m.status(), "Couldn't copy diagnostics to the clipboard.");
}

// One monitor, never started, inspects four times while the desktop changes around it. The
// comparisons of the whole text also show that a new result replaces the earlier one.
TEST_F(MonitorDiagnostics, ClaudeInspection) {
  auto& m = makeMonitor();
  m.diagnoseClaudeComposer();
  EXPECT_EQ(m.diagnostics(), "Claude editor read-only inspection: Claude is not running");

  FakeClaudeApp claude(desktop);
  claude.activate();
  claude.setText("private text");
  m.diagnoseClaudeComposer();
  EXPECT_TRUE(
      m.diagnostics().starts_with("Read only (no input, send, or Return decision)\nClaude / Regular conversation "
                                  "editor and nearby controls: Match\nCurrent input shape: "))
      << m.diagnostics();
  EXPECT_EQ(m.diagnostics().find("private"), std::string::npos);
  EXPECT_NE(m.diagnostics().find("Start bounds: AX="), std::string::npos);

  // Nothing focused and two visible editors: no target, and the search says why.
  claude.focus(nullptr);
  // Without focus the inspection can still settle on a single visible editor. This text area, with
  // the ProseMirror class and a 400 by 40 frame, makes a second candidate, so the search stops
  // instead of picking one.
  auto& second = claude.webArea().addChild("AXTextArea");
  second.set("AXDOMClassList", AXValue::strings({"ProseMirror"})).setFrame(100, 100, 400, 40);
  m.diagnoseClaudeComposer();
  EXPECT_NE(m.diagnostics().find("Claude / Inspection target: Neither focus nor a unique visible editor could be "
                                 "verified"),
            std::string::npos);
  EXPECT_NE(m.diagnostics().find("\nVisible editor search (diagnostics only): Stopped: Multiple visible candidates"),
            std::string::npos)
      << m.diagnostics();
  // An inspection must not report a decision about Return; that text belongs to a real key press,
  // as in the unreadable editor test below.
  EXPECT_EQ(m.diagnostics().find(" / Return: Pass through"), std::string::npos);

  // Claude is still running here, so the missing permission alone decides the result.
  desktop.permissions().setAccessibilityTrusted(false);
  m.diagnoseClaudeComposer();
  EXPECT_EQ(m.diagnostics(), "Claude editor read-only inspection: Accessibility not granted");
}

TEST_F(MonitorDiagnostics, UnreadableFocusedEditorPassesAndEndsTheReads) {
  FakeCodexApp codex(desktop);
  codex.activate();
  startMonitoring();
  codex.setText("/kelvo x");
  // Only the role read fails; the text stays in place. An editor that cannot be identified must
  // not cost the user the key press, so Return reaches Codex even with a command typed.
  codex.editor().setStatus("AXRole", platform::ax::invalidElement);
  press();
  EXPECT_EQ(codex.returnsReceived(), 1);
  EXPECT_TRUE(
      monitor->diagnostics().starts_with("Codex / Editor type: Unsupported or unavailable / Return: Pass through"));
  EXPECT_NE(monitor->diagnostics().find("AXRole: AX result=-25202, type=No value"), std::string::npos);
}

TEST_F(MonitorDiagnostics, AccessibilityPreparationCycle) {
  auto& m = makeMonitor();
  m.startAutomaticMonitoring();
  EXPECT_EQ(m.accessibilityPreparationDescription(), "Codex: Waiting for app launch / Claude: Waiting for app launch");
  FakeClaudeApp claude(desktop);
  // The first second is enough for Claude to be noticed and attempt 1 to begin, with its read
  // check due three seconds later, at 4 s. At 2 s the countdown shows 2, and the advance to 5 s
  // passes the check.
  executor.advance(1s);
  EXPECT_EQ(m.accessibilityPreparationDescription(),
            "Codex: Waiting for app launch / Claude: Waiting for preparation (attempt 1, read check in 3 seconds, "
            "AX exposure settings=0)");
  // Preparation writes to the app itself: Electron apps expose their accessibility tree once this
  // attribute is true.
  EXPECT_EQ(claude.app().element().value("AXManualAccessibility"), AXValue::boolean(true));
  executor.advance(1s);
  EXPECT_EQ(m.accessibilityPreparationDescription(),
            "Codex: Waiting for app launch / Claude: Waiting for preparation (attempt 1, read check in 2 seconds, "
            "AX exposure settings=0)");
  executor.advance(3s);
  EXPECT_EQ(m.accessibilityPreparationDescription(),
            "Codex: Waiting for app launch / Claude: Read verified (Focus read=0, Role read=0/AXTextArea)");
  // A probe that cannot read the focus is retried with a new request.
  {
    FakeCodexApp codex(desktop);
    codex.focus(nullptr);
    // Four seconds cover the whole first attempt: up to one second to notice Codex, then three
    // until the read check, which finds no focused element.
    executor.advance(4s);
    // -25212 is the accessibility result for an attribute without a value. Only the beginning is
    // compared because Claude's part follows it.
    EXPECT_TRUE(
        m.accessibilityPreparationDescription().starts_with("Codex: Read unverified; waiting to retry (Focus "
                                                            "read=-25212)"))
        << m.accessibilityPreparationDescription();
    executor.advance(1s);
    EXPECT_TRUE(m.accessibilityPreparationDescription().starts_with("Codex: Waiting for preparation (attempt 2"))
        << m.accessibilityPreparationDescription();
  }
}

}}  // namespace
}  // namespace kelvo::test
