/*
 * Recognises a typed command, decides what its Return key should do, and clears the editor
 * afterwards. Marked-text evidence and the keyboard source are first reduced to a composition
 * state, which then drives the Return decision; the entry disposition settles beforehand whether
 * the key is looked at in such detail. Removal parses the captured text again, checks and writes
 * through the caller's closures, and judges the result by reading back. Only
 * AccessibilityPreparation keeps state between calls, and its request and probe results must be
 * recorded for it to advance.
 */
#include "KelvoCore/Commands/KelvoCommand.h"

#include <algorithm>

#include "KelvoCore/Support/RawValue.h"
#include "KelvoCore/Support/Text.h"

namespace kelvo {

namespace {
// Plain ASCII, so its size of 6 serves both as a byte offset and as a count of user-perceived
// characters; a word with multi-byte characters would break the second use.
constexpr std::string_view commandWord = "/kelvo";
}

// Gives "" for "/kelvo", "fix it" for "/kelvo fix it", and nothing for "/kelvofix". With two
// spaces after the word, the second one stays in the instructions.
std::optional<KelvoCommand> KelvoCommand::parse(std::string_view editorText) {
  // The limit is inclusive and counts bytes: 100,000 pass, 100,001 do not. Testing it first keeps
  // the character work below bounded.
  if (editorText.size() > maximumEditorBytes) return std::nullopt;
  if (!beginsWithCommandWord(editorText)) return std::nullopt;
  const std::string_view rest = editorText.substr(commandWord.size());
  if (rest.empty()) return KelvoCommand(std::string());
  // One whitespace character (a carriage return and line feed pair is one) separates the word
  // from the instructions; everything after it is kept as typed.
  if (!text::isWhitespace(text::decodeAt(rest, 0, nullptr))) return std::nullopt;
  // Cutting a whole user-perceived character rather than one byte removes a carriage return and
  // line feed together, so no stray line feed starts the instructions.
  const std::string separator = text::graphemePrefix(rest, 1);
  return KelvoCommand(std::string(rest.substr(separator.size())));
}

bool KelvoCommand::beginsWithCommandWord(std::string_view text) {
  // Each of the six characters must be its own user-perceived character: a combining mark on the
  // "o" makes a different sixth character.
  return text.starts_with(commandWord) && text::graphemePrefix(text, commandWord.size()) == commandWord;
}

// Marked text wins whatever the keyboard source is, and unavailable evidence stays unknown even
// with a known ASCII source.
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

std::string_view bundleID(Agent source) { return source == Agent::codex ? codexBundleID : claudeBundleID; }

std::optional<Agent> source(std::optional<std::string_view> bundleID) {
  if (!bundleID) return std::nullopt;
  for (const Agent agent : allAgents) {
    // The qualification is needed because the parameter bundleID hides the function of the same
    // name.
    if (KelvoCommandPolicy::bundleID(agent) == *bundleID) return agent;
  }
  return std::nullopt;
}

std::optional<KelvoCommand> command(std::optional<std::string_view> bundleID, bool composerMatches, bool editable,
                                    CompositionState composition, std::optional<KelvoReturnShortcut> shortcut,
                                    bool isRepeat, std::string_view editorText) {
  // Parsing comes last, so the text is examined only when every other condition holds. The
  // shortcut merely has to be present; its kind is not considered here.
  if (!source(bundleID) || !composerMatches || !editable) return std::nullopt;
  if (composition != CompositionState::clear || !shortcut || isRepeat) return std::nullopt;
  return KelvoCommand::parse(editorText);
}

}  // namespace KelvoCommandPolicy

namespace KnownASCIISource {

// The identifier is looked up only in the list for its own type, so a listed keyboard layout
// reported as an input mode does not match.
bool matches(std::optional<std::string_view> id, std::optional<std::string_view> type, bool asciiCapable) {
  if (!asciiCapable || !type || !id) return false;
  const auto listed = [&](const auto& list) { return std::find(list.begin(), list.end(), *id) != list.end(); };
  if (*type == keyboardLayoutType) return listed(keyboardLayouts);
  if (*type == inputModeType) return listed(inputModes);
  return false;
}

}  // namespace KnownASCIISource

// The order of tests matters: another process always needs a request, and readiness outranks the
// timer. After a request at 10.0, the answer is wait at 12.0 and probe from 13.0 on; a failed
// probe turns it into request, a successful one into none.
AccessibilityPreparation::Action AccessibilityPreparation::action(std::int32_t pid, double now) const {
  if (currentPID_ != pid) return Action::request;
  if (readyPID_ == pid) return Action::none;
  if (shouldRequest_) return Action::request;
  if (probeAfter_ && now >= *probeAfter_) return Action::probe;
  return Action::wait;
}

