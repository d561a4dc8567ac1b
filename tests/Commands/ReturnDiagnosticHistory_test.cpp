/*
 * Checks the records kept about Return keys and permissions: how input text is classified, how key
 * events and command attempts are stored, cut and printed, how input method states are logged, and
 * how Input Monitoring guidance changes. An appended event enters a bounded list; a command press
 * with details also becomes its agent's one retained attempt, which finish completes later if
 * agent and id still match. Report texts are compared almost word for word, with dates built from
 * one fixed instant, so wording, numbering and order are part of what callers may rely on.
 */
#include "KelvoCore/Commands/ReturnDiagnosticHistory.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>

using namespace kelvo;
using I = ReturnInputClassification;
using P = ReturnEventPhase;
using M = ReturnModifiers;
using History = ReturnDiagnosticHistory;
using ::testing::MatchesRegex;

namespace { namespace KELVO_UNITY_ID {

// 2026-01-02T03:04:05.678Z plus `seconds`.
History::Date at(double seconds = 0) {
  using namespace std::chrono;
  // Fractions of a second are kept to the millisecond: at(1.5) is 03:04:07.178Z, the time the
  // report test expects.
  return History::Date(milliseconds(1767323045678) + duration_cast<milliseconds>(duration<double>(seconds)));
}

// The defaults describe a press that qualifies as a command attempt, with command input and
// details present. Tests override one of them to show what does not qualify. The date is the same
// for each call, so order among these presses comes from the order of the calls.
void press(History& history, Agent agent, const std::string& id, std::string_view outcome,
           std::optional<std::string_view> details = "details", I input = I::command, M modifiers = {}) {
  history.append(agent, at(), 36, P::press, input, outcome, details, id, modifiers);
}

TEST(ReturnInputClassification, Classifies) {
  // Length outranks syntax: "/kelvo " followed by 100,000 letters starts like a command but is too
  // long. The command is case-sensitive, and what follows it has to be a separator or the end of
  // the text. Whitespace in front gets a class of its own, while a word in front is just other
  // input.
  struct Case {
    std::string text;
    I input;
  } cases[] = {
      {"/kelvo", I::command},
      {"/kelvo do it", I::command},
      {"", I::empty},
      {"/kelvox", I::invalidBoundary},
      {"/kelvo\u0301", I::other},  // the sixth character is not "o"
      {"/kelvo-", I::invalidBoundary},
      {" /kelvo x", I::leadingWhitespace},
      {"\n/kelvo", I::leadingWhitespace},
      {"hello /kelvo", I::other},
      {"/Kelvo", I::other},
      {"/kelvo " + std::string(100'000, 'a'), I::tooLong},
      {std::string(100'001, 'a'), I::tooLong},
  };
  for (const auto& c : cases) {
    // Only the first 20 bytes go into the failure message, which keeps the 100,000-letter cases
    // readable.
    EXPECT_EQ(classifyReturnInput(c.text), c.input) << c.text.substr(0, 20);
  }
}

// The texts serve both for display and for parsing, so each has to lead back to its own value.
// Changing one breaks reports and the reverse lookup together.
TEST(ReturnInputClassification, RawValues) {
  struct Row {
    I input;
    const char* text;
  } rows[] = {
      {I::unread, "Not read"},
      {I::unavailable, "Unavailable"},
      {I::command, "/kelvo syntax matched"},
      {I::empty, "Empty input"},
      {I::tooLong, "Length limit exceeded"},
      {I::invalidBoundary, "Invalid separator after command"},
      {I::leadingWhitespace, "Whitespace or line break before command"},
      {I::other, "Not command syntax (content not recorded)"},
  };
  for (const auto& r : rows) {
    EXPECT_EQ(rawValue(r.input), r.text);
    EXPECT_EQ(returnInputClassificationFromRawValue(r.text), r.input);
  }
  // Only the display text is accepted, not the enumerator's name.
  EXPECT_EQ(returnInputClassificationFromRawValue("other"), std::nullopt);
  EXPECT_EQ(rawValue(P::press), "keyDown");
  EXPECT_EQ(rawValue(P::repeated), "keyDown(repeat)");
  EXPECT_EQ(rawValue(P::release), "keyUp");
  EXPECT_EQ(returnEventPhaseFromRawValue("keyDown(repeat)"), P::repeated);
  // Matching is exact, including case: "keyUp" parses and "keyup" does not.
  EXPECT_EQ(returnEventPhaseFromRawValue("keyup"), std::nullopt);
}

TEST(ReturnDiagnosticHistory, KeyDescription) {
  // Modifiers print in a fixed order whatever order they were given in: the last case lists
  // function first, yet Fn comes last before the key. The words follow the other keyboard
  // convention, so command prints as Ctrl, control as Meta and option as Alt.
  struct Case {
    std::int64_t keyCode;
    M modifiers;
    const char* text;
  } cases[] = {
      {36, {}, "Return"},
      {36, M::command, "Ctrl+Return"},
      {76, M{M::shift, M::control}, "Shift+Meta+Keypad Enter"},
      {36, M{M::function, M::option, M::control, M::shift, M::command}, "Ctrl+Shift+Meta+Alt+Fn+Return"},
  };
  for (const auto& c : cases) {
    History::Event event;
    event.keyCode = c.keyCode;
    event.modifiers = c.modifiers;
    EXPECT_EQ(event.keyDescription(), c.text);
  }
}

TEST(ReturnDiagnosticHistory, KeepsNewestEvents) {
  History history;
  for (int i = 0; i < 30; ++i) {
    history.append(Agent::codex, at(i), 36, P::press, I::other, "passed", std::nullopt, "id", {});
  }
  ASSERT_EQ(history.events().size(), 24u);
  // 30 events into 24 places drop the oldest 6, so the list starts at 7. Numbers are not reused or
  // shifted when an event drops out.
  EXPECT_EQ(history.events().front().sequence, 7);
  EXPECT_EQ(history.events().back().sequence, 30);
  EXPECT_EQ(history.nextSequence(), 31);
}

TEST(ReturnDiagnosticHistory, AttemptsAndTruncation) {
  History history;
  // Only a press on command input with details starts an attempt.
  press(history, Agent::codex, "A", "no details", std::nullopt);
  // After the missing details above, these three fail on the phase (repeat, release) and on the
  // input class. Each has a different id, so none can be completing an earlier one.
  history.append(Agent::codex, at(), 36, P::repeated, I::command, "repeat", "d", "B", {});
  history.append(Agent::codex, at(), 36, P::release, I::command, "release", "d", "C", {});
  press(history, Agent::codex, "D", "empty", "d", I::empty);
  EXPECT_TRUE(history.commandAttempts().empty());
  EXPECT_EQ(history.commandSummary(), "No /kelvo attempt yet.");

  const std::string longOutcome(600, 'o');
  const std::string longDetails(20'000, 'd');
  // Outcome and details have separate limits: 600 is cut to 500 and 20,000 to 16,000.
  press(history, Agent::codex, "E", longOutcome, longDetails);
  const auto& attempt = history.commandAttempts().at(Agent::codex);
  EXPECT_EQ(attempt.event.outcome, std::string(500, 'o'));
  EXPECT_EQ(attempt.details, std::string(16'000, 'd'));
  // The list entry is cut as well, not only the retained attempt.
  EXPECT_EQ(history.events().back().outcome.size(), 500u);

  // Characters are user-perceived: a cut never splits one.
  const std::string accented = "e\u0301";
  std::string wide;
  for (int i = 0; i < 501; ++i) wide += accented;
  press(history, Agent::claude, "F", wide);
  // Each accented letter is one character but 3 bytes, so the cut leaves 500 characters in 1,500
  // bytes. A limit counted in bytes or code points would give a smaller size.
  EXPECT_EQ(history.commandAttempts().at(Agent::claude).event.outcome.size(), 500 * accented.size());

  // Later presses on other input keep the attempt; finishing it sets result and details, cut too.
  press(history, Agent::codex, "G", "empty", std::nullopt, I::empty);
  // Finishing "E" still finds its attempt, because press "G" had empty input and did not take its
  // place.
  history.finish(Agent::codex, "E", std::string(600, 'r'), longDetails);
  EXPECT_EQ(history.commandAttempts().at(Agent::codex).result, std::string(500, 'r'));
  EXPECT_EQ(history.commandAttempts().at(Agent::codex).resultDetails, std::string(16'000, 'd'));
}

TEST(ReturnDiagnosticHistory, NewPressReplacesAttempt) {
  History history;
  press(history, Agent::codex, "OLD", "first");
  press(history, Agent::claude, "C1", "claude press");
  // Replaces the attempt "OLD" for Codex; Claude's attempt is held separately and stays.
  press(history, Agent::codex, "NEW", "second", "new details", I::command, M::command);
  // "OLD" no longer exists, so a late result must not land on the newer attempt.
  history.finish(Agent::codex, "OLD", "late result", "late");
  // The id is in use, but by Codex. Agent and id both have to match.
  history.finish(Agent::claude, "NEW", "wrong agent", "x");
  EXPECT_EQ(history.commandAttempts().at(Agent::codex).result, std::nullopt);
  EXPECT_EQ(history.commandAttempts().at(Agent::claude).result, std::nullopt);
  EXPECT_EQ(history.commandAttempts().at(Agent::codex).details, "new details");

  history.finish(Agent::claude, "C1", "Claude /kelvo received.", "");
  // One entry per agent, newest first: Codex's second press, then Claude's finished attempt.
  const std::string time = "[0-9]{1,2}:[0-9]{2}:[0-9]{2}[^\n]*";
  // The line under each heading is the result once there is one, and the press's outcome until
  // then: Codex shows "second", while Claude shows its result in place of "claude press". Both
  // presses have the same date, so the order cannot come from the time.
  EXPECT_THAT(history.commandSummary(), MatchesRegex(time + " / Codex / Ctrl\\+Return\nsecond\n\n" + time +
                                                     " / Claude / Return\nClaude /kelvo received\\."));
}

TEST(ReturnDiagnosticHistory, Report) {
  History empty;
  EXPECT_EQ(empty.report(),
            "Retained /kelvo decisions (latest per app; preserved across later empty input):\n"
            "No matching command syntax recorded\n"
            "Return history (last 24 entries, no content; discarded on quit):\n"
            "No history");

  History history;
  history.append(Agent::claude, at(), 36, P::press, I::command, "Captured", "claude facts", "C", {});
  history.append(Agent::codex, at(1.5), 76, P::press, I::command, "Stopped", "codex facts", "X", M::shift);
  // A release gets a number and a history line but leaves the retained attempt for the same id as
  // it was.
  history.append(Agent::codex, at(2), 76, P::release, I::unread, "Swallowed", std::nullopt, "X", {});
  // Codex finishes before Claude, yet the expected report still lists attempts by press number,
  // newest first.
  history.finish(Agent::codex, "X", "Codex failed.", "step details");
  // Empty result details add no line, so the Claude entry ends with its result, while Codex's has
  // "step details" below it.
  history.finish(Agent::claude, "C", "Claude ok.", "");
  // The two sections run in opposite directions: retained attempts from newest to oldest, the
  // history from oldest to newest. Details and results appear only in the first section.
  EXPECT_EQ(history.report(),
            "Retained /kelvo decisions (latest per app; preserved across later empty input):\n"
            "#2 2026-01-02T03:04:07.178Z / Codex / Shift+Keypad Enter / keyDown / "
            "Input=/kelvo syntax matched / Stopped\n"
            "codex facts\nAttempt result: Codex failed.\nstep details\n\n"
            "#1 2026-01-02T03:04:05.678Z / Claude / Return / keyDown / "
            "Input=/kelvo syntax matched / Captured\n"
            "claude facts\nAttempt result: Claude ok.\n"
            "Return history (last 24 entries, no content; discarded on quit):\n"
            "#1 2026-01-02T03:04:05.678Z / Claude / Return / keyDown / "
            "Input=/kelvo syntax matched / Captured\n"
            "#2 2026-01-02T03:04:07.178Z / Codex / Shift+Keypad Enter / keyDown / "
            "Input=/kelvo syntax matched / Stopped\n"
            "#3 2026-01-02T03:04:07.678Z / Codex / Keypad Enter / keyUp / Input=Not read / "
            "Swallowed");
}

TEST(IMEObservationHistory, RecordsChangesOnly) {
  IMEObservationHistory history;
  EXPECT_EQ(history.report(), "No input method state has been recorded yet.");

  // A time before zero is shown as +0.0s, not as a negative offset.
  history.record(-0.3, Agent::codex, "AXTextArea", 0, true, false);
  history.record(2.0, Agent::codex, "AXTextArea", 0, true, false);  // same state: dropped
  // A role outside the known ones is printed as "Other role" instead of its name. A missing result
  // reads "Not attempted" and a missing value "Not read", which keeps both apart from a real 0 or
  // "None". The time 2.25 prints as 2.2.
  history.record(2.25, Agent::claude, "AXOutline", std::nullopt, std::nullopt, true);
  history.record(3.04, Agent::codex, std::nullopt, -25212, false, false);
  // With no agent the role and the other values are left out, although they are passed here, and
  // 12.96 rounds to 13.0.
  history.record(12.96, std::nullopt, "AXTextArea", 0, true, true);
  EXPECT_EQ(history.report(),
            "+0.0s Codex / role=AXTextArea / Marked result=0 / Marked value=Present / "
            "Known ASCII=false\n"
            "+2.2s Claude / role=Other role / Marked result=Not attempted / Marked value=Not read "
            "/ Known ASCII=true\n"
            "+3.0s Codex / role=Unavailable / Marked result=-25212 / Marked value=None / "
            "Known ASCII=false\n"
            "+13.0s Another app is in the foreground (no AX read)");
  EXPECT_EQ(history.lastState(), "Another app is in the foreground (no AX read)");

  // The changing result number makes each state new, so none is dropped as a repeat. 4 + 40
  // entries into 32 places drop 12: the four from above and numbers 0 to 7, which leaves 8 in
  // front.
  for (int i = 0; i < 40; ++i) history.record(i, Agent::codex, "AXGroup", i, false, false);
  ASSERT_EQ(history.entries().size(), 32u);
  EXPECT_THAT(history.entries().front(), MatchesRegex("\\+8\\.0s .*Marked result=8 .*"));
}

TEST(InputMonitoringPermission, Updates) {
  using G = InputMonitoringPermission::Guidance;
  InputMonitoringPermission permission;
  EXPECT_FALSE(permission.granted);
  permission.observe(true);
  // A grant seen before any guidance was given brings no message; confirmation is shown only to
  // someone who was being guided.
  EXPECT_EQ(permission.guidance, G::none);
  EXPECT_EQ(permission.explanation(true), std::nullopt);
  EXPECT_EQ(permission.label(false), "Input Monitoring: Confirmed");

  // The answer to a request replaces the earlier observation, so granted goes back to false here.
  permission.didRequest(false);
  EXPECT_EQ(permission, (InputMonitoringPermission{false, G::unconfirmed}));
  permission.observe(false);
  EXPECT_EQ(permission.guidance, G::unconfirmed);
  // The same observation as at the start now gives "confirmed", because guidance is under way.
  permission.observe(true);
  EXPECT_EQ(permission, (InputMonitoringPermission{true, G::confirmed}));
  EXPECT_EQ(permission.explanation(false), "Input Monitoring permission confirmed.");
  permission.observe(false);
  EXPECT_EQ(permission, (InputMonitoringPermission{false, G::unconfirmed}));

  permission.didOpenSettings(true);
  EXPECT_EQ(permission, (InputMonitoringPermission{false, G::settingsOpened}));
  // Repeated negative observations must not wipe out the note that System Settings was opened;
  // only a grant or another action moves on from it.
  permission.observe(false);
  EXPECT_EQ(permission.guidance, G::settingsOpened);
  permission.didOpenSettings(false);
  EXPECT_EQ(permission.guidance, G::settingsUnavailable);
  permission.didRequest(true);
  EXPECT_EQ(permission, (InputMonitoringPermission{true, G::confirmed}));
}

TEST(InputMonitoringPermission, Texts) {
  using G = InputMonitoringPermission::Guidance;
  // Ends each of the three explanations below. The argument of explanation says whether monitoring
  // is working and picks the sentence before this one.
  const std::string closing =
      " If needed, open System Settings \u2192 Privacy & Security \u2192 Input Monitoring and check "
      "Kelvo. Permission changes are detected automatically. If macOS requests it or the status "
      "does not change, quit with Command+Q and reopen the updated app.";
  const std::string working = "Monitoring is working; no additional Input Monitoring permission is needed.";
  const std::string idle = "Monitoring starts automatically with Accessibility permission unless paused.";
  // The extra parentheses keep the commas inside the braces from splitting the macro's arguments.
  EXPECT_EQ((InputMonitoringPermission{false, G::unconfirmed}.explanation(true)),
            "Input Monitoring permission is still unconfirmed. macOS may not show the permission "
            "dialog again. " +
                working + closing);
  EXPECT_EQ((InputMonitoringPermission{false, G::settingsOpened}.explanation(false)),
            "Requested System Settings to open. " + idle + closing);
  EXPECT_EQ((InputMonitoringPermission{false, G::settingsUnavailable}.explanation(true)),
            "Couldn't open System Settings. " + working + closing);

  const InputMonitoringPermission denied;
  // An unconfirmed permission is not reported as a fault: depending on the argument, the label
  // says that monitoring works anyway or that the permission may not be needed.
  EXPECT_EQ(denied.label(true), "Input Monitoring: Unconfirmed (monitoring is working)");
  EXPECT_EQ(denied.label(false), "Input Monitoring: Unconfirmed (may not be required)");
}

}}  // namespace
