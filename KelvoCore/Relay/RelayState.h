#pragma once
// The relay records: which conversations are paired or linked, what was sent along each pair,
// what arrived, where the next transfer starts, and the drafts typed so far. RelayState is a plain
// value; every operation checks all of its rules before its first change, so an operation that
// throws leaves the value as it was. Callers run operations on a copy and keep it on success.

#include <algorithm>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "KelvoCore/Transcripts/Conversation.h"
#include "KelvoCore/Transcripts/ConversationReference.h"
#include "KelvoCore/Support/Json.h"
#include "KelvoCore/Support/SharedList.h"
#include "KelvoCore/Support/UserTextError.h"
#include "KelvoCore/Relay/RelayLink.h"
#include "KelvoCore/Relay/RelaySpeakerContext.h"
#include "KelvoCore/Relay/SavedPosition.h"

namespace kelvo {

// The one failure of the relay rules; what() is the case's fixed sentence.
class RelayError : public UserTextError {
 public:
  enum class Case {
    pairNotFound,
    pairArchived,
    activePairExists,
    conversationMismatch,
    busy,
    ambiguousBranches,
    missingCheckpoint,
    pendingTransfer,
    emptyTransfer,
    transferNotFound,
    destinationAlreadyExisted,
    invalidLink,
    duplicateLinkConversation,
    unsupportedAdjacentAgents,
    linkCapacity,
  };

  explicit RelayError(Case errorCase);
  // `busy`, saying whose reply is awaited: "Wait for Codex to finish its reply."
  static RelayError busy(Agent agent);
  // Branches that cannot be told apart, with why and how to go on where the conversation is open in
  // several of Claude Code's terminals.
  static RelayError ambiguousBranches(const Conversation& conversation);

  Case errorCase() const { return case_; }
  std::string errorDescription() const { return what(); }

  bool operator==(const RelayError& other) const { return case_ == other.case_; }

 private:
  RelayError(Case errorCase, const std::string& text);
  Case case_;
};

enum class RelayDeliveryMode { copied, submitted };

std::string_view rawValue(RelayDeliveryMode mode);
std::optional<RelayDeliveryMode> deliveryModeFromRawValue(std::string_view raw);

// Two conversations, one of each agent, between which transfers run in either direction.
struct RelayPair {
  std::string id;
  ConversationReference codex;
  ConversationReference claude;
  std::optional<json::Date> archivedAt;
  std::optional<RelaySpeakerContext> speakerContext;

  RelayPair() = default;
  RelayPair(std::string id, ConversationReference codex, ConversationReference claude,
            std::optional<RelaySpeakerContext> speakerContext = std::nullopt);

  bool isActive() const { return !archivedAt.has_value(); }
  const ConversationReference& endpoint(Agent agent) const;
  ConversationReference& endpoint(Agent agent);
  // The speaker context's label for that side, else the agent's raw value. Freezes nothing.
  std::string speakerLabel(Agent agent) const;

  bool operator==(const RelayPair&) const = default;
};

// A run of source messages a transfer carried: from `from` through `through`, both included, as the
// source showed them when the transfer was made. A run read against the source as it is now covers
// the messages between the two on the branch shown; a message of the run the source has taken back
// since covers nothing.
// A run worked out from records kept before the runs were has no `from`: it begins after the
// message `after` (where the source stood when the transfer was made), or without one at the
// conversation's start.
struct RelayMessageRun {
  std::string from;
  std::string through;
  std::optional<std::string> after;
  bool operator==(const RelayMessageRun&) const = default;
};

// One transfer of source messages from one side of a pair to the other.
struct RelayTransfer {
  // A transfer set aside has not arrived and waits for nothing: it was taken back in the
  // destination (withdrawn, rewound away), or the user gave it up. Its messages are offered again,
  // its note went back to the draft, and a copy of it that shows up later is still confirmed.
  // Stored as "received" with "setAsideAt", so an older reader neither sends it again nor waits
  // for it.
  enum class Status { awaitingReceipt, received, setAside };

