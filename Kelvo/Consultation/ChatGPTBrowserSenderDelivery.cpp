// The delivery: the precheck, attaching the archive through the file panel, entering the question
// once, the last checks before Send, the one Send press, and the entry operations.

#include <sys/stat.h>

#include <chrono>

#include "Kelvo/Consultation/ChatGPTBrowserSender.h"
#include "Kelvo/Consultation/ChatGPTErrorDescription.h"
#include "Kelvo/Common/RelaySendError.h"
#include "KelvoCore/Support/Text.h"
#include "Platform/Desktop.h"

namespace kelvo {

using platform::AXElement;
using platform::AXRead;
using platform::AXValue;
using platform::RunningApplication;
namespace ax = platform::ax;
using Phase = ChatGPTDeliveryTrace::Phase;
using Kind = ChatGPTDeliveryTrace::Kind;
using Outcome = ChatGPTDeliveryTrace::Outcome;
using ChatGPTQuestionReadback::sameText;

namespace {

// Carries one question and one ZIP from the first checks to a single press of Send. send and
// verifyPreparationWithoutSending share prepareDelivery, which runs the precheck, opens the add
// menu, attaches the file, enters the question and then takes a stable reading of the finished
// editor. Only sendPrepared goes on to press Send and poll for the receipt. archiveIdentity_ is
// shared state: precheck sets it, the later checks compare with it, and the two entry operations
// clear it at the end. The editor, region and button found early are held and compared by
// identity, so a replaced element stops the delivery.
constexpr const char* kUnidentifiedControl = "Couldn't uniquely identify the required ChatGPT control.";
constexpr const char* kArchiveChanged = "The prepared ZIP changed. Choose the folder again.";

// Polls one lookup: an attempt at once, then again every 0.25 seconds, at most 60 attempts; the
// last attempt's failure ends the wait.
template <class T>
Task<T> uiWait(std::function<T()> attempt) {
  // The failure is kept here because a coroutine can't await inside a catch block. The sleep also
  // follows the last attempt, so a lookup that never succeeds takes at least 60 times 0.25, or 15,
  // seconds. An exception thrown by the sleep itself ends the wait at once, as it lies outside the
  // try.
  std::exception_ptr last;
  for (int i = 1; i <= 60; ++i) {
    try {
      co_return attempt();
    } catch (...) {
      last = std::current_exception();
    }
    co_await sleep(std::chrono::milliseconds(250));
  }
  std::rethrow_exception(last);
}

// A plain function taking its own copy, so that precheck can hand it to background together with
// the archive.
void verifyArchive(ChatGPTRepositoryArchive archive) { archive.verifyUnchanged(); }

// Rethrows the stored exception to find its type. The pointer must not be null; send calls this
// only when it has no result, and then an error has been stored. Failures of other types count as
// not pressed.
bool failureSaysPressed(const std::exception_ptr& error) {
  try {
    std::rethrow_exception(error);
  } catch (const ChatGPTOperationFailure& f) {
    return f.sendWasPressed();
  } catch (...) {
    return false;
  }
}

}  // namespace

// lstat does not follow a link, so a symbolic link at this path gives no identity, as do a
// directory and a missing file. Device and inode tell a replaced file from the old one, while size
// and modification time show a rewrite in place.
std::optional<ChatGPTBrowserSender::ArchiveFileIdentity> ChatGPTBrowserSender::ArchiveFileIdentity::of(
    const std::string& file) {
  struct stat info {};
  if (::lstat(file.c_str(), &info) != 0 || !S_ISREG(info.st_mode)) return std::nullopt;
  return ArchiveFileIdentity{static_cast<std::uint64_t>(info.st_dev), static_cast<std::uint64_t>(info.st_ino),
                             static_cast<std::int64_t>(info.st_size), static_cast<std::int64_t>(info.st_mtim.tv_sec),
                             static_cast<std::int64_t>(info.st_mtim.tv_nsec)};
}

void ChatGPTBrowserSender::checkArchiveIdentity(const ChatGPTRepositoryArchive& archive) const {
  // Without a recorded identity there is nothing cheap to compare, so the full content check runs
  // instead.
  if (!archiveIdentity_) {
    archive.verifyUnchanged();
    return;
  }
  auto now = ArchiveFileIdentity::of(archive.fileURL.string());
  // The size is compared with the archive's own byte count as well, which ties the file on disk to
  // the archive passed in and not just to the earlier reading.
  if (!now || !(*now == *archiveIdentity_) || now->size != archive.archiveByteCount) {
    throw RelaySendError(kArchiveChanged, false);
  }
}

std::vector<std::string> ChatGPTBrowserSender::attachedNames(const AXElement& region, const std::string& filename) {
  return ChatGPTComposerShape::attachmentNames(composerShapeSnapshot(region), filename);
}

// ---------------------------------------------------------------- the check before Send

void ChatGPTDeliveryAttempt::validate(const std::string& expectedQuestion, const std::string& expectedFilename,
                                      const std::function<Snapshot()>& snapshot) {
  // Tested before the snapshot callback is run, so a question made only of whitespace is refused
  // whatever the page shows.
  if (text::trimmed(expectedQuestion).empty()) {
    throw RelaySendError("The question is empty. A ZIP cannot be sent on its own.", false);
  }
  const Snapshot s = snapshot();
  // Text or names that could not be read are unset and fail like wrong ones. Two attachments also
  // fail, even when the first has the expected name.
  const bool ok = s.samePage && s.composerText && sameText(*s.composerText, expectedQuestion) && s.attachmentNames &&
                  s.attachmentNames->size() == 1 && sameText(s.attachmentNames->front(), expectedFilename) &&
                  s.sendEnabled;
  if (!ok) {
    throw RelaySendError("Couldn't verify the question and exactly one ZIP in the same conversation. Nothing was sent.",
                         false);
  }
}

// Confirms that the editor and region found earlier still have their roles and still nest inside
// the page.
void ChatGPTBrowserSender::verifyHeldComposer(const AXElement& editor, const AXElement& region, const Page& page) {
  if (checkedString(editor, "AXRole") != "AXTextArea" || checkedString(region, "AXRole") != "AXGroup" ||
      !checkedWithin(editor, region) || !checkedWithin(region, page.web)) {
    throw ChatGPTOperationFailure("The retained editor or attachment region changed ownership.");
  }
  std::vector<AXElement> areas;
  for (const auto& node : descendants(region, false, true)) {
    if (checkedString(node, "AXRole") == "AXTextArea") areas.push_back(node);
  }
  // The region must hold this one text area and no other. A page that has redrawn its editor fails
  // here even if the new one shows the same text.
  if (areas.size() != 1 || areas.front() != editor) throw ChatGPTOperationFailure("The retained editor was replaced.");
}

// Reads everything that must hold at the moment of sending, throwing at the first mismatch. Send
// is looked up afresh in the region and must be the element that the prepared action was built
// for.
ChatGPTDeliveryAttempt::Snapshot ChatGPTBrowserSender::preparedSnapshot(const PreparedDelivery& d) {
  verifySamePage(d.page);
  foregroundCheck(d.page);
  verifyHeldComposer(d.editor, d.region, d.page);
  auto sends = find(d.region, "AXButton", {"Send"});
  if (sends.size() != 1) throw ChatGPTOperationFailure(kUnidentifiedControl);
  if (sends.front() != d.send) throw ChatGPTOperationFailure("The editor changed immediately before sending.");
  checkArchiveIdentity(d.archive);
  const std::string shown = requiredText(d.editor);
  if (!sameText(shown, d.question))
    throw ChatGPTOperationFailure("The question changed immediately before sending. Nothing was sent.");
  const std::string filename = d.archive.fileURL.filename().string();
  auto names = attachedNames(d.region, filename);
  if (names.size() != 1 || !sameText(names.front(), filename)) {
    throw ChatGPTOperationFailure("Attachments changed immediately before sending. Nothing was sent.");
  }
  if (!checkedEnabled(d.send)) throw ChatGPTOperationFailure("Send is disabled. Nothing was sent.");
  // Comes last, so the control's position and foreground are confirmed after the slower reads of
  // the text and attachments.
  d.action.validate();
  // The two true values are earned: verifySamePage and checkedEnabled above would have stopped the
  // method otherwise.
  return ChatGPTDeliveryAttempt::Snapshot{true, shown, names, true};
}

// ---------------------------------------------------------------- preparation

Task<void> ChatGPTBrowserSender::precheck(ChatGPTRepositoryArchive archive, std::string question) {
  if (!platform::desktop().permissions().isAccessibilityTrusted()) {
    throw ChatGPTOperationFailure("Kelvo needs accessibility permission to enter content in ChatGPT.");
  }
  if (text::trimmed(question).empty()) throw ChatGPTOperationFailure("Prepare a question and ZIP attachment.");
  const std::string file = archive.fileURL.string();
  struct stat info {};
  if (file.empty() || ::stat(file.c_str(), &info) != 0)
    throw ChatGPTOperationFailure("Prepare a question and ZIP attachment.");
  // The full check reads and hashes the file off the main thread; from then on the file's identity
  // stands for its content until the last check right before Send.
  archiveIdentity_.reset();
  // The identity is taken on both sides of the content check. If the file is swapped while it is
  // being read, the two differ and no identity is recorded, so a later match can't vouch for
  // content that was not checked.
  auto before = ArchiveFileIdentity::of(file);
  co_await background(&verifyArchive, archive);
  auto after = ArchiveFileIdentity::of(file);
  if (!before || !after || !(*before == *after)) throw RelaySendError(kArchiveChanged, false);
  archiveIdentity_ = *after;
}

// Serves as both the polled lookup and the resolver in attachArchive. Until the menu has opened
// there is no match, so it throws and uiWait tries again.
AXElement ChatGPTBrowserSender::uploadButton(const Page& page) {
  auto items = find(page.web, "AXButton", {"Add photos & files Upload from computer"});
  if (items.size() != 1) throw ChatGPTOperationFailure(kUnidentifiedControl);
  if (!isWithin(items.front(), page.web) || !isWithin(items.front(), page.window) || !enabled(items.front())) {
    throw ChatGPTOperationFailure("Couldn't verify an enabled upload item in the same ChatGPT view.");
  }
  return items.front();
}

Task<std::pair<ChatGPTBrowserSender::PreparedDelivery, ChatGPTDeliveryAttempt::Snapshot>>
ChatGPTBrowserSender::prepareDelivery(ChatGPTRepositoryArchive archive, std::string question) {
  // The archive is checked before the browser is touched, so a bad file or an empty question
  // leaves the page as it was.
  co_await precheck(archive, question);
  enter(Phase::initialPage);
  std::pair<RunningApplication, Page> selected = co_await selectedBrowserPageWhenReady();
  const Page page = selected.second;
  enter(Phase::activation);
  co_await activateSelectedBrowser(selected.first, page);

  // The add-files press.
  foregroundCheck(page);
  enter(Phase::preAdd);
  const AXElement editor = composer(page.web);
  requireEmptyComposer(editor, true);
  // The editor can be present without an account, so a visible log-in button stops the delivery
  // before any file is added.
  if (!find(page.web, "AXButton", {"Log in"}).empty()) {
    throw ChatGPTOperationFailure(
        "Sign in to ChatGPT in Dia. Verify the intended account in the browser before continuing.");
  }
  const AXElement region = composerRegion(editor, page);
  requireInitialEmptyRegion(region);
  // Used once to find the button and again as the resolver, so each validation repeats the same
  // search and must arrive at the same element.
  std::function<AXElement()> addButton = [this, page] {
    auto buttons = find(page.web, "AXButton", {"Add files and more"});
    if (buttons.size() != 1) throw ChatGPTOperationFailure(kUnidentifiedControl);
    return buttons.front();
  };
  const AXElement add = addButton();
  // Checked again because the searches above take time and the press comes next.
  verifySamePage(page);
  foregroundCheck(page);
  {
    PageControlAction action = pageControlAction(add, page, addButton);
    co_await validateControlBeforeMutation(action);
    action.perform();
  }
  enter(Phase::uploadMenu);

  co_await attachArchive(archive, page, region);
  co_await enterQuestion(archive, question, page, editor, region);

  // The last stable reading before Send.
  enter(Phase::preSend);
  const std::string filename = archive.fileURL.filename().string();
  // Kept across readings: the first sets it, and later ones must find the same button.
  AXElement seenSend;
  std::optional<PageControlAction> sendAction;
  std::function<AXElement()> resolveSend = [this, region] {
    auto sends = find(region, "AXButton", {"Send"});
    if (sends.size() != 1) throw ChatGPTOperationFailure(kUnidentifiedControl);
    return sends.front();
  };
  using Prepared = std::pair<PreparedDelivery, ChatGPTDeliveryAttempt::Snapshot>;
  // References to the locals are enough because capture is awaited here, before any of them goes
  // out of scope.
  std::function<std::optional<Prepared>(int)> one = [&](int) -> std::optional<Prepared> {
    foregroundCheck(page);
    verifySamePage(page);
    verifyHeldComposer(editor, region, page);
    if (!sameText(requiredText(editor), question)) {
      throw ChatGPTOperationFailure("The question changed immediately before sending. Nothing was sent.");
    }
    const AXElement send = resolveSend();
    if (!seenSend.isNull() && seenSend != send)
      throw ChatGPTOperationFailure("The Send button changed. Nothing was sent.");
    seenSend = send;
    if (!checkedEnabled(send))
      throw ChatGPTOperationFailure("ChatGPT’s Send button is disabled. The content was kept without sending.");
    // Built on the first reading only. Rebuilding it each time would record new frames and hide a
    // button that is still moving; one action makes every later reading compare with the first
    // position.
    if (!sendAction) sendAction = pageControlAction(send, page, resolveSend);
    PreparedDelivery delivery{archive,    question, page, editor, region, send, selectedModelDescription(region),
                              *sendAction};
    ChatGPTDeliveryAttempt::Snapshot snapshot = preparedSnapshot(delivery);
    // Judges the reading just taken by the same rule that sendPrepared applies before the press.
    ChatGPTDeliveryAttempt::validate(question, filename, [&snapshot] { return snapshot; });
    return Prepared{std::move(delivery), std::move(snapshot)};
  };
  std::optional<Prepared> prepared;
  try {
    prepared = co_await ChatGPTStableSnapshot::capture<Prepared>(20, 2.0, one);
  } catch (const ChatGPTStableSnapshot::OutOfReads&) {
  }
  // Empty only when capture ran out of reads or gave no value; other failures have already left
  // this method. The editor's content is not cleared.
  if (!prepared) {
    throw ChatGPTOperationFailure(
        "The view did not stabilize before sending. The question and attachment were kept without sending.");
  }
  co_return std::move(*prepared);
}

Task<void> ChatGPTBrowserSender::attachArchive(ChatGPTRepositoryArchive archive, Page page, AXElement region) {
  // The upload press.
  std::function<AXElement()> findUpload = [this, page] { return uploadButton(page); };
  // The menu opens some time after the add press, so the upload item is awaited instead of being
  // read once.
  const AXElement upload = co_await uiWait<AXElement>(findUpload);
  foregroundCheck(page);
  verifySamePage(page);
  {
    PageControlAction action = pageControlAction(upload, page, findUpload);
    co_await validateControlBeforeMutation(action);
    action.perform();
  }
  enter(Phase::panel);

  // The Go to Folder shortcut.
  std::function<AXElement()> findPanel = [this, page] {
    // Requires exactly one open panel, and one inside this page's window. With two open, there
    // would be no telling which of them the keys would reach.
    auto panels = openPanels(page.window);
    if (panels.size() != 1 || !isWithin(panels.front(), page.window)) {
      throw ChatGPTOperationFailure("Couldn't verify that the file picker belongs to this tab.");
    }
    return panels.front();
  };
  const AXElement panel = co_await uiWait<AXElement>(findPanel);
  // The key events name no target, so focus is confirmed directly before the shortcut is posted.
  ensureFocused(panel, page);
  enter(Phase::goTo);
  sendKey(5, 0x120000);

  // The ZIP's path and Return.
  std::function<AXElement()> findField = [this, page, panel] {
    auto& accessibility = platform::desktop().accessibility();
    AXElement app = accessibility.applicationElement(page.pid);
    accessibility.setMessagingTimeout(app, static_cast<float>(applicationTimeout));
    // Starts from the element that has focus, not from a search of the panel, because the typed
    // input goes to the focused element. verifyGoToField then proves that it is the right one.
    AXRead focused = accessibility.attribute(app, "AXFocusedUIElement");
    if (!focused.ok() || !focused.value || !focused.value->asElement()) {
      throw ChatGPTOperationFailure("The file picker path field is not focused.");
    }
    const AXElement field = *focused.value->asElement();
    verifyGoToField(field, panel, page);
    return field;
  };
  const AXElement field = co_await uiWait<AXElement>(findField);
  const std::string zipPath = archive.fileURL.string();
  // The field is verified before the write, after it and again before Return. Each step gives
  // focus time to move, and Return in another place could trigger something else.
  verifyGoToField(field, panel, page);
  setText(zipPath, field);
  verifyGoToField(field, panel, page);
  // The panel may alter or refuse the text, so Return is sent only if the field reads back as
  // exactly the path that was written.
  if (requiredText(field) != zipPath) {
    throw RelaySendError("Couldn't verify the selected ZIP path. Return was not pressed.", false);
  }
  verifyGoToField(field, panel, page);
  sendKey(36, 0);
  enter(Phase::selection);

  // The open button.
  std::function<AXElement()> findOpen = [this, panel] {
    // A button that is present but disabled is not collected, so uiWait goes on polling until the
    // panel has accepted the selection.
    std::vector<AXElement> buttons;
    auto& accessibility = platform::desktop().accessibility();
    for (const auto& node : descendants(panel, false, true)) {
      AXRead identifier = accessibility.attribute(node, "AXIdentifier");
      if (!identifier.ok() || !identifier.value || identifier.value->asString() == nullptr ||
          *identifier.value->asString() != "OKButton") {
        continue;
      }
      AXRead on = accessibility.attribute(node, "AXEnabled");
      if (on.ok() && on.value && on.value->asBool() == true) buttons.push_back(node);
    }
    if (buttons.size() != 1) throw ChatGPTOperationFailure("Couldn't verify the button for opening the selected ZIP.");
    return buttons.front();
  };
  const AXElement open = co_await uiWait<AXElement>(findOpen);
  ensureFocused(panel, page);
  // Runs after the wait and right before the press, because the selection may have changed since
  // the button became enabled. The identity check after it covers a file that changed on disk
  // under the same path.
  verifySelectedFile(zipPath, panel);
  checkArchiveIdentity(archive);
  // Pressed directly, since pageControlAction demands a control inside the web area and this
  // button belongs to the system panel.
  if (platform::desktop().accessibility().performAction(open, "AXPress") != ax::success) {
    throw ChatGPTOperationFailure("Couldn't verify the UI action.");
  }
  enter(Phase::postUpload);

  // The attachment shows in the editor.
  const std::string filename = archive.fileURL.filename().string();
  std::function<bool()> attached = [this, page, region, filename] {
    verifySamePage(page);
    // The composer is looked up again on each attempt, and its region must still be the one that
    // was empty at the start. An attachment that appears in another region therefore never counts.
    const AXElement editor = composer(page.web);
    if (composerRegion(editor, page) != region)
      throw ChatGPTOperationFailure("Couldn't confirm that exactly one ZIP finished attaching.");
    auto names = attachedNames(region, filename);
    if (names.size() != 1 || !sameText(names.front(), filename)) {
      throw ChatGPTOperationFailure("Couldn't confirm that exactly one ZIP finished attaching.");
    }
    return true;
  };
  co_await uiWait<bool>(attached);
}

Task<void> ChatGPTBrowserSender::enterQuestion(ChatGPTRepositoryArchive archive, std::string question, Page page,
                                               AXElement editor, AXElement region) {
  // Attaching can make the page redraw its editor. Writing through the old handle would then miss
  // the visible one, so a changed element ends the delivery here.
  if (composer(page.web) != editor)
    throw ChatGPTOperationFailure("The editor changed during attachment. The question was not entered.");
  // What the empty editor reads as, which may be placeholder text and not an empty string. The
  // read-back uses it to recognise a write that has not shown yet.
  const std::string original = requiredText(editor);
  requireEmptyComposer(editor, true);
  verifySamePage(page);
  foregroundCheck(page);
  // Read a second time after the checks, so text typed by the user in the meantime is not
  // overwritten.
  if (requiredText(editor) != original) {
    throw ChatGPTOperationFailure(
        "The editor content changed before entering the question. Existing content was kept.");
  }
  // If the empty editor reads "abc" and the question is also "abc", the read-back would look the
  // same before and after the write and could prove nothing.
  if (sameText(question, original)) {
    throw ChatGPTOperationFailure(
        "Couldn't distinguish the question from the empty-editor placeholder. Nothing was entered.");
  }
  enter(Phase::question);
  // Written once; the read-back decides whether it took.
  auto& accessibility = platform::desktop().accessibility();
  // The status is only traced. A write reported as failed may still have taken effect, so it
  // neither stops the delivery nor causes a second write.
  const int status = accessibility.setAttribute(editor, "AXValue", AXValue::string(question));
  if (auto* t = trace()) t->questionWrite(status);

  const std::string filename = archive.fileURL.filename().string();
  std::function<std::string()> readBack = [&]() -> std::string {
    foregroundCheck(page);
    verifySamePage(page);
    verifyHeldComposer(editor, region, page);
    auto names = attachedNames(region, filename);
    if (names.size() != 1 || !sameText(names.front(), filename)) {
      throw ChatGPTOperationFailure("The editor or attachment changed while verifying the question. Nothing was sent.");
    }
    std::string shown = requiredText(editor);
    // Two texts are acceptable: the question, or the original while the write has not shown yet.
    // Anything else means that the content was changed and is reported as changedText.
    if (!sameText(shown, question) && !sameText(shown, original)) {
      throw ChatGPTQuestionReadback::NotConfirmed(ChatGPTQuestionReadback::NotConfirmed::Case::changedText);
    }
    // The foreground and page are tested on both sides of the reading, so the text returned was
    // not read across a switch of tab or app.
    foregroundCheck(page);
    verifySamePage(page);
    return shown;
  };
  std::function<void(int, ChatGPTQuestionReadback::Observation, std::size_t)> observe =
      [this](int attempt, ChatGPTQuestionReadback::Observation kind, std::size_t length) {
        if (auto* t = trace()) t->questionRead(attempt, kind, length);
      };
  std::exception_ptr error;
  try {
    co_await ChatGPTQuestionReadback::confirm(question, original, readBack, observe);
  } catch (...) {
    error = std::current_exception();
  }
  if (!error) co_return;
  using QF = ChatGPTDeliveryTrace::QuestionFailure;
  try {
    std::rethrow_exception(error);
  } catch (const ChatGPTQuestionReadback::NotConfirmed& f) {
    // A timeout and a wrong text get separate trace entries and messages: in the first the
    // question never settled, in the second something else appeared. Neither leads to another
    // write.
    if (f.failureCase() == ChatGPTQuestionReadback::NotConfirmed::Case::timedOut) {
      if (auto* t = trace()) t->questionFailure(QF::notReflected);
      throw ChatGPTOperationFailure(
          "Couldn't verify the question in time. The content was kept without rewriting or sending.");
    }
    if (auto* t = trace()) t->questionFailure(QF::unexpectedText);
    throw ChatGPTOperationFailure(
        "The ChatGPT editor does not match the question. It was written only once and kept without sending.");
  } catch (const CancellationError&) {
    // Cancellation passes through without a question failure in the trace, since it says nothing
    // about the editor.
    throw;
  } catch (...) {
    if (auto* t = trace()) t->questionFailure(QF::validationOrReadFailed);
    throw;
  }
}

// ---------------------------------------------------------------- entry operations

Task<ChatGPTBrowserSender::Result> ChatGPTBrowserSender::sendPrepared(ChatGPTRepositoryArchive archive,
                                                                      std::string question) {
  std::pair<PreparedDelivery, ChatGPTDeliveryAttempt::Snapshot> prepared = co_await prepareDelivery(archive, question);
  const PreparedDelivery& delivery = prepared.first;
  const std::string filename = archive.fileURL.filename().string();
  // Shared between kept_ and the receipt poll, so the details needed to recognise the message
  // remain available after this method has failed.
  auto context = std::make_shared<ReceiptContext>(
      ReceiptContext{delivery.page, question, filename, delivery.modelDescription, std::nullopt});
  const ChatGPTDeliveryAttempt::Snapshot snapshot = prepared.second;
  // Tests the reading held from preparation and does not read the page again.
  ChatGPTDeliveryAttempt::validate(question, filename, [&snapshot] { return snapshot; });
  // The full content check, once more, with nothing else between it and the press.
  archive.verifyUnchanged();

  // Recorded before the press, not after it. If perform throws halfway, the message may already be
  // on its way, and send must report it as unconfirmed, not as stopped.
  if (auto* t = trace()) t->markSendPressed();
  kept_.lastReceiptContext = context;
  try {
    delivery.action.perform();
  } catch (...) {
    // Any failure from here on carries true, which failureSaysPressed picks up in send.
    throw ChatGPTOperationFailure(
        "Couldn't confirm whether sending succeeded. Check the ChatGPT conversation. Kelvo will not resend "
        "automatically.",
        true);
  }
  enter(Phase::receipt);
  std::optional<Result> result = co_await pollReceipt(context, true);
  // No result means not confirmed, which is different from not sent, so this failure is also
  // marked as pressed and Send is not tried again.
  if (!result) {
    throw ChatGPTOperationFailure(
        "Send was attempted once, but the question and attachment have not been confirmed in the conversation. "
        "Check delivery again; do not resend.",
        true);
  }
  co_return *result;
}

Task<ChatGPTBrowserSender::Result> ChatGPTBrowserSender::send(ChatGPTRepositoryArchive archive, std::string question) {
  // An empty context means that another operation holds the sender, so this one fails before it
  // touches the archive or the page.
  auto context = beginOperation(Kind::send);
  if (!context) throw ChatGPTOperationFailure("Another ChatGPT operation is running.");
  OperationScope scope(*this, context);
  std::exception_ptr error;
  std::optional<Result> result;
  try {
    result = co_await sendPrepared(std::move(archive), std::move(question));
  } catch (...) {
    error = std::current_exception();
  }
  // Cleared after success and failure alike, so the next delivery can't rely on the identity of an
  // earlier file.
  archiveIdentity_.reset();
  if (result) {
    context->record->finish(Outcome::succeeded);
    finishTrace(context);
    co_return *result;
  }
  // Either source is enough. A failed precheck leaves both false and gives stopped, while an error
  // during or after the press gives sendUnconfirmed.
  const bool pressed = context->record->sendWasPressed() || failureSaysPressed(error);
  context->record->finish(pressed ? Outcome::sendUnconfirmed : Outcome::stopped);
  // The report is built after finish has set the outcome and before finishTrace closes the trace;
  // keep that order.
  const std::string message = describeConsultationError(error) + "\n" + context->record->report();
  finishTrace(context);
  throw ChatGPTOperationFailure(message, pressed);
}

// Runs the same preparation as send but never calls perform on the Send action. The question and
// attachment stay in the editor, as the returned text tells the user.
Task<std::string> ChatGPTBrowserSender::verifyPreparationWithoutSending(ChatGPTRepositoryArchive archive,
                                                                        std::string question) {
  auto context = beginOperation(Kind::preparation);
  if (!context) throw ChatGPTOperationFailure("Another ChatGPT operation is running.");
  OperationScope scope(*this, context);
  std::exception_ptr error;
  try {
    std::pair<PreparedDelivery, ChatGPTDeliveryAttempt::Snapshot> prepared =
        co_await prepareDelivery(archive, question);
    const ChatGPTDeliveryAttempt::Snapshot snapshot = prepared.second;
    ChatGPTDeliveryAttempt::validate(question, archive.fileURL.filename().string(), [&snapshot] { return snapshot; });
  } catch (...) {
    error = std::current_exception();
  }
  archiveIdentity_.reset();
  if (!error) {
    // Has an outcome of its own, so the trace does not show a rehearsal as a delivery.
    context->record->finish(Outcome::preparedWithoutSend);
    std::string report =
        "The ZIP and question were entered through the normal flow and verified up to the send step. Send was not "
        "pressed. Remove the test question and attachment after verification.\n" +
        context->record->report();
    finishTrace(context);
    co_return report;
  }
  context->record->finish(Outcome::stopped);
  const std::string message = describeConsultationError(error) + "\n" + context->record->report();
  finishTrace(context);
  // Always marked as not pressed, because no path through this method reaches the Send press.
  throw ChatGPTOperationFailure(message, false);
}

// Repeats the opening checks of prepareDelivery and stops before the add-files press. It does
// bring the browser forward, but enters nothing.
Task<std::string> ChatGPTBrowserSender::checkConnection() {
  if (!platform::desktop().permissions().isAccessibilityTrusted()) {
    throw ChatGPTOperationFailure("Check Kelvo’s accessibility permission.");
  }
  std::pair<RunningApplication, Page> selected = co_await selectedBrowserPageWhenReady();
  const Page page = selected.second;
  co_await activateSelectedBrowser(selected.first, page);
  const AXElement editor = composer(page.web);
  requireEmptyComposer(editor, true);
  if (!find(page.web, "AXButton", {"Log in"}).empty())
    throw ChatGPTOperationFailure("Sign in to ChatGPT in Dia. No content was changed.");
  const AXElement region = composerRegion(editor, page);
  requireInitialEmptyRegion(region);
  // Confirms that the page and foreground did not change during the reads, so the message below
  // describes a single page.
  verifySamePage(page);
  foregroundCheck(page);
  co_return "Verified the same ChatGPT window in Dia, an empty editor, and no attachments. " +
      selectedModelDescription(region) + ". Nothing was entered or sent.";
}

}  // namespace kelvo
