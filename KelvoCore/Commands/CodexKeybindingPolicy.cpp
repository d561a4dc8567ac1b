/*
 * Parses Codex keybindings into canonical strokes and judges whether Shift+Return is free for the
 * line-break probe. A key text is split at whitespace into strokes, and each stroke at "+" into
 * modifiers and a key, with aliases resolved so that different spellings compare equal. The
 * copy-shortcut policy uses the same helpers. The assessment here collects flags over all entries
 * and ranks them at the end, while structural errors return at once.
 */
#include "KelvoCore/Commands/CodexKeybindingPolicy.h"

#include <algorithm>
#include <array>
#include <utility>

#include "KelvoCore/Support/Text.h"
#include "KelvoCore/Support/ToolJson.h"

namespace kelvo {

namespace keybindings {
namespace {

// Spellings are in lower case because parseStroke() lowers its input before looking them up.
constexpr std::array<std::pair<std::string_view, std::string_view>, 10> modifierAliases{{
    {"cmdorctrl", "command"},
    {"commandorcontrol", "command"},
    {"command", "command"},
    {"cmd", "command"},
    {"super", "command"},
    {"ctrl", "control"},
    {"control", "control"},
    {"alt", "option"},
    {"option", "option"},
    {"shift", "shift"},
}};

// Each canonical name on the right must also be in namedKeys, or the alias would resolve to a key
// that isValidKey() rejects.
constexpr std::array<std::pair<std::string_view, std::string_view>, 8> keyAliases{{
    {"return", "enter"},
    {"esc", "escape"},
    {"del", "delete"},
    {"spacebar", "space"},
    {"arrowup", "up"},
    {"arrowdown", "down"},
    {"arrowleft", "left"},
    {"arrowright", "right"},
}};

constexpr std::array<std::string_view, 18> namedKeys{
    "enter",  "escape",   "tab", "space", "backspace", "delete", "insert", "home",      "end",
    "pageup", "pagedown", "up",  "down",  "left",      "right",  "plus",   "mouseback", "mouseforward",
};

// The returned view points into the table, which lives as long as the program.
template <std::size_t N>
std::optional<std::string_view> lookUp(const std::array<std::pair<std::string_view, std::string_view>, N>& table,
                                       std::string_view written) {
  for (const auto& [alias, canonical] : table) {
    if (alias == written) return canonical;
  }
  return std::nullopt;
}

// "f" and a decimal number from 1 to 24; leading zeros are allowed.
bool isFunctionKey(std::string_view key) {
  if (key.size() < 2 || key.front() != 'f') return false;
  std::string_view digits = key.substr(1);
  if (!std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; })) {
    return false;
  }
  while (digits.size() > 1 && digits.front() == '0') digits.remove_prefix(1);
  // With leading zeros gone, more than two digits is over 24 anyway, and stopping here keeps the
  // sum below from overflowing. "f024" becomes 24 and passes; "f0" and "f25" fail the range.
  if (digits.size() > 2) return false;
  int value = 0;
  for (const char c : digits) value = value * 10 + (c - '0');
  return value >= 1 && value <= 24;
}

bool isValidKey(std::string_view key) {
  // Printable ASCII without the space, which has to be written by name.
  if (key.size() == 1 && key.front() >= '!' && key.front() <= '~') return true;
  if (std::find(namedKeys.begin(), namedKeys.end(), key) != namedKeys.end()) return true;
  return isFunctionKey(key);
}

}  // namespace