  std::string id;
  std::string pairID;
  Agent source = Agent::codex;
  std::string payload;
  std::string instruction;  // trimmed
  std::optional<std::string> sourceThrough;
  std::optional<std::string> destinationBefore;
  json::Date createdAt{};
  Status status = Status::awaitingReceipt;
  std::optional<std::string> receivedMessageID;
  std::optional<std::string> startMessageID;
  std::optional<RelayDeliveryMode> deliveryMode;
  std::optional<bool> retryable;
  std::optional<std::string> assistantLabel;
  std::optional<std::int64_t> sourceNoteRevision;
  // When it was set aside (status setAside); absent otherwise.
  std::optional<json::Date> setAsideAt;
  // Written by an earlier release on a transfer taken back that waited for its paste again; such a
  // transfer is set aside when the records are read, and the mark is not written again.
  std::optional<bool> takenBack;
  // The source messages it carried, run by run ("carried"). Records written before they were kept
  // have none when they are read: the run is worked out then (takeInEarlierMarks()) and written.
  std::vector<RelayMessageRun> carried;
  // The user said it arrived ("arrivedByUser"): it stands whatever the destination shows.
  std::optional<bool> arrivedByUser;
  // The user set it aside in Kelvo ("setAsideByUser"), rather than the destination taking it back.
  std::optional<bool> setAsideByUser;
  // It waited for its paste and was set aside, never pasted, because a late copy of this older
  // transfer of the direction brought its messages ("overtakenBy").
  std::optional<std::string> overtakenBy;
  // Where its note went while it did not stand ("noteBack"): Kelvo put it back into the draft
  // (`added`), or it needed no putting back (`held`: the draft held it already, another transfer
  // carried it again, or it had none). Absent while it stands or waits.
  enum class NoteBack { added, held };
  std::optional<NoteBack> noteBack;
  // The transfers set aside whose notes, back in the draft when it was made, it carried again
  // ("carriedNotesOf"), as they came back or as the user edited them there: where one of them
  // stands again, that note arrived with it.
  std::vector<std::string> carriedNotesOf;
  // Exactly what of its note Kelvo put back into the draft when it was set aside ("noteReturned");
  // kept once it stands again, for the transfers that carried it on.
  std::optional<std::string> returnedNote;

  bool isPending() const { return status == Status::awaitingReceipt; }
  bool isReceived() const { return status == Status::received; }
  bool isSetAside() const { return status == Status::setAside; }
  bool operator==(const RelayTransfer&) const = default;
};

std::string_view rawValue(RelayTransfer::Status status);
std::optional<RelayTransfer::Status> transferStatusFromRawValue(std::string_view raw);

// The first transfer into a destination conversation that does not exist yet.
struct RelayInitialTransfer {
  std::string id;
  ConversationReference sourceReference;
  Agent destinationAgent = Agent::claude;
  std::string payload;
  std::string instruction;
  std::optional<std::string> sourceThrough;
  std::optional<std::string> startMessageID;
  std::vector<std::string> existingDestinationIDs;  // conversation keys
  json::Date createdAt{};
  RelayDeliveryMode deliveryMode = RelayDeliveryMode::copied;
  std::optional<std::string> boundPairID;
  std::optional<bool> retryable;
  std::optional<std::string> nextInstruction;
  std::optional<std::string> nextStartMessageID;
  std::optional<RelaySpeakerContext> speakerContext;
  std::optional<std::string> assistantLabel;
  std::optional<RelayLinkAttachment> linkAttachment;
  std::optional<std::int64_t> sourceNoteRevision;
  // The source messages it carried (as RelayTransfer::carried).
  std::vector<RelayMessageRun> carried;

  bool isPending() const { return !boundPairID.has_value(); }
  // The label of a conversation taking part: the source's (by conversation key) is the assistant
  // label or its agent's raw value; any other comes from the speaker context, else its raw value.
  std::string speakerLabel(const ConversationReference& reference) const;

  bool operator==(const RelayInitialTransfer&) const = default;
};

// The unsent editor state of one direction of one pair.
struct RelayDraft {
  std::string instruction;
  std::optional<std::string> startMessageID;
  std::optional<bool> nextTransfer;
  bool operator==(const RelayDraft&) const = default;
};

// The pairs as the records hold them: copies of the records share them.
using RelayPairs = SharedList<RelayPair>;

// The pair side key: pair id, ":" and the agent's raw value.
std::string pairSideKey(std::string_view pairID, Agent agent);

// The seven collections of the relay file.
struct RelayRecords {
  RelayPairs pairs;
  std::vector<RelayTransfer> transfers;
  std::map<std::string, std::string> checkpoints;     // pair side key -> message id
  std::map<std::string, std::string> incomingStarts;  // pair side key -> message id
  std::vector<RelayInitialTransfer> initialTransfers;
  std::map<std::string, RelayDraft> drafts;  // pair side key -> draft
  std::vector<RelayLink> links;
  bool operator==(const RelayRecords&) const = default;
};

// Where new dates and ids come from; tests replace both.
struct RelaySources {
  std::function<json::Date()> now;
  std::function<std::string()> makeID;  // canonical upper-case UUID text
  static RelaySources system();
};

class RelayState {
 public:
  RelayState();
  explicit RelayState(RelayRecords records, RelaySources sources = RelaySources::system());

