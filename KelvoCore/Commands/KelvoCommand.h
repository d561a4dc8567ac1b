#pragma once
// The "/kelvo" command typed as the whole text of an agent's editor, and the pure rules around a
// Return press in that editor: which applications count, the input method's composition state,
// the keyboard sources known to type plain ASCII, the per-process cycle that prepares an editor
// application's accessibility tree, what to do with the key, and how the command is removed from
// the editor after a capture. Callers pass every observed value in.

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "KelvoCore/Commands/CodexComposerStructure.h"
#include "KelvoCore/Transcripts/Conversation.h"
#include "KelvoCore/Commands/KelvoReturnShortcut.h"

namespace kelvo {

// A "/kelvo" command with the instructions that follow the command word and its separator.
class KelvoCommand {
 public:
  // The largest editor text, in UTF-8 bytes, that can hold a command.
  static constexpr std::size_t maximumEditorBytes = 100'000;

  // The command in the editor's whole text: "/kelvo" (case-sensitive, compared as user-perceived
  // characters), then nothing or one whitespace character and the instructions, unchanged.
  static std::optional<KelvoCommand> parse(std::string_view editorText);
  // Whether the text's first six user-perceived characters are "/kelvo".
  static bool beginsWithCommandWord(std::string_view text);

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
std::optional<KelvoCommand> command(std::optional<std::string_view> bundleID, bool composerMatches, bool editable,
                                    CompositionState composition, std::optional<KelvoReturnShortcut> shortcut,
                                    bool isRepeat, std::string_view editorText);

}  // namespace KelvoCommandPolicy

namespace KnownASCIISource {

inline constexpr std::string_view keyboardLayoutType = "TISTypeKeyboardLayout";
inline constexpr std::string_view inputModeType = "TISTypeKeyboardInputMode";
inline constexpr std::array<std::string_view, 2> keyboardLayouts{"com.apple.keylayout.ABC", "com.apple.keylayout.US"};
inline constexpr std::array<std::string_view, 2> inputModes{"com.apple.inputmethod.Kotoeri.KanaTyping.Roman",
                                                            "com.apple.inputmethod.Kotoeri.RomajiTyping.Roman"};

// Whether the current keyboard source is one that types plain ASCII and cannot compose; a missing
// property gives false.
bool matches(std::optional<std::string_view> id, std::optional<std::string_view> type, bool asciiCapable);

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

// Whether a Return press concerns Kelvo at all, and whether its editor may be inspected further.
enum class CommandEntryDisposition {
  forward,  // not Kelvo's business: let the key through untouched
  stop,     // a command in an editor that cannot be trusted: swallow the key, keep the text
  inspect,  // go on to the composition state and the Return decision
};

// `recognition` is the editor recogniser's verdict; `contextValid` the caller's own check that the
// page, window and process behind the editor are the expected ones.
CommandEntryDisposition resolveEntryDisposition(bool isCommand, std::optional<KelvoReturnShortcut> shortcut,
                                                ComposerRecognition recognition, bool contextValid);

enum class CommandReturnDecision {
  capture,             // swallow the key and take the command
  confirmComposition,  // let the key through so that the input method commits its text
  probeLineBreak,      // find out by experiment whether Return would insert a line break
  stop,                // swallow the key, keep the text, report
};

// ⌘Return never goes through to an input method and never probes: it is captured only with a
// clear composition.
CommandReturnDecision resolveReturnDecision(CompositionState composition, bool knownJapaneseSource, bool safeLineBreak,
                                            bool endCaretWithoutSelection, KelvoReturnShortcut shortcut,
                                            bool allowsCompositionConfirmation);

// What became of the typed command; the raw value is the sentence shown for it.
enum class CommandRemovalOutcome {
  cleared,
  focusChanged,
  textChanged,
  unavailable,
  writeFailed,
  verificationFailed,
};

std::string_view rawValue(CommandRemovalOutcome outcome);
std::optional<CommandRemovalOutcome> commandRemovalOutcomeFromRawValue(std::string_view raw);

// What a read of the editor after the removal showed; the raw values are content-free.
enum class CommandRemovalReadback {
  notAttempted,  // kept by the caller until a read-back was made; never classified
  empty,
  whitespaceOnly,
  unchanged,
  changed,
  unavailable,
};

std::string_view rawValue(CommandRemovalReadback readback);
std::optional<CommandRemovalReadback> commandRemovalReadbackFromRawValue(std::string_view raw);
// The read-back proves the command gone.
bool confirmsRemoval(CommandRemovalReadback readback);
// The editor may be read again later without writing again.
bool canRetryReadOnly(CommandRemovalReadback readback);
// `value` is absent when the read failed.
CommandRemovalReadback classifyReadback(std::optional<std::string_view> value, std::string_view expectedText);

namespace CommandRemoval {

// Clears the editor that held the captured command, at most one write, and only after the focus
// and the text were found unchanged twice around the read. The closures are called synchronously
// and not kept.
CommandRemovalOutcome perform(std::string_view expectedText, const std::function<bool()>& isSameFocusedEditor,
                              const std::function<std::optional<std::string>()>& readText,
                              const std::function<bool()>& writeEmpty,
                              const std::function<void(CommandRemovalReadback)>& observeReadback);

}  // namespace CommandRemoval

}  // namespace kelvo
