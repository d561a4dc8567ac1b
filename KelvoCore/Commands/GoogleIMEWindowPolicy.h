#pragma once
// Whether a Return typed through Google Japanese Input confirms a composition or may carry a
// "/kelvo" command, decided from a sample of the input method's candidate window taken within
// the same key press. Times are seconds of the caller's uptime clock.

#include <array>
#include <optional>
#include <string>
#include <string_view>

#include "KelvoCore/Transcripts/Conversation.h"
#include "KelvoCore/Commands/KelvoCommand.h"
#include "KelvoCore/Commands/KelvoReturnShortcut.h"

namespace kelvo::GoogleIMEWindowPolicy {

inline constexpr std::string_view supportedIMEVersion = "3.34.6260";
inline constexpr std::string_view supportedCodexVersion = "26.1016.62342";
inline constexpr std::array<std::string_view, 2> supportedCodexVersions{"26.1016.62342", "26.1021.31345"};
inline constexpr std::string_view supportedClaudeVersion = "3.6556.2";
// The longest time from the start of the window sample to the decision.
inline constexpr double maximumObservationAge = 0.025;

enum class Profile { codex, claudeCode };
enum class State { present, absent, unavailable };
enum class Decision { confirmOriginalReturn, captureWithWindowEvidence, stop };

// Whether the candidate-window evidence is known to hold for this input method, input source and
// target app (for Codex also the keyboard layout).
bool isCompatible(Profile profile, std::optional<std::string_view> targetVersion,
                  std::optional<std::string_view> sourceID, std::optional<std::string_view> mode,
                  std::optional<std::string_view> type, std::optional<std::string_view> imeVersion,
                  std::optional<std::string_view> layoutID);
// The same keyed by agent: false for Claude, the Codex profile for Codex.
bool isCompatible(Agent agent, std::optional<std::string_view> targetVersion, std::optional<std::string_view> sourceID,
                  std::optional<std::string_view> mode, std::optional<std::string_view> type,
                  std::optional<std::string_view> imeVersion, std::optional<std::string_view> layoutID);

Decision decide(State state, double observationStarted, double observationFinished, double verificationStarted,
                double now, bool contextUnchanged, bool compatible, bool endCaretWithoutSelection,
                KelvoReturnShortcut shortcut);

// Whether a conversation whose editor holds a draft may be navigated away from: no composition
// can be in progress.
bool allowsPreservingDraftNavigation(State state, double observationStarted, double observationFinished,
                                     double verificationStarted, double now, bool contextUnchanged, bool compatible,
                                     MarkedTextEvidence markedEvidence);

// Whether Codex's key bindings leave the default Return alone: the copy-link chord is usable and
// every entry is that chord or the one plan-mode toggle on "Shift+Tab".
bool allowsDefaultReturnKeybindings(const std::optional<std::string>& data, bool pathConfirmed, bool readFailed);

}  // namespace kelvo::GoogleIMEWindowPolicy
