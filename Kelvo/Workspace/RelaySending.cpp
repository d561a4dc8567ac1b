// Sending a transfer: the workspace's Send (and Retry) for the open pair. The transfer is saved
// before anything leaves the application, delivered through the destination agent's sender, and
// only marked submitted; the receipt check marks it received once the destination shows it.

#include <exception>
#include <optional>
#include <utility>

#include "Kelvo/Delivery/ClaudeDesktopRelaySender.h"
#include "Kelvo/Delivery/CodexRelaySender.h"
#include "Kelvo/Common/RelaySendError.h"
#include "Kelvo/Workspace/KelvoModel.h"
#include "KelvoCore/Relay/SavedPosition.h"
#include "KelvoCore/Transcripts/RelayFormatter.h"
#include "Platform/Desktop.h"
#include "Platform/Applications.h"

namespace kelvo {

namespace {

constexpr std::string_view sourceChangedText = "The conversation changed. Review the latest message range.";
constexpr std::string_view savedRangeText =
    "Couldn't verify the original range of the saved message. Nothing will be resent. Review the saved message.";
constexpr std::string_view messageKeptText = "The message is kept. Recover with Retry or Copy saved message.";

Conversation readInBackground(ConversationReference reference, KelvoModel::CodexHistoryReader history) {
  return KelvoModel::readReference(reference, history);
}

// Two readings agree when what was read agrees. The title is where the conversation was opened
// from (the file's own heading, or the catalog's title), not something the transcript changed.
bool sameReading(const Conversation& shown, Conversation reading) {
  reading.title = shown.title;
  return shown == reading;
}

// How the turn that took `payload` ended, asked of the thread's history; nothing (and no process
// started) while no app-server serves the Codex home.
std::optional<CodexRelaySender::ReplyOutcome> askedReplyOutcome(std::string executable, std::string threadID,
                                                                std::string payload, CodexSessionTiming timing) {
  if (!CodexThreadLoader::appServerRunning(CodexThreadLoader::sessionCodexHome())) return std::nullopt;
  return CodexRelaySender::replyOutcome(executable, threadID, payload, timing);
}

}  // namespace

void KelvoModel::acceptSourceReading(const Conversation& reading, const std::optional<Conversation>& decided) {
  if (decided && sameReading(*decided, reading)) {
    if (conversation_ && sameReading(*conversation_, reading)) return;
    // The window took a newer reading meanwhile (a receipt check): it keeps showing that one.
  } else {
    publish(conversation_, reading);
  }
  throw RelaySendError(std::string(sourceChangedText), false);
}

Conversation KelvoModel::checkedSource(const ConversationReference& reference) {
  Conversation reading = readReference(reference, codexHistory());
  acceptSourceReading(reading, conversation_);
  return reading;
}

bool KelvoModel::transferReceived(const std::string& transferID) const {
  for (const RelayTransfer& transfer : relayState_.transfers()) {
    if (transfer.id == transferID) return !transfer.isPending();
  }
  return false;
}

void KelvoModel::forgetFailuresOfReceived() {
  std::map<std::string, std::string> failures = kept_.transferFailures;
  for (auto it = failures.begin(); it != failures.end();) {
    if (!transferReceived(it->first)) {
      ++it;
      continue;
    }
    if (error_ == it->second) publish(error_, std::nullopt);
    it = failures.erase(it);
  }
  publish(kept_.transferFailures, std::move(failures));
}

void KelvoModel::validateSavedRetry(const RelayTransfer& transfer, const RelayPair& pair,
                                    const Conversation& conversation) const {
  (void)pair;
  // Checked against its own messages as the source shows them now, not against where the next
  // transfer would begin (something else may have moved that meanwhile).
  MessageList messages;
  try {
    messages = relayState_.carriedMessages(transfer.id, conversation);
  } catch (const RelayError&) {
    throw RelaySendError(std::string(savedRangeText), false);
  }
  const std::string label = transfer.assistantLabel.value_or(std::string(rawValue(transfer.source)));
  const std::string rendered = RelayFormatter::render(transfer.source, messages, transfer.instruction, label);
  if (rendered != transfer.payload) throw RelaySendError(std::string(savedRangeText), false);
}

void KelvoModel::setRelayRetryable(const std::string& transferID, bool retryable) {
  RelayState copy = relayState_;
  copy.setRetryable(transferID, retryable);
  saveRelay(copy);
  std::set<std::string> ids = kept_.retryableTransferIDs;
  if (retryable) {
    ids.insert(transferID);
  } else {
    ids.erase(transferID);
  }
  publish(kept_.retryableTransferIDs, std::move(ids));
}

std::optional<std::string> KelvoModel::lastTransferInto(const std::string& pairID, Agent agent) const {
  std::optional<std::string> last;
  for (const RelayTransfer& transfer : relayState_.transfers()) {
    if (transfer.pairID != pairID || transfer.source != other(agent)) continue;
    if (!transfer.isPending() || transfer.deliveryMode == RelayDeliveryMode::submitted) last = transfer.id;
  }
  return last;
}

void KelvoModel::sayWaitingReplyFailures() {
  if (waitingReplyReports_.empty() || isSending_) return;
  std::vector<WaitingReplyReport> waiting = std::move(waitingReplyReports_);
  waitingReplyReports_.clear();
  for (const WaitingReplyReport& report : waiting) {
    keepReplyFailure(report.pairID, report.agent, report.transferID, report.report);
  }
}

void KelvoModel::lookAgainAfterTheSend() {
  (void)postAfter(std::chrono::milliseconds(500), lifetime_.guard([this] {
    if (isSending_) return lookAgainAfterTheSend();
    sayWaitingReplyFailures();
  }));
}

void KelvoModel::handOverDraft(RelayState& copy, const RelayPair& pair, Agent sending, const std::string& transferID,
                               const std::optional<std::string>& keptStart) {
  if (copy.link(pair.id)) {
    copy.clearPreparedSourceInstruction(transferID);
  } else if (!copy.draft(pair.id, sending).nextTransfer.value_or(false)) {
    copy.setDraft(pair.id, sending, "", keptStart, false);
  }
}

void KelvoModel::showHandedOverDraft(const RelayPair& pair, Agent sending) {
  if (selectedPairID_ != pair.id || source_ != sending) return;
  const RelayDraft draft = relayState_.draft(pair.id, sending);
  publish(instruction_, draft.nextTransfer.value_or(false) ? draft.instruction : std::string());
  publish(selectedStartMessageID_, draft.nextTransfer.value_or(false) ? draft.startMessageID : std::nullopt);
}

void KelvoModel::keepReplyFailure(const std::string& pairID, Agent agent, const std::string& transferID,
                                  const CodexReplyReport& report) {
  // Never said while a send runs (it may be taking the next transfer there), nor once the next
  // transfer went there: the failure is only ever the last transfer's. Once said, it stays until
  // the user dismisses it (a newer failure of the same side takes its place).
  if (isSending_) {
    waitingReplyReports_.push_back({pairID, agent, transferID, report});
    if (waitingReplyReports_.size() == 1) lookAgainAfterTheSend();
    return;
  }
  if (lastTransferInto(pairID, agent) != transferID) return;
  const std::string key = pairSideKey(pairID, agent);
  std::map<std::string, CodexReplyReport> failures = kept_.replyFailures;
  failures[key] = report;
  publish(kept_.replyFailures, std::move(failures));
  std::map<std::string, std::string> ended = kept_.repliesEnded;
  ended[key] = transferID;
  publish(kept_.repliesEnded, std::move(ended));
}

void KelvoModel::replyEndedWell(const std::string& pairID, Agent agent, const std::string& transferID) {
  // Only the last transfer's reply speaks for the conversation; an earlier failure is over.
  if (lastTransferInto(pairID, agent) != transferID) return;
  const std::string key = pairSideKey(pairID, agent);
  std::map<std::string, std::string> ended = kept_.repliesEnded;
  ended[key] = transferID;
  publish(kept_.repliesEnded, std::move(ended));
  forgetReplyFailure(pairID, agent);
}

void KelvoModel::askAboutCodexReply(const RelayPair& pair) {
  // The last transfer into the pair's Codex thread, once it arrived.
  std::optional<RelayTransfer> last;
  for (const RelayTransfer& transfer : relayState_.transfers()) {
    if (transfer.pairID == pair.id && transfer.source == Agent::claude) last = transfer;
  }
  if (last && codexReplyQuestions_.contains(last->id)) return;
  const auto ended = kept_.repliesEnded.find(pairSideKey(pair.id, Agent::codex));
  // Without the tool there is nobody to ask, and nothing is said.
  const std::optional<std::string> tool = CodexRelaySender::executable(homeFolder(environment_), environment_);
  if (!last || last->isPending() || codexRepliesFollowed_.contains(last->id) ||
      (ended != kept_.repliesEnded.end() && ended->second == last->id) || !tool) {
    replyQuestionsAwaitingAppServer_.erase(pair.id);
    return;
  }
  codexReplyQuestions_.insert(last->id);
  spawn(codexReplyQuestion(pair.id, *last, pair.endpoint(Agent::codex).sessionID, *tool, lifetime_.token()));
}

Task<void> KelvoModel::codexReplyQuestion(std::string pairID, RelayTransfer transfer, std::string threadID,
                                          std::string executable, LifeToken token) {
  if (!token) co_return;
  const std::optional<CodexRelaySender::ReplyOutcome> asked =
      co_await background(askedReplyOutcome, executable, threadID, transfer.payload, codexDeliveryTiming_.session);
  if (!token) co_return;
  codexReplyQuestions_.erase(transfer.id);
  // Nobody to ask: asked again once an app-server answers (the receipt ticks watch for one).
  if (asked) {
    replyQuestionsAwaitingAppServer_.erase(pairID);
  } else {
    replyQuestionsAwaitingAppServer_.insert(pairID);
  }
  const CodexRelaySender::ReplyOutcome outcome = asked.value_or(CodexRelaySender::ReplyOutcome{});
  // Said only while that transfer is still the last one into the thread, and only once; not while
  // a send runs, which may be taking the next transfer there (the next opening asks again).
  std::optional<std::string> last;
  for (const RelayTransfer& saved : relayState_.transfers()) {
    if (saved.pairID == pairID && saved.source == Agent::claude) last = saved.id;
  }
  const std::string key = pairSideKey(pairID, Agent::codex);
  const auto ended = kept_.repliesEnded.find(key);
  if (!outcome.ended || isSending_ || last != transfer.id || (ended != kept_.repliesEnded.end() && ended->second == transfer.id)) {
    co_return;
  }
  if (outcome.failure) {
    keepReplyFailure(pairID, Agent::codex, transfer.id, *outcome.failure);
    co_return;
  }
  std::map<std::string, std::string> known = kept_.repliesEnded;
  known[key] = transfer.id;
  publish(kept_.repliesEnded, std::move(known));
  // A later reply of the conversation ended well: what failed before is over.
  forgetReplyFailure(pairID, Agent::codex);
}

void KelvoModel::forgetReplyFailure(const std::string& pairID, Agent agent) {
  if (!kept_.replyFailures.contains(pairSideKey(pairID, agent))) return;
  std::map<std::string, CodexReplyReport> failures = kept_.replyFailures;
  failures.erase(pairSideKey(pairID, agent));
  publish(kept_.replyFailures, std::move(failures));
}

std::optional<std::pair<Agent, CodexReplyReport>> KelvoModel::activeReplyFailure() const {
  if (kept_.replyFailures.empty()) return std::nullopt;
  const std::optional<RelayPair> pair = activePair();
  if (!pair) return std::nullopt;
  for (const Agent agent : allAgents) {
    const std::string key = pairSideKey(pair->id, agent);
    const auto found = kept_.replyFailures.find(key);
    if (found == kept_.replyFailures.end()) continue;
    // Said of a transfer that arrived: once the destination took that transfer back, it has not
    // arrived, and what the card says of that is what stands.
    if (const auto ended = kept_.repliesEnded.find(key); ended != kept_.repliesEnded.end()) {
      const bool setAside = std::any_of(relayState_.transfers().begin(), relayState_.transfers().end(),
                                        [&](const RelayTransfer& t) { return t.id == ended->second && t.isSetAside(); });
      if (setAside) continue;
    }
    return std::make_pair(agent, found->second);
  }
  return std::nullopt;
}

void KelvoModel::dismissFailure() {
  if (error_) {
    publish(error_, std::nullopt);
  } else if (const auto reply = activeReplyFailure(); reply && !editingSavedTransfer() && !isSending_) {
    forgetReplyFailure(*selectedPairID_, reply->first);
  }
}

void KelvoModel::dismissReplyFailure() {
  if (const auto reply = activeReplyFailure()) forgetReplyFailure(*selectedPairID_, reply->first);
}

void KelvoModel::rememberChainDirection(const RelayPair& pair, Agent source) {
  const std::optional<RelayLink> link = relayState_.link(pair.id);
  if (!link) return;
  const Agent destination = other(source);
  kept_.chainLastDestinations[link->id + ":" + std::string(rawValue(source)) + ":" + pair.endpoint(source).sessionID] =
      std::string(rawValue(destination)) + ":" + pair.endpoint(destination).sessionID;
}

void KelvoModel::sendRelay() {
  if (sendsToClaudeByHand()) return copyForClaude();
  if (!canSendRelay()) return;
  const std::optional<RelayPair> pair = activePair();
  if (!pair) return;
  // Everything is decided at the press, on what the window shows: the saved transfer to retry or
  // none, the note, the range and the loaded conversation. The reads run in the background; a
  // receipt check may land meanwhile, so after each read the flow goes on only while what it
  // decided on still holds.
  SendDecision decision{*pair, source_, pendingTransfer(), conversation_, instruction_, selectedStartMessageID_};
  // A failed reply that was said stays until the user dismisses it, whatever goes along the pair.
  publish(isSending_, true);
  spawn(sendFlow(std::move(decision), lifetime_.token()));
}

Task<void> KelvoModel::sendFlow(SendDecision decided, LifeToken token) {
  if (!token) co_return;
  const RelayPair pair = decided.pair;
  const Agent sending = decided.sending;
  const ConversationReference sourceReference = pair.endpoint(sending);
  const ConversationReference destinationReference = pair.endpoint(other(sending));
  const CodexHistoryReader history = codexHistory();
  std::optional<RelayTransfer> transfer;
  std::optional<std::string> failure;
  bool alreadyReceived = false;
  try {
    if (!decided.pending) {
      Conversation sourceReading = co_await background(readInBackground, sourceReference, history);
      if (!token) co_return;
      acceptSourceReading(sourceReading, decided.shown);
      Conversation destinationReading = co_await background(readInBackground, destinationReference, history);
      if (!token) co_return;
      // The window may have taken a newer reading meanwhile: then it no longer shows what is sent.
      acceptSourceReading(sourceReading, decided.shown);
      // The copy is taken after the reads, so a receipt check that saved meanwhile is not undone.
      RelayState copy = relayState_;
      transfer = copy.prepare(pair.id, sending, sourceReading, destinationReading, decided.instruction,
                              decided.startMessageID, RelayDeliveryMode::copied);
      handOverDraft(copy, pair, sending, transfer->id, std::nullopt);
      saveRelay(copy);
      showHandedOverDraft(pair, sending);
    } else {
      // Nothing is sent twice: a saved transfer that already arrived is only marked received.
      Conversation destinationReading = co_await background(readInBackground, destinationReference, history);
      if (!token) co_return;
      RelayState copy = relayState_;
      if (copy.reconcile(decided.pending->id, destinationReading)) {
        saveRelay(copy);
        alreadyReceived = true;
      } else {
        Conversation sourceReading = co_await background(readInBackground, sourceReference, history);
        if (!token) co_return;
        acceptSourceReading(sourceReading, decided.shown);
        // A receipt check may have found the saved transfer while the source was read.
        std::optional<RelayTransfer> current;
        for (const RelayTransfer& saved : relayState_.transfers()) {
          if (saved.id == decided.pending->id) current = saved;
        }
        if (!current || !current->isPending()) {
          alreadyReceived = true;
        } else {
          validateSavedRetry(*current, pair, sourceReading);
          transfer = current;
        }
      }
    }
    if (!alreadyReceived) {
      // On disk, not retryable, before the delivery starts.
      RelayState copy = relayState_;
      copy.setRetryable(transfer->id, false);
      saveRelay(copy);
    }
  } catch (const std::exception& error) {
    failure = error.what();
  }
  if (!token) co_return;
  if (failure) {
    publish(error_, *failure);
    publish(isSending_, false);
    co_return;
  }
  if (alreadyReceived) {
    const RelayDraft draft = relayState_.draft(pair.id, sending);
    publish(instruction_, draft.instruction);
    publish(selectedStartMessageID_, draft.startMessageID);
    publish(isSending_, false);
    checkRelayReceipts();
    co_return;
  }

  std::set<std::string> retryable = kept_.retryableTransferIDs;
  retryable.erase(transfer->id);
  publish(kept_.retryableTransferIDs, std::move(retryable));
  publish(error_, std::nullopt);
  std::map<std::string, std::string> failures = kept_.transferFailures;
  failures.erase(transfer->id);
  publish(kept_.transferFailures, std::move(failures));
  co_await deliver(pair, sending, std::move(*transfer), std::move(token));
}

Task<void> KelvoModel::deliver(RelayPair pair, Agent sending, RelayTransfer transfer, LifeToken token) {
  if (!token) co_return;
  const ConversationReference destinationReference = pair.endpoint(other(sending));
  std::optional<std::string> failure;
  std::string note;
  bool canRetry = false;
  try {
    if (destinationReference.agent == Agent::codex) {
      // A late report of the reply watcher comes from its own thread: it is shown on the main
      // thread, and only while the model is still there.
      // It is said on the pair it came along, never over whatever the window shows by then.
      KelvoModel* model = this;
      LifeToken reportToken = token;
      CodexLifecycleFailure lifecycleFailure = [model, reportToken, pairID = pair.id, transferID = transfer.id,
                                                agent = destinationReference.agent](const CodexReplyReport& report) {
        post([model, reportToken, pairID, agent, transferID, report] {
          if (reportToken) model->keepReplyFailure(pairID, agent, transferID, report);
        });
      };
      CodexDelivery delivery;
      delivery.watchers = &codexWatchers_;
      delivery.replyCompleted = [model, reportToken, pairID = pair.id, transferID = transfer.id,
                                 agent = destinationReference.agent] {
        post([model, reportToken, pairID, agent, transferID] {
          if (reportToken) model->replyEndedWell(pairID, agent, transferID);
        });
      };
      const CodexHistoryReader history = codexHistory();
      delivery.reader = [history](const ConversationReference& reference) { return readReference(reference, history); };
      delivery.environment = environment_;
      delivery.timing = codexDeliveryTiming_;
      co_await CodexRelaySender::send(transfer.payload, destinationReference, transfer.destinationBefore,
                                      std::move(lifecycleFailure), std::move(delivery));
      // Accepted: a watcher of this run follows the reply (or another writer of the thread does).
      codexRepliesFollowed_.insert(transfer.id);
    } else {
      note = co_await deliverToClaude(transfer, destinationReference);
    }
    if (!token) co_return;
    RelayState copy = relayState_;
    copy.markSubmitted(transfer.id);
    handOverDraft(copy, pair, sending, transfer.id, std::nullopt);
    saveRelay(copy);
  } catch (const RelaySendError& error) {
    failure = error.what();
    canRetry = error.canRetry();
  } catch (const std::exception& error) {
    failure = error.what();
  }
  if (!token) co_return;
  // The destination already holds the transfer (pasted by hand, or a failure that came after the
  // message arrived): there is nothing to recover, and no failure to show.
  if (failure && transferReceived(transfer.id)) {
    publish(isSending_, false);
    checkRelayReceipts();
    co_return;
  }

  if (!failure) {
    publish(isSending_, false);
    rememberChainDirection(pair, other(sending));
    openPair(pair, other(sending));
    // Claude's delivery can succeed while leaving its own inserted copy in the editor: say so.
    if (!note.empty()) publish(status_, status_.empty() ? note : status_ + "\n" + note);
    checkRelayReceipts();
    co_return;
  }
  publish(error_, failure);
  std::map<std::string, std::string> failures = kept_.transferFailures;
  failures[transfer.id] = *failure;
  publish(kept_.transferFailures, std::move(failures));
  if (canRetry) {
    try {
      setRelayRetryable(transfer.id, true);
    } catch (const std::exception& error) {
      publish(error_, std::optional<std::string>(error.what()));
    }
  }
  publish(status_, std::string(messageKeptText));
  publish(isSending_, false);
  checkRelayReceipts();
}

// Delivery into a Claude Code conversation of the Claude desktop app. The receipt check works on
// the records as they are now and never changes the model's own. Answers the sender's note for
// the status (empty when there is none); failures carry the attempt history.
Task<std::string> KelvoModel::deliverToClaude(RelayTransfer transfer, ConversationReference destination) {
  LifeToken alive = lifetime_.token();
  const RelayState captured = relayState_;
  const CodexHistoryReader history = codexHistory();
  ClaudeDesktopRelaySender::ReceiptCheck receiptConfirmed = [captured, history, destination, id = transfer.id] {
    RelayState copy = captured;
    return copy.reconcile(id, readReference(destination, history));
  };
  ClaudeDesktopRelaySender& sender = *claudeSender_;
  sender.attemptHistory().begin(transfer.id, now());
  std::optional<std::string> failure;
  bool canRetry = false;
  ClaudeDesktopRelaySender::DeliveryResult result;
  try {
    result = co_await sender.performSend(transfer.payload, destination, std::move(receiptConfirmed));
  } catch (const RelaySendError& error) {
    failure = error.what();
    canRetry = error.canRetry();
  } catch (const CancellationError&) {
    throw;
  } catch (const std::exception& error) {
    failure = error.what();
  }
  // The sender belongs to the model: once the model is gone, nothing of it may be touched.
  if (!alive) throw CancellationError();
  if (!failure) {
    sender.attemptHistory().finish(true, false, now());
    co_return result.statusNote();
  }
  sender.attemptHistory().finish(false, canRetry, now());
  std::string text = *failure;
  if (canRetry) text += "\nNo message was inserted. You can retry the saved message.";
  text += "\n" + sender.attemptHistory().description();
  throw RelaySendError(text, canRetry);
}

void KelvoModel::diagnoseRelayComposer(std::function<void(std::string)> completion) {
  const std::optional<ConversationReference> reference = cardReference(Agent::claude);
  if (!reference) {
    completion("Choose a linked Claude conversation first.");
    return;
  }
  spawn(diagnoseComposer(*reference, std::move(completion), lifetime_.token()));
}

Task<void> KelvoModel::diagnoseComposer(ConversationReference reference, std::function<void(std::string)> completion,
                                        LifeToken token) {
  if (!token) co_return;
  std::optional<std::string> report;
  std::string failure;
  try {
    report = co_await claudeSender_->diagnose(reference);
  } catch (const std::exception& error) {
    failure = error.what();
  }
  if (!token) co_return;
  if (!report) {
    completion(failure);
    co_return;
  }
  if (platform::hasDesktop()) {
    platform::Desktop& desktop = platform::desktop();
    desktop.applications().activate(desktop.ownPid());
  }
  completion("Claude Code structural diagnostics (no content)\n" + *report);
}

}  // namespace kelvo
