#pragma once
// The workspace model: the application's one central object. It loads conversations, keeps the
// relay records in memory as the only writer of "relay-state.json", and holds everything the
// workspace window shows. Main thread only; the views subscribe to changes() and recompute their
// snapshot from the getters.
//
// The operations are split by topic over several files beside this header:
//   KelvoModel.cpp            construction, the change notification, the identity tests, the
//                             older per-direction state (loading a file, paste mode, the range)
//   RelayModel.cpp            re-reading a conversation, restoring and saving the relay records,
//                             discovery and reference loading
//   RelayModelSelection.cpp   opening pairs and initial transfers, choosing endpoints
//   RelayModelDrafts.cpp      the note, the range and their drafts
//   RelayModelDerived.cpp     derived state (labels, the primary action, saved transfers)
//   RelayLinkManagement.cpp   the open links of a conversation and switching to one of them
//   RelayChainModel.cpp       links of several conversations
//   CapturedRelayCommand.cpp, CommandRelayIntent.cpp   the command flows
//
// Every flow that changes the relay records runs the RelayState operations on a copy and hands
// the copy to saveRelay(), which publishes it only once it is on disk. Asynchronous work keeps the
// generation token it started with and applies its result only while the token is unchanged.

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <type_traits>
#include <vector>

#include "Kelvo/Common/RelaySendError.h"
#include "Kelvo/Delivery/CodexRelaySender.h"
#include "KelvoCore/Relay/RelayFileEncoder.h"
#include "KelvoCore/Support/FileAccess.h"
#include "Kelvo/Monitor/CapturedConversationIdentity.h"
#include "KelvoCore/Commands/KelvoCommand.h"
#include "Kelvo/Workspace/KeptNotes.h"
#include "KelvoCore/Support/FolderWatch.h"
#include "Kelvo/Workspace/KelvoWorkspacePresentation.h"
#include "Kelvo/Workspace/RelayNewConversation.h"
#include "KelvoCore/Relay/RelayLink.h"
#include "KelvoCore/Relay/RelaySpeakerContext.h"
#include "KelvoCore/Relay/RelayState.h"
#include "KelvoCore/Transcripts/Conversation.h"
#include "KelvoCore/Transcripts/ConversationCatalog.h"
#include "KelvoCore/Transcripts/ConversationReference.h"
#include "KelvoCore/Transcripts/Handoff.h"
#include "KelvoCore/Transcripts/RecentConversationsStore.h"
#include "Platform/Pasteboard.h"
#include "Platform/Runtime.h"
#include "Platform/Task.h"

namespace kelvo {

class ClaudeDesktopRelaySender;
class RelayFileWriter;
class ReceiptWatch;
struct RelayFileWriteOutcome;

// The one armed automatic send of a captured command: it fires once, when the pair's source load
// completes, and only if nothing it recorded has changed.
struct CommandRelayIntent {
  std::string pairID;
  ConversationReference source;
  std::string generation;  // the relay-load generation of the load that opening the pair started
  std::string instruction;
  std::optional<std::string> startMessageID;
  bool operator==(const CommandRelayIntent&) const = default;
};

// What the window's open panel for a transcript file shows.
struct TranscriptFilePanel {
  std::string message;
  std::string startingFolder;
  bool canChooseFolders = false;
  bool allowsMultipleSelection = false;
  bool showsHiddenFiles = true;
};

// What the window's open panel for the working folder of a new Codex conversation shows: it
// chooses exactly one folder (no files).
struct CreationFolderPanel {
  std::string message;
  std::optional<std::string> startingFolder;
};

// The key of a conversation's reading: agent raw value, ":", session id, a line feed and the
// transcript path; compared as text.
std::string readingKey(const ConversationReference& reference);

// Conversations read for the receipt checks, each with the reference it was read from.
using ReferenceReadings = std::vector<std::pair<ConversationReference, Conversation>>;
// For each pending initial transfer, the read conversations that would take it as received.
std::map<std::string, std::vector<ConversationReference>> initialReceiptCandidates(const RelayState& state,
                                                                                   const ReferenceReadings& readings);
// Only the certain answers: one candidate, claimed by no other initial transfer.
std::map<std::string, ConversationReference> uniqueInitialRecipients(const RelayState& state,
                                                                     const ReferenceReadings& readings);
// Gives pairs' Claude Code references their desktop session id from the catalog; whether any did.
bool supplementClaudeDesktopReferences(RelayState& state, const std::vector<ConversationReference>& references);

// The time limits of the Codex tool's work for the model: deliveries and reads of Codex threads,
// and the creation of new Codex conversations.
struct CodexTimeLimits {
  CodexDeliveryTiming delivery{};
  CodexCreationTiming creation{};
};

class KelvoModel {
 public:
  // Reads a Codex thread's history through the Codex tool: (reference, preferLocalTranscript).
  using CodexHistoryReader = std::function<Conversation(const ConversationReference&, bool preferLocalTranscript)>;

  static constexpr std::string_view initialStatus = "Open a conversation file or paste a conversation.";
  static constexpr std::string_view relayFileName = "relay-state.json";
  static constexpr std::string_view recentFileName = "recent-conversations.json";
  // The notes not applied, a note received without a conversation and the reasons of failed
  // transfers, kept beside the relay records (KeptNotes.h).
  static constexpr std::string_view notesFileName = "workspace-notes.json";
  // A transfer taken back in Claude Code after it had arrived (withdrawn, rewound away): the status
  // line when the check finds it. It is set aside; the card says so (takenBackNotice()).
  static constexpr std::string_view takenBackStatusText =
      "A transfer was taken back in Claude Code, so it has not arrived. Its messages are offered again, and its "
      "note is back in the instructions.";
  // The same, for a transfer rewound away in a Codex thread.
  static constexpr std::string_view codexTakenBackStatusText =
      "A transfer was taken back in Codex, so it has not arrived. Its messages are offered again, and its note is "
      "back in the instructions.";

  // `statePath` is the older state file ("…/Kelvo/state.json"); without one it lies in the XDG data
  // folder of `environment`. Its folder also holds the recent conversations and the relay records.
  // Nothing is created on disk, and no timer or task is started.
  explicit KelvoModel(std::optional<std::string> statePath = std::nullopt,
                      EnvironmentVariables environment = processEnvironment(), CodexTimeLimits codexTimeLimits = {});
  ~KelvoModel();
  // "<XDG data folder>/Kelvo/state.json": $XDG_DATA_HOME when absolute, else ".local/share" in the
  // home folder; none when neither names a usable folder. The relay records lie beside it.
  static std::optional<std::string> defaultStatePath(const EnvironmentVariables& environment);
  KelvoModel(const KelvoModel&) = delete;
  KelvoModel& operator=(const KelvoModel&) = delete;

  // ---- Change notification ----
  ChangeNotifier::Subscription subscribe(std::function<void()> callback) {
    return changes_.subscribe(std::move(callback));
  }
  const ChangeNotifier& changes() const { return changes_; }

