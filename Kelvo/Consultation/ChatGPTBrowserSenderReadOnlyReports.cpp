// The read-only reports on the ChatGPT tab offered to developers: the editor and its region,
// the page's readiness, and the file panel. They only read; their reports carry no page content.

#include <algorithm>
#include <array>
#include <functional>

#include "Kelvo/Consultation/ChatGPTBrowserSender.h"
#include "Kelvo/Consultation/ChatGPTErrorDescription.h"
#include "KelvoCore/Support/Text.h"
#include "KelvoCore/Support/Url.h"
#include "Platform/Desktop.h"

namespace kelvo {

using platform::AXElement;
using platform::AXRead;
using platform::AXValue;
namespace ax = platform::ax;
using Phase = ChatGPTDeliveryTrace::Phase;

namespace {

std::string boolText(bool value) { return value ? "true" : "false"; }

// The separator goes between parts, so an empty list gives an empty string and a single part
// stands alone.
std::string joined(const std::vector<std::string>& parts, std::string_view separator) {
  std::string out;
  for (std::size_t i = 0; i < parts.size(); ++i) {
    if (i) out += separator;
    out += parts[i];
  }
  return out;
}

// Ignores the status: a failed read without text gives nullopt just like a non-text value. Reports
// that need the difference print the status beside it.
std::optional<std::string> stringValue(const AXRead& read) {
  if (read.value && read.value->asString()) return *read.value->asString();
  return std::nullopt;
}

// "kind" of a raw read: the token of its text, or "unavailable" without one.
std::string kindOf(const AXRead& read) {
  auto text = stringValue(read);
  return text ? ChatGPTReportText::diagnosticTextKind(text) : std::string("unavailable");
}

std::string nameOf(const AXRead& read) { return ChatGPTReportText::diagnosticAXName(stringValue(read)); }

// A list of names for a report: each name filtered, sorted, comma-joined; "unavailable" when the
// copy gave none.
std::string nameList(const platform::AXResult<std::vector<std::string>>& result) {
  if (result.status != ax::success || !result.value) return "unavailable";
  std::vector<std::string> names;
  // A name the filter rejects becomes a placeholder and isn't dropped, so the number of entries
  // stays true. For example, AXValue, Foo, AXRole gives "AXRole,AXValue,other-or-unavailable". An
  // empty list gives an empty string, not "unavailable".
  for (const auto& name : *result.value) names.push_back(ChatGPTReportText::diagnosticAXName(name));
  std::sort(names.begin(), names.end());
  return joined(names, ",");
}

// An identifier for a climb line: itself when it is one of `known`, "other" for any other text,
// "unavailable" without one.
std::string identifierKind(const AXRead& read, std::initializer_list<std::string_view> known) {
  auto id = stringValue(read);
  if (!id) return "unavailable";
  return std::find(known.begin(), known.end(), *id) != known.end() ? *id : std::string("other");
}

constexpr std::array<const char*, 3> kCountedButtons{"Start Voice", "Send", "Add files and more"};
// Labels are compared whole, so the title and subtitle read together as one string need their own
// entry.
const std::set<std::string> kUploadLabels{"Add photos & files", "Upload from computer",
                                          "Add photos & files Upload from computer"};
// AXValue is included so that the text of a static label inside a button can identify it, not just
// the button's own title, description or help.
constexpr std::array<const char*, 4> kUploadLabelAttributes{"AXTitle", "AXDescription", "AXHelp", "AXValue"};
// These caps bound the diagnostics and are separate from walkLimit, so a large tree shortens the
// dump and doesn't fail it. Both dump caps are printed in its last line.
constexpr std::size_t kDumpNodes = 128;
constexpr std::size_t kDumpDepth = 10;
constexpr std::size_t kUploadCandidatesDescribed = 4;
// Both climb limits count the starting element as depth 0, so 10 steps reach at most nine
// ancestors.
constexpr std::size_t kUploadClimb = 10;
constexpr std::size_t kPanelClimb = 16;

constexpr const char* kInspectFirst = "Inspect the editor in the same Dia tab first. The UI was not changed.";

}  // namespace

// ---------------------------------------------------------------- renderings

std::string ChatGPTReportText::diagnosticTextKind(const std::optional<std::string>& text) {
  // Turns text into a fixed token so that a report can tell what sort of text was found without
  // quoting it. Absent text is "unavailable" and present but empty text is "empty"; keep the two
  // apart.
  if (!text) return "unavailable";
  const std::string& t = *text;
  // Whole-string matches, tried before the suffix rules. The prompt has separate tokens for zero,
  // one and two trailing line feeds; with three it falls through to "other_redacted".
  static const std::vector<std::pair<std::string, std::string>> exact{
      {"", "empty"},
      {"Ask ChatGPT", "prompt_literal"},
      {"Ask ChatGPT\n", "prompt_with_LF"},
      {"Ask ChatGPT\n\n", "prompt_with_two_LF"},
      {"Pro", "model_Pro"},
      {"Add files and more", "control_add"},
      {"Select ChatGPT model", "control_model"},
      {"Dictate", "control_dictate"},
      {"Start Voice", "control_voice"},
      {"Send", "control_send"},
      {"Expand", "control_expand"},
      {"Add photos & files", "upload_title"},
      {"Upload from computer", "upload_subtitle"},
      {"Add photos & files Upload from computer", "upload_combined"},
  };
  for (const auto& [literal, token] : exact) {
    if (t == literal) return token;
  }
  // The suffix test is case-sensitive. "Remove a.zip" gives remove_zip_name, "a.zip" gives
  // zip_name, and "a.ZIP" gives other_redacted. The size check keeps the subtraction from wrapping
  // on short text.
  const bool zip = t.size() >= 4 && t.compare(t.size() - 4, 4, ".zip") == 0;
  if (zip && t.rfind("Remove ", 0) == 0) return "remove_zip_name";
  if (zip) return "zip_name";
  return "other_redacted";
}

// Lets a name through unchanged only if it starts with AX and continues with letters, digits or
// underscores, 80 characters at most. Anything else, such as "AX Title" with its space, gets one
// shared placeholder, so free text can't enter a report this way.
std::string ChatGPTReportText::diagnosticAXName(const std::optional<std::string>& name) {
  constexpr const char* other = "other-or-unavailable";
  if (!name || name->rfind("AX", 0) != 0) return other;
  std::size_t characters = 0;
  for (std::size_t i = 0; i < name->size();) {
    std::size_t length = 0;
    // Decodes a whole character at a time and advances by its byte length, so the limit counts
    // characters and not bytes.
    const char32_t c = text::decodeAt(*name, i, &length);
    if (c != U'_' && !text::isLetterOrDigit(c)) return other;
    if (++characters > 80) return other;
    i += length;
  }
  return *name;
}

std::string ChatGPTBrowserSender::valueWriteDiagnostic(const AXElement& element) {
  auto settable = platform::desktop().accessibility().isAttributeSettable(element, "AXValue");
  std::string answer = "unknown";
  // A failed query leaves "unknown"; a successful one without a value is reported as "false". The
  // status is printed too, so the cases can be told apart.
  if (settable.status == ax::success) answer = settable.value ? boolText(*settable.value) : "false";
  return "settable_status=" + std::to_string(settable.status) + " settable=" + answer;
}

// ---------------------------------------------------------------- the subtree dump

std::vector<std::string> ChatGPTBrowserSender::recursiveComposerDiagnostic(const AXElement& root,
                                                                           const AXElement& editor,
                                                                           const std::string& rootLabel) {
  auto& accessibility = platform::desktop().accessibility();
  // These counters and the line list are shared by all levels of the recursion, which makes the
  // node limit apply to the whole tree and not to one branch.
  std::size_t nodes = 0;
  bool truncated = false;
  std::size_t readFailures = 0;
  std::vector<std::string> lines;

  std::function<void(const AXElement&, const std::string&, std::size_t)> visit =
      [&](const AXElement& e, const std::string& path, std::size_t depth) {
        // The root has depth 0, so depths 0 to 10 are printed. A node beyond either limit gets no
        // line but sets the truncated flag; siblings within the limits are still visited.
        if (nodes >= kDumpNodes || depth > kDumpDepth) {
          truncated = true;
          return;
        }
        ++nodes;
        // Uses the raw reads, not the checked ones, so that one failing attribute becomes a status
        // in the line and the dump goes on.
        const AXRead role = read(e, "AXRole");
        const AXRead subrole = read(e, "AXSubrole");
        const AXRead value = read(e, "AXValue");
        const AXRead title = read(e, "AXTitle");
        const AXRead description = read(e, "AXDescription");
        const AXRead placeholder = read(e, "AXPlaceholderValue");
        const AXRead children = read(e, "AXChildren");
        for (const AXRead* r : {&role, &subrole, &value, &title, &description, &placeholder, &children}) {
          // An absent attribute is normal for many roles and isn't counted as a failure.
          if (r->status != ax::success && !ax::isAbsent(r->status)) ++readFailures;
        }
        // Points into the children read above, which lives until this visit returns, so the list
        // stays valid during the recursion below.
        const std::vector<AXElement>* list =
            children.status == ax::success && children.value ? children.value->asElements() : nullptr;
        std::string childrenText = "unavailable";
        if (children.status == ax::success) {
          // Three answers: a count, "invalid" for a successful read that holds no element list,
          // and "unavailable" when the read failed or the attribute is absent. The invalid case is
          // added to the failures here because its status passed the check above.
          childrenText = list ? std::to_string(list->size()) : "invalid";
          if (!list) ++readFailures;
        }
        const auto valueText = stringValue(value);
        // Names pass the name filter and texts become tokens, so the line shows structure and
        // lengths but no page text. New fields must go through the same helpers.
        lines.push_back("node=" + path + " role=" + nameOf(role) + " role_status=" + std::to_string(role.status) +
                        " subrole=" + nameOf(subrole) + " subrole_status=" + std::to_string(subrole.status) +
                        " value_status=" + std::to_string(value.status) + " value_kind=" + kindOf(value) +
                        " utf16_length=" + (valueText ? std::to_string(text::utf16Length(*valueText)) : "unknown") +
                        " title_kind=" + kindOf(title) + " description_kind=" + kindOf(description) +
                        " placeholder_status=" + std::to_string(placeholder.status) +
                        " placeholder_kind=" + kindOf(placeholder) + " " + valueWriteDiagnostic(e) +
                        " children_status=" + std::to_string(children.status) + " children=" + childrenText);
        // The longer line of attribute names is limited to the editor itself and static texts
        // inside it. A caller can pass the dumped root as the editor to get that line for the
        // root.
        if (e == editor || (stringValue(role) == "AXStaticText" && isWithin(e, editor))) {
          const auto attributes = accessibility.attributeNames(e);
          const auto parameterized = accessibility.parameterizedAttributeNames(e);
          lines.push_back("node=" + path + " attribute_names_status=" + std::to_string(attributes.status) +
                          " attribute_names=" + nameList(attributes) + " parameterized_names_status=" +
                          std::to_string(parameterized.status) + " parameterized_names=" + nameList(parameterized));
        }
        if (!list) return;
        for (std::size_t i = 0; i < list->size(); ++i) {
          // The path grows by child index, so "composer.0.2" is the third child of the first child
          // of the root. Lines come parent first.
          visit((*list)[i], path + "." + std::to_string(i), depth + 1);
        }
      };
  visit(root, rootLabel, 0);
  lines.push_back("tree_nodes=" + std::to_string(nodes) + " max_nodes=" + std::to_string(kDumpNodes) +
                  " max_depth=" + std::to_string(kDumpDepth) + " truncated=" + boolText(truncated) +
                  " read_failures=" + std::to_string(readFailures));
  return lines;
}

// ---------------------------------------------------------------- the upload menu search

std::vector<std::string> ChatGPTBrowserSender::uploadMenuDiagnostic(const Page& page) {
  // Any failed step returns this single line in place of a count, because a partial search could
  // report too few candidates as if it were complete.
  const std::vector<std::string> unknown{"upload_menu_read=unknown"};
  auto& accessibility = platform::desktop().accessibility();

  std::vector<AXElement> walked;
  try {
    // Searches the whole window and not just the web area, so an item outside the page is found
    // too; in_same_web below says where it lies.
    walked = descendants(page.window, false, true);
  } catch (const std::exception&) {
    return unknown;
  }
  std::vector<AXElement> matches;
  // First pass: keep buttons and menu items by role. The label search below walks a subtree per
  // match, so it is limited to these.
  for (const auto& e : walked) {
    const AXRead role = read(e, "AXRole");
    if (ax::isAbsent(role.status)) continue;
    if (role.status != ax::success) {
      (void)axReadFailure("AXRole", role.status);  // recorded into a running operation's trace
      return unknown;
    }
    const auto name = stringValue(role);
    if (!name) return unknown;
    if (*name == "AXButton" || *name == "AXMenuItem") matches.push_back(e);
  }

  std::vector<AXElement> candidates;
  for (const auto& match : matches) {
    std::vector<AXElement> subtree;
    try {
      subtree = descendants(match, false, true);
    } catch (const std::exception&) {
      return unknown;
    }
    bool isCandidate = false;
    for (const auto& node : subtree) {
      for (const char* attribute : kUploadLabelAttributes) {
        const AXRead label = read(node, attribute);
        if (ax::isAbsent(label.status)) continue;
        if (label.status != ax::success) return unknown;
        const auto text = stringValue(label);
        // One matching label anywhere in the walk from a match is enough. A labelled button nested
        // in a menu item can therefore make both of them candidates.
        if (text && kUploadLabels.contains(*text)) {
          isCandidate = true;
          break;
        }
      }
      if (isCandidate) break;
    }
    if (isCandidate) candidates.push_back(match);
  }

  std::vector<std::string> lines{"upload_menu_candidates=" + std::to_string(candidates.size())};
  // The count above covers all candidates, but the details stop at four. With six, the report says
  // 6 and describes indices 0 to 3.
  for (std::size_t index = 0; index < candidates.size() && index < kUploadCandidatesDescribed; ++index) {
    const AXElement& candidate = candidates[index];
    const AXRead title = read(candidate, "AXTitle");
    const AXRead description = read(candidate, "AXDescription");
    const AXRead help = read(candidate, "AXHelp");
    const auto actions = accessibility.actionNames(candidate);
    const AXRead enabled = read(candidate, "AXEnabled");
    // Stays "unknown" when the actions couldn't be read, so "false" means the list was read and
    // lacks AXPress. The enabled state below follows the same rule.
    std::string supportsPress = "unknown";
    if (actions.status == ax::success && actions.value) {
      supportsPress =
          boolText(std::find(actions.value->begin(), actions.value->end(), "AXPress") != actions.value->end());
    }
    std::string enabledText = "unknown";
    if (enabled.status == ax::success && enabled.value && enabled.value->asBool()) {
      enabledText = boolText(*enabled.value->asBool());
    }
    lines.push_back("upload_candidate=" + std::to_string(index) + " title_status=" + std::to_string(title.status) +
                    " title_kind=" + kindOf(title) + " description_status=" + std::to_string(description.status) +
                    " description_kind=" + kindOf(description) + " help_status=" + std::to_string(help.status) +
                    " help_kind=" + kindOf(help) + " actions_status=" + std::to_string(actions.status) +
                    " supports_press=" + supportsPress + " enabled_status=" + std::to_string(enabled.status) +
                    " enabled=" + enabledText + " in_same_web=" + boolText(isWithin(candidate, page.web)) +
                    " in_same_window=" + boolText(isWithin(candidate, page.window)));
    // The candidate is passed as both root and editor, so its own attribute names are listed as
    // well. Paths start with "upload_0" and so on.
    for (auto& line : recursiveComposerDiagnostic(candidate, candidate, "upload_" + std::to_string(index))) {
      lines.push_back(std::move(line));
    }
    AXElement current = candidate;
    // Writes the candidate's ancestry, starting with itself. The line is added before the window
    // test, so the window still appears as the last step; a missing or unreadable parent also ends
    // the climb.
    for (std::size_t depth = 0; depth < kUploadClimb; ++depth) {
      const AXRead role = read(current, "AXRole");
      lines.push_back("upload_parent_depth=" + std::to_string(depth) + " role=" + nameOf(role) +
                      " status=" + std::to_string(role.status) + " is_same_web=" + boolText(current == page.web) +
                      " is_same_window=" + boolText(current == page.window));
      if (current == page.window) break;
      const AXRead parent = read(current, "AXParent");
      if (parent.status != ax::success || !parent.value || !parent.value->asElement()) break;
      current = *parent.value->asElement();
    }
  }
  return lines;
}

// ---------------------------------------------------------------- the editor report

std::string ChatGPTBrowserSender::inspectComposerWithoutChanges(const std::optional<std::string>& expectedQuestion) {
  // Tested first, so a missing permission gets its own message and not a misleading failure from a
  // later read.
  if (!platform::desktop().permissions().isAccessibilityTrusted()) {
    throw ChatGPTOperationFailure("Check Kelvo’s accessibility permission.");
  }
  const Page page = selectedBrowserPage().second;
  const AXElement editor = composer(page.web);
  const AXElement region = composerRegion(editor, page);
  // Kept as the reference for the comparison at the end, which shows whether the editor changed
  // while the report was being collected.
  const std::string text = requiredText(editor);
  std::string characters = "unknown";
  // An absent or non-numeric count is reported as "unknown", but a failed read throws and ends the
  // report.
  if (auto count = checkedAttribute(editor, "AXNumberOfCharacters"); count && count->asNumber()) {
    characters = std::to_string(static_cast<long long>(*count->asNumber()));
  }
  const AXRead placeholder = read(editor, "AXPlaceholderValue");

  std::vector<std::string> lines{
      "ChatGPT editor diagnostics (read only, no content)",
      "value_kind=" + ChatGPTReportText::diagnosticTextKind(text) +
          " utf16_length=" + std::to_string(text::utf16Length(text)) + " AX_characters=" + characters,
      "placeholder_status=" + std::to_string(placeholder.status) + " placeholder_kind=" + kindOf(placeholder),
      "editor_value_" + valueWriteDiagnostic(editor),
  };
  if (expectedQuestion && !expectedQuestion->empty()) {
    // Compares by canonical equivalence, not byte by byte. An accented letter stored as one code
    // unit equals the same letter stored as base plus accent, so the answer can be true while the
    // two lengths are 1 and 2.
    lines.push_back("prepared_question_exact=" + boolText(text::canonicallyEquivalent(text, *expectedQuestion)) +
                    " expected_utf16_length=" + std::to_string(text::utf16Length(*expectedQuestion)));
  }
  for (auto& line : recursiveComposerDiagnostic(region, editor, "composer")) lines.push_back(std::move(line));
  for (auto& line : uploadMenuDiagnostic(page)) lines.push_back(std::move(line));
  for (const char* label : kCountedButtons) {
    std::vector<std::string> states;
    // Searches the editor region alone. Without a match the line reads count=0 with an empty
    // enabled list; two matches give two comma-separated states.
    for (const auto& button : find(region, "AXButton", {label})) {
      const AXRead enabled = read(button, "AXEnabled");
      const bool on = enabled.status == ax::success && enabled.value && enabled.value->asBool() == true;
      // The token says openly that a failed read and a disabled button aren't told apart here.
      states.push_back(on ? "true" : "false-or-unread");
    }
    lines.push_back(std::string("control=") + label + " count=" + std::to_string(states.size()) +
                    " enabled=" + joined(states, ","));
  }
  // The names are discarded; what counts is whether the snapshot and the parser finish without
  // throwing. False can thus mean an unrecognised shape or a failed read, and doesn't prove that a
  // file is attached.
  bool knownEmptyShape = false;
  try {
    (void)ChatGPTComposerShape::attachmentNames(composerShapeSnapshot(region), std::nullopt);
    knownEmptyShape = true;
  } catch (const std::exception&) {
  }
  lines.push_back("known_empty_attachment_shape=" + boolText(knownEmptyShape));

  // Runs after all the reads. If the page, the editor element or its text changed meanwhile, the
  // lines may mix two states, so the whole report is dropped.
  verifySamePage(page);
  if (composer(page.web) != editor || requiredText(editor) != text) {
    throw ChatGPTOperationFailure("The editor changed during inspection. No content or UI was changed.");
  }
  // Set last, so a page is remembered only after an inspection that held together.
  // inspectFilePanelWithoutChanges refuses to run without it; a failed inspection leaves the
  // earlier page in place.
  kept_.lastInspectedPage = page;
  return joined(lines, "\n");
}

// ---------------------------------------------------------------- the stability report

Task<std::string> ChatGPTBrowserSender::inspectPageStabilityWithoutChanges() {
  // Refuses while another operation holds the guard. There is no suspension between this test and
  // beginOperation, so the context used below isn't null.
  if (!platform::desktop().permissions().isAccessibilityTrusted() || kept_.activeTrace) {
    throw ChatGPTOperationFailure("Another operation is running, or accessibility permission could not be verified.");
  }
  auto context = beginOperation(ChatGPTDeliveryTrace::Kind::pageStability);
  OperationScope scope(*this, context);
  context->record->enter(Phase::initialPage);
  // Failures from the checks are kept as text and not rethrown, since the caller should still
  // receive the trace that shows how far they got.
  std::optional<std::string> message;
  try {
    // The coroutine may suspend here. The guard stays set meanwhile, so another operation can't
    // begin before this one finishes.
    std::pair<platform::RunningApplication, Page> selected = co_await selectedBrowserPageWhenReady();
    const Page page = selected.second;
    const AXElement editor = composer(page.web);
    // The checks run in order and the first that throws skips the rest. The page is remembered for
    // the file panel report only when all of them pass.
    requireEmptyComposer(editor, true);
    const AXElement region = composerRegion(editor, page);
    requireInitialEmptyRegion(region);
    verifySamePage(page);
    kept_.lastInspectedPage = page;
    context->record->append("outcome=succeeded phase=" +
                            std::string(ChatGPTDeliveryTrace::rawValue(context->record->phase())));
  } catch (...) {
    message = describeConsultationError(std::current_exception());
  }
  if (message) {
    // The phase is the last one entered, so this line tells where the run stopped.
    context->record->append("outcome=stopped phase=" +
                            std::string(ChatGPTDeliveryTrace::rawValue(context->record->phase())));
  }
  std::vector<std::string> blocks;
  // Earlier records come first, oldest to newest, and the current one last. With at most four
  // kept, the report holds up to five traces.
  for (const auto& earlier : kept_.traceHistory) blocks.push_back(earlier->report());
  blocks.push_back(context->record->report());
  if (message) blocks.push_back(*message);
  // Must follow the loop over the history: finishTrace files this record there, so an earlier call
  // would print it twice and could push out the oldest one.
  finishTrace(context);
  co_return joined(blocks, "\n\n");
}

// ---------------------------------------------------------------- the file panel report

std::string ChatGPTBrowserSender::inspectFilePanelWithoutChanges(
    const std::optional<ChatGPTRepositoryArchive>& expectedArchive) {
  auto& desktop = platform::desktop();
  auto& accessibility = desktop.accessibility();
  // Depends on a page remembered by one of the two inspections above; this method doesn't look for
  // a tab itself.
  if (!desktop.permissions().isAccessibilityTrusted() || !kept_.lastInspectedPage)
    throw ChatGPTOperationFailure(kInspectFirst);
  const Page page = *kept_.lastInspectedPage;
  const auto browser = desktop.applications().application(page.pid);
  // A process number can be reused after the browser quits, so the bundle identifier is compared
  // as well before the remembered page is used.
  if (!browser || browser->terminated || browser->bundleID != browserBundleID)
    throw ChatGPTOperationFailure(kInspectFirst);

  const AXElement app = accessibility.applicationElement(page.pid);
  // Set before the first read from the application element; read() keeps a positive time-out that
  // is already there.
  accessibility.setMessagingTimeout(app, static_cast<float>(applicationTimeout));
  const AXElement focusedWindow = element(app, "AXFocusedWindow");
  if (focusedWindow.isNull())
    throw ChatGPTOperationFailure("Couldn't read the selected Dia view. The UI was not changed.");

  // An empty optional means the panels couldn't be read and prints "unknown"; an empty list prints
  // 0.
  std::optional<std::vector<AXElement>> panels;
  try {
    panels = openPanels(page.window);
  } catch (const std::exception&) {
  }
  // Stays null unless there is exactly one panel. With two, the later panel sections are skipped,
  // since it would be unclear which one they describe.
  const AXElement panel = panels && panels->size() == 1 ? panels->front() : AXElement();

  std::vector<std::string> lines{
      "ChatGPT file picker diagnostics (read only, no names or paths)",
      "panel_count=" + (panels ? std::to_string(panels->size()) : std::string("unknown")) +
          " focused_window_is_original=" + boolText(focusedWindow == page.window),
      "original_web_within_original_window=" + boolText(isWithin(page.web, page.window)),
  };
  // Captures the lines by reference, so each early return below gives whatever has been collected
  // up to that point.
  auto report = [&lines] { return joined(lines, "\n"); };
  const AXElement focused = element(app, "AXFocusedUIElement");

  if (panel) {
    lines.push_back("panel_within_original_window=" + boolText(isWithin(panel, page.window)));
    // A null focus gives "unknown". A false answer can also come from a parent read that failed,
    // because isWithin is lenient.
    lines.push_back("focus_within_panel=" + (focused ? boolText(isWithin(focused, panel)) : std::string("unknown")));
    AXElement current = panel;
    // Starts at the panel itself and ends at a null parent or after 16 elements. It doesn't stop
    // at the original window, so ancestors above that are listed too.
    for (std::size_t depth = 0; depth < kPanelClimb && current; ++depth) {
      const AXRead role = read(current, "AXRole");
      const AXRead identifier = read(current, "AXIdentifier");
      lines.push_back(
          "panel_parent_depth=" + std::to_string(depth) + " role=" + nameOf(role) +
          " role_status=" + std::to_string(role.status) + " id_kind=" +
          identifierKind(identifier, {"open-panel", "GoToWindow", "PathTextField", "OKButton", "CancelButton"}) +
          " id_status=" + std::to_string(identifier.status) +
          " is_original_window=" + boolText(current == page.window));
      current = element(current, "AXParent");
    }
  }

  std::vector<AXElement> structure;
  try {
    // Walks the focused window, which may differ from the remembered one. If the walk fails or
    // exceeds its limit, the report ends here with the lines it has.
    structure = descendants(focusedWindow, false, true);
  } catch (const std::exception&) {
    lines.push_back("focused_structure_read=unavailable_or_limit");
    return report();
  }
  std::vector<AXElement> pathFields;
  std::vector<AXElement> goToSheets;
  for (const auto& e : structure) {
    // These identifier reads are outside the try block: a failure other than absence throws and no
    // report is returned.
    if (checkedString(e, "AXIdentifier") == "PathTextField") pathFields.push_back(e);
  }
  for (const auto& e : structure) {
    if (checkedString(e, "AXIdentifier") == "GoToWindow") goToSheets.push_back(e);
  }
  lines.push_back("go_to_count=" + std::to_string(goToSheets.size()) +
                  " path_fields=" + std::to_string(pathFields.size()));

  // The field's details need exactly one match. The climb further down needs just one or more and
  // follows the first.
  if (pathFields.size() == 1) {
    const AXElement& field = pathFields.front();
    const AXRead value = read(field, "AXValue");
    const AXRead window = read(field, "AXWindow");
    // Points into the window read above and is null when that gave no element; both comparisons
    // then print "unknown".
    const AXElement* pathWindow = window.value ? window.value->asElement() : nullptr;
    lines.push_back(
        "path_window_status=" + std::to_string(window.status) +
        " path_window_is_original=" + (pathWindow ? boolText(*pathWindow == page.window) : std::string("unknown")) +
        " path_window_is_focused=" + (pathWindow ? boolText(*pathWindow == focusedWindow) : std::string("unknown")));
    std::string match = "unknown";
    if (auto text = stringValue(value); text && expectedArchive) {
      // An exact string comparison with the archive's path. Only the verdict is printed, not the
      // path; without text or without a prepared archive it stays "unknown".
      match = boolText(*text == expectedArchive->fileURL.string());
    }
    lines.push_back("path_value_status=" + std::to_string(value.status) + " expected_path_match=" + match +
                    " path_focus=" + (focused ? boolText(focused == field) : std::string("unknown")) +
                    " path_within_original=" + boolText(isWithin(field, page.window)) + " " +
                    valueWriteDiagnostic(field));
  }
  if (!pathFields.empty()) {
    AXElement current = pathFields.front();
    for (std::size_t depth = 0; depth < kPanelClimb && current; ++depth) {
      const AXRead role = read(current, "AXRole");
      const AXRead identifier = read(current, "AXIdentifier");
      lines.push_back("path_parent_depth=" + std::to_string(depth) + " role=" + nameOf(role) +
                      " role_status=" + std::to_string(role.status) +
                      " id_kind=" + identifierKind(identifier, {"open-panel", "GoToWindow", "PathTextField"}) +
                      " is_original_window=" + boolText(current == page.window) +
                      " is_retained_panel=" + (panel ? boolText(current == panel) : std::string("unknown")));
      current = element(current, "AXParent");
    }
    // While a path field is present the report ends here, so the selected rows are not read in
    // that state.
    return report();
  }
  if (!panel) return report();

  std::vector<AXElement> panelNodes;
  try {
    panelNodes = descendants(panel, false, true);
  } catch (const std::exception&) {
    lines.push_back("selection_read=unavailable_or_limit");
    return report();
  }
  std::size_t selectedRows = 0, unreadRows = 0, fileURLs = 0, unreadURLs = 0;
  for (const auto& node : panelNodes) {
    if (checkedString(node, "AXRole") != "AXRow") continue;
    const AXRead selected = read(node, "AXSelected");
    // Separates selected, not selected and unread. An unread row is counted on its own and not
    // taken for unselected, so a selection that couldn't be read stays visible in the totals.
    const std::optional<bool> state =
        selected.status == ax::success && selected.value ? selected.value->asBool() : std::nullopt;
    if (!state) {
      ++unreadRows;
      continue;
    }
    if (!*state) continue;
    ++selectedRows;
    // Looks for text fields inside the selected row, since the file's URL is taken from them and
    // not from the row. A failed walk or role read here throws and ends the whole report.
    for (const auto& e : descendants(node, false, true)) {
      const AXRead role = read(e, "AXRole");
      if (ax::isAbsent(role.status)) continue;
      if (role.status != ax::success) throw axReadFailure("AXRole", role.status);
      const auto name = stringValue(role);
      if (!name) throw ChatGPTOperationFailure("Couldn't verify the text attribute type.");
      if (*name != "AXTextField") continue;
      const AXRead address = read(e, "AXURL");
      std::optional<url::Components> parsed;
      if (address.status == ax::success && address.value) {
        // The attribute may arrive as a URL or as plain text; both are parsed the same way.
        if (const std::string* u = address.value->asURL()) {
          parsed = url::parse(*u);
        } else if (const std::string* s = address.value->asString()) {
          parsed = url::parse(*s);
        }
      }
      if (parsed && text::asciiLowercased(parsed->scheme) == "file") {
        ++fileURLs;
      } else {
        // Counts everything that isn't a file URL, including a URL with another scheme. One
        // selected row with two text fields, one holding a file URL and one without AXURL, gives
        // selected_rows=1, selected_file_urls=1 and unread_selected_urls=1.
        ++unreadURLs;
      }
    }
  }
  lines.push_back(
      "selected_rows=" + std::to_string(selectedRows) + " unread_row_selection=" + std::to_string(unreadRows) +
      " selected_file_urls=" + std::to_string(fileURLs) + " unread_selected_urls=" + std::to_string(unreadURLs));
  // Without a prepared archive there is nothing to compare, so the line says unknown and not
  // false.
  if (!expectedArchive) {
    lines.push_back("production_selected_file_check=unknown_no_prepared_archive");
  } else {
    bool passes = false;
    try {
      // Reports the verdict of verifySelectedFile, which signals failure by throwing. The reason
      // is dropped, so false covers a mismatch as well as a read that failed.
      verifySelectedFile(expectedArchive->fileURL.string(), panel);
      passes = true;
    } catch (const std::exception&) {
    }
    lines.push_back("production_selected_file_check=" + boolText(passes));
  }
  return report();
}

}  // namespace kelvo
