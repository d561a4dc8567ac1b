#pragma once
// Tells Codex's conversation editor apart from its other rich-text editors by the accessibility
// structure around the focused element. The caller supplies integer handles and two reading
// closures; the recogniser never touches the Accessibility interface itself and bounds its work by
// fixed limits.

#include <array>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kelvo {

// A snapshot of one accessibility element.
struct CodexComposerNode {
  std::string role;
  std::optional<std::string> subrole;
  std::optional<std::int64_t> parent;     // the parent's handle
  std::vector<std::string> classes;       // DOM class list
  std::vector<std::string> buttonLabels;  // a button's label texts
  bool operator==(const CodexComposerNode&) const = default;
};

enum class ComposerRecognition { verified, excluded, uncertain };

// The sentence shown in diagnostics for each recognition.
std::string_view rawValue(ComposerRecognition recognition);
std::optional<ComposerRecognition> composerRecognitionFromRawValue(std::string_view raw);

namespace CodexComposerStructure {

inline constexpr int maximumAncestorDepth = 64;
inline constexpr int maximumNearbyAncestors = 8;
inline constexpr int maximumNodes = 160;
inline constexpr std::size_t maximumChildren = 24;
inline constexpr std::string_view composerClassPrefix = "_composer_";

inline constexpr std::array<std::string_view, 10> submitLabels{"Send",       "送信", "Queue", "キューに追加", "Steer",
                                                               "今すぐ反映", "Stop", "停止",  "Resume",       "再開"};
inline constexpr std::array<std::string_view, 2> contextLabels{"Add files and more", "ファイルなどを追加"};
inline constexpr std::array<std::string_view, 9> editLabels{
    "Save", "Save changes", "Save & Submit", "Save and submit", "Cancel",
    "保存", "変更を保存",   "保存して送信",  "キャンセル"};

using ReadNode = std::function<std::optional<CodexComposerNode>(std::int64_t handle)>;
using ReadChildren = std::function<std::optional<std::vector<std::int64_t>>(std::int64_t handle)>;

// An editable "AXTextArea" whose DOM classes include "ProseMirror".
bool matchesEditor(std::optional<std::string_view> role, const std::optional<std::vector<std::string>>& classes,
                   bool editable);

// Classifies the focused editor: `verified` when a nearby group holds it together with a submit
// button and the add-files button and nothing else; `excluded` when it is certainly another
// editor; `uncertain` when it may be the conversation editor but the structure does not confirm it.
ComposerRecognition inspect(std::int64_t focused, std::optional<std::int64_t> parent, const ReadNode& readNode,
                            const ReadChildren& readChildren);

}  // namespace CodexComposerStructure

}  // namespace kelvo