  // ---- Published state ----
  Agent source() const { return source_; }
  Agent destination() const { return destination_; }
  const std::string& destinationConversation() const { return destinationConversation_; }
  const std::string& instruction() const { return instruction_; }
  const std::optional<Conversation>& conversation() const { return conversation_; }
  // The transcript file loaded by load() or loadRelayReference(); absent in paste mode.
  const std::optional<std::string>& fileURL() const { return fileURL_; }
  const std::string& status() const { return status_; }
  const std::optional<std::string>& error() const { return error_; }
  // Sentences that report a typed note (or a hand-off URL) that was not taken: refused during a
  // send, overtaken, or failing to find its conversation. They are kept apart from `error`, each
  // once, in the order they came, and the window shows them until the user dismisses them.
  const std::vector<std::string>& untakenNotes() const { return untakenNotes_; }
  // A file of Kelvo's own that could not be written (the relay records or the kept notes): what,
  // why and where, said at once in every phase. What it holds stays in memory and is written again
  // every `storageRetryInterval` until it is kept, which the notice then says (`failing` false)
  // until the user dismisses it or another write fails.
  struct StorageNotice {
    std::string text;
    bool failing = false;
    bool operator==(const StorageNotice&) const = default;
  };
  const std::optional<StorageNotice>& storageNotice() const { return storageNotice_; }
  void dismissStorageNotice();
  static constexpr std::chrono::seconds storageRetryInterval{2};
  // Where a received (or typed) note went when the card does not show it: the transfer after a
  // saved one, behind "Edit next draft". Until another card opens or the note is edited.
  const std::optional<std::string>& noteNotice() const { return noteNotice_; }
  static constexpr std::string_view savedForStartText =
      "The received instructions were saved for the transfer after the pending start. \"Edit next draft\" shows "
      "them.";
  static constexpr std::string_view typedSavedForStartText =
      "Your instructions were saved for the transfer after the pending start. \"Edit next draft\" shows them.";
  static constexpr std::string_view savedForNextText =
      "The received instructions were saved for the transfer after the pending one. \"Edit next draft\" shows "
      "them.";
  bool isLoading() const { return isLoading_; }
  const std::vector<ConversationReference>& catalog() const { return catalog_; }
  const std::map<std::string, std::string>& codexThreadTitles() const { return codexThreadTitles_; }
  // Rise whenever the catalog (or its thread titles), the relay records or the loaded conversation
  // change, so a view can tell at once that what it drew from is still the same.
  std::uint64_t catalogRevision() const { return catalogRevision_; }
  std::uint64_t recordsRevision() const { return recordsRevision_; }
  bool isDiscovering() const { return isDiscovering_; }
  const std::optional<std::string>& selectedPairID() const { return selectedPairID_; }
  const std::optional<std::string>& selectedInitialID() const { return selectedInitialID_; }
  const std::optional<RelayLinkAttachment>& newConversationAttachment() const { return newConversationAttachment_; }
  const std::optional<std::string>& selectedStartMessageID() const { return selectedStartMessageID_; }
  const RelayState& relayState() const { return relayState_; }
  bool isCheckingReceipts() const { return isCheckingReceipts_; }
  bool isSending() const { return isSending_; }
  bool isInspectingDesktop() const { return isInspectingDesktop_; }

  // What the flows keep between their steps and no view draws: the tests look at it here.
  struct Kept {
    std::string manualText;       // the pasted conversation's text
    std::int64_t startIndex = 0;  // the older per-direction range's first message
    std::vector<RecentConversation> recentConversations;
    // Inside a link, the source is chosen but the direction not yet.
    bool chainDestinationUnselected = false;
    std::map<std::string, std::string> chainLastDestinations;  // by conversation: the remembered direction
    // The latest reading of each pair conversation, by readingKey().
    std::map<std::string, Conversation> pairReadings;
    // Where each transfer not standing was last looked for in its destination, so that a check
    // looks only at what was written since.
    RelayState::ReceiptMemo receiptMemo;
    // What each direction was settled against last (by pair side key): a direction whose
    // destination reads as it did and whose transfers stand as they did is not settled again.
    std::map<std::string, std::size_t> settledDirections;
    std::optional<std::string> creationFolder;  // chosen for a new Codex conversation
    std::set<std::string> retryableTransferIDs;
    std::map<std::string, std::string> transferFailures;                   // by transfer id: what failed
    // A reply that failed (or could not be followed) after a transfer arrived, by the pair side key
    // of the agent that replies: said on that pair until dismissed or the next transfer goes there.
    std::map<std::string, CodexReplyReport> replyFailures;
    // By the same key: the transfer whose reply is known to have ended, said or not; its reply is
    // neither asked about nor said again.
    std::map<std::string, std::string> repliesEnded;
    std::map<std::string, ConversationReference> completedCodexCreations;  // by initial transfer id
    std::string commandEditGeneration;
    std::optional<CommandRelayIntent> commandRelayIntent;
    bool isRefreshingBusySource = false;
    // The unpaired source's transcript (its id, size and modification time) as it was when last
    // read by the tick's look: read again once it reads otherwise.
    std::optional<std::string> unpairedSourceStamp;
    std::optional<RelaySpeakerContext> replacementSpeakerContext;
    // A new conversation chosen from a pair's card took the note of that pair's direction: the
    // pair and the side whose draft it came from. A start that carries the note empties that
    // draft in the same save, so it does not go a second time along the pair.
    struct NoteFromDraft {
      std::string pairID;
      Agent agent = Agent::codex;
    };
    std::optional<NoteFromDraft> newConversationNoteFrom;
    std::string relayLoadGeneration;
    std::string loadGeneration;
  };
  const Kept& kept() const { return kept_; }

  // ---- Plain state read by the quit guard and the flows ----
  const std::optional<ConversationReference>& sourceReference() const { return sourceReference_; }
  const std::optional<std::string>& relayStorageError() const { return relayStorageError_; }
  bool hasUnsavedDraft() const { return hasUnsavedDraft_; }
  // Notes not applied (or a note received without a conversation, or a failed transfer's reason)
  // that could not be written to their file: a quit would lose them.
  bool hasUnkeptNotes() const { return notesUnkept_; }
  const std::string& statePath() const { return statePath_; }
  const EnvironmentVariables& environment() const { return environment_; }

  // ---- Identity ----
  // Same agent, same session id, and transcript paths equal once symbolic links are resolved and
  // the paths standardised. Titles, dates, folders and desktop session ids play no part.
  static bool sameConversation(const ConversationReference& a, const ConversationReference& b);
  // The same conversation whichever of its files each names: a Codex thread is one thread in all
  // of its revisions (the catalog lists one file for it), so the same id is the same thread; for
  // Claude, sameConversation().
  static bool sameThread(const ConversationReference& a, const ConversationReference& b);
  // A Codex thread taken back by its tool is listed as the revision the tool writes to now, while
  // the records keep the file its links were made with: the records' form of `reference` when they
  // hold that thread under an earlier revision, else `reference` itself. Looks at the disk only
  // when the records hold the thread's id under another file.
  ConversationReference asRecorded(const ConversationReference& reference) const;

  // ---- Values the window edits directly ----
  // The agent of a pasted or opened conversation; the destination becomes the other agent.
  void setSource(Agent agent);
  void setDestinationConversation(std::string text);
  // Sets or clears (nullopt) the failure the window shows; the notes not taken stay.
  void setError(std::optional<std::string> text) { publish(error_, std::move(text)); }
  // The failure panel's Dismiss: clears the failure the window shows, the model's own or a failed
  // reply said on the open pair.
  void dismissFailure();
  // The Dismiss beside a failed reply said on the open pair while the card says something else.
  void dismissReplyFailure();
  // The user dismisses the notes not taken that the window shows. A copy of the notes file that
  // still holds them (an older one put back, a file mended by hand) does not bring them back.
  void dismissUntakenNotes();
  // A read-only desktop inspection of the developer tools runs (set before it starts, cleared in its
  // completion); quitting waits for it.
  void setInspectingDesktop(bool inspecting) { publish(isInspectingDesktop_, inspecting); }
  // Adds text at the end of the status line (what happened to a captured command's text). While a
  // conversation loads, the text also follows the title that the finished load shows, so the user
  // still reads what happened to the command once the conversation is there.
  void appendStatus(const std::string& text) {
    if (isLoading_) statusAfterLoad_ += text;
    publish(status_, status_ + text);
  }

