// Captured "/kelvo" commands: the monitor hands on a command typed in a Codex or Claude editor;
// the model finds its conversation and puts the typed instructions where they belong (a pending
// initial transfer, a link's source note, a pair's draft, or an unpaired source), and arms an
// automatic send when the command was removed from the editor. Nothing is delivered here.

#include <algorithm>
#include <exception>
#include <utility>

#include "Kelvo/Common/RelaySendError.h"
#include "Kelvo/Workspace/KelvoModel.h"
#include "KelvoCore/Support/Digest.h"
#include "KelvoCore/Support/Path.h"
#include "KelvoCore/Support/Text.h"

namespace kelvo {

namespace {

constexpr std::string_view duringTransferText = "Couldn't switch conversations during a transfer.";
// Used only when a note came with the overtaken command; withReceivedInstructions appends that
// note after a line break.
constexpr std::string_view overtakenText =
    "The command was not applied: another conversation was opened while it was identified.";
constexpr std::string_view pendingKeptText =
    "The pending message is kept. These instructions are for the next transfer.";

// Accepts `local_` followed by a UUID. The prefix is six characters long, hence substr(6). The
// prefix test has to come first, because substr throws on a view shorter than six characters.
bool isClaudeDesktopSessionID(const std::string& id) {
  return id.starts_with("local_") && digest::isUUID(std::string_view(id).substr(6));
}

// The conversations a captured command can name: a fresh scan, off the main thread.
std::vector<ConversationReference> scanCapturedCatalog(EnvironmentVariables environment) {
  return ConversationCatalog::list(homeFolder(environment), environment);
}

}  // namespace

// An empty side adds no separator: "A" and "B" give "A\n\nB", while an empty note returns the
// existing text unchanged, so a bare command alters no stored instructions through this call.
std::string KelvoModel::appendingNote(const std::string& existing, const std::string& note) {
  if (note.empty()) return existing;
  if (existing.empty()) return note;
  return existing + "\n\n" + note;
}

void KelvoModel::receiveInterceptedCommand(const KelvoCommand& command, Agent source,
                                           const std::optional<CapturedConversationIdentity>& identity,
                                           bool sourceCommandRemoved) {
  // Disarmed before any of the checks below, so an automatic send armed by an earlier command does
  // not outlive a newer one, even when the newer one is refused.
  kept_.commandRelayIntent.reset();
  const std::string& note = command.instruction;
  if (!identity) {
    // Paste mode would reload the workspace under a running send: the note is reported instead.
    if (isSending_) {
      reportUntakenNote(std::string(duringTransferText), "\n", note);
      return;
    }
    // Two kinds of note can be lost to the lines below. The keeper records a note written for a
    // shown but unlinked conversation, so it must exist before the source changes.
    // setAsideReceivedNote takes the note still waiting for a conversation, which unlinkedNote()
    // leaves out, so one text is not kept twice.
    const UnlinkedNoteKeeper keeper(*this, NoteLeaving::newerNote);
    setAsideReceivedNote(NoteLeaving::newerNote);
    publish(source_, source);
    publish(destination_, other(source));
    useManualInput();
    // receivedNoteWaits() requires the pasted text to be empty; text left from an earlier paste
    // would make the new note look as if it already had its conversation.
    publish(kept_.manualText, std::string());
    restoreDestinationConversation();
    publish(instruction_, note);
    // From here receivedNoteWaits() holds for a note that is not blank, and the next command sets
    // it aside instead of overwriting it. The second flag selects the wording "Received
    // instructions: " over "Your instructions: ".
    noteWithoutConversation_ = true;
    waitingNoteTyped_ = false;
    publish(status_, label(source) + " /kelvo received. " +
                         (source == Agent::claude ? "Paste the regular Claude conversation with speaker names."
                                                  : "Choose the current conversation file or paste the conversation."));
    return;
  }
  if (const std::string* desktopID = identity->desktopSessionID()) {
    receiveCodeCommand(command, source, *desktopID, sourceCommandRemoved);
    return;
  }
  const ConversationReference reference = asRecorded(*identity->reference());
  // A full reference is taken for Codex only; a Claude Code command comes with a desktop session
  // ID and has already branched off above.
  if (source != Agent::codex || reference.agent != Agent::codex) {
    reportUntakenNote("The captured conversation type does not match.", "\n", note);
    return;
  }
  // Reading and applying share one handler: whichever throws, the note is reported together with
  // the reason, since it may already be gone from the editor.
  try {
    // Only a check that the conversation can be read and is the one named.
    (void)readReference(reference, codexHistory());
    applyIdentifiedCommand(note, reference, sourceCommandRemoved);
  } catch (const std::exception& failure) {
    reportUntakenNote(failure.what(), "\n", note);
  }
}

void KelvoModel::receiveCodeCommand(const KelvoCommand& command, Agent source, const std::string& desktopSessionID,
                                    bool automaticSend) {
  if (source != Agent::claude || !isClaudeDesktopSessionID(desktopSessionID)) {
    reportUntakenNote("Couldn't verify the Claude Code conversation ID.", "\n", command.instruction);
    return;
  }
  if (isSending_) {
    reportUntakenNote(std::string(duringTransferText), " ", command.instruction);
    return;
  }
  kept_.commandRelayIntent.reset();
  // Remembered so that the coroutine can tell whether commandEditGeneration moved during the scan.
  // If it did, the note is still applied but no automatic send is armed.
  const std::string editGeneration = kept_.commandEditGeneration;
  // Renewed before relayLoadGeneration is passed on below, because the coroutine compares its copy
  // with the current value to learn whether something newer has started.
  renewLoadGenerations();
  publish(isLoading_, true);
  publish(error_, std::nullopt);
  publish(status_, std::string("Identifying the current Claude Code conversation."));
  spawn(identifyCodeCommand(command.instruction, desktopSessionID, automaticSend, kept_.relayLoadGeneration,
                            editGeneration, lifetime_.token()));
}

// Scans the catalog in the background, then resolves the ID and applies the note. The strings are
// taken by value because the coroutine goes on after the caller's command is gone.
Task<void> KelvoModel::identifyCodeCommand(std::string note, std::string desktopSessionID, bool automaticSend,
                                           std::string generation, std::string editGeneration, LifeToken token) {
  if (!token) co_return;
  std::vector<ConversationReference> references;
  std::optional<std::string> failure;
  try {
    references = co_await background(scanCapturedCatalog, environment_);
  } catch (const std::exception& error) {
    // Only remembered here. Whether the command was overtaken is decided first, so that an old
    // scan's failure cannot replace the error line of a newer load.
    failure = error.what();
  }
  // The model may have been destroyed during the scan, so the token is tested before any member is
  // read.
  if (!token) co_return;
  if (kept_.relayLoadGeneration != generation) {
    // A newer command, load or navigation came first: this one changes nothing (nor the failure
    // line, which is the newer one's), but its note was already taken out of Claude's editor and
    // must not vanish.
    if (!note.empty()) keepUntakenNote(withReceivedInstructions(std::string(overtakenText), "\n", note));
    co_return;
  }
  // What the monitor said about the typed command follows the conversation the command opens.
  const std::string commandSentence = statusAfterLoad_;
  // Taken out before applying, because applying may start a load that puts its own sentence there.
  statusAfterLoad_.clear();
  if (!failure) {
    try {
      const ConversationReference reference = ConversationCatalog::resolve(Agent::claude, desktopSessionID, references);
      // Cleared before applying, so that isLoading_ being set afterwards means that applying
      // itself began a load.
      publish(isLoading_, false);
      applyIdentifiedCommand(note, reference, automaticSend && kept_.commandEditGeneration == editGeneration);
      // With a load running, the monitor's sentence goes back in front of whatever now waits for
      // the load's end; otherwise it is added to the status at once.
      if (isLoading_) {
        statusAfterLoad_ = commandSentence + statusAfterLoad_;
      } else {
        publish(status_, status_ + commandSentence);
      }
      co_return;
    } catch (const std::exception& error) {
      failure = error.what();
    }
  }
  // Reached when the scan, the resolving or the applying failed. The flag is cleared here too,
  // since resolving can throw before the line above that clears it.
  publish(isLoading_, false);
  reportUntakenNote(*failure, "\n", note);
  publish(status_,
          "Couldn't identify the conversation. Existing instructions and transfer content are kept." + commandSentence);
}

// Failure "X", joint "\n" and note "go" give "X\nReceived instructions: go", or "X\nYour
// instructions: go" when typed. An empty note returns the failure alone, without joint or label.
std::string KelvoModel::withReceivedInstructions(const std::string& failure, std::string_view joint,
                                                 const std::string& note, bool typed) {
  if (note.empty()) return failure;
  return failure + std::string(joint) + (typed ? "Your instructions: " : "Received instructions: ") + note;
}

bool KelvoModel::refusalIsAside() const { return isSending_ || editingSavedTransfer(); }

// A note is kept together with its reason in every case. The error line gets the bare failure
// unless a send or the editing of a saved transfer is under way. In that case a failure without a
// note is itself kept, so the refusal still appears somewhere; with a note, the kept sentence
// already contains it.
void KelvoModel::reportUntakenNote(const std::string& failure, std::string_view joint, const std::string& note) {
  if (!note.empty()) keepUntakenNote(withReceivedInstructions(failure, joint, note));
  if (!refusalIsAside()) {
    publish(error_, std::optional(failure));
  } else if (note.empty()) {
    keepUntakenNote(failure);
  }
}

void KelvoModel::keepUntakenNote(const std::string& sentence) {
  // Must precede the duplicate check: a dismissed sentence can still be in the list, and then the
  // function returns without adding anything.
  dismissedNotes_.erase(sentence);  // said again in this run: shown again
  if (std::find(untakenNotes_.begin(), untakenNotes_.end(), sentence) != untakenNotes_.end()) return;
  std::vector<std::string> notes = untakenNotes_;
  notes.push_back(sentence);
  publish(untakenNotes_, std::move(notes));
}

// The flag alone does not decide. It can remain set after a conversation is opened or text is
// pasted, and then the note no longer waits; the same goes for blank instructions.
bool KelvoModel::receivedNoteWaits() const {
  return noteWithoutConversation_ && !sourceReference_ && !conversation_ && kept_.manualText.empty() &&
         !text::trimmed(instruction_).empty();
}

// The note is read before the flag is cleared, as receivedNoteWaits() depends on it. The flag is
// cleared even when nothing waits, and instruction_ itself stays as it is.
std::string KelvoModel::takeReceivedNote() {
  std::string note = receivedNoteWaits() ? instruction_ : std::string();
  noteWithoutConversation_ = false;
  return note;
}

std::string KelvoModel::setAsideSentence(NoteLeaving reason, bool typed, const std::string& note) {
  std::string_view why;
  switch (reason) {
    case NoteLeaving::openedFirst:
      why = typed ? typedOpenedFirstText : openedFirstText;
      break;
    case NoteLeaving::newerNote:
      why = typed ? typedNewerNoteText : newerNoteText;
      break;
    case NoteLeaving::newLink:
      why = typed ? typedNewLinkText : newLinkText;
      break;
    case NoteLeaving::readFromFile:
      why = typed ? typedReadFromFileText : readFromFileText;
      break;
    case NoteLeaving::readFromFileDuringTransfer:
      why = typed ? typedReadFromFileDuringTransferText : readFromFileDuringTransferText;
      break;
    case NoteLeaving::readFromFileElsewhere:
      why = typed ? typedReadFromFileElsewhereText : readFromFileElsewhereText;
      break;
  }
  return withReceivedInstructions(std::string(why), "\n", note, typed);
}

// Clearing the flag makes a second call do nothing. The instructions are not emptied here; the
// caller replaces them.
void KelvoModel::setAsideReceivedNote(NoteLeaving reason) {
  if (!receivedNoteWaits()) return;
  noteWithoutConversation_ = false;
  keepUntakenNote(setAsideSentence(reason, waitingNoteTyped_, instruction_));
}

// Answers the instructions of a shown conversation, file or pasted text that belong to no selected
// link and no initial transfer, and an empty string otherwise. Blank text counts as none, but a
// real note is returned untrimmed, so the keeper can look for it word for word.
std::string KelvoModel::unlinkedNote() const {
  if (isSending_ || receivedNoteWaits() || selectedPairID_ || selectedInitialID_) return {};
  if (!sourceReference_ && !conversation_ && !fileURL_ && kept_.manualText.empty()) return {};
  if (text::trimmed(instruction_).empty() || pendingInitialDraft()) return {};
  return instruction_;
}

// A key for comparing what is shown before and after an operation. Symlinks are resolved so that
// one file reached by two paths gives the same key; the line break at the start keeps the marker
// for pasted text apart from ordinary paths.
std::string KelvoModel::shownConversationPlace() const {
  std::optional<std::string> file;
  if (const auto reference = cardReference(source_)) {
    file = reference->transcriptPath;
  } else if (fileURL_) {
    file = fileURL_;
  }
  if (file) return path::resolvingSymlinks(*file);
  return kept_.manualText.empty() ? std::string() : std::string("\n(pasted text)");
}

KelvoModel::UnlinkedNoteKeeper::UnlinkedNoteKeeper(KelvoModel& model, NoteLeaving reason)
    : model_(model), reason_(reason) {
  // Operations that create a keeper can call one another. Only the outermost, which finds the
  // depth at 0, records a note; an inner one leaves note_ empty and merely counts.
  if (model_.noteLeavingDepth_++ > 0) return;
  note_ = model_.unlinkedNote();
  if (note_.empty()) return;
  place_ = model_.shownConversationPlace();
  // Remembers where the note came from now, since the operation may change both flags; the
  // destructor uses it to choose between received and typed wording.
  received_ = model_.noteWithoutConversation_ || model_.unlinkedNoteReceived_;
}

KelvoModel::UnlinkedNoteKeeper::~UnlinkedNoteKeeper() {
  // The decrement stands first so that it runs for keepers without a note too. Were it skipped,
  // the depth would stay above 0 and later keepers would record nothing.
  if (--model_.noteLeavingDepth_ > 0 || note_.empty()) return;
  try {
    // Still shown where it was, or carried into that conversation's own draft (a link's or a
    // start's): the window shows that conversation with the note in its instructions.
    if (model_.shownConversationPlace() == place_ && holdsNoteWhole(model_.instruction_, note_)) return;
    model_.keepUntakenNote(setAsideSentence(reason_, !received_, note_));
  } catch (const std::exception&) {
    // Out of memory while unwinding: nothing more can be kept.
  }
}

void KelvoModel::applyIdentifiedCommand(const std::string& note, const ConversationReference& reference,
                                        bool automaticSend) {
  // Declared outside the try block, so on a failure it is destroyed after the handler has restored
  // the selection and judges what is really shown then.
  const UnlinkedNoteKeeper keeper(*this, NoteLeaving::openedFirst);
  kept_.commandRelayIntent.reset();
  // The Codex path makes no sending check before this one, and a send can begin during a Claude
  // scan. Both callers catch the exception and report the note.
  if (isSending_) throw RelaySendError(std::string(duringTransferText), false);
  // A failure leaves the selection as it was: the chain step may have preselected a pair before
  // a later save failed, and Send or Copy must not then act on that pair.
  const std::optional<std::string> selectedPair = selectedPairID_;
  const bool destinationUnselected = kept_.chainDestinationUnselected;
  try {
    applyIdentifiedCommandSteps(note, reference, automaticSend);
  } catch (...) {
    publish(selectedPairID_, selectedPair);
    publish(kept_.chainDestinationUnselected, destinationUnselected);
    throw;
  }
}

// Tries the destinations in a fixed order: a pending initial transfer, a link whose direction is
// open, a single matching pair, and last an unpaired source. Only the pair path can arm an
// automatic send; the others return before it.
void KelvoModel::applyIdentifiedCommandSteps(const std::string& note, const ConversationReference& reference,
                                             bool automaticSend) {
  // A pending initial transfer of this conversation takes the note for the transfer after it.
  std::vector<RelayInitialTransfer> initials;
  for (const RelayInitialTransfer& initial : relayState_.pendingInitialTransfers()) {
    if (sameConversation(initial.sourceReference, reference)) initials.push_back(initial);
  }
  if (initials.size() > 1) throw ConversationCatalogError::ambiguous();
  if (initials.size() == 1) {
    const RelayInitialTransfer& initial = initials.front();
    const std::string merged = appendingNote(initial.nextInstruction.value_or(std::string()), note);
    // The change is made on a copy and handed to saveRelay, so an exception while editing leaves
    // relayState_ as it was. The other branches follow the same pattern.
    RelayState copy = relayState_;
    copy.setInitialNextInstruction(initial.id, merged);
    saveRelay(copy);
    // Read again after saving, because `initial` is a copy from before and still carries the old
    // next instruction.
    const std::vector<RelayInitialTransfer> saved = relayState_.pendingInitialTransfers();
    const auto found = std::find_if(saved.begin(), saved.end(),
                                    [&](const RelayInitialTransfer& candidate) { return candidate.id == initial.id; });
    if (found == saved.end()) throw RelayError(RelayError::Case::transferNotFound);
    openInitial(*found);
    publish(instruction_, merged);
    publish(status_, std::string("The initial message is kept. These instructions were saved for the next transfer."));
    if (!note.empty()) publish(noteNotice_, std::optional<std::string>(savedForStartText));
    return;
  }

  // True means the note is already stored on a link. False means go on here, possibly with a pair
  // that the call has just preselected in selectedPairID_.
  if (prepareChainCommandContext(note, reference)) return;

  const Agent agent = reference.agent;
  std::vector<RelayPair> candidates;
  for (const RelayPair& pair : relayState_.activePairs()) {
    if (sameConversation(pair.endpoint(agent), reference)) candidates.push_back(pair);
  }
  std::optional<RelayPair> chosen;
  // The selected pair wins, but only if it contains this conversation. Otherwise a lone candidate
  // is taken; two or more without a selection leave the choice to the user.
  if (selectedPairID_) {
    for (const RelayPair& candidate : candidates) {
      if (candidate.id == *selectedPairID_) {
        chosen = candidate;
        break;
      }
    }
  }
  if (!chosen && candidates.size() == 1) chosen = candidates.front();

  if (!chosen) {
    std::string carriedNote;
    std::optional<std::string> carriedStart;
    // When this very conversation is already open without a pair, its instructions and start
    // message are carried over chooseSource: "A" on screen and the note "B" become "A\n\nB". For
    // another conversation both start empty.
    if (!activePair() && sourceReference_ && sameConversation(*sourceReference_, reference)) {
      carriedNote = instruction_;
      carriedStart = selectedStartMessageID_;
    }
    chooseSource(reference);
    publish(instruction_, appendingNote(carriedNote, note));
    if (!note.empty()) unlinkedNoteReceived_ = true;
    publish(selectedStartMessageID_, carriedStart);
    publish(status_,
            candidates.empty()
                ? label(agent) + " conversation loaded. Choose a destination conversation or start a new one."
                : std::string("This conversation has multiple links. Choose the destination from the other card."));
    return;
  }

  const RelayPair pair = *chosen;
  const RelayDraft draft = relayState_.draft(pair.id, agent);
  std::optional<RelayTransfer> pending;
  for (const RelayTransfer& transfer : relayState_.pendingTransfers()) {
    if (transfer.pairID == pair.id && transfer.source == agent) {
      pending = transfer;
      break;
    }
  }
  if (pending) {
    const auto& all = relayState_.initialTransfers();
    const auto initial = std::find_if(
        all.begin(), all.end(), [&](const RelayInitialTransfer& candidate) { return candidate.id == pending->id; });
    if (initial != all.end()) {
      // The pending transfer is the delivery of an initial transfer: the note waits on that one.
      RelayState copy = relayState_;
      copy.setInitialNextInstruction(initial->id,
                                     appendingNote(initial->nextInstruction.value_or(std::string()), note));
      saveRelay(copy);
      openPair(pair, agent);
      publish(status_, std::string(pendingKeptText));
      if (!note.empty()) publish(noteNotice_, std::optional<std::string>(savedForNextText));
      return;
    }
  }

  std::string base;
  std::optional<std::string> start;
  bool nextTransfer = false;
  // Decides what the note is added to. With draft "A" and note "B", the result is "A\n\nB" when
  // nothing is pending or the draft is already meant for the next transfer. If the draft belongs
  // to the pending message, the result is "B" alone, without a start message and marked for the
  // next transfer. An empty note in that last case keeps only the start message.
  if (!pending) {
    base = draft.instruction;
    start = draft.startMessageID;
  } else if (draft.nextTransfer.value_or(false)) {
    base = draft.instruction;
    start = draft.startMessageID;
    nextTransfer = true;
  } else if (note.empty()) {
    start = draft.startMessageID;
  } else {
    nextTransfer = true;
  }
  RelayState copy = relayState_;
  copy.setDraft(pair.id, agent, appendingNote(base, note), start, nextTransfer);
  saveRelay(copy);
  openPair(pair, agent);
  if (pending) publish(status_, std::string(pendingKeptText));
  if (pending && !note.empty()) publish(noteNotice_, std::optional<std::string>(savedForNextText));
  // Armed last, once the draft is saved and the pair is open; an exception in either step leaves
  // no intent behind.
  if (automaticSend) prepareCommandRelayIntent(pair, reference);
}

// ---- links of several conversations ----

bool KelvoModel::prepareChainCommandContext(const std::string& note, const ConversationReference& reference) {
  const Agent agent = reference.agent;
  const std::optional<RelayPair> active = activePair();
  std::optional<RelayLink> activeLink;
  if (active) activeLink = relayState_.link(active->id);
  // An active pair outside any link already settles the destination, so the caller's search by
  // pairs takes over.
  if (active && sameConversation(active->endpoint(agent), reference) && !activeLink) return false;

  std::vector<RelayLink> links;
  for (const RelayLink& link : relayState_.activeLinks()) {
    if (std::any_of(link.conversations.begin(), link.conversations.end(),
                    [&](const ConversationReference& c) { return sameConversation(c, reference); })) {
      links.push_back(link);
    }
  }
  std::vector<RelayPair> pairs;
  for (const RelayPair& pair : relayState_.activePairs()) {
    if (sameConversation(pair.endpoint(agent), reference)) pairs.push_back(pair);
  }
  const auto holds = [](const RelayLink& link, const std::string& pairID) {
    return std::find(link.pairIDs.begin(), link.pairIDs.end(), pairID) != link.pairIDs.end();
  };

  std::optional<RelayLink> chosenLink;
  // The link on screen is preferred if it contains the conversation. Otherwise a link is taken
  // only when it is the sole one and holds every active pair of the conversation; a pair outside
  // it would be another possible destination.
  if (activeLink) {
    for (const RelayLink& link : links) {
      if (link.id == activeLink->id) {
        chosenLink = link;
        break;
      }
    }
  }
  if (!chosenLink && links.size() == 1 &&
      std::all_of(pairs.begin(), pairs.end(), [&](const RelayPair& pair) { return holds(links.front(), pair.id); })) {
    chosenLink = links.front();
  }
  if (!chosenLink) return false;
  const RelayLink& link = *chosenLink;

  std::vector<RelayPair> candidates;
  const RelayPairs activePairs = relayState_.activePairs();
  // Walks the link's own pair order, so the first candidate, opened below when the direction is
  // open, follows that order.
  for (const std::string& id : link.pairIDs) {
    for (const RelayPair& pair : activePairs) {
      if (pair.id == id && sameConversation(pair.endpoint(agent), reference)) {
        candidates.push_back(pair);
        break;
      }
    }
  }
  if (candidates.empty()) throw RelayError(RelayError::Case::invalidLink);

  // The direction remembered in this run from this conversation, else the only neighbour.
  std::optional<RelayPair> direction;
  // The key is link ID, agent and session ID joined by colons; the value is the other agent and
  // its session ID. A remembered destination that matches no candidate is ignored.
  const auto record =
      kept_.chainLastDestinations.find(link.id + ":" + std::string(rawValue(agent)) + ":" + reference.sessionID);
  if (record != kept_.chainLastDestinations.end()) {
    const Agent otherAgent = other(agent);
    for (const RelayPair& candidate : candidates) {
      if (record->second == std::string(rawValue(otherAgent)) + ":" + candidate.endpoint(otherAgent).sessionID) {
        direction = candidate;
        break;
      }
    }
  }
  if (!direction && candidates.size() == 1) direction = candidates.front();
  // Answers false although something changed: the caller finds this pair through selectedPairID_
  // and stores the note in its draft. If a later step throws, applyIdentifiedCommand puts both
  // values back.
  if (direction) {
    publish(selectedPairID_, std::optional(direction->id));
    publish(kept_.chainDestinationUnselected, false);
    return false;
  }

  // The direction is open: the note stays on the link as this conversation's source note.
  RelayState copy = relayState_;
  const std::string existing = copy.sourceInstruction(link.id, reference);
  const std::string merged = appendingNote(existing, note);
  copy.setSourceInstruction(link.id, reference, merged);
  saveRelay(copy);
  // A pair has to be open for the link to be shown, so the first one stands in. The flag set
  // afterwards records that this is not a chosen destination, and the merged note is published
  // after opening so that it is what remains in the instructions.
  openPair(candidates.front(), agent);
  publish(kept_.chainDestinationUnselected, true);
  publish(instruction_, merged);
  // Without a chosen direction there is nothing to send to, so no automatic send may stay armed.
  kept_.commandRelayIntent.reset();
  publish(status_, std::string("Source instructions are kept. Choose a destination using the arrows above."));
  return true;
}

}  // namespace kelvo
