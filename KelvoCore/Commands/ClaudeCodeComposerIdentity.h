#pragma once
// Recognises the prompt editor of an existing Claude Code conversation in the Claude desktop app
// and names the conversation by its desktop session id. Reads nothing itself: the caller passes
// handles and readers, as for the chat editor.

#include <cstdint>
#include <optional>
#include <string>

#include "KelvoCore/Commands/ClaudeComposerIdentity.h"

namespace kelvo::ClaudeCodeComposerIdentity {

inline constexpr int maximumNearbyAncestors = 5;
inline constexpr std::size_t maximumNodes = 100;

struct Inspection {
  ClaudeComposerDiagnosis diagnosis;
  std::optional<std::string> desktopSessionID;  // only with matchedCode
  bool operator==(const Inspection&) const = default;
};

bool matchesEditor(const std::optional<std::string>& role, const std::optional<std::string>& description,
                   bool editable);

// Walks up from `focused` to the window, then searches the subtree of the fifth group above the
// editor for exactly one Send button and no editing or attachment controls.
Inspection inspect(std::int64_t focused, std::optional<std::int64_t> parent, const ComposerNodeReader& readNode,
                   const ComposerChildrenReader& readChildren, const ComposerAncestorObserver& observeAncestor);

}  // namespace kelvo::ClaudeCodeComposerIdentity
