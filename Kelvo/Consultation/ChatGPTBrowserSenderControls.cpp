// Pressing page controls (a check built once, re-checked at once before the act), posting keys,
// writing a value, and the checks on the system file panel.

#include <algorithm>
#include <cmath>

#include "Kelvo/Consultation/ChatGPTBrowserSender.h"
#include "Kelvo/Common/RelaySendError.h"
#include "KelvoCore/Support/Path.h"
#include "KelvoCore/Support/Url.h"
#include "Platform/Desktop.h"

namespace kelvo {

using platform::AXElement;
using platform::AXRead;
using platform::AXRect;
using platform::AXValue;
using platform::Event;
using platform::EventType;
namespace ax = platform::ax;

namespace {

// Turns a ChatGPT page element into an action whose checks can be repeated up to the moment it is
// used, and guards the keys and text sent to the file panel. pageControlAction records what it
// knows of a control and returns two steps: validate, which compares the live page with that
// record, and perform, which only acts. Callers await validateControlBeforeMutation and then call
// perform themselves. Nearly every check begins with the frontmost process, because focus can move
// between calls. A check reports failure by throwing, so the input that follows it is not sent.
constexpr const char* kForegroundChanged = "The foreground app changed. Input was stopped.";
constexpr const char* kControlChanged = "The ChatGPT control changed immediately before activation.";

// Also false when no application is reported as frontmost, so callers stop in that case too.
bool frontIs(std::int32_t pid) {
  auto front = platform::desktop().applications().frontmostApplication();
  return front && front->pid == pid;
}

// Reduces a role to a short fixed list before it goes into the trace. An absent role and one
// outside the list both become "other", so no arbitrary page text reaches the trace line.
std::string hitRole(const std::optional<std::string>& role) {
  static const std::set<std::string> named = {"AXGroup",  "AXWebArea",  "AXScrollArea", "AXWindow",
                                              "AXButton", "AXTextArea", "AXStaticText"};
  return role && named.count(*role) ? *role : "other";
}

}  // namespace

// Returns the centre of the control, provided that the whole control lies inside the window. A
// control at (100, 200) sized 40 by 20 in a window at (0, 0) sized 800 by 600 gives (120, 210).
platform::AXPoint ChatGPTControlActivation::pointerPoint(const AXRect& control, const AXRect& window) {
  auto fail = [] {
    throw RelaySendError("Couldn't verify the control’s position in the same window. Nothing was clicked.", false);
  };
  // This must come before the comparisons below: a NaN origin makes each of them false, so the
  // control would pass as being inside the window.
  for (double v : {control.origin.x, control.origin.y, control.size.width, control.size.height, window.origin.x,
                   window.origin.y, window.size.width, window.size.height}) {
    if (!std::isfinite(v)) fail();
  }
  const double cw = std::abs(control.size.width), ch = std::abs(control.size.height);
  const double ww = std::abs(window.size.width), wh = std::abs(window.size.height);
  if (!(cw > 0 && ch > 0 && ww > 0 && wh > 0)) fail();
  // Touching an edge is allowed. With a window from 0 to 800, a control at x 760 may be 40 wide,
  // since 800 is not greater than 800, but a width of 41 fails.
  if (control.origin.x < window.origin.x || control.origin.y < window.origin.y ||
      control.origin.x + cw > window.origin.x + ww || control.origin.y + ch > window.origin.y + wh) {
    fail();
  }
  return {control.origin.x + cw / 2, control.origin.y + ch / 2};
}

void ChatGPTBrowserSender::foregroundCheck(const Page& page) {
  if (!frontIs(page.pid)) throw ChatGPTOperationFailure(kForegroundChanged);
}

bool ChatGPTBrowserSender::isFrontmost(std::int32_t pid) { return frontIs(pid); }

// ---------------------------------------------------------------- presses

ChatGPTBrowserSender::PageControlAction ChatGPTBrowserSender::pageControlAction(const AXElement& control,
                                                                                const Page& page,
                                                                                std::function<AXElement()> resolve) {
  auto& accessibility = platform::desktop().accessibility();
  // Reads the action names as a set, so a different order or a repeated name does not count as a
  // change. A failed read and a missing list both throw, and neither is taken as "no actions".
  auto actionNames = [this, &accessibility](const AXElement& e) {
    if (e.messagingTimeout() <= 0) accessibility.setMessagingTimeout(e, static_cast<float>(readTimeout));
    auto names = accessibility.actionNames(e);
    if (!names.ok()) throw axReadFailure("AXActions", names.status);
    if (!names.value) throw ChatGPTOperationFailure("Couldn't verify the control’s supported action type.");
    return std::set<std::string>(names.value->begin(), names.value->end());
  };
  // The names seen now decide below between a press and a click, and identity later demands the
  // same set. A control that gains or loses AXPress after this point is refused.
  const std::set<std::string> captured = actionNames(control);

  // The checks shared by both kinds of action. resolve repeats the caller's lookup and must return
  // this same element, which catches a page that has replaced the control with a similar one. The
  // page, control and resolver are copied because the action is used after this call returns; the
  // sender is held by pointer and must outlive the action.
  auto identity = [this, page, resolve, control, captured, actionNames] {
    if (!isFrontmost(page.pid)) throw ChatGPTOperationFailure(kForegroundChanged);
    verifySamePage(page);
    if (resolve() != control) throw ChatGPTOperationFailure(kControlChanged);
    if (!checkedEnabled(control)) throw ChatGPTOperationFailure(kControlChanged);
    if (!checkedWithin(control, page.web) || !checkedWithin(control, page.window))
      throw ChatGPTOperationFailure(kControlChanged);
    if (actionNames(control) != captured) throw ChatGPTOperationFailure(kControlChanged);
  };

  // The accessibility press is preferred because it addresses the element itself and needs no
  // screen position. Only a control without AXPress goes on to the mouse click below.
  if (captured.count("AXPress")) {
    PageControlAction action;
    action.validate = identity;
    action.perform = [this, control] {
      if (auto* t = trace()) {
        t->append("phase=" + std::string(ChatGPTDeliveryTrace::rawValue(t->phase())) +
                  " control_action=accessibilityPress");
      }
      if (platform::desktop().accessibility().performAction(control, "AXPress") != ax::success) {
        throw ChatGPTOperationFailure("Couldn't verify the UI action.");
      }
    };
    return action;
  }

  // A click lands on whatever is at the point, so the frames are recorded here and the point is
  // worked out once. validate compares against these same values.
  const AXRect controlFrame = elementFrame(control);
  const AXRect windowFrame = elementFrame(page.window);
  const platform::AXPoint point = ChatGPTControlActivation::pointerPoint(controlFrame, windowFrame);
  auto& events = platform::desktop().events();
  // Both events are made while the action is built, so a failure to create either one shows before
  // anything is posted, and perform has nothing left to do but post them.
  auto down = events.makeMouseEvent(EventType::leftMouseDown, {point.x, point.y});
  auto up = events.makeMouseEvent(EventType::leftMouseUp, {point.x, point.y});
  if (!down || !up) throw ChatGPTOperationFailure("Couldn't prepare a normal click.");
  for (Event* e : {&*down, &*up}) {
    e->flags = 0;
    e->clickState = 1;
  }

  PageControlAction action;
  // Adds position checks to the shared ones. Both frames must equal the recorded ones exactly,
  // since the prepared events keep their old point even if the window or the control has moved.
  action.validate = [this, identity, control, page, controlFrame, windowFrame, point] {
    identity();
    if (elementFrame(control) != controlFrame || elementFrame(page.window) != windowFrame) {
      throw ChatGPTOperationFailure("The control moved. Nothing was clicked.");
    }
    auto& accessibility = platform::desktop().accessibility();
    auto hit = accessibility.elementAtPosition(accessibility.systemWideElement(), static_cast<float>(point.x),
                                               static_cast<float>(point.y));
    // A noValue status passes here and is caught by the next test, which gives the clearer message
    // that nothing was found at the position.
    if (hit.status != ax::success && hit.status != ax::noValue) throw axReadFailure("AXHitTest", hit.status);
    if (!hit.value || hit.value->isNull())
      throw ChatGPTOperationFailure("Couldn't verify the element at the click position.");
    const AXElement target = *hit.value;
    auto hitPid = accessibility.pid(target);
    if (!hitPid.ok() || !hitPid.value) throw axReadFailure("AXPID", hitPid.status);
    auto record = [this](const std::string& same, const std::string& target, const std::string& child,
                         const std::string& ancestor, const std::string& inWeb, const std::string& role,
                         const std::string& decision) {
      if (auto* t = trace()) {
        t->append("phase=" + std::string(ChatGPTDeliveryTrace::rawValue(t->phase())) + " hit_same_process=" + same +
                  " hit_same_target=" + target + " hit_child=" + child + " hit_ancestor=" + ancestor +
                  " hit_in_web=" + inWeb + " hit_role=" + role + " hit_decision=" + decision);
      }
    };
    // The hit test runs on the system-wide element, so another app's window lying over the page
    // can be what it finds. The process is compared before the target's role or ancestry is read.
    if (*hitPid.value != page.pid) {
      record("false", "unknown", "unknown", "unknown", "unknown", "other", "rejected");
      throw ChatGPTOperationFailure("The click position belongs to another app. Nothing was clicked.");
    }
    auto role = checkedString(target, "AXRole");
    if (!role) throw ChatGPTOperationFailure("Couldn't verify the role at the click position.");
    std::string decision;
    // Sorts the hit into cases. The control itself counts only if its role is AXButton, and an
    // element inside the control, such as its label, counts as exact. A group, web area or scroll
    // area that encloses the control and lies in the page is pending, because the hit test stopped
    // above the control. All else is rejected, and each result is traced before the throw below.
    if (target == control) {
      decision = *role == "AXButton" ? "exact" : "rejected";
      record("true", "true", "false", "false", "true", hitRole(role), decision);
    } else if (checkedWithin(target, control)) {
      decision = "exact";
      record("true", "false", "true", "false", "true", hitRole(role), decision);
    } else if (checkedWithin(control, target)) {
      const bool container = *role == "AXGroup" || *role == "AXWebArea" || *role == "AXScrollArea";
      const bool inWeb = container && checkedWithin(target, page.web);
      decision = inWeb ? "pendingAncestor" : "rejected";
      record("true", "false", "false", "true", inWeb ? "true" : "false", hitRole(role), decision);
    } else {
      decision = "rejected";
      record("true", "false", "false", "false", "false", hitRole(role), decision);
    }
    // The hit test and the ancestry reads take time, so the foreground is checked again before the
    // decision is used.
    if (!isFrontmost(page.pid)) throw ChatGPTOperationFailure(kForegroundChanged);
    // An enclosing container gets its own exception type, so code that catches it can tell this
    // unsettled result from a hit on a wrong element. Neither case lets validate return normally.
    if (decision == "pendingAncestor") throw ChatGPTPointerHit::ContainerHit();
    if (decision != "exact") {
      throw ChatGPTOperationFailure(
          "Couldn't verify that the click position is the same ChatGPT control. Stopped without clicking another "
          "element.");
    }
  };
  const Event mouseDown = *down, mouseUp = *up;
  action.perform = [this, mouseDown, mouseUp] {
    if (auto* t = trace()) {
      t->append("phase=" + std::string(ChatGPTDeliveryTrace::rawValue(t->phase())) + " control_action=pointerClick");
    }
    auto& events = platform::desktop().events();
    events.post(mouseDown);
    events.post(mouseUp);
  };
  return action;
}

Task<void> ChatGPTBrowserSender::validateControlBeforeMutation(PageControlAction action) {
  // The value is the constant true, so what matters is whether validate throws. The reference to
  // action stays valid because the parameter lives in this coroutine's frame until the await ends.
  std::function<std::optional<bool>(int)> one = [&action](int) -> std::optional<bool> {
    action.validate();
    return true;
  };
  bool timedOut = false;
  try {
    co_await ChatGPTStableSnapshot::capture<bool>(20, 2.0, one);
  } catch (const ChatGPTStableSnapshot::OutOfReads&) {
    timedOut = true;
  }
  // Only running out of reads is reworded here. Any other exception that leaves capture reaches
  // the caller unchanged.
  if (timedOut)
    throw ChatGPTOperationFailure(
        "Couldn't verify the exact position of the same control in time. Nothing was clicked.");
}

void ChatGPTBrowserSender::ensureFocused(const AXElement& within, const Page& page) {
  if (!isFrontmost(page.pid)) throw ChatGPTOperationFailure(kForegroundChanged);
  auto& accessibility = platform::desktop().accessibility();
  AXElement app = accessibility.applicationElement(page.pid);
  accessibility.setMessagingTimeout(app, static_cast<float>(applicationTimeout));
  // Two links are needed: the given element must belong to the page's window, and the focused
  // element must lie inside the given element. Either one alone could hold for a panel of another
  // window.
  if (!isWithin(within, page.window))
    throw ChatGPTOperationFailure("File picker focus changed. Key input was stopped.");
  AXElement focused = element(app, "AXFocusedUIElement");
  if (focused.isNull() || !isWithin(focused, within))
    throw ChatGPTOperationFailure("File picker focus changed. Key input was stopped.");
}

// Makes both events before posting the first, so a failure cannot leave a key down without its
// release. It does not look at focus: callers run ensureFocused or verifyGoToField directly before
// it.
void ChatGPTBrowserSender::sendKey(std::uint16_t keyCode, std::uint64_t flags) {
  auto& events = platform::desktop().events();
  auto down = events.makeKeyEvent(keyCode, true);
  auto up = events.makeKeyEvent(keyCode, false);
  if (!down || !up) throw ChatGPTOperationFailure("Couldn't start file selection.");
  down->flags = flags;
  up->flags = flags;
  events.post(*down);
  events.post(*up);
}

// Success here means only that the write was accepted. attachArchive reads the field back
// afterwards and compares it with the path.
void ChatGPTBrowserSender::setText(const std::string& text, const AXElement& e) {
  auto& accessibility = platform::desktop().accessibility();
  if (e.messagingTimeout() <= 0) accessibility.setMessagingTimeout(e, static_cast<float>(readTimeout));
  if (accessibility.setAttribute(e, "AXValue", AXValue::string(text)) != ax::success) {
    throw ChatGPTOperationFailure("Couldn't write to the editor.");
  }
}

// ---------------------------------------------------------------- the file panel

void ChatGPTBrowserSender::verifyGoToField(const AXElement& field, const AXElement& panel, const Page& page) {
  if (!isFrontmost(page.pid)) throw ChatGPTOperationFailure(kForegroundChanged);
  auto& accessibility = platform::desktop().accessibility();
  AXElement app = accessibility.applicationElement(page.pid);
  accessibility.setMessagingTimeout(app, static_cast<float>(applicationTimeout));
  const AXElement focused = element(app, "AXFocusedUIElement");
  if (focused.isNull() || focused != field || checkedString(field, "AXRole") != "AXTextField" ||
      checkedString(field, "AXIdentifier") != "PathTextField") {
    throw ChatGPTOperationFailure("The file picker path field is not focused.");
  }
  // A missing parent stops the check, because the chain from field to sheet to panel to window
  // must be proved link by link.
  auto parentOf = [this](const AXElement& e) {
    auto parent = checkedAttribute(e, "AXParent");
    if (!parent || !parent->asElement()) {
      throw ChatGPTOperationFailure("Couldn't verify ownership of the path field. Key input was stopped.");
    }
    return *parent->asElement();
  };
  constexpr const char* kForeign = "Couldn't verify a Go to Folder path field belonging to this ChatGPT tab.";
  const AXElement sheet = parentOf(field);
  if (checkedString(sheet, "AXRole") != "AXSheet" || checkedString(sheet, "AXIdentifier") != "GoToWindow") {
    throw ChatGPTOperationFailure(kForeign);
  }
  if (parentOf(sheet) != panel) throw ChatGPTOperationFailure(kForeign);
  if (parentOf(panel) != page.window) throw ChatGPTOperationFailure(kForeign);

  // Counts path fields inside the sheet as well as open panels, so that the focused field is the
  // sole candidate. Nodes whose identifier can't be read are passed over, not treated as failures.
  const auto panels = openPanels(page.window);
  std::vector<AXElement> fields;
  for (const auto& node : descendants(sheet, false, true)) {
    AXRead identifier = platform::desktop().accessibility().attribute(node, "AXIdentifier");
    if (identifier.ok() && identifier.value && identifier.value->asString() &&
        *identifier.value->asString() == "PathTextField") {
      fields.push_back(node);
    }
  }
  auto settable = accessibility.isAttributeSettable(field, "AXValue");
  // The page address and its place in the window are compared too, because the tab behind the
  // panel may have changed while the panel was open.
  const bool ok = panels.size() == 1 && panels.front() == panel && fields.size() == 1 && fields.front() == field &&
                  settable.ok() && settable.value == true &&
                  pageURL(page.web) == std::optional<std::string>(page.url) && isWithin(page.web, page.window);
  if (!ok) throw ChatGPTOperationFailure("Couldn't verify the path field, original tab, and editable state.");
}

void ChatGPTBrowserSender::verifySelectedFile(const std::string& filePath, const AXElement& panel) {
  auto ofRole = [this](const AXElement& root, const char* role) {
    std::vector<AXElement> found;
    for (const auto& node : descendants(root, false, true)) {
      if (checkedString(node, "AXRole") == role) found.push_back(node);
    }
    return found;
  };
  std::vector<AXElement> selected;
  for (const auto& row : ofRole(panel, "AXRow")) {
    AXRead r = read(row, "AXSelected");
    // An unreadable row can't be skipped: it might be a second selected file, and the count below
    // would then be wrong.
    if (ax::isAbsent(r.status) || (r.ok() && (!r.value || r.value->isNull()))) {
      throw ChatGPTOperationFailure("Couldn't read the selected file state. Nothing was uploaded.");
    }
    if (!r.ok()) throw axReadFailure("AXSelected", r.status);
    if (!r.value->asBool()) throw ChatGPTOperationFailure("Couldn't verify the selected file state.");
    if (*r.value->asBool()) selected.push_back(row);
  }
  if (selected.size() != 1) throw ChatGPTOperationFailure("Exactly one ZIP must be selected in the file picker.");
  std::vector<std::string> addresses;
  for (const auto& field : ofRole(selected.front(), "AXTextField")) {
    auto value = checkedAttribute(field, "AXURL");
    if (!value) continue;
    // The address may come as a URL value or as text. Text that does not parse as a URL is
    // ignored, and exactly one address must remain.
    if (auto* u = value->asURL()) {
      addresses.push_back(*u);
    } else if (auto* s = value->asString(); s && url::parse(*s)) {
      addresses.push_back(*s);
    }
  }
  constexpr const char* kMismatch = "The selected file does not match the prepared ZIP. Nothing was uploaded.";
  if (addresses.size() != 1) throw ChatGPTOperationFailure(kMismatch);
  auto parts = url::parse(addresses.front());
  if (!parts || parts->scheme != "file" || parts->path.empty()) throw ChatGPTOperationFailure(kMismatch);
  // Links are resolved on both sides because the panel may name the same file by another route. On
  // macOS /tmp is a link to /private/tmp, so /tmp/a.zip and /private/tmp/a.zip count as equal.
  if (path::resolvingSymlinks(parts->path) != path::resolvingSymlinks(filePath))
    throw ChatGPTOperationFailure(kMismatch);
}

}  // namespace kelvo
