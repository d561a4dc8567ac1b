/*
 * Walks up from the focused element, then searches downwards to decide whether it sits in Codex's
 * conversation editor. The walk collects the ancestors below the first web area as scopes,
 * innermost first, and the search runs only once a window or application is reached above that web
 * area. Each scope is searched breadth-first for the focused element, a submit button and a
 * context button. Both phases share one node cache and the evidence that turns an unfinished
 * inspection from excluded into uncertain.
 */
#include "KelvoCore/Commands/CodexComposerStructure.h"

#include <algorithm>
#include <deque>
#include <initializer_list>
#include <map>
#include <set>

namespace kelvo {

std::string_view rawValue(ComposerRecognition recognition) {
  switch (recognition) {
    case ComposerRecognition::verified:
      return "Conversation editor structure verified";
    case ComposerRecognition::excluded:
      return "Not a conversation editor; excluded";
    case ComposerRecognition::uncertain:
      return "Possible conversation editor; structure not fully verified";
  }
  // Reached only by a value outside the enumerators; it yields an empty view.
  return {};
}

// Inverts rawValue() by comparing against its sentences, so changing a sentence there also changes
// what is accepted here. The match is exact.
std::optional<ComposerRecognition> composerRecognitionFromRawValue(std::string_view raw) {
  for (const auto recognition :
       {ComposerRecognition::verified, ComposerRecognition::excluded, ComposerRecognition::uncertain}) {
    if (rawValue(recognition) == raw) return recognition;
  }
  return std::nullopt;
}

namespace CodexComposerStructure {

namespace {

using Roles = std::initializer_list<std::string_view>;
using Handle = std::int64_t;

bool isOneOf(std::string_view value, Roles roles) {
  return std::find(roles.begin(), roles.end(), value) != roles.end();
}

template <std::size_t N>
bool anyLabelIn(const std::vector<std::string>& labels, const std::array<std::string_view, N>& set) {
  return std::any_of(labels.begin(), labels.end(),
                     [&](const std::string& label) { return std::find(set.begin(), set.end(), label) != set.end(); });
}

// Either the role or the subrole is enough, so a window-like element with a dialog subrole counts
// too.
bool isDialog(const CodexComposerNode& node) {
  return isOneOf(node.role, {"AXSheet", "AXDialog"}) ||
         (node.subrole && isOneOf(*node.subrole, {"AXDialog", "AXSystemDialog"}));
}

bool hasComposerClass(const CodexComposerNode& node) {
  return std::any_of(node.classes.begin(), node.classes.end(),
                     [](const std::string& c) { return c.starts_with(composerClassPrefix); });
}

// What a search has found inside one scope. Finished scopes keep theirs, so an enclosing scope can
// merge them instead of searching again.
struct ScopeFlags {
  bool focus = false;
  bool send = false;
  bool context = false;
};

// One inspection: the shared node cache and the two facts that decide the fallback result.
class Inspection {
 public:
  Inspection(Handle focused, const ReadNode& readNode, const ReadChildren& readChildren)
      : focused_(focused), readNode_(readNode), readChildren_(readChildren) {}

  ComposerRecognition run(std::optional<Handle> parent) {
    // Holds the focused handle from the start, so a parent chain that loops back to it, or to any
    // ancestor, ends in the fallback.
    std::set<Handle> visited{focused_};
    bool webAreaMet = false;
    std::vector<Handle> scopes;
    std::optional<Handle> current = parent;
    for (int depth = 0; depth < maximumAncestorDepth; ++depth) {
      if (!current || !visited.insert(*current).second) return fallback();
      const CodexComposerNode* node = read(*current);
      if (!node) return fallback();
      if (isDialog(*node)) return ComposerRecognition::excluded;
      if (isOneOf(node->role, {"AXWindow", "AXApplication"})) {
        // Without a web area on the way up the scopes are not known to be page content, so they
        // are not searched.
        return webAreaMet ? searchScopes(scopes) : fallback();
      }
      if (node->role == "AXWebArea") {
        // A second web area means the editor's page is embedded in another one.
        if (webAreaMet) return ComposerRecognition::excluded;
        webAreaMet = true;
      } else if (!webAreaMet) {
        scopes.push_back(*current);
        if (hasComposerClass(*node)) {
          possibleEditor_ = true;
          // Keeps the innermost ancestor with the class; searchScopes() then lets only that scope
          // verify.
          if (!composerAncestor_) composerAncestor_ = *current;
        }
      }
      current = node->parent;
    }
    return fallback();
  }

 private:
  ComposerRecognition fallback() const {
    return possibleEditor_ ? ComposerRecognition::uncertain : ComposerRecognition::excluded;
  }

  // Reads through the cache: each element at most once, and none once the cache is full.
  const CodexComposerNode* read(Handle handle) {
    // A failed read is cached as an empty optional, so it is not retried. Returned pointers stay
    // valid while further nodes are added, because std::map does not move its elements.
    if (const auto it = cache_.find(handle); it != cache_.end()) {
      return it->second ? &*it->second : nullptr;
    }
    if (cache_.size() >= static_cast<std::size_t>(maximumNodes)) return nullptr;
    const auto [it, inserted] = cache_.emplace(handle, readNode_(handle));
    return it->second ? &*it->second : nullptr;
  }

