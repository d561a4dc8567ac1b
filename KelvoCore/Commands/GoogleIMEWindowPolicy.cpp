/*
 * Judges a Return press from values the caller has already gathered, keeping no state between
 * calls. The caller matches versions and input source with isCompatible, then hands that verdict,
 * the window state and four timestamps to decide or to the draft-navigation check. Both of these
 * refuse when the setup is incompatible, the context changed or the sample is stale. The
 * key-binding check stands apart and works on the text of the bindings file.
 */
#include "KelvoCore/Commands/GoogleIMEWindowPolicy.h"

#include "KelvoCore/Commands/CodexCopyShortcutPolicy.h"
#include "KelvoCore/Commands/CodexKeybindingPolicy.h"
#include "KelvoCore/Commands/LineBreakProbe.h"
#include "KelvoCore/Support/Text.h"

#include <algorithm>
#include <cmath>

namespace kelvo::GoogleIMEWindowPolicy {
namespace {

// Finite, in order, and the sample young enough at `now`.
bool observationIsFresh(double observationStarted, double observationFinished, double verificationStarted, double now) {
  // The comparisons below reject NaN by themselves, but a verificationStarted of minus infinity
  // would pass them, so finiteness is tested first.
  for (const double t : {observationStarted, observationFinished, verificationStarted, now}) {
    if (!std::isfinite(t)) return false;
  }
  // Age runs from the start of the sample, so a slow sample uses up its own allowance: started
  // 10.000, finished 10.010 and now 10.020 passes at 0.020, while now 10.030 fails at 0.030.
  return verificationStarted <= observationStarted && observationStarted <= observationFinished &&
         observationFinished <= now && now - observationStarted <= maximumObservationAge;
}

}  // namespace

bool isCompatible(Profile profile, std::optional<std::string_view> targetVersion,
                  std::optional<std::string_view> sourceID, std::optional<std::string_view> mode,
                  std::optional<std::string_view> type, std::optional<std::string_view> imeVersion,
                  std::optional<std::string_view> layoutID) {
  // An absent optional never equals a string, so a missing version is refused here without a
  // separate test.
  if (imeVersion != supportedIMEVersion) return false;
  if (!JapaneseLineBreakSource::matches(sourceID, mode, type)) return false;
  switch (profile) {
    case Profile::claudeCode:
      return targetVersion == supportedClaudeVersion;
    case Profile::codex: {
      const auto& versions = supportedCodexVersions;
      const auto& layouts = KnownASCIISource::keyboardLayouts;
      // Each presence test must stay ahead of its dereference. Unlike the Claude case, the
      // keyboard layout counts here too.
      return targetVersion && std::find(versions.begin(), versions.end(), *targetVersion) != versions.end() &&
             layoutID && std::find(layouts.begin(), layouts.end(), *layoutID) != layouts.end();
    }
  }
  return false;
}

bool isCompatible(Agent agent, std::optional<std::string_view> targetVersion, std::optional<std::string_view> sourceID,
                  std::optional<std::string_view> mode, std::optional<std::string_view> type,
                  std::optional<std::string_view> imeVersion, std::optional<std::string_view> layoutID) {
  // Claude's rule can be reached only through the Profile overload.
  if (agent != Agent::codex) return false;
  return isCompatible(Profile::codex, targetVersion, sourceID, mode, type, imeVersion, layoutID);
}

Decision decide(State state, double observationStarted, double observationFinished, double verificationStarted,
                double now, bool contextUnchanged, bool compatible, bool endCaretWithoutSelection,
                KelvoReturnShortcut shortcut) {
  // These gates come before the state, so even a visible candidate window leads to stop when its
  // sample is stale.
  if (!compatible || !contextUnchanged ||
      !observationIsFresh(observationStarted, observationFinished, verificationStarted, now)) {
    return Decision::stop;
  }
  switch (state) {
    case State::present:
      // A candidate window is up: this Return confirms a composition.
      return shortcut == KelvoReturnShortcut::plain ? Decision::confirmOriginalReturn : Decision::stop;
    case State::absent:
      // The shortcut is not consulted here; only the caret and selection decide.
      return endCaretWithoutSelection ? Decision::captureWithWindowEvidence : Decision::stop;
    case State::unavailable:
      return Decision::stop;
  }
  return Decision::stop;
}

bool allowsPreservingDraftNavigation(State state, double observationStarted, double observationFinished,
                                     double verificationStarted, double now, bool contextUnchanged, bool compatible,
                                     MarkedTextEvidence markedEvidence) {
  // An absent window is not enough on its own: marked text, or marked-text evidence that was
  // unavailable, also refuses.
  return (markedEvidence == MarkedTextEvidence::absent || markedEvidence == MarkedTextEvidence::unsupported) &&
         state == State::absent && compatible && contextUnchanged &&
         observationIsFresh(observationStarted, observationFinished, verificationStarted, now);
}

bool allowsDefaultReturnKeybindings(const std::optional<std::string>& data, bool pathConfirmed, bool readFailed) {
  // Runs first, so an absent or blank file is accepted only once assess has yielded a shortcut.
  if (!CodexCopyShortcutPolicy::assess(data, pathConfirmed, readFailed).shortcut) return false;
  if (!data) return true;
  if (!text::isValidUTF8(*data)) return false;
  if (text::trimmed(*data).empty()) return true;
  const auto entries = keybindings::parseEntries(*data);
  if (!entries) return false;
  bool planModeSeen = false;
  for (const auto& entry : *entries) {
    const auto command = entry.find("command");
    if (command == entry.end() || !command->is_string()) return false;
    const auto& name = command->get_ref<const std::string&>();
    if (name == CodexCopyShortcutPolicy::commandName) continue;
    const auto key = entry.find("key");
    // The key is compared exactly and accepted once: "shift+tab", or a second toggle entry, falls
    // through to the refusal below.
    if (name == "composer.togglePlanMode" && !planModeSeen && key != entry.end() && key->is_string() &&
        key->get_ref<const std::string&>() == "Shift+Tab") {
      planModeSeen = true;
      continue;
    }
    return false;
  }
  return true;
}

}  // namespace kelvo::GoogleIMEWindowPolicy