  void setSources(RelaySources sources) { sources_ = std::move(sources); }

  const RelayPairs& pairs() const { return records_.pairs; }
  const std::vector<RelayTransfer>& transfers() const { return records_.transfers; }
  const std::vector<RelayInitialTransfer>& initialTransfers() const { return records_.initialTransfers; }
  const std::vector<RelayLink>& links() const { return records_.links; }
  // Every collection, as saved.
  const RelayRecords& records() const { return records_; }

  // --- Pairs ---
  // Both share their pairs with the records.
  RelayPairs activePairs() const;
  RelayPairs archivedPairs() const;
  // The first link (active or archived) whose pair ids hold the id.
  std::optional<RelayLink> link(std::string_view containingPairID) const;
  // The active pair of the two conversations (same keys), refreshed with the references handed
  // in; made with a new id when there is none.
  RelayPair pair(const ConversationReference& codex, const ConversationReference& claude,
                 const std::optional<RelaySpeakerContext>& speakerContext = std::nullopt);
  // Replaces a pair's references with newer copies of the same two conversations, and the same
  // conversations in its link.
  void updateReferences(std::string_view pairID, const ConversationReference& codex,
                        const ConversationReference& claude);
  // The speaker context a pair replacing this one starts with: labels already used by payloads
  // along the pair stay attached to their conversations.
  RelaySpeakerContext speakerContextForReplacement(std::string_view pairID) const;
  // Same agent, same session id, same transcript file once symbolic links are resolved.
  static bool sameIdentity(const ConversationReference& a, const ConversationReference& b);

  // --- Links ---
  std::vector<RelayLink> activeLinks() const;
  std::vector<RelayLink> archivedLinks() const;
  // The conversations of the pair's row: its link's from the leading to the trailing end, or for
  // an unlinked pair its Claude conversation and then its Codex conversation.
  std::vector<ConversationReference> orderedReferences(std::string_view pairID) const;
  // The speaker context a conversation joining the pair's (active) row takes over.
  RelaySpeakerContext speakerContextForExtension(std::string_view pairID) const;
  // Adds a conversation at one end of the pair's link (forming the link when the pair has none)
  // and returns the link as stored. All or nothing.
  RelayLink extendLink(std::string_view fromPairID, RelayLinkEnd end, const ConversationReference& conversation);
  // Attaches an existing pair at one end of the anchor pair's link. All or nothing.
  RelayLink attachPair(std::string_view pairID, std::string_view anchorPairID, RelayLinkEnd end);

  // --- Drafts and link notes ---
  // The draft of a pair direction; in a link the source conversation's note gives the instruction.
  RelayDraft draft(std::string_view pairID, Agent source) const;
  void setDraft(std::string_view pairID, Agent source, const std::string& instruction,
                const std::optional<std::string>& startMessageID, bool nextTransfer);
  void setSourceInstruction(std::string_view linkID, const ConversationReference& sourceReference,
                            const std::string& instruction);
  std::string sourceInstruction(std::string_view linkID, const ConversationReference& sourceReference) const;
  // Empties the link note that a prepared transfer carries; its revision stays.
  void clearPreparedSourceInstruction(std::string_view transferID);
  void setInitialNextInstruction(std::string_view id, const std::string& instruction);
  void setInitialNextDraft(std::string_view id, const std::string& instruction,
                           const std::optional<std::string>& startMessageID);

