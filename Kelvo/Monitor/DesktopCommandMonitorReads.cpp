// The budgeted accessibility read layer, editor recognition and the structure readers that feed
// the editor recognisers. Every read during a Return or a removal goes through attribute(), which
// refuses reads once too little of the budget is left and writes one content-free fact per read.

#include <algorithm>

#include "Kelvo/Monitor/DesktopCommandMonitor.h"
#include "KelvoCore/Commands/ClaudeCodeComposerIdentity.h"
#include "KelvoCore/Commands/ClaudeRoutes.h"
#include "KelvoCore/Support/Url.h"

namespace kelvo {

using platform::AXRead;
using platform::AXValue;
using platform::desktop;
namespace ax = platform::ax;

namespace {

// An accessibility call can block for as long as its messaging timeout, so this much of the budget
// must be left before a read may start. A read begun with less could run past the deadline.
const Duration readReserve = fromSeconds(static_cast<double>(DesktopCommandMonitor::axTimeout));

bool isOneOf(std::string_view value, std::initializer_list<std::string_view> set) {
  return std::find(set.begin(), set.end(), value) != set.end();
}

// A URL value, or a string that reads as an absolute URL.
std::optional<std::string> urlText(const std::optional<AXValue>& value) {
  // The text is handed back as it was read, not rebuilt from its parsed parts. A string such as
  // "chat/12" has no scheme and gives nothing, so relative paths and plain labels are never taken
  // for a page address.
  if (!value) return std::nullopt;
  if (const auto* u = value->asURL()) return *u;
  if (const auto* s = value->asString()) {
    const auto components = url::parse(*s);
    if (components && !components->scheme.empty()) return *s;
  }
  return std::nullopt;
}

std::string join(const std::vector<std::string>& parts, std::string_view separator) {
  std::string out;
  for (std::size_t i = 0; i < parts.size(); ++i) {
    // The separator goes before each part except the first, so one part stands alone and an empty
    // list gives an empty string.
    if (i) out += separator;
    out += parts[i];
  }
  return out;
}

}  // namespace

// ---------------------------------------------------------------- the budget

void DesktopCommandMonitor::openBudget(Duration length) {
  // The deadline is one fixed point in time shared by all reads of the step, so a slow read leaves
  // less for the later ones.
  callbackDeadline_ = uptime() + length;
  // A failure left from an earlier step would make hasAXBudget() refuse the first read of this
  // one.
  callbackReadFailed_ = false;
  callbackFailureDescription_.reset();
}

void DesktopCommandMonitor::closeBudget() {
  // With no deadline set, hasAXBudget() puts no time limit on reads. Clearing the failure flag as
  // well lets reads outside a budgeted step work again.
  callbackDeadline_.reset();
  callbackReadFailed_ = false;
  callbackFailureDescription_.reset();
}

bool DesktopCommandMonitor::hasAXBudget() {
  // A failure is sticky: once one read has failed or run out of time, each later check refuses
  // until the flag is cleared. It is tested before the deadline, so it also stops reads made with
  // no budget open.
  if (callbackReadFailed_) return false;
  if (!callbackDeadline_) return true;
  // The comparison is strict, so time left that equals the reserve exactly is already too little.
  if (*callbackDeadline_ - uptime() > readReserve) return true;
  // This is reached once per step, since the flag set below makes later calls return at the top.
  // The fact is therefore not repeated for each refused read.
  recordFact("AX read stopped: Insufficient remaining time in the 160 ms cumulative budget");
  callbackFailureDescription_ = "Insufficient remaining time in the 160 ms budget";
  callbackReadFailed_ = true;
  return false;
}

void DesktopCommandMonitor::recordAXResult(AXStatus status) {
  // This flag marks a real answer from the accessibility API. A read refused by attribute()
  // returns the same status but does not pass through here, and opening or closing a budget leaves
  // the flag as it is.
  if (status == ax::cannotComplete) callbackActualCannotComplete_ = true;
  // These four statuses mean that the element or the API could not answer, so the rest of the step
  // cannot be relied on. "No value" and "unsupported" are valid answers about one attribute and
  // must not stop the step.
  if (status == ax::cannotComplete || status == ax::apiDisabled || status == ax::invalidElement ||
      status == ax::failure) {
    callbackReadFailed_ = true;
    callbackFailureDescription_ = "AX error " + std::to_string(status);
  }
}

// Names the type of a value for the diagnostic facts, so that editor text and page addresses stay
// out of them. "No value" means that nothing came back, while "NULL" means that the API returned
// an explicit null.
std::string DesktopCommandMonitor::valueKind(const std::optional<AXValue>& value) {
  if (!value) return "No value";
  using K = AXValue::Kind;
  switch (value->kind()) {
    case K::string:
      return "String";
    case K::elementList:
    case K::stringList:
      return "Array";
    case K::element:
      return "AX element";
    case K::url:
      return "URL (content not recorded)";
    case K::boolean:
      return "Boolean";
    case K::null:
      return "NULL";
    default:
      return "Other";
  }
}

AXRead DesktopCommandMonitor::attribute(const Element& element, std::string_view name) {
  // A refusal looks like a timeout to the caller: same status, no value. Callers therefore need a
  // single failure path for both.
  if (!hasAXBudget()) return {ax::cannotComplete, std::nullopt};
  const Uptime start = uptime();
  AXRead read = desktop().accessibility().attribute(element, name);
  // The result must be recorded before anything else is read, because this is what makes the next
  // hasAXBudget() call refuse after a failure.
  recordAXResult(read.status);
  // The cast drops fractions, so a read of 1.9 ms is written as 1ms and a very quick one as 0ms.
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(uptime() - start).count();
  recordFact(std::string(name) + ": AX result=" + std::to_string(read.status) + ", type=" + valueKind(read.value) +
             ", " + std::to_string(ms) + "ms");
  return read;
}

std::optional<DesktopCommandMonitor::Element> DesktopCommandMonitor::elementAttribute(const Element& element,
                                                                                      std::string_view name) {
  // A failed read, a missing value and a value of another type all end as nullopt here. Code that
  // has to tell them apart calls attribute() and looks at the status, as compositionState() does.
  const auto read = attribute(element, name);
  if (!read.ok() || !read.value || !read.value->asElement()) return std::nullopt;
  return *read.value->asElement();
}

std::optional<std::string> DesktopCommandMonitor::stringAttribute(const Element& element, std::string_view name) {
  const auto read = attribute(element, name);
  if (!read.ok() || !read.value || !read.value->asString()) return std::nullopt;
  return *read.value->asString();
}

std::optional<platform::AXRange> DesktopCommandMonitor::selectedRange(const Element& element) {
  const auto read = attribute(element, "AXSelectedTextRange");
  if (!read.ok() || !read.value) return std::nullopt;
  const auto range = read.value->asRange();
  // A negative location or length is treated as no selection, so callers can use both numbers as
  // offsets without checking the sign. A length of zero, a plain caret, is kept.
  if (!range || range->location < 0 || range->length < 0) return std::nullopt;
  return range;
}

CompositionState DesktopCommandMonitor::compositionState(const Element& element) {
  const auto read = attribute(element, "AXTextInputMarkedTextMarkerRange");
  MarkedTextEvidence evidence;
  // The status is examined before the value, because "no value" is a real answer here: no text is
  // marked. "Unsupported" and a failed read say nothing about marked text and are kept apart, so
  // the decision can weigh them differently.
  if (read.status == ax::noValue) {
    evidence = MarkedTextEvidence::absent;
  } else if (read.status == ax::attributeUnsupported) {
    evidence = MarkedTextEvidence::unsupported;
  } else if (!read.ok()) {
    evidence = MarkedTextEvidence::unavailable;
  } else if (read.value && !read.value->isNull()) {
    evidence = MarkedTextEvidence::marked;
  } else {
    evidence = MarkedTextEvidence::absent;
  }
  const bool knownASCII = keyboardSourceIsKnownASCII();
  // The evidence is kept beside the returned state because the state alone is too coarse.
  // performRemoval() accepts an unknown state for a Japanese capture, but then checks that this
  // evidence is absent or unsupported.
  lastCompositionEvidence_ = evidence;
  if (evidence == MarkedTextEvidence::marked) {
    lastMarkedRangeValue_ = read.value;
  } else {
    // Dropping the old range keeps the two fields in step: a range is held only while the latest
    // evidence is marked.
    lastMarkedRangeValue_.reset();
  }
  const CompositionState state = resolveComposition(evidence, knownASCII);
  // Both tables are indexed by the numeric value of their enum, so a reordered or added enumerator
  // needs the same change here.
  static constexpr const char* evidenceNames[] = {"marked", "absent", "unsupported", "unavailable"};
  static constexpr const char* stateNames[] = {"clear", "composing", "unknown"};
  recordFactDroppingOldest("Input method: AX result=" + std::to_string(read.status) +
                           ", range=" + evidenceNames[static_cast<int>(evidence)] + ", known ASCII=" +
                           (knownASCII ? "true" : "false") + ", decision=" + stateNames[static_cast<int>(state)]);
  return state;
}

// ---------------------------------------------------------------- editor recognition

bool DesktopCommandMonitor::isKnownComposer(const Element& focused, Agent source) {
  const std::string name = label(source);
  // Both results are reset before the first read, so an early return cannot leave the outcome of a
  // previous editor behind. A Claude match also leaves this value at excluded, as the Codex branch
  // alone changes it.
  lastComposerRecognition_ = ComposerRecognition::excluded;
  detectedCodeContext_.reset();

  const auto role = stringAttribute(focused, "AXRole");
  recordFact("Editor role: " + DiagnosticSummary::role(role));
  // An unreadable role is an empty optional, which differs from the text too, so it takes the same
  // way out as a wrong role.
  if (role != "AXTextArea") {
    publish(diagnostics_, name + " / Editor type: Unsupported or unavailable / Return: Pass through");
    return false;
  }

  // This query does not go through attribute(), so it neither checks the budget nor records its
  // own result. Each caller checks hasAXBudget() first, and the result is recorded here by hand so
  // that a failure still stops later reads.
  const auto settable = [&]() -> std::pair<AXStatus, bool> {
    const auto result = desktop().accessibility().isAttributeSettable(focused, "AXValue");
    recordAXResult(result.status);
    return {result.status, result.ok() && result.value.value_or(false)};
  };

  // The description decides whether the Code recognition is tried first. It looks at the route and
  // structure and needs no DOM classes.
  if (source == Agent::claude && stringAttribute(focused, "AXDescription") == "Prompt") {
    if (!hasAXBudget()) return false;
    const auto [status, editable] = settable();
    (void)status;
    if (!ClaudeCodeComposerIdentity::matchesEditor(role, std::string("Prompt"), editable)) return false;
    const auto diagnosis = claudeComposerDiagnosis(focused, true);
    if (diagnosis == ClaudeComposerDiagnosis::matchedCode) return true;
    // An unsupported route means that this page is not a Code page, so the ordinary Claude checks
    // below still get their turn. Any other mismatch is final, because a Code page must not be
    // accepted by the weaker evidence of a chat editor.
    if (diagnosis != ClaudeComposerDiagnosis::unsupportedRoute) {
      publish(diagnostics_, "Claude Code / " + std::string(rawValue(diagnosis)) + " / Return: Pass through");
      return false;
    }
  }

  // The status is needed here, not just the list: a failed read is reported as unavailable, and a
  // list without the expected class as a mismatch.
  const auto classRead = attribute(focused, "AXDOMClassList");
  std::optional<std::vector<std::string>> classes;
  if (classRead.ok() && classRead.value && classRead.value->asStrings()) classes = *classRead.value->asStrings();
  recordFact("DOM class: " + DiagnosticSummary::classes(classes));
  if (!classRead.ok()) {
    publish(diagnostics_, name + " / Conversation editor DOM class: Unavailable / Return: Pass through");
    return false;
  }
  if (!classes || std::find(classes->begin(), classes->end(), "ProseMirror") == classes->end()) {
    publish(diagnostics_, name + " / Conversation editor DOM class: Mismatch / Return: Pass through");
    return false;
  }
  if (!hasAXBudget()) return false;

  auto [status, editable] = settable();
  recordFact("AXValue editable: " + std::to_string(status) + ", value=" + (editable ? "true" : "false"));
  // An editor can refuse a settable value and still say that it is editable, so this second
  // attribute is asked only when the first gave no. Comparing the optional with true makes a
  // missing or non-boolean answer count as not editable.
  if (!editable) {
    const auto read = attribute(focused, "AXIsEditable");
    editable = read.ok() && read.value && read.value->asBool() == true;
  }

  if (source == Agent::codex) {
    if (!CodexComposerStructure::matchesEditor(role, classes, editable)) return false;
    // Recognition outcomes other than verified are stored and published as well, so the
    // diagnostics can tell why a Codex editor was passed over.
    lastComposerRecognition_ = codexComposerRecognition(focused);
    publish(diagnostics_, "Codex / " + std::string(rawValue(lastComposerRecognition_)));
    return lastComposerRecognition_ == ComposerRecognition::verified;
  }
  if (!ClaudeComposerIdentity::matchesEditor(role, classes, editable)) {
    publish(diagnostics_, "Claude / Editor classes or editable state: Unverified / Return: Pass through");
    return false;
  }
  const auto diagnosis = claudeComposerDiagnosis(focused, false);
  if (diagnosis == ClaudeComposerDiagnosis::matched) return true;
  publish(diagnostics_, "Claude / " + std::string(rawValue(diagnosis)) + " / Return: Pass through");
  return false;
}

// ---------------------------------------------------------------- structure readers

// One recognition's reads of a composer's tree. Elements get indexes as they are met (the focused
// editor is 0), each node and child list is read at most once, and every read spends the budget.
template <class Node>
class DesktopCommandMonitor::ComposerTreeReader {
 public:
  struct Rules {
    bool parentRequired = false;              // a node whose parent can't be read is unreadable
    bool noValueChildrenAreNone = false;      // AXChildren "no value" reads as no children
    bool unsupportedChildrenAreNone = false;  // AXChildren "unsupported" reads as no children
    // A text attribute (subrole, button label) that answers anything but a text, "no value" or
    // "unsupported" fails the whole decision, so a half-read structure is never taken as a match.
    bool strictTexts = false;
    // The default of zero makes any non-empty child list unreadable, so each reader has to set its
    // own limit.
    std::size_t childLimit = 0;
  };