void AccessibilityPreparation::recordRequest(std::int32_t pid, double now) {
  // Must run before currentPID_ is overwritten, since the old value tells a repeated request from
  // the first one for a new process, where the count restarts at 1.
  attemptCount_ = currentPID_ == pid ? attemptCount_ + 1 : 1;
  currentPID_ = pid;
  // A new request withdraws earlier readiness; otherwise action would keep answering none and the
  // new probe would not be asked for.
  readyPID_.reset();
  probeAfter_ = now + probeDelay;
  shouldRequest_ = false;
}

void AccessibilityPreparation::recordProbe(std::int32_t pid, bool readable) {
  // A late result for a process no longer followed must not alter the state of the current one.
  if (currentPID_ != pid) return;
  if (readable) {
    readyPID_ = pid;
  } else {
    readyPID_.reset();
  }
  // An unreadable tree leads straight to a new request, with no further delay before it.
  shouldRequest_ = !readable;
}

// Zero does not mean that a probe is due: it is also returned for a ready process and when a
// request is needed, so callers must ask action as well. After a request at 10.0, 11.5 gives 1.5,
// and times past 13.0 are clamped to 0.
double AccessibilityPreparation::remainingWait(std::int32_t pid, double now) const {
  if (currentPID_ != pid || readyPID_ == pid || shouldRequest_) return 0;
  return std::max(0.0, probeAfter_.value_or(now) - now);
}

CommandEntryDisposition resolveEntryDisposition(bool isCommand, std::optional<KelvoReturnShortcut> shortcut,
                                                ComposerRecognition recognition, bool contextValid) {
  // Tested before the context, so an excluded editor gets its key back even when contextValid is
  // false.
  if (!isCommand || !shortcut || recognition == ComposerRecognition::excluded) {
    return CommandEntryDisposition::forward;
  }
  // What remains is a command with a shortcut; anything short of a verified editor in a valid
  // context swallows the key.
  if (recognition == ComposerRecognition::verified && contextValid) {
    return CommandEntryDisposition::inspect;
  }
  return CommandEntryDisposition::stop;
}

CommandReturnDecision resolveReturnDecision(CompositionState composition, bool knownJapaneseSource, bool safeLineBreak,
                                            bool endCaretWithoutSelection, KelvoReturnShortcut shortcut,
                                            bool allowsCompositionConfirmation) {
  const bool plain = shortcut == KelvoReturnShortcut::plain;
  switch (composition) {
    case CompositionState::clear:
      // A clear composition captures with any shortcut; the remaining arguments matter only in the
      // other two states.
      return CommandReturnDecision::capture;
    case CompositionState::composing:
      return plain && allowsCompositionConfirmation ? CommandReturnDecision::confirmComposition
                                                    : CommandReturnDecision::stop;
    case CompositionState::unknown:
      // All four conditions are required, because the probe is the only way forward from an
      // unknown composition and a single doubt ends in stop.
      return plain && knownJapaneseSource && safeLineBreak && endCaretWithoutSelection
                 ? CommandReturnDecision::probeLineBreak
                 : CommandReturnDecision::stop;
  }
  return CommandReturnDecision::stop;
}

namespace {
// These lists are the candidates for turning raw text back into a value, so a new enumerator has
// to be added here as well as to its rawValue switch.
constexpr std::array<CommandRemovalOutcome, 6> allOutcomes{
    CommandRemovalOutcome::cleared,     CommandRemovalOutcome::focusChanged, CommandRemovalOutcome::textChanged,
    CommandRemovalOutcome::unavailable, CommandRemovalOutcome::writeFailed,  CommandRemovalOutcome::verificationFailed};
constexpr std::array<CommandRemovalReadback, 6> allReadbacks{
    CommandRemovalReadback::notAttempted, CommandRemovalReadback::empty,   CommandRemovalReadback::whitespaceOnly,
    CommandRemovalReadback::unchanged,    CommandRemovalReadback::changed, CommandRemovalReadback::unavailable};
}  // namespace

// Each sentence is also the key for the reverse lookup, so rewording one means text saved with the
// old wording no longer matches.
std::string_view rawValue(CommandRemovalOutcome outcome) {
  switch (outcome) {
    case CommandRemovalOutcome::cleared:
      return "Removed the command from the original editor.";
    case CommandRemovalOutcome::focusChanged:
      return "The editor changed, so the command was not removed. Instructions were passed to "
             "Kelvo.";
    case CommandRemovalOutcome::textChanged:
      return "The input changed, so the command was not removed. Captured instructions were "
             "passed to Kelvo.";
    case CommandRemovalOutcome::unavailable:
      return "Input state could not be verified, so the command was not removed. Instructions "
             "were passed to Kelvo.";
    case CommandRemovalOutcome::writeFailed:
      return "Command removal could not be verified. Instructions were passed to Kelvo. Check "
             "the original editor.";
    case CommandRemovalOutcome::verificationFailed:
      return "Input state after removal could not be verified. Instructions were passed to "
             "Kelvo. Check the original editor.";
  }
  return {};
}

