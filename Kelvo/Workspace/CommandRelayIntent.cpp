// The armed automatic send of a captured command, and the refresh of a busy unpaired source.
//
// A command removed from its editor on a pair that has carried a confirmed transfer and has
// nothing in flight arms one automatic send: a record of what the workspace showed. The load of
// the pair's source that opening the pair started fires it, once, and only when nothing recorded
// has changed and the workspace is idle.

#include <sys/stat.h>

#include <algorithm>
#include <exception>

#include "Kelvo/Workspace/KelvoModel.h"

namespace kelvo {

namespace {

Conversation readSource(ConversationReference reference, KelvoModel::CodexHistoryReader history) {
  return KelvoModel::readReference(reference, history);
}

// The transcript's size and modification time; empty when it cannot be looked at.
std::string transcriptStamp(std::string path) {
  struct stat status {};
  if (::stat(path.c_str(), &status) != 0) return {};
  return std::to_string(status.st_size) + ":" + std::to_string(status.st_mtim.tv_sec) + "." +
         std::to_string(status.st_mtim.tv_nsec) + ":" + std::to_string(status.st_ino);
}

}  // namespace

void KelvoModel::prepareCommandRelayIntent(const RelayPair& pair, const ConversationReference& reference) {
  if (kept_.chainDestinationUnselected) return;
  const RelayPairs active = relayState_.activePairs();
  if (std::none_of(active.begin(), active.end(), [&](const RelayPair& p) { return p.id == pair.id; })) return;
  const auto& transfers = relayState_.transfers();
  if (std::none_of(transfers.begin(), transfers.end(), [&](const RelayTransfer& t) {
        return t.pairID == pair.id && t.status == RelayTransfer::Status::received;
      })) {
    return;
  }
  const std::vector<RelayTransfer> pending = relayState_.pendingTransfers();
  if (std::any_of(pending.begin(), pending.end(), [&](const RelayTransfer& t) { return t.pairID == pair.id; })) return;
  if (activeInitial()) return;
  kept_.commandRelayIntent =
      CommandRelayIntent{pair.id, reference, kept_.relayLoadGeneration, instruction_, selectedStartMessageID_};
}

void KelvoModel::finishCommandRelayIntent() {
  if (!kept_.commandRelayIntent) return;
  const CommandRelayIntent intent = *kept_.commandRelayIntent;
  kept_.commandRelayIntent.reset();

  const auto stale = [&] {
    if (kept_.chainDestinationUnselected || isLoading_ || isSending_ || error_ || rangeFailure()) return true;
    if (kept_.relayLoadGeneration != intent.generation) return true;
    const std::optional<RelayPair> pair = activePair();
    if (!pair || pair->id != intent.pairID) return true;
    if (source_ != intent.source.agent) return true;
    if (!sourceReference_ || !sameConversation(*sourceReference_, intent.source)) return true;
    if (instruction_ != intent.instruction || selectedStartMessageID_ != intent.startMessageID) return true;
    const std::vector<RelayTransfer> pending = relayState_.pendingTransfers();
    if (std::any_of(pending.begin(), pending.end(),
                    [&](const RelayTransfer& t) { return t.pairID == intent.pairID; })) {
      return true;
    }
    return activeInitial().has_value();
  };
  if (stale()) {
    publish(status_, std::string("Automatic sending stopped. Review the message preview."));
    return;
  }
  if (conversation_ && conversation_->isBusy) {
    publish(status_,
            std::string("Automatic sending was skipped while a reply is in progress. Press Send after it finishes."));
    return;
  }
  if (preview().empty()) {
    publish(status_, std::string("Nothing was sent because there are no new messages or instructions."));
    return;
  }
  sendRelay();
}

// ---- a busy source without a destination ----

void KelvoModel::refreshUnpairedBusySource() {
  // Asked at every tick: the pair, the one thing here that takes a search, is asked last.
  if (kept_.isRefreshingBusySource || isLoading_ || isSending_ || !sourceReference_ || activePair()) return;
  // A source whose load failed for want of a Codex app-server is read again until one answers
  // (without one, the read starts no process); a busy one until its reply ends.
  const bool everyTick = (conversation_ && conversation_->isBusy) || sourceAwaitsAppServer();
  // An idle one that was read is read again once its transcript changed, so that a message added
  // there shows at the next tick, not at the next copy.
  if (!everyTick && !conversation_) return;
  kept_.isRefreshingBusySource = true;
  spawn(refreshBusySource(*sourceReference_, kept_.relayLoadGeneration, !everyTick, lifetime_.token()));
}

Task<void> KelvoModel::refreshBusySource(ConversationReference reference, std::string generation, bool whenChanged,
                                         LifeToken token) {
  if (!token) co_return;
  std::optional<std::string> stamp;
  if (whenChanged) {
    stamp = reference.id() + "\n" + co_await background(transcriptStamp, reference.transcriptPath);
    if (!token) co_return;
    if (kept_.unpairedSourceStamp == stamp) {
      kept_.isRefreshingBusySource = false;
      co_return;
    }
  }
  const bool failedBefore = !conversation_;
  std::optional<Conversation> reading;
  std::string failure;
  try {
    reading = co_await background(readSource, reference, codexHistory());
  } catch (const std::exception& error) {
    failure = error.what();
  }
  if (!token) co_return;
  kept_.isRefreshingBusySource = false;
  if (!reading) {
    // A source that still cannot be read keeps saying so on its card; its error, once dismissed,
    // is not raised again by every look.
    // A look at an idle source that changed tries again at its next change.
    if (kept_.relayLoadGeneration == generation && !failedBefore && !whenChanged) publish(error_, failure);
    co_return;
  }
  if (kept_.relayLoadGeneration != generation || !sourceReference_ || !sameConversation(*sourceReference_, reference) ||
      activePair() || isSending_ || (failedBefore && conversation_)) {
    co_return;
  }
  if (stamp) kept_.unpairedSourceStamp = stamp;
  if (whenChanged && conversation_ == reading) co_return;
  forgetSourceReadFailure(reference);
  if (failedBefore) publish(status_, reference.title);
  publish(conversation_, reading);
  kept_.pairReadings[readingKey(reference)] = *reading;
  changed();
  // The start follows the chosen first message. Without one, the start the load chose stays (a
  // transcript only grows at its end), so the range never widens to messages already sent; a
  // source read for the first time starts where a load would.
  std::int64_t start = failedBefore ? 0 : kept_.startIndex;
  if (selectedStartMessageID_) start = static_cast<std::int64_t>(messageIndex(selectedStartMessageID_).value_or(0));
  publish(kept_.startIndex, std::clamp<std::int64_t>(start, 0, static_cast<std::int64_t>(reading->messages.size())));
}

}  // namespace kelvo