  // ---- Loading a file, paste mode and the older per-direction range ----
  void load(std::string path);
  // The open panel for a transcript of `agent` (the current source agent when none is given).
  TranscriptFilePanel chooseFilePanel(std::optional<Agent> agent = std::nullopt) const;
  void refresh();
  void useManualInput();
  void setManualText(std::string text);
  std::string preview() const;

  // ---- Re-reading a conversation (blocking; any thread) ----
  // A Codex thread is read where the tool writes it now: a thread rewound since the reference was
  // taken is read from its newest revision (ConversationCatalog::currentRevision).
  static Conversation readReference(const ConversationReference& reference, const CodexHistoryReader& codexHistory);
  // The same for a reference already followed to its current revision: reads the file named.
  static Conversation readCurrentReference(const ConversationReference& reference,
                                           const CodexHistoryReader& codexHistory);
  // A Codex transcript that ends inside a turn is asked about through the tool (whether its reply
  // still runs); an answer that it runs is asked again once it is this old, so a thread whose tool
  // was closed during a reply is free again within this time.
  static constexpr Duration replyRecheck = std::chrono::seconds(10);
  // The default history reader: the Codex tool found on the environment's PATH (or in the usual
  // folders below its home), else the "Couldn't find Codex CLI …" failure.
  static CodexHistoryReader defaultCodexHistory(EnvironmentVariables environment, CodexSessionTiming timing = {});
  // readReference() with this model's default history reader.
  CodexHistoryReader codexHistory() const { return defaultCodexHistory(environment_, codexDeliveryTiming_.session); }

  // ---- Relay records on disk ----
  // Reads the relay file when the workspace is shown and reopens the last open piece of work.
  void restoreRelay();
  // Blocks until every published record is on disk (or its save failed and says so in `error`
  // and hasUnsavedDraft); a delivery and quitting rely on it. True when the records were read
  // from disk again because someone else had changed the file. The kept notes are written too
  // (or hasUnkeptNotes says they could not be).
  bool finishPendingSaves();
  // Called by the notes file's writer right before it puts the file in place and right after,
  // before it looks at what it put there: a test lands another copy of the file exactly there.
  void setNotesWriteProbe(files::ReplacementProbe probe) { notesWriteProbe_ = std::move(probe); }
  // While the window is shown: a notes file that someone else changed is taken in within a tick
  // or two (every two seconds, when the folder's change notification says anything changed there;
  // a quiet tick looks at no file). Otherwise it is read at the next change of the notes or at the
  // quit, before anything is written.
  void watchNotesFile(bool watch);

  // ---- Discovery ----
  // Looks for the agents' conversations; asked while a look runs, it looks once more after it,
  // since the running look may have passed a file written meanwhile.
  void discoverConversations();

  // ---- Opening pairs and choosing endpoints ----
  std::optional<RelayPair> activePair() const;
  std::optional<ConversationReference> cardReference(Agent agent) const;
  void openInitial(const RelayInitialTransfer& initial);
  void newLink();
  void chooseEndpoint(const ConversationReference& reference);
  void useNewDestination(Agent agent);

  // ---- Notes, ranges and drafts ----
  void setInstruction(std::string text);
  void selectRange(std::optional<std::string> startMessageID);
  std::optional<std::string> nextRangeDescription() const;

  // ---- Derived state ----
  std::optional<RelayTransfer> pendingTransfer() const;
  std::optional<RelayInitialTransfer> activeInitial() const;
  // The same two records where the relay records hold them, read without a copy (a saved message
  // may be megabytes long); valid until the records change.
  const RelayTransfer* pendingTransferInPlace() const;
  const RelayInitialTransfer* activeInitialInPlace() const;
  bool editingSavedTransfer() const;
  std::string speakerLabel(Agent agent) const;
  std::string speakerTitle(Agent agent) const;
  std::string sourceSpeakerLabel() const;
  // The same as the window names it: "Codex", "Claude 2".
  std::string sourceSpeakerTitle() const { return titleForLabel(source_, sourceSpeakerLabel()); }
  std::optional<std::string> previousCopy() const;
  // The same text in place (null when there is none); valid until the records change.
  const std::string* previousCopyInPlace() const;
  std::optional<std::string> completedCodexCreationForCurrentCard() const;
  std::string pairLabel(const RelayPair& pair) const;
  // The display title of a conversation: its Codex thread title, else the title of the single
  // catalog entry of the same conversation, else its own title. Transcript paths are resolved
  // once per catalog refresh, not per call.
  std::string conversationTitle(const ConversationReference& reference) const;
  // A Codex-to-Claude transfer awaits receipt on a desktop where Claude can be driven: the window
  // offers to submit the text standing in Claude's editor (never where Claude goes by hand).
  bool hasClaudePendingDraft() const;
  bool canSubmitExistingClaudeDraft() const;

  // ---- The window's presentation (KelvoWorkspacePresentation.cpp) ----
  KelvoWorkspaceSnapshot workspaceSnapshot() const;
  // Acts on a direction chosen in the panel (a route id of the snapshot).
  void chooseWorkspaceRoute(const std::string& routeID);
  // Brings the link's pending transfer (or attached new-conversation start) onto the card.
  void showPendingWorkspaceTransfer();

  // ---- Links ----
  // The conversations of the active pair's link in link order; empty without an active pair or
  // when the records cannot order them.
  std::vector<ConversationReference> orderedRelayConversations() const;
  // Of the records' pairs at `indices`, keeps the first of each link (a pair in no link stands for
  // itself), in the given order: the indices kept.
  std::vector<std::size_t> representativePairIndices(const std::vector<std::size_t>& indices) const;
  // Makes a conversation of the active link the source: its remembered direction, else its only
  // neighbour, else its first pair with the destination left unselected.
  void selectChainSource(const ConversationReference& reference);
  std::string usedLinkDescription(const RelayPair& pair, const ConversationReference& reference) const;
  bool canArchiveLink(const RelayPair& pair) const;
  // Closes the pair (or its whole link) and saves; a new empty link starts when it was selected.
  void archiveLink(const RelayPair& pair);
  // Reopens the pair (or its whole link), saves, and opens it as a sidebar click does.
  void restoreLink(const RelayPair& pair);
  std::vector<RelayPair> activeLinks(const ConversationReference& reference) const;
  bool openExistingSourceLink(const std::string& pairID, const ConversationReference& expectedSource);
  void openSidebarLink(const RelayPair& pair);
  bool isSelectedLink(const RelayPair& pair) const;
  // Adds an existing conversation at one end of the active pair's row (the view passes the pair
  // it showed); failures go to error.
  void appendRelayConversation(const ConversationReference& reference, RelayLinkEnd end,
                               const std::string& expectedPairID);
  // Prepares the workspace to give the row a new conversation at that end: the end conversation
  // becomes the source and the attachment is remembered. False (reason in error) when refused.
  bool beginNewRelayConversation(RelayLinkEnd end, const std::string& expectedPairID);

