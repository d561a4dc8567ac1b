/*
 * Judges from the keybindings bytes whether one usable chord copies the conversation link, and
 * extracts the thread id from such a link. assess() first settles the cases that need no parsing,
 * then validates every entry while sorting strokes into copy bindings and all others. Only after
 * the last entry does it choose the candidate chord and compare it with the other strokes. A
 * malformed entry therefore outweighs a disabled or conflicting binding, wherever it stands in the
 * list.
 */
#include "KelvoCore/Commands/CodexCopyShortcutPolicy.h"

#include <algorithm>
#include <vector>

#include "KelvoCore/Commands/CodexKeybindingPolicy.h"
#include "KelvoCore/Support/Digest.h"
#include "KelvoCore/Support/Text.h"

namespace kelvo {

std::string_view CodexCopyShortcutAssessment::statusDescription() const {
  switch (disposition) {
    case CodexCopyShortcutDisposition::unconfirmed:
      return "Codex keybindings location is unconfirmed. The current conversation URL cannot be "
             "captured.";
    case CodexCopyShortcutDisposition::standard:
      return "The standard conversation URL copy shortcut is available in the confirmed "
             "settings.";
    case CodexCopyShortcutDisposition::custom:
      return "A supported custom shortcut can copy the conversation URL in the confirmed "
             "settings.";
    case CodexCopyShortcutDisposition::disabled:
      return "The Codex conversation URL copy shortcut is disabled.";
    case CodexCopyShortcutDisposition::conflicting:
      return "The conversation URL copy shortcut conflicts with another action. It will not be "
             "used.";
    case CodexCopyShortcutDisposition::ambiguous:
      return "Multiple shortcuts are assigned to conversation URL copying. A unique shortcut "
             "cannot be selected.";
    case CodexCopyShortcutDisposition::unsupportedShortcut:
      return "This conversation URL copy shortcut is unsupported. Command+Option+L with optional "
             "Shift/Control is supported.";
    case CodexCopyShortcutDisposition::invalidJSON:
      return "The Codex keybindings format could not be read. The URL copy action will not run.";
    case CodexCopyShortcutDisposition::unknownSyntax:
      return "Unsupported keybindings prevent safe conversation URL copying.";
    case CodexCopyShortcutDisposition::oversized:
      return "Codex keybindings exceed the read limit.";
    case CodexCopyShortcutDisposition::unreadable:
      return "The confirmed Codex keybindings could not be read.";
  }
  return {};
}

namespace CodexCopyShortcutPolicy {

// Matches whole version strings from the list; a version lying between two listed ones is not
// supported.
bool isSupportedAppVersion(std::string_view shortVersion) {
  return std::find(supportedAppVersions.begin(), supportedAppVersions.end(), shortVersion) !=
         supportedAppVersions.end();
}

CodexCopyShortcutAssessment assess(const std::optional<std::string>& data, bool pathConfirmed, bool readFailed) {
  using D = CodexCopyShortcutDisposition;
  // Builds the outcomes that carry no shortcut, which keeps the shortcut present only for standard
  // and custom.
  const auto verdict = [](D disposition) { return CodexCopyShortcutAssessment{disposition, std::nullopt}; };
  const CodexCopyShortcutAssessment standard{D::standard, standardShortcut};
  if (!pathConfirmed) return verdict(D::unconfirmed);
  if (readFailed) return verdict(D::unreadable);
  // An absent file, like a blank one below, means no overrides, so the default chord applies.
  if (!data) return standard;
  // Exactly 65,536 bytes are still accepted. The size check precedes the UTF-8 check and parsing,
  // so neither runs on a larger file.
  if (data->size() > maximumBytes) return verdict(D::oversized);
  if (!text::isValidUTF8(*data)) return verdict(D::invalidJSON);
  if (text::trimmed(*data).empty()) return standard;
  const auto entries = keybindings::parseEntries(*data);
  if (!entries) return verdict(D::invalidJSON);

  std::vector<keybindings::Stroke> copyBindings;
  std::vector<keybindings::Stroke> otherStrokes;
  bool disabled = false;
  for (const auto& entry : *entries) {
    const auto command = entry.find("command");
    // The type test must precede get_ref, which throws on a value of another type. An empty
    // command is rejected here, while the Return policy accepts one.
    if (command == entry.end() || !command->is_string() || command->get_ref<const std::string&>().empty()) {
      return verdict(D::invalidJSON);
    }
    const auto key = entry.find("key");
    if (key == entry.end() || !(key->is_string() || key->is_null())) {
      return verdict(D::invalidJSON);
    }
    // Unlike the Return policy, an unfamiliar member ends the assessment at once, even on an entry
    // for another command or with a null key.
    for (const auto& member : entry.items()) {
      if (member.key() != "command" && member.key() != "key" && member.key() != "version") {
        return verdict(D::unknownSyntax);
      }
    }
    const auto version = entry.find("version");
    if (version != entry.end() && !keybindings::isVersionOne(*version)) {
      return verdict(D::unknownSyntax);
    }
    const bool isCopy = command->get_ref<const std::string&>() == commandName;
    if (key->is_null()) {
      // Only noted, because a later entry may still be invalid. One null key for the copy command
      // outweighs any other binding of it.
      if (isCopy) disabled = true;
      continue;
    }
    const auto written = keybindings::splitStrokes(key->get_ref<const std::string&>());
    if (written.empty()) return verdict(D::unknownSyntax);
    std::vector<keybindings::Stroke> strokes;
    for (const auto piece : written) {
      auto stroke = keybindings::parseStroke(piece);
      if (!stroke) return verdict(D::unknownSyntax);
      strokes.push_back(std::move(*stroke));
    }
    if (isCopy) {
      // The shortcut is posted as one chord, so a sequence such as "cmd+k cmd+l" cannot be
      // represented.
      if (strokes.size() > 1) return verdict(D::unsupportedShortcut);
      copyBindings.push_back(std::move(strokes.front()));
    } else {
      // Every stroke of another command's sequence is kept, so "cmd+k cmd+alt+l" conflicts with
      // the default chord through its second stroke.
      std::move(strokes.begin(), strokes.end(), std::back_inserter(otherStrokes));
    }
  }

  if (disabled) return verdict(D::disabled);
  // Counts entries, not distinct chords: the same chord written twice is also ambiguous.
  if (copyBindings.size() > 1) return verdict(D::ambiguous);
  // Without a copy entry the built-in chord is the candidate, and it goes through the same
  // conflict check as a written one.
  const keybindings::Stroke candidate =
      copyBindings.empty() ? keybindings::Stroke{"l", {"command", "option"}} : copyBindings.front();
  const auto has = [&](const char* modifier) { return candidate.modifiers.contains(modifier); };
  if (candidate.key != "l" || !has("command") || !has("option")) {
    return verdict(D::unsupportedShortcut);
  }
  // Both sides use canonical names, so "cmd+alt+l" and "Option+Command+L" are the same stroke. The
  // whole modifier set has to agree; an extra Shift makes a different chord.
  if (std::find(otherStrokes.begin(), otherStrokes.end(), candidate) != otherStrokes.end()) {
    return verdict(D::conflicting);
  }
  // Key code, Command and Option come from the standard chord, as the check above requires them.
  // "cmd+alt+shift+l" thus gives key code 37 with Command, Option and Shift.
  CodexCopyShortcut shortcut = standardShortcut;
  shortcut.control = has("control");
  shortcut.shift = has("shift");
  // The default chord written out in the file is reported as custom, with the same shortcut.
  return {copyBindings.empty() ? D::standard : D::custom, shortcut};
}

}  // namespace CodexCopyShortcutPolicy

namespace CodexDeepLink {

// The prefix is matched case-sensitively, and everything after it must be the UUID, so a link with
// a query or a trailing slash gives nothing. Lower-casing lets ids that differ only in case
// compare equal.
std::optional<std::string> threadID(std::string_view link) {
  if (!link.starts_with(threadPrefix)) return std::nullopt;
  const std::string_view id = link.substr(threadPrefix.size());
  if (!digest::isUUID(id)) return std::nullopt;
  return text::asciiLowercased(id);
}

}  // namespace CodexDeepLink

}  // namespace kelvo
