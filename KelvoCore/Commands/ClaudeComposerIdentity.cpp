/*
 * Judges whether the focused element is the message editor of a regular chat, and holds the
 * diagnosis texts and label checks used for it. The walk up the parents must meet a web area with
 * a supported chat route and then a window or application. The search then widens through the
 * nearest group ancestors, looking for the editor and a Send button in the same scope. Snapshots,
 * finished scopes and the count of examined elements carry over from one scope to the next, so the
 * order from nearest to widest matters.
 */
#include "KelvoCore/Commands/ClaudeComposerIdentity.h"

#include "KelvoCore/Support/Text.h"

#include <algorithm>
#include <deque>
#include <unordered_map>
#include <unordered_set>

namespace kelvo {
namespace {

struct DiagnosisText {
  ClaudeComposerDiagnosis diagnosis;
  std::string_view text;
};

// Both lookup directions scan this table, so the texts must stay distinct. The size is written
// out: with fewer than 14 rows the rest would be zero-initialised, pairing matched with an empty
// text. A new diagnosis needs a row, or rawValue returns an empty view for it.
constexpr std::array<DiagnosisText, 14> diagnosisTexts{{
    {ClaudeComposerDiagnosis::matched, "Regular chat and nearby Send button: Match"},
    {ClaudeComposerDiagnosis::matchedCode, "Existing Code conversation and nearby Send button: Match"},
    {ClaudeComposerDiagnosis::webAreaUnavailable, "Nearest web area: Unavailable"},
    {ClaudeComposerDiagnosis::ancestorDepthLimit, "Ancestor search: Depth limit reached"},
    {ClaudeComposerDiagnosis::ancestorCycle, "Ancestor search: Cycle detected"},
    {ClaudeComposerDiagnosis::ancestorReadFailed, "Ancestor search: Element read failed"},
    {ClaudeComposerDiagnosis::ancestorChainEnded, "Ancestor search: Parent chain ended before Window / Application"},
    {ClaudeComposerDiagnosis::webAreaMissing, "Ancestor search: Reached Window / Application without a web area"},
    {ClaudeComposerDiagnosis::unsupportedRoute, "Nearest web area: Not a regular chat"},
    {ClaudeComposerDiagnosis::dialog, "Editor in a dialog: Unsupported"},
    {ClaudeComposerDiagnosis::unavailable, "Nearby structure: Unavailable or search limit reached"},
    {ClaudeComposerDiagnosis::messageEditor, "Editor with Save/Cancel controls: Unsupported"},
    {ClaudeComposerDiagnosis::ambiguousEditors, "Multiple nearby editors: Unsupported"},
    {ClaudeComposerDiagnosis::sendButtonMissing, "Nearby Send button: Unverified"},
}};

bool hasOnlyASCII(std::string_view s) {
  return std::all_of(s.begin(), s.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; });
}

template <std::size_t N>
bool labelIn(const std::array<std::string_view, N>& labels, std::string_view label) {
  if (std::find(labels.begin(), labels.end(), label) != labels.end()) return true;
  // Normalisation leaves ASCII text unchanged, so an ASCII label that failed the exact comparison
  // needs no slower check. The check below serves labels such as the Japanese ones, where ジ may
  // arrive as シ plus a combining mark.
  if (hasOnlyASCII(label)) return false;
  return std::any_of(labels.begin(), labels.end(),
                     [&](std::string_view known) { return text::canonicallyEquivalent(known, label); });
}

// Roles the search accepts without reading their children. AXTextField is absent, so a focused
// text field ends as unavailable rather than as a match.
bool isLeafRole(std::string_view role) {
  static constexpr std::array<std::string_view, 8> roles{"AXTextArea",   "AXStaticText", "AXImage",
                                                         "AXLink",       "AXCheckBox",   "AXPopUpButton",
                                                         "AXMenuButton", "AXRadioButton"};
  return std::find(roles.begin(), roles.end(), role) != roles.end();
}

bool isEditorRole(std::string_view role) { return role == "AXTextArea" || role == "AXTextField"; }

}  // namespace