  // --- Preparing transfers ---
  // Records the next transfer from `source` along the pair; returns the pending one unchanged
  // when its content is the same, and refuses a changed one while it awaits its receipt.
  RelayTransfer prepare(std::string_view pairID, Agent source, const Conversation& sourceConversation,
                        const Conversation& destinationConversation, const std::string& instruction,
                        const std::optional<std::string>& startMessageID, RelayDeliveryMode deliveryMode);
  // Records the first transfer into a conversation that does not exist yet.
  RelayInitialTransfer prepareInitial(const ConversationReference& sourceReference, const Conversation& conversation,
                                      const std::string& instruction, const std::optional<std::string>& startMessageID,
                                      const std::vector<std::string>& existingDestinationIDs,
                                      RelayDeliveryMode deliveryMode,
                                      const std::optional<RelaySpeakerContext>& speakerContext,
                                      const std::optional<RelayLinkAttachment>& linkAttachment);
  // Ties an initial transfer to the conversation created for it: a pair, and a pending transfer
  // of that pair under the initial transfer's id. All or nothing.
  RelayPair bindInitial(std::string_view id, const ConversationReference& destination);
  void markSubmitted(std::string_view transferID);
  void setRetryable(std::string_view transferID, bool retryable);
  void markInitialSubmitted(std::string_view id);
  void markInitialRetryable(std::string_view id);

  // --- What has arrived ---
  // One rule, worked out along one direction of a pair from what the destination's tool shows and
  // what the user said, decides what stands:
  // - A transfer stands when its copy is a user message on a branch the destination's tool shows
  //   (after where the destination stood when it was made; with several terminals on a Claude Code
  //   conversation, also on a branch another terminal may show), or when the user said it arrived.
  //   Each destination message is the receipt of at most one transfer: the exact copy before one
  //   typed among other words, before an edited one; the newest transfer it matches before an older
  //   one; the first copy of a transfer is its receipt.
  // - The source messages that have arrived are those the standing transfers carried. The next
  //   transfer carries every source message from the direction's start that has not arrived, in
  //   order, however the holes fall (preview()).
  // - A transfer that stood and stands no more (taken back in the destination), or that the user
  //   set aside, is set aside: it waits for nothing and blocks nothing. Its note comes back to the
  //   draft once, unless the draft holds it already or a later transfer carried it again; when it
  //   stands again, the note leaves the draft where the draft still holds it as it came back.
  // - A transfer waiting for its paste that carries again what a late copy of an older one has
  //   now brought is set aside (Kelvo delivers none twice); one Kelvo delivered itself is left.
  // The records keep what was done and said; statuses, receipts and checkpoints are written from
  // what was worked out, so that an older reader finds a sensible file.

