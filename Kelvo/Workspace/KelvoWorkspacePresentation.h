#pragma once
// What the workspace window shows, as plain values computed from the model: the card's state and
// headline, the snapshot the transfer panel draws from, and the record of callbacks through which
// the panel acts. Nothing here keeps state or knows about widgets; KelvoModel::workspaceSnapshot()
// builds a fresh snapshot each time it is asked.

#include <functional>
#include <initializer_list>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "KelvoCore/Relay/RelayLink.h"
#include "KelvoCore/Transcripts/Conversation.h"
#include "KelvoCore/Transcripts/ConversationCatalog.h"

namespace kelvo {

// The card's condition in ten flags.
struct KelvoWorkspaceState {
  bool hasSource = false;
  bool loading = false;
  bool sending = false;
  bool busy = false;
  bool hasPending = false;
  bool canRetry = false;
  bool hasFailure = false;
  bool needsDestination = false;
  bool otherPending = false;
  bool hasContent = false;

  // How the panel lays itself out; the first matching rule of phase() decides.
  enum class Phase {
    noSource,
    loading,
    ready,
    upToDate,
    waitingForSource,
    sending,
    checking,
    notSent,
    unconfirmed,
    chooseDestination,
    otherPending,
    failed,
  };
  Phase phase() const;

  bool operator==(const KelvoWorkspaceState&) const = default;
};

struct KelvoWorkspaceSnapshot {
  // One conversation card.
  struct Endpoint {
    std::string id;  // the agent word, or the conversation key inside a link
    Agent agent = Agent::codex;
    std::string name;   // speaker title
    std::string title;  // the conversation's title
    std::string role;   // "From", "To" or empty
    bool isNew = false;
    bool canStartNew = false;
    bool operator==(const Endpoint&) const = default;
  };
  // One direction between two cards.
  struct Route {
    std::string id;  // pair id ":" agent word of the starting side
    std::string fromID;
    std::string toID;
    std::string title;
    bool selected = false;
    bool operator==(const Route&) const = default;
  };

  KelvoWorkspaceState state;
  std::vector<Endpoint> endpoints;
  std::vector<Route> routes;
  std::string destination;
  std::string primaryTitle;
  bool canSend = false;
  bool canCopy = false;
  // The primary action copies the message for pasting by hand (Claude on a desktop where it cannot
  // be driven); it also stands beside a saved transfer.
  bool copiesByHand = false;
  bool canEditNext = false;
  bool canSubmitDraft = false;
  bool hasRange = false;
  bool hasPending = false;
  bool waitingForPaste = false;
  bool checkingDelivery = false;
  std::string pendingMessage;
  // Worked out once per change of what they depend on: every snapshot taken meanwhile holds the
  // same list, so copying or comparing snapshots costs nothing per message.
  MessageList messages;
  std::string sourceLabel;
  // Whose reply the card waits for while a conversation of the pair is busy: the source's, else
  // the destination's (a reply to the transfer that arrived there).
  std::string busyLabel;
  // While it waits for a reply that the agent's tool does not tell is still running: why, and how
  // to go on. Empty otherwise.
  std::string waitingReason;
  std::optional<std::string> error;
  // The headline of a failure that is not an action's: a failed reply, a start that is gone.
  std::string failureTitle;
  std::optional<std::string> nextError;
  // Whether `error` is the model's own failure, which its Dismiss clears (a start that is gone
  // goes only when another start is chosen).
  bool errorDismissable = false;
  // A failed reply said on the pair while `error` tells something else (a transfer not sent, a
  // source that cannot be read …), or while a send runs: shown beside it, with its headline, until
  // the user dismisses it.
  std::optional<std::string> replyFailure;
  std::string replyFailureTitle;
  // Sentences about typed notes (or hand-off URLs) that were not taken: shown beside whatever the
  // card shows, in every phase, until the user dismisses them.
  std::vector<std::string> untakenNotes;
  // A file of Kelvo's own that could not be written, what, why and where (`storageFailing`), or
  // that it is kept again: shown in every phase, the second with its own Dismiss.
  std::optional<std::string> storageNotice;
  bool storageFailing = false;
  // A note that arrived with no conversation (a hand-off URL without a file, a command in paste
  // mode), or was typed while none was shown, while no conversation is shown: the conversation
  // picked next takes it. `receivedNoteTyped`: it is the user's own, not received.
  std::optional<std::string> receivedNote;
  bool receivedNoteTyped = false;
  // Where a note went that the card does not show (the transfer after a saved one).
  std::optional<std::string> notice;
  // What the destination took back along this direction since its last transfer (set aside: not
  // arrived, its messages offered again, its note back in the instructions).
  std::optional<std::string> takenBack;
  // A Claude Code terminal still open on an earlier point of the pair's Claude Code conversation
  // does not show the last transfer into it, which stands: what to do. Gone once that terminal
  // leaves or goes on.
  std::optional<std::string> earlierTerminal;
  // The pending transfer copied by hand is not found in its destination: why, and the ways out
  // ("It arrived", "Set aside") the card offers while `canSettleByHand`.
  std::optional<std::string> notFound;
  bool canSettleByHand = false;
  // The pair's pending transfer may be set aside now ("Set aside"): one waiting for its paste by
  // hand, or one whose send failed, of either direction.
  bool canSetAside = false;
  // While this direction waits for the other's pending transfer: what became of that one and the
  // ways on. Empty otherwise.
  std::string otherPendingNote;
  std::optional<std::string> workingFolder;
  bool needsFolder = false;
  bool canExtend = false;
  bool canOpenCodex = false;
  // The link's pending transfer (or attached new-conversation start) can be brought onto the card.
  bool canShowPending = false;
  // Identity of the editing context: selection, source conversation and saved transfer. Compared
  // whole; never split (the conversation key holds a colon itself).
  std::string contextID;

