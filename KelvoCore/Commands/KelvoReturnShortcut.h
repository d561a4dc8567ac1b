#pragma once
// The Return keys that may carry a "/kelvo" command: the modifier set of a key press, the two
// accepted shortcuts, and the small state machines that swallow the captured key's repeats and
// release and the Command key's release after a ⌘Return capture.

#include <cstdint>
#include <initializer_list>
#include <optional>
#include <set>
#include <string>
#include <string_view>

namespace kelvo {

// An option set of the modifiers held during a Return press.
class ReturnModifiers {
 public:
  static const ReturnModifiers command;
  static const ReturnModifiers shift;
  static const ReturnModifiers control;
  static const ReturnModifiers option;
  static const ReturnModifiers function;

  constexpr ReturnModifiers() = default;
  constexpr explicit ReturnModifiers(std::int64_t rawValue) : rawValue_(rawValue) {}
  // The union of the members, as an array literal of an option set.
  constexpr ReturnModifiers(std::initializer_list<ReturnModifiers> members) {
    for (const auto member : members) rawValue_ |= member.rawValue_;
  }

  constexpr std::int64_t rawValue() const { return rawValue_; }
  constexpr bool isEmpty() const { return rawValue_ == 0; }
  constexpr bool contains(ReturnModifiers member) const { return (rawValue_ & member.rawValue_) == member.rawValue_; }

  constexpr ReturnModifiers unionWith(ReturnModifiers other) const {
    return ReturnModifiers(rawValue_ | other.rawValue_);
  }
  constexpr ReturnModifiers intersection(ReturnModifiers other) const {
    return ReturnModifiers(rawValue_ & other.rawValue_);
  }
  constexpr ReturnModifiers symmetricDifference(ReturnModifiers other) const {
    return ReturnModifiers(rawValue_ ^ other.rawValue_);
  }
  constexpr ReturnModifiers subtracting(ReturnModifiers other) const {
    return ReturnModifiers(rawValue_ & ~other.rawValue_);
  }
  constexpr bool isSubset(ReturnModifiers of) const { return (rawValue_ & ~of.rawValue_) == 0; }
  constexpr bool isSuperset(ReturnModifiers of) const { return of.isSubset(*this); }
  constexpr bool isDisjoint(ReturnModifiers with) const { return (rawValue_ & with.rawValue_) == 0; }

  // Adds the member; answers whether it was not already contained.
  constexpr bool insert(ReturnModifiers member) {
    const bool inserted = !contains(member);
    rawValue_ |= member.rawValue_;
    return inserted;
  }
  // Removes the member; answers the part of it that was contained, absent when none was.
  constexpr std::optional<ReturnModifiers> remove(ReturnModifiers member) {
    const auto removed = intersection(member);
    rawValue_ &= ~member.rawValue_;
    if (removed.isEmpty()) return std::nullopt;
    return removed;
  }
  // Inserts the member; answers the part of it that was already contained, absent when none was.
  constexpr std::optional<ReturnModifiers> update(ReturnModifiers member) {
    const auto previous = intersection(member);
    rawValue_ |= member.rawValue_;
    if (previous.isEmpty()) return std::nullopt;
    return previous;
  }

  constexpr ReturnModifiers operator|(ReturnModifiers other) const { return unionWith(other); }
  constexpr ReturnModifiers operator&(ReturnModifiers other) const { return intersection(other); }
  constexpr ReturnModifiers operator^(ReturnModifiers other) const { return symmetricDifference(other); }
  constexpr ReturnModifiers operator-(ReturnModifiers other) const { return subtracting(other); }
  constexpr bool operator==(const ReturnModifiers&) const = default;

 private:
  std::int64_t rawValue_ = 0;
};

inline constexpr ReturnModifiers ReturnModifiers::command{std::int64_t{1}};
inline constexpr ReturnModifiers ReturnModifiers::shift{std::int64_t{2}};
inline constexpr ReturnModifiers ReturnModifiers::control{std::int64_t{4}};
inline constexpr ReturnModifiers ReturnModifiers::option{std::int64_t{8}};
inline constexpr ReturnModifiers ReturnModifiers::function{std::int64_t{16}};

enum class KelvoReturnShortcut { plain, command };

// "Return" and "⌘Return": the stored names, never shown.
std::string_view rawValue(KelvoReturnShortcut shortcut);
// What the user reads for the shortcut on this desktop: "Return" and "Ctrl+Return". The menus'
// send command and every sentence that names the shortcut use it.
std::string shortcutText(KelvoReturnShortcut shortcut);
// The held modifiers as this desktop names keys, each followed by "+", in the order Command,
// Shift, Control, Option, Function: Command is "Ctrl" here (the key that takes its part in
// shortcuts), Control "Meta", Option "Alt". Empty for none.
std::string modifierKeysText(ReturnModifiers modifiers);
std::optional<KelvoReturnShortcut> returnShortcutFromRawValue(std::string_view raw);
// `plain` for no modifier, `command` for Command alone, absent for any other set.
std::optional<KelvoReturnShortcut> returnShortcut(ReturnModifiers modifiers);

// The key codes whose repeats and release are swallowed because their press was captured.
class SuppressedKeySequence {
 public:
  void begin(std::int64_t keyCode);
  // Whether the event of a suppressed key is swallowed; a release or a fresh press ends the
  // suppression of that key.
  bool consumes(std::int64_t keyCode, bool isKeyDown, bool isRepeat);

 private:
  std::set<std::int64_t> keys_;
};

// One chance to swallow the Command key's release after a ⌘Return capture.
class CommandReleaseAllowance {
 public:
  void arm(std::optional<KelvoReturnShortcut> shortcut);
  void cancel();
  // True only for the release of a Command key (54 or 55) with no modifier left held; any event
  // offered spends the allowance.
  bool consume(std::int64_t keyCode, ReturnModifiers modifiers);

 private:
  bool expected_ = false;
};

}  // namespace kelvo