  // What one settling of a destination leaves for the next, so that a check after a change looks
  // only at the messages written since: for each transfer looked for, where it was looked for last.
  struct ReceiptMemo {
    // Trusted only for a reading of the same revision of the thread (Conversation::revision):
    // a message of another revision at that index is another message, whatever its id reads.
    struct Searched {
      std::string lastID;     // the last destination message looked at (none: none yet)
      std::size_t index = 0;  // its index on the branch shown then
      std::string revision;   // the revision read then
    };
    std::map<std::string, Searched, std::less<>> searched;  // by transfer id
  };
  // What a settling changed.
  struct Settlement {
    std::vector<std::string> received;  // transfers that stand now and did not
    std::vector<std::string> setAside;  // transfers that stood or waited and do not any more
    bool draftChanged = false;          // a note came back to the draft or left it
    bool changed = false;               // anything at all in the records
    // Transfers not looked for: the destination holds nothing any more of where it stood when
    // they were made.
    std::vector<std::string> unplaced;
  };
  // What a reading of a destination shows of a direction's transfers, worked out from the records
  // and that reading alone (workOut()); settle() writes it into the records.
  struct Outcome {
    struct Transfer {
      std::string id;
      bool stands = false;  // a copy stands on a branch shown, the user said it arrived, or a receipt is kept
      std::optional<std::string> receipt;    // the destination message found for it (none: as recorded)
      std::optional<std::string> linkBegan;  // with one found: the first message after where the destination stood
      // Waiting for its paste, it carries again what a late copy of this older transfer brought.
      std::optional<std::string> overtakenBy;
    };
    std::vector<Transfer> transfers;    // the direction's, in the records' order
    std::vector<std::string> unplaced;  // as in Settlement
  };
  // Works out the direction from `source` along the pair against a reading of its destination,
  // changing nothing in the records (`memo` is kept up to date). Fails as settle() does.
  Outcome workOut(std::string_view pairID, Agent source, const Conversation& destinationConversation,
                  ReceiptMemo* memo = nullptr) const;
  // Works out the direction from `source` along the pair against a reading of its destination,
  // and writes the outcome into the records. A transfer set aside that a later one, made since and
  // standing, carried again is looked for no more. With `memo`, each transfer is looked for only
  // among the messages written since the last settling. Fails with pairNotFound,
  // conversationMismatch, or ambiguousBranches when the destination's branches cannot be told
  // apart (nothing changes then).
  Settlement settle(std::string_view pairID, Agent source, const Conversation& destinationConversation,
                    ReceiptMemo* memo = nullptr);
  // Settles the transfer's direction; true when the transfer stands. Fails as settle() does (a
  // transfer received before stands where the destination's branches cannot be told apart), with
  // transferNotFound, and with missingCheckpoint when the transfer could not be looked for
  // (nothing changes then).
  bool reconcile(std::string_view transferID, const Conversation& destinationConversation);
  // What reconcile would answer, with nothing changed.
  bool hasArrived(std::string_view transferID, const Conversation& destinationConversation) const;
  // Whether a destination message is the delivered payload: the same text up to CR LF folding and
  // canonical equivalence, or, in a Claude transcript, the payload as the tool's editor records a
  // paste of it (ReceiptMatcher).
  static bool matchesReceipt(std::string_view text, std::string_view payload, Agent destination);
  // The user says a pending transfer arrived, though no destination message reads as it (changed
  // in the editor more than Kelvo can tell, or pasted into another conversation, as after /clear):
  // it stands from now on, whatever the destination shows. Of the destination's user messages
  // after where it stood, the one that holds the most of it, a third of its lines at least, is
  // taken for its receipt, so that the way back carries only what the user typed there; without
  // one it has none. `destinationConversation` is a reading of the destination, or nothing.
  // Fails with transferNotFound or pairNotFound; a transfer not pending changes nothing.
  void markArrived(std::string_view transferID, const std::optional<Conversation>& destinationConversation);
  // The user sets a transfer aside, pending or standing: it is set aside as one the destination
  // took back is (above), until a copy of it shows up there. Only transferNotFound fails.
  void setAside(std::string_view transferID);
  // Whether every paragraph ("\n\n" apart) of `note` that is not blank stands, trimmed, as a
  // paragraph of `text`: the note went with it.
  static bool noteGoesWith(std::string_view note, std::string_view text);
  // A note Kelvo put back into the draft and the user edited there before it went again (words
  // added on its line or the next, a part deleted, the note typed anew): the runs of its words
  // that `text` still holds in their order. They count only where they hold at least half of the
  // note's words, each run two words or more (or the whole note). Whether `text` holds the note
  // so; and `text` without those words, the user's own left in their places.
  static bool holdsNoteWords(std::string_view note, std::string_view text);
  static std::string withoutNoteWords(std::string_view text, std::string_view note);
  // `text` (a draft) without the runs of its words that `carried` (a note that went) holds in their
  // order, where they make at least half of the draft's words: what the draft still has to send.
  static std::string withoutWordsCarried(std::string_view text, std::string_view carried);
  // Records an earlier release wrote, read as this one keeps them: a transfer it kept waiting for
  // its paste again after the destination took it back ("takenBack") is set aside, and its note
  // comes back; the note of one it set aside came back then, as this one adds it. A transfer
  // written without the runs it carried gets them, worked out from the records as they were
  // written: from its chosen start, else after where the transfer of the direction that stood when
  // it was made ended, else from where the link began on that side, else from the conversation's
  // start, through `sourceThrough`. A note alone carried none.
  void takeInEarlierMarks();
  // What the direction's card says of the transfers set aside since the last one that stands or
  // waits: how many the destination took back, how many the user set aside, how many a late copy
  // of an older one overtook before they were pasted, and when the last of them was set aside.
  struct SetAsideSummary {
    std::size_t takenBack = 0;
    std::size_t byUser = 0;
    std::size_t overtaken = 0;
    std::optional<json::Date> last;
    bool empty() const { return takenBack + byUser + overtaken == 0; }
  };
  SetAsideSummary setAsideSummary(std::string_view pairID, Agent source) const;
  // The transfers of a pair direction set aside since the last one that stands or waits, oldest
  // first.
  std::vector<RelayTransfer> setAsideSinceLastTransfer(std::string_view pairID, Agent source) const;

  // --- Archiving ---
  void archivePair(std::string_view id, json::Date date);
  void archiveLink(std::string_view id, json::Date date);
  void restorePair(std::string_view id);
  void restoreLink(std::string_view id);

