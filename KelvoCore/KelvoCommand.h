#pragma once
// The "/kelvo" command typed as the whole text of an agent's editor, and the pure rules around a
// Return press in that editor: which applications count, the input method's composition state,
// the keyboard sources known to type plain ASCII, and the per-process cycle that prepares an
// editor application's accessibility tree. Callers pass every observed value in.

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "KelvoCore/Conversation.h"
#include "KelvoCore/KelvoReturnShortcut.h"

namespace kelvo {

// A "/kelvo" command with the instructions that follow the command word and its separator.
class KelvoCommand {
 public:
  // The largest editor text, in UTF-8 bytes, that can hold a command.
  static constexpr std::size_t maximumEditorBytes = 100'000;

  // The command in the editor's whole text: "/kelvo" (case-sensitive, compared as user-perceived
  // characters), then nothing or one whitespace character and the instructions, unchanged.
  static std::optional<KelvoCommand> parse(std::string_view editorText);

  std::string instruction;

  bool operator==(const KelvoCommand&) const = default;

 private:
  explicit KelvoCommand(std::string instruction) : instruction(std::move(instruction)) {}
};

// What the input method's marked (uncommitted) text was found to be.
enum class MarkedTextEvidence { marked, absent, unsupported, unavailable };

enum class CompositionState { clear, composing, unknown };

// An editor that reports no marked text is trusted only while the keyboard source cannot compose.
CompositionState resolveComposition(MarkedTextEvidence evidence, bool knownASCIISource);

namespace KelvoCommandPolicy {

inline constexpr std::string_view codexBundleID = "com.openai.codex";
inline constexpr std::string_view claudeBundleID = "com.anthropic.claudefordesktop";

std::string_view bundleID(Agent source);
// The agent whose application has exactly this bundle identifier.
std::optional<Agent> source(std::optional<std::string_view> bundleID);
// The whole rule in one call; the monitor evaluates the same conditions step by step.
std::optional<KelvoCommand> command(std::optional<std::string_view> bundleID, bool composerMatches,
                                    bool editable, CompositionState composition,
                                    std::optional<KelvoReturnShortcut> shortcut, bool isRepeat,
                                    std::string_view editorText);

}  // namespace KelvoCommandPolicy

namespace KnownASCIISource {

inline constexpr std::string_view keyboardLayoutType = "TISTypeKeyboardLayout";
inline constexpr std::string_view inputModeType = "TISTypeKeyboardInputMode";
inline constexpr std::array<std::string_view, 2> keyboardLayouts{"com.apple.keylayout.ABC",
                                                                 "com.apple.keylayout.US"};
inline constexpr std::array<std::string_view, 2> inputModes{
    "com.apple.inputmethod.Kotoeri.KanaTyping.Roman",
    "com.apple.inputmethod.Kotoeri.RomajiTyping.Roman"};

// Whether the current keyboard source is one that types plain ASCII and cannot compose; a missing
// property gives false.
bool matches(std::optional<std::string_view> id, std::optional<std::string_view> type,
             bool asciiCapable);

}  // namespace KnownASCIISource

// The preparation cycle of the one editor process it follows: request the application's manual
// accessibility, wait three seconds, probe whether its tree can be read, and start over when not.
// Times are the caller's uptime in seconds.
class AccessibilityPreparation {
 public:
  enum class Action { request, wait, probe, none };

  static constexpr double probeDelay = 3.0;

  Action action(std::int32_t pid, double now) const;
  void recordRequest(std::int32_t pid, double now);
  void recordProbe(std::int32_t pid, bool readable);
  double remainingWait(std::int32_t pid, double now) const;
  bool isReady(std::int32_t pid) const { return readyPID_ == pid; }
  bool isCurrent(std::int32_t pid) const { return currentPID_ == pid; }
  int attemptCount() const { return attemptCount_; }

 private:
  std::optional<std::int32_t> currentPID_;
  std::optional<std::int32_t> readyPID_;
  std::optional<double> probeAfter_;
  bool shouldRequest_ = true;
  int attemptCount_ = 0;
};

}  // namespace kelvo
