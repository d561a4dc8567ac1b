/*
 * Decides whether a held Return really put one line feed into an editor, by comparing later reads
 * with the text and context captured at the press. start fixes the expected text and deadline,
 * handleReturn tracks the key, and observe judges each read. The release only sets a flag, so
 * success needs a further observe call after it. The first final result from observe is kept and
 * returned by later observations. Separate code keeps a short log of attempts and limits which
 * agents and versions qualify.
 */
#include "KelvoCore/Commands/LineBreakProbe.h"

#include "KelvoCore/Commands/GoogleIMEWindowPolicy.h"
#include "KelvoCore/Commands/KelvoCommand.h"
#include "KelvoCore/Support/Text.h"

#include <cmath>

namespace kelvo {

namespace JapaneseLineBreakSource {

bool matches(std::optional<std::string_view> id, std::optional<std::string_view> mode,
             std::optional<std::string_view> type) {
  return id == sourceID && mode == inputMode && type == sourceType;
}

}  // namespace JapaneseLineBreakSource

std::optional<LineBreakProbe> LineBreakProbe::start(std::string_view text, std::int64_t selectionLocation,
                                                    std::int64_t selectionLength, Context context, std::int64_t keyCode,
                                                    double now) {
  if (!KelvoCommand::parse(text)) return std::nullopt;
  // Both sides count UTF-16 units, not bytes, so a character outside the basic plane moves the
  // expected caret position by two.
  if (selectionLocation != static_cast<std::int64_t>(text::utf16Length(text)) || selectionLength != 0) {
    return std::nullopt;
  }
  // A NaN time would produce a deadline that no comparison could ever reach, leaving the probe
  // waiting.
  if ((keyCode != 36 && keyCode != 76) || !std::isfinite(now)) return std::nullopt;
  // The text is copied because the view may not outlive this call. A start at 10.0 gives a
  // deadline of 10.25.
  return LineBreakProbe(std::move(context), std::string(text), now + lifetime, keyCode);
}

// Counts line feeds from the end without including any of the text in the result. "a\n\n" gives
// length 3 and count 2, "a\r\n" gives 3 and 0, and "a\r\n\n" gives 4 and 1.
std::string LineBreakProbe::valueShape(std::string_view text) {
  std::size_t trailing = 0;
  std::string_view rest = text;
  // A carriage return and line feed pair is one character and ends the count.
  while (rest.ends_with('\n') && !rest.ends_with("\r\n")) {
    ++trailing;
    rest.remove_suffix(1);
  }
  return "UTF-16 characters=" + std::to_string(text::utf16Length(text)) +
         ", trailing LF count=" + std::to_string(trailing);
}

// Reports how to treat the event without looking at result_, so the release is still answered with
// releaseWithShift after the probe has ended. Events of another key leave the state untouched.
LineBreakProbe::ReturnHandling LineBreakProbe::handleReturn(std::int64_t keyCode, bool isKeyDown, bool isRepeat) {
  if (keyCode != keyCode_ || keyReleased_) return ReturnHandling::unrelated;
  if (!isKeyDown) {
    // observe reads this flag before it accepts an inserted line feed. It also makes later events
    // of this key unrelated.
    keyReleased_ = true;
    return ReturnHandling::releaseWithShift;
  }
  if (isRepeat) return ReturnHandling::suppressRepeat;
  // A second non-repeat press before the release means the watched press can no longer be told
  // apart, so the probe ends.
  result_ = Result::cancelled;
  return ReturnHandling::unrelated;
}

// Stores final results only. Returning waiting leaves result_ as it was, so observation can
// continue.
LineBreakProbe::Result LineBreakProbe::finish(Result result) {
  if (result != Result::waiting) result_ = result;
  return result;
}

LineBreakProbe::Result LineBreakProbe::observe(const std::optional<std::string>& text,
                                               std::optional<std::int64_t> selectionLocation,
                                               std::optional<std::int64_t> selectionLength, const Context& context,
                                               double now) {
  if (result_ != Result::waiting) return result_;
  if (context.processID != context_.processID || context.editorID != context_.editorID ||
      context.inputSourceID != context_.inputSourceID) {
    return finish(Result::cancelled);
  }
  // The finite check has to precede the deadline comparison, because NaN >= deadline_ is false and
  // would let the probe run on.
  if (context.inputGeneration != context_.inputGeneration || !std::isfinite(now)) {
    return finish(Result::cancelled);
  }
  // The deadline is inclusive and is tested before the text, so a line feed first seen exactly at
  // the deadline counts as expired.
  if (now >= deadline_) return finish(Result::expiredWithoutEvidence);
  if (!text || !selectionLocation || !selectionLength) {
    lastObservationSummary_ = "Content or selection: Unavailable";
    return finish(Result::cancelled);
  }

  const bool same = *text == expectedText_;
  // Sizes are in bytes, and a line feed is one byte. An inserted carriage return and line feed
  // pair adds two, so it falls under different content.
  const bool oneMore =
      !same && text->size() == expectedText_.size() + 1 && text->starts_with(expectedText_) && text->back() == '\n';
  const char* difference = same      ? "Matches original content"
                           : oneMore ? "Matches original content plus one LF"
                                     : "Different content";
  // Written before the selection and content verdicts, so a read that cancels the probe still
  // leaves its description. Only lengths, counts and positions go in, never the text.
  lastObservationSummary_ = "At start: " + valueShape(expectedText_) + " / At observation: " + valueShape(*text) +
                            ", selection location=" + std::to_string(*selectionLocation) +
                            ", selection length=" + std::to_string(*selectionLength) +
                            ", content difference=" + difference;

  if (*selectionLength != 0) return finish(Result::cancelled);
  const auto expectedEnd = static_cast<std::int64_t>(text::utf16Length(expectedText_));
  if (same) {
    // Unchanged text means the editor may not have reacted yet, but a caret that has left the end
    // cancels the probe.
    return finish(*selectionLocation == expectedEnd ? Result::waiting : Result::cancelled);
  }
  if (oneMore) {
    // The caret may still be at the old end or already past the new line feed. For an expected
    // text of 6 units, 6 and 7 are accepted.
    if (*selectionLocation != expectedEnd && *selectionLocation != expectedEnd + 1) {
      return finish(Result::cancelled);
    }
    // While the key is down, a repeat could still add another line feed, so the match stays
    // provisional until the release.
    return finish(keyReleased_ ? Result::insertedSingleLineBreak : Result::waiting);
  }
  return finish(Result::cancelled);
}

void LineBreakAttemptHistory::record(const std::string& id, std::string detail) {
  for (auto& attempt : attempts_) {
    if (attempt.id != id) continue;
    // With 16 details held, the next one pushes out the second entry, so the attempt keeps its
    // opening detail and its 15 latest.
    if (attempt.details.size() >= maximumDetails) {
      attempt.details.erase(attempt.details.begin() + 1);  // the first detail stays
    }
    attempt.details.push_back(std::move(detail));
    return;
  }
  // The number keeps rising when old attempts are dropped, so after five attempts the report shows
  // 4 and 5. An id that was dropped and comes back starts a new attempt with a new number.
  ++sequence_;
  attempts_.push_back({id, sequence_, {std::move(detail)}});
  if (attempts_.size() > maximumAttempts) attempts_.erase(attempts_.begin());
}

std::string LineBreakAttemptHistory::report() const {
  if (attempts_.empty()) return {};
  std::string out = "Last two Japanese Return attempts (no content):\n";
  for (std::size_t i = 0; i < attempts_.size(); ++i) {
    if (i > 0) out += '\n';
    out += "Attempt " + std::to_string(attempts_[i].sequence) + ":\n";
    for (std::size_t k = 0; k < attempts_[i].details.size(); ++k) {
      if (k > 0) out += '\n';
      out += attempts_[i].details[k];
    }
  }
  return out;
}

namespace LineBreakTargetPolicy {

bool allows(Agent agent, std::optional<std::string_view> version,
            const std::optional<CodexKeybindingAssessment>& keybindings, bool liveKeybindingsConfirmed) {
  switch (agent) {
    case Agent::codex:
      // The keybindings presence test must stay ahead of the member call, which would otherwise
      // dereference an empty optional. An absent version does not match.
      return liveKeybindingsConfirmed && version == GoogleIMEWindowPolicy::supportedCodexVersion && keybindings &&
             keybindings->allowsLineBreakProbe();
    case Agent::claude:
      return version == GoogleIMEWindowPolicy::supportedClaudeVersion;
  }
  return false;
}

}  // namespace LineBreakTargetPolicy

}  // namespace kelvo