std::string_view rawValue(ClaudeComposerDiagnosis diagnosis) {
  for (const auto& entry : diagnosisTexts) {
    if (entry.diagnosis == diagnosis) return entry.text;
  }
  return {};
}

std::optional<ClaudeComposerDiagnosis> claudeComposerDiagnosisFromRawValue(std::string_view raw) {
  for (const auto& entry : diagnosisTexts) {
    if (entry.text == raw) return entry.diagnosis;
  }
  return std::nullopt;
}

bool isComposerDialog(const ComposerNode& node) {
  return node.role == "AXSheet" || node.role == "AXDialog" || node.subrole == "AXDialog" ||
         node.subrole == "AXSystemDialog";
}

namespace ClaudeComposerIdentity {

bool isSendLabel(std::string_view label) { return labelIn(sendButtonLabels, label); }
bool isEditingLabel(std::string_view label) { return labelIn(editingButtonLabels, label); }

bool matchesEditor(const std::optional<std::string>& role, const std::optional<std::vector<std::string>>& domClasses,
                   bool editable) {
  if (role != "AXTextArea" || !domClasses || !editable) return false;
  // Classes are compared as whole names, and both must be present; their order and any further
  // classes do not matter.
  const auto has = [&](std::string_view name) {
    return std::find(domClasses->begin(), domClasses->end(), name) != domClasses->end();
  };
  return has("ProseMirror") && has("tiptap");
}

ClaudeComposerDiagnosis inspect(std::int64_t focused, std::optional<std::int64_t> parent,
                                const ComposerNodeReader& readNode, const ComposerChildrenReader& readChildren,
                                const ComposerAncestorObserver& observeAncestor,
                                const std::function<void(const std::string&)>& observeNearby) {
  using D = ClaudeComposerDiagnosis;
  const auto report = [&](const std::string& line) {
    if (observeNearby) observeNearby(line);
  };

  // Ancestor walk up to the window, collecting the ancestors below the nearest web area.
  std::unordered_map<std::int64_t, ComposerNode> cache;
  std::unordered_set<std::int64_t> visited{focused};
  std::vector<std::int64_t> candidates;
  if (!parent) return D::ancestorChainEnded;
  std::int64_t current = *parent;
  bool webAreaMet = false;
  for (int depth = 1;; ++depth) {
    if (!visited.insert(current).second) return D::ancestorCycle;
    auto read = readNode(current);
    if (!read) return D::ancestorReadFailed;
    const ComposerNode& node = cache.insert_or_assign(current, std::move(*read)).first->second;
    if (observeAncestor) observeAncestor(depth, node.role);
    if (isComposerDialog(node)) return D::dialog;
    if (node.role == "AXWindow" || node.role == "AXApplication") {
      if (!webAreaMet) return D::webAreaMissing;
      break;
    }
    if (!webAreaMet) {
      if (node.role == "AXWebArea") {
        // Checked at the nearest web area alone; once webAreaMet is set, the routes of outer web
        // areas are not looked at.
        if (node.webRoute == ClaudeChatRoute::unsupported) return D::unsupportedRoute;
        webAreaMet = true;
      } else {
        candidates.push_back(current);
      }
    }
    // Tested after the window check, so a window at depth 64 is still accepted, while any other
    // element at that depth ends the walk.
    if (depth >= maximumAncestorDepth) return D::ancestorDepthLimit;
    if (!node.parent) return D::ancestorChainEnded;
    current = *node.parent;
  }

  // Nearby search through the nearest group ancestors.
  if (candidates.empty()) return D::sendButtonMissing;
  struct Searched {
    std::int64_t scope;
    bool focus;
    bool send;
  };
  std::vector<Searched> searched;
  // Shared by all scopes and not reset between them, so the limit of 40 applies to the whole
  // search.
  int examined = 0;
  bool matched = false;
  const std::size_t scopeCount = std::min(candidates.size(), static_cast<std::size_t>(maximumNearbyAncestors));
  for (std::size_t index = 0; index < scopeCount; ++index) {
    const std::int64_t scope = candidates[index];
    if (cache.at(scope).role != "AXGroup") continue;
    // The number is the position among the ancestors, so a skipped ancestor that is not a group
    // leaves a gap, such as scope1 followed by scope3.
    const std::string prefix = "scope" + std::to_string(index + 1) + ": ";

    const auto children = readChildren(scope);
    if (!children) {
      report(prefix + "Child list unavailable");
      return D::unavailable;
    }
    // This ends the whole search, even if a narrower scope has already matched. The 12 in the
    // message is plain text and has to follow maximumChildren by hand.
    if (children->size() > maximumChildren) {
      report(prefix + "More than 12 children");
      return D::sendButtonMissing;
    }
    std::deque<std::int64_t> queue(children->begin(), children->end());
    std::unordered_set<std::int64_t> seen;
    bool focusFound = false;
    bool sendFound = false;
    while (!queue.empty()) {
      const std::int64_t handle = queue.front();
      queue.pop_front();
      if (handle == scope || !seen.insert(handle).second) {
        report(prefix + "Revisiting an element in an unfinished branch");
        return D::unavailable;
      }
      // A wider scope normally contains the narrower one just searched. Its stored findings are
      // merged instead of walking it again, so its elements are not charged to the limit twice: if
      // scope1 used 10, scope2 goes on from 10 and adds just its new elements.
      const auto earlier =
          std::find_if(searched.begin(), searched.end(), [&](const Searched& s) { return s.scope == handle; });
      if (earlier != searched.end()) {
        focusFound = focusFound || earlier->focus;
        sendFound = sendFound || earlier->send;
        continue;
      }
      if (++examined > maximumExaminedElements) {
        report(prefix + "Total limit of 40 elements exceeded");
        return D::unavailable;
      }
      auto cached = cache.find(handle);
      if (cached == cache.end()) {
        auto read = readNode(handle);
        if (!read) {
          report(prefix + "Child element unavailable");
          return D::unavailable;
        }
        cached = cache.emplace(handle, std::move(*read)).first;
      }
      const ComposerNode& node = cached->second;
      if (handle == focused) focusFound = true;

      // Nested web areas and dialogs are skipped with their contents, so a Send button or second
      // editor inside them has no effect.
      if (node.role == "AXWebArea" || isComposerDialog(node)) continue;
      // The focused editor passes this test and is then accepted below as a leaf role; another
      // editor in the scope ends the search.
      if (isEditorRole(node.role) && handle != focused) return D::ambiguousEditors;
      if (node.role == "AXButton") {
        // Editing labels are tested before Send labels and on each button reached, even after
        // sendFound is set, because one Save or Cancel button rules out the chat editor.
        if (std::any_of(node.buttonLabels.begin(), node.buttonLabels.end(),
                        [](const std::string& l) { return isEditingLabel(l); })) {
          return D::messageEditor;
        }
        if (!sendFound) {
          sendFound = std::any_of(node.buttonLabels.begin(), node.buttonLabels.end(),
                                  [](const std::string& l) { return isSendLabel(l); });
        }
      } else if (node.role == "AXGroup" || node.role == "AXRadioGroup") {
        // Only groups and radio groups are opened. Their children join the end of the queue, so
        // the scope is searched level by level.
        const auto branch = readChildren(handle);
        if (!branch || branch->size() > maximumChildren) {
          report(prefix + "Branch children unavailable or more than 12");
          return D::unavailable;
        }
        queue.insert(queue.end(), branch->begin(), branch->end());
      } else if (!isLeafRole(node.role)) {
        report(prefix + "Unsupported role=" + DiagnosticSummary::role(node.role));
        return D::unavailable;
      }
    }
    // Recorded only once the queue is empty, so later scopes reuse complete findings.
    searched.push_back({scope, focusFound, sendFound});
    report(prefix + "Inspected " + std::to_string(examined) + " elements / focus=" + (focusFound ? "true" : "false") +
           " / Send=" + (sendFound ? "true" : "false"));
    // A match does not stop the loop: a wider scope can still turn the result into
    // ambiguousEditors, messageEditor or another failure. Both findings must come from the same
    // scope, with merged narrower scopes included.
    if (focusFound && sendFound) matched = true;
  }
  return matched ? D::matched : D::sendButtonMissing;
}

}  // namespace ClaudeComposerIdentity
}  // namespace kelvo
