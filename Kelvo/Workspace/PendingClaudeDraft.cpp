// Submitting a saved Codex-to-Claude message that already stands in Claude's editor: the
// destination is read first (it may have arrived), and otherwise the Claude sender presses Send
// on the existing text, never inserting it again. A failed attempt keeps the transfer pending and
// not retryable.

#include <exception>
#include <utility>

#include "Kelvo/Delivery/ClaudeDesktopRelaySender.h"
#include "Kelvo/Common/RelaySendError.h"
#include "Kelvo/Workspace/KelvoModel.h"

namespace kelvo {

// The guard has to come first: the pair and the pending transfer are dereferenced right after it
// without another check.
void KelvoModel::submitExistingClaudeDraft() {
  if (!hasClaudePendingDraft() || isSending_ || isLoading_) return;
  const RelayPair pair = *activePair();
  const RelayTransfer transfer = *pendingTransfer();
  try {
    RelayState copy = relayState_;
    // Reconciling works on a copy, and only a positive answer is saved, so a failed read leaves
    // the records as they were.
    if (copy.reconcile(transfer.id, readReference(pair.claude, codexHistory()))) {
      saveRelay(copy);
      publish(status_, std::string("Already delivered. Nothing was sent."));
      checkRelayReceipts();
      return;
    }
    // This copy of the workspace is what draftSubmissionArrived later compares with the live
    // model, so it holds values, not references.
    DraftSubmission submission{pair,
                               transfer,
                               relayState_,
                               kept_.relayLoadGeneration,
                               kept_.commandEditGeneration,
                               source_,
                               instruction_,
                               selectedStartMessageID_};
    // Saved before the send is spawned, so the records already say not retryable should the
    // attempt be cut off. If saving throws, the catch below reports it and nothing is sent.
    RelayState retry = relayState_;
    retry.setRetryable(transfer.id, false);
    saveRelay(retry);
    std::set<std::string> retryable = kept_.retryableTransferIDs;
    retryable.erase(transfer.id);
    publish(kept_.retryableTransferIDs, std::move(retryable));
    publish(isSending_, true);
    publish(error_, std::nullopt);
    spawn(submitDraft(std::move(submission), lifetime_.token()));
  } catch (const std::exception& failure) {
    publish(error_, std::optional<std::string>(failure.what()));
  }
}

// Whether the pending transfer of `submission` has arrived; stops the attempt once the workspace
// moved. Works on a copy of the records as they were when the attempt started, saving nothing.
bool KelvoModel::draftSubmissionArrived(const DraftSubmission& submission) const {
  // A change throws instead of answering false, since false only means that the message has not
  // arrived yet.
  const bool unchanged = selectedPairID_ == submission.pair.id &&
                         kept_.relayLoadGeneration == submission.loadGeneration &&
                         kept_.commandEditGeneration == submission.editGeneration && source_ == submission.source &&
                         instruction_ == submission.instruction && selectedStartMessageID_ == submission.startMessageID;
  if (!unchanged) {
    throw RelaySendError("The selection or instructions changed. Stopped verifying the existing draft.", false);
  }
  RelayState copy = submission.records;
  return copy.reconcile(submission.transfer.id, readReference(submission.pair.claude, codexHistory()));
}

// The token is asked on entry, after the wait and before the outcome is published; once it has
// lapsed, the coroutine returns without touching the model.
Task<void> KelvoModel::submitDraft(DraftSubmission submission, LifeToken token) {
  if (!token) co_return;
  std::optional<std::string> failure;
  try {
    KelvoModel* model = this;
    LifeToken alive = token;
    // The callback is handed to the sender, so it owns copies of the submission and the token. The
    // model is a bare pointer, which is why the token is asked before each use of it.
    ClaudeDesktopRelaySender::ReceiptCheck receipt = [model, alive, submission]() -> bool {
      if (!alive) throw CancellationError();
      return model->draftSubmissionArrived(submission);
    };
    co_await claudeSender_->submitExistingDraft(submission.transfer.payload, submission.pair.claude,
                                                std::move(receipt));
    if (!token) co_return;
    // The last check starts from the current records, not from the submission's copy, because its
    // result is saved and an old copy would undo changes made meanwhile.
    RelayState copy = relayState_;
    if (!copy.reconcile(submission.transfer.id, readReference(submission.pair.claude, codexHistory()))) {
      throw RelaySendError(
          "Couldn't confirm the message in the final receipt check. The saved message is kept; no automatic resend.",
          false);
    }
    copy.markSubmitted(submission.transfer.id);
    saveRelay(copy);
    std::map<std::string, std::string> failures = kept_.transferFailures;
    failures.erase(submission.transfer.id);
    publish(kept_.transferFailures, std::move(failures));
    publish(isSending_, false);
    openPair(submission.pair, Agent::claude);
    publish(status_, std::string("Confirmed that Claude received the saved message."));
  } catch (const std::exception& error) {
    // Only the text is kept here; with a lapsed token the attempt ends below without recording it.
    failure = error.what();
  }
  if (!token) co_return;
  if (failure) {
    publish(error_, failure);
    std::map<std::string, std::string> failures = kept_.transferFailures;
    // Kept under the transfer's id, the key that a later confirmed attempt erases.
    failures[submission.transfer.id] = *failure;
    publish(kept_.transferFailures, std::move(failures));
    publish(isSending_, false);
    publish(status_, std::string("Delivery could not be confirmed. The saved message is kept; no automatic resend."));
  }
  checkRelayReceipts();
}

}  // namespace kelvo
