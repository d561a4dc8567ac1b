// Conversations named by an identifier: the application's URL with a session id and a transcript
// file (an identified hand-off), and a thread id that Codex's copy-link shortcut put on the
// clipboard. The identifier, the file and the transcript's content must agree, and exactly one
// catalog entry must name it, before anything changes.

#include <exception>
#include <utility>

#include "Kelvo/Workspace/KelvoModel.h"

namespace kelvo {

namespace {

constexpr std::string_view notChangedText = "\nThe conversation and saved transfers were not changed.";
constexpr std::string_view handoffOvertakenText =
    "The hand-off was not applied: another conversation was opened while it was verified.";

// The single element of `references` of `agent` whose session id is `sessionID` (exact).
const ConversationReference& singleCandidate(Agent agent, const std::string& sessionID,
                                             const std::vector<ConversationReference>& references) {
  const ConversationReference* found = nullptr;
  for (const ConversationReference& reference : references) {
    if (reference.agent != agent || reference.sessionID != sessionID) continue;
    if (found) throw ConversationCatalogError::ambiguous();
    found = &reference;
  }
  if (!found) throw ConversationCatalogError::notFound();
  return *found;
}

// The catalog's reference for the request, once its file, session id and content agree. Blocks.
ConversationReference resolveHandoff(const HandoffRequest& request,
                                     const std::vector<ConversationReference>& references,
                                     const KelvoModel::CodexHistoryReader& codexHistory) {
  if (!request.sessionID || !request.file) throw ConversationCatalogError::invalidMetadata();
  const ConversationReference file = ConversationCatalog::reference(*request.file, request.source);
  if (file.sessionID != *request.sessionID) throw RelayError(RelayError::Case::conversationMismatch);
  const ConversationReference& candidate = singleCandidate(request.source, *request.sessionID, references);
  // The catalog lists a Codex thread as the revision its tool writes to now; the file named may be
  // any of the thread's revisions.
  if (!KelvoModel::sameConversation(candidate, ConversationCatalog::RevisionIndex::shared().currentRevision(file))) {
    throw RelayError(RelayError::Case::conversationMismatch);
  }
  const Conversation conversation = KelvoModel::readReference(candidate, codexHistory);
  if (conversation.source != request.source || conversation.id != *request.sessionID) {
    throw RelayError(RelayError::Case::conversationMismatch);
  }
  return candidate;
}

ConversationReference scanAndResolve(HandoffRequest request, EnvironmentVariables environment) {
  const std::vector<ConversationReference> references = ConversationCatalog::list(homeFolder(environment), environment);
  return resolveHandoff(request, references, KelvoModel::defaultCodexHistory(environment));
}

}  // namespace

void KelvoModel::receiveIdentifiedHandoff(const HandoffRequest& request) {
  kept_.commandRelayIntent.reset();
  if (isSending_) {
    refuseHandoffDuringTransfer(request);
    return;
  }
  renewLoadGenerations();
  publish(isLoading_, true);
  publish(error_, std::nullopt);
  publish(status_, label(request.source) + " conversation ID and transcript are being verified.");
  spawn(verifyHandoff(request, kept_.relayLoadGeneration, lifetime_.token()));
}

void KelvoModel::refuseHandoffDuringTransfer(const HandoffRequest& request) {
  reportUntakenNote("Couldn't switch conversations during a transfer.", " ", request.instruction);
}

Task<void> KelvoModel::verifyHandoff(HandoffRequest request, std::string generation, LifeToken token) {
  if (!token) co_return;
  std::optional<ConversationReference> reference;
  std::string failure;
  try {
    reference = co_await background(scanAndResolve, request, environment_);
  } catch (const std::exception& error) {
    failure = error.what();
  }
  if (!token) co_return;
  // A newer load, pick or command came first: this hand-off changes nothing (nor the failure line,
  // which is the newer one's), but the note it brought must not vanish.
  const auto overtaken = [&] {
    if (!request.instruction.empty()) {
      keepUntakenNote(withReceivedInstructions(std::string(handoffOvertakenText), "\n", request.instruction));
    }
  };
  if (kept_.relayLoadGeneration != generation) {
    overtaken();
    co_return;
  }
  if (reference) {
    publish(isLoading_, false);
    try {
      // A thread taken back by its tool is opened as its links know it.
      applyIdentifiedCommand(request.instruction, asRecorded(*reference), false);
      co_return;
    } catch (const std::exception& error) {
      if (kept_.relayLoadGeneration != generation) {
        overtaken();
        co_return;
      }
      failure = error.what();
    }
  }
  publish(isLoading_, false);
  reportUntakenNote(failure + std::string(notChangedText), " ", request.instruction);
}

ConversationReference KelvoModel::resolveCopiedCodex(const std::string& id,
                                                     const std::vector<ConversationReference>& references,
                                                     const KelvoModel::CodexHistoryReader& codexHistory) {
  const ConversationReference& candidate = singleCandidate(Agent::codex, id, references);
  const ConversationReference file = ConversationCatalog::reference(candidate.transcriptPath, Agent::codex);
  if (!sameConversation(candidate, file)) throw RelayError(RelayError::Case::conversationMismatch);
  (void)readReference(candidate, codexHistory);
  return candidate;
}

}  // namespace kelvo
