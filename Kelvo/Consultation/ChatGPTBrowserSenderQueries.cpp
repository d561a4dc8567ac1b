// The read operations every step of the ChatGPT automation shares, the operation guard and the
// copy of the editor region's shape.

#include <cmath>

#include "Kelvo/Consultation/ChatGPTAXTreeWalker.h"
#include "Kelvo/Consultation/ChatGPTBrowserSender.h"
#include "Platform/Desktop.h"

namespace kelvo {

using platform::AXElement;
using platform::AXRead;
using platform::AXValue;
namespace ax = platform::ax;
using Attribute = ChatGPTDeliveryTrace::Attribute;

namespace {

// Folds an attribute name into the trace's small enumeration. Six names have their own entry; a
// failed read of AXTitle, AXEnabled or AXPosition is recorded as other, so the trace alone won't
// tell those apart.
Attribute traceAttribute(std::string_view name) {
  if (name == "AXRole") return Attribute::role;
  if (name == "AXChildren") return Attribute::children;
  if (name == "AXValue") return Attribute::value;
  if (name == "AXParent") return Attribute::parent;
  if (name == "AXFocusedWindow") return Attribute::focusedWindow;
  if (name == "AXURL") return Attribute::url;
  return Attribute::other;
}

// Bounds the parent climbs below, so a looping or very deep parent chain still ends. The start
// element counts as one of the 40, which leaves 39 ancestors that can be compared.
constexpr int climbLimit = 40;

}  // namespace

ChatGPTBrowserSender::ChatGPTBrowserSender() = default;
ChatGPTBrowserSender::~ChatGPTBrowserSender() = default;

// ---------------------------------------------------------------- the operation guard

std::shared_ptr<ChatGPTBrowserSender::TraceContext> ChatGPTBrowserSender::beginOperation(
    ChatGPTDeliveryTrace::Kind kind) {
  // A non-empty activeTrace is the guard: while it is set, a second operation gets a null context
  // and nothing is changed. Callers have to treat null as "busy".
  if (kept_.activeTrace) return nullptr;
  auto context = std::make_shared<TraceContext>();
  context->record = std::make_shared<ChatGPTDeliveryTrace>(kind);
  kept_.activeTrace = context;
  return context;
}

// Files the record and releases the guard. A null context, as beginOperation gives when busy, is
// accepted and does nothing. Calling it twice with one context would file the record twice.
void ChatGPTBrowserSender::finishTrace(const std::shared_ptr<TraceContext>& context) {
  if (!context) return;
  // The trim on the next line runs after this push and stops below five, so the four newest
  // records remain. With four kept, a new one makes five and the oldest goes.
  kept_.traceHistory.push_back(context->record);
  while (kept_.traceHistory.size() >= 5) kept_.traceHistory.erase(kept_.traceHistory.begin());
  // The guard is released only by the context that holds it, so finishing a stale context can't
  // free an operation that has begun since.
  if (kept_.activeTrace == context) kept_.activeTrace.reset();
}

// Safe to call from steps that also run outside an operation: without a trace the phase is simply
// not recorded.
void ChatGPTBrowserSender::enter(ChatGPTDeliveryTrace::Phase phase) {
  if (auto* t = trace()) t->enter(phase);
}

// ---------------------------------------------------------------- single reads

AXRead ChatGPTBrowserSender::read(const AXElement& element, std::string_view name) {
  // The raw read under the helpers below. It doesn't interpret the status, so the caller decides
  // whether a failure means absent, stop or unknown. A positive time-out already set on the
  // element is kept.
  auto& accessibility = platform::desktop().accessibility();
  // A read is never left to the system's long default time-out.
  if (!element.isNull() && element.messagingTimeout() <= 0) {
    accessibility.setMessagingTimeout(element, static_cast<float>(readTimeout));
  }
  return accessibility.attribute(element, name);
}

// Records the failure in the running trace, if there is one, and returns the exception instead of
// throwing it. Callers write "throw axReadFailure(...)", or drop the result when they want just
// the record.
ChatGPTAXReadFailure ChatGPTBrowserSender::axReadFailure(std::string_view name, int status) {
  const Attribute attribute = traceAttribute(name);
  if (auto* t = trace()) t->axFailure(attribute, status, false);
  return ChatGPTAXReadFailure(attribute, status);
}

// The strict read has three outcomes: a value, nullopt when the attribute is absent or holds null,
// and a throw for any other status. A failed read is therefore not mistaken for a missing
// attribute.
std::optional<AXValue> ChatGPTBrowserSender::checkedAttribute(const AXElement& element, std::string_view name) {
  AXRead r = read(element, name);
  if (ax::isAbsent(r.status)) return std::nullopt;
  if (r.status != ax::success) throw axReadFailure(name, r.status);
  if (r.value && r.value->isNull()) return std::nullopt;
  return r.value;
}

// Like checkedAttribute, but a successful read must also carry text. A missing or null value after
// a success status throws here, where checkedAttribute would give nullopt. An empty string is a
// valid result.
std::optional<std::string> ChatGPTBrowserSender::checkedString(const AXElement& element, std::string_view name) {
  AXRead r = read(element, name);
  if (ax::isAbsent(r.status)) return std::nullopt;
  if (r.status != ax::success) throw axReadFailure(name, r.status);
  if (!r.value || !r.value->asString()) throw ChatGPTOperationFailure("Couldn't verify the text attribute type.");
  return *r.value->asString();
}

// Here even an absent value is an error. Callers compare the result to decide whether the editor
// holds text, and an unreadable editor taken for an empty one would give them the wrong answer.
std::string ChatGPTBrowserSender::requiredText(const AXElement& element) {
  auto value = checkedAttribute(element, "AXValue");
  if (!value || !value->asString()) {
    throw ChatGPTOperationFailure("Couldn't read the editor content. Stopped without treating it as empty.");
  }
  return *value->asString();
}

// Absent, null and non-boolean values all throw, so false from this method means the control
// really reported false. Compare enabled(), where false also covers a failed read.
bool ChatGPTBrowserSender::checkedEnabled(const AXElement& element) {
  auto value = checkedAttribute(element, "AXEnabled");
  if (!value || !value->asBool()) throw ChatGPTOperationFailure("Couldn't verify whether the control is enabled.");
  return *value->asBool();
}

// An absent list is a leaf and gives an empty vector. A value of another type throws, since
// treating it as a leaf would silently hide a whole subtree.
std::vector<AXElement> ChatGPTBrowserSender::children(const AXElement& element) {
  auto value = checkedAttribute(element, "AXChildren");
  if (!value) return {};
  if (!value->asElements()) throw ChatGPTOperationFailure("The view structure reading is invalid.");
  return *value->asElements();
}

// The lenient lookup: failure, absence and a wrong type all come back as a null element. Use it
// where "not found" is an acceptable answer, and checkedAttribute where the difference matters.
AXElement ChatGPTBrowserSender::element(const AXElement& element, std::string_view name) {
  AXRead r = read(element, name);
  if (!r.ok() || !r.value || !r.value->asElement()) return {};
  return *r.value->asElement();
}

bool ChatGPTBrowserSender::enabled(const AXElement& element) {
  AXRead r = read(element, "AXEnabled");
  return r.ok() && r.value && r.value->asBool() == true;
}

// ---------------------------------------------------------------- walks and lookups

std::vector<AXElement> ChatGPTBrowserSender::descendants(const AXElement& root, bool recordPageRead,
                                                         bool roleBeforeChildren) {
  auto& accessibility = platform::desktop().accessibility();
  // The role is read to check it and then discarded; callers that need it read it again. An absent
  // role passes, while a failed read or a non-text role aborts the walk.
  const std::function<void(const AXElement&)> readRole = [&](const AXElement& node) {
    accessibility.setMessagingTimeout(node, static_cast<float>(readTimeout));
    AXRead r = accessibility.attribute(node, "AXRole");
    if (ax::isAbsent(r.status)) return;
    if (r.status != ax::success) throw axReadFailure("AXRole", r.status);
    if (!r.value || !r.value->asString()) {
      // Failed statuses are already recorded by axReadFailure. A successful read of the wrong type
      // has no error status, so it is recorded here with 0, and just for walks that ask for
      // page-read records.
      if (recordPageRead) {
        if (auto* t = trace()) t->axFailure(Attribute::role, 0, false);
      }
      throw ChatGPTOperationFailure("The view role reading is invalid.");
    }
  };
  // Repeats the time-out and the checks of children() so that a malformed list can also be
  // recorded when recordPageRead is set.
  const std::function<std::vector<AXElement>(const AXElement&)> readChildren = [&](const AXElement& node) {
    accessibility.setMessagingTimeout(node, static_cast<float>(readTimeout));
    AXRead r = accessibility.attribute(node, "AXChildren");
    if (ax::isAbsent(r.status)) return std::vector<AXElement>{};
    if (r.status != ax::success) throw axReadFailure("AXChildren", r.status);
    if (!r.value || !r.value->asElements()) {
      if (recordPageRead) {
        if (auto* t = trace()) t->axFailure(Attribute::children, 0, false);
      }
      throw ChatGPTOperationFailure("The view structure reading is invalid.");
    }
    return *r.value->asElements();
  };
  try {
    return ChatGPTAXTreeWalker::walk<AXElement>(root, walkLimit, roleBeforeChildren, readRole, readChildren);
  } catch (const ChatGPTAXTreeWalker::TooManyNodes&) {
    // A walk that hits walkLimit gives no partial list: it throws, because a caller counting
    // matches could otherwise accept one match while a second lay beyond the limit. The flag and
    // the trace entry keep the truncation visible afterwards.
    if (recordPageRead && kept_.activeTrace) {
      kept_.activeTrace->pageReadTruncated = true;
      kept_.activeTrace->record->axFailure(Attribute::children, std::nullopt, true);
    }
    throw ChatGPTOperationFailure("Couldn't fully verify the view structure.");
  }
}

// Collects the nodes with this exact role whose title, description or help equals one of the
// labels. Comparison is case-sensitive and on whole strings. Any failed read on the way throws, so
// an empty result means nothing matched.
std::vector<AXElement> ChatGPTBrowserSender::find(const AXElement& root, const std::string& role,
                                                  const std::set<std::string>& labels) {
  std::vector<AXElement> found;
  for (const auto& node : descendants(root, false, true)) {
    auto r = checkedString(node, "AXRole");
    if (!r || *r != role) continue;
    for (const char* name : {"AXTitle", "AXDescription", "AXHelp"}) {
      auto text = checkedString(node, name);
      if (text && labels.count(*text)) {
        found.push_back(node);
        // Leaves the attribute loop after the first match. A button with the same text as title
        // and help would otherwise be listed twice and fail the callers' test for exactly one.
        break;
      }
    }
  }
  return found;
}

// Zero and several matches are both refused, so later steps can't act on an arbitrary editor.
AXElement ChatGPTBrowserSender::composer(const AXElement& root) {
  auto editors = find(root, "AXTextArea", {"Ask ChatGPT"});
  if (editors.size() != 1) throw ChatGPTOperationFailure("Couldn't uniquely identify the ChatGPT editor.");
  return editors.front();
}

// Looks at the window's direct children and doesn't descend. Both the role and the identifier must
// match; an absent one compares unequal and skips the child.
std::vector<AXElement> ChatGPTBrowserSender::openPanels(const AXElement& window) {
  std::vector<AXElement> panels;
  for (const auto& child : children(window)) {
    if (checkedString(child, "AXRole") == "AXSheet" && checkedString(child, "AXIdentifier") == "open-panel") {
      panels.push_back(child);
    }
  }
  return panels;
}

// A missing or duplicate selector throws, but an unclear name doesn't. One non-empty text "Pro"
// gives "Selected model: Pro (unchanged by Kelvo)"; no text, or two, gives the sentence without a
// name.
std::string ChatGPTBrowserSender::selectedModelDescription(const AXElement& root) {
  auto selectors = find(root, "AXPopUpButton", {"Select ChatGPT model"});
  if (selectors.size() != 1) throw ChatGPTOperationFailure("Couldn't verify the selected ChatGPT model display.");
  std::vector<std::string> texts;
  for (const auto& node : descendants(selectors.front(), false, true)) {
    if (checkedString(node, "AXRole") != "AXStaticText") continue;
    if (auto value = checkedString(node, "AXValue"); value && !value->empty()) texts.push_back(*value);
  }
  if (texts.size() == 1) return "Selected model: " + texts.front() + " (unchanged by Kelvo)";
  return "Browser-selected model (name unavailable; unchanged by Kelvo)";
}

// ---------------------------------------------------------------- containment

bool ChatGPTBrowserSender::isWithin(const AXElement& start, const AXElement& ancestor) {
  AXElement current = start;
  for (int i = 0; i < climbLimit && !current.isNull(); ++i) {
    if (current == ancestor) return true;
    current = element(current, "AXParent");
  }
  return false;
}

// The strict counterpart of isWithin. False is returned when the chain ends without meeting the
// ancestor; a failed read or 40 elements without an answer throws.
bool ChatGPTBrowserSender::checkedWithin(const AXElement& start, const AXElement& ancestor) {
  AXElement current = start;
  for (int i = 0; i < climbLimit; ++i) {
    if (current == ancestor) return true;
    auto parent = checkedAttribute(current, "AXParent");
    if (!parent || !parent->asElement()) return false;
    current = *parent->asElement();
  }
  throw ChatGPTOperationFailure("Couldn't fully verify element ownership.");
}

// Climbs until it meets the editor region (false) or the web area (true). A chain that ends before
// either proves nothing about the conversation, so it throws instead of choosing a side.
bool ChatGPTBrowserSender::isOutsideComposer(const AXElement& start, const AXElement& region, const AXElement& web) {
  AXElement current = start;
  for (int i = 0; i < climbLimit; ++i) {
    // The region is tested before the web area, so if both were the same element the answer would
    // be "inside".
    if (current == region) return false;
    if (current == web) return true;
    AXRead r = read(current, "AXParent");
    if (r.status != ax::success && !ax::isAbsent(r.status)) throw axReadFailure("AXParent", r.status);
    if (!r.ok() || !r.value || !r.value->asElement()) {
      throw ChatGPTOperationFailure(
          "Couldn't verify that the receipt and editor belong to the same conversation. No automatic resend.");
    }
    current = *r.value->asElement();
  }
  throw ChatGPTOperationFailure("Couldn't fully verify receipt ownership. No automatic resend.");
}

// ---------------------------------------------------------------- geometry

platform::AXRect ChatGPTBrowserSender::elementFrame(const AXElement& e) {
  auto position = checkedAttribute(e, "AXPosition");
  auto size = checkedAttribute(e, "AXSize");
  // Both values are checked for presence and kind before conversion, so a size can't pass as a
  // position.
  if (!position || !size || position->kind() != AXValue::Kind::point || size->kind() != AXValue::Kind::size) {
    throw ChatGPTOperationFailure("Couldn't read the control’s position and size.");
  }
  auto p = position->asPoint();
  auto s = size->asSize();
  if (!p || !s) throw ChatGPTOperationFailure("Couldn't verify the control’s position.");
  return platform::AXRect{*p, *s};
}

// ---------------------------------------------------------------- the editor region's shape

ChatGPTComposerShape::Node ChatGPTBrowserSender::composerShapeSnapshot(const AXElement& root) {
  auto& accessibility = platform::desktop().accessibility();
  // One budget is shared by the whole recursion. The node after the last allowed one throws, which
  // also ends a cyclic tree; a cut copy would look like a region without attachments.
  int budget = shapeBudget;
  std::function<ChatGPTComposerShape::Node(const AXElement&)> copy = [&](const AXElement& e) {
    if (--budget < 0) throw ChatGPTOperationFailure("Couldn't read the entire attachment region.");
    ChatGPTComposerShape::Node node;
    auto role = checkedString(e, "AXRole");
    if (!role) throw ChatGPTOperationFailure("Couldn't read the entire attachment region.");
    node.role = *role;
    for (const char* name : {"AXTitle", "AXDescription", "AXHelp"}) {
      AXRead r = read(e, name);
      if (ax::isAbsent(r.status)) continue;
      if (r.status != ax::success) throw axReadFailure(name, r.status);
      if (!r.value || !r.value->asString()) throw ChatGPTOperationFailure("Couldn't verify the text attribute type.");
      // Labels go into one collection, so which attribute a text came from is lost. Empty texts
      // are dropped.
      if (!r.value->asString()->empty()) node.labels.insert(*r.value->asString());
    }
    // The value is read for these three roles alone. checkedString throws on a non-text value, so
    // asking other controls could abort the copy.
    if (node.role == "AXStaticText" || node.role == "AXGroup" || node.role == "AXTextArea") {
      node.value = checkedString(e, "AXValue");
    }
    auto settable = accessibility.isAttributeSettable(e, "AXValue");
    // An unanswered question leaves the node's default in place and doesn't abort the copy, unlike
    // the role, label and child reads.
    if (settable.ok() && settable.value) node.valueSettable = *settable.value;
    for (const auto& child : children(e)) node.children.push_back(copy(child));
    return node;
  };
  return copy(root);
}

}  // namespace kelvo
