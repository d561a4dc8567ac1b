#pragma once
// Recognises the message editor of a regular Claude chat from the accessibility structure around
// the focused element. The caller owns the elements: it names them by integer handles and reads
// them through the closures it passes; the recogniser bounds its own work.

#include <array>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "KelvoCore/Commands/ClaudeRoutes.h"

namespace kelvo {

// A snapshot of one accessibility element.
struct ComposerNode {
  std::string role;
  std::optional<std::string> subrole;
  std::optional<std::int64_t> parent;
  std::vector<std::string> buttonLabels;                    // a button's labels; empty for other elements
  ClaudeChatRoute webRoute = ClaudeChatRoute::unsupported;  // filled for web areas
  ClaudeCodeRoute codeRoute;                                // filled for web areas
  bool operator==(const ComposerNode&) const = default;
};

// Reads one element; no value when it cannot be read.
using ComposerNodeReader = std::function<std::optional<ComposerNode>(std::int64_t)>;
// Reads the handles of an element's children in their order; no value when they cannot be read.
using ComposerChildrenReader = std::function<std::optional<std::vector<std::int64_t>>(std::int64_t)>;
// Told the depth (1 for the parent) and role of each ancestor read.
using ComposerAncestorObserver = std::function<void(int, const std::string&)>;

enum class ClaudeComposerDiagnosis {
  matched,
  matchedCode,
  webAreaUnavailable,
  ancestorDepthLimit,
  ancestorCycle,
  ancestorReadFailed,
  ancestorChainEnded,
  webAreaMissing,
  unsupportedRoute,
  dialog,
  unavailable,
  messageEditor,
  ambiguousEditors,
  sendButtonMissing,
};

// The content-free sentence of a diagnosis.
std::string_view rawValue(ClaudeComposerDiagnosis diagnosis);
std::optional<ClaudeComposerDiagnosis> claudeComposerDiagnosisFromRawValue(std::string_view raw);

namespace ClaudeComposerIdentity {

inline constexpr int maximumAncestorDepth = 64;
inline constexpr int maximumNearbyAncestors = 4;
inline constexpr std::size_t maximumChildren = 12;
inline constexpr int maximumExaminedElements = 40;

inline constexpr std::array<std::string_view, 3> sendButtonLabels{"Send message", "Send Message", "メッセージを送信"};
inline constexpr std::array<std::string_view, 9> editingButtonLabels{
    "Save", "Save changes", "Save & Submit", "Save and submit", "Cancel",
    "保存", "変更を保存",   "保存して送信",  "キャンセル"};

// Whole-label, case-sensitive comparisons (canonically equivalent texts count as equal).
bool isSendLabel(std::string_view label);
bool isEditingLabel(std::string_view label);

// Whether a focused element may be the chat editor at all.
bool matchesEditor(const std::optional<std::string>& role, const std::optional<std::vector<std::string>>& domClasses,
                   bool editable);

// Walks up from `focused` to the window, then searches the nearest group ancestors for the
// editor's Send button. `observeNearby` receives one content-free line per searched scope or
// failure; the last line explains the result.
ClaudeComposerDiagnosis inspect(std::int64_t focused, std::optional<std::int64_t> parent,
                                const ComposerNodeReader& readNode, const ComposerChildrenReader& readChildren,
                                const ComposerAncestorObserver& observeAncestor,
                                const std::function<void(const std::string&)>& observeNearby);

}  // namespace ClaudeComposerIdentity

// Dialog roles and subroles shared by both Claude recognisers.
bool isComposerDialog(const ComposerNode& node);

}  // namespace kelvo
