/*
 * Decides whether a focused text element is the prompt of an open Claude Code conversation,
 * working on element snapshots from the caller's readers. A climb through the parents up to the
 * window takes the session id from the nearest web area; a breadth-first search below the fifth
 * group above the editor then looks at the controls around it. The climb's snapshots stay in a
 * cache that the search consults first, so those groups are not read twice. A failure in either
 * stage returns its diagnosis at once, without a session id.
 */
#include "KelvoCore/Commands/ClaudeCodeComposerIdentity.h"

#include <algorithm>
#include <deque>
#include <unordered_map>
#include <unordered_set>

namespace kelvo::ClaudeCodeComposerIdentity {

bool matchesEditor(const std::optional<std::string>& role, const std::optional<std::string>& description,
                   bool editable) {
  return role == "AXTextArea" && description == "Prompt" && editable;
}

Inspection inspect(std::int64_t focused, std::optional<std::int64_t> parent, const ComposerNodeReader& readNode,
                   const ComposerChildrenReader& readChildren, const ComposerAncestorObserver& observeAncestor) {
  using D = ClaudeComposerDiagnosis;
  const auto fail = [](D diagnosis) { return Inspection{diagnosis, std::nullopt}; };

  // Ancestor walk up to the window, keeping the ancestors below the nearest web area.
  std::unordered_map<std::int64_t, ComposerNode> cache;
  // The editor counts as visited from the start, so a parent chain that leads back to it ends as
  // ancestorCycle.
  std::unordered_set<std::int64_t> visited{focused};
  std::vector<std::int64_t> below;
  std::optional<std::string> sessionID;
  if (!parent) return fail(D::ancestorChainEnded);
  std::int64_t current = *parent;
  for (int depth = 1;; ++depth) {
    if (!visited.insert(current).second) return fail(D::ancestorCycle);
    auto read = readNode(current);
    if (!read) return fail(D::ancestorReadFailed);
    const ComposerNode& node = cache.insert_or_assign(current, std::move(*read)).first->second;
    if (observeAncestor) observeAncestor(depth, node.role);
    if (isComposerDialog(node)) return fail(D::dialog);
    if (node.role == "AXWindow" || node.role == "AXApplication") {
      if (!sessionID) return fail(D::webAreaMissing);
      break;
    }
    if (!sessionID) {
      if (node.role == "AXWebArea") {
        // Outer web areas are passed over once sessionID is set. A new conversation has no id, so
        // it ends here as unsupportedRoute too.
        sessionID = node.codeRoute.desktopSessionID();
        if (!sessionID) return fail(D::unsupportedRoute);
      } else {
        below.push_back(current);
      }
    }
    if (depth >= ClaudeComposerIdentity::maximumAncestorDepth) return fail(D::ancestorDepthLimit);
    if (!node.parent) return fail(D::ancestorChainEnded);
    current = *node.parent;
  }

  // The search root is the fifth group above the editor; the groups below it must all be groups.
  if (below.size() < static_cast<std::size_t>(maximumNearbyAncestors)) return fail(D::unavailable);
  for (int i = 0; i < maximumNearbyAncestors; ++i) {
    if (cache.at(below[static_cast<std::size_t>(i)]).role != "AXGroup") return fail(D::unavailable);
  }
  const std::int64_t root = below[maximumNearbyAncestors - 1];

  std::deque<std::int64_t> queue{root};
  std::unordered_set<std::int64_t> seen;
  bool focusFound = false;
  int sendCount = 0;
  while (!queue.empty()) {
    const std::int64_t handle = queue.front();
    queue.pop_front();
    // A handle met twice ends the search, as does the 101st distinct one, so looping child lists
    // cannot keep it running.
    if (!seen.insert(handle).second || seen.size() > maximumNodes) return fail(D::unavailable);
    auto cached = cache.find(handle);
    if (cached == cache.end()) {
      auto read = readNode(handle);
      if (!read) return fail(D::unavailable);
      cached = cache.emplace(handle, std::move(*read)).first;
    }
    const ComposerNode& node = cached->second;
    // A web area nested below the root is reported as a dialog, although its role is not a dialog
    // role.
    if (isComposerDialog(node) || node.role == "AXWebArea") return fail(D::dialog);
    if (node.role == "AXTextArea" || node.role == "AXTextField") {
      if (handle != focused) return fail(D::ambiguousEditors);
      focusFound = true;
    }
    if (node.role == "AXButton") {
      for (const auto& label : node.buttonLabels) {
        if (ClaudeComposerIdentity::isEditingLabel(label) || label.starts_with("Remove ")) {
          return fail(D::messageEditor);
        }
      }
      // A button counts once however many of its labels read "Send". Two such buttons give
      // sendCount 2, which ends as sendButtonMissing just as none does.
      if (std::find(node.buttonLabels.begin(), node.buttonLabels.end(), "Send") != node.buttonLabels.end()) {
        ++sendCount;
      }
    }
    const auto children = readChildren(handle);
    if (!children || children->size() > maximumNodes) return fail(D::unavailable);
    queue.insert(queue.end(), children->begin(), children->end());
  }
  if (focusFound && sendCount == 1) return {D::matchedCode, sessionID};
  return fail(D::sendButtonMissing);
}

}  // namespace kelvo::ClaudeCodeComposerIdentity
