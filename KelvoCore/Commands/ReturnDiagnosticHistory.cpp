/*
 * Keeps bounded, content-free records of Return handling and input method state, and turns them
 * into text for display. append files each event in a rolling history and keeps the latest
 * detailed command press per agent apart, so later events cannot push it out. finish adds a result
 * to that kept press if the attempt ID still matches. A second history stores input method states
 * only when they change. The permission code tracks the grant and the guidance as two separate
 * values, which its label and explanation read independently.
 */
#include "KelvoCore/Commands/ReturnDiagnosticHistory.h"

#include <algorithm>
#include <charconv>
#include <cstdio>
#include <ctime>

#include "KelvoCore/Commands/KelvoCommand.h"
#include "KelvoCore/Support/RawValue.h"
#include "KelvoCore/Support/Text.h"

namespace kelvo {

namespace {

// The first `count` user-perceived characters.
std::string cut(std::string_view text, std::size_t count) {
  if (text.size() <= count) return std::string(text);  // never more characters than bytes
  return text::graphemePrefix(text, count);
}

// The reverse lookup below receives this list as its candidates, so a new classification has to be
// added here as well as in the rawValue switch.
constexpr std::array<ReturnInputClassification, 8> allInputs{ReturnInputClassification::unread,
                                                             ReturnInputClassification::unavailable,
                                                             ReturnInputClassification::command,
                                                             ReturnInputClassification::empty,
                                                             ReturnInputClassification::tooLong,
                                                             ReturnInputClassification::invalidBoundary,
                                                             ReturnInputClassification::leadingWhitespace,
                                                             ReturnInputClassification::other};
constexpr std::array<ReturnEventPhase, 3> allPhases{ReturnEventPhase::press, ReturnEventPhase::repeated,
                                                    ReturnEventPhase::release};

// ISO 8601 in UTC with milliseconds, such as 2026-01-02T03:04:05.678Z.
std::string isoTimestamp(ReturnDiagnosticHistory::Date date) {
  using namespace std::chrono;
  const auto millis = floor<milliseconds>(date.time_since_epoch()).count();
  // Integer division truncates toward zero, so negative times need the shift by 999 to round down.
  // For -1 ms this gives second -1 and fraction 999, printed as 1969-12-31T23:59:59.999Z; without
  // it the fraction would be negative.
  const auto seconds = static_cast<std::time_t>(millis >= 0 ? millis / 1000 : (millis - 999) / 1000);
  const auto fraction = static_cast<int>(millis - static_cast<std::int64_t>(seconds) * 1000);
  std::tm parts{};
  gmtime_r(&seconds, &parts);
  char buffer[96];
  std::snprintf(buffer, sizeof buffer, "%04d-%02d-%02dT%02d:%02d:%02d.%03dZ", parts.tm_year + 1900, parts.tm_mon + 1,
                parts.tm_mday, parts.tm_hour, parts.tm_min, parts.tm_sec, fraction);
  return buffer;
}

// Both sections of report() use this line format, so a kept command press can be matched to its
// history entry by the # number.
std::string eventLine(const ReturnDiagnosticHistory::Event& event) {
  std::string line = "#" + std::to_string(event.sequence) + " " + isoTimestamp(event.timestamp);
  line.append(" / ").append(label(event.source));
  line.append(" / ").append(event.keyDescription());
  line.append(" / ").append(rawValue(event.phase));
  line.append(" / Input=").append(rawValue(event.input));
  line.append(" / ").append(event.outcome);
  return line;
}

}  // namespace

std::string_view rawValue(ReturnInputClassification input) {
  switch (input) {
    case ReturnInputClassification::unread:
      return "Not read";
    case ReturnInputClassification::unavailable:
      return "Unavailable";
    case ReturnInputClassification::command:
      return "/kelvo syntax matched";
    case ReturnInputClassification::empty:
      return "Empty input";
    case ReturnInputClassification::tooLong:
      return "Length limit exceeded";
    case ReturnInputClassification::invalidBoundary:
      return "Invalid separator after command";
    case ReturnInputClassification::leadingWhitespace:
      return "Whitespace or line break before command";
    case ReturnInputClassification::other:
      return "Not command syntax (content not recorded)";
  }
  return {};
}

std::optional<ReturnInputClassification> returnInputClassificationFromRawValue(std::string_view raw) {
  return fromRaw(allInputs, raw);
}

// The order of the tests decides the answer. Text over the byte limit is tooLong even if it starts
// with the command word, and the prefix tests only see text that parse has already refused.
ReturnInputClassification classifyReturnInput(std::string_view editorText) {
  if (KelvoCommand::parse(editorText)) return ReturnInputClassification::command;
  if (editorText.empty()) return ReturnInputClassification::empty;
  if (editorText.size() > KelvoCommand::maximumEditorBytes) return ReturnInputClassification::tooLong;
  // The command word is there but parse refused the text, so what follows the word is taken as the
  // cause.
  if (KelvoCommand::beginsWithCommandWord(editorText)) {
    return ReturnInputClassification::invalidBoundary;
  }
  // Reached only when the untrimmed text did not begin with the command word, so a match here
  // depends on what trimming removed.
  if (KelvoCommand::beginsWithCommandWord(text::trimmed(editorText))) {
    return ReturnInputClassification::leadingWhitespace;
  }
  return ReturnInputClassification::other;
}

std::string_view rawValue(ReturnEventPhase phase) {
  switch (phase) {
    case ReturnEventPhase::press:
      return "keyDown";
    case ReturnEventPhase::repeated:
      return "keyDown(repeat)";
    case ReturnEventPhase::release:
      return "keyUp";
  }
  return {};
}

std::optional<ReturnEventPhase> returnEventPhaseFromRawValue(std::string_view raw) { return fromRaw(allPhases, raw); }

std::string ReturnDiagnosticHistory::Event::keyDescription() const {
  // Every key code other than 76 reads as "Return". Code 76 with Command held gives "Ctrl+Keypad
  // Enter".
  return modifierKeysText(modifiers) + (keyCode == 76 ? "Keypad Enter" : "Return");
}

// Adds one event to the rolling history and, for a command press with details, also replaces the
// agent's kept attempt. Both copies carry the same sequence number and the shortened outcome.
void ReturnDiagnosticHistory::append(Agent source, Date timestamp, std::int64_t keyCode, ReturnEventPhase phase,
                                     ReturnInputClassification input, std::string_view outcome,
                                     std::optional<std::string_view> commandDetails, std::string attemptID,
                                     ReturnModifiers modifiers) {
  Event event{std::move(attemptID),
              nextSequence_,
              timestamp,
              source,
              keyCode,
              phase,
              input,
              cut(outcome, maximumOutcomeLength),
              modifiers};
  ++nextSequence_;
  // Repeats, releases and non-command input leave the kept attempt alone, so the release that
  // follows a command press does not erase its details.
  if (phase == ReturnEventPhase::press && input == ReturnInputClassification::command && commandDetails) {
    // Replaces the whole entry, so a result from the agent's previous attempt cannot appear under
    // the new one. The event is copied here because it is moved into the history below.
    commandAttempts_[source] =
        CommandAttempt{event, cut(*commandDetails, maximumDetailsLength), std::nullopt, std::nullopt};
  }
  events_.push_back(std::move(event));
  if (events_.size() > capacity) {
    // Drops from the front, leaving the newest `capacity` events in order.
    events_.erase(events_.begin(), events_.end() - static_cast<std::ptrdiff_t>(capacity));
  }
}

// Completes the agent's kept attempt. A late result whose ID belongs to a replaced attempt is
// ignored, as is one for an agent with no attempt. The rolling history is not touched, so its
// entry keeps the outcome given to append.
void ReturnDiagnosticHistory::finish(Agent source, std::string_view attemptID, std::string_view result,
                                     std::string_view details) {
  const auto it = commandAttempts_.find(source);
  if (it == commandAttempts_.end() || it->second.event.attemptID != attemptID) return;
  it->second.result = cut(result, maximumOutcomeLength);
  it->second.resultDetails = cut(details, maximumDetailsLength);
}

std::string ReturnDiagnosticHistory::commandSummary() const {
  if (commandAttempts_.empty()) return "No /kelvo attempt yet.";
  // Pointers avoid copying the attempts and stay valid because the map is not changed while they
  // are in use.
  std::vector<const CommandAttempt*> newestFirst;
  for (const auto& entry : commandAttempts_) newestFirst.push_back(&entry.second);
  // Sorted by sequence number, which append raises for each event, so a clock change or equal
  // timestamps cannot upset the order.
  std::sort(newestFirst.begin(), newestFirst.end(),
            [](const auto* a, const auto* b) { return a->event.sequence > b->event.sequence; });
  std::string summary;
  for (const CommandAttempt* attempt : newestFirst) {
    if (!summary.empty()) summary += "\n\n";
    summary += timeOfDay(attempt->event.timestamp);
    summary.append(" / ").append(label(attempt->event.source));
    summary.append(" / ").append(attempt->event.keyDescription());
    summary += "\n";
    // Until finish supplies a result, the outcome recorded at the press stands in.
    summary += attempt->result ? *attempt->result : attempt->event.outcome;
  }
  return summary;
}

// Builds the kept attempts first, in allAgents order and not by age, then the rolling history from
// oldest to newest. An attempt shows its original outcome in the event line and its later result
// on a line of its own.
std::string ReturnDiagnosticHistory::report() const {
  std::string report = "Retained /kelvo decisions (latest per app; preserved across later empty input):\n";
  bool first = true;
  for (const Agent agent : allAgents) {
    const auto it = commandAttempts_.find(agent);
    if (it == commandAttempts_.end()) continue;
    const CommandAttempt& attempt = it->second;
    if (!first) report += "\n\n";
    first = false;
    report += eventLine(attempt.event);
    report += "\n";
    report += attempt.details;
    if (attempt.result) report.append("\nAttempt result: ").append(*attempt.result);
    if (attempt.resultDetails && !attempt.resultDetails->empty()) {
      report.append("\n").append(*attempt.resultDetails);
    }
  }
  // `first` is still true only if no agent in the loop had a kept attempt.
  if (first) report += "No matching command syntax recorded";
  report += "\nReturn history (last " + std::to_string(capacity) + " entries, no content; discarded on quit):\n";
  if (events_.empty()) return report + "No history";
  for (std::size_t i = 0; i < events_.size(); ++i) {
    if (i > 0) report += "\n";
    report += eventLine(events_[i]);
  }
  return report;
}

// Gives local time in the current locale's format, unlike the UTC stamps in report(). If the text
// did not fit, strftime would return 0 and the result would be an empty string.
std::string ReturnDiagnosticHistory::timeOfDay(Date date) {
  const std::time_t seconds = std::chrono::system_clock::to_time_t(date);
  std::tm parts{};
  localtime_r(&seconds, &parts);
  char buffer[64];
  const std::size_t length = std::strftime(buffer, sizeof buffer, "%X", &parts);
  return std::string(buffer, length);
}

// Describes the state without its time, then adds an entry only if that description differs from
// the last one. Without a source, the remaining readings are ignored.
void IMEObservationHistory::record(double elapsed, std::optional<Agent> source, std::optional<std::string_view> role,
                                   std::optional<std::int32_t> axResult, std::optional<bool> hasMarkedValue,
                                   bool knownASCII) {
  std::string state;
  if (!source) {
    state = "Another app is in the foreground (no AX read)";
  } else {
    std::string_view roleLabel = "Unavailable";
    if (role) {
      // A role outside the known list is replaced by a fixed phrase, so arbitrary text from
      // another app does not enter the report.
      roleLabel = std::find(knownRoles.begin(), knownRoles.end(), *role) != knownRoles.end()
                      ? *role
                      : std::string_view("Other role");
    }
    state.append(label(*source));
    state.append(" / role=").append(roleLabel);
    // An absent result means no attempt was made, which is kept distinct from a numeric result
    // such as 0.
    state.append(" / Marked result=").append(axResult ? std::to_string(*axResult) : std::string("Not attempted"));
    state.append(" / Marked value=").append(!hasMarkedValue ? "Not read" : *hasMarkedValue ? "Present" : "None");
    state.append(" / Known ASCII=").append(knownASCII ? "true" : "false");
  }
  // Compared before the time is added, since the time would make nearly every entry differ. State
  // A at 0.0 and 0.1, then B at 0.2, gives entries at +0.0s and +0.2s. A later return to A is
  // recorded again.
  if (state == lastState_) return;
  lastState_ = state;

  // One decimal, independent of the process locale; negative times count as zero.
  char seconds[32];
  // The comparison is also false for NaN, which therefore prints as 0.0. An elapsed time of 12.34
  // becomes "+12.3s".
  const auto written =
      std::to_chars(seconds, seconds + sizeof seconds, elapsed > 0 ? elapsed : 0.0, std::chars_format::fixed, 1);
  std::string entry = "+";
  // to_chars writes no terminating null, so the length has to come from written.ptr.
  entry.append(seconds, written.ptr).append("s ").append(state);
  entries_.push_back(std::move(entry));
  if (entries_.size() > capacity) {
    entries_.erase(entries_.begin(), entries_.end() - static_cast<std::ptrdiff_t>(capacity));
  }
}

std::string IMEObservationHistory::report() const {
  if (entries_.empty()) return "No input method state has been recorded yet.";
  std::string report;
  for (std::size_t i = 0; i < entries_.size(); ++i) {
    if (i > 0) report += "\n";
    report += entries_[i];
  }
  return report;
}

// Takes in a passive check of the permission. A grant turns guidance already on display into a
// confirmation but does not open any when there was none. A missing grant only withdraws an
// earlier confirmation, so messages about opening settings stay up across repeated checks.
void InputMonitoringPermission::observe(bool isGranted) {
  granted = isGranted;
  if (isGranted) {
    if (guidance != Guidance::none) guidance = Guidance::confirmed;
  } else if (guidance == Guidance::confirmed) {
    guidance = Guidance::unconfirmed;
  }
}

// Unlike observe, an explicit request always sets guidance, so the user gets an answer even if
// none was showing.
void InputMonitoringPermission::didRequest(bool isGranted) {
  granted = isGranted;
  guidance = isGranted ? Guidance::confirmed : Guidance::unconfirmed;
}

// Leaves `granted` alone, because opening the settings says nothing about the permission itself.
void InputMonitoringPermission::didOpenSettings(bool success) {
  guidance = success ? Guidance::settingsOpened : Guidance::settingsUnavailable;
}

// Reads only the grant and the monitoring state. Guidance has no effect here, so the label can say
// confirmed while explanation() returns nothing.
std::string_view InputMonitoringPermission::label(bool isMonitoring) const {
  if (granted) return "Input Monitoring: Confirmed";
  return isMonitoring ? "Input Monitoring: Unconfirmed (monitoring is working)"
                      : "Input Monitoring: Unconfirmed (may not be required)";
}

// Chooses the text from guidance, not from `granted`. None gives no text and confirmed gives one
// complete sentence. The other three supply an opening that is joined to a sentence on monitoring
// and the shared instructions.
std::optional<std::string> InputMonitoringPermission::explanation(bool isMonitoring) const {
  std::string_view first;
  switch (guidance) {
    case Guidance::none:
      return std::nullopt;
    case Guidance::confirmed:
      return "Input Monitoring permission confirmed.";
    case Guidance::unconfirmed:
      first =
          "Input Monitoring permission is still unconfirmed. macOS may not show the permission "
          "dialog again. ";
      break;
    case Guidance::settingsOpened:
      first = "Requested System Settings to open. ";
      break;
    case Guidance::settingsUnavailable:
      first = "Couldn't open System Settings. ";
      break;
  }
  // Each opening ends with a space and the shared instructions begin with one, so the pieces join
  // without extra separators.
  std::string text(first);
  text += isMonitoring ? "Monitoring is working; no additional Input Monitoring permission is needed."
                       : "Monitoring starts automatically with Accessibility permission unless paused.";
  text +=
      " If needed, open System Settings \u2192 Privacy & Security \u2192 Input Monitoring and "
      "check Kelvo. Permission changes are detected automatically. If macOS requests it or the "
      "status does not change, quit with Command+Q and reopen the updated app.";
  return text;
}

}  // namespace kelvo