  // ---- New destination conversations (RelayNewConversation.cpp) ----
  // Codex processes still running (or being checked) for new conversations; the quit guard
  // refuses to quit while it is not zero.
  int activeCodexProcesses() const { return newConversations_.activeCodexProcesses(); }
  // Stops them (SIGTERM to each tool's process group, SIGKILL two seconds later); a creation not
  // yet confirmed fails, and its transfer stays saved and pending. For the quit guard's alert.
  void stopCodexCreations() { newConversations_.stopCodexCreations(); }
  // "Start in …" for a source without a destination: records and saves the initial transfer
  // (marked submitted), then binds a conversation that already received it, or creates one (the
  // Claude sender, or the Codex tool in the working folder), and opens the new pair.
  void startNewRelay();
  // A start in a new Codex conversation runs (isSending is true for it too): stopping its tool
  // lets the application quit.
  bool isStartingCodexConversation() const { return startingCodexConversation_; }
  CreationFolderPanel creationFolderPanel() const;
  // The folder confirmed in that panel (a cancelled panel calls nothing).
  void chooseCreationFolder(std::optional<std::string> folder);
  // Opens a completed new Codex conversation in the Codex app after reading it again.
  void openCompletedCodexInDesktop(const std::string& initialID);

  // ---- Sending (RelaySending.cpp) ----
  // Send (and Retry) for the open pair: saves the transfer, delivers it through the destination
  // agent's sender and marks it submitted; failures end in error and status.
  void sendRelay();
  // The developer tools' content-free description of the linked Claude conversation's composer;
  // the caller raises isInspectingDesktop before and lowers it in `completion`.
  void diagnoseRelayComposer(std::function<void(std::string)> completion);

  // ---- Copying and the hand-off URL (RelayCopying.cpp) ----
  bool copy(platform::Pasteboard& pasteboard);
  void copyPendingTransfer(platform::Pasteboard& pasteboard);
  // The initial transfer of an unpaired source: the open one, else a new one, saved. The note goes
  // with a new one in the same step: the draft of the link it will join is emptied in the same
  // save, and the note of a conversation in no link is marked as carried into it in the notes
  // file before the records are written.
  RelayInitialTransfer prepareInitial();
  void open(const std::string& url);
  void apply(const HandoffRequest& request);

  // ---- Receipts (RelayReceipts.cpp) ----
  void startReceiptPolling();
  void stopReceiptPolling();
  void checkRelayReceipts();
  // The pending transfer on the card, copied for Claude Code by hand (or waiting for Codex, while
  // Kelvo is not sending it), that Kelvo has not found there: the user says it arrived (changed
  // before it was sent, or pasted into another conversation), or sets it aside (its messages
  // offered again, its note back in the draft). Neither copies nor sends anything.
  void pendingTransferArrived();
  void setPendingTransferAside();
  // Whether the card offers them now.
  bool canSettlePendingByHand() const;
  // Whether the pair's pending transfer, of either direction, may be set aside now: one waiting
  // for its paste by hand, or one whose send failed or was cut short. Setting aside such a one
  // leaves the pair's directions free again; a copy of it that shows up later still counts.
  bool canSetPendingAside() const;
  // Whether the saved transfer on the card was not sent (its send failed, or was cut short): then
  // Copy takes it again, to be pasted by hand.
  bool savedTransferNotSent() const;

  // ---- Captured commands (CapturedRelayCommand.cpp) ----
  // A "/kelvo" command the monitor captured in an editor of `source`; `identity` names its
  // conversation (none: paste mode). Failures go to `error` with the typed instructions.
  void receiveInterceptedCommand(const KelvoCommand& command, Agent source,
                                 const std::optional<CapturedConversationIdentity>& identity,
                                 bool sourceCommandRemoved);

  // ---- The armed automatic send and the busy source (CommandRelayIntent.cpp) ----

  // ---- Identified hand-offs and copied Codex links (IdentifiedHandoff.cpp) ----
  // The catalog's reference for a copied Codex thread id, once its transcript agrees. Blocks.
  static ConversationReference resolveCopiedCodex(
      const std::string& id, const std::vector<ConversationReference>& references,
      const CodexHistoryReader& codexHistory = defaultCodexHistory(processEnvironment()));

  // ---- The saved message waiting in Claude's editor (PendingClaudeDraft.cpp) ----
  void submitExistingClaudeDraft();