// Turns one written stroke into its canonical form, or nothing if a part is unknown.
// "Ctrl+Shift+Return" becomes the key "enter" with the modifiers "control" and "shift".
std::optional<Stroke> parseStroke(std::string_view stroke) {
  const std::string lowered = text::lowercased(stroke);
  std::vector<std::string> parts;
  if (lowered == "+") {
    parts.emplace_back("plus");
  } else {
    std::size_t start = 0;
    while (true) {
      const std::size_t plus = lowered.find('+', start);
      parts.emplace_back(lowered.substr(start, plus == std::string::npos ? plus : plus - start));
      if (plus == std::string::npos) break;
      start = plus + 1;
    }
    // A trailing "++" means the plus key itself. "cmd++" splits into "cmd" and two empty parts;
    // the empty ones are replaced by "plus". A bare "++" still fails, since an empty part is left
    // as a modifier.
    if (lowered.ends_with("++")) {
      parts.resize(parts.size() - 2);
      parts.emplace_back("plus");
    }
  }

  Stroke result;
  result.key = parts.back();
  // Catches an empty stroke and one that ends in a single "+", such as "cmd+".
  if (result.key.empty()) return std::nullopt;
  for (std::size_t i = 0; i + 1 < parts.size(); ++i) {
    const auto canonical = lookUp(modifierAliases, parts[i]);
    if (!canonical) return std::nullopt;
    // Rejects a modifier given twice, also under two spellings, as in "ctrl+control+a".
    if (!result.modifiers.emplace(*canonical).second) return std::nullopt;
  }
  if (const auto alias = lookUp(keyAliases, result.key)) result.key = std::string(*alias);
  if (!isValidKey(result.key)) return std::nullopt;
  return result;
}

// The pieces are views into the argument, so the caller has to keep that text alive while using
// them. Blank text gives an empty list.
std::vector<std::string_view> splitStrokes(std::string_view keySequence) {
  std::vector<std::string_view> strokes;
  std::size_t start = 0;
  std::size_t i = 0;
  while (i < keySequence.size()) {
    std::size_t length = 0;
    // Decodes whole code points, so whitespace that takes several bytes separates strokes too, and
    // the step never lands inside a character.
    const char32_t c = text::decodeAt(keySequence, i, &length);
    if (text::isWhitespace(c)) {
      // The comparison drops the empty pieces between consecutive whitespace characters and before
      // leading ones.
      if (i > start) strokes.push_back(keySequence.substr(start, i - start));
      start = i + length;
    }
    i += length;
  }
  if (keySequence.size() > start) strokes.push_back(keySequence.substr(start));
  return strokes;
}

// Succeeds only for an array made up entirely of objects, so callers can use find() and items() on
// each entry. An empty array is accepted.
std::optional<json::Json> parseEntries(std::string_view text) {
  json::Json document = json::parseAsWrittenOrDiscarded<json::Json>(text);
  if (!document.is_array()) return std::nullopt;  // includes a parse failure (discarded)
  for (const auto& entry : document) {
    if (!entry.is_object()) return std::nullopt;
  }
  return document;
}

bool isVersionOne(const json::Json& value) {
  // Tested first because is_number_integer() is also true for unsigned values. Both 1 and 1.0
  // qualify.
  if (value.is_number_unsigned()) return value.get<std::uint64_t>() == 1;
  if (value.is_number_integer()) return value.get<std::int64_t>() == 1;
  if (value.is_number_float()) return value.get<double>() == 1.0;
  return false;  // booleans, strings, null and containers are not the number 1
}

}  // namespace keybindings

// Every other disposition, including an unconfirmed location, keeps the probe off.
bool CodexKeybindingAssessment::allowsLineBreakProbe() const {
  return disposition == CodexKeybindingDisposition::standard ||
         disposition == CodexKeybindingDisposition::customNonConflicting;
}

std::string_view CodexKeybindingAssessment::statusDescription() const {
  switch (disposition) {
    case CodexKeybindingDisposition::unconfirmed:
      return "Codex settings location is unconfirmed. Japanese Return verification remains "
             "disabled.";
    case CodexKeybindingDisposition::standard:
      return "The confirmed settings have no send-key overrides or Shift+Return conflicts.";
    case CodexKeybindingDisposition::customNonConflicting:
      return "Send keys are overridden, but the confirmed settings have no Shift+Return "
             "conflicts.";
    case CodexKeybindingDisposition::conflicting:
      return "Shift+Return is assigned to another action. Japanese Return verification is "
             "disabled.";
    case CodexKeybindingDisposition::invalidJSON:
      return "The keybindings format could not be read. Japanese Return verification is "
             "disabled.";
    case CodexKeybindingDisposition::unknownSyntax:
      return "Unsupported keybindings prevent verification. Japanese Return verification is "
             "disabled.";
    case CodexKeybindingDisposition::oversized:
      return "Keybindings exceed the read limit. Japanese Return verification is disabled.";
    case CodexKeybindingDisposition::unreadable:
      return "The confirmed keybindings could not be read. Japanese Return verification is "
             "disabled.";
  }
  return {};
}

