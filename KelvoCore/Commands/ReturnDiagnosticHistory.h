#pragma once
// Bounded, content-free records behind the diagnostics report: the last Return key events and the
// latest "/kelvo" attempt per agent, the changes of the input-method state while the user records
// them, and what is known about the Input Monitoring permission. They hold only enumerations, key
// codes, modifier sets, counts, times and sentences composed from fixed phrases; never what the
// user typed, editor contents, labels or links. Nothing here is saved.

#include <array>
#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "KelvoCore/Transcripts/Conversation.h"
#include "KelvoCore/Commands/KelvoReturnShortcut.h"

namespace kelvo {

// What an editor's text was at a Return press, reduced to a label.
enum class ReturnInputClassification {
  unread,
  unavailable,
  command,
  empty,
  tooLong,
  invalidBoundary,
  leadingWhitespace,
  other,
};

std::string_view rawValue(ReturnInputClassification input);
std::optional<ReturnInputClassification> returnInputClassificationFromRawValue(std::string_view raw);
// Classifies text read from the editor; never `unread` or `unavailable`, which the caller sets.
ReturnInputClassification classifyReturnInput(std::string_view editorText);

enum class ReturnEventPhase { press, repeated, release };

std::string_view rawValue(ReturnEventPhase phase);
std::optional<ReturnEventPhase> returnEventPhaseFromRawValue(std::string_view raw);

class ReturnDiagnosticHistory {
 public:
  using Date = std::chrono::system_clock::time_point;

  static constexpr std::size_t capacity = 24;
  static constexpr std::size_t maximumOutcomeLength = 500;  // user-perceived characters
  static constexpr std::size_t maximumDetailsLength = 16'000;

  struct Event {
    std::string attemptID;  // ties the events of one press and its attempt together
    int sequence = 0;
    Date timestamp;
    Agent source = Agent::codex;
    std::int64_t keyCode = 0;  // 36 Return, 76 keypad Enter
    ReturnEventPhase phase = ReturnEventPhase::press;
    ReturnInputClassification input = ReturnInputClassification::unread;
    std::string outcome;
    ReturnModifiers modifiers;

    // The held modifiers as this desktop names them ("Ctrl+Shift+") and "Return" or "Keypad Enter".
    std::string keyDescription() const;
    bool operator==(const Event&) const = default;
  };

  struct CommandAttempt {
    Event event;
    std::string details;
    std::optional<std::string> result;
    std::optional<std::string> resultDetails;
    bool operator==(const CommandAttempt&) const = default;
  };

  const std::vector<Event>& events() const { return events_; }
  const std::map<Agent, CommandAttempt>& commandAttempts() const { return commandAttempts_; }
  int nextSequence() const { return nextSequence_; }

  // Records an event; a press on command input with details also starts the agent's attempt.
  void append(Agent source, Date timestamp, std::int64_t keyCode, ReturnEventPhase phase,
              ReturnInputClassification input, std::string_view outcome, std::optional<std::string_view> commandDetails,
              std::string attemptID, ReturnModifiers modifiers);
  // Gives the agent's attempt its result, unless a newer press has replaced that attempt.
  void finish(Agent source, std::string_view attemptID, std::string_view result, std::string_view details);

  std::string commandSummary() const;
  std::string report() const;

  // A time of day in the user's time zone and locale, without the date.
  static std::string timeOfDay(Date date);

 private:
  std::vector<Event> events_;
  std::map<Agent, CommandAttempt> commandAttempts_;
  int nextSequence_ = 1;
};

// The changes of the input-method state seen while the user records input-method behaviour.
class IMEObservationHistory {
 public:
  static constexpr std::size_t capacity = 32;
  static constexpr std::array<std::string_view, 18> knownRoles{
      "AXTextArea",    "AXTextField",   "AXWebArea",    "AXGroup", "AXStaticText", "AXButton",
      "AXWindow",      "AXApplication", "AXScrollArea", "AXList",  "AXUnknown",    "AXRadioGroup",
      "AXRadioButton", "AXPopUpButton", "AXMenuButton", "AXImage", "AXLink",       "AXCheckBox"};

  const std::vector<std::string>& entries() const { return entries_; }
  const std::optional<std::string>& lastState() const { return lastState_; }

  // `source` is absent when neither agent is in front; `axResult` when no marked-text read was
  // made. Keeps changes only.
  void record(double elapsed, std::optional<Agent> source, std::optional<std::string_view> role,
              std::optional<std::int32_t> axResult, std::optional<bool> hasMarkedValue, bool knownASCII);
  std::string report() const;

 private:
  std::vector<std::string> entries_;
  std::optional<std::string> lastState_;
};

// What the application knows about the Input Monitoring permission, and the texts it shows.
struct InputMonitoringPermission {
  enum class Guidance { none, unconfirmed, settingsOpened, settingsUnavailable, confirmed };

  bool granted = false;
  Guidance guidance = Guidance::none;

  void observe(bool granted);
  void didRequest(bool granted);
  void didOpenSettings(bool success);
  std::string_view label(bool isMonitoring) const;
  std::optional<std::string> explanation(bool isMonitoring) const;

  bool operator==(const InputMonitoringPermission&) const = default;
};

}  // namespace kelvo