 private:
  // ---- Steps of the public operations, in their topic's file ----
  // The chosen folder, else the source's working folder when it exists.
  std::optional<std::string> creationWorkingFolder() const;
  // A new Codex conversation's first reply has finished: remembered for "Open in Codex", and
  // opened in the Codex app once if the user still looks at its pair.
  void receivedCodexCreationCompletion(const std::string& initialID, const ConversationReference& reference);
  std::string relayFilePath() const;
  std::string recentFilePath() const;
  // The older per-direction range: the key of its checkpoint, the range after that checkpoint, and
  // the direction's last destination text.
  std::optional<std::string> checkpointKey() const;
  void selectUnsentRange();
  void restoreDestinationConversation();
  // The open initial transfer (or the one the pending transfer delivers) whose next note is edited.
  std::optional<RelayInitialTransfer> pendingInitialDraft() const;
  bool noteIsForNextTransfer() const;
  // The primary action's title and whether it may be pressed, before the window's own rules for a
  // saved transfer and for Claude reached by hand.
  std::string primaryActionTitle() const;
  bool canSendRelay() const;
  // A Send into Codex that an earlier run began and never finished (Kelvo was closed or ended in
  // between): never sent again by itself; the card says so, and Retry looks before it sends.
  bool sendCutShort(const RelayTransfer& pending) const;
  // Why the pair's next transfer has no start in the loaded transcript (its history was
  // rewritten), while no start is chosen; nothing otherwise.
  std::optional<std::string> rangeFailure() const;
  // Why the card's source cannot be carried from, with the headline that says it: the loaded
  // conversation's branches cannot be told apart, or its transcript could not be read. Nothing
  // while it is busy (its agent is waited for) or carries as usual.
  struct SourceFailure {
    std::string title;
    std::string sentence;
  };
  std::optional<SourceFailure> sourceFailure() const;
  // Fails unless the row can still take a new conversation at the attachment's end from `source`
  // (the start `initialID` itself does not count as pending work).
  void validateNewConversationAttachment(const RelayLinkAttachment& attachment, const ConversationReference& source,
                                         const std::optional<std::string>& initialID) const;
  // Puts the note where it belongs for the conversation and opens it; throws what failed, with
  // the records and the selection as they were.
  void applyIdentifiedCommand(const std::string& note, const ConversationReference& reference, bool automaticSend);
  // The next transfer's messages, as the snapshot shows them. Worked out once per change of what
  // they depend on and shared with every caller meanwhile: a redraw copies none of a long transcript.
  MessageList selectedMessages() const;
  void loadRelayReference(const ConversationReference& reference);
  // Opens a pair from one side: the step behind a direction of the panel, a sidebar row and the
  // flows that end on a pair.
  void openPair(const RelayPair& pair, Agent source);
  // What chooseEndpoint() does with the card, by what is open.
  void chooseSource(const ConversationReference& reference);
  void bindInitialDestination(const ConversationReference& reference);
  void connectDestination(const ConversationReference& reference);
  // An arrow of the active link (chooseWorkspaceRoute()): remembers the direction and opens the
  // pair that joins the two conversations.
  void selectChainDirection(const ConversationReference& from, const ConversationReference& to);
  // apply() of a hand-off that names its conversation.
  void receiveIdentifiedHandoff(const HandoffRequest& request);
  // The link of the active pair, when it is in one.
  std::optional<RelayLink> activeChain() const;
  // The active link's open pairs that have the conversation as an end, in link order.
  std::vector<RelayPair> chainAdjacentPairs(const ConversationReference& reference) const;
  // The active link's open pair between two conversations.
  std::optional<RelayPair> chainPair(const ConversationReference& from, const ConversationReference& to) const;
  std::string chainSpeakerTitle(const ConversationReference& reference) const;
  bool selectedChainRoute(const ConversationReference& from, const ConversationReference& to) const;
  bool otherChainTransferPending() const;
  // Whether preview() would carry anything, without rendering it (a long transcript renders to
  // many megabytes).
  bool hasPreviewContent() const;
  MessageList nextTransferMessages(const Conversation& conversation) const;
  bool sourceIsBusy() const;
  std::optional<std::string> nextPreviewError() const;
  void connectNewChainDestination(const ConversationReference& destination, const RelayLinkAttachment& attachment,
                                  const ConversationReference& source);
  // A conversation of the catalog that already received the initial transfer; none when nothing
  // did; fails (not retryable) when the answer is not certain. Blocking: reads transcripts.
  static std::optional<ConversationReference> recoverInitialRecipient(const RelayState& state,
                                                                      const RelayInitialTransfer& initial,
                                                                      const EnvironmentVariables& environment);
  // Re-reads the source; fails (and shows the fresh reading) when it differs from the loaded one.
  Conversation checkedSource(const ConversationReference& reference);
  // Fails unless the saved transfer can be rebuilt unchanged from `conversation`.
  void validateSavedRetry(const RelayTransfer& transfer, const RelayPair& pair, const Conversation& conversation) const;
  void setRelayRetryable(const std::string& transferID, bool retryable);
  // The note a transfer was just prepared from now lives in that saved transfer: on `copy` (the
  // records being saved with it) the draft it came from is emptied (a link's note keeps its
  // revision; the pair's own draft keeps `keptStart`), and the window's instructions, when they
  // show that direction, become the next transfer's (empty) note. A failed delivery or "Edit next
  // draft" then cannot offer the delivered note again as the next transfer's.
  static void handOverDraft(RelayState& copy, const RelayPair& pair, Agent sending, const std::string& transferID,
                            const std::optional<std::string>& keptStart);
  void showHandedOverDraft(const RelayPair& pair, Agent sending);
  // For a pair of a link: from the other side, the next transfer goes back to this one.
  void rememberChainDirection(const RelayPair& pair, Agent source);
  // Whether the transfer goes to Claude by hand: the destination is Claude and this desktop cannot
  // drive other applications. Send and Start then copy the message (saved as "copied", so the
  // receipt check confirms it once the user has pasted it into Claude Code) instead of an attempt
  // that cannot succeed.
  bool sendsToClaudeByHand() const;
  // Whether this desktop cannot drive Claude at all (no application can drive another here).
  bool claudeCannotBeDriven() const;
  // Whether Send's copy for Claude may act now: Send's own guard (nothing while loading, sending or
  // another transfer of the link or of the other direction waits), except that the saved transfer
  // of this direction is copied again rather than retried, and pasted text is copied as it stands.
  bool canCopyForClaude() const;
  // Send's and Start's action then: the saved transfer again, or a new one, onto the clipboard.
  void copyForClaude();
  bool copyRelay(platform::Pasteboard& pasteboard);
  bool copyInitial(platform::Pasteboard& pasteboard);
  bool copyOnce(platform::Pasteboard& pasteboard);
  // Puts text of Kelvo's own on the clipboard, remembering that it did.
  bool writeOwnCopy(platform::Pasteboard& pasteboard, std::string text);
  // After a copy that failed: the clipboard loses what Kelvo put there earlier (a transfer pasted
  // from there would arrive twice), and keeps anything else.
  void withdrawOwnCopy(platform::Pasteboard& pasteboard);
  void receiveCodeCommand(const KelvoCommand& command, Agent source, const std::string& desktopSessionID,
                          bool automaticSend);
  // The link step of a command: true when the link took the note as the conversation's source note.
  bool prepareChainCommandContext(const std::string& note, const ConversationReference& reference);
  void prepareCommandRelayIntent(const RelayPair& pair, const ConversationReference& reference);
  void finishCommandRelayIntent();
  void refreshUnpairedBusySource();

  // Assigns a published member and raises the change notification when the value changed.
  template <class T, class U>
  void publish(T& member, U&& value) {
    if constexpr (std::equality_comparable<T>) {
      if (member == value) return;
    }
    // What is worked out from these once per change is worked out again.
    const void* address = &member;
    if (address == &conversation_) ++conversationRevision_;
    if (address == &catalog_ || address == &codexThreadTitles_) ++catalogRevision_;
    member = std::forward<U>(value);
    changes_.notify();
  }
  void changed() { changes_.notify(); }
  // After the records were replaced or changed in place.
  void recordsChanged() {
    ++recordsRevision_;
    changed();
  }
  // "Codex"/"Claude" followed by what the label adds after the agent word.
  static std::string titleForLabel(Agent agent, const std::string& labelText);
  // The transcript path with its symbolic links resolved, remembered until the catalog changes.
  const std::string& resolvedTranscriptPath(const std::string& path) const;
  void indexCatalogTitles() const;
  void presentCompletedCodexAutomatically(const std::string& initialID);
  // Opens it as openCompletedCodexInDesktop() does; a failure is said only when the user `asked`.
  void openCompletedCodex(const std::string& initialID, bool asked);
  Task<void> createDestination(RelayInitialTransfer initial, std::optional<std::string> folder, LifeToken token);

  // Loading
  // `opensLink`: a hand-off's file, which opens the link of its Codex thread when one holds it.
  void loadPath(std::string path, bool opensLink);
  Task<void> loadFile(std::string path, Agent source, bool opensLink, std::string generation, LifeToken token);
  // Reads a transcript file as the agent whose file it is (the conversation's `source`); a file
  // that names no conversation of either agent is read as `shown`.
  static Conversation readFile(std::string path, Agent shown, CodexHistoryReader codexHistory);
  Task<void> loadReference(ConversationReference reference, std::string generation, LifeToken token);
  Task<void> discover(LifeToken token);
  enum class RelayFileRead { missing, loaded, failed };
  RelayFileRead readRelayFile();
  // Writes the records and only then publishes them; throws what failed, the storage error
  // (RelaySendError) after a failed restore. Edits saved in the background before it are on disk
  // first.
  void saveRelay(const RelayState& state);
  // Reads the relay file again when someone else changed it since this process last read or wrote
  // it; throws when that changed the records (or the file became unreadable).
  void checkRelayFileUnchanged();
  // The keystroke save: applies `change` to the published records and writes them in the
  // background (synchronously while the file was not read yet); throws when the change is refused.
  void saveRelayChange(const std::function<void(RelayState&)>& change);
  bool applyRelayWriteOutcome(const RelayFileWriteOutcome& outcome);
  void saveCurrentDraft();
  void clearSelection();
  void renewLoadGenerations();
  std::optional<std::size_t> messageIndex(const std::optional<std::string>& id) const;

  ChangeNotifier changes_;
  EnvironmentVariables environment_;
  CodexDeliveryTiming codexDeliveryTiming_;  // also for this model's reads of Codex threads
  std::unique_ptr<ClaudeDesktopRelaySender> claudeSender_;

