// Bringing a Claude Code conversation up by its deep link, after proving that leaving the page
// shown now cannot disturb what the user is typing there.

#include <cmath>

#include "Kelvo/Delivery/ClaudeDesktopRelaySender.h"
#include "Kelvo/Delivery/ClaudeReadiness.h"
#include "KelvoCore/Commands/GoogleIMEWindowPolicy.h"
#include "KelvoCore/Support/Hosts.h"
#include "KelvoCore/Support/Url.h"
#include "Platform/Desktop.h"

namespace kelvo {

namespace ax = platform::ax;
using platform::AXElement;
using platform::AXValue;
using Snapshot = ClaudeDesktopRelaySender::Snapshot;

namespace {

// Called only from the reads that navigateToConversation polls with. The false retry flag set here
// is replaced there, where the outer catch rebuilds the error with true.
[[noreturn]] void windowChanged() {
  throw RelaySendError(std::string(ClaudeDesktopRelaySender::windowChangedMessage), false);
}

// Drops the fraction instead of rounding, so 0.0259 s is reported as 25.
long long truncatedMilliseconds(double s) { return static_cast<long long>(std::trunc(s * 1000)); }

// Where Google Japanese Input is installed, as the input method's own bundle.
constexpr std::string_view googleIMEBundlePath = "/Library/Input Methods/GoogleJapaneseInput.app";
// The bundle at the path above must carry this identifier before its version is used. Otherwise
// the version stays empty when it goes to the compatibility policy.
constexpr std::string_view googleIMEBundleID = "com.google.inputmethod.Japanese";

// The arguments are not interchangeable: a is the earlier reading and b the later one, and only b
// is tested for an attachment or a reply in progress. Send buttons are compared by presence, so a
// button element that was replaced in between still matches, while a replaced editor or page does
// not.
bool sameComposerState(const Snapshot& a, const Snapshot& b) {
  return a.editor == b.editor && a.page == b.page && a.text == b.text &&
         static_cast<bool>(a.sendButton) == static_cast<bool>(b.sendButton) && !b.hasAttachment && !b.isResponding;
}

}  // namespace

// Callers compare the whole result with an earlier one, so every field filled here is something
// that must not change during navigation. The selection is filled only when the composition state
// stays unknown, so a moved caret matters only in that case.
ClaudeDesktopRelaySender::NavigationInput ClaudeDesktopRelaySender::navigationInput(const Snapshot& snapshot) {
  NavigationInput input;
  // Read directly and not through readRecorded, so the status of this attribute does not reach the
  // attempt history.
  const platform::AXRead marked = accessibility().attribute(snapshot.editor, "AXTextInputMarkedTextMarkerRange");
  if (marked.status == ax::noValue) {
    input.marked = MarkedTextEvidence::absent;
  } else if (marked.status == ax::attributeUnsupported) {
    input.marked = MarkedTextEvidence::unsupported;
  } else if (marked.status == ax::success) {
    // A successful read with no value or a null value means no marked text; a value of any other
    // form counts as text being composed.
    input.marked = !marked.value || marked.value->isNull() ? MarkedTextEvidence::absent : MarkedTextEvidence::marked;
  } else {
    editorVerificationFailure();
  }

  bool asciiCapable = false;
  if (auto source = platform::desktop().inputSources().currentKeyboardSource()) {
    input.sourceID = source->id;
    input.mode = source->inputModeID;
    input.type = source->type;
    asciiCapable = source->asciiCapable.value_or(false);
  }

  // Marked text decides first: even an ASCII source or a blank text cannot turn it into a clear
  // state.
  if (input.marked == MarkedTextEvidence::marked) {
    input.composition = CompositionState::composing;
    return input;
  }
  // With no marked text seen, a blank composer is clear under any input source, since there is no
  // draft to disturb. For example, a text of one newline is clear even with a Japanese source
  // selected.
  if (isEmptyComposer(snapshot.text) || KnownASCIISource::matches(input.sourceID, input.type, asciiCapable)) {
    input.composition = CompositionState::clear;
    return input;
  }
  input.composition = CompositionState::unknown;
  // Neither test settled the state, so the selection becomes part of the evidence. Without a
  // readable, non-negative range a later comparison could not notice that the user moved the
  // caret, so the step stops.
  const platform::AXRead range = accessibility().attribute(snapshot.editor, "AXSelectedTextRange");
  if (range.status != ax::success || !range.value) editorVerificationFailure();
  const std::optional<platform::AXRange> r = range.value->asRange();
  if (!r || r->location < 0 || r->length < 0) editorVerificationFailure();
  input.selectionLocation = r->location;
  input.selectionLength = r->length;
  return input;
}

// A cheaper second reading for googleInputGuard: it climbs from the known editor through the page
// to the window instead of walking the whole tree. This proves that the same editor still sits in
// the same page, on the same route, inside the same window.
Snapshot ClaudeDesktopRelaySender::refreshNavigationComposer(const Snapshot& snapshot, const AXElement& window,
                                                             const std::string& path) {
  AXElement current = snapshot.editor;
  bool pageSeen = false;
  bool finished = false;
  // At most 64 elements are examined, the editor included, so a parent chain that loops or never
  // reaches the window ends in a failure.
  for (int visited = 0; visited < 64 && !finished; ++visited) {
    if (current == snapshot.page) {
      platform::AXRead read = readRecorded(current, "AXURL");
      std::optional<std::string> address;
      if (read.ok() && read.value) {
        if (const std::string* u = read.value->asURL()) address = *u;
        if (const std::string* s = read.value->asString()) address = *s;
      }
      const std::optional<url::Components> c = address ? url::parse(*address) : std::nullopt;
      if (!c || c->scheme != "https" || c->host != hosts::claudeWeb || c->path != path) {
        editorVerificationFailure();
      }
      pageSeen = true;
      if (current == window) {
        finished = true;
        break;
      }
    } else if (current == window) {
      // Meeting the window before the page means that the editor no longer belongs to the page of
      // the snapshot.
      if (!pageSeen) editorVerificationFailure();
      finished = true;
      break;
    }
    platform::AXRead parent = readRecorded(current, "AXParent");
    if (!parent.ok() || !parent.value || !parent.value->asElement()) editorVerificationFailure();
    current = *parent.value->asElement();
  }
  if (!finished) editorVerificationFailure();
  std::optional<std::string> text = checkedString(snapshot.editor, "AXValue");
  if (!text) editorVerificationFailure();
  return composerSnapshot(snapshot.editor, snapshot.page, snapshot.responseNodes, std::move(*text), false);
}

// Runs once before the deep link is opened and again on each poll that still finds the source
// page. It needs a fresh reading equal to the given one, and answers that fresh reading.
Snapshot ClaudeDesktopRelaySender::verifyNavigationSource(const Snapshot& source, const std::string& path,
                                                          const AXElement& window, const NavigationInput& input) {
  // Passing the earlier page and editor makes a replaced element fail, even when its text is the
  // same. A page that has left the route surfaces as RouteSnapshotMismatch, which the polling code
  // handles separately.
  Snapshot fresh = snapshot(path, false, window, source.page, source.editor, false);
  if (!sameComposerState(source, fresh) || !(navigationInput(fresh) == input) || !(focusedClaudeWindow() == window)) {
    editorVerificationFailure();
  }
  if (input.composition == CompositionState::composing) {
    throw RelaySendError(
        "The source Claude editor has unconfirmed composition. No conversation navigation was performed.", false);
  }
  // Only the unknown state needs evidence from the candidate window; a clear state skips this
  // check.
  if (input.composition == CompositionState::unknown) googleInputGuard(fresh, path, window, input, source);
  if (fresh.sendButton && fresh.text.empty()) {
    throw RelaySendError(
        "The source Claude editor and Send button states disagree. No conversation navigation was performed.", false);
  }
  return fresh;
}

// Returns normally only when the policy allows leaving the draft; every other outcome throws. It
// first settles compatibility, then samples the candidate window, then proves that nothing moved
// while the sample was taken.
void ClaudeDesktopRelaySender::googleInputGuard(const Snapshot& fresh, const std::string& path, const AXElement& window,
                                                const NavigationInput& input, const Snapshot& source) {
  platform::Applications& applications = platform::desktop().applications();
  const std::optional<platform::RunningApplication> front = applications.frontmostApplication();
  std::optional<std::string> claudeVersion;
  if (front) claudeVersion = applications.bundleShortVersion(front->bundlePath);
  std::optional<std::string> imeVersion;
  if (applications.bundleIdentifier(std::string(googleIMEBundlePath)) == googleIMEBundleID) {
    imeVersion = applications.bundleShortVersion(std::string(googleIMEBundlePath));
  }
  const auto view = [](const std::optional<std::string>& s) {
    return s ? std::optional<std::string_view>(*s) : std::nullopt;
  };
  if (!GoogleIMEWindowPolicy::isCompatible(GoogleIMEWindowPolicy::Profile::claudeCode, view(claudeVersion),
                                           view(input.sourceID), view(input.mode), view(input.type), view(imeVersion),
                                           std::nullopt)) {
    throw RelaySendError(
        "The source Japanese input method or Claude Code version is unsupported. Input was not changed.", false);
  }

  // Taken before the candidate read, so that the policy can relate the sample's own start and end
  // to this verification.
  const double verificationStarted = uptimeSeconds();
  // The composer is read again after the candidate sample, not before it, so that typing during
  // the sample shows up as a difference.
  const std::optional<GoogleIMEWindowReader::Sample> sample = navigationWindowReader().readFresh(0.025);
  const Snapshot refreshed = refreshNavigationComposer(source, window, path);

  const std::optional<platform::RunningApplication> frontNow = applications.frontmostApplication();
  // Two readings without a frontmost application count as equal; otherwise both must exist and
  // have the same process id.
  const bool sameFront = (!front && !frontNow) || (front && frontNow && front->pid == frontNow->pid);
  // Tested before the missing sample below, so a draft that changed is reported as such even when
  // the candidate read also failed.
  if (!sameFront || !(focusedClaudeWindow() == window) || !sameComposerState(fresh, refreshed) ||
      !(navigationInput(refreshed) == input)) {
    throw RelaySendError(
        "The source conversation, draft, or input state changed. No conversation navigation was performed.", false);
  }
  if (!sample) {
    throw RelaySendError(
        "Couldn't read Japanese candidate state in the source editor. No conversation navigation was performed.",
        false);
  }
  const double now = uptimeSeconds();
  if (GoogleIMEWindowPolicy::allowsPreservingDraftNavigation(GoogleIMEWindowDiagnostic::policyState(sample->state),
                                                             sample->started, sample->started + sample->duration,
                                                             verificationStarted, now, true, true, input.marked)) {
    return;
  }
  const std::string reason = sample->state == GoogleIMEWindowDiagnostic::State::present
                                 ? "Japanese candidates are visible"
                                 : "Japanese candidate state could not be rechecked within the time limit";
  // Both times count from the start of the sample. With a start at 8.0 s, a duration of 0.0125 s
  // and the clock now at 8.03125 s, the text says 12 ms and 31 ms.
  throw RelaySendError("In the source editor, " + reason +
                           ". The draft was kept; no conversation navigation was performed.\nCandidate read: " +
                           std::to_string(truncatedMilliseconds(sample->duration)) + " ms / Recheck completed: " +
                           std::to_string(truncatedMilliseconds(uptimeSeconds() - sample->started)) +
                           " ms / State: " + std::string(GoogleIMEWindowDiagnostic::rawValue(sample->state)),
                       false);
}

// Waits for a readable source page, proves twice that it can be left, opens the deep link and then
// polls until the destination shows in the same window. The id is taken by value, so it lives in
// the coroutine frame across the suspensions.
Task<AXElement> ClaudeDesktopRelaySender::navigateToConversation(std::string desktopSessionID) {
  LifeToken alive = lifetime_.token();
  try {
    const std::optional<ClaudeConversationNavigation::Target> target =
        ClaudeConversationNavigation::target(desktopSessionID);
    if (!target) editorVerificationFailure();
    attemptHistory_.stage(Stage::sourceRoute);
    const AXElement window = focusedClaudeWindow();

    // The focused window is checked on both sides of the page read, so a path is accepted only if
    // the window had the focus before and after it.
    std::function<std::optional<std::string>(int)> sourceRead = [this, alive, window](int n) {
      if (!alive) throw CancellationError();
      if (auto* attempt = attemptHistory_.active()) attempt->readinessReads = n;
      if (!(focusedClaudeWindow() == window)) windowChanged();
      std::optional<std::string> path = currentCodePagePath(window);
      if (!(focusedClaudeWindow() == window)) windowChanged();
      return path;
    };
    Task<std::string> sourceWait = ClaudeReadiness::wait<std::string>(ClaudeReadiness::maximumReads,
                                                                      ClaudeReadiness::timeout, std::move(sourceRead));
    const std::string currentPath = co_await std::move(sourceWait);
    // The sender may have gone away during the wait, so the token is tested before any member is
    // touched.
    if (!alive) throw CancellationError();

    if (auto* attempt = attemptHistory_.active()) attempt->routeMatches = currentPath == target->path;
    // When the destination is already shown, nothing is left behind, so the checks on drafts,
    // attachments and replies are skipped.
    if (currentPath == target->path) co_return window;

    attemptHistory_.stage(Stage::sourceSnapshot);
    // A draft is allowed here, and no element is expected yet. The window is enforced by the
    // second reading in verifyNavigationSource.
    const Snapshot source = snapshot(currentPath, false, AXElement(), AXElement(), AXElement(), false);
    const NavigationInput input = navigationInput(source);
    if (source.hasAttachment) {
      throw RelaySendError("The source Claude editor has an attachment. No conversation navigation was performed.",
                           false);
    }
    if (source.isResponding) {
      throw RelaySendError("Claude is replying in the source conversation. No conversation navigation was performed.",
                           false);
    }
    if (input.composition == CompositionState::composing) {
      throw RelaySendError(
          "The source Claude editor has unconfirmed composition. No conversation navigation was performed.", false);
    }
    // Two readings in a row must agree before the link is opened, and this second one becomes the
    // baseline for the polls.
    const Snapshot verified = verifyNavigationSource(source, currentPath, window, input);

    attemptHistory_.stage(Stage::navigationOpen);
    if (!platform::desktop().applications().openURL(target->url)) {
      throw RelaySendError("Couldn't start Claude conversation navigation. No message was inserted.", false);
    }

    attemptHistory_.stage(Stage::navigationWait);
    const std::string targetPath = target->path;
    // Answers the window once the destination shows, and nothing while no Claude Code page shows
    // or the source page stands unchanged. Any third route ends the wait with an error.
    std::function<std::optional<AXElement>(int)> destinationRead =
        [this, alive, window, targetPath, currentPath, verified, input](int n) -> std::optional<AXElement> {
      if (!alive) throw CancellationError();
      if (auto* attempt = attemptHistory_.active()) attempt->readinessReads = n;
      if (!(focusedClaudeWindow() == window)) windowChanged();
      const std::optional<std::string> shown = currentCodePagePath(window);
      if (!shown) return std::nullopt;
      if (auto* attempt = attemptHistory_.active()) attempt->routeMatches = *shown == targetPath;
      if (*shown == targetPath) {
        if (!(focusedClaudeWindow() == window)) windowChanged();
        return window;
      }
      if (*shown != currentPath) {
        throw RelaySendError("Claude navigated to another conversation. Stopped without inserting a message.", false);
      }
      try {
        // Until the page switches, the user can still type in the source editor; a change to its
        // draft or input state ends the navigation.
        verifyNavigationSource(verified, currentPath, window, input);
      } catch (const RouteSnapshotMismatch&) {
        // The page changed while it was being checked: only the destination may be shown now.
        if (!(focusedClaudeWindow() == window)) windowChanged();
        const std::optional<std::string> again = currentCodePagePath(window);
        // An empty answer does not equal the target, so a page that merely vanished ends in the
        // failure below.
        if (again == targetPath) {
          if (!(focusedClaudeWindow() == window)) windowChanged();
          return window;
        }
        editorVerificationFailure();
      }
      if (!(focusedClaudeWindow() == window)) windowChanged();
      return std::nullopt;
    };
    Task<AXElement> destinationWait = ClaudeReadiness::wait<AXElement>(
        ClaudeReadiness::maximumReads, ClaudeReadiness::timeout, std::move(destinationRead));
    AXElement shownWindow = co_await std::move(destinationWait);
    co_return shownWindow;
  } catch (const CancellationError&) {
    // Cancellation passes through unwrapped, so that it does not turn into a retryable send error.
    throw;
  } catch (const std::exception& error) {
    // Every other failure keeps its text but becomes retryable, including those raised above with
    // false. This holds because no step here inserts text or presses Send.
    throw RelaySendError(error.what(), true);
  }
}

}  // namespace kelvo