  // --- Transfer preview ---
  std::vector<RelayTransfer> pendingTransfers() const;
  std::vector<RelayInitialTransfer> pendingInitialTransfers() const;
  // The messages the next transfer from `source` along the pair would carry.
  MessageList preview(std::string_view pairID, Agent source, const Conversation& conversation,
                      const std::optional<std::string>& startMessageID) const;
  MessageList selectMessages(std::string_view pairID, Agent source, const Conversation& conversation,
                             const std::optional<std::string>& startMessageID) const;
  // The messages of the transfer after this direction's pending one (preview when none).
  MessageList previewNext(std::string_view pairID, Agent source, const Conversation& conversation,
                          const std::optional<std::string>& startMessageID) const;
  // The messages a transfer carried, as the source shows them now (less what came in along the
  // pair, as ever): what a retry checks the saved text against, whatever moved since. Fails with
  // transferNotFound, the preview's checks, and missingCheckpoint where the source no longer
  // holds them.
  MessageList carriedMessages(std::string_view transferID, const Conversation& conversation) const;
  // The messages of the transfer after an initial transfer.
  MessageList previewNextInitial(std::string_view id, const Conversation& conversation,
                                 const std::optional<std::string>& startMessageID) const;

 private:
  const RelayPair* findPair(std::string_view id) const;
  // The pair about to change, copied away from other copies of the records (the list's handles
  // with it): a look-up that changes nothing goes through findPair().
  RelayPair* editPair(std::string_view id);
  const RelayLink* findLinkContaining(std::string_view pairID) const;
  RelayLink* findLinkContaining(std::string_view pairID);
  void checkPreviewConversation(std::string_view pairID, Agent source, const Conversation& conversation) const;
  const RelayPair& checkedPair(std::string_view pairID, const Conversation& conversation, Agent agent) const;
  // The messages of `conversation` from `start` on, but those `skip` marks (by index), less what
  // came in along the pair.
  MessageList excludingIncomingQuotes(const Conversation& conversation, std::size_t start, std::string_view pairID,
                                      Agent source, const std::vector<bool>* skip = nullptr) const;
  // The indices of transfers of one direction of a pair, in the order they were made.
  std::vector<std::size_t> directionTransfers(std::string_view pairID, Agent source) const;
  // The runs of source messages the transfer at `index`, kept without them, carried when it was
  // made, worked out from the records (see takeInEarlierMarks()).
  std::vector<RelayMessageRun> earlierRuns(std::size_t index) const;
  // The source messages (index ranges [first, second) of the branch shown now) the transfer at
  // `index` carried; nothing when the source holds a message that bounds them no more.
  std::optional<std::vector<std::pair<std::size_t, std::size_t>>> carriedRanges(std::size_t index,
                                                                                const PositionIndex& positions) const;
  // Where the next transfer of a direction begins by itself, and which source messages have
  // arrived (by index): those the standing transfers carried, and those `alsoCarried` carried.
  struct SourceLedger {
    std::size_t start = 0;
    std::vector<bool> arrived;
  };
  SourceLedger sourceLedger(std::string_view pairID, Agent source, const PositionIndex& positions,
                            std::optional<std::size_t> alsoCarried = std::nullopt) const;
  // The messages the next transfer of a direction carries (the one after the pending transfer
  // when `afterPending`), with the runs they make.
  struct NextSelection {
    MessageList messages;
    std::vector<RelayMessageRun> runs;
  };
  NextSelection selectNext(std::string_view pairID, Agent source, const Conversation& conversation,
                           const std::optional<std::string>& startMessageID, bool afterPending) const;
  static std::size_t nextDraftStart(const Conversation& conversation, const std::optional<std::string>& through,
                                    const std::optional<std::string>& explicitStart);
  std::size_t editableInitialIndex(std::string_view id) const;
  RelayLink validatedLink(const RelayLink& link) const;
  RelayLink extensionRow(std::string_view pairID, bool requireActive) const;
  void checkExtension(const RelayLink& link, RelayLinkEnd end, const ConversationReference& conversation,
                      const std::optional<std::string>& allowedInitialID) const;
  RelayLink attachPairUnchecked(std::string_view pairID, std::string_view anchorPairID, RelayLinkEnd end,
                                const std::optional<std::string>& allowedInitialID);
  void updateAttachedInitialNote(const RelayInitialTransfer& initial, const std::string& instruction);
  bool hasPendingLinkInitial(std::string_view pairID) const;
  RelayPair bindInitialUnchecked(std::string_view id, const ConversationReference& destination);
  RelayTransfer* findTransfer(std::string_view id);
  // The sending side's checkpoint from the last transfer of the direction that stands.
  void restoreCheckpoint(std::string_view pairID, Agent source);
  // Writes a direction's draft text whether or not its link is active.
  void writeDraftInstruction(std::string_view pairID, Agent source, const std::string& instruction,
                             const std::optional<std::string>& startMessageID);
  // A waiting transfer stands: the notes and drafts it used up move on, as do the receiving side's
  // incoming start (from `linkBegan`).
  void receive(std::size_t index, const RelayPair& pair, const std::optional<std::string>& receiptID,
               const std::optional<std::string>& linkBegan);
  // A transfer set aside stands again: its note leaves the draft where the draft holds it as it
  // came back.
  void standAgain(std::size_t index, const RelayPair& pair, const std::optional<std::string>& receiptID,
                  const std::optional<std::string>& linkBegan);
  // A transfer that waited or stood is set aside; its note comes back by returnNotes().
  void setAsideAt(std::size_t index);
  // Writes what workOut() found: statuses and receipts, the notes that come back or leave, the
  // sending side's checkpoint.
  Settlement write(const Outcome& outcome, const RelayPair& pair, Agent source);
  // The notes of the direction's transfers set aside come back to the draft, each once.
  bool returnNotes(std::string_view pairID, Agent source);
  // What of a transfer's note is its own to bring back once it is set aside: its note without the
  // notes of the transfers set aside before it that it carried again and that stand again.
  std::string ownNote(const RelayTransfer& transfer);
  // The receiving side's incoming start, where it has neither one nor a checkpoint, and neither a
  // start of the link nor a transfer of the pair came from it.
  void setIncomingStart(std::string_view pairID, Agent side, const std::string& id);
  const RelayLink* findLink(std::string_view id) const;
  RelayLink* findLink(std::string_view id);
  // Shared by the checks of the operations on links and transfers.
  [[noreturn]] static void fail(RelayError::Case errorCase) { throw RelayError(errorCase); }
  static bool contains(const std::vector<std::string>& ids, std::string_view id) {
    return std::find(ids.begin(), ids.end(), id) != ids.end();
  }