  // Published, in declared order.
  Agent source_ = Agent::codex;
  Agent destination_ = Agent::claude;
  std::string destinationConversation_;
  std::string instruction_;
  std::optional<Conversation> conversation_;
  std::optional<std::string> fileURL_;
  std::string status_{initialStatus};
  std::optional<std::string> error_;
  bool isLoading_ = false;
  std::string statusAfterLoad_;                       // appended to the title when the running load finishes
  std::vector<std::string> untakenNotes_;
  std::optional<std::string> noteNotice_;
  // The note (instruction_) arrived with no conversation to go with (paste mode from a command or
  // a hand-off URL), or was typed while none was shown: the conversation picked next takes it.
  bool noteWithoutConversation_ = false;
  // The clipboard's change count right after Kelvo last wrote to it.
  std::optional<std::int64_t> ownCopyChange_;
  bool waitingNoteTyped_ = false;  // that note is the user's own, typed, not received
  // The conversation a kept note was shown with when Kelvo last quit: opened again with it when the
  // workspace is first shown.
  std::optional<std::string> noteConversationToReopen_;
  std::optional<std::string> noteStartToReopen_;
  // The start that took the waiting note, as the notes file says (KeptNotes.h): once the relay
  // records are read, a note they hold in that start is not shown again.
  std::optional<std::string> noteCarriedInto_;
  // How far the relay records went when the file kept that note (before the records are read
  // again in this run, the file's word is all there is).
  std::optional<RelayRecordsMark> noteRecordsThen_;
  // Since when the relay records have been seen holding no transfer and no start while a note
  // waited (the mark it is kept with tells it, so that older records put back are not taken for
  // ones made since); none while they hold some.
  mutable std::optional<json::Date> recordsEmptySince_;
  std::vector<ConversationReference> catalog_;
  std::map<std::string, std::string> codexThreadTitles_;
  bool isDiscovering_ = false;
  bool discoverAgain_ = false;
  std::optional<std::string> selectedPairID_;
  std::optional<std::string> selectedInitialID_;
  std::optional<RelayLinkAttachment> newConversationAttachment_;
  std::optional<std::string> selectedStartMessageID_;
  RelayState relayState_;
  Kept kept_;
  // Writes the relay file; note and range edits off the main thread.
  std::unique_ptr<RelayFileWriter> relayWriter_;
  bool isCheckingReceipts_ = false;
  bool isSending_ = false;
  bool isInspectingDesktop_ = false;

  // Plain state.
  std::map<std::string, std::string> codexPresentationGenerations_;
  std::set<std::string> handledCodexPresentations_;
  Timer receiptPollingTimer_;
  // What a receipt check saw: the stamps of the files it read and what it worked on. A timer tick
  // that finds the same again skips the check, which would find nothing new.
  struct ReceiptInputs {
    std::string files;
    // The records by their revision: a copy of thousands of pairs at every tick would hold the
    // window; a revision raised without a change only costs one check more.
    std::uint64_t recordsRevision = 0;
    std::string generation;
    std::optional<std::string> selectedPairID;
    Agent source = Agent::codex;
    bool operator==(const ReceiptInputs&) const = default;
  };
  std::optional<ReceiptInputs> checkedReceiptInputs_;  // of the last check that ended normally
  std::optional<ReceiptInputs> tickReceiptInputs_;     // of the check the timer started
  bool isStampingReceipts_ = false;
  // What the ticks keep between them: the folders of the linked transcripts watched for changes,
  // and the stamps their files had when last looked at (RelayReceipts.cpp).
  std::shared_ptr<ReceiptWatch> receiptWatch_;
  void receiptTick();
  Task<void> receiptTickFlow(RelayPairs pairs, bool watchAppServer, LifeToken token);
  ReceiptInputs currentReceiptInputs(std::string files) const;
  std::optional<ConversationReference> sourceReference_;
  std::optional<std::string> relayStorageError_;
  bool hasUnsavedDraft_ = false;
  HandoffState state_;
  std::string statePath_;
  std::optional<RecentConversationsStore> recentStore_;
  bool startingCodexConversation_ = false;
  bool hasRestoredRelay_ = false;  // a restore read (or found no) relay file in this run
  // The kept notes: what their file holds (none after a failed write), what was last tried, why
  // the file cannot be written (it exists but cannot be read: it is never written over), and
  // whether what the window shows is not all on disk.
  std::optional<KeptNotes> notesOnDisk_;
  files::FileStamp notesStamp_;  // of the file as this model last read or wrote it
  std::optional<KeptNotes> notesTried_;
  std::optional<std::string> notesStorageError_;
  bool notesUnkept_ = false;
  // Why the last write of each file failed, while it fails; the notice made of them, and the tick
  // that tries them again.
  enum class StoredFile { relay, notes };
  std::optional<std::string> relayWriteFailure_;
  std::optional<std::string> notesWriteFailure_;
  // A save of the records that the disk refused: the sentence the window shows, and the system's
  // reason.
  class RelayWriteRefused : public RelaySendError {
   public:
    RelayWriteRefused(std::string sentence, std::string reason)
        : RelaySendError(std::move(sentence), false), reason_(std::move(reason)) {}
    const std::string& reason() const { return reason_; }

   private:
    std::string reason_;
  };
  // Transfers a receipt check found arrived while the records could not be saved: the card says
  // they arrived, and a later check records them once the disk takes the file.
  std::set<std::string> arrivalsUnrecorded_;
  // Written again since the notice last said something failed: said together once nothing fails.
  bool relayKeptAgain_ = false;
  bool notesKeptAgain_ = false;
  std::optional<StorageNotice> storageNotice_;
  Timer storageRetryTimer_;
  // `why`: the write failed; none: the file holds what the window shows (said when it failed
  // before, unless `quietly`).
  void storageOutcome(StoredFile file, std::optional<std::string> why, bool quietly = false);
  void retryFailedWrites();
  ChangeNotifier::Subscription notesKeeper_;
  // Typing in the instructions of a conversation in no link changes only its note: written a
  // moment after the last change (and at once at a quit), not at every keystroke.
  Timer notesWriteTimer_;
  files::ReplacementProbe notesWriteProbe_;
  Timer notesWatchTimer_;
  std::unique_ptr<files::FolderWatch> notesFolderWatch_;
  // The folder the notes file leads to when it is a link; looked up when the data folder changed.
  std::optional<std::string> notesTargetFolder_;
  std::optional<std::string> linkedNotesFolder() const;
  void notesWatchTick();
  // What this run let go, which a copy of the notes file written before (an older one put back, a
  // file mended after it could not be read) may still hold: the notes not applied that the user
  // dismissed, and every text the waiting note (or the note of a conversation in no link) had in
  // the file in this run; one of those the window no longer shows went out, was set aside or was
  // edited away. Kept for the run: the file cannot say it while it is broken, and once it is
  // written again it holds none of it.
  std::set<std::string> dismissedNotes_;
  std::set<std::string> noteTextsKept_;