  // A list of 24 children passes and one of 25 counts as a failure, so a partial list is never
  // searched.
  std::optional<std::vector<Handle>> children(Handle handle) {
    auto list = readChildren_(handle);
    if (!list || list->size() > maximumChildren) return std::nullopt;
    return list;
  }

  // Called after each button as well as at the end of a scope, so that a search cut short later
  // still reports uncertain once the focus and one of the two buttons have been seen.
  void noteFlags(const ScopeFlags& flags) {
    if (flags.focus && (flags.send || flags.context)) possibleEditor_ = true;
  }

  ComposerRecognition searchScopes(const std::vector<Handle>& scopes) {
    if (scopes.empty()) return fallback();
    std::map<Handle, ScopeFlags> searched;
    int examined = 0;
    const std::size_t count = std::min(scopes.size(), static_cast<std::size_t>(maximumNearbyAncestors));
    for (std::size_t index = 0; index < count; ++index) {
      const Handle scope = scopes[index];
      const CodexComposerNode* scopeNode = read(scope);
      if (!scopeNode) return fallback();
      // A scope with another role is passed over without being recorded; an enclosing scope that
      // reaches it examines it like an ordinary node.
      if (!isOneOf(scopeNode->role, {"AXGroup", "AXForm"})) continue;
      auto first = children(scope);
      if (!first) return fallback();

      ScopeFlags flags;
      std::set<Handle> visited{scope};
      std::deque<Handle> queue(first->begin(), first->end());
      while (!queue.empty()) {
        const Handle handle = queue.front();
        queue.pop_front();
        // A handle met twice within one scope means the children do not form a tree, so nothing
        // can be confirmed.
        if (!visited.insert(handle).second) return fallback();
        // Must come before the role checks: the focused editor is itself a text area and would
        // otherwise exclude itself.
        if (handle == focused_) {
          flags.focus = true;
          continue;
        }
        // An inner scope that was already searched contributes its flags without being walked
        // again or counted. Anything disqualifying in it would have ended the inspection earlier.
        if (const auto earlier = searched.find(handle); earlier != searched.end()) {
          flags.focus = flags.focus || earlier->second.focus;
          flags.send = flags.send || earlier->second.send;
          flags.context = flags.context || earlier->second.context;
          continue;
        }
        // Counts across all scopes: the 160th node is still examined and the 161st ends the
        // search.
        if (++examined > maximumNodes) return fallback();
        const CodexComposerNode* node = read(handle);
        if (!node) return fallback();
        if (isDialog(*node) || node->role == "AXWebArea") return ComposerRecognition::excluded;
        // Another text field beside the focused editor rules the conversation editor out.
        if (isOneOf(node->role, {"AXTextArea", "AXTextField", "AXSearchField"})) {
          return ComposerRecognition::excluded;
        }
        if (isOneOf(node->role, {"AXButton", "AXMenuButton", "AXPopUpButton"})) {
          if (anyLabelIn(node->buttonLabels, editLabels)) return ComposerRecognition::excluded;
          if (!flags.send && anyLabelIn(node->buttonLabels, submitLabels)) flags.send = true;
          if (!flags.context && anyLabelIn(node->buttonLabels, contextLabels)) flags.context = true;
          noteFlags(flags);
          continue;
        }
        if (isOneOf(node->role, {"AXGroup", "AXForm", "AXToolbar", "AXRadioGroup"})) {
          const auto more = children(handle);
          if (!more) return fallback();
          queue.insert(queue.end(), more->begin(), more->end());
          continue;
        }
        if (isOneOf(node->role, {"AXStaticText", "AXImage", "AXLink", "AXCheckBox", "AXPopUpButton", "AXMenuButton",
                                 "AXRadioButton"})) {
          continue;
        }
        // A role not listed above may hide content that the search cannot judge.
        return fallback();
      }

      searched[scope] = flags;
      noteFlags(flags);
      // If an ancestor carries the composer class, only that one can verify. With the class on the
      // second scope, a first scope holding all three flags is passed, and the second verifies
      // through the merged flags.
      if (flags.focus && flags.send && flags.context && (!composerAncestor_ || *composerAncestor_ == scope)) {
        return ComposerRecognition::verified;
      }
    }
    return fallback();
  }

  const Handle focused_;
  // References to the caller's closures, valid because inspect() uses the object only within a
  // single expression.
  const ReadNode& readNode_;
  const ReadChildren& readChildren_;
  std::map<Handle, std::optional<CodexComposerNode>> cache_;
  bool possibleEditor_ = false;
  std::optional<Handle> composerAncestor_;
};

}  // namespace

// An absent role compares unequal and gives false. The class must equal the whole name; a longer
// class containing it does not count.
bool matchesEditor(std::optional<std::string_view> role, const std::optional<std::vector<std::string>>& classes,
                   bool editable) {
  return role == "AXTextArea" && classes &&
         std::find(classes->begin(), classes->end(), "ProseMirror") != classes->end() && editable;
}

ComposerRecognition inspect(std::int64_t focused, std::optional<std::int64_t> parent, const ReadNode& readNode,
                            const ReadChildren& readChildren) {
  return Inspection(focused, readNode, readChildren).run(parent);
}

}  // namespace CodexComposerStructure

}  // namespace kelvo