  ComposerTreeReader(DesktopCommandMonitor& monitor, const Element& focused, Rules rules)
      : monitor_(monitor), rules_(rules), elements_{focused} {}

  std::int64_t add(const Element& element) {
    // Equal elements share one index, so an element met both as a parent and as a child is read
    // once, and a walk that comes back to it can notice. The search is linear, which the child
    // limits keep affordable.
    for (std::size_t i = 0; i < elements_.size(); ++i) {
      if (elements_[i] == element) return static_cast<std::int64_t>(i);
    }
    // The timeout is set when an element is first met, before any read of it. Without it one slow
    // element could hold the main loop longer than readReserve allows for.
    desktop().accessibility().setMessagingTimeout(element, axTimeout);
    elements_.push_back(element);
    return static_cast<std::int64_t>(elements_.size() - 1);
  }
  // Counts the nodes read to the end. Elements that were only registered, and nodes whose reading
  // failed, are not included.
  std::size_t nodeCount() const { return nodes_.size(); }

  // Role, subrole and parent (a window's or application's is not read), then what `complete` reads
  // for the recognition; it answers false when the node cannot be read.
  template <class Complete>
  std::optional<Node> node(std::int64_t index, const Complete& complete) {
    // A node already read is returned without a budget check, so known parts of the tree stay
    // available after the time has run out.
    if (auto it = nodes_.find(index); it != nodes_.end()) return it->second;
    if (!at(index) || !monitor_.hasAXBudget()) return std::nullopt;
    // A copy: registering the parent may move the elements.
    const Element e = *at(index);
    Node node;
    auto role = monitor_.stringAttribute(e, "AXRole");
    // The role is the one attribute that no node can do without. A missing subrole is left empty
    // and, under strictTexts, judged by text().
    if (!role) return std::nullopt;
    node.role = *role;
    node.subrole = text(e, "AXSubrole");
    // The walk upward ends at a window or application, so reading a parent there would spend
    // budget on nothing.
    if (!isOneOf(node.role, {"AXWindow", "AXApplication"})) {
      if (auto p = monitor_.elementAttribute(e, "AXParent")) {
        // The parent gets an index but is not read yet. It costs nothing more unless the
        // recogniser asks for it.
        node.parent = add(*p);
      } else if (rules_.parentRequired) {
        return std::nullopt;
      }
    }
    // The optional reads above turn a timeout into an empty field, so the flag is checked before
    // the node is accepted. Otherwise a button whose label timed out would look like a button
    // without one. Rejected nodes are not stored.
    if (!complete(e, node) || monitor_.callbackReadFailed_) return std::nullopt;
    nodes_[index] = node;
    return node;
  }