  // Titles: the catalog's entries in the order of their conversation keys, rebuilt when the
  // catalog changes. Two paths are resolved (once each) only when they differ as text.
  std::uint64_t catalogRevision_ = 0;
  std::uint64_t recordsRevision_ = 0;
  std::uint64_t conversationRevision_ = 0;
  // The messages of the next transfer and the next range's failure, with what they were worked
  // out from.
  struct SelectionInputs {
    std::uint64_t conversationRevision = 0;
    std::uint64_t recordsRevision = 0;
    bool chainDestinationUnselected = false;
    std::optional<std::string> selectedPairID;
    std::optional<std::string> selectedInitialID;
    Agent source = Agent::codex;
    std::optional<std::string> selectedStartMessageID;
    std::int64_t startIndex = 0;
    std::string manualText;  // only without a conversation
    bool operator==(const SelectionInputs&) const = default;
  };
  struct Selection {
    SelectionInputs inputs;
    MessageList messages;
    std::optional<std::string> nextError;
    // The pair's next transfer cannot start where its records say (the message is no longer in
    // the transcript): why, until the user chooses a start.
    std::optional<std::string> rangeFailure;
    // The loaded source cannot be carried from at all (its branches cannot be told apart): why.
    // A busy source is not among these: it waits for its agent.
    std::optional<std::string> sourceFailure;
  };
  mutable std::optional<Selection> selection_;
  // The last failed read of a source conversation: its readingKey(), what failed, and whether it
  // failed because no Codex app-server was there to read it through (the receipt ticks then watch
  // for one, and read it again once one answers).
  struct SourceReadFailure {
    std::string key;
    std::string text;
    bool awaitsAppServer = false;
  };
  std::optional<SourceReadFailure> sourceReadFailure_;
  // The source's last read failed for want of an app-server, and is still the card's source.
  bool sourceAwaitsAppServer() const;
  // A read of the source that succeeded after its failure: the card no longer says it.
  void forgetSourceReadFailure(const ConversationReference& reference);
  // The last receipt check could not read a Codex thread of the pairs for want of an app-server,
  // or could not ask one whether a reply runs: the ticks watch for an app-server to answer.
  bool codexAwaitsAppServer_ = false;
  const Selection& selection() const;
  SelectionInputs selectionInputs() const;
  Selection workOutSelection() const;
  mutable std::uint64_t titleIndexRevision_ = ~std::uint64_t{0};
  mutable std::vector<const ConversationReference*> titleIndex_;
  mutable std::map<std::string, std::string> resolvedPaths_;

  // Sending and receipts
  // What a press of Send decided on, from what the window showed.
  struct SendDecision {
    RelayPair pair;
    Agent sending = Agent::codex;
    std::optional<RelayTransfer> pending;  // the saved transfer to retry, or none
    std::optional<Conversation> shown;     // the loaded source conversation
    std::string instruction;
    std::optional<std::string> startMessageID;
  };
  // Fails (and shows the fresh reading) unless `reading` is what was decided on and what the
  // window shows now; titles play no part.
  void acceptSourceReading(const Conversation& reading, const std::optional<Conversation>& decided);
  Task<void> sendFlow(SendDecision decided, LifeToken token);
  // Whether the records hold the transfer as received.
  bool transferReceived(const std::string& transferID) const;
  // Drops the failures (and the error showing one) of transfers confirmed received.
  void forgetFailuresOfReceived();
  // The pending initial transfer of the source that was already handed over to a destination.
  std::optional<RelayInitialTransfer> handedOverInitial() const;
  // A start may take up `initial` (again): one handed over may only when retry was allowed.
  bool initialMayStart(const RelayInitialTransfer& initial) const;
  Task<void> deliver(RelayPair pair, Agent sending, RelayTransfer transfer, LifeToken token);
  // A report on the reply to `transferID` into `agent` along the pair (a main-thread step). Said
  // only while that transfer is the last one that went into that side; one that comes while a
  // send runs waits until the send is over.
  void keepReplyFailure(const std::string& pairID, Agent agent, const std::string& transferID,
                        const CodexReplyReport& report);
  // The reports that came while a send ran, once none runs.
  void sayWaitingReplyFailures();
  // The reply to the transfer ended well: where it is the last transfer into that side, the
  // failure said of an earlier reply there leaves.
  void replyEndedWell(const std::string& pairID, Agent agent, const std::string& transferID);
  // Says them once the running send is over (looked at every half second until then).
  void lookAgainAfterTheSend();
  // The last transfer along the pair into `agent` that went there (delivered, or found there).
  std::optional<std::string> lastTransferInto(const std::string& pairID, Agent agent) const;
  // When no watcher of this run follows the reply to the last transfer received into the pair's
  // Codex thread, and that reply is not known to have ended, asks the thread's history once, in
  // the background, how the turn that took it ended; a failure is said as a watcher says it.
  void askAboutCodexReply(const RelayPair& pair);
  Task<void> codexReplyQuestion(std::string pairID, RelayTransfer transfer, std::string threadID,
                                std::string executable, LifeToken token);
  void forgetReplyFailure(const std::string& pairID, Agent agent);
  // The failed reply said on the open pair, with the agent that replied (also while a send runs).
  std::optional<std::pair<Agent, CodexReplyReport>> activeReplyFailure() const;
  // Whether the latest reading of the open pair's destination shows a reply running.
  bool destinationIsBusy() const;
  Task<std::string> deliverToClaude(RelayTransfer transfer, ConversationReference destination);
  Task<void> diagnoseComposer(ConversationReference reference, std::function<void(std::string)> completion,
                              LifeToken token);
  // A check of every pair (`whole`: every file looked at first, else what the ticks found changed).
  void startReceiptCheck(bool whole);
  Task<void> receiptCheck(std::string generation, RelayPairs pairs, bool whole, LifeToken token);
  void applyReceiptCheck(const std::string& generation, const std::map<std::string, Conversation>& readings,
                         std::vector<ConversationReference> desktopCatalog,
                         std::map<std::string, ConversationReference> recipients);
  // Settles every direction that has transfers against the readings of its destination (what has
  // arrived, worked out anew), with the status line of a transfer taken back.
  struct SettledDirections {
    bool changed = false;
    bool received = false;
    bool setAside = false;
    bool draftChanged = false;
  };
  SettledDirections settleDirections(RelayState& working, const std::map<std::string, Conversation>& readings);
  // The open direction's draft as the records hold it after a settling.
  void showSettledDraft();
  // The card's sentence on the transfers of a pair direction set aside since its last transfer.
  std::optional<std::string> takenBackNotice(const RelayPair& pair, Agent source) const;
  // The card's sentence on a transfer copied by hand that is not found in its destination.
  std::optional<std::string> notFoundNotice() const;
  // The card's sentence on a Claude Code terminal left open on an earlier point of the pair's
  // Claude Code conversation that does not show the last transfer into it, which stands.
  std::optional<std::string> earlierTerminalNotice(const RelayPair& pair) const;
  void showDirectionDraft();

