/*
 * Keeps at most one attempt in progress beside a short list of finished ones, and turns the
 * finished ones into text. An attempt is opened by begin, updated by stage and axFailure, and
 * moved to the list by finish; without an active attempt the last three change nothing. A failure
 * is labelled with the stage current at that moment, so stage has to be set before the reads it
 * covers. The attempt in progress does not appear in the description.
 */
#include "Kelvo/Delivery/ClaudeRelayDiagnosticHistory.h"

#include <array>
#include <chrono>

#include "KelvoCore/Support/Digest.h"

namespace kelvo {

namespace {

std::string number(const std::optional<int>& n) { return n ? std::to_string(*n) : "Unread"; }

}  // namespace

std::string_view ClaudeRelayDiagnosticHistory::rawValue(Stage stage) {
  switch (stage) {
    case Stage::launch:
      return "launch";
    case Stage::sourceRoute:
      return "sourceRoute";
    case Stage::sourceSnapshot:
      return "sourceSnapshot";
    case Stage::navigationOpen:
      return "navigationOpen";
    case Stage::navigationWait:
      return "navigationWait";
    case Stage::targetSnapshot:
      return "targetSnapshot";
    case Stage::targetRecheck:
      return "targetRecheck";
    case Stage::insertion:
      return "insertion";
    case Stage::submission:
      return "submission";
  }
  // Reached only for a value outside the enumerators, since each of them returns above.
  return "launch";
}

std::string ClaudeRelayDiagnosticHistory::Attempt::line() const {
  // The outer test asks whether the route was compared at all, the inner one what the comparison
  // gave.
  std::string route = routeMatches ? (*routeMatches ? "true" : "false") : "Unread";
  return "transfer=" + transferID + " attempt=" + attemptID + " stage=" + std::string(rawValue(stage)) +
         " readiness_reads=" + std::to_string(readinessReads) + " elapsed_ms=" + std::to_string(elapsedMilliseconds) +
         " route_same=" + route + " pages=" + number(pages) + " code_pages=" + number(codePages) + " front=" + front +
         " editors=" + number(editors) + " parent_depth=" + number(parents) +
         " AX=" + axFailure.value_or("No failure recorded") + " result=" + outcome;
}

void ClaudeRelayDiagnosticHistory::begin(std::string_view transferID, WallTime now) {
  Attempt attempt;
  // Text that is not a UUID is replaced, so arbitrary input never reaches the report.
  attempt.transferID = digest::isUUID(transferID) ? std::string(transferID) : "Unknown";
  // The canonical form writes the hexadecimal digits in upper case.
  for (char& c : attempt.transferID) {
    // "Unknown" has no letter from a to f, so it passes through unchanged.
    if (c >= 'a' && c <= 'f') c = static_cast<char>(c - 'a' + 'A');
  }
  attempt.attemptID = digest::makeUUID();
  attempt.started = now;
  active_ = std::move(attempt);
}

void ClaudeRelayDiagnosticHistory::stage(Stage stage) {
  if (!active_) return;
  active_->stage = stage;
  // Cleared counts print as "Unread" until the new stage fills them; the last AX failure stays.
  active_->pages.reset();
  active_->editors.reset();
  active_->parents.reset();
}

void ClaudeRelayDiagnosticHistory::axFailure(std::string_view attribute, std::int32_t code) {
  // These codes return early, so a failure recorded before is not overwritten by them.
  if (code == 0 || code == -25212 || code == -25205 || !active_) return;
  static constexpr std::array<std::string_view, 9> known{
      "AXRole", "AXValue", "AXChildren", "AXParent", "AXFocusedWindow", "AXURL", "AXTitle", "AXDescription", "AXHelp"};
  // A name outside the list is reported as "other". For example, AXValue failing with -25204
  // during insertion gives "insertion:AXValue:-25204".
  std::string_view name = "other";
  for (std::string_view k : known) {
    if (k == attribute) name = k;
  }
  active_->axFailure = std::string(rawValue(active_->stage)) + ":" + std::string(name) + ":" + std::to_string(code);
}

void ClaudeRelayDiagnosticHistory::finish(bool succeeded, bool retryable, WallTime now) {
  if (!active_) return;
  Attempt attempt = std::move(*active_);
  active_.reset();
  const auto elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(now - attempt.started).count();
  // Wall time can be set back during an attempt, which would make the difference negative.
  attempt.elapsedMilliseconds = elapsed < 0 ? 0 : elapsed;
  attempt.outcome = succeeded   ? "Completed"
                    : retryable ? "Stopped; retry before insertion allowed"
                                : "Stopped; automatic retry not allowed";
  completed_.push_back(std::move(attempt));
  // With a capacity of 8, the ninth attempt makes the size 9 and the one oldest entry is erased.
  if (completed_.size() > capacity) {
    completed_.erase(completed_.begin(),
                     completed_.begin() + static_cast<std::ptrdiff_t>(completed_.size() - capacity));
  }
}

std::string ClaudeRelayDiagnosticHistory::description() const {
  std::string text = "Claude transfer attempts (this app session, no content):\n";
  if (completed_.empty()) return text + "No records";
  for (std::size_t i = 0; i < completed_.size(); ++i) {
    if (i) text += "\n";
    text += completed_[i].line();
  }
  return text;
}

}  // namespace kelvo
