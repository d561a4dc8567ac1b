// Recognising a delivered transfer in the destination transcript, and what a receipt moves on.

#include <bit>
#include <cstdint>
#include <cstring>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "KelvoCore/Relay/RelayState.h"
#include "KelvoCore/Relay/SavedPosition.h"
#include "KelvoCore/Support/Text.h"
#include "KelvoCore/Transcripts/ClaudeCodePaste.h"

namespace kelvo {

namespace {

// Every CR LF as a lone LF. A text without a carriage return (nearly every one) is returned as
// it is, without a copy: a pending payload of megabytes is compared at every check.
std::string_view foldingCRLF(std::string_view text, std::string& storage) {
  if (text.find('\r') == std::string_view::npos) return text;
  storage.clear();
  storage.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '\r' && i + 1 < text.size() && text[i + 1] == '\n') continue;
    storage.push_back(text[i]);
  }
  return storage;
}

// Eight bytes at a time: a payload of megabytes is looked at once per check.
bool isASCII(std::string_view text) {
  std::uint64_t seen = 0;
  std::size_t i = 0;
  for (; i + 8 <= text.size(); i += 8) {
    std::uint64_t word;
    std::memcpy(&word, text.data() + i, 8);
    seen |= word;
  }
  for (; i < text.size(); ++i) seen |= static_cast<unsigned char>(text[i]);
  return (seen & 0x8080808080808080ULL) == 0;
}

// The code points of a text, or fewer when it is not valid UTF-8: each byte that does not
// continue a sequence begins at least one.
std::size_t codePointsAtLeast(std::string_view text) {
  std::size_t continuing = 0;
  std::size_t i = 0;
  for (; i + 8 <= text.size(); i += 8) {  // eight bytes at a time, as for isASCII
    std::uint64_t word;
    std::memcpy(&word, text.data() + i, 8);
    continuing += static_cast<std::size_t>(std::popcount(word & ~(word << 1) & 0x8080808080808080ULL));
  }
  for (; i < text.size(); ++i) continuing += (static_cast<unsigned char>(text[i]) & 0xC0) == 0x80;
  return text.size() - continuing;
}

// Compares destination messages with one payload; the payload's normal forms are made once, and
// only when a message needs them, as a receipt check compares it with every message of a long
// transcript. The matcher looks at the payload in place: it must outlive the matcher unchanged.
class ReceiptMatcher {
 public:
  ReceiptMatcher(std::string_view payload, Agent destination)
      : payload_(foldingCRLF(payload, foldedPayload_)), rawPayload_(payload), destination_(destination) {}
  ReceiptMatcher(const ReceiptMatcher&) = delete;
  ReceiptMatcher& operator=(const ReceiptMatcher&) = delete;

  bool matches(std::string_view text, std::span<const PastedSpan> pasted = {}) const {
    std::string foldedText;
    const std::string_view folded = foldingCRLF(text, foldedText);
    if (equivalentToPayload(folded)) return true;
    if (destination_ != Agent::claude) return false;
    // Claude Code's editor rewrites what is pasted into it, and records a long paste in a
    // wrapper, alone or with text typed around it: the message, or one pasted block of it, is
    // the payload once both read as the editor leaves them.
    if (equalsAsPasted(text)) return true;
    for (const PastedSpan& span : pasted) {
      if (span.offset <= text.size() && equalsAsPasted(text.substr(span.offset, span.length))) return true;
    }
    if (pasted.empty() && text.find("<pasted_content") != std::string_view::npos) {
      if (const auto unwrapped = ClaudeCodePaste::unwrap(folded)) return matches(unwrapped->text, unwrapped->pasted);
    }
    return false;
  }

 private:
  // Canonical equivalence with the payload; ASCII text is its own decomposition, so two
  // different ASCII texts differ without normalising either.
  bool equivalentToPayload(std::string_view text) const {
    if (text == payload_) return true;
    if (isASCII(text) && payloadIsASCII()) return false;
    // Decomposing never lessens the code points: a message that has fewer after it than the
    // payload has before cannot be it, and a long payload is not decomposed for it.
    const std::string textNFD = text::nfd(text);
    if (codePointsAtLeast(textNFD) < payloadCodePoints()) return false;
    if (!payloadNFD_) payloadNFD_ = text::nfd(payload_);
    return textNFD == *payloadNFD_;
  }

  // Whether `text` and the payload read the same once the editor rewrote both. Text that the
  // editor leaves as it is (printable ASCII and line feeds, nothing to trim) is compared as it
  // stands.
  bool equalsAsPasted(std::string_view text) const {
    // The editor leaves no form longer than four times its text (a tab becomes four spaces), and
    // decomposing makes at most four code points of one: a text too short for the payload's
    // kept characters is not it, and a long payload is not rewritten for it.
    if (text.size() * 16 < payloadKeptAtLeast()) return false;
    std::string rewritten;
    std::string_view form = text;
    if (!isPlain(text)) {
      rewritten = ClaudeCodePaste::editorForm(text);
      form = rewritten;
    }
    for (const PayloadForm& payload : payloadForms()) {
      if (form == payload.text) return true;
      if (payload.ascii && isASCII(form)) continue;
      if (!payload.nfd) payload.nfd = text::nfd(payload.text);
      if (text::nfd(form) == *payload.nfd) return true;
    }
    return false;
  }

