/*
 * Maps Return presses to shortcut names and back, and decides which later key events belong to a
 * press already captured. returnShortcut classifies the held modifiers. Its result can then arm
 * the Command release allowance, while begin marks the captured key so that consumes can absorb
 * its later events. Both state holders work only if they are set at capture, before the follow-up
 * events arrive.
 */
#include "KelvoCore/Commands/KelvoReturnShortcut.h"

namespace kelvo {

std::string_view rawValue(KelvoReturnShortcut shortcut) {
  return shortcut == KelvoReturnShortcut::plain ? "Return" : "\u2318Return";
}

std::string shortcutText(KelvoReturnShortcut shortcut) {
  return shortcut == KelvoReturnShortcut::plain ? "Return" : modifierKeysText(ReturnModifiers::command) + "Return";
}

std::string modifierKeysText(ReturnModifiers modifiers) {
  std::string text;
  if (modifiers.contains(ReturnModifiers::command)) text += "Ctrl+";
  if (modifiers.contains(ReturnModifiers::shift)) text += "Shift+";
  if (modifiers.contains(ReturnModifiers::control)) text += "Meta+";
  if (modifiers.contains(ReturnModifiers::option)) text += "Alt+";
  if (modifiers.contains(ReturnModifiers::function)) text += "Fn+";
  return text;
}

std::optional<KelvoReturnShortcut> returnShortcutFromRawValue(std::string_view raw) {
  if (raw == "Return") return KelvoReturnShortcut::plain;
  if (raw == "\u2318Return") return KelvoReturnShortcut::command;
  return std::nullopt;
}

std::optional<KelvoReturnShortcut> returnShortcut(ReturnModifiers modifiers) {
  if (modifiers.isEmpty()) return KelvoReturnShortcut::plain;
  if (modifiers == ReturnModifiers::command) return KelvoReturnShortcut::command;
  return std::nullopt;
}

void SuppressedKeySequence::begin(std::int64_t keyCode) { keys_.insert(keyCode); }

// A repeat leaves the key in the set, while a release or fresh press removes it. After begin(36),
// a repeat gives true, the release gives true, and a second release gives false.
bool SuppressedKeySequence::consumes(std::int64_t keyCode, bool isKeyDown, bool isRepeat) {
  if (!keys_.contains(keyCode)) return false;
  if (isKeyDown && isRepeat) return true;
  keys_.erase(keyCode);
  return !isKeyDown;
}

void CommandReleaseAllowance::arm(std::optional<KelvoReturnShortcut> shortcut) {
  expected_ = shortcut == KelvoReturnShortcut::command;
}

void CommandReleaseAllowance::cancel() { expected_ = false; }

bool CommandReleaseAllowance::consume(std::int64_t keyCode, ReturnModifiers modifiers) {
  const bool consumed = expected_ && (keyCode == 54 || keyCode == 55) && modifiers.isEmpty();
  // Cleared after the result is computed, so a non-matching event also uses up the chance.
  expected_ = false;
  return consumed;
}

}  // namespace kelvo