  // The panel's one-line headline.
  std::string statusTitle() const;

  bool operator==(const KelvoWorkspaceSnapshot&) const = default;
};

// The callbacks through which the transfer panel acts. The workspace view fills them; each reads
// the model when it is called, not when the record was built. Main thread only.
struct KelvoWorkspaceActions {
  std::function<void(Agent)> choose;
  std::function<void(Agent)> newConversation;
  std::function<void(const std::string& routeID)> route;
  std::function<void()> send;
  std::function<void()> copy;
  std::function<void()> refresh;
  std::function<void()> range;
  std::function<void()> details;
  std::function<void()> checkDelivery;
  std::function<void()> arrived;
  std::function<void()> setAside;
  std::function<void()> editNext;
  std::function<void()> showPending;
  std::function<void()> chooseFolder;
  std::function<void(RelayLinkEnd)> extend;
  std::function<void()> openCodex;
  std::function<void()> dismissError;
  std::function<void()> dismissReplyFailure;
  std::function<void()> dismissNotes;
  std::function<void()> dismissStorageNotice;
};

// Which commands of the "Transfer" menu may be used now.
struct KelvoTransferCommandAvailability {
  bool send = false;
  bool copy = false;
  bool range = false;
  bool refresh = false;
  bool checkDelivery = false;
  bool operator==(const KelvoTransferCommandAvailability&) const = default;
};

// What the transfer panel publishes for the menu bar.
struct KelvoTransferCommandActions {
  std::string title;
  KelvoTransferCommandAvailability availability;
  KelvoWorkspaceActions actions;
};

// What the workspace view publishes for the menu bar.
struct KelvoWorkspaceCommandActions {
  std::function<void()> newLink;
  std::function<void()> importConversation;
  std::function<void()> askChatGPT;
  bool enabled = false;
};

// The availability the transfer panel publishes: nothing while the panel is disabled or the
// workspace is working; send and copy not while the draft of the next transfer is shown.
KelvoTransferCommandAvailability transferCommandAvailability(const KelvoWorkspaceSnapshot& snapshot, bool panelEnabled,
                                                             bool showsNextDraft);

// What the conversation chooser says when the catalog holds no conversation of `agent`: the
// folder it looked in, the variable that names it, and how to read another one (and, when the
// chooser offers it, how to open a saved transcript instead).
std::string noConversationsText(Agent agent, const EnvironmentVariables& environment, bool offersImport);

}  // namespace kelvo
