#pragma once
// Checks of the key-sequence grammar shared by both keybindings targets: strokes split at
// whitespace are non-empty, and a parsed stroke written back canonically parses to itself.

#include <string>

#include "FuzzSupport.h"
#include "KelvoCore/Commands/CodexKeybindingPolicy.h"
#include "KelvoCore/Support/Text.h"

namespace kelvo::fuzz {

inline void checkKeySequence(std::string_view sequence) {
  for (const std::string_view written : keybindings::splitStrokes(sequence)) {
    FUZZ_CHECK(!written.empty());
    FUZZ_CHECK(text::trimmed(written).size() == written.size() || !text::isValidUTF8(written));
    const auto stroke = keybindings::parseStroke(written);
    if (!stroke) continue;
    std::string canonical;
    for (const std::string& modifier : stroke->modifiers) canonical += modifier + "+";
    canonical += stroke->key;
    FUZZ_CHECK(keybindings::parseStroke(canonical) == stroke);
  }
}

}  // namespace kelvo::fuzz
