#pragma once
// Japanese Return handling without marked-text evidence: recognition of the Google Japanese Input
// source, a probe that verifies a held Return inserted exactly one line feed, a content-free record
// of such attempts, and which target apps the probe may be used in.

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "KelvoCore/Commands/CodexKeybindingPolicy.h"
#include "KelvoCore/Transcripts/Conversation.h"

namespace kelvo {

namespace JapaneseLineBreakSource {

inline constexpr std::string_view sourceID = "com.google.inputmethod.Japanese.base";
inline constexpr std::string_view inputMode = "com.apple.inputmethod.Japanese";
inline constexpr std::string_view sourceType = "TISTypeKeyboardInputMode";

// The Google Japanese Input source in its Japanese (Hiragana) input mode; all three must be
// present and equal, case-sensitive.
bool matches(std::optional<std::string_view> id, std::optional<std::string_view> mode,
             std::optional<std::string_view> type);

}  // namespace JapaneseLineBreakSource

// Watches one Return press on a "/kelvo" text with the caret at its end: it succeeds when the
// editor shows exactly one more line feed after the key went up, and ends on anything else.
// Times are seconds of the caller's uptime clock.
class LineBreakProbe {
 public:
  struct Context {
    std::int32_t processID = 0;
    std::string editorID;  // the caller's UUID for the focused editor
    std::string inputSourceID;
    std::uint64_t inputGeneration = 0;
    bool operator==(const Context&) const = default;
  };

  enum class Result { waiting, insertedSingleLineBreak, expiredWithoutEvidence, cancelled };
  // What the caller does with a further event of a Return key while the probe runs.
  enum class ReturnHandling { suppressRepeat, releaseWithShift, unrelated };

  static constexpr double lifetime = 0.25;

  // No probe unless the text is a command, the caret sits at its end (UTF-16 offset) with nothing
  // selected, the key is Return (36) or keypad Enter (76) and `now` is finite.
  static std::optional<LineBreakProbe> start(std::string_view text, std::int64_t selectionLocation,
                                             std::int64_t selectionLength, Context context, std::int64_t keyCode,
                                             double now);

  // "UTF-16 characters=N, trailing LF count=M": the length and the lone line feeds at the end.
  static std::string valueShape(std::string_view text);

  ReturnHandling handleReturn(std::int64_t keyCode, bool isKeyDown, bool isRepeat);
  void cancel() { result_ = Result::cancelled; }
  // One read of the editor; absent values mean the read failed.
  Result observe(const std::optional<std::string>& text, std::optional<std::int64_t> selectionLocation,
                 std::optional<std::int64_t> selectionLength, const Context& context, double now);

  const Context& context() const { return context_; }
  const std::string& expectedText() const { return expectedText_; }
  double deadline() const { return deadline_; }
  std::int64_t keyCode() const { return keyCode_; }
  bool keyReleased() const { return keyReleased_; }
  Result result() const { return result_; }
  const std::string& lastObservationSummary() const { return lastObservationSummary_; }
  std::string initialSummary() const { return valueShape(expectedText_); }

 private:
  LineBreakProbe(Context context, std::string expectedText, double deadline, std::int64_t keyCode)
      : context_(std::move(context)), expectedText_(std::move(expectedText)), deadline_(deadline), keyCode_(keyCode) {}

  Result finish(Result result);

  Context context_;
  std::string expectedText_;
  double deadline_;
  std::int64_t keyCode_;
  bool keyReleased_ = false;
  Result result_ = Result::waiting;
  std::string lastObservationSummary_ = "Not observed";
};

// The details of the last two Japanese Return attempts, without content.
class LineBreakAttemptHistory {
 public:
  static constexpr std::size_t maximumAttempts = 2;
  static constexpr std::size_t maximumDetails = 16;

  // Appends a detail to the attempt with this id, or starts a new attempt.
  void record(const std::string& id, std::string detail);
  std::string report() const;
  int sequence() const { return sequence_; }

 private:
  struct Attempt {
    std::string id;
    int sequence;
    std::vector<std::string> details;
  };
  std::vector<Attempt> attempts_;
  int sequence_ = 0;
};

namespace LineBreakTargetPolicy {

// Whether a Japanese Return in this app may be verified by a probe: Codex only in its first
// supported version with confirmed, probe-friendly key bindings; Claude in its supported version.
bool allows(Agent agent, std::optional<std::string_view> version,
            const std::optional<CodexKeybindingAssessment>& keybindings, bool liveKeybindingsConfirmed);

}  // namespace LineBreakTargetPolicy

}  // namespace kelvo
