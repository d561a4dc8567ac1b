// Reading the Claude desktop app: its focused window, the one Claude Code page of a route, the
// prompt editor and the composer group with its Send button, attachments and reply state.

#include <deque>

#include "Kelvo/Delivery/ClaudeDesktopRelaySender.h"
#include "KelvoCore/Commands/ClaudeRoutes.h"
#include "KelvoCore/Support/Hosts.h"
#include "KelvoCore/Support/Text.h"
#include "KelvoCore/Support/Url.h"
#include "KelvoCore/Transcripts/TranscriptReader.h"
#include "Platform/Desktop.h"

namespace kelvo {

namespace ax = platform::ax;
using platform::AXElement;
using platform::AXValue;

namespace {

// False without an application, so callers may dereference the optional once this has passed.
bool isClaudeApp(const std::optional<platform::RunningApplication>& app) {
  return app && app->bundleID == KelvoCommandPolicy::claudeBundleID;
}

// The address an AXURL value holds: an address, or a text that parses as one.
std::optional<std::string> addressText(const AXValue& value) {
  if (const std::string* u = value.asURL()) return *u;
  if (const std::string* s = value.asString()) {
    if (url::parse(*s)) return *s;
  }
  return std::nullopt;
}

}  // namespace

// ---------------------------------------------------------------- routes

namespace ClaudeConversationNavigation {

// The id is put into a web address, and claudeCodeRoute must give back exactly the same id from
// it. The rule for valid ids thus stays in the route parser and is not repeated here.
std::optional<Target> target(std::string_view desktopSessionID) {
  const std::string path = "/epitaxy/" + std::string(desktopSessionID);
  const std::string web = "https://" + std::string(hosts::claudeWeb) + path;
  if (!url::parse(web)) return std::nullopt;
  const ClaudeCodeRoute route = claudeCodeRoute(web);
  if (route.kind() != ClaudeCodeRoute::Kind::conversation || route.desktopSessionID() != desktopSessionID) {
    return std::nullopt;
  }
  std::string deepLink = "claude://" + std::string(hosts::claudeWeb) + path;
  if (!url::parse(deepLink)) return std::nullopt;
  // The path has the same form that ClaudeCodePageSelection::select builds, which lets navigation
  // compare the two as plain strings.
  return Target{path, std::move(deepLink)};
}

}  // namespace ClaudeConversationNavigation

namespace ClaudeCodePageSelection {

Ambiguous::Ambiguous(Kind kind)
    : UserTextError(kind == Kind::invalidURLValue ? "A web area's address could not be read."
                                                  : "Several Claude Code pages are shown."),
      kind_(kind) {}

// Web areas without an address or with an unrelated one are passed over. For example, a missing
// address, an unrelated page and one conversation give the path of that conversation.
std::optional<std::string> select(const std::vector<URLValue>& values) {
  std::vector<std::string> paths;
  for (const URLValue& value : values) {
    switch (value.kind) {
      case URLValue::Kind::invalidType:
        // Fails even if a valid page was already found, because the unreadable area could be a
        // second Claude Code page.
        throw Ambiguous(Ambiguous::Kind::invalidURLValue);
      case URLValue::Kind::missing:
        continue;
      case URLValue::Kind::url:
        break;
    }
    const ClaudeCodeRoute route = claudeCodeRoute(value.url);
    if (route.kind() == ClaudeCodeRoute::Kind::conversation) {
      // The path is rebuilt from the id and not copied from the address, so it compares equal to a
      // navigation target with that id.
      paths.push_back("/epitaxy/" + *route.desktopSessionID());
    } else if (route.kind() == ClaudeCodeRoute::Kind::newConversation) {
      paths.push_back("/epitaxy");
    }
  }
  // Paths are not merged: two web areas showing the same conversation are still ambiguous, as the
  // message could go to either.
  if (paths.size() > 1) throw Ambiguous(Ambiguous::Kind::multipleCodePages);
  if (paths.empty()) return std::nullopt;
  return paths.front();
}

}  // namespace ClaudeCodePageSelection

// ---------------------------------------------------------------- the sender object

platform::Accessibility& ClaudeDesktopRelaySender::accessibility() { return platform::desktop().accessibility(); }

ClaudeDesktopRelaySender::ClaudeDesktopRelaySender()
    : readReference_(&ClaudeDesktopRelaySender::readTranscript), environment_(processEnvironment()) {}

ClaudeDesktopRelaySender::~ClaudeDesktopRelaySender() = default;

GoogleIMEWindowReader& ClaudeDesktopRelaySender::navigationWindowReader() {
  if (!navigationWindowReader_) navigationWindowReader_ = std::make_unique<GoogleIMEWindowReader>();
  return *navigationWindowReader_;
}

// The previous reader is destroyed here, so references handed out by navigationWindowReader become
// invalid. After a null reader, the next request creates a default one.
void ClaudeDesktopRelaySender::setNavigationWindowReader(std::unique_ptr<GoogleIMEWindowReader> reader) {
  navigationWindowReader_ = std::move(reader);
}

// The session id is checked before anything is returned, so a file that now holds another session
// is not passed off as the one asked for. The title comes from the reference and replaces the one
// that was read.
Conversation ClaudeDesktopRelaySender::readTranscript(const ConversationReference& reference) {
  Conversation conversation = TranscriptReader::read(reference.transcriptPath, reference.agent);
  if (conversation.id != reference.sessionID) throw RelayError(RelayError::Case::conversationMismatch);
  conversation.title = reference.title;
  return conversation;
}

// ---------------------------------------------------------------- attribute reads

platform::AXRead ClaudeDesktopRelaySender::readRecorded(const AXElement& element, std::string_view name) {
  // Every status is handed to the history, success included; callers do not filter it first.
  platform::AXRead read = accessibility().attribute(element, name);
  attemptHistory_.axFailure(name, read.status);
  return read;
}

// Separates absence from failure: no value or an unsupported attribute gives nothing, while any
// other unsuccessful status throws. A successful read can still carry no value, so callers test
// the result in both cases.
std::optional<AXValue> ClaudeDesktopRelaySender::checkedAttribute(const AXElement& element, std::string_view name) {
  platform::AXRead read = readRecorded(element, name);
  if (read.status == ax::noValue || read.status == ax::attributeUnsupported) return std::nullopt;
  if (read.status != ax::success) throw ClaudeAXReadFailure(std::string(name), read.status);
  return std::move(read.value);
}

// A value of another type is a failure and not an absence, so callers can take an empty result to
// mean that the element has no such text.
std::optional<std::string> ClaudeDesktopRelaySender::checkedString(const AXElement& element, std::string_view name) {
  std::optional<AXValue> value = checkedAttribute(element, name);
  if (!value) return std::nullopt;
  if (const std::string* s = value->asString()) return *s;
  editorVerificationFailure();
}

// The lenient counterpart of checkedString, used for the ancestor report: failed reads and wrong
// types all become nothing, so one bad element does not end the report.
std::optional<std::string> ClaudeDesktopRelaySender::string(const AXElement& element, std::string_view name) {
  platform::AXRead read = readRecorded(element, name);
  if (read.status != ax::success || !read.value) return std::nullopt;
  if (const std::string* s = read.value->asString()) return *s;
  return std::nullopt;
}

// An empty first part means that the state is unknown, which is not the same as disabled; the
// second part says why. Being static, this read leaves no entry in the attempt history.
std::pair<std::optional<bool>, std::string> ClaudeDesktopRelaySender::readSendEnabled(const AXElement& button) {
  platform::AXRead read = accessibility().attribute(button, "AXEnabled");
  if (read.status != ax::success) return {std::nullopt, "Unavailable AX=" + std::to_string(read.status)};
  if (read.value) {
    if (auto b = read.value->asBool()) {
      return {*b, *b ? "true (AX succeeded / Boolean)" : "false (AX succeeded / Boolean)"};
    }
  }
  return {std::nullopt, "AX succeeded; no value or non-Boolean type"};
}

// Tests whole decoded characters, so whitespace that takes several bytes is not judged byte by
// byte. An empty text counts as empty too.
bool ClaudeDesktopRelaySender::isEmptyComposer(std::string_view text) {
  for (std::size_t i = 0; i < text.size();) {
    std::size_t length = 1;
    const char32_t c = text::decodeAt(text, i, &length);
    if (!text::isWhitespace(c)) return false;
    i += length;
  }
  return true;
}

// ---------------------------------------------------------------- window and walks

AXElement ClaudeDesktopRelaySender::focusedClaudeWindow() {
  platform::Desktop& desktop = platform::desktop();
  const std::optional<platform::RunningApplication> front = desktop.applications().frontmostApplication();
  // The kind of frontmost application is recorded before the check that may throw, so a failed
  // attempt still shows whether Claude, this application or another one was in front.
  std::string frontClass = "none";
  if (front) {
    frontClass = isClaudeApp(front) ? "claude" : front->pid == desktop.ownPid() ? "kelvo" : "other";
  }
  if (auto* attempt = attemptHistory_.active()) attempt->front = frontClass;
  if (!isClaudeApp(front)) editorVerificationFailure();
  const AXElement app = accessibility().applicationElement(front->pid);
  // Limits how long an unresponsive Claude can hold up the main thread during the window read.
  accessibility().setMessagingTimeout(app, 0.15f);
  std::optional<AXValue> window = checkedAttribute(app, "AXFocusedWindow");
  if (!window || !window->asElement()) editorVerificationFailure();
  return *window->asElement();
}

void ClaudeDesktopRelaySender::setWalkTimeout(const AXElement& element) {
  accessibility().setMessagingTimeout(element, 0.1f);
}

// The list is both the result and the queue: children are appended while the index moves along it,
// which gives breadth-first order without recursion.
std::vector<AXElement> ClaudeDesktopRelaySender::descendants(const AXElement& root, std::size_t limit) {
  std::vector<AXElement> list{root};
  for (std::size_t index = 0; index < list.size(); ++index) {
    // Too large a tree fails instead of being cut short, because callers rely on having seen every
    // element when they demand exactly one page or editor. With a limit of 100, 100 elements pass
    // and 101 fail. The check also ends a walk through a cyclic tree.
    if (list.size() > limit) editorVerificationFailure();
    // Copied and not referenced, since appending the children can reallocate the list.
    const AXElement element = list[index];
    // The role read that follows discards its value but still matters: an element whose role
    // cannot be read, or is not text, stops the walk.
    setWalkTimeout(element);
    (void)checkedString(element, "AXRole");
    platform::AXRead children = readRecorded(element, "AXChildren");
    // An element without children is a leaf, not an error.
    if (children.status == ax::noValue || children.status == ax::attributeUnsupported) continue;
    if (children.status != ax::success) throw ClaudeAXReadFailure("AXChildren", children.status);
    if (!children.value || !children.value->asElements()) editorVerificationFailure();
    for (const AXElement& child : *children.value->asElements()) list.push_back(child);
  }
  return list;
}

std::optional<std::string> ClaudeDesktopRelaySender::currentCodePagePath(const AXElement& expectedWindow) {
  const AXElement window = focusedClaudeWindow();
  // A null window skips this comparison, so the first caller may accept whichever Claude window
  // has the focus.
  if (expectedWindow && !(expectedWindow == window)) editorVerificationFailure();
  std::vector<ClaudeCodePageSelection::URLValue> values;
  for (const AXElement& element : descendants(window, pageNodeLimit)) {
    if (checkedString(element, "AXRole") != "AXWebArea") continue;
    platform::AXRead read = readRecorded(element, "AXURL");
    // A web area without an address is still counted among the pages of the attempt, although the
    // selection passes over it.
    if (read.status == ax::noValue || read.status == ax::attributeUnsupported || (read.ok() && !read.value)) {
      values.push_back(ClaudeCodePageSelection::URLValue::missing());
      continue;
    }
    if (read.status != ax::success) throw ClaudeAXReadFailure("AXURL", read.status);
    if (const std::string* u = read.value->asURL()) {
      values.push_back(ClaudeCodePageSelection::URLValue::address(*u));
    } else if (const std::string* s = read.value->asString(); s && url::parse(*s)) {
      values.push_back(ClaudeCodePageSelection::URLValue::address(*s));
    } else {
      // Text that does not parse as an address is kept as an invalid entry, which makes the
      // selection fail instead of overlooking the area.
      values.push_back(ClaudeCodePageSelection::URLValue::invalidType());
    }
  }
  auto* attempt = attemptHistory_.active();
  if (attempt) attempt->pages = static_cast<int>(values.size());
  try {
    std::optional<std::string> path = ClaudeCodePageSelection::select(values);
    if ((attempt = attemptHistory_.active())) attempt->codePages = path ? 1 : 0;
    return path;
  } catch (const ClaudeCodePageSelection::Ambiguous& failure) {
    if (failure.kind() == ClaudeCodePageSelection::Ambiguous::Kind::multipleCodePages) {
      // Here 2 stands for two or more; the selection does not report the exact number.
      if ((attempt = attemptHistory_.active())) attempt->codePages = 2;
      throw RelaySendError("Multiple Claude Code conversations were found. No message was inserted.", false);
    }
    throw RelaySendError("Couldn't verify the Claude conversation URL type. No message was inserted.", false);
  }
}

// The decoded path of a page whose address is exactly https on Claude's web host.
std::optional<std::string> ClaudeDesktopRelaySender::pagePath(const AXElement& page) {
  // Every reason for not matching gives nothing, which never equals a requested path. An
  // unreadable address therefore only rules the page out here, whereas currentCodePagePath treats
  // it as an error.
  std::optional<AXValue> value = checkedAttribute(page, "AXURL");
  if (!value) return std::nullopt;
  const std::optional<std::string> address = addressText(*value);
  if (!address) return std::nullopt;
  const std::optional<url::Components> c = url::parse(*address);
  if (!c || c->scheme != "https" || c->host != hosts::claudeWeb) return std::nullopt;
  return c->path;
}

// ---------------------------------------------------------------- the full read

ClaudeDesktopRelaySender::Snapshot ClaudeDesktopRelaySender::snapshot(const std::string& path, bool diagnosticDetails,
                                                                      const AXElement& expectedWindow,
                                                                      const AXElement& expectedPage,
                                                                      const AXElement& expectedEditor,
                                                                      bool rejectNonEmpty) {
  // Narrows down from the foreground application to its focused window, the one page on the route
  // and the one prompt editor, then leaves the surrounding composer to composerSnapshot. Null
  // expected elements accept whatever is found; the others must be the identical element, so a
  // rebuilt page does not pass as the earlier one.
  platform::Desktop& desktop = platform::desktop();
  const std::optional<platform::RunningApplication> front = desktop.applications().frontmostApplication();
  if (!isClaudeApp(front)) {
    throw RelaySendError("Claude is not in the foreground. Show the destination conversation before sending.", false);
  }
  const AXElement app = accessibility().applicationElement(front->pid);
  accessibility().setMessagingTimeout(app, 0.15f);
  std::optional<AXValue> windowValue = checkedAttribute(app, "AXFocusedWindow");
  if (!windowValue || !windowValue->asElement()) editorVerificationFailure();
  const AXElement window = *windowValue->asElement();
  if (expectedWindow && !(expectedWindow == window)) editorVerificationFailure();

  std::vector<AXElement> pages;
  for (const AXElement& element : descendants(window, pageNodeLimit)) {
    if (checkedString(element, "AXRole") != "AXWebArea") continue;
    if (pagePath(element) == path) pages.push_back(element);
  }
  if (auto* attempt = attemptHistory_.active()) {
    attempt->pages = static_cast<int>(pages.size());
    // Two pages on the route record 2 pages and no route match, and then fail below.
    attempt->routeMatches = pages.size() == 1;
  }
  // Has its own type because navigateToConversation must tell a page that has moved on from an
  // editor that cannot be verified.
  if (pages.empty()) throw RouteSnapshotMismatch();
  if (pages.size() > 1) editorVerificationFailure();
  const AXElement page = pages.front();
  if (expectedPage && !(expectedPage == page)) editorVerificationFailure();

  const std::vector<AXElement> pageElements = descendants(page, pageNodeLimit);
  std::vector<AXElement> editors;
  for (const AXElement& element : pageElements) {
    if (checkedString(element, "AXRole") != "AXTextArea") continue;
    // The description must be exactly this word; other text areas of the page are ignored and do
    // not make the editor ambiguous.
    if (checkedString(element, "AXDescription") == "Prompt") editors.push_back(element);
  }
  if (auto* attempt = attemptHistory_.active()) attempt->editors = static_cast<int>(editors.size());
  if (editors.size() != 1) editorVerificationFailure();
  const AXElement editor = editors.front();
  if (expectedEditor && !(expectedEditor == editor)) editorVerificationFailure();

  std::optional<std::string> text = checkedString(editor, "AXValue");
  // A missing value is not taken for an empty editor, since that could hide a draft.
  if (!text) editorVerificationFailure();
  // A draft of whitespace alone passes, by the rule of isEmptyComposer.
  if (rejectNonEmpty && !isEmptyComposer(*text)) {
    throw RelaySendError("Claude has a draft. Nothing was changed.", false);
  }

  // The matching elements are kept in the snapshot, so that a later refresh can check them again
  // without walking the page.
  std::vector<AXElement> responseNodes;
  for (const AXElement& element : pageElements) {
    platform::AXRead read = readRecorded(element, "AXValue");
    if (read.status == ax::noValue || read.status == ax::attributeUnsupported) continue;
    if (read.status != ax::success) throw ClaudeAXReadFailure("AXValue", read.status);
    // Values of other types are skipped, because any element of the page is read here and not all
    // values are text.
    if (read.value && read.value->asString() && *read.value->asString() == respondingText) {
      responseNodes.push_back(element);
    }
  }
  return composerSnapshot(editor, page, std::move(responseNodes), std::move(*text), diagnosticDetails);
}

ClaudeDesktopRelaySender::Snapshot ClaudeDesktopRelaySender::composerSnapshot(const AXElement& editor,
                                                                              const AXElement& page,
                                                                              std::vector<AXElement> responseNodes,
                                                                              std::string text,
                                                                              bool diagnosticDetails) {
  // The composer group is the fifth ancestor of the editor. The sixth level is climbed for the
  // diagnostic report only, but it must pass the same checks, so a detailed reading can fail where
  // a plain one succeeds.
  const int levels = diagnosticDetails ? 6 : 5;
  AXElement current = editor;
  AXElement group;
  std::vector<std::string> report;
  for (int n = 1; n <= levels; ++n) {
    // Set to the level already reached and raised only after the role check. If the third ancestor
    // is not a group, the attempt shows 2 parents.
    if (auto* attempt = attemptHistory_.active()) attempt->parents = n - 1;
    platform::AXRead parentRead = readRecorded(current, "AXParent");
    if (parentRead.status == ax::noValue || parentRead.status == ax::attributeUnsupported) {
      editorVerificationFailure();
    }
    if (parentRead.status != ax::success) throw ClaudeAXReadFailure("AXParent", parentRead.status);
    if (!parentRead.value || !parentRead.value->asElement()) editorVerificationFailure();
    const AXElement parent = *parentRead.value->asElement();
    platform::AXRead roleRead = readRecorded(parent, "AXRole");
    if (roleRead.status == ax::noValue || roleRead.status == ax::attributeUnsupported) editorVerificationFailure();
    if (roleRead.status != ax::success) throw ClaudeAXReadFailure("AXRole", roleRead.status);
    if (!roleRead.value || !roleRead.value->asString()) editorVerificationFailure();
    if (*roleRead.value->asString() != "AXGroup") editorVerificationFailure();
    if (auto* attempt = attemptHistory_.active()) attempt->parents = n;
    if (n == 5) group = parent;
    current = parent;
    if (diagnosticDetails) report.push_back(ancestorReportLine(n, parent));
  }

  const std::vector<AXElement> elements = descendants(group, composerNodeLimit);
  // Runs parallel to elements by index, so that the checks below work on one reading of the roles.
  std::vector<std::string> roles;
  roles.reserve(elements.size());
  for (const AXElement& element : elements) {
    std::optional<AXValue> role = checkedAttribute(element, "AXRole");
    if (!role || !role->asString()) editorVerificationFailure();
    roles.push_back(*role->asString());
  }
  std::vector<AXElement> groupEditors;
  for (std::size_t i = 0; i < elements.size(); ++i) {
    if (roles[i] == "AXTextArea" || roles[i] == "AXTextField") groupEditors.push_back(elements[i]);
  }
  // The group must hold this editor and no other text field; otherwise the fifth ancestor is not
  // the composer, and a Send button found in it could belong to something else.
  if (groupEditors.size() != 1 || !(groupEditors.front() == editor)) editorVerificationFailure();
  for (const std::string& role : roles) {
    // A sheet, dialog or nested page inside the group means that its buttons need not act on the
    // draft.
    if (role == "AXSheet" || role == "AXDialog" || role == "AXWebArea") editorVerificationFailure();
  }

  Snapshot snapshot;
  std::vector<AXElement> sendButtons;
  bool stopShown = false;
  for (std::size_t i = 0; i < elements.size(); ++i) {
    if (roles[i] != "AXButton") continue;
    bool isSend = false;
    // The label may stand in any of the three attributes, so all of them are tried. Send and Stop
    // must match exactly, while an attachment is recognised by its removal button: "Remove
    // notes.txt" counts, and "Remove" without the space does not.
    for (const char* attribute : {"AXTitle", "AXDescription", "AXHelp"}) {
      const std::optional<std::string> label = checkedString(elements[i], attribute);
      if (!label) continue;
      if (*label == "Send") isSend = true;
      if (label->starts_with("Remove ") || label->find("添付を削除") != std::string::npos) {
        snapshot.hasAttachment = true;
      }
      if (*label == "Stop") stopShown = true;
    }
    // Added after the attribute loop, so a button with the same label in its title and its help
    // counts once.
    if (isSend) sendButtons.push_back(elements[i]);
  }
  // Having no Send button is allowed and leaves the button null; with two, the right one cannot be
  // told.
  if (sendButtons.size() > 1) editorVerificationFailure();

  bool responding = stopShown;
  // A Stop button already proves a reply. Otherwise the remembered elements are read again, so a
  // text that has changed since they were collected no longer counts.
  if (!responding) {
    for (const AXElement& node : responseNodes) {
      platform::AXRead read = readRecorded(node, "AXValue");
      if (read.status == ax::noValue || read.status == ax::attributeUnsupported) continue;
      if (read.status != ax::success) throw ClaudeAXReadFailure("AXValue", read.status);
      if (!read.value) continue;
      if (!read.value->asString()) editorVerificationFailure();
      if (*read.value->asString() == respondingText) {
        responding = true;
        break;
      }
    }
  }

  snapshot.page = page;
  snapshot.responseNodes = std::move(responseNodes);
  snapshot.editor = editor;
  snapshot.text = std::move(text);
  if (sendButtons.empty()) {
    // The enabled state stays empty as well, so a missing button is not reported as a disabled
    // one.
    snapshot.sendEnabledDiagnostic = "No Send button";
  } else {
    snapshot.sendButton = sendButtons.front();
    // Read after all other checks, so the enabled state is the most recent part of the snapshot.
    auto [enabled, diagnostic] = readSendEnabled(snapshot.sendButton);
    snapshot.sendEnabled = enabled;
    snapshot.sendEnabledDiagnostic = std::move(diagnostic);
  }
  snapshot.isResponding = responding;
  for (std::size_t i = 0; i < report.size(); ++i) {
    if (i) snapshot.diagnostics += "\n";
    snapshot.diagnostics += report[i];
  }
  return snapshot;
}

// Reports the role and counts only, so no text of the draft or the conversation gets into the
// diagnostics.
std::string ClaudeDesktopRelaySender::ancestorReportLine(int level, const AXElement& parent) {
  std::vector<AXElement> elements;
  // A walk that fails or exceeds the limit shows as element=0, and the reading that asked for the
  // report goes on.
  try {
    elements = descendants(parent, ancestorReportNodeLimit);
  } catch (...) {
    elements.clear();
  }
  int buttons = 0, sendLabels = 0, sendValues = 0;
  for (const AXElement& element : elements) {
    if (string(element, "AXRole") != "AXButton") continue;
    ++buttons;
    bool labelled = false;
    for (const char* attribute : {"AXTitle", "AXDescription", "AXHelp"}) {
      if (string(element, attribute) == "Send") labelled = true;
    }
    if (labelled) ++sendLabels;
    // Counted apart from the labels: a button with "Send" as both title and help but no value adds
    // one to the labels and none to the values.
    if (string(element, "AXValue") == "Send") ++sendValues;
  }
  return "Ancestor " + std::to_string(level) + ": role=" + string(parent, "AXRole").value_or("Unknown") +
         ", element=" + std::to_string(elements.size()) + ", button=" + std::to_string(buttons) +
         ", Send label=" + std::to_string(sendLabels) + ", Send value=" + std::to_string(sendValues);
}

}  // namespace kelvo
