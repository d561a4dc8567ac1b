// Recognising a delivered transfer in the destination transcript, and what a receipt moves on.

#include "KelvoCore/Relay/RelayState.h"
#include "KelvoCore/Support/Text.h"

namespace kelvo {

namespace {

std::string foldingCRLF(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '\r' && i + 1 < text.size() && text[i + 1] == '\n') continue;
    out.push_back(text[i]);
  }
  return out;
}

bool isASCII(std::string_view text) {
  for (const char c : text) {
    if (static_cast<unsigned char>(c) >= 0x80) return false;
  }
  return true;
}

bool isWrapperDigit(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); }

// Compares destination messages with one payload; the payload's normal forms are made once, as a
// receipt check compares it with every message of a long transcript.
class ReceiptMatcher {
 public:
  ReceiptMatcher(std::string_view payload, Agent destination)
      : payload_(foldingCRLF(payload)), payloadASCII_(isASCII(payload_)), destination_(destination) {}

  bool matches(std::string_view rawText) const {
    const std::string folded = rawText.find('\r') == std::string_view::npos ? std::string() : foldingCRLF(rawText);
    const std::string_view text = rawText.find('\r') == std::string_view::npos ? rawText : folded;
    if (equivalent(text, payload_, payloadASCII_, payloadNFD_)) return true;
    if (destination_ != Agent::claude) return false;
    // Claude records pasted content as
    // "\n\n<pasted_content id=\"abcd\">\n" payload "\n</pasted_content id=\"abcd\">\n".
    static constexpr std::string_view opening = "\n\n<pasted_content id=\"";
    if (text.substr(0, opening.size()) != opening || text.size() < opening.size() + 4) return false;
    const std::string_view id = text.substr(opening.size(), 4);
    for (const char c : id) {
      if (!isWrapperDigit(c)) return false;
    }
    const std::string wrapped = std::string(opening) + std::string(id) + "\">\n" + payload_ +
                                "\n</pasted_content id=\"" + std::string(id) + "\">\n";
    std::optional<std::string> noNFD;
    return equivalent(text, wrapped, payloadASCII_, noNFD);
  }

 private:
  // Canonical equivalence; ASCII text is its own decomposition, so two different ASCII texts
  // differ without normalising either.
  static bool equivalent(std::string_view text, const std::string& expected, bool expectedASCII,
                         std::optional<std::string>& expectedNFD) {
    if (text == expected) return true;
    if (expectedASCII && isASCII(text)) return false;
    if (!expectedNFD) expectedNFD = text::nfd(expected);
    return text::nfd(text) == *expectedNFD;
  }

  std::string payload_;
  bool payloadASCII_;
  Agent destination_;
  mutable std::optional<std::string> payloadNFD_;
};

}  // namespace

bool RelayState::matchesReceipt(std::string_view text, std::string_view payload, Agent destination) {
  return ReceiptMatcher(payload, destination).matches(text);
}

bool RelayState::reconcile(std::string_view transferID, const Conversation& destinationConversation) {
  std::size_t index = records_.transfers.size();
  for (std::size_t i = 0; i < records_.transfers.size(); ++i) {
    if (records_.transfers[i].id == transferID) {
      index = i;
      break;
    }
  }
  if (index == records_.transfers.size()) throw RelayError(RelayError::Case::transferNotFound);
  const RelayTransfer sent = records_.transfers[index];
  const Agent source = sent.source;
  const Agent destination = other(source);
  const RelayPair pair = checkedPair(sent.pairID, destinationConversation, destination);
  if (!sent.isPending()) return true;
  if (destinationConversation.hasAmbiguousBranches) {
    throw RelayError(RelayError::Case::ambiguousBranches);
  }
  const auto& messages = destinationConversation.messages;
  std::size_t start = 0;
  if (sent.destinationBefore) {
    start = messages.size() + 1;
    for (std::size_t i = 0; i < messages.size(); ++i) {
      if (messages[i].id == *sent.destinationBefore) {
        start = i + 1;
        break;
      }
    }
    if (start > messages.size()) throw RelayError(RelayError::Case::missingCheckpoint);
  }
  const ReceiptMatcher matcher(sent.payload, destinationConversation.source);
  const Message* receipt = nullptr;
  for (std::size_t i = start; i < messages.size(); ++i) {
    if (messages[i].role == "user" && matcher.matches(messages[i].text)) {
      receipt = &messages[i];
      break;
    }
  }
  if (receipt == nullptr) return false;

  // From here on nothing can fail.
  auto& transfer = records_.transfers[index];
  transfer.status = RelayTransfer::Status::received;
  transfer.retryable = false;
  transfer.receivedMessageID = receipt->id;

  const std::string sourceKey = pairSideKey(pair.id, source);
  if (sent.sourceThrough) records_.checkpoints[sourceKey] = *sent.sourceThrough;

  RelayInitialTransfer* initial = nullptr;
  for (auto& candidate : records_.initialTransfers) {
    if (candidate.id == sent.id) {
      initial = &candidate;
      break;
    }
  }
  bool anyInitialHasNext = false;
  for (const auto& candidate : records_.initialTransfers) {
    anyInitialHasNext = anyInitialHasNext || (candidate.id == sent.id && candidate.nextInstruction);
  }

  const RelayDraft emptyDraft{};
  // The link note that the transfer carried is used up.
  if (RelayLink* link = findLinkContaining(pair.id)) {
    const auto note = link->sourceNotes.find(pair.endpoint(source).id());
    if (note != link->sourceNotes.end() && sent.sourceNoteRevision == note->second.revision &&
        (note->second.instruction.empty() ||
         text::canonicallyEquivalent(text::trimmed(note->second.instruction), sent.instruction)) &&
        !anyInitialHasNext) {
      note->second = RelayLinkNote{"", note->second.revision + 1};
      const auto draft = records_.drafts.find(sourceKey);
      if (draft == records_.drafts.end()) {
        if (!sent.startMessageID) records_.drafts[sourceKey] = emptyDraft;
      } else if (draft->second.startMessageID == sent.startMessageID && draft->second.nextTransfer != true) {
        draft->second = emptyDraft;
      }
    }
  }
  // The draft of the sending side.
  if (const auto draft = records_.drafts.find(sourceKey); draft != records_.drafts.end()) {
    if (draft->second.nextTransfer == true) {
      draft->second.nextTransfer.reset();
    } else if (draft->second.startMessageID == sent.startMessageID &&
               text::canonicallyEquivalent(text::trimmed(draft->second.instruction), sent.instruction)) {
      draft->second = emptyDraft;
    }
  }
  // The draft written for the transfer after an initial one.
  if (initial != nullptr && initial->nextInstruction) {
    records_.drafts[sourceKey] = RelayDraft{*initial->nextInstruction, initial->nextStartMessageID, std::nullopt};
    initial->nextInstruction.reset();
    initial->nextStartMessageID.reset();
  }
  const std::string destinationKey = pairSideKey(pair.id, destination);
  if (records_.checkpoints.count(destinationKey) == 0 && records_.incomingStarts.count(destinationKey) == 0) {
    records_.incomingStarts[destinationKey] = receipt->id;
  }
  return true;
}

}  // namespace kelvo