  static bool isPlain(std::string_view text) {
    if (text.empty()) return true;
    if (text.front() == ' ' || text.front() == '\n' || text.back() == ' ' || text.back() == '\n') return false;
    for (const char c : text) {
      const auto byte = static_cast<unsigned char>(c);
      if (byte != '\n' && (byte < 0x20 || byte >= 0x7F)) return false;
    }
    return true;
  }

  struct PayloadForm {
    std::string text;
    bool ascii;
    mutable std::optional<std::string> nfd;
  };

  // The payload as the editor stores a paste of it: a CR LF pair reaches it as one line end or,
  // from some terminals, as two.
  const std::vector<PayloadForm>& payloadForms() const {
    if (payloadForms_.empty()) {
      std::string form = ClaudeCodePaste::editorForm(rawPayload_);
      const bool ascii = isASCII(form);
      payloadForms_.push_back(PayloadForm{std::move(form), ascii, std::nullopt});
      if (ClaudeCodePaste::hasLineEndPair(rawPayload_)) {
        std::string two = ClaudeCodePaste::editorForm(rawPayload_, true);
        payloadForms_.push_back(PayloadForm{std::move(two), ascii, std::nullopt});
      }
    }
    return payloadForms_;
  }

  // How many code points the editor keeps of the payload at least: its printable ASCII characters
  // other than spaces, which it never drops, rewrites nor trims unless an escape sequence takes
  // them along (with an escape in the payload nothing is counted).
  std::size_t payloadKeptAtLeast() const {
    if (!payloadKept_) {
      std::size_t kept = 0;
      for (const char c : rawPayload_) {
        if (c == '\x1b') {
          kept = 0;
          break;
        }
        kept += c > ' ' && c < '\x7f';
      }
      payloadKept_ = kept;
    }
    return *payloadKept_;
  }

  std::size_t payloadCodePoints() const {
    if (!payloadCodePoints_) payloadCodePoints_ = codePointsAtLeast(payload_);
    return *payloadCodePoints_;
  }

  bool payloadIsASCII() const {
    if (!payloadASCII_) payloadASCII_ = isASCII(payload_);
    return *payloadASCII_;
  }

  std::string foldedPayload_;
  std::string_view payload_;
  std::string_view rawPayload_;
  Agent destination_;
  mutable std::optional<bool> payloadASCII_;
  mutable std::optional<std::size_t> payloadCodePoints_;
  mutable std::optional<std::size_t> payloadKept_;
  mutable std::optional<std::string> payloadNFD_;
  mutable std::vector<PayloadForm> payloadForms_;
};

}  // namespace

bool RelayState::matchesReceipt(std::string_view text, std::string_view payload, Agent destination) {
  return ReceiptMatcher(payload, destination).matches(text);
}

RelayState::ReceiptSearch RelayState::searchReceipt(std::string_view transferID,
                                                    const Conversation& destinationConversation) const {
  std::size_t index = records_.transfers.size();
  for (std::size_t i = 0; i < records_.transfers.size(); ++i) {
    if (records_.transfers[i].id == transferID) {
      index = i;
      break;
    }
  }
  if (index == records_.transfers.size()) throw RelayError(RelayError::Case::transferNotFound);
  const RelayTransfer& sent = records_.transfers[index];
  const RelayPair& pair = checkedPair(sent.pairID, destinationConversation, other(sent.source));
  if (!sent.isPending()) return {index, &pair, nullptr};
  if (destinationConversation.hasAmbiguousBranches) {
    throw RelayError(RelayError::Case::ambiguousBranches);
  }
  const auto& messages = destinationConversation.messages;
  std::size_t start = 0;
  if (sent.destinationBefore) {
    const auto before = savedPosition(destinationConversation, *sent.destinationBefore);
    if (!before) throw RelayError(RelayError::Case::missingCheckpoint);
    start = before->after();
  }
  const ReceiptMatcher matcher(sent.payload, destinationConversation.source);
  for (std::size_t i = start; i < messages.size(); ++i) {
    if (messages[i].role == "user" && matcher.matches(messages[i].text, messages[i].pasted.view())) {
      return {index, &pair, &messages[i]};
    }
  }
  return {index, &pair, nullptr};
}

bool RelayState::hasArrived(std::string_view transferID, const Conversation& destinationConversation) const {
  const ReceiptSearch search = searchReceipt(transferID, destinationConversation);
  return !records_.transfers[search.index].isPending() || search.receipt != nullptr;
}

bool RelayState::reconcile(std::string_view transferID, const Conversation& destinationConversation) {
  const ReceiptSearch search = searchReceipt(transferID, destinationConversation);
  const std::size_t index = search.index;
  if (!records_.transfers[index].isPending()) return true;
  const Message* receipt = search.receipt;
  if (receipt == nullptr) return false;
  const RelayPair pair = *search.pair;
  // The transfer's own fields that change below (status, retry flag, receipt id) are not read
  // through `sent` afterwards; its payload is not copied.
  const RelayTransfer& sent = records_.transfers[index];
  const Agent source = sent.source;
  const Agent destination = other(source);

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
