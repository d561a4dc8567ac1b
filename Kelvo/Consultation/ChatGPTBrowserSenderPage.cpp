// Identifying the ChatGPT page in Dia, checking that it is still the same page, finding the
// editor region, and bringing Dia to the front.

#include <chrono>

#include "Kelvo/Consultation/ChatGPTBrowserSender.h"
#include "KelvoCore/Support/Hosts.h"
#include "KelvoCore/Support/Text.h"
#include "KelvoCore/Support/Url.h"
#include "Platform/Desktop.h"

namespace kelvo {

using platform::AXElement;
using platform::AXRead;
using platform::AXValue;
using platform::RunningApplication;
namespace ax = platform::ax;
using URLKind = ChatGPTDeliveryTrace::URLKind;
using Caller = ChatGPTDeliveryTrace::Caller;
using PageObservation = ChatGPTDeliveryTrace::PageObservation;

namespace {

// The focused window holds no web area yet (a freshly opened tab); only the waiting
// identification allows it, and waits it out.
class InitialPageNotPublished : public UserTextError {
 public:
  InitialPageNotPublished() : UserTextError("The initial page is not published yet.") {}
};

// The text of a URL-valued read: a URL as it is, a string parsed as one.
std::optional<std::string> urlText(const std::optional<AXValue>& value) {
  if (!value) return std::nullopt;
  if (auto* u = value->asURL()) return *u;
  if (auto* s = value->asString()) return *s;
  return std::nullopt;
}

}  // namespace

// An empty result covers both a missing or non-textual address and an address that isChatGPTURL
// rejects, so callers cannot tell the two apart from it.
std::optional<std::string> ChatGPTBrowserSender::pageURL(const AXElement& e) {
  auto text = urlText(checkedAttribute(e, "AXURL"));
  if (!text || !ChatGPTPageAddress::isChatGPTURL(*text)) return std::nullopt;
  return text;
}

// ---------------------------------------------------------------- the page

ChatGPTBrowserSender::Page ChatGPTBrowserSender::activePage(std::int32_t pid, Caller caller,
                                                            const AXElement& expectedWindow,
                                                            const AXElement& expectedWeb, bool roleBeforeChildren,
                                                            bool allowInitialNotPublished) {
  // The checks narrow from application to focused window to its single web area to that area's
  // address, and each step throws rather than guess. A null expectedWindow or expectedWeb means
  // the caller has nothing to compare with yet.
  auto& accessibility = platform::desktop().accessibility();
  const AXElement app = accessibility.applicationElement(pid);
  accessibility.setMessagingTimeout(app, static_cast<float>(applicationTimeout));
  const AXRead focused = accessibility.attribute(app, "AXFocusedWindow");
  // The window list serves the trace only: its count and status go into the observation, and a
  // failed read does not stop the identification.
  const AXRead windows = accessibility.attribute(app, "AXWindows");

  PageObservation observation;
  observation.caller = caller;
  if (windows.ok() && windows.value && windows.value->asElements()) {
    observation.windows = static_cast<int>(windows.value->asElements()->size());
  }
  observation.windowsStatus = windows.status;
  observation.focusStatus = focused.status;
  // Used on exits taken before the web areas are counted. It works on a copy and clears the web
  // fields, so the trace shows them as not read instead of as zero.
  auto recordEmptyPage = [&](bool truncated) {
    if (auto* t = trace()) {
      PageObservation o = observation;
      o.webAreas.reset();
      o.urlStatus.reset();
      o.urlKind = URLKind::notRead;
      o.sameWeb.reset();
      o.truncated = truncated;
      t->page(o);
    }
  };

  // A successful status without a window element has no error code to report, so that case names
  // the caller instead. Other statuses are passed on through axReadFailure.
  if (!focused.ok() || !focused.value || !focused.value->asElement()) {
    recordEmptyPage(false);
    if (focused.status == ax::success) {
      throw ChatGPTOperationFailure("Couldn't verify the foreground browser window. caller=" +
                                    std::string(ChatGPTDeliveryTrace::rawValue(caller)));
    }
    throw axReadFailure("AXFocusedWindow", focused.status);
  }
  const AXElement window = *focused.value->asElement();
  if (kept_.activeTrace) {
    // The first window seen during a trace becomes the reference, so the call that sets it records
    // sameWindow as true and later calls show whether focus moved.
    if (kept_.activeTrace->firstWindow.isNull()) kept_.activeTrace->firstWindow = window;
    observation.sameWindow = kept_.activeTrace->firstWindow == window;
  }
  // This must come before the walk below, so that a window the caller did not select never has its
  // contents read.
  if (!expectedWindow.isNull() && expectedWindow != window) {
    recordEmptyPage(false);
    if (auto* t = trace()) t->finish(ChatGPTDeliveryTrace::Outcome::windowChanged);
    throw ChatGPTOperationFailure("The selected Dia window changed during inspection. Other views will not be read.");
  }

  // The catch below reports this flag, so a value left by an earlier walk in the same trace has to
  // be cleared first.
  if (kept_.activeTrace) kept_.activeTrace->pageReadTruncated = false;
  std::vector<AXElement> nodes;
  try {
    nodes = descendants(window, true, roleBeforeChildren);
  } catch (...) {
    recordEmptyPage(kept_.activeTrace && kept_.activeTrace->pageReadTruncated);
    throw;
  }

  std::vector<AXElement> webAreas;
  bool missingRole = false;
  // The loop does not stop at the first web area, because the page counts as identified only if
  // there is exactly one.
  for (const auto& node : nodes) {
    const AXRead role = read(node, "AXRole");
    if (role.ok() && role.value && role.value->asString()) {
      if (*role.value->asString() == "AXWebArea") webAreas.push_back(node);
      continue;
    }
    // An absent role is tolerated but remembered, since that node might be a web area that cannot
    // be recognised yet. Another failure status ends the read, because the count of web areas
    // could then no longer be relied on.
    if (ax::isAbsent(role.status)) {
      missingRole = true;
      if (allowInitialNotPublished) {
        if (auto* t = trace()) t->axFailure(ChatGPTDeliveryTrace::Attribute::role, role.status, false);
      }
      continue;
    }
    if (auto* t = trace()) t->axFailure(ChatGPTDeliveryTrace::Attribute::role, role.status, false);
    recordEmptyPage(false);
    throw axReadFailure("AXRole", role.status);
  }

  // Compared only when a single web area exists. With none or several there is no one candidate,
  // and the checks further down reject the page.
  if (!expectedWeb.isNull() && webAreas.size() == 1 && webAreas.front() != expectedWeb) {
    throw ChatGPTOperationFailure("The displayed ChatGPT page changed during the operation.");
  }

  std::optional<int> urlStatus;
  std::optional<std::string> address;
  URLKind kind = URLKind::notRead;
  // The address is read only from a single web area. Otherwise urlStatus stays empty and the kind
  // stays notRead, which keeps "never asked" distinct from "asked and failed" in the trace and the
  // final message.
  if (webAreas.size() == 1) {
    const AXRead u = read(webAreas.front(), "AXURL");
    urlStatus = u.status;
    if (!u.ok()) {
      kind = URLKind::unknown;
    } else if ((address = urlText(u.value))) {
      kind = ChatGPTPageAddress::classifyURL(*address);
    } else {
      kind = URLKind::invalid;
    }
  }
  // Recorded before the throws below, so a failed identification also leaves its observation.
  // sameWeb stays unset until an earlier call has accepted a page and stored firstWeb.
  if (kept_.activeTrace) {
    kept_.activeTrace->lastURLKind = kind;
    PageObservation o = observation;
    o.webAreas = static_cast<int>(webAreas.size());
    o.urlStatus = urlStatus;
    o.urlKind = kind;
    if (webAreas.size() == 1 && !kept_.activeTrace->firstWeb.isNull())
      o.sameWeb = kept_.activeTrace->firstWeb == webAreas.front();
    o.truncated = false;
    kept_.activeTrace->record->page(o);
  }

  // Waiting makes sense only if every role was readable and none was a web area. If a role was
  // missing, the wait ends with an ordinary failure, which selectedBrowserPageWhenReady does not
  // catch.
  if (webAreas.empty() && allowInitialNotPublished) {
    if (missingRole)
      throw ChatGPTOperationFailure("Stopped waiting because the view role is unknown. No content was changed.");
    throw InitialPageNotPublished();
  }
  if (urlStatus && *urlStatus != ax::success) throw axReadFailure("AXURL", *urlStatus);
  if (webAreas.size() == 1 && address && ChatGPTPageAddress::isChatGPTURL(*address)) {
    // Set only after the address is accepted, so the reference web area is always one that showed
    // a ChatGPT address.
    if (kept_.activeTrace && kept_.activeTrace->firstWeb.isNull()) kept_.activeTrace->firstWeb = webAreas.front();
    return Page{pid, webAreas.front(), window, *address};
  }
  // Reached with no web area, with several, or with an address that is not ChatGPT's. Two web
  // areas, for example, give "web_areas=2 url_status=not_read".
  throw ChatGPTOperationFailure("Couldn't uniquely identify the displayed ChatGPT tab. caller=" +
                                std::string(ChatGPTDeliveryTrace::rawValue(caller)) +
                                " web_areas=" + std::to_string(webAreas.size()) +
                                " url_status=" + (urlStatus ? std::to_string(*urlStatus) : std::string("not_read")) +
                                " url_kind=" + std::string(ChatGPTDeliveryTrace::rawValue(kind)));
}

std::vector<RunningApplication> ChatGPTBrowserSender::runningBrowsers() {
  std::vector<RunningApplication> found;
  for (auto& app : platform::desktop().applications().runningApplications()) {
    // Terminated instances are skipped because both callers demand exactly one entry, and a listed
    // but finished process would make the choice look ambiguous.
    if (app.bundleID == browserBundleID && !app.terminated) found.push_back(app);
  }
  return found;
}

namespace {

// The browser's application element with its time-out; its role read goes to the trace.
AXElement browserElement(ChatGPTDeliveryTrace* trace, std::int32_t pid) {
  auto& accessibility = platform::desktop().accessibility();
  AXElement app = accessibility.applicationElement(pid);
  accessibility.setMessagingTimeout(app, static_cast<float>(ChatGPTBrowserSender::applicationTimeout));
  const AXRead role = accessibility.attribute(app, "AXRole");
  if (trace) {
    // Stays empty when the role has no string value, so the trace separates "not an application"
    // from "unknown". The element is returned either way; the role decides nothing here.
    std::optional<bool> isApplication;
    if (role.value && role.value->asString()) isApplication = *role.value->asString() == "AXApplication";
    trace->applicationRole(role.status, isApplication);
  }
  return app;
}

}  // namespace

std::pair<RunningApplication, ChatGPTBrowserSender::Page> ChatGPTBrowserSender::selectedBrowserPage() {
  auto browsers = runningBrowsers();
  if (browsers.size() != 1) {
    throw ChatGPTOperationFailure(
        "Couldn't uniquely identify the running Dia window. Open an empty ChatGPT tab for the intended account.");
  }
  // The returned element is not needed; the call is made for the role entry in the trace.
  // activePage obtains its own application element.
  browserElement(trace(), browsers.front().pid);
  // A single attempt with no expected window: whichever window has focus is taken, and a tab
  // without a web area fails at once instead of being waited for.
  Page page = activePage(browsers.front().pid, Caller::selectedBrowser, {}, {}, true, false);
  if (!ChatGPTPageAddress::isInitialPageURL(page.url)) {
    throw ChatGPTOperationFailure(
        "Select an empty ChatGPT tab for the intended account in Dia. Existing conversations will not be edited.");
  }
  return {browsers.front(), page};
}

Task<std::pair<RunningApplication, ChatGPTBrowserSender::Page>> ChatGPTBrowserSender::selectedBrowserPageWhenReady() {
  auto browsers = runningBrowsers();
  if (browsers.size() != 1) throw ChatGPTOperationFailure("Couldn't uniquely verify the running Dia instance.");
  const RunningApplication browser = browsers.front();
  const AXElement app = browserElement(trace(), browser.pid);

  auto& applications = platform::desktop().applications();
  const AXRead focused = read(app, "AXFocusedWindow");
  const auto front = applications.frontmostApplication();
  if (!focused.ok() || !focused.value || !focused.value->asElement() || !front) {
    throw ChatGPTOperationFailure(
        "Couldn't establish the selected Dia window and foreground state. No content was changed.");
  }
  // The front app need not be Dia. Whichever process is in front now must stay there for the whole
  // wait, as must Dia's focused window.
  const std::int32_t frontPid = front->pid;
  const AXElement window = *focused.value->asElement();
  if (kept_.activeTrace) kept_.activeTrace->firstWindow = window;

  // Runs before and after each page read, because the read takes time and the user may switch app
  // or window while it is under way.
  auto verifySelection = [&] {
    auto nowFront = applications.frontmostApplication();
    auto current = checkedAttribute(app, "AXFocusedWindow");
    if (!nowFront || nowFront->pid != frontPid || !current || !current->asElement() ||
        *current->asElement() != window) {
      throw ChatGPTOperationFailure(
          "The foreground app or selected Dia window changed during preparation. No content was changed.");
    }
  };

  const Uptime start = uptime();
  const Duration budget = std::chrono::seconds(5);
  // The 25 attempts have 24 pauses of 200 ms between them, 4.8 s in all, so the five-second budget
  // usually ends the loop first once the reads take noticeable time.
  for (int attempt = 1; attempt <= 25; ++attempt) {
    co_await checkCancellation();
    if (uptime() - start >= budget) break;
    if (auto* t = trace()) t->initialRead(attempt);
    verifySelection();
    std::optional<Page> page;
    try {
      page = activePage(browser.pid, Caller::selectedBrowser, window, {}, true, true);
    } catch (const InitialPageNotPublished&) {
    }
    verifySelection();
    if (page && !ChatGPTPageAddress::isInitialPageURL(page->url)) {
      throw ChatGPTOperationFailure("Select an empty ChatGPT tab in Dia. Existing conversations will not be edited.");
    }
    // The budget is tested again after the read, so a page that was identified too late is dropped
    // and reported as not ready.
    if (uptime() - start >= budget) break;
    if (page) co_return std::pair<RunningApplication, Page>{browser, *page};
    if (attempt == 25) break;
    co_await sleep(std::chrono::milliseconds(200));
  }
  throw ChatGPTOperationFailure("ChatGPT did not become ready in the same Dia window in time. No content was changed.");
}

void ChatGPTBrowserSender::verifySamePage(const Page& page) {
  Page found = activePage(page.pid, Caller::verifySamePage, page.window, page.web, true, false);
  // activePage already rejects another window or web area; the address comparison also catches
  // navigation inside the same web area.
  if (found.window != page.window || found.web != page.web || found.url != page.url) {
    throw ChatGPTOperationFailure("The ChatGPT tab changed during the operation.");
  }
}

// ---------------------------------------------------------------- the editor

AXElement ChatGPTBrowserSender::composerRegion(const AXElement& editor, const Page& page) {
  // Climbs at most eight ancestors and takes the nearest group holding exactly one add-files
  // button. Stopping at the web area keeps the whole page from being accepted as the editor's
  // region.
  AXElement candidate = element(editor, "AXParent");
  for (int i = 0; i < 8; ++i) {
    if (candidate.isNull() || candidate == page.web || !isWithin(candidate, page.web)) break;
    if (checkedString(candidate, "AXRole") == "AXGroup" &&
        find(candidate, "AXButton", {"Add files and more"}).size() == 1) {
      return candidate;
    }
    candidate = element(candidate, "AXParent");
  }
  throw ChatGPTOperationFailure("Couldn't verify the same editor containing the question and attachment.");
}

std::optional<std::string> ChatGPTBrowserSender::emptyComposerProblem(const AXElement& editor,
                                                                      bool allowObservedPlaceholder) {
  // Returns nothing when the editor counts as empty, otherwise the message to show.
  // requireEmptyComposer turns that message into an exception.
  const std::string text = requiredText(editor);
  auto characterCount = [&]() -> std::optional<int> {
    auto value = checkedAttribute(editor, "AXNumberOfCharacters");
    if (value && value->asNumber()) return static_cast<int>(*value->asNumber());
    return std::nullopt;
  };
  // The placeholder can appear as the editor's own text. It passes as empty only if the caller
  // allows it, the element's shape and character count match, and a second read still gives the
  // same text.
  if (allowObservedPlaceholder && text == "Ask ChatGPT\n") {
    const auto count = characterCount();
    if (ChatGPTComposerShape::isObservedPlaceholder(composerShapeSnapshot(editor), count) &&
        requiredText(editor) == text) {
      return std::nullopt;
    }
  }
  if (text.empty()) return std::nullopt;
  // Any other text is a draft. Text equal to the placeholder could be either, so it is refused
  // with both counts: "Ask ChatGPT\n" gives 12 value characters.
  if (text::trimmed(text) != "Ask ChatGPT") return "The ChatGPT editor has a draft. Stopped and kept the content.";
  const auto count = characterCount();
  return "Couldn't verify an empty ChatGPT editor. Existing content was kept. Value characters=" +
         std::to_string(text::graphemeCount(text)) +
         ", AX characters=" + (count ? std::to_string(*count) : std::string("Unavailable")) + ".";
}

void ChatGPTBrowserSender::requireEmptyComposer(const AXElement& editor, bool allowObservedPlaceholder) {
  if (auto problem = emptyComposerProblem(editor, allowObservedPlaceholder)) throw ChatGPTOperationFailure(*problem);
}

void ChatGPTBrowserSender::requireInitialEmptyRegion(const AXElement& region) {
  const auto voice = find(region, "AXButton", {"Start Voice"});
  const auto names = ChatGPTComposerShape::attachmentNames(composerShapeSnapshot(region), std::nullopt);
  // Missing attachments and a missing Send button are only absences, which an incomplete region
  // would show too. The single enabled voice button is the positive sign that the editor is in its
  // initial state.
  if (names.empty() && find(region, "AXButton", {"Send"}).empty() && voice.size() == 1 && enabled(voice.front()))
    return;
  throw ChatGPTOperationFailure(
      "Couldn't verify the initial empty ChatGPT editor with no attachments. Existing content was kept.");
}

// ---------------------------------------------------------------- activation

std::string ChatGPTBrowserSender::activationDiagnostic(const std::string& stage, const RunningApplication& browser,
                                                       Uptime started,
                                                       const std::optional<RunningApplication>& observedFront) {
  const std::int32_t own = platform::desktop().ownPid();
  std::string who = "none";
  if (observedFront) who = observedFront->pid == own ? "Kelvo" : observedFront->pid == browser.pid ? "Dia" : "other";
  // Read afresh, so it can differ from observedFront, which is what the caller saw when it decided
  // to fail. The three activity flags below all print this one result.
  auto current = platform::desktop().applications().frontmostApplication();
  const bool active = current && current->pid == own;
  auto elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(uptime() - started).count();
  auto flag = [](bool b) { return std::string(b ? "true" : "false"); };
  return "stage=" + stage + " front=" + who +
         " front_bundle=" + (observedFront ? observedFront->bundleID : std::string("none")) +
         " source_pid=" + std::to_string(own) + " target_pid=" + std::to_string(browser.pid) +
         " actual_pid=" + (observedFront ? std::to_string(observedFront->pid) : std::string("none")) +
         " app_active=" + flag(active) + " running_active=" + flag(active) + " key_window=" + flag(active) +
         " policy=0 elapsed_ms=" + std::to_string(elapsed < 0 ? 0 : elapsed);
}

Task<void> ChatGPTBrowserSender::activateSelectedBrowser(RunningApplication browser, Page page) {
  const Uptime started = uptime();
  const std::int32_t own = platform::desktop().ownPid();
  auto& applications = platform::desktop().applications();
  auto front = applications.frontmostApplication();
  // Only this app or the target may be in front at the start. With a third app there, or none,
  // activation is not even requested.
  if (!front || (front->pid != own && front->pid != page.pid)) {
    throw ChatGPTOperationFailure("The foreground app changed. Nothing was entered in the browser.\n" +
                                  activationDiagnostic("before_request", browser, started, front));
  }
  std::string request = "Not needed";
  // The result is kept for the messages only. A refused request does not end the attempt; the loop
  // below goes by which process is actually in front.
  if (front->pid != page.pid) request = applications.activate(page.pid) ? "true" : "false";

  // Checks 0 to 30 are separated by 30 pauses of 100 ms, about three seconds. Success is tested
  // before the limit, so the last check can still succeed.
  for (int check = 0;; ++check) {
    front = applications.frontmostApplication();
    if (front && front->pid == page.pid) {
      std::string failure;
      try {
        // Being in front is not enough: the window, web area and address must still match. The
        // exception is caught so that its text can be rethrown with the activation details.
        verifySamePage(page);
      } catch (const std::exception& e) {
        failure = e.what();
      }
      if (!failure.empty()) {
        throw ChatGPTOperationFailure(failure + " Activation request=" + request + ", same view=false.\n" +
                                      activationDiagnostic("identity_check", browser, started, front));
      }
      co_return;
    }
    if (check == 30) {
      throw ChatGPTOperationFailure(
          "Couldn't confirm activation of the selected Dia window. Nothing was entered. Activation request=" + request +
          ".\n" + activationDiagnostic("activation_timeout", browser, started, front));
    }
    // While waiting, this app may stay in front until the switch happens. Another process in front
    // means the user went elsewhere, so the wait stops immediately.
    if (!front || front->pid != own) {
      throw ChatGPTOperationFailure(
          "The foreground app changed. Nothing was entered in the browser. Activation request=" + request + ".\n" +
          activationDiagnostic("activation_wait", browser, started, front));
    }
    co_await sleep(std::chrono::milliseconds(100));
  }
}

}  // namespace kelvo
