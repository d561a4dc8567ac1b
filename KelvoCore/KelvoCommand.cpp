/*
 * Decides whether a Return press in an agent's editor is a "/kelvo" command, and when an editor
 * process is due for an accessibility request or probe. KnownASCIISource::matches supplies the
 * flag that resolveComposition takes, and its state is one of the conditions command() checks
 * before parsing the text. AccessibilityPreparation alone keeps state: callers ask action(), carry
 * it out, and report back through recordRequest or recordProbe.
 */
#include "KelvoCore/KelvoCommand.h"

#include <algorithm>

#include "KelvoCore/Text.h"

namespace kelvo {

namespace {
constexpr std::string_view commandWord = "/kelvo";
}

std::optional<KelvoCommand> KelvoCommand::parse(std::string_view editorText) {
  if (editorText.size() > maximumEditorBytes) return std::nullopt;
  // The six characters must be exactly "/kelvo", each its own user-perceived character: a
  // combining mark on the "o" makes a different sixth character.
  if (!editorText.starts_with(commandWord)) return std::nullopt;
  if (text::graphemePrefix(editorText, commandWord.size()) != commandWord) return std::nullopt;
  // A longer word such as "/kelvox" gets this far; its rest "x" is refused below for not starting
  // with white space.
  const std::string_view rest = editorText.substr(commandWord.size());
  if (rest.empty()) return KelvoCommand(std::string());
  // One whitespace character (a carriage return and line feed pair is one) separates the word
  // from the instructions; everything after it is kept as typed.
  if (!text::isWhitespace(text::decodeAt(rest, 0, nullptr))) return std::nullopt;
  // Taken as a whole character so that "/kelvo\r\nfix" loses both bytes of the pair and leaves
  // "fix". With two spaces after the word, the second stays in the instructions.
  const std::string separator = text::graphemePrefix(rest, 1);
  return KelvoCommand(std::string(rest.substr(separator.size())));
}

// Marked text means composing whatever the keyboard source, and a failed read stays unknown even
// on a known ASCII source.
CompositionState resolveComposition(MarkedTextEvidence evidence, bool knownASCIISource) {
  switch (evidence) {
    case MarkedTextEvidence::marked:
      return CompositionState::composing;
    case MarkedTextEvidence::absent:
    case MarkedTextEvidence::unsupported:
      return knownASCIISource ? CompositionState::clear : CompositionState::unknown;
    case MarkedTextEvidence::unavailable:
      return CompositionState::unknown;
  }
  return CompositionState::unknown;
}

namespace KelvoCommandPolicy {

std::string_view bundleID(Agent source) {
  return source == Agent::codex ? codexBundleID : claudeBundleID;
}

std::optional<Agent> source(std::optional<std::string_view> bundleID) {
  if (!bundleID) return std::nullopt;
  for (const Agent agent : allAgents) {
    // Qualified because the parameter `bundleID` hides the function of that name.
    if (KelvoCommandPolicy::bundleID(agent) == *bundleID) return agent;
  }
  return std::nullopt;
}

std::optional<KelvoCommand> command(std::optional<std::string_view> bundleID, bool composerMatches,
                                    bool editable, CompositionState composition,
                                    std::optional<KelvoReturnShortcut> shortcut, bool isRepeat,
                                    std::string_view editorText) {
  if (!source(bundleID) || !composerMatches || !editable) return std::nullopt;
  // An unknown composition blocks the command just as an active one does. Any shortcut will do, as
  // only its presence is tested.
  if (composition != CompositionState::clear || !shortcut || isRepeat) return std::nullopt;
  return KelvoCommand::parse(editorText);
}

}  // namespace KelvoCommandPolicy

namespace KnownASCIISource {

bool matches(std::optional<std::string_view> id, std::optional<std::string_view> type,
             bool asciiCapable) {
  if (!asciiCapable || !type || !id) return false;
  const auto listed = [&](const auto& list) {
    return std::find(list.begin(), list.end(), *id) != list.end();
  };
  // The type picks the list, so a keyboard layout's identifier reported with the input mode type
  // does not match.
  if (*type == keyboardLayoutType) return listed(keyboardLayouts);
  if (*type == inputModeType) return listed(inputModes);
  return false;
}

}  // namespace KnownASCIISource

AccessibilityPreparation::Action AccessibilityPreparation::action(std::int32_t pid,
                                                                  double now) const {
  // Covers a new process as well as the first call, when no process is followed yet. After a
  // request at 10.0, the answer is wait at 12.0 and probe from 13.0 on, until recordProbe or
  // another request is recorded.
  if (currentPID_ != pid) return Action::request;
  if (readyPID_ == pid) return Action::none;
  if (shouldRequest_) return Action::request;
  if (probeAfter_ && now >= *probeAfter_) return Action::probe;
  return Action::wait;
}

void AccessibilityPreparation::recordRequest(std::int32_t pid, double now) {
  // Must run before currentPID_ is overwritten, or a new process would carry on the old one's
  // count instead of starting at 1.
  attemptCount_ = currentPID_ == pid ? attemptCount_ + 1 : 1;
  currentPID_ = pid;
  readyPID_.reset();
  probeAfter_ = now + probeDelay;
  shouldRequest_ = false;
}

void AccessibilityPreparation::recordProbe(std::int32_t pid, bool readable) {
  // A result for a process no longer followed is dropped, so it cannot mark the current one.
  if (currentPID_ != pid) return;
  if (readable) {
    readyPID_ = pid;
  } else {
    readyPID_.reset();
  }
  // After a failed probe the next action() is a request at once, with no further wait.
  shouldRequest_ = !readable;
}

// Zero means there is nothing to wait for: a request or probe is due, or the process is ready.
// After a request at 10.0, asking at 11.5 gives 1.5.
double AccessibilityPreparation::remainingWait(std::int32_t pid, double now) const {
  if (currentPID_ != pid || readyPID_ == pid || shouldRequest_) return 0;
  return std::max(0.0, probeAfter_.value_or(now) - now);
}

}  // namespace kelvo