  RelayRecords records_;
  RelaySources sources_;
};

void to_json(json::Json& j, RelayDeliveryMode mode);
void from_json(const json::Json& j, RelayDeliveryMode& mode);
void to_json(json::Json& j, RelayTransfer::Status status);
void from_json(const json::Json& j, RelayTransfer::Status& status);
void to_json(json::Json& j, const RelayMessageRun& run);
void from_json(const json::Json& j, RelayMessageRun& run);
void to_json(json::Json& j, RelayTransfer::NoteBack back);
void from_json(const json::Json& j, RelayTransfer::NoteBack& back);
void to_json(json::Json& j, const RelayPair& pair);
void from_json(const json::Json& j, RelayPair& pair);
void to_json(json::Json& j, const RelayTransfer& transfer);
void from_json(const json::Json& j, RelayTransfer& transfer);
void to_json(json::Json& j, const RelayInitialTransfer& initial);
void from_json(const json::Json& j, RelayInitialTransfer& initial);
void to_json(json::Json& j, const RelayDraft& draft);
void from_json(const json::Json& j, RelayDraft& draft);
void to_json(json::Json& j, const RelayRecords& records);
void from_json(const json::Json& j, RelayRecords& records);

// The file "relay-state.json": compact JSON text. Reading refuses the whole text (throws
// json::DecodingError) when anything in it is damaged; only the seven top-level collections may
// be missing or null.
std::string encodeRelayState(const RelayState& state);
RelayState decodeRelayState(std::string_view text, RelaySources sources = RelaySources::system());
// The same for the relay file at `path`, read a piece at a time as it is decoded; read failures
// (and a file beyond `limit` bytes) are reported as files::readRegularFile() reports them, before
// any fault of the text.
RelayState readRelayStateFile(const std::string& path, std::size_t limit,
                              RelaySources sources = RelaySources::system());

}  // namespace kelvo

template <>
struct std::hash<kelvo::RelayError> {
  std::size_t operator()(const kelvo::RelayError& e) const noexcept { return static_cast<std::size_t>(e.errorCase()); }
};