std::optional<CommandRemovalOutcome> commandRemovalOutcomeFromRawValue(std::string_view raw) {
  return fromRaw(allOutcomes, raw);
}

std::string_view rawValue(CommandRemovalReadback readback) {
  switch (readback) {
    case CommandRemovalReadback::notAttempted:
      return "Not attempted";
    case CommandRemovalReadback::empty:
      return "Empty confirmed";
    case CommandRemovalReadback::whitespaceOnly:
      return "Whitespace or line breaks only";
    case CommandRemovalReadback::unchanged:
      return "Same text as captured (content not recorded)";
    case CommandRemovalReadback::changed:
      return "Different text (content not recorded)";
    case CommandRemovalReadback::unavailable:
      return "Unavailable";
  }
  return {};
}

std::optional<CommandRemovalReadback> commandRemovalReadbackFromRawValue(std::string_view raw) {
  return fromRaw(allReadbacks, raw);
}

bool confirmsRemoval(CommandRemovalReadback readback) {
  // Whitespace counts as removed because it cannot parse as a command.
  return readback == CommandRemovalReadback::empty || readback == CommandRemovalReadback::whitespaceOnly;
}

bool canRetryReadOnly(CommandRemovalReadback readback) {
  // Changed text is left out, since the editor then holds something other than the captured
  // command.
  return readback == CommandRemovalReadback::unchanged || readback == CommandRemovalReadback::unavailable;
}

CommandRemovalReadback classifyReadback(std::optional<std::string_view> value, std::string_view expectedText) {
  if (!value) return CommandRemovalReadback::unavailable;
  // Must precede the loop, which would leave its flag true for an empty value and report
  // whitespaceOnly.
  if (value->empty()) return CommandRemovalReadback::empty;
  bool whitespaceOnly = true;
  for (std::size_t i = 0; i < value->size() && whitespaceOnly;) {
    std::size_t length = 0;
    whitespaceOnly = text::isWhitespace(text::decodeAt(*value, i, &length));
    i += length;
  }
  if (whitespaceOnly) return CommandRemovalReadback::whitespaceOnly;
  // Canonical equivalence lets an editor return "é" as one code point or as "e" plus an accent and
  // still count as unchanged.
  if (text::canonicallyEquivalent(*value, expectedText)) return CommandRemovalReadback::unchanged;
  return CommandRemovalReadback::changed;
}

namespace CommandRemoval {

CommandRemovalOutcome perform(std::string_view expectedText, const std::function<bool()>& isSameFocusedEditor,
                              const std::function<std::optional<std::string>()>& readText,
                              const std::function<bool()>& writeEmpty,
                              const std::function<void(CommandRemovalReadback)>& observeReadback) {
  // Text that is not a command is refused before any closure runs. On this and the other early
  // returns observeReadback is not called, so the caller sees no read-back.
  if (!KelvoCommand::parse(expectedText)) return CommandRemovalOutcome::unavailable;
  if (!isSameFocusedEditor()) return CommandRemovalOutcome::focusChanged;
  const auto current = readText();
  if (!current) return CommandRemovalOutcome::unavailable;
  // Anything typed after the capture is never erased.
  if (!text::canonicallyEquivalent(*current, expectedText)) return CommandRemovalOutcome::textChanged;
  // Focus can move while the text is being read, so it is checked again as the last step before
  // the write; otherwise another editor could be emptied.
  if (!isSameFocusedEditor()) return CommandRemovalOutcome::focusChanged;

  const bool written = writeEmpty();
  // The read-back happens even when the write reports failure, because the editor's content
  // decides the outcome, not the returned flag.
  const auto after = readText();
  const auto readback = classifyReadback(after ? std::optional<std::string_view>(*after) : std::nullopt, expectedText);
  observeReadback(readback);
  // With a write that returned false, a read-back of "\n" still gives cleared, while the old text
  // gives writeFailed. The old text after a write that returned true gives verificationFailed.
  switch (readback) {
    case CommandRemovalReadback::empty:
    case CommandRemovalReadback::whitespaceOnly:
      return CommandRemovalOutcome::cleared;
    case CommandRemovalReadback::unchanged:
    case CommandRemovalReadback::changed:
      return written ? CommandRemovalOutcome::verificationFailed : CommandRemovalOutcome::writeFailed;
    // Without a readable result the written flag is ignored and the outcome is verificationFailed.
    // classifyReadback does not produce notAttempted; it is listed to complete the switch.
    case CommandRemovalReadback::unavailable:
    case CommandRemovalReadback::notAttempted:
      break;
  }
  return CommandRemovalOutcome::verificationFailed;
}

}  // namespace CommandRemoval

}  // namespace kelvo