namespace CodexKeybindingPolicy {

namespace {
constexpr std::string_view submitCommand = "composer.submit";
}

CodexKeybindingAssessment assess(const std::optional<std::string>& data, bool pathConfirmed, bool readFailed) {
  using D = CodexKeybindingDisposition;
  // Early outcomes report no custom submit binding, even if one was already met in an earlier
  // entry.
  const auto verdict = [](D disposition) { return CodexKeybindingAssessment{disposition, false}; };
  if (!pathConfirmed) return verdict(D::unconfirmed);
  if (readFailed) return verdict(D::unreadable);
  if (!data) return verdict(D::standard);
  if (data->size() > maximumBytes) return verdict(D::oversized);
  if (data->empty()) return verdict(D::standard);
  if (!text::isValidUTF8(*data)) return verdict(D::invalidJSON);
  if (text::trimmed(*data).empty()) return verdict(D::standard);
  const auto entries = keybindings::parseEntries(*data);
  if (!entries) return verdict(D::invalidJSON);

  bool conflict = false;
  bool unsupported = false;
  bool custom = false;
  bool hasCustomSubmit = false;
  for (const auto& entry : *entries) {
    const auto command = entry.find("command");
    // get_ref below relies on this type check. An empty command passes here.
    if (command == entry.end() || !command->is_string()) return verdict(D::invalidJSON);
    const auto key = entry.find("key");
    if (key == entry.end() || !(key->is_string() || key->is_null())) {
      return verdict(D::invalidJSON);
    }
    const auto version = entry.find("version");
    // Ends the assessment at once, so it outweighs a Shift+Return conflict, unlike an unfamiliar
    // member, which only sets a flag.
    if (version != entry.end() && !keybindings::isVersionOne(*version)) {
      return verdict(D::unknownSyntax);
    }
    for (const auto& member : entry.items()) {
      if (member.key() != "command" && member.key() != "key" && member.key() != "version") {
        unsupported = true;
      }
    }
    const bool isSubmit = command->get_ref<const std::string&>() == submitCommand;
    if (isSubmit) {
      // Set before the null-key test, so removing the submit binding counts as customising it.
      hasCustomSubmit = true;
      custom = true;
    }
    // An entry without a key occupies no stroke and cannot conflict.
    if (key->is_null()) continue;
    const auto strokes = keybindings::splitStrokes(key->get_ref<const std::string&>());
    if (strokes.empty()) {
      unsupported = true;
      continue;
    }
    if (isSubmit && strokes.size() > 1) unsupported = true;
    // Checks every stroke of a sequence, and those of the submit command too. "shift+return"
    // parses to "enter" with only "shift" and conflicts; "cmd+shift+enter" has a second modifier
    // and does not.
    for (const auto written : strokes) {
      const auto stroke = keybindings::parseStroke(written);
      if (!stroke) {
        unsupported = true;
      } else if (stroke->key == "enter" && stroke->modifiers == std::set<std::string>{"shift"}) {
        conflict = true;
      }
    }
  }
  // A known conflict outranks unsupported syntax, which outranks a mere override. A file with an
  // unreadable stroke and a Shift+Return binding is therefore reported as conflicting.
  const D disposition = conflict      ? D::conflicting
                        : unsupported ? D::unknownSyntax
                        : custom      ? D::customNonConflicting
                                      : D::standard;
  return {disposition, hasCustomSubmit};
}

}  // namespace CodexKeybindingPolicy

}  // namespace kelvo