  // A text attribute of a node, read by the rules above.
  std::optional<std::string> text(const Element& e, std::string_view name) {
    const auto read = monitor_.attribute(e, name);
    if (read.ok() && read.value && read.value->asString()) return *read.value->asString();
    if (rules_.strictTexts && !ax::isAbsent(read.status)) {
      // Raising the shared flag is what ends the whole decision: node() rejects the current node,
      // and hasAXBudget() refuses all reads that follow.
      monitor_.callbackReadFailed_ = true;
      monitor_.callbackFailureDescription_ = "Code structure attribute read failure or type mismatch";
    }
    return std::nullopt;
  }

  std::optional<std::vector<std::int64_t>> children(std::int64_t index) {
    if (auto it = childLists_.find(index); it != childLists_.end()) return it->second;
    if (!at(index) || !monitor_.hasAXBudget()) return std::nullopt;
    const Element e = *at(index);
    const auto read = monitor_.attribute(e, "AXChildren");
    std::vector<std::int64_t> children;
    // These two statuses can stand for a leaf, but only where the rules say so. For other
    // recognitions they fall through to the check below and make the list unreadable.
    const bool none = (rules_.noValueChildrenAreNone && read.status == ax::noValue) ||
                      (rules_.unsupportedChildrenAreNone && read.status == ax::attributeUnsupported);
    if (!none) {
      if (!read.ok() || !read.value || !read.value->asElements()) return std::nullopt;
      const auto& list = *read.value->asElements();
      // A list over the limit is refused, not cut short, because a match on part of the children
      // would prove nothing. With a limit of 20, a list of 20 passes and one of 21 gives nullopt.
      // The check comes before any child is registered.
      if (list.size() > rules_.childLimit) return std::nullopt;
      for (const auto& child : list) children.push_back(add(child));
    }
    // An empty list is stored too, so a known leaf is not read again. Failed reads return earlier
    // and leave no entry.
    childLists_[index] = children;
    return children;
  }

