#pragma once
// Judges the bytes of Codex's "keybindings.json": does the file leave Codex's Return keys as Kelvo
// expects them while Japanese text is composed? Two facts matter: whether the send action
// ("composer.submit") was rebound, and whether Shift+Return was given to any action.
// The key-sequence grammar of that file is shared with the copy-link shortcut policy.

#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "KelvoCore/Support/Json.h"

namespace kelvo {

enum class CodexKeybindingDisposition {
  unconfirmed,
  standard,
  customNonConflicting,
  conflicting,
  invalidJSON,
  unknownSyntax,
  oversized,
  unreadable,
};

struct CodexKeybindingAssessment {
  CodexKeybindingDisposition disposition = CodexKeybindingDisposition::unconfirmed;
  bool hasCustomSubmit = false;  // an entry for "composer.submit" was seen

  bool allowsLineBreakProbe() const;
  std::string_view statusDescription() const;
  bool operator==(const CodexKeybindingAssessment&) const = default;
};

namespace CodexKeybindingPolicy {

inline constexpr std::size_t maximumBytes = 65'536;

// `data` is absent when the confirmed file does not exist; `readFailed` when the read gave no
// answer (busy, late or refused).
CodexKeybindingAssessment assess(const std::optional<std::string>& data, bool pathConfirmed, bool readFailed);

}  // namespace CodexKeybindingPolicy

// The grammar of Codex's key sequences, used by both keybinding policies.
namespace keybindings {

// One key chord: a canonical lower-case key and canonical modifiers drawn from "command",
// "control", "option" and "shift".
struct Stroke {
  std::string key;
  std::set<std::string> modifiers;
  bool operator==(const Stroke&) const = default;
};

// A stroke such as "Shift+Return", "cmd+alt+l", "+" or "cmd++"; absent when it is not valid.
std::optional<Stroke> parseStroke(std::string_view stroke);
// The strokes of a key sequence: split at any Unicode whitespace, empty pieces dropped.
std::vector<std::string_view> splitStrokes(std::string_view keySequence);

// The file's text parsed as a JSON array of objects; absent when it is not JSON or not of that
// shape.
std::optional<json::Json> parseEntries(std::string_view text);
// "version" must be the JSON number 1 (1 or 1.0); booleans and strings are not numbers.
bool isVersionOne(const json::Json& value);

}  // namespace keybindings

}  // namespace kelvo
