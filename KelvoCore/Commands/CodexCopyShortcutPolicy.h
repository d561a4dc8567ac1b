#pragma once
// Which chord copies the current Codex conversation's link, judged from Codex's
// "keybindings.json" (the action "copyDeeplink"), and the thread id in a copied link.

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace kelvo {

// One key chord to post to Codex.
struct CodexCopyShortcut {
  std::uint16_t keyCode = 0;  // virtual key code
  bool command = false;
  bool control = false;
  bool option = false;
  bool shift = false;
  bool operator==(const CodexCopyShortcut&) const = default;
};

enum class CodexCopyShortcutDisposition {
  unconfirmed,
  standard,
  custom,
  disabled,
  conflicting,
  ambiguous,
  unsupportedShortcut,
  invalidJSON,
  unknownSyntax,
  oversized,
  unreadable,
};

struct CodexCopyShortcutAssessment {
  CodexCopyShortcutDisposition disposition = CodexCopyShortcutDisposition::unconfirmed;
  std::optional<CodexCopyShortcut> shortcut;  // present exactly for `standard` and `custom`

  std::string_view statusDescription() const;
  bool operator==(const CodexCopyShortcutAssessment&) const = default;
};

namespace CodexCopyShortcutPolicy {

inline constexpr std::string_view commandName = "copyDeeplink";
inline constexpr std::size_t maximumBytes = 65'536;
inline constexpr std::string_view supportedAppVersion = "26.1016.62342";
inline constexpr std::array<std::string_view, 2> supportedAppVersions{"26.1016.62342", "26.1021.31345"};

// Command+Option+L (key code 37).
inline constexpr CodexCopyShortcut standardShortcut{37, true, false, true, false};

bool isSupportedAppVersion(std::string_view shortVersion);

// Arguments as for the keybindings policy: the file's bytes (absent when the confirmed file does
// not exist), whether a location is confirmed, whether the read failed.
CodexCopyShortcutAssessment assess(const std::optional<std::string>& data, bool pathConfirmed, bool readFailed);

}  // namespace CodexCopyShortcutPolicy

namespace CodexDeepLink {

// The prefix of a Codex thread link.
inline constexpr std::string_view threadPrefix = "codex://threads/";

// The lower-cased thread id of a link that is exactly the prefix and a hyphenated 36-character
// UUID; absent for anything else.
std::optional<std::string> threadID(std::string_view link);

}  // namespace CodexDeepLink

}  // namespace kelvo
