// The content-free diagnostics report and the read-only inspection of the Claude editor. Neither
// contains message content, editor text, labels or conversation links.

#include <sys/utsname.h>

#include <cmath>
#include <deque>

#include "Kelvo/Monitor/DesktopCommandMonitor.h"
#include "KelvoCore/Commands/ClaudeRoutes.h"
#include "KelvoCore/Commands/LineBreakProbe.h"
#include "KelvoCore/Support/Text.h"

namespace kelvo {

using platform::AXValue;
using platform::desktop;
namespace ax = platform::ax;

namespace {

// One allowance for the whole Claude inspection: finding the editor, the structural checks and the
// line metrics all spend from it. diagnoseClaudeComposer opens it, and the tree walk and the
// parameterized reads test it before they go on.
constexpr Duration inspectionBudget = std::chrono::milliseconds(160);

std::string operatingSystemVersion() {
  // uname returns 0 on success. The result is the kernel name and its release, in a form such as
  // "Darwin 23.4.0".
  struct utsname info {};
  if (::uname(&info) != 0) return "Unknown";
  return std::string(info.sysname) + " " + info.release;
}

// Roles that may lack AXChildren without stopping the editor search. For a role outside this list,
// a missing child list counts as an unread part of the tree and ends the walk.
bool isLeafRole(std::string_view role) {
  static constexpr std::string_view leaves[] = {"AXStaticText",  "AXButton",    "AXImage",       "AXMenuButton",
                                                "AXPopUpButton", "AXCheckBox",  "AXRadioButton", "AXSlider",
                                                "AXSplitter",    "AXScrollBar", "AXTextArea",    "AXTextField"};
  return std::find(std::begin(leaves), std::end(leaves), role) != std::end(leaves);
}

bool intersects(const platform::AXRect& a, const platform::AXRect& b) {
  // The comparisons are strict, so rectangles that only share an edge do not intersect: with a at
  // x=0 and width 100 and b at x=100, the test 100 < 100 fails.
  return a.origin.x < b.origin.x + b.size.width && b.origin.x < a.origin.x + a.size.width &&
         a.origin.y < b.origin.y + b.size.height && b.origin.y < a.origin.y + a.size.height;
}

// A non-negative integral number as diagnostics show it.
std::string numberText(const std::optional<AXValue>& value) {
  if (value) {
    // The upper bound is 2^63, the first double too large for long long, so the cast below stays
    // defined. The finite test also keeps NaN and infinity away from it. 12.0 becomes "12", while
    // 12.5 and -1 fall through to the mismatch text.
    if (auto n = value->asNumber();
        n && std::isfinite(*n) && *n >= 0 && *n < 9223372036854775808.0 && std::floor(*n) == *n) {
      return std::to_string(static_cast<long long>(*n));
    }
  }
  // diagnosticLineMetrics compares against this exact text to decide whether a line number is
  // usable, so both places must change together.
  return "Unsupported or type mismatch";
}

}  // namespace

// Assembles the report from bundle information and state stored by earlier activity; it starts no
// inspection of its own. The stored strings are appended unfiltered, so code that fills these
// members has to keep message content out of them.
std::string DesktopCommandMonitor::diagnosticReport() const {
  const auto& info = desktop().bundleInfo();
  std::string report = "Kelvo: " + info.string("CFBundleShortVersionString").value_or("Development") + " (" +
                       info.string("KelvoGitRevision").value_or("Unknown") + ")";
  report += "\nmacOS: " + operatingSystemVersion();
  report += "\nTarget apps: ";
  for (Agent agent : {Agent::codex, Agent::claude}) {
    if (agent == Agent::claude) report += " / ";
    // find is used because this const method cannot insert into the map. An agent with no entry is
    // reported as "Not detected".
    const auto it = targetVersions_.find(agent);
    report += label(agent) + ": " + (it != targetVersions_.end() ? it->second : std::string("Not detected"));
  }
  report += std::string("\nMonitoring: ") + (isMonitoring_ ? "Started" : "Stopped") +
            " / Accessibility: " + (accessibilityGranted_ ? "true" : "false") +
            " / Input Monitoring: " + (inputMonitoringPermission_.granted ? "true" : "false");
  report += "\nRead preparation: " + accessibilityPreparationDescription_;
  report += "\nInput method: " + inputModeDescription_;
  report += "\nCommand removal: " +
            (commandRemovalDescription_.empty() ? std::string("Not attempted") : commandRemovalDescription_);
  report += "\nRemoval diagnostics: " + records_.commandRemovalDiagnostics;
  report += "\nCodex keybindings: " + codexKeybindingStatus_;
  report += "\n" + claudeJapaneseCompatibilityDescription();
  report += "\nLast /kelvo attempt:\n" + lastCommandDiagnostics_;
  report += "\nLast key decision (including later input):\n" + diagnostics_ +
            "\nJapanese Return: " + records_.japaneseAttemptReport;
  report += "\n" + records_.returnHistory.report();
  report += "\nCodex conversation structure (not used for selection):\n" + records_.codexRouteDiagnostic;
  report += "\nGoogle Japanese candidate window (anonymous; not used for composition decisions):\n" +
            records_.googleWindowCommandReport;
  report += "\nInput method observations (explicit recording; no content):\n" + imeObservationReport_;
  return report;
}

void DesktopCommandMonitor::copyDiagnostics() {
  auto& pasteboard = desktop().pasteboard();
  // Clearing comes before the write and nothing is restored afterwards, so a failed write does not
  // bring back what the clipboard held.
  pasteboard.clear();
  platform::PasteboardItem item;
  item.setData(platform::pasteboardType::plainText, diagnosticReport());
  if (pasteboard.write({item})) {
    // The outcome goes to status_ rather than diagnostics_. The report includes diagnostics_, so
    // copying leaves the recorded key decision as it was.
    publish(status_, "Copied diagnostics without message content, label contents, or conversation URLs.");
  } else {
    publish(status_, "Couldn't copy diagnostics to the clipboard.");
  }
}

// Looks for Claude's editor through focus first, then through a search of the window, checks its
// structure, and publishes findings in diagnostics_. The sequence is publish to replace the text,
// publishAppend to extend it, then a final rewrite that adds the header, timing and facts.
void DesktopCommandMonitor::diagnoseClaudeComposer() {
  if (!isTrusted()) {
    publish(diagnostics_, "Claude editor read-only inspection: Accessibility not granted");
    return;
  }
  std::optional<platform::RunningApplication> claude;
  for (const auto& app : desktop().applications().runningApplications()) {
    if (app.bundleID == KelvoCommandPolicy::claudeBundleID) {
      claude = app;
      break;
    }
  }
  if (!claude) {
    publish(diagnostics_, "Claude editor read-only inspection: Claude is not running");
    return;
  }
  const Uptime start = uptime();
  // Both early returns lie above this point. From here on, control must reach closeBudget at the
  // end, so a new return in between would leave the budget open.
  openBudget(inspectionBudget);
  diagnosticFacts_.clear();
  publish(diagnostics_, "Claude editor read-only inspection: Started");
  diagnosticDiscoverySummary_.reset();
  auto& ax = desktop().accessibility();
  const Element app = ax.applicationElement(claude->pid);
  ax.setMessagingTimeout(app, axTimeout);

  std::optional<Element> target;
  const auto focus = attribute(app, "AXFocusedUIElement");
  if (focus.ok() && focus.value && focus.value->asElement()) {
    target = *focus.value->asElement();
  } else if ((focus.status == ax::noValue || focus.status == ax::attributeUnsupported) && !callbackReadFailed_) {
    target = visibleClaudeComposerForDiagnosis(app);
  }
  if (!target) {
    publish(diagnostics_, "Claude / Inspection target: Neither focus nor a unique visible editor could be verified");
  } else {
    ax.setMessagingTimeout(*target, axTimeout);
    const bool known = isKnownComposer(*target, Agent::claude);
    // Tested before the match result, since a failed read can make the editor look unknown without
    // proving a mismatch. If neither branch applies, nothing is published here and diagnostics_
    // keeps what it already held.
    if (callbackReadFailed_) {
      publish(diagnostics_,
              "Claude / " + callbackFailureDescription_.value_or("AX read failed or time budget exceeded"));
    } else if (known) {
      publish(diagnostics_, "Claude / Regular conversation editor and nearby controls: Match");
      compositionState(*target);
      const auto value = stringAttribute(*target, "AXValue");
      const auto selection = selectedRange(*target);
      // Value and selection are both needed: the shape and text length come from one, the query
      // positions from the other. Only the shape and numbers are published, not the text.
      if (value && selection) {
        publishAppend(diagnostics_, "\nCurrent input shape: " + LineBreakProbe::valueShape(*value) +
                                        ", selection location=" + std::to_string(selection->location) +
                                        ", selection length=" + std::to_string(selection->length));
        // The length is counted in UTF-16 units to match accessibility ranges. A letter followed
        // by an emoji outside the basic plane counts as 3, not 2.
        publishAppend(diagnostics_, "\n" + diagnosticLineMetrics(*target, *selection,
                                                                 static_cast<std::int64_t>(text::utf16Length(*value))));
      }
    }
  }

  // Finish.
  const std::string passThrough = " / Return: Pass through";
  // Works on a copy and removes each occurrence of the Return outcome, because this inspection
  // decides nothing about a key press. "X / Return: Pass through" becomes "X". Each pass shortens
  // the string, so the loop ends.
  std::string findings = diagnostics_;
  for (auto at = findings.find(passThrough); at != std::string::npos; at = findings.find(passThrough)) {
    findings.erase(at, passThrough.size());
  }
  publish(diagnostics_, "Read only (no input, send, or Return decision)\n" + findings);
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(uptime() - start).count();
  publishAppend(diagnostics_, "\nElapsed: " + std::to_string(ms) + "ms\n");
  // The elapsed line already ends with a newline, so the first fact gets no separator and later
  // ones do.
  for (std::size_t i = 0; i < diagnosticFacts_.size(); ++i)
    publishAppend(diagnostics_, (i ? "\n" : "") + diagnosticFacts_[i]);
  // Set only if the window search ran: it is reset before the focus read, and the search fills it
  // on success and on failure alike.
  if (diagnosticDiscoverySummary_) {
    publishAppend(diagnostics_, "\nVisible editor search (diagnostics only): " + *diagnosticDiscoverySummary_);
  }
  diagnosticFacts_.clear();
  closeBudget();
}

// Returns an editor only after the whole reachable tree has been walked and exactly one candidate
// found. A partial walk cannot prove that the candidate is unique, so an unreadable element or an
// exceeded limit gives up with a reason instead of a best guess. The caller must have opened the
// budget.
std::optional<DesktopCommandMonitor::Element> DesktopCommandMonitor::visibleClaudeComposerForDiagnosis(
    const Element& application) {
  std::vector<Element> visited;
  int candidates = 0;
  // Captures by reference, so the summary shows the counts at the moment of failure. It returns an
  // empty optional so that callers can write "return fail(...)".
  const auto fail = [&](const std::string& reason) -> std::optional<Element> {
    diagnosticDiscoverySummary_ = "Stopped: " + reason + " / Read " + std::to_string(visited.size()) +
                                  " elements / Candidates " + std::to_string(candidates) + " items";
    return std::nullopt;
  };

  // 1. The window.
  std::optional<Element> window;
  const auto main = attribute(application, "AXMainWindow");
  if (main.ok() && main.value && main.value->asElement()) {
    // Separates a failed read from an application that merely reports no main window. Only the
    // latter may fall back to the window list.
    window = *main.value->asElement();
  } else if (callbackReadFailed_) {
    return fail("mainWindow AX=" + std::to_string(main.status));
  } else {
    const auto windows = attribute(application, "AXWindows");
    if (!windows.ok() || !windows.value || !windows.value->asElements()) {
      return fail("Window list AX=" + std::to_string(windows.status) + ", array not verified");
    }
    const auto& list = *windows.value->asElements();
    // With no main window to prefer, a list of zero or of two or more windows gives no basis for a
    // choice.
    if (list.size() != 1) {
      return fail("mainWindow AX=" + std::to_string(main.status) + ", window count=" + std::to_string(list.size()) +
                  "; not unique");
    }
    window = list.front();
  }
  // 2.
  const auto minimized = attribute(*window, "AXMinimized");
  // Only a state that was read and equals false passes; a missing or unreadable one stops the
  // search.
  if (!minimized.ok() || !minimized.value || minimized.value->asBool() != false) {
    return fail("Minimized state AX=" + std::to_string(minimized.status) + ", non-minimized state not verified");
  }
  // 3.
  const auto windowFrame = diagnosticFrame(*window);
  if (!windowFrame) return fail("Window bounds: " + diagnosticFrameFailure_);

  // 4. Breadth-first walk.
  struct Entry {
    Element element;
    int depth;
    // Inherited from the ancestors, so a text area counts as an editor only somewhere beneath an
    // AXWebArea.
    bool insideWebArea;
  };
  std::deque<Entry> queue{{*window, 0, false}};
  std::optional<Element> candidate;
  while (!queue.empty()) {
    const Entry entry = queue.front();
    queue.pop_front();
    if (!hasAXBudget()) return fail(callbackFailureDescription_.value_or("Time budget exhausted"));
    // Checked before the element is recorded, so 160 elements can be visited and the next one
    // fails. The depth limit works likewise: level 64 is read, level 65 is not.
    if (visited.size() >= 160) return fail("160-element limit");
    if (entry.depth > 64) return fail("64-level limit");
    // An element reached twice could be counted as two candidates, and a cycle would be followed
    // until a limit stopped it.
    if (std::find(visited.begin(), visited.end(), entry.element) != visited.end()) {
      return fail("Cycle or duplicate element");
    }
    visited.push_back(entry.element);
    desktop().accessibility().setMessagingTimeout(entry.element, axTimeout);
    const auto roleRead = attribute(entry.element, "AXRole");
    if (!roleRead.ok() || !roleRead.value || !roleRead.value->asString()) {
      return fail("Role read AX=" + std::to_string(roleRead.status));
    }
    const std::string role = *roleRead.value->asString();
    bool inside = entry.insideWebArea;
    if (role == "AXWebArea") {
      const auto frame = diagnosticFrame(entry.element);
      if (!frame) return fail("Web area bounds: " + diagnosticFrameFailure_);
      // Skips the whole subtree of a web area outside the window, which saves budget for the
      // visible ones.
      if (!intersects(*frame, *windowFrame)) continue;
      inside = true;
    } else if (inside && role == "AXTextArea") {
      const auto classRead = attribute(entry.element, "AXDOMClassList");
      if (!classRead.ok() || !classRead.value || !classRead.value->asStrings()) {
        return fail("Class array read AX=" + std::to_string(classRead.status));
      }
      const auto& classes = *classRead.value->asStrings();
      // A text area without this class is not a candidate, but it still goes on to the child read
      // below.
      if (std::find(classes.begin(), classes.end(), "ProseMirror") != classes.end()) {
        const auto frame = diagnosticFrame(entry.element);
        if (!frame) return fail("Editor bounds: " + diagnosticFrameFailure_);
        if (!intersects(*frame, *windowFrame)) continue;
        // Counted before the duplicate test so that the failure summary reports 2 candidates
        // rather than 1.
        ++candidates;
        if (candidate) return fail("Multiple visible candidates");
        candidate = entry.element;
        // The editor's own children are not walked, so its content uses up neither the element
        // limit nor the budget.
        continue;
      }
    }
    const auto children = attribute(entry.element, "AXChildren");
    if (children.status == ax::noValue || children.status == ax::attributeUnsupported) {
      if (isLeafRole(role)) continue;
      return fail("Container children read AX=" + std::to_string(children.status) +
                  ", role=" + DiagnosticSummary::role(role));
    }
    if (!children.ok() || !children.value || !children.value->asElements()) {
      return fail("Child array read AX=" + std::to_string(children.status));
    }
    const auto& list = *children.value->asElements();
    if (list.size() > 64) return fail("Child count " + std::to_string(list.size()) + " exceeds limit of 64");
    // Passes on the updated flag, not entry.insideWebArea, so direct children of a web area
    // already count as inside it.
    for (const auto& child : list) queue.push_back({child, entry.depth + 1, inside});
  }
  if (!callbackReadFailed_ && candidates == 1 && candidate) {
    diagnosticDiscoverySummary_ = "Traversal completed: " + std::to_string(visited.size()) +
                                  " elements, one visible candidate (continue to structural checks)";
    return candidate;
  }
  // Also reached when the walk finished without finding any candidate.
  return fail("Candidate count or AX read failure after traversal");
}

// Yields a frame only if both reads succeed with finite numbers and a positive size. Negative
// origins are accepted, as on a display left of the main one: (-1200, 40) with 800 by 600 passes,
// while a width of 0 does not.
std::optional<platform::AXRect> DesktopCommandMonitor::diagnosticFrame(const Element& element) {
  const auto position = attribute(element, "AXPosition");
  const auto size = attribute(element, "AXSize");
  // Written before the checks so that each empty return leaves an explanation. It is set on
  // success too, so it means something only after an empty result.
  diagnosticFrameFailure_ = "Position AX=" + std::to_string(position.status) +
                            ", size AX=" + std::to_string(size.status) +
                            ", value type or positive finite bounds not verified";
  if (!position.ok() || !size.ok() || !position.value || !size.value) return std::nullopt;
  const auto p = position.value->asPoint();
  const auto s = size.value->asSize();
  if (!p || !s) return std::nullopt;
  if (!std::isfinite(p->x) || !std::isfinite(p->y) || !std::isfinite(s->width) || !std::isfinite(s->height) ||
      !(s->width > 0) || !(s->height > 0)) {
    return std::nullopt;
  }
  return platform::AXRect{*p, *s};
}

// Queries line positions and caret bounds and joins the results on one line. Each part carries its
// own AX status, so one unsupported query does not suppress the others.
std::string DesktopCommandMonitor::diagnosticLineMetrics(const Element& editor, platform::AXRange selection,
                                                         std::int64_t textLength) {
  auto& ax = desktop().accessibility();
  const auto parameterized = [&](std::string_view name, const AXValue& parameter) -> platform::AXRead {
    // Once the budget is spent, the query is not sent and reads as cannotComplete, so the
    // remaining parts are still listed.
    if (!hasAXBudget()) return {ax::cannotComplete, std::nullopt};
    auto read = ax.parameterizedAttribute(editor, name, parameter);
    recordAXResult(read.status);
    return read;
  };
  std::vector<std::string> parts;
  const auto insertion = attribute(editor, "AXInsertionPointLineNumber");
  const std::string insertionNumber = insertion.ok() ? numberText(insertion.value) : numberText(std::nullopt);
  parts.push_back("Insertion line: AX=" + std::to_string(insertion.status) + ", value=" + insertionNumber);
  const auto lineAtSelection =
      parameterized("AXLineForIndex", AXValue::number(static_cast<double>(selection.location)));
  parts.push_back("Line at selection: AX=" + std::to_string(lineAtSelection.status) +
                  ", value=" + numberText(lineAtSelection.ok() ? lineAtSelection.value : std::nullopt));
  // The index equals the length, one past the last unit: for "ab", a newline and "cd" it is 5.
  const auto lineAtEnd = parameterized("AXLineForIndex", AXValue::number(static_cast<double>(textLength)));
  parts.push_back("Line at end of content: AX=" + std::to_string(lineAtEnd.status) +
                  ", value=" + numberText(lineAtEnd.ok() ? lineAtEnd.value : std::nullopt));
  // The range query is sent only with a non-negative whole line number. It passes the original AX
  // value, not the formatted text.
  if (insertion.ok() && insertion.value && insertionNumber != "Unsupported or type mismatch") {
    const auto range = parameterized("AXRangeForLine", *insertion.value);
    std::string text = "Unsupported or type mismatch";
    if (range.ok() && range.value) {
      if (auto r = range.value->asRange(); r && r->location >= 0 && r->length >= 0) {
        text = "Location" + std::to_string(r->location) + ", length" + std::to_string(r->length);
      }
    }
    parts.push_back("Insertion line range: AX=" + std::to_string(range.status) + ", " + text);
  }
  std::vector<std::optional<double>> ys;
  for (std::int64_t location : {std::int64_t{0}, selection.location}) {
    // Zero-length ranges ask for the caret position at the start and at the selection. Width is
    // not tested below, since an empty range may have none; a usable height is enough.
    const auto bounds = parameterized("AXBoundsForRange", AXValue::range(location, 0));
    std::optional<platform::AXRect> rect;
    if (bounds.ok() && bounds.value) rect = bounds.value->asRect();
    const bool valid =
        rect && std::isfinite(rect->origin.y) && std::isfinite(rect->size.height) && rect->size.height > 0;
    parts.push_back(std::string(location == 0 ? "Start" : "Selection") +
                    " bounds: AX=" + std::to_string(bounds.status) + ", valid=" + (valid ? "true" : "false"));
    // Pushes an empty entry for invalid bounds, which keeps index 0 for the start and index 1 for
    // the selection.
    ys.push_back(valid ? std::optional<double>(rect->origin.y) : std::nullopt);
  }
  if (ys.size() == 2 && ys[0] && ys[1]) {
    const double d = *ys[1] - *ys[0];
    // The limit keeps the rounded value well inside long long and drops implausible distances. A
    // start at y=300 and a selection at y=340 report 40, which shows the spacing without revealing
    // where the window is.
    if (std::isfinite(d) && std::fabs(d) < 100000) {
      parts.push_back("Vertical difference between start and selection (no absolute coordinates)=" +
                      std::to_string(static_cast<long long>(std::round(d))));
    }
  }
  std::string line = "Public line information (diagnostics only): ";
  for (std::size_t i = 0; i < parts.size(); ++i) line += (i ? " / " : "") + parts[i];
  return line;
}

}  // namespace kelvo
