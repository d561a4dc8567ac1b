// What the workspace shows, computed from the stored state each time it is asked.

#include "Kelvo/Workspace/KelvoModel.h"

#include <algorithm>

#include "KelvoCore/Support/Text.h"

namespace kelvo {

const RelayTransfer* KelvoModel::pendingTransferInPlace() const {
  if (!selectedPairID_) return nullptr;
  for (const auto& transfer : relayState_.transfers()) {
    if (transfer.isPending() && transfer.pairID == *selectedPairID_) return &transfer;
  }
  return nullptr;
}

const RelayInitialTransfer* KelvoModel::activeInitialInPlace() const {
  if (!selectedInitialID_) return nullptr;
  for (const auto& initial : relayState_.initialTransfers()) {
    if (initial.isPending() && initial.id == *selectedInitialID_) return &initial;
  }
  return nullptr;
}

std::optional<RelayTransfer> KelvoModel::pendingTransfer() const {
  if (const auto* pending = pendingTransferInPlace()) return *pending;
  return std::nullopt;
}

std::optional<RelayInitialTransfer> KelvoModel::activeInitial() const {
  if (const auto* initial = activeInitialInPlace()) return *initial;
  return std::nullopt;
}

bool KelvoModel::editingSavedTransfer() const {
  if (kept_.chainDestinationUnselected) return false;
  if (activeInitialInPlace()) return true;
  const auto* pending = pendingTransferInPlace();
  return pending && pending->source == source_;
}

bool KelvoModel::sourceIsBusy() const { return conversation_ && conversation_->isBusy; }

bool KelvoModel::destinationIsBusy() const {
  const std::optional<RelayPair> pair = activePair();
  if (!pair || kept_.chainDestinationUnselected) return false;
  const auto reading = kept_.pairReadings.find(readingKey(pair->endpoint(destination_)));
  return reading != kept_.pairReadings.end() && reading->second.isBusy;
}

std::string KelvoModel::speakerLabel(Agent agent) const {
  if (const auto pair = activePair()) return pair->speakerLabel(agent);
  const auto reference = cardReference(agent);
  if (!reference) return std::string(rawValue(agent));
  if (const auto initial = activeInitial()) return initial->speakerLabel(*reference);
  if (kept_.replacementSpeakerContext) return kept_.replacementSpeakerContext->label(*reference);
  return std::string(rawValue(agent));
}

std::string KelvoModel::speakerTitle(Agent agent) const { return titleForLabel(agent, speakerLabel(agent)); }

std::string KelvoModel::titleForLabel(Agent agent, const std::string& labelText) {
  const std::string_view raw = rawValue(agent);
  std::string title(label(agent));
  if (labelText == raw) return title;
  const std::size_t dropped = text::graphemeCount(raw);
  if (text::graphemeCount(labelText) < dropped) {
    // A label shorter than the raw value is shown whole rather than cut away.
    return title + " " + labelText;
  }
  return title + labelText.substr(text::graphemePrefix(labelText, dropped).size());
}

std::string KelvoModel::sourceSpeakerLabel() const {
  if (editingSavedTransfer() && !noteIsForNextTransfer()) {
    if (const auto pending = pendingTransfer()) {
      return pending->assistantLabel.value_or(std::string(rawValue(source_)));
    }
    if (const auto initial = activeInitial()) {
      return initial->assistantLabel.value_or(std::string(rawValue(source_)));
    }
  }
  return speakerLabel(source_);
}

std::string KelvoModel::primaryActionTitle() const {
  if (!activePair()) return destination_ == Agent::claude ? "Start in Claude" : "Start in Codex";
  return "Send to " + speakerTitle(destination_);
}

std::optional<RelayInitialTransfer> KelvoModel::handedOverInitial() const {
  if (!sourceReference_) return std::nullopt;
  for (const RelayInitialTransfer& initial : relayState_.pendingInitialTransfers()) {
    if (initial.deliveryMode == RelayDeliveryMode::submitted &&
        sameConversation(initial.sourceReference, *sourceReference_)) {
      return initial;
    }
  }
  return std::nullopt;
}

bool KelvoModel::initialMayStart(const RelayInitialTransfer& initial) const {
  if (initial.deliveryMode != RelayDeliveryMode::submitted) return true;
  return initial.retryable == true || kept_.retryableTransferIDs.count(initial.id) != 0;
}

bool KelvoModel::canSendRelay() const {
  if (kept_.chainDestinationUnselected || otherChainTransferPending() || isLoading_ || isSending_) return false;
  if (sourceIsBusy() || !sourceReference_) return false;
  if (const auto initial = activeInitial()) {
    return initial->retryable == true || kept_.retryableTransferIDs.count(initial->id) != 0;
  }
  // The source's start that was already handed over is the one a Start would take up again
  // (the window may show it unselected, after the transcript was opened anew): its retry flag
  // decides.
  if (!activePair()) {
    if (const auto handedOver = handedOverInitial()) return initialMayStart(*handedOver);
  }
  const RelayTransfer* pending = pendingTransferInPlace();
  if (!pending) return hasPreviewContent() && !selection().rangeFailure && !sourceFailure();
  if (pending->source != source_) return false;
  return pending->retryable == true || kept_.retryableTransferIDs.count(pending->id) != 0 || sendCutShort(*pending);
}

bool KelvoModel::sendCutShort(const RelayTransfer& pending) const {
  // Saved as not to be retried just before the delivery began, and neither delivered (it would be
  // marked submitted) nor failed (its reason would be kept): Kelvo ended in between.
  return pending.isPending() && !isSending_ && other(pending.source) == Agent::codex &&
         pending.deliveryMode == RelayDeliveryMode::copied && pending.retryable == false &&
         !kept_.transferFailures.contains(pending.id) && kept_.retryableTransferIDs.count(pending.id) == 0;
}

const std::string* KelvoModel::previousCopyInPlace() const {
  if (kept_.chainDestinationUnselected) return nullptr;
  if (const auto* pending = pendingTransferInPlace()) return &pending->payload;
  if (const auto* initial = activeInitialInPlace()) return &initial->payload;
  return nullptr;
}

std::optional<std::string> KelvoModel::previousCopy() const {
  if (const auto* saved = previousCopyInPlace()) return *saved;
  return std::nullopt;
}

std::optional<std::string> KelvoModel::nextPreviewError() const { return selection().nextError; }

std::optional<std::string> KelvoModel::rangeFailure() const { return selection().rangeFailure; }

std::optional<KelvoModel::SourceFailure> KelvoModel::sourceFailure() const {
  if (isLoading_ || !sourceReference_) return std::nullopt;
  const auto whose = [this] { return speakerTitle(source_) + "'s conversation"; };
  if (conversation_) {
    if (const auto& failed = selection().sourceFailure) return SourceFailure{"Couldn't follow " + whose(), *failed};
    return std::nullopt;
  }
  // The source's last read failed: it is said until a read succeeds, also once its error is dismissed.
  if (sourceReadFailure_ && sourceReadFailure_->key == readingKey(*sourceReference_)) {
    return SourceFailure{"Couldn't read " + whose(), sourceReadFailure_->text};
  }
  return std::nullopt;
}

bool KelvoModel::sourceAwaitsAppServer() const {
  return !conversation_ && sourceReference_ && sourceReadFailure_ && sourceReadFailure_->awaitsAppServer &&
         sourceReadFailure_->key == readingKey(*sourceReference_);
}

void KelvoModel::forgetSourceReadFailure(const ConversationReference& reference) {
  if (!sourceReadFailure_ || sourceReadFailure_->key != readingKey(reference)) return;
  if (error_ == sourceReadFailure_->text) publish(error_, std::nullopt);
  sourceReadFailure_.reset();
  changed();
}

std::optional<std::string> KelvoModel::completedCodexCreationForCurrentCard() const {
  const auto card = cardReference(Agent::codex);
  if (!card) return std::nullopt;
  const std::string key = readingKey(*card);
  std::optional<std::string> found;
  for (const auto& [initialID, reference] : kept_.completedCodexCreations) {
    if (readingKey(reference) != key) continue;
    if (found) return std::nullopt;
    found = initialID;
  }
  return found;
}

std::string KelvoModel::pairLabel(const RelayPair& pair) const {
  // A pair outside any link is labelled by its own two sides. Only a link's order is looked up:
  // finding the pair among thousands again for every row made labelling the sidebar quadratic.
  std::vector<ConversationReference> linked;
  const bool inLink = std::any_of(relayState_.links().begin(), relayState_.links().end(), [&](const RelayLink& link) {
    return std::find(link.pairIDs.begin(), link.pairIDs.end(), pair.id) != link.pairIDs.end();
  });
  if (inLink) {
    try {
      linked = relayState_.orderedReferences(pair.id);
    } catch (const std::exception&) {
      linked.clear();
    }
  }
  std::string result;
  bool first = true;
  const auto append = [&](const ConversationReference& reference) {
    if (!first) result += " \u21C4 ";
    first = false;
    result += conversationTitle(reference);
  };
  if (linked.empty()) {
    append(pair.claude);
    append(pair.codex);
  } else {
    for (const auto& reference : linked) append(reference);
  }
  return result;
}

bool KelvoModel::hasClaudePendingDraft() const {
  // Where Claude cannot be driven, nothing of Kelvo's stands in its editor, and nothing could
  // press its Send: the transfer went there by hand and waits for its paste.
  if (claudeCannotBeDriven()) return false;
  const RelayTransfer* pending = pendingTransferInPlace();
  return activePair() && pending && pending->source == Agent::codex;
}

bool KelvoModel::canSubmitExistingClaudeDraft() const { return hasClaudePendingDraft() && !isSending_ && !isLoading_; }

}  // namespace kelvo