  // Command flows
  static std::string appendingNote(const std::string& existing, const std::string& note);
  void applyIdentifiedCommandSteps(const std::string& note, const ConversationReference& reference, bool automaticSend);
  // `failure`, then, when a note came with what failed, `joint` (a line feed or a space),
  // "Received instructions: " (or, for a note the user typed, "Your instructions: ") and the note:
  // no sentence ends on a colon with nothing after it.
  static std::string withReceivedInstructions(const std::string& failure, std::string_view joint,
                                              const std::string& note, bool typed = false);
  // Reports `failure`, which refused the typed or received `note`. The note, with why it was not
  // taken, is kept among the notes not taken (listed there once, not in the failure line too),
  // where it stays until the user dismisses it. The failure line tells `failure`, unless it
  // already tells something of its own that this would hide (refusalIsAside): then `failure`
  // stands among the notes in its place.
  void reportUntakenNote(const std::string& failure, std::string_view joint, const std::string& note);
  // Whether a refusal of something that does not concern the card (a command, a hand-off, a URL)
  // goes beside it instead of into the failure line: while a send runs, whose outcome the line
  // tells, and while the card shows a saved transfer, whose own reason it tells.
  bool refusalIsAside() const;
  // Keeps `sentence` among the notes not taken (once).
  void keepUntakenNote(const std::string& sentence);
  // A note waits for the conversation picked next: it came with no conversation (a hand-off URL
  // without a file, a command in paste mode), was typed while none was shown, or came back from
  // the last run, and still none is shown (neither a conversation nor pasted text).
  bool receivedNoteWaits() const;
  // That note, taken by the conversation picked now (empty when none waits).
  std::string takeReceivedNote();
  // Why a note is set aside: another conversation is opened, newer instructions arrive, a new
  // link is begun, or the notes file changed under Kelvo held it while another note was shown,
  // while a transfer was sent, or while the window showed another conversation with no note.
  enum class NoteLeaving {
    openedFirst,
    newerNote,
    newLink,
    readFromFile,
    readFromFileDuringTransfer,
    readFromFileElsewhere
  };
  // A step that shows something else puts a waiting note among the notes not taken, with why,
  // instead of dropping it.
  void setAsideReceivedNote(NoteLeaving reason);
  // The sentence that keeps a note set aside: why, and the note, labelled as received or typed.
  static std::string setAsideSentence(NoteLeaving reason, bool typed, const std::string& note);
  static constexpr std::string_view openedFirstText =
      "The received instructions were not applied: another conversation was opened first.";
  static constexpr std::string_view newerNoteText =
      "The received instructions were not applied: newer instructions were received first.";
  static constexpr std::string_view typedOpenedFirstText =
      "The instructions were not applied: another conversation was opened first.";
  static constexpr std::string_view typedNewerNoteText =
      "The instructions were not applied: newer instructions were received first.";
  static constexpr std::string_view newLinkText = "The received instructions were not applied: a new link was begun.";
  static constexpr std::string_view typedNewLinkText = "The instructions were not applied: a new link was begun.";
  static constexpr std::string_view readFromFileText =
      "The received instructions were not applied: they were found in the changed notes file while other "
      "instructions were shown.";
  static constexpr std::string_view typedReadFromFileText =
      "The instructions were not applied: they were found in the changed notes file while other instructions "
      "were shown.";
  static constexpr std::string_view readFromFileDuringTransferText =
      "The received instructions were not applied: they were found in the changed notes file during a transfer.";
  static constexpr std::string_view typedReadFromFileDuringTransferText =
      "The instructions were not applied: they were found in the changed notes file during a transfer.";
  static constexpr std::string_view readFromFileElsewhereText =
      "The received instructions were not applied: they were found in the changed notes file while another "
      "conversation was shown.";
  static constexpr std::string_view typedReadFromFileElsewhereText =
      "The instructions were not applied: they were found in the changed notes file while another conversation "
      "was shown.";
  // A conversation in no link (or pasted text) keeps no draft: its note lives only in the
  // instructions field. The note shown there now, when that is so (empty otherwise).
  std::string unlinkedNote() const;
  // Where the window's source conversation is: its transcript file (symbolic links resolved),
  // a mark for pasted text, or empty when none is shown.
  std::string shownConversationPlace() const;
  // Lives across one step that may leave an unlinked conversation (nested ones leave it to the
  // outermost). Unless the step left the note where it was (the same conversation still shown
  // with it) or carried it into that conversation's own draft or transfer, the note is kept among
  // the notes not taken. Words of it that happen to stand in another conversation's draft, or in
  // newer instructions, do not count.
  class UnlinkedNoteKeeper {
   public:
    UnlinkedNoteKeeper(KelvoModel& model, NoteLeaving reason);
    ~UnlinkedNoteKeeper();
    UnlinkedNoteKeeper(const UnlinkedNoteKeeper&) = delete;
    UnlinkedNoteKeeper& operator=(const UnlinkedNoteKeeper&) = delete;

   private:
    KelvoModel& model_;
    NoteLeaving reason_;
    std::string note_;
    std::string place_;
    bool received_ = false;
  };
  int noteLeavingDepth_ = 0;
  // The note of the unlinked conversation came with a hand-off or command (until the user edits it).
  bool unlinkedNoteReceived_ = false;

  // ---- The kept notes' file (KeptNotes.h) ----
  std::string notesFilePath() const;
  KeptNotes currentKeptNotes() const;
  void restoreKeptNotes();
  // Writes the notes file now with the note of the conversation in no link marked as carried
  // into the start `initialID`, which the records are about to hold.
  void markNoteCarried(const std::string& initialID);
  // After the relay records were read: a note the last run kept that went out (carried into a
  // start they hold, or carried by a transfer or start made after it was kept) is not shown again.
  void forgetNoteThatWentOut();
  // Whether the relay records are known (read, or found missing, in this run), so that what they
  // hold tells what went out.
  bool recordsKnown() const { return hasRestoredRelay_ && !relayStorageError_; }
  // Whether the relay records hold a transfer or start of that id that still waits (or the records
  // were not read yet).
  bool transferWaits(const std::string& transferID) const;
  // Writes the kept notes when they changed since they were last written (or tried). `retry` (a
  // quit, a save of the records) also tries a failed write again. A file someone else changed or
  // removed meanwhile is read first (its notes not applied join the window's), and one that cannot
  // be read is never written over: the window says so, and a quit asks.
  void keepNotesOnDisk(bool retry = false);
  void rereadChangedNotesFile();
  // Takes in what a notes file changed under Kelvo holds beside what this run keeps: never what
  // went out (the relay records tell) nor what this run dismissed or let go.
  void takeInKeptNotes(const KeptNotes& read);
  void takeInKeptNote(const ReceivedNote& note);
  // The records part of restoreRelay().
  void restoreRelayRecords();
  Task<void> identifyCodeCommand(std::string note, std::string desktopSessionID, bool automaticSend,
                                 std::string generation, std::string editGeneration, LifeToken token);
  Task<void> verifyHandoff(HandoffRequest request, std::string generation, LifeToken token);
  // A hand-off that arrives while a transfer is sent is not taken: it is kept among the notes not
  // taken, with its note, until dismissed.
  void refuseHandoffDuringTransfer(const HandoffRequest& request);
  // `whenChanged`: only when its transcript changed since the last look (an idle source).
  Task<void> refreshBusySource(ConversationReference reference, std::string generation, bool whenChanged,
                               LifeToken token);
  // What one submission of a saved Claude draft remembers of the workspace.
  struct DraftSubmission {
    RelayPair pair;
    RelayTransfer transfer;
    RelayState records;
    std::string loadGeneration;
    std::string editGeneration;
    Agent source = Agent::codex;
    std::string instruction;
    std::optional<std::string> startMessageID;
  };
  bool draftSubmissionArrived(const DraftSubmission& submission) const;
  Task<void> submitDraft(DraftSubmission submission, LifeToken token);

  // Work the model spawns starts on a later turn, so each coroutine checks its token before it
  // first touches the model, not only after its first wait.
  Lifetime lifetime_;
  // The last two go first: Codex tools still running for new conversations are killed, and the
  // reply watchers end, before anything they report to.
  RelayNewConversation newConversations_{environment_};
  CodexReplyWatchers codexWatchers_;
  // Transfers delivered into Codex in this run: a watcher follows their reply, or none could.
  std::set<std::string> codexRepliesFollowed_;
  // Transfers whose reply is being asked about now.
  std::set<std::string> codexReplyQuestions_;
  // Pairs whose last question about a reply found no app-server to ask: asked again once one answers.
  std::set<std::string> replyQuestionsAwaitingAppServer_;
  // Reports on replies that came while a send ran.
  struct WaitingReplyReport {
    std::string pairID;
    Agent agent = Agent::codex;
    std::string transferID;
    CodexReplyReport report;
  };
  std::vector<WaitingReplyReport> waitingReplyReports_;
};

}  // namespace kelvo
