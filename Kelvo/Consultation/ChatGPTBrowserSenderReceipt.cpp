// Receipt confirmation after the one Send press: reading only, never typing, clicking or sending.

#include <chrono>

#include "Kelvo/Consultation/ChatGPTBrowserSender.h"
#include "Kelvo/Consultation/ChatGPTErrorDescription.h"
#include "Kelvo/Common/RelaySendError.h"
#include "KelvoCore/Support/Digest.h"
#include "KelvoCore/Support/Hosts.h"
#include "KelvoCore/Support/Path.h"
#include "KelvoCore/Support/Text.h"
#include "KelvoCore/Support/Url.h"
#include "Platform/Desktop.h"

namespace kelvo {

using platform::AXElement;
using platform::AXRead;
namespace ax = platform::ax;
using Stage = ChatGPTDeliveryTrace::ReceiptReadStage;
using Outcome = ChatGPTDeliveryTrace::Outcome;
using Caller = ChatGPTDeliveryTrace::Caller;
using ChatGPTQuestionReadback::sameText;

namespace {

// The test is a prefix match on the path alone: "/c/abc" passes, while "/" and an address that
// does not parse give false.
bool isConversationPath(const std::string& address) {
  auto parts = url::parse(address);
  return parts && parts->path.rfind("/c/", 0) == 0;
}

}  // namespace

// Walks the page's nodes once and looks for the question and the filename outside the composer
// region. The same text inside the composer would only show that it is still waiting there. The
// two may be found in different nodes. The stage marks let the trace tell which step was running
// when a read threw; without a trace they are skipped.
ChatGPTReceiptEvidence ChatGPTBrowserSender::receiptEvidence(const std::string& question, const std::string& filename,
                                                             const Page& page, const AXElement& editor) {
  auto* t = trace();
  if (t) t->receiptStage(Stage::region);
  const AXElement region = composerRegion(editor, page);
  if (t) t->receiptStage(Stage::candidates);
  const auto nodes = descendants(page.web, false, true);
  bool questionSeen = false, archiveSeen = false;
  for (const auto& node : nodes) {
    // Set again on each turn, because the ancestry check further down moves the stage on for a
    // matching node.
    if (t) t->receiptStage(Stage::candidates);
    AXRead role = read(node, "AXRole");
    // A node without a role is passed over, but a role that exists and can't be read ends the
    // whole check. Otherwise an unreadable page would look like one that simply lacks the texts.
    if (ax::isAbsent(role.status)) continue;
    if (!role.ok()) throw axReadFailure("AXRole", role.status);
    if (!role.value || !role.value->asString())
      throw ChatGPTOperationFailure("Couldn't verify the text attribute type.");
    const std::string& r = *role.value->asString();
    bool questionCandidate = false, fileCandidate = false;
    if (r == "AXStaticText") {
      auto value = checkedAttribute(node, "AXValue");
      if (value && value->asString()) {
        questionCandidate = sameText(*value->asString(), question);
        fileCandidate = sameText(*value->asString(), filename);
      }
    } else if (r == "AXButton" || r == "AXGroup") {
      // The filename may sit in any of these three attributes, so an absent one moves on to the
      // next and the first match ends the search. The question is accepted from static texts only.
      for (const char* name : {"AXTitle", "AXDescription", "AXValue"}) {
        AXRead a = read(node, name);
        if (ax::isAbsent(a.status)) continue;
        if (!a.ok()) throw axReadFailure(name, a.status);
        if (a.value && a.value->asString() && sameText(*a.value->asString(), filename)) {
          fileCandidate = true;
          break;
        }
      }
    }
    if (!questionCandidate && !fileCandidate) continue;
    if (t) t->receiptStage(Stage::ancestry);
    // Asked only for nodes that already matched a text, so the ancestry of the others is never
    // examined.
    if (isOutsideComposer(node, region, page.web)) {
      questionSeen = questionSeen || questionCandidate;
      archiveSeen = archiveSeen || fileCandidate;
    }
    // Further nodes could not change either flag, since a flag that is set stays set.
    if (questionSeen && archiveSeen) break;
  }
  if (t) t->receiptStage(Stage::diagnostics);
  ChatGPTReceiptEvidence evidence;
  evidence.sameChat = isConversationPath(page.url);
  evidence.questionOutside = questionSeen;
  evidence.archiveOutside = archiveSeen;
  // Right after Send the editor may not be cleared yet and the attachment may still show: that is
  // "not yet", not a failure.
  evidence.composerEmpty = !emptyComposerProblem(editor, true);
  // Called without an expected filename, attachmentNames either returns an empty list or throws
  // the mismatch error. The flag is therefore true for the plain composer, and a mismatch becomes
  // false, which lets the caller read again later.
  try {
    evidence.attachmentsConsumed =
        ChatGPTComposerShape::attachmentNames(composerShapeSnapshot(region), std::nullopt).empty();
  } catch (const RelaySendError&) {
    evidence.attachmentsConsumed = false;
  }
  if (t) t->receiptEvidence(evidence);
  return evidence;
}

// One reading has three endings: a Result when delivery is confirmed, nullopt for "not yet", and
// an exception when the page can't be tied to this send. The context is shared between readings
// and changed here, because the conversation's address is stored in it.
std::optional<ChatGPTBrowserSender::Result> ChatGPTBrowserSender::readReceipt(
    const std::shared_ptr<ReceiptContext>& context, bool requireForeground) {
  auto* t = trace();
  if (requireForeground) foregroundCheck(context->page);
  if (t) t->receiptStage(Stage::page);
  const Page page =
      activePage(context->page.pid, Caller::receipt, context->page.window, context->page.web, true, false);
  // While the address is still the one from before the send, there is nothing to judge yet. The
  // first different address must be a conversation without a query and is then pinned. For
  // example, a move from "/" to "/c/abc" pins "/c/abc", and a later reading at "/c/def" throws.
  if (!context->conversationURL) {
    if (page.url == context->page.url) return std::nullopt;
    auto parts = url::parse(page.url);
    if (!isConversationPath(page.url) || !parts || parts->percentEncodedQuery) {
      throw ChatGPTOperationFailure("Couldn't verify the new conversation.");
    }
    context->conversationURL = page.url;
  } else if (page.url != *context->conversationURL) {
    throw ChatGPTOperationFailure("The conversation changed while checking delivery.");
  }
  if (t) t->receiptStage(Stage::composer);
  const AXElement editor = composer(page.web);
  const ChatGPTReceiptEvidence evidence = receiptEvidence(context->question, context->filename, page, editor);
  if (t) t->receiptStage(Stage::finalIdentity);
  // The evidence comes from many separate reads. Checking the page again after them, and the
  // foreground where required, keeps a page switched in between from being taken for the one that
  // was sent to.
  verifySamePage(page);
  if (requireForeground) foregroundCheck(context->page);
  // Finding the texts in the page is not enough: the editor must also be empty and the attachment
  // gone before the receipt counts.
  if (!evidence.confirmed() || evidence.composerEmpty != true || evidence.attachmentsConsumed != true) {
    return std::nullopt;
  }
  return Result{page.url, context->modelDescription};
}

// Makes at most 100 readings with a 300 ms pause before each, so the pauses alone add up to about
// 30 seconds. Cancellation, a stopped reading and running out of attempts all return nullopt, so
// the caller can't tell them apart from the return value. The context is held by value to keep it
// alive across the pauses.
Task<std::optional<ChatGPTBrowserSender::Result>> ChatGPTBrowserSender::pollReceipt(
    std::shared_ptr<ReceiptContext> context, bool requireForeground) {
  for (int attempt = 1; attempt <= 100; ++attempt) {
    bool cancelled = false;
    try {
      co_await sleep(std::chrono::milliseconds(300));
    } catch (const CancellationError&) {
      cancelled = true;
    }
    if (cancelled) co_return std::nullopt;
    std::optional<Result> result;
    bool stop = false;
    try {
      result = readReceipt(context, requireForeground);
    } catch (const ChatGPTAXReadFailure& failure) {
      // A transient read failure uses up this attempt and the loop goes on. Any other exception,
      // such as a changed conversation, ends the polling.
      stop = !failure.isTransient();
    } catch (...) {
      stop = true;
    }
    if (stop) {
      if (auto* t = trace()) {
        t->append("phase=" + std::string(ChatGPTDeliveryTrace::rawValue(t->phase())) + " receipt_read_stopped=true");
      }
      co_return std::nullopt;
    }
    if (result) co_return result;
  }
  co_return std::nullopt;
}

// Polls again with the context kept from the last send and does not require the browser to be in
// front. Once the operation has begun, each way out of the code below calls finishTrace first.
Task<ChatGPTBrowserSender::Result> ChatGPTBrowserSender::recheckReceiptWithoutChanges() {
  if (kept_.activeTrace || !kept_.lastReceiptContext)
    throw ChatGPTOperationFailure("There is no send record for this app session.");
  auto context = beginOperation(ChatGPTDeliveryTrace::Kind::receiptCheck);
  OperationScope scope(*this, context);
  context->record->enter(ChatGPTDeliveryTrace::Phase::receipt);
  std::optional<Result> result;
  std::exception_ptr error;
  try {
    result = co_await pollReceipt(kept_.lastReceiptContext, false);
  } catch (...) {
    error = std::current_exception();
  }
  if (error) {
    finishTrace(context);
    std::rethrow_exception(error);
  }
  if (result) {
    context->record->finish(Outcome::succeeded);
    finishTrace(context);
    co_return *result;
  }
  // The outcome goes in before the report is built, and the report is built before the trace is
  // finished, so the message describes the completed check.
  context->record->finish(Outcome::sendUnconfirmed);
  const std::string message =
      "The question and attachment have not been confirmed yet. Nothing was resent.\n" + context->record->report();
  finishTrace(context);
  throw ChatGPTOperationFailure(message, true);
}

// Checks a conversation named by the caller instead of one remembered from a send. It builds its
// own context and then uses the same readReceipt as the normal path.
Task<std::string> ChatGPTBrowserSender::inspectReceiptWithoutChanges(std::string question, std::string filename,
                                                                     std::string conversationID) {
  // The ID is lowercased and the page address must later equal this string exactly, so an address
  // with a query or a trailing slash does not match.
  const std::string expected =
      "https://" + std::string(hosts::chatGPTWeb) + "/c/" + text::asciiLowercased(conversationID);
  // The length test must stay ahead of the suffix test, because size() - 4 would wrap around for a
  // shorter name. ".zip" alone has 4 characters and fails, while "a.zip" passes. A name with a
  // folder in front is refused.
  const bool valid = platform::desktop().permissions().isAccessibilityTrusted() && !kept_.activeTrace &&
                     !text::trimmed(question).empty() && filename.size() > 4 &&
                     filename.compare(filename.size() - 4, 4, ".zip") == 0 &&
                     path::lastComponent(filename) == filename && filename.find('/') == std::string::npos &&
                     digest::isUUID(conversationID) && url::parse(expected).has_value();
  if (!valid) {
    throw ChatGPTOperationFailure(
        "Check the expected question, ZIP filename, and conversation ID for the receipt inspection.");
  }
  auto context = beginOperation(ChatGPTDeliveryTrace::Kind::receiptCheck);
  OperationScope scope(*this, context);
  context->record->enter(ChatGPTDeliveryTrace::Phase::receipt);
  auto browsers = runningBrowsers();
  // None and several are both refused, since the page to read would not be certain.
  if (browsers.size() != 1) {
    finishTrace(context);
    throw ChatGPTOperationFailure("Couldn't uniquely identify Dia.");
  }
  Page page;
  try {
    page = activePage(browsers.front().pid, Caller::receipt, {}, {}, true, false);
  } catch (...) {
    finishTrace(context);
    throw;
  }
  if (page.url != expected) {
    finishTrace(context);
    throw ChatGPTOperationFailure("The selected conversation does not match the specified ID. Nothing was changed.");
  }
  // The expected address is filled in as the conversation address, so readReceipt skips the step
  // that waits for a new one and only checks that the page stays there.
  auto receipt =
      std::make_shared<ReceiptContext>(ReceiptContext{page, question, filename, "Developer check", expected});
  std::function<std::optional<bool>(int)> one = [this, receipt](int) -> std::optional<bool> {
    return readReceipt(receipt, false).has_value();
  };
  std::optional<bool> received;
  std::exception_ptr error;
  try {
    received = co_await ChatGPTStableSnapshot::capture<bool>(20, 2.0, one);
  } catch (...) {
    error = std::current_exception();
  }
  // This asks whether a reading was completed, not whether it was positive. A completed false is
  // returned as a report with received=false; only a missing value leads to the exception below.
  if (received) {
    context->record->finish(*received ? Outcome::succeeded : Outcome::sendUnconfirmed);
    std::string report = "Receipt inspection (read only) received=" + std::string(*received ? "true" : "false") + "\n" +
                         context->record->report();
    finishTrace(context);
    co_return report;
  }
  context->record->append("phase=" + std::string(ChatGPTDeliveryTrace::rawValue(context->record->phase())) +
                          " receipt_read_stopped=true");
  const std::string message = describeConsultationError(error) + "\n" + context->record->report();
  finishTrace(context);
  throw ChatGPTOperationFailure(message, false);
}

}  // namespace kelvo