 private:
  // The pointer is valid until the next add(), which can make the vector grow. This is why callers
  // copy the element before they read further.
  const Element* at(std::int64_t index) const {
    if (index < 0 || static_cast<std::size_t>(index) >= elements_.size()) return nullptr;
    return &elements_[static_cast<std::size_t>(index)];
  }

  DesktopCommandMonitor& monitor_;
  Rules rules_;
  // The position in this vector is the index used as the key of both maps. Elements are appended
  // and never removed or reordered, so an index stays valid for the life of the reader.
  std::vector<Element> elements_;
  std::map<std::int64_t, Node> nodes_;
  std::map<std::int64_t, std::vector<std::int64_t>> childLists_;
};

ComposerRecognition DesktopCommandMonitor::codexComposerRecognition(const Element& focused) {
  ComposerTreeReader<CodexComposerNode> tree(
      *this, focused, {.noValueChildrenAreNone = true, .childLimit = CodexComposerStructure::maximumChildren});

  // A missing parent is passed on as an empty optional and left to inspect() to judge, while the
  // Claude recognition stops at that point.
  std::optional<std::int64_t> parent;
  if (auto p = elementAttribute(focused, "AXParent")) parent = tree.add(*p);

  const CodexComposerStructure::ReadNode readNode = [&](std::int64_t index) {
    return tree.node(index, [&](const Element& e, CodexComposerNode& node) {
      // Classes are read for groups and labels for buttons. Other roles skip these reads, which
      // would use up the shared budget.
      if (node.role == "AXGroup") {
        const auto read = attribute(e, "AXDOMClassList");
        if (read.ok() && read.value && read.value->asStrings()) node.classes = *read.value->asStrings();
      }
      if (isOneOf(node.role, {"AXButton", "AXMenuButton", "AXPopUpButton"})) {
        // All available labels are collected, since a button may carry its text in any of the
        // three attributes. Absent ones are skipped.
        for (auto label : {"AXDescription", "AXTitle", "AXHelp"}) {
          if (auto text = stringAttribute(e, label)) node.buttonLabels.push_back(*text);
        }
      }
      return true;
    });
  };
  const CodexComposerStructure::ReadChildren readChildren = [&](std::int64_t index) { return tree.children(index); };

  const auto recognition = CodexComposerStructure::inspect(0, parent, readNode, readChildren);
  // Cutting to 37 facts leaves room for the summary, so the list ends with at most 38. The cut
  // removes the newest facts and keeps the earliest.
  if (diagnosticFacts_.size() >= 38) diagnosticFacts_.resize(37);
  diagnosticFacts_.push_back("Codex structure: " + std::string(rawValue(recognition)) +
                             " / Elements read=" + std::to_string(tree.nodeCount()));
  return recognition;
}

ClaudeComposerDiagnosis DesktopCommandMonitor::claudeComposerDiagnosis(const Element& focused, bool code) {
  // The Code recognition accepts leaves that report no children but is strict about texts; the
  // chat recognition is the reverse. In both, an unreadable parent makes the node unreadable,
  // since the decision depends on the chain of ancestors.
  ComposerTreeReader<ComposerNode> tree(
      *this, focused,
      {.parentRequired = true,
       .noValueChildrenAreNone = code,
       .unsupportedChildrenAreNone = code,
       .strictTexts = code,
       .childLimit = code ? ClaudeCodeComposerIdentity::maximumNodes : ClaudeComposerIdentity::maximumChildren});
  int ancestorCount = 0;
  std::vector<std::string> ancestorSummaries;
  std::string decisionDetail = "Not attempted";
  std::optional<std::string> urlDiagnostic;
  std::optional<Element> webArea;
  // This starting value is also the result when the editor's own parent cannot be read and no
  // inspection takes place.
  ClaudeComposerDiagnosis diagnosis = ClaudeComposerDiagnosis::ancestorReadFailed;

  const auto writeFacts = [&] {
    // Four facts are added below, so cutting to 36 keeps the total at 40 or less.
    if (diagnosticFacts_.size() >= 37) diagnosticFacts_.resize(36);
    diagnosticFacts_.push_back("Nearest Claude web area: " + urlDiagnostic.value_or("Not reached"));
    diagnosticFacts_.push_back("Claude ancestors: Read " + std::to_string(ancestorCount) +
                               " levels / Limit 64 levels / " + join(ancestorSummaries, " → "));
    std::string ended;
    // The role seen last decides the reason: at a window or application the walk ran its full
    // course. Otherwise the first choice is the recorded read failure, then the diagnosis.
    if (!ancestorSummaries.empty() && isOneOf(ancestorSummaries.back(), {"AXWindow", "AXApplication"})) {
      ended = ancestorSummaries.back() + " reached";
    } else {
      ended = callbackFailureDescription_.value_or(std::string(rawValue(diagnosis)));
    }
    diagnosticFacts_.push_back("Claude ancestor traversal ended: " + ended);
    diagnosticFacts_.push_back(
        "Claude structure decision: " + callbackFailureDescription_.value_or(std::string(rawValue(diagnosis))) + " / " +
        decisionDetail);
  };

  const auto parentElement = elementAttribute(focused, "AXParent");
  if (!parentElement) {
    writeFacts();
    return diagnosis;
  }
  const std::int64_t parent = tree.add(*parentElement);

  const ComposerNodeReader readNode = [&](std::int64_t index) {
    return tree.node(index, [&](const Element& e, ComposerNode& node) {
      if (node.role == "AXWebArea") {
        const auto read = attribute(e, "AXURL");
        // The first web area read is the one reported in the diagnostics, and the only one that
        // can become webArea. Later ones still get their routes but change neither.
        const bool first = !urlDiagnostic.has_value();
        if (first) {
          urlDiagnostic = "AX result=" + std::to_string(read.status) + ", type=" + valueKind(read.value);
        }
        // A failed address read makes the node unreadable. An address that answers but is not a
        // URL keeps the node with empty routes, so the recogniser can reject it for its route.
        if (!read.ok()) return false;
        if (auto u = urlText(read.value)) {
          // Both routes are worked out from the same address, and the recogniser in use picks the
          // one it needs.
          node.webRoute = claudeChatRoute(*u);
          node.codeRoute = claudeCodeRoute(*u);
          if (first) {
            *urlDiagnostic += " / " + claudeChatRouteDiagnosticSummary(*u);
            // The element is kept so that codeContextIsCurrent() can later ask the same web area
            // for its address again.
            if (code) webArea = e;
          }
        } else if (first) {
          *urlDiagnostic += " / URL conversion failed";
        }
      }
      if (node.role == "AXButton") {
        for (auto label : {"AXDescription", "AXTitle", "AXHelp"}) {
          // Labels go through the tree's text(), so for Code a label that fails to read stops the
          // decision instead of just being left out.
          if (auto text = tree.text(e, label)) node.buttonLabels.push_back(*text);
        }
      }
      return true;
    });
  };
  const ComposerChildrenReader readChildren = [&](std::int64_t index) { return tree.children(index); };
  const ComposerAncestorObserver observeAncestor = [&](int depth, const std::string& role) {
    // The depth is stored, not added up, so the count in the facts is the depth reported last.
    ancestorCount = depth;
    ancestorSummaries.push_back(DiagnosticSummary::role(role));
  };

  if (code) {
    const auto inspection = ClaudeCodeComposerIdentity::inspect(0, parent, readNode, readChildren, observeAncestor);
    diagnosis = inspection.diagnosis;
    decisionDetail = "Inspected up to 5 Code parent levels and 100 elements";
    // A context needs the match, a session ID, the web area and a step without failures. If one is
    // missing, the editor can still match, but no session is tied to the capture.
    if (diagnosis == ClaudeComposerDiagnosis::matchedCode && inspection.desktopSessionID && webArea &&
        !callbackReadFailed_) {
      detectedCodeContext_ = CodeCaptureContext{*inspection.desktopSessionID, *webArea};
    }
  } else {
    diagnosis = ClaudeComposerIdentity::inspect(0, parent, readNode, readChildren, observeAncestor,
                                                [&](const std::string& line) { decisionDetail = line; });
  }
  writeFacts();
  return diagnosis;
}

bool DesktopCommandMonitor::codeContextIsCurrent(const CodeCaptureContext& context) {
  // The address is read afresh, because the same web area can show another conversation by now. An
  // unreadable address, or one whose session ID differs or is missing, counts as no longer
  // current.
  const auto read = attribute(context.webArea, "AXURL");
  if (!read.ok()) return false;
  const auto u = urlText(read.value);
  if (!u) return false;
  return claudeCodeRoute(*u).desktopSessionID() == context.desktopSessionID;
}

}  // namespace kelvo
