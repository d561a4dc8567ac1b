// The model's flows under the schedule explorer: each scenario runs in many orders of its
// background reads, receipt ticks and the user's actions, and after every step the records on
// disk, what reached a destination, the clipboard or Codex, and every typed note are checked.
// Besides the simulated Claude delivery, the scenarios run the paths users on this desktop take:
// copying by hand into Claude Code, and delivery into Codex through the Codex tool's stand-in.

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <optional>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <memory>
#include <set>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "Kelvo/Consultation/ChatGPTBrowserSender.h"
#include "Kelvo/Consultation/ChatGPTConsultationModel.h"
#include "Kelvo/Monitor/DesktopCommandMonitor.h"
#include "Kelvo/Shell/KelvoAppDelegate.h"
#include "Kelvo/Workspace/KeptNotes.h"
#include "KelvoCore/Commands/KelvoCommand.h"
#include "KelvoCore/Support/FileAccess.h"
#include "KelvoCore/Support/Text.h"
#include "KelvoCore/Transcripts/ClaudeCodeSessions.h"
#include "KelvoCore/Transcripts/TranscriptReader.h"
#include "Platform/ChildProcess.h"
#include "Platform/Sim/SimDesktop.h"
#include "support/FakeClaudeApp.h"
#include "support/AppServerSocket.h"
#include "support/FakeCodexTool.h"
#include "support/PeerTime.h"
#include "support/ScheduleExplorer.h"
#include "support/WorkspaceTestSupport.h"

namespace kelvo {
namespace { namespace KELVO_UNITY_ID {

using namespace workspacetest;
using test::ScheduleWorld;

const std::string codexThread = "0199a2b3-c4d5-7e6f-8091-a2b3c4d5e6f7";
const std::string claudeSession = "7d3c1a52-5a8e-4c4f-9f0e-2b7c1d9e8a61";

// What every explored world holds: a model on its own home under virtual time, the notes the user
// typed, what Kelvo handed over, and what the checks remember between steps. Made first, so the
// executor (in the fixture) goes last.
struct ExploredModel {
  ModelFixture f{false};
  // The notes the user typed: whether each was ever placed, and the user's actions so far when it
  // was last seen placed.
  struct Note {
    std::string text;
    bool seen = false;
    int actionsWhenSeen = 0;
    bool dismissed = false;  // the user took it off the screen (Dismiss, or typed over it)
  };
  std::vector<Note> notes;
  int actions = 0;
  // Every failure text the model showed for a transfer, by transfer id.
  std::map<std::string, std::set<std::string>> failuresSeen;
  // Each transfer the relay file ever held, and whether it was received there.
  std::map<std::string, bool> transfersOnDisk;
  // The texts the user took back in the destination after sending them (withdrawn before any
  // reply and not sent again, or rewound away): a transfer holding one may wait again.
  std::set<std::string> tookBack;
  bool rewoundToTheStart = false;
  // A message Kelvo handed toward an agent: queued into Codex, or put on the clipboard by a press
  // for a paste there.
  struct Handover {
    enum class Kind { copied, queued } kind = Kind::copied;
    Agent toward = Agent::claude;
    std::string text;
    bool destinationHadIt = false;  // received in the records, or (queued) in the transcript
  };
  std::vector<Handover> handovers;
  // The presses of an enabled action after which nothing changed and no failure was shown.
  std::vector<std::string> silentPresses;
  // Notes a press named `what` that was enabled (`enabled`) and left the model unchanged (its
  // change count still `before`) with no failure on the card.
  void notePress(const std::string& what, bool enabled, std::uint64_t before) {
    if (!enabled || m().changes().notificationCount() != before || m().isSending()) return;
    if (!m().workspaceSnapshot().error) silentPresses.push_back(what);
  }
  // The last relay file text decoded, and the last published state encoded, with what they gave:
  // the checks after every step decode the same text again and again.
  struct Decoded {
    std::string text;
    RelayRecords records;
  };
  std::optional<Decoded> lastOnDisk, lastPublished;
  std::optional<std::string> lastTransfersText;

  KelvoModel& m() { return f.m(); }
  // The window's snapshot, worked out afresh in each round of checks (after every step) and kept
  // for the other checks and the actions' conditions of that round while the model publishes no
  // change: the checks after a step all see the state that step left.
  const ScheduleWorld* world = nullptr;
  const KelvoWorkspaceSnapshot& snapshot() {
    const std::uint64_t round = world ? world->checkRound() : 0;
    const std::uint64_t count = m().changes().notificationCount();
    if (!world || !snapshot_ || snapshotRound_ != round || snapshotCount_ != count) {
      snapshot_ = m().workspaceSnapshot();
      snapshotRound_ = round;
      snapshotCount_ = count;
    }
    return *snapshot_;
  }
  std::optional<KelvoWorkspaceSnapshot> snapshot_;
  std::uint64_t snapshotRound_ = 0, snapshotCount_ = 0;
  // The payloads of the transfers the records hold as received.
  std::set<std::string> receivedPayloads() {
    std::set<std::string> out;
    for (const RelayTransfer& t : m().relayState().transfers()) {
      if (t.isReceived()) out.insert(t.payload);
    }
    return out;
  }
  std::string describe() {
    std::ostringstream out;
    out << "error: " << m().error().value_or("(none)") << "\nstatus: " << m().status() << "\nsource "
        << rawValue(m().source()) << ", sending " << m().isSending() << ", loading " << m().isLoading()
        << ", checking " << m().isCheckingReceipts() << "\ntransfers:";
    for (const RelayTransfer& t : m().relayState().transfers()) {
      out << "\n  " << t.id << " from " << rawValue(t.source) << " " << rawValue(t.status) << " payload "
          << t.payload.size() << " bytes";
    }
    return out.str();
  }
};

// A workspace on the simulated desktop with the fake Claude app: a Codex thread (the source) and
// a Claude Code conversation (the destination), paired and open from the Codex side unless the
// scenario wants the source alone. The quit guard is bound to the model as the window binds it.
// With `byHand`, the desktop cannot drive other applications (as on Linux): Claude is reached by
// copying and pasting. Members in order of making.
struct ModelWorld : ExploredModel {
  platform::sim::SimDesktop desktop;
  test::FakeClaudeApp claude{desktop};
  std::unique_ptr<DesktopCommandMonitor> monitor;
  std::unique_ptr<ChatGPTBrowserSender> chatGPT;
  std::unique_ptr<ChatGPTConsultationModel> consultation;
  std::unique_ptr<KelvoAppDelegate> quitGuard;
  EnvironmentVariables environment;
  std::string destination;  // the Claude conversation's desktop session id
  std::string codexPath;
  RelayPair pair;
  // What the window showed at each press of Send, Start or Copy, and what the clipboard held
  // after a Copy.
  std::vector<std::string> shownAtPress;
  std::vector<std::string> copied;
  std::vector<std::string> pasted;  // what the user pasted into the destination by hand
  std::vector<std::string> pastedIntoCodex;
  std::vector<std::string> quitProblems;
  // A paste the user changed before sending it, as sent: the transfer it is.
  std::map<std::string, std::string> changedPastes;

  explicit ModelWorld(bool paired = true, bool byHand = false) {
    if (byHand) desktop.permissions().setAutomationAvailable(false);
    destination = claude.showNewConversationIn(f.home.home(), "Destination");
    codexPath = f.home.writeCodex(codexThread, {{"user", "Build the parser"}, {"assistant", "The parser keeps lines"}});
    // The Claude app's folder lies below HOME, as the fake app keeps it.
    environment = f.home.environment();
    environment.erase("XDG_CONFIG_HOME");
    f.model = std::make_unique<KelvoModel>(std::nullopt, environment);
    monitor = std::make_unique<DesktopCommandMonitor>(environment);
    chatGPT = std::make_unique<ChatGPTBrowserSender>();
    consultation = std::make_unique<ChatGPTConsultationModel>(*chatGPT);
    bindTheQuitGuard();
    KelvoModel& model = m();
    model.restoreRelay();
    f.settle();
    if (!paired) {
      model.discoverConversations();
      f.settle();
      model.setSource(Agent::codex);
      model.load(codexPath);
      f.settle();
      return;
    }
    pair = pairInChooser(f.executor, model, referenceOf(codexPath, Agent::codex), claude.reference(destination));
  }
  ~ModelWorld() {
    quitGuard.reset();
    consultation.reset();
    chatGPT.reset();
    monitor.reset();
    f.model.reset();
  }
  void bindTheQuitGuard() {
    quitGuard = std::make_unique<KelvoAppDelegate>([](const std::string&) {},
                                                   [](const KelvoQuitConfirmation&) { return true; });
    bindQuitGuard(*quitGuard, m(), *monitor, *consultation,
                  {[this] { return m().activeCodexProcesses(); }, [this] { m().stopCodexCreations(); }});
  }
  // Kelvo quits and starts again on the same records: a new model over the same relay file, with
  // the workspace shown again. Work the old model left waits and finds it gone.
  void restart() {
    quitGuard.reset();
    f.model.reset();
    f.model = std::make_unique<KelvoModel>(std::nullopt, environment);
    bindTheQuitGuard();
    m().restoreRelay();
    m().startReceiptPolling();
  }

  // The preview the window shows for the next press: the saved message when it is retried.
  std::string shownPreview() {
    if (m().editingSavedTransfer()) return m().previousCopy().value_or("");
    return m().preview();
  }
  void growSource(const std::string& question) {
    std::ofstream(codexPath, std::ios::app)
        << jsonLine({{"type", "response_item"},
                     {"payload",
                      {{"type", "message"},
                       {"role", "user"},
                       {"content", json::Json::array({{{"type", "input_text"}, {"text", question}}})}}}})
        << jsonLine(
               {{"type", "response_item"},
                {"payload",
                 {{"type", "message"},
                  {"role", "assistant"},
                  {"content", json::Json::array({{{"type", "output_text"}, {"text", "Answer to " + question}}})}}}});
  }
  std::vector<std::string> delivered() const { return claude.userMessages(destination); }
};

// ---- invariants every scenario checks ----

// The records the relay file holds (none when there is no file), or what is wrong with it.
std::string readRecordsOnDisk(ExploredModel* w, RelayRecords& records) {
  if (!std::filesystem::exists(w->f.home.relayFile())) {
    records = RelayRecords();
    return "";
  }
  std::string text;
  try {
    text = files::readRegularFile(w->f.home.relayFile(), 64 << 20);
  } catch (const std::exception& e) {
    return std::string("the relay file cannot be read: ") + e.what();
  }
  if (w->lastOnDisk && w->lastOnDisk->text == text) {
    records = w->lastOnDisk->records;
    return "";
  }
  try {
    records = decodeRelayState(text).records();
  } catch (const std::exception& e) {
    return std::string("the relay file does not decode: ") + e.what();
  }
  w->lastOnDisk = ExploredModel::Decoded{std::move(text), records};
  return "";
}

// The published records as the file would hold them (dates keep the precision the file gives them).
RelayRecords publishedRecords(ExploredModel* w) {
  std::string text = encodeRelayState(w->m().relayState());
  if (!w->lastPublished || w->lastPublished->text != text) {
    w->lastPublished = ExploredModel::Decoded{text, decodeRelayState(text).records()};
  }
  return w->lastPublished->records;
}

// The relay file always decodes; once no work is ready or held (any save has completed), it
// holds exactly the records the model published.
std::string recordsOnDisk(ExploredModel* w) {
  RelayRecords onDisk;
  if (const std::string problem = readRecordsOnDisk(w, onDisk); !problem.empty()) return problem;
  if (w->f.executor.readyCount() != 0 || w->f.executor.pendingBackground() != 0) return "";
  return onDisk == publishedRecords(w) ? "" : "the relay file differs from the published records";
}

// The texts the window shows: the failure line with its details, and the notes not taken.
std::vector<std::string> shownSentences(ExploredModel* w) {
  const KelvoWorkspaceSnapshot window = w->snapshot();
  std::vector<std::string> out = window.untakenNotes;
  if (window.error) out.push_back(*window.error);
  if (w->m().error()) out.push_back(*w->m().error());
  return out;
}

// No failure stays on screen about a transfer the destination is confirmed to have received,
// wherever the window shows it (alone, inside a longer text, or among the notes not taken).
std::string noFailureAboutReceived(ExploredModel* w) {
  for (const auto& [id, text] : w->m().kept().transferFailures) w->failuresSeen[id].insert(text);
  const std::vector<std::string> shown = shownSentences(w);
  for (const RelayTransfer& t : w->m().relayState().transfers()) {
    if (!t.isReceived()) continue;
    if (w->m().kept().transferFailures.contains(t.id)) return "transfer " + t.id + " is received but keeps its failure";
    const auto seen = w->failuresSeen.find(t.id);
    if (seen == w->failuresSeen.end()) continue;
    for (const std::string& failure : seen->second) {
      for (const std::string& text : shown) {
        if (text.find(failure) != std::string::npos) {
          return "the window still shows the failure of received transfer " + t.id + ":\n" + text;
        }
      }
    }
  }
  return "";
}

// Whatever reached the destination or the clipboard is a preview the window showed at a press,
// and no payload arrives twice.
std::string sentWhatWasShown(ModelWorld* w) {
  const auto delivered = w->delivered();
  std::set<std::string> once;
  for (std::size_t i = 1; i < delivered.size(); ++i) {  // the first is the conversation's own
    const std::string& payload = delivered[i];
    if (!once.insert(payload).second) return "a payload arrived twice";
    const bool shown = std::find(w->shownAtPress.begin(), w->shownAtPress.end(), payload) != w->shownAtPress.end();
    const bool pasted = std::find(w->pasted.begin(), w->pasted.end(), payload) != w->pasted.end();
    if (!shown && !pasted) return "the destination received a payload no press showed:\n" + payload;
  }
  for (const std::string& payload : w->copied) {
    if (std::find(w->shownAtPress.begin(), w->shownAtPress.end(), payload) == w->shownAtPress.end()) {
      return "the clipboard got a payload no press showed:\n" + payload;
    }
  }
  return "";
}

// Is `text` kept where the user finds it: in the records (a draft, a link's note, a transfer), or
// in view in the window (the note being edited, the saved message the card shows, the failure
// line, a note not taken)? The failure's collapsed details are not in view.
bool notePlaced(ExploredModel* w, const KelvoWorkspaceSnapshot& window, const std::string& text) {
  const auto holds = [&](const std::string& where) { return where.find(text) != std::string::npos; };
  const KelvoModel& m = w->m();
  if (holds(m.instruction()) || holds(window.pendingMessage)) return true;
  if (window.error && holds(window.error->substr(0, window.error->find('\n')))) return true;
  for (const std::string& sentence : window.untakenNotes) {
    if (holds(sentence)) return true;
  }
  const RelayRecords& records = m.relayState().records();
  for (const auto& [key, draft] : records.drafts) {
    if (holds(draft.instruction)) return true;
  }
  for (const RelayTransfer& t : records.transfers) {
    if (holds(t.instruction)) return true;
  }
  for (const RelayInitialTransfer& i : records.initialTransfers) {
    if (holds(i.instruction) || (i.nextInstruction && holds(*i.nextInstruction))) return true;
  }
  for (const RelayLink& link : records.links) {
    for (const auto& [key, note] : link.sourceNotes) {
      if (holds(note.instruction)) return true;
    }
  }
  return false;
}

// A typed note is never dropped by a flow: once its command has been dealt with it is placed.
// No step but the user's own may take it away, and one that does (a Send, a Retry, a pick) must
// have put it back in the records, the draft or the window by the time the flows are quiet,
// unless the user dismissed it.
std::string notesKept(ExploredModel* w) {
  const bool quiet = w->f.executor.readyCount() == 0 && w->f.executor.pendingBackground() == 0 &&
                     !w->m().isLoading() && !w->m().isSending();
  if (w->notes.empty()) return "";
  const KelvoWorkspaceSnapshot window = w->snapshot();
  for (ExploredModel::Note& note : w->notes) {
    if (note.dismissed) continue;
    if (notePlaced(w, window, note.text)) {
      note.seen = true;
      note.actionsWhenSeen = w->actions;
      continue;
    }
    if (note.seen && note.actionsWhenSeen == w->actions) return "the note \"" + note.text + "\" vanished";
    if (note.seen && quiet) return "the note \"" + note.text + "\" left at a user action and never came back";
    if (!note.seen && quiet) return "the note \"" + note.text + "\" was never kept anywhere";
  }
  return "";
}

// Where the user takes a note off the screen: the failure line (its Dismiss), the notes not
// applied (their Dismiss), or the note being edited (typing over it).
enum class ShownIn { failure, notes, editor };

bool shownIn(ExploredModel* w, const KelvoWorkspaceSnapshot& window, const std::string& text, ShownIn place) {
  const auto holds = [&](const std::string& where) { return where.find(text) != std::string::npos; };
  switch (place) {
    case ShownIn::failure:
      return window.error && holds(window.error->substr(0, window.error->find('\n')));
    case ShownIn::notes:
      return std::any_of(window.untakenNotes.begin(), window.untakenNotes.end(), holds);
    case ShownIn::editor:
      return holds(w->m().instruction());
  }
  return false;
}

// The user takes something off the screen: the notes it showed just before and that are placed
// nowhere just after were dismissed by the user. A note that vanishes from anywhere else at the
// same time was not.
void dismissedByUser(ExploredModel* w, ShownIn place, const std::function<void()>& dismiss) {
  ++w->actions;
  std::vector<bool> before;
  const KelvoWorkspaceSnapshot shown = w->snapshot();
  for (const ExploredModel::Note& note : w->notes) before.push_back(shownIn(w, shown, note.text, place));
  dismiss();
  const KelvoWorkspaceSnapshot window = w->snapshot();
  for (std::size_t i = 0; i < w->notes.size(); ++i) {
    if (before[i] && !notePlaced(w, window, w->notes[i].text)) w->notes[i].dismissed = true;
  }
}

// A transfer the relay file held never vanishes from it, and one it held as received never goes
// back to pending; the file is the same across restarts, so this holds across them too. The file
// is read as plain JSON, apart from the model's own reading of it.
std::string savedTransfersStay(ExploredModel* w) {
  std::map<std::string, bool> now;  // id: received
  if (std::filesystem::exists(w->f.home.relayFile())) {
    const std::string text = test::fileText(w->f.home.relayFile());
    // The same text as at the last check holds the same transfers.
    if (w->lastTransfersText && *w->lastTransfersText == text) return "";
    w->lastTransfersText = text;
    const auto file = nlohmann::json::parse(text, nullptr, false);
    if (!file.is_object()) return "the relay file is not a JSON object";
    for (const auto& t : file.value("transfers", nlohmann::json::array())) {
      const std::string id = t.value("id", "");
      // Set aside (stored as received with the date it was set aside): not received.
      now[id] = t.value("status", "") == "received" && !t.contains("setAsideAt");
      // Taken back where it arrived: it is set aside, and waits for nothing.
      if (!now[id] && w->transfersOnDisk[id] && t.contains("setAsideAt") &&
          w->tookBack.contains(t.value("payload", ""))) {
        w->transfersOnDisk[id] = false;
      }
    }
    for (const auto& i : file.value("initialTransfers", nlohmann::json::array())) {
      now["initial " + i.value("id", "")] = i.contains("boundPairID");
    }
  } else {
    w->lastTransfersText.reset();
  }
  for (const auto& [id, received] : w->transfersOnDisk) {
    const auto it = now.find(id);
    if (it == now.end()) return "transfer " + id + " vanished from the relay file";
    if (received && !it->second) return "transfer " + id + " went from received back to pending";
  }
  w->transfersOnDisk = std::move(now);
  return "";
}

// The agents a text was saved to go to: the destinations of the transfers (and initial transfers)
// whose payload it is.
std::set<Agent> destinationsOf(const RelayRecords& records, const std::string& text) {
  std::set<Agent> out;
  for (const RelayTransfer& t : records.transfers) {
    if (t.payload == text) out.insert(other(t.source));
  }
  for (const RelayInitialTransfer& i : records.initialTransfers) {
    if (i.payload == text) out.insert(i.destinationAgent);
  }
  return out;
}

std::string handedOverText(const ExploredModel::Handover& handover) {
  return (handover.kind == ExploredModel::Handover::Kind::queued ? "queued into Codex"
                                                                 : "copied by a press toward " +
                                                                       std::string(label(handover.toward))) +
         ":\n" + handover.text;
}

// What reached the clipboard by a press, or Codex by the queue command, is exactly the payload of
// a transfer toward that agent, saved in the relay file before it left.
std::string handedOverTransfersOfThatDirection(ExploredModel* w) {
  if (w->handovers.empty()) return "";
  RelayRecords onDisk;
  if (const std::string problem = readRecordsOnDisk(w, onDisk); !problem.empty()) return problem;
  for (const ExploredModel::Handover& handover : w->handovers) {
    if (!destinationsOf(onDisk, handover.text).contains(handover.toward)) {
      return "no saved transfer toward " + std::string(label(handover.toward)) + " has the text " +
             handedOverText(handover);
    }
  }
  return "";
}

// Each transfer is handed over at most once and only toward its own destination: never queued
// twice, never again once its destination has it, never toward the other agent.
std::string eachTransferHandedOverOnce(ExploredModel* w) {
  const RelayRecords records = w->m().relayState().records();
  std::map<std::string, int> queued;
  for (const ExploredModel::Handover& handover : w->handovers) {
    if (handover.destinationHadIt) return "a transfer its destination already had was " + handedOverText(handover);
    // A text the destination took back has not arrived: it may go again.
    if (handover.kind == ExploredModel::Handover::Kind::queued && ++queued[handover.text] > 1 &&
        !w->tookBack.contains(handover.text)) {
      return "a transfer was twice " + handedOverText(handover);
    }
    for (const Agent destination : destinationsOf(records, handover.text)) {
      if (destination != handover.toward) {
        return "a transfer toward " + std::string(label(destination)) + " was " + handedOverText(handover);
      }
    }
  }
  return "";
}

// A card that cannot go on says why: a transfer shown as not sent has its reason (kept from its
// failure, or plainly that it was not sent), also after Kelvo started again; and "Up to date" is
// never said of a source that is not read, busy, or whose branches cannot be told apart.
std::string cardSaysWhy(ExploredModel* w) {
  const KelvoWorkspaceSnapshot window = w->snapshot();
  const auto phase = window.state.phase();
  if (phase == KelvoWorkspaceState::Phase::notSent && !window.error) {
    return "the card shows a transfer not sent without a reason";
  }
  if (phase != KelvoWorkspaceState::Phase::upToDate) return "";
  const std::optional<Conversation>& shown = w->m().conversation();
  if (!shown) return w->m().sourceReference() ? "\"Up to date\" for a source that was not read" : "";
  if (shown->isBusy || shown->hasAmbiguousBranches) return "\"Up to date\" for a source that cannot be carried from";
  return "";
}

// Every press of an enabled action did something the window shows.
std::string pressesDidSomething(ExploredModel* w) {
  return w->silentPresses.empty() ? "" : "an enabled " + w->silentPresses.front() + " did nothing and said nothing";
}

// A note that went out with a transfer (or a start) lives in that saved transfer from the moment it
// is saved: neither the draft of its direction, nor the instructions the window shows for it, nor a
// start's next draft hold it again, where the next transfer would carry it a second time. (The
// scenarios never type one note twice.) A transfer set aside gave its note back to the draft.
std::string noSentNoteAsTheNextDraft(ExploredModel* w) {
  const KelvoModel& m = w->m();
  const auto holds = [](const std::string& note, const std::string& sent) {
    return !sent.empty() && text::trimmed(note) == sent;
  };
  for (const RelayTransfer& t : m.relayState().transfers()) {
    if (t.isSetAside()) continue;
    const std::string which = "the note of transfer " + t.id + " (" + t.instruction + ")";
    if (holds(m.relayState().draft(t.pairID, t.source).instruction, t.instruction)) {
      return "the draft of its direction still holds " + which;
    }
    if (m.selectedPairID() == t.pairID && m.source() == t.source && holds(m.instruction(), t.instruction)) {
      return "the instructions still hold " + which;
    }
  }
  for (const RelayInitialTransfer& i : m.relayState().initialTransfers()) {
    const std::string which = "the note of start " + i.id + " (" + i.instruction + ")";
    if (i.nextInstruction && holds(*i.nextInstruction, i.instruction)) return "its next draft holds " + which;
    if (m.selectedInitialID() == i.id && holds(m.instruction(), i.instruction)) {
      return "the instructions still hold " + which;
    }
  }
  return "";
}

// The checks of what Kelvo handed over and kept, for every world.
void addTransferChecks(ScheduleWorld& s, ExploredModel* w) {
  w->world = &s;
  s.invariant("a saved transfer never vanishes nor goes back to pending", [w] { return savedTransfersStay(w); });
  s.invariant("what is handed over is a transfer of that direction",
              [w] { return handedOverTransfersOfThatDirection(w); });
  s.invariant("each transfer is handed over once, toward its destination",
              [w] { return eachTransferHandedOverOnce(w); });
  s.invariant("every typed note is kept", [w] { return notesKept(w); });
  s.invariant("a note that went out is never the next draft", [w] { return noSentNoteAsTheNextDraft(w); });
  s.invariant("the relay file holds the published records", [w] { return recordsOnDisk(w); });
  s.invariant("no failure about a received transfer", [w] { return noFailureAboutReceived(w); });
  s.invariant("a card that cannot go on says why", [w] { return cardSaysWhy(w); });
  s.invariant("an enabled press does something", [w] { return pressesDidSomething(w); });
  s.describeWith([w] { return w->describe(); });
  s.busyWhile([w] { return w->m().isSending() || w->m().isLoading() || w->m().isCheckingReceipts(); });
}

// A quit request: the guard may let the application go only when nothing is lost by it.
void requestQuit(ModelWorld* w) {
  if (!w->quitGuard->applicationShouldTerminate()) return;
  const KelvoModel& m = w->m();
  if (m.isSending()) w->quitProblems.push_back("quit while a send ran");
  if (m.hasUnsavedDraft()) w->quitProblems.push_back("quit with an unsaved edit");
  // Whatever work still waits, everything published is on disk once quitting is allowed.
  RelayRecords onDisk;
  if (const std::string problem = readRecordsOnDisk(w, onDisk); !problem.empty()) {
    w->quitProblems.push_back("quit with " + problem);
  } else if (onDisk != publishedRecords(w)) {
    w->quitProblems.push_back("quit while the relay file differs from the published records");
  }
  // And so are the notes not applied that the window shows.
  std::vector<std::string> keptOnDisk;
  try {
    if (const auto kept = readKeptNotesFile(w->f.home.notesFile())) keptOnDisk = kept->notesNotApplied;
  } catch (const std::exception& e) {
    w->quitProblems.push_back(std::string("quit with notes that cannot be read: ") + e.what());
  }
  if (keptOnDisk != m.untakenNotes()) w->quitProblems.push_back("quit while notes not applied are not on disk");
  w->monitor->startAutomaticMonitoring();  // the quit did not happen here: monitoring goes on
}

// The user's action: counted, so the notes check knows what the user did since.
std::function<void()> userAction(ExploredModel* w, std::function<void()> run) {
  return [w, run = std::move(run)] {
    ++w->actions;
    run();
  };
}

KelvoCommand command(const std::string& note) { return *KelvoCommand::parse("/kelvo " + note); }

// The user dismisses the notes not applied, or the failure line, whenever they are shown.
void addDismissals(ScheduleWorld& s, ExploredModel* w) {
  s.anytime("dismiss the notes not applied",
            [w] { dismissedByUser(w, ShownIn::notes, [w] { w->m().dismissUntakenNotes(); }); },
            [w] { return !w->m().untakenNotes().empty(); });
  s.anytime("dismiss the failure", [w] { dismissedByUser(w, ShownIn::failure, [w] { w->m().setError(std::nullopt); }); },
            [w] { return w->m().error().has_value() && !w->m().isSending(); });
}

// What cannot reload the workspace under a running send, each with a note that must be kept: a
// hand-off URL, a command typed in Claude Code (`desktopID` names its conversation) and a command
// with no conversation (paste mode).
void addRefusalsDuringTheSend(ScheduleWorld& s, ExploredModel* w, std::string desktopID) {
  const auto during = [w] { return w->m().isSending(); };
  s.anytime("a hand-off URL with a note arrives during the send", userAction(w, [w] {
              w->notes.push_back({"From the link"});
              w->m().open("kelvo://handoff?source=claude&instruction=From%20the%20link");
            }),
            during);
  s.anytime("a command typed in Claude Code arrives during the send", userAction(w, [w, desktopID] {
              w->notes.push_back({"From Claude Code"});
              w->m().receiveInterceptedCommand(command("From Claude Code"), Agent::claude,
                                               CapturedConversationIdentity::claudeDesktopID(desktopID), true);
            }),
            during);
  s.anytime("a command in paste mode arrives during the send", userAction(w, [w] {
              w->notes.push_back({"From paste mode"});
              w->m().receiveInterceptedCommand(command("From paste mode"), Agent::codex, std::nullopt, true);
            }),
            during);
}

// The notes file is replaced while Kelvo runs (a synced copy, a hand edit), holding what it held
// and a note not applied and an instruction of a conversation in no link of its own. What the new
// file holds is never lost: it stays in the file until Kelvo has read it, and then it is shown
// (among the notes not applied, or as the note that waits for a pick) until the user dismisses it.
void addNotesFileReplacements(ScheduleWorld& s, ModelWorld* w) {
  // The texts a copy brought that Kelvo has not shown yet; once shown, each is one of the notes
  // whose keeping the common checks follow (dismissals included).
  auto* unread = s.own(std::make_unique<std::vector<std::string>>());
  auto* copies = s.own(std::make_unique<int>(0));
  s.anytime("a synced copy replaces the notes file", [w, unread, copies] {
    const std::string n = std::to_string(++*copies);
    KeptNotes copy;
    try {
      copy = readKeptNotesFile(w->f.home.notesFile()).value_or(KeptNotes{});
    } catch (const std::exception&) {
    }
    copy.notesNotApplied.push_back("Synced sentence " + n);
    unread->push_back("Synced sentence " + n);
    // The file has room for one such note: one an earlier copy brought that Kelvo has not read yet
    // stays.
    if (!copy.receivedNote || !copy.receivedNote->instruction.starts_with("Synced note")) {
      copy.receivedNote = ReceivedNote{Agent::codex, "Synced note " + n, true, std::nullopt, std::nullopt};
      unread->push_back("Synced note " + n);
    }
    writeKeptNotesFile(w->f.home.notesFile(), copy);
  });
  s.invariant("nothing a replaced notes file held is lost", [w, unread]() -> std::string {
    std::optional<KeptNotes> onDisk;
    try {
      onDisk = readKeptNotesFile(w->f.home.notesFile());
    } catch (const std::exception&) {
    }
    const auto inFile = [&](const std::string& text) {
      if (!onDisk) return false;
      const auto& sentences = onDisk->notesNotApplied;
      return std::find(sentences.begin(), sentences.end(), text) != sentences.end() ||
             (onDisk->receivedNote && onDisk->receivedNote->instruction == text);
    };
    const KelvoWorkspaceSnapshot window = w->snapshot();
    for (auto it = unread->begin(); it != unread->end();) {
      if (notePlaced(w, window, *it)) {
        w->notes.push_back({*it});
        it = unread->erase(it);
      } else if (inFile(*it)) {
        ++it;
      } else {
        return "\"" + *it + "\" of a replaced notes file was lost before Kelvo showed it";
      }
    }
    return "";
  });
}

void addCommonChecks(ScheduleWorld& s, ModelWorld* w) {
  s.anytime("ask to quit", userAction(w, [w] { requestQuit(w); }));
  s.invariant("the quit guard lets nothing be lost",
              [w]() -> std::string { return w->quitProblems.empty() ? "" : w->quitProblems.front(); });
  s.invariant("only what was shown is sent, once", [w] { return sentWhatWasShown(w); });
  addTransferChecks(s, w);
}

std::unique_ptr<ModelWorld> makeWorld(ScheduleWorld& s, bool paired = true, bool byHand = false) {
  auto world = std::make_unique<ModelWorld>(paired, byHand);
  s.executor = &world->f.executor;
  return world;
}

// The workspace stays shown a while longer once the run has settled: its receipt ticks run to the
// end, whatever order the run left them in. For the final checks of what arrived.
void letReceiptTicksRun(ExploredModel* w) {
  w->f.executor.holdBackground(false);
  w->f.executor.advance(std::chrono::seconds(10));
  w->f.executor.runUntilIdle();
}

// ---- the scenarios ----

// The press of the primary action (Send, Retry or Start), with what the window showed.
void pressPrimary(ModelWorld* w) {
  w->shownAtPress.push_back(w->shownPreview());
  const bool enabled = w->snapshot().canSend;
  const std::uint64_t before = w->m().changes().notificationCount();
  if (w->m().activePair()) {
    w->m().sendRelay();
  } else {
    w->m().startNewRelay();
  }
  w->notePress("Send", enabled, before);
}

// A press that copies for a paste by hand (the primary action where Claude is reached by hand, or
// Copy), with what the window showed, the agent it was meant for and what reached the clipboard.
void copyForPaste(ModelWorld* w, bool primary) {
  ExploredModel::Handover handover;
  handover.toward = w->m().destination();
  const std::set<std::string> received = w->receivedPayloads();
  w->shownAtPress.push_back(w->shownPreview());
  platform::Pasteboard& pasteboard = w->desktop.pasteboard();
  const std::int64_t before = pasteboard.changeCount();
  const KelvoWorkspaceSnapshot window = w->snapshot();
  const std::uint64_t changes = w->m().changes().notificationCount();
  if (primary) {
    w->m().sendRelay();
  } else {
    w->m().copy(pasteboard);
  }
  // Nothing copied: the clipboard as it was, or emptied of an earlier copy by a press that failed.
  if (pasteboard.changeCount() == before || !pasteboard.string()) {
    w->notePress(primary ? "Send" : "Copy", primary ? window.canSend : window.canCopy, changes);
    return;
  }
  handover.text = pasteboard.string().value_or("");
  handover.destinationHadIt = received.contains(handover.text);
  w->copied.push_back(handover.text);
  w->handovers.push_back(std::move(handover));
}

// The user pastes into `agent`'s conversation, and sends there, the oldest text copied for it that
// was not pasted there yet.
std::optional<std::string> nextPaste(ModelWorld* w, Agent agent) {
  const std::vector<std::string>& done = agent == Agent::claude ? w->pasted : w->pastedIntoCodex;
  for (const ExploredModel::Handover& handover : w->handovers) {
    if (handover.toward == agent && std::find(done.begin(), done.end(), handover.text) == done.end()) {
      return handover.text;
    }
  }
  return std::nullopt;
}
// Into Claude Code, `whileAToolRuns` pastes while a turn the user started runs a tool: the editor
// queues the paste into that turn. Nothing is pasted into Claude Code while a prompt there waits
// for its reply.
void pasteInto(ScheduleWorld& s, ModelWorld* w, Agent agent, const std::string& name, bool whileAToolRuns = false) {
  s.anytime(
      name,
      [w, agent, whileAToolRuns] {
        const std::string text = nextPaste(w, agent).value_or("");
        if (agent == Agent::claude && whileAToolRuns) {
          const std::string prompt = "Run the tests " + std::to_string(w->pasted.size());
          w->pasted.push_back(prompt);  // typed, not copied: no press showed it
          w->pasted.push_back(text);
          w->claude.pasteIntoRunningTurn(w->destination, prompt, text);
        } else if (agent == Agent::claude) {
          w->pasted.push_back(text);
          w->claude.appendUserMessage(w->destination, text);
        } else {
          w->pastedIntoCodex.push_back(text);
          appendMessage(w->codexPath, Agent::codex, "user", text);
          appendMessage(w->codexPath, Agent::codex, "assistant", "Thanks");
        }
      },
      [w, agent] {
        return nextPaste(w, agent).has_value() && (agent == Agent::codex || !w->claude.awaitsReply(w->destination));
      });
}

// The user took `texts` back in the Claude conversation: each is no longer pasted there.
void tookBack(ModelWorld* w, const std::vector<std::string>& sent) {
  std::vector<std::string> texts = sent;
  for (const std::string& text : sent) {
    if (const auto changed = w->changedPastes.find(text); changed != w->changedPastes.end()) {
      texts.push_back(changed->second);
    }
  }
  for (const std::string& text : texts) {
    const auto it = std::find(w->pasted.rbegin(), w->pasted.rend(), text);
    if (it != w->pasted.rend()) w->pasted.erase(std::next(it).base());
    w->tookBack.insert(text);
  }
}

// What the user does in Claude Code's editor besides pasting: a paste sent while the model is
// slow, then withdrawn with Esc before any reply and sent again, or another prompt sent in its
// place, or answered after all; and the last prompt rewound away (Esc Esc, "Restore
// conversation") with another sent instead. The fake app writes what the tool writes for each.
void takeBackInClaude(ScheduleWorld& s, ModelWorld* w) {
  const auto awaiting = [w] { return w->claude.awaitsReply(w->destination); };
  s.anytime(
      "paste into Claude Code; its reply is slow",
      [w] {
        const std::string text = nextPaste(w, Agent::claude).value_or("");
        w->pasted.push_back(text);
        w->claude.sendAwaitingReply(w->destination, text);
      },
      [w, awaiting] { return nextPaste(w, Agent::claude).has_value() && !awaiting(); });
  // Taken back once Kelvo has seen it arrive, as it sees every prompt the tool writes.
  const auto seenAndAwaiting = [w, awaiting] { return awaiting() && w->receivedPayloads().contains(w->pasted.back()); };
  s.anytime(
      "withdraw it before any reply and send it again",
      [w] { w->claude.withdrawAndSend(w->destination, w->pasted.back()); }, seenAndAwaiting);
  s.anytime(
      "withdraw it before any reply and send another prompt",
      [w] {
        tookBack(w, {w->pasted.back()});
        w->pasted.push_back("Something else first");  // typed, not copied: no press showed it
        w->claude.withdrawAndSend(w->destination, w->pasted.back());
      },
      seenAndAwaiting);
  // The reply comes late: after Kelvo has looked, so any of the three may follow its look.
  s.anytime(
      "its reply comes", [w] { w->claude.answer(w->destination); }, seenAndAwaiting);
  s.anytime(
      "rewind the last prompt away and send another",
      [w] {
        tookBack(w, w->claude.rewindLastPromptAndSend(w->destination, "Instead of that"));
        w->pasted.push_back("Instead of that");
      },
      // Not the conversation's own first prompt; once a transfer has arrived there.
      [w] {
        const auto& transfers = w->m().relayState().transfers();
        return w->claude.canRewind(w->destination) && w->claude.userMessages(w->destination).size() > 1 &&
               std::any_of(transfers.begin(), transfers.end(),
                           [](const RelayTransfer& t) { return t.source == Agent::codex && t.isReceived(); });
      });
  // Rewound past every transfer, to before the conversation's first prompt: the tool begins it
  // anew and shows none of them.
  s.anytime(
      "rewind to before the first prompt and send another",
      [w] {
        tookBack(w, w->claude.rewindToTheStartAndSend(w->destination, "Start over"));
        w->pasted.push_back("Start over");
        w->rewoundToTheStart = true;
      },
      // Once a transfer has arrived there (often two or more have).
      [w] {
        const auto& transfers = w->m().relayState().transfers();
        return !w->claude.awaitsReply(w->destination) && !w->rewoundToTheStart &&
               std::any_of(transfers.begin(), transfers.end(),
                           [](const RelayTransfer& t) { return t.source == Agent::codex && t.isReceived(); });
      });
}

// Send while receipt ticks run and the source grows.
void sendWithReceiptTick(ScheduleWorld& s) {
  ModelWorld* w = s.own(makeWorld(s));
  w->m().setInstruction("Please review it");
  w->m().startReceiptPolling();
  s.anytime("the source grows", [w] { w->growSource("One more thing"); });
  s.action("press Send", userAction(w, [w] { pressPrimary(w); }), [w] { return w->snapshot().canSend; });
  addCommonChecks(s, w);
  s.atEnd("a send without an error delivered", [w]() -> std::string {
    if (w->m().error() || w->m().relayState().transfers().empty()) return "";
    return w->delivered().size() == 2 ? "" : "the transfer was saved without an error but never delivered";
  });
}

// Retry a saved transfer (its first delivery was refused) that the user meanwhile pasted by hand.
void retryWithHandPastedCopy(ScheduleWorld& s) {
  ModelWorld* w = s.own(makeWorld(s));
  w->m().setInstruction("Please review it");
  w->claude.setDraft("mine");
  w->m().sendRelay();
  w->f.executor.runUntil([w] { return !w->m().isSending(); }, std::chrono::minutes(5));
  w->claude.setDraft("");
  w->m().startReceiptPolling();
  const std::string saved = w->m().previousCopy().value_or("");
  // The user pastes the saved message before pressing Retry: pasting it while or after Kelvo
  // sends it again would be the user's own race.
  s.anytime(
      "paste by hand",
      [w, saved] {
        w->pasted.push_back(saved);
        w->claude.appendUserMessage(w->destination, saved);
      },
      [w] { return w->shownAtPress.empty(); });
  s.action("press Retry", userAction(w, [w] { pressPrimary(w); }), [w] { return w->snapshot().canSend; });
  addCommonChecks(s, w);
  s.atEnd("the saved transfer arrived once", [w, saved]() -> std::string {
    const auto delivered = w->delivered();
    if (std::count(delivered.begin(), delivered.end(), saved) != 1) return "the saved message is not there once";
    return w->m().relayState().pendingTransfers().empty() ? "" : "a transfer is still pending";
  });
}

// Start in Claude fails (the press cannot be verified: no retry), the user imports the same
// transcript again and presses Start again.
void startFailReimportStart(ScheduleWorld& s) {
  ModelWorld* w = s.own(makeWorld(s, false));
  w->m().setInstruction("Please continue");
  w->claude.setSendPressStatus(-25200);
  w->m().startReceiptPolling();
  const auto start = [w] { return w->snapshot().canSend && !w->m().activePair(); };
  s.action("press Start", userAction(w, [w] { pressPrimary(w); }), start);
  s.action("clear Claude's editor and import the transcript again",
           userAction(w,
                      [w] {
                        w->claude.setDraft("");
                        w->m().load(w->codexPath);
                      }),
           [w] { return !w->m().isSending(); });
  s.action("press Start again", userAction(w, [w] { pressPrimary(w); }), start);
  addCommonChecks(s, w);
  s.invariant("one creation per initial transfer", [w]() -> std::string {
    return w->claude.sendPresses() <= static_cast<int>(w->m().relayState().initialTransfers().size())
               ? ""
               : std::to_string(w->claude.sendPresses()) + " creations for " +
                     std::to_string(w->m().relayState().initialTransfers().size()) + " initial transfers";
  });
}

// Two commands typed in Claude conversations of two pairs, and a transcript opened meanwhile.
void twoCommandsAndALoad(ScheduleWorld& s) {
  ModelWorld* w = s.own(makeWorld(s));
  const std::string second = w->claude.addConversation("Second");
  const std::string otherCodex =
      w->f.home.writeCodex("0199a2b3-c4d5-7e6f-8091-a2b3c4d5e6f8", {{"user", "Other work"}, {"assistant", "Done"}});
  pairInChooser(w->f.executor, w->m(), referenceOf(otherCodex, Agent::codex), w->claude.reference(second));
  openDirection(w->m(), w->pair, Agent::codex);
  w->f.settle();
  const auto typed = [w](std::string desktopID, std::string note) {
    return userAction(w, [w, desktopID, note] {
      w->notes.push_back({note});
      w->m().receiveInterceptedCommand(command(note), Agent::claude,
                                       CapturedConversationIdentity::claudeDesktopID(desktopID), true);
      w->m().appendStatus("\nRemoved the command from the original editor.");
    });
  };
  s.action("a command in the first conversation", typed(w->destination, "first note"));
  s.action("a command in the second conversation", typed(second, "second note"));
  s.anytime("open a transcript", userAction(w, [w, otherCodex] {
              w->m().setSource(Agent::codex);
              w->m().load(otherCodex);
            }));
  addCommonChecks(s, w);
}

// A source headed for a new conversation, idle, grows under receipt ticks while the user loads it
// again: once the run is quiet, the panel shows every message of its transcript.
void anIdleSourceGrowsUnderTicks(ScheduleWorld& s) {
  ModelWorld* w = s.own(makeWorld(s, false));
  w->m().startReceiptPolling();
  s.anytime("the source grows", [w] { w->growSource("One more thing"); });
  s.anytime("the source grows again", [w] { w->growSource("And another"); });
  s.action("load the source again", userAction(w, [w] { w->m().load(w->codexPath); }),
           [w] { return !w->m().isLoading(); });
  addCommonChecks(s, w);
  s.atEnd("every message of the transcript is shown", [w]() -> std::string {
    const std::size_t onDisk = TranscriptReader::read(w->codexPath, Agent::codex).messages.size();
    const auto& shown = w->m().conversation();
    if (!shown) return "no conversation is shown";
    if (shown->messages.size() != onDisk) {
      return std::to_string(shown->messages.size()) + " messages shown, " + std::to_string(onDisk) + " written";
    }
    return w->m().kept().isRefreshingBusySource ? "a look at the source never ended" : "";
  });
}

// Copy while receipt ticks run and the source may grow; the copy is pasted by hand.
void copyWithReceiptTick(ScheduleWorld& s) {
  ModelWorld* w = s.own(makeWorld(s));
  w->m().setInstruction("Please review it");
  w->m().startReceiptPolling();
  s.anytime("the source grows", [w] { w->growSource("One more thing"); });
  s.action("Copy", userAction(w, [w] { copyForPaste(w, false); }),
           [w] { return !w->m().isLoading() && !w->m().isSending(); });
  s.action("paste by hand", [w] {
    if (w->copied.empty()) return;
    w->pasted.push_back(w->copied.back());
    w->claude.appendUserMessage(w->destination, w->copied.back());
  });
  addCommonChecks(s, w);
  s.atEnd("the pasted copy is received", [w]() -> std::string {
    if (w->copied.empty()) return "";  // the copy found the source changed: nothing was saved
    if (!w->m().relayState().pendingTransfers().empty()) return "the pasted transfer is still pending";
    return "";
  });
}

// A start copied by hand and pasted into a new Claude Code conversation, in a project folder made
// for it, while receipt ticks run: another conversation goes on and one begins in another project
// at any moment, so the ticks' looks, the checks' looks at the trees and those changes meet in any
// order. The start is copied, and looked for once, before: the conversation that holds the paste
// is found by what the ticks look at after a change, and bound within the ticks after it.
void startPastedIntoANewProject(ScheduleWorld& s) {
  ModelWorld* w = s.own(makeWorld(s, false, true));
  const std::string other =
      w->f.home.writeClaude("5e0d5e0d-0000-4000-8000-0000000000b1", {{"user", "Other"}, {"assistant", "Ok"}});
  w->m().setInstruction("Carry on");
  w->m().startReceiptPolling();
  copyForPaste(w, false);
  for (int tick = 0; tick < 2; ++tick) {
    w->f.executor.advance(std::chrono::seconds(2));
    w->f.settle();
  }
  if (w->copied.empty() || w->m().relayState().pendingInitialTransfers().empty()) {
    throw std::logic_error("the start was not copied");
  }
  s.anytime("another conversation goes on",
            [other] { appendMessage(other, Agent::claude, "user", "Unrelated", "x", "u2"); });
  s.anytime("a conversation begins in another project", [w] {
    const std::string id = "5e0d5e0d-0000-4000-8000-0000000000b2";
    w->f.home.write("home/.claude/projects/-other/" + id + ".jsonl", claudeTranscript(id, {{"user", "Hi"}}));
  });
  s.action("paste into a new conversation in a new project", [w] {
    const std::string id = "5e0d5e0d-0000-4000-8000-0000000000b3";
    w->pasted.push_back(w->copied.back());
    w->f.home.write("home/.claude/projects/-new/" + id + ".jsonl",
                    claudeTranscript(id, {{"user", w->copied.back()}, {"assistant", "On it"}}));
  });
  addCommonChecks(s, w);
  s.atEnd("the new conversation is bound", [w]() -> std::string {
    return w->m().relayState().pendingInitialTransfers().empty() ? "" : "the start still waits for its paste";
  });
}

// Notes typed before and after a Send, with a quit request at any moment: keystrokes publish at
// once and are written in the background. The file only ever holds a state the model published,
// a delivery starts only once its transfer is on disk, and the newest state is the one kept.
void keystrokesSendAndQuit(ScheduleWorld& s) {
  ModelWorld* w = s.own(makeWorld(s));
  auto history = std::make_shared<std::vector<RelayRecords>>(1, publishedRecords(w));
  const auto type = [w](std::string note) { return userAction(w, [w, note] { w->m().setInstruction(note); }); };
  s.action("type", type("Please"));
  s.action("type more", type("Please review it"));
  s.action("press Send", userAction(w, [w] { pressPrimary(w); }), [w] { return w->snapshot().canSend; });
  s.action("type the next note", type("And then the tests"), [w] { return !w->m().isSending(); });
  s.action("type on", type("And then the tests, please"));
  addCommonChecks(s, w);
  s.invariant("the relay file holds a state the model published", [w, history]() -> std::string {
    const RelayRecords published = publishedRecords(w);
    if (history->back() != published) history->push_back(published);
    RelayRecords onDisk;
    if (const std::string problem = readRecordsOnDisk(w, onDisk); !problem.empty()) return problem;
    return std::find(history->begin(), history->end(), onDisk) != history->end()
               ? ""
               : "the relay file holds records the model never published";
  });
  s.invariant("a delivery starts once its transfer is on disk", [w]() -> std::string {
    const auto delivered = w->delivered();
    if (delivered.size() < 2) return "";
    RelayRecords onDisk;
    if (const std::string problem = readRecordsOnDisk(w, onDisk); !problem.empty()) return problem;
    for (std::size_t i = 1; i < delivered.size(); ++i) {
      const bool saved = std::any_of(onDisk.transfers.begin(), onDisk.transfers.end(),
                                     [&](const RelayTransfer& t) { return t.payload == delivered[i]; });
      if (!saved) return "a payload was delivered that the relay file does not hold";
    }
    return "";
  });
  s.atEnd("the newest note is on disk", [w]() -> std::string {
    RelayRecords onDisk;
    if (const std::string problem = readRecordsOnDisk(w, onDisk); !problem.empty()) return problem;
    if (w->m().hasUnsavedDraft()) return "a note is left unsaved";
    return onDisk == publishedRecords(w) ? "" : "the relay file differs from the published records";
  });
}

// What else the user does in Claude Code with a transfer copied for it: pastes it and changes it
// before sending it (a word added to its first and last lines, a line typed in), and opens the
// conversation in a second terminal, pastes there, and closes both (the second first; the tool
// then resumes the first's branch). While both are open a receipt in either stands.
constexpr const char* typedIntoTheChangedPaste = "Mind the tests.";
constexpr const char* answerToTheChangedPaste = "Minding them.";

void editedPasteAndSecondTerminal(ScheduleWorld& s, ModelWorld* w) {
  const auto awaiting = [w] { return w->claude.awaitsReply(w->destination); };
  // Long enough for its own words to tell it once changed: two lines or more, forty characters.
  const auto editable = [w] {
    const std::optional<std::string> text = nextPaste(w, Agent::claude);
    if (!text || text->size() < 40) return false;
    std::size_t lines = 0;
    std::istringstream in(*text);
    for (std::string line; std::getline(in, line);) lines += line.find_first_not_of(" \t") != std::string::npos;
    return lines >= 2;
  };
  s.anytime(
      "paste into Claude Code, changed before it is sent",
      [w] {
        const std::string text = nextPaste(w, Agent::claude).value_or("");
        const std::size_t end = text.find('\n');
        // A word added to its first line and to its last, a line typed in after the first.
        const std::string changed =
            text.substr(0, end) + " now\n" + typedIntoTheChangedPaste + text.substr(end) + " again";
        w->pasted.push_back(text);     // it stands there, changed
        w->pasted.push_back(changed);  // typed as the user changed it: no press showed it
        w->changedPastes[changed] = text;
        w->claude.sendAnswered(w->destination, changed, answerToTheChangedPaste);
      },
      [awaiting, editable] { return editable() && !awaiting(); });
  // What goes back to Codex once it was sent: only the line typed in, none of the transfer's. After
  // the user's other turns, with one terminal on the conversation.
  s.action("turn to Claude \u2192 Codex after the changed paste",
           userAction(w, [w] { w->m().chooseWorkspaceRoute(w->pair.id + ":" + std::string(rawValue(Agent::claude))); }),
           [w, awaiting] {
             return !w->changedPastes.empty() && !awaiting() && !w->claude.hasSecondTerminal(w->destination);
           });
  s.action("Copy for Codex after the changed paste",
           userAction(w, [w] { copyForPaste(w, false); }),
           [w] { return !w->changedPastes.empty() && w->m().destination() == Agent::codex && w->snapshot().canCopy; });
  s.invariant("what was typed into a changed paste goes back with its answer", [w]() -> std::string {
    const std::string answered =
        std::string("me: ") + typedIntoTheChangedPaste + "\n\nclaude: " + answerToTheChangedPaste;
    for (const RelayTransfer& back : w->m().relayState().transfers()) {
      if (back.source == Agent::claude &&
          back.payload.find(std::string("claude: ") + answerToTheChangedPaste) != std::string::npos &&
          back.payload.find(answered) == std::string::npos) {
        return "transfer " + back.id + " carries the answer to a changed paste without the line typed into it";
      }
    }
    return "";
  });
  bool* opened = s.own(std::make_unique<bool>(false));
  s.anytime(
      "open the Claude conversation in a second terminal",
      [w, opened] {
        *opened = true;
        w->claude.openSecondTerminal(w->destination);
      },
      [opened, awaiting] { return !*opened && !awaiting(); });
  auto* inSecond = s.own(std::make_unique<std::vector<std::string>>());
  s.anytime(
      "paste into the second terminal",
      [w, inSecond] {
        const std::string text = nextPaste(w, Agent::claude).value_or("");
        w->pasted.push_back(text);
        inSecond->push_back(text);
        w->claude.sendInSecondTerminal(w->destination, text);
      },
      [w] { return w->claude.hasSecondTerminal(w->destination) && nextPaste(w, Agent::claude).has_value(); });
  // The first terminal goes on after it: the second one's branch is no longer the one written last.
  s.anytime(
      "send a prompt in the first terminal",
      [w] {
        w->pasted.push_back("Carry on");  // typed, not copied: no press showed it
        w->claude.appendUserMessage(w->destination, "Carry on");
      },
      [w, awaiting] { return w->claude.pastedInSecondTerminal(w->destination) && !awaiting(); });
  // Once the card shows what was pasted there arrived (while it does not, the run ends with both
  // open).
  s.anytime(
      "close both terminals, the second first",
      [w, inSecond] {
        inSecond->clear();
        tookBack(w, w->claude.closeTerminals(w->destination));
      },
      [w, inSecond, awaiting] {
        if (!w->claude.hasSecondTerminal(w->destination) || inSecond->empty() || awaiting()) return false;
        const std::set<std::string> received = w->receivedPayloads();
        return std::all_of(inSecond->begin(), inSecond->end(),
                           [&](const std::string& text) { return received.contains(text); });
      });
  // Once the second terminal wrote a branch of its own, either may show what arrived: it stays
  // received while both are open, whatever the first one takes back.
  auto* standing = s.own(std::make_unique<std::set<std::string>>());
  s.invariant("a receipt stands while two terminals show the conversation", [w, standing]() -> std::string {
    if (!w->claude.pastedInSecondTerminal(w->destination)) {
      standing->clear();
      return "";
    }
    for (const RelayTransfer& t : w->m().relayState().transfers()) {
      if (t.isReceived()) standing->insert(t.id);
      if (!t.isReceived() && standing->contains(t.id)) {
        return "transfer " + t.id + " arrived but is " + std::string(rawValue(t.status)) +
               " while two terminals show the conversation";
      }
    }
    return "";
  });
}

// The copy-by-hand path both ways where Claude cannot be driven (this Linux desktop): Copy for
// Codex, the other direction's "Copy for Claude Code" (while the first may still wait for its
// paste), the way back, the pastes landing in either transcript at any step (one into Claude Code
// queued into a turn that runs a tool), a paste into Claude Code withdrawn before any reply (sent
// again, or another prompt sent instead), the last prompt rewound away, receipt ticks, a
// compaction of the Claude conversation and Kelvo started again on the same records at any step.
void copyByHandBothWays(ScheduleWorld& s) {
  ModelWorld* w = s.own(makeWorld(s, true, true));
  w->m().startReceiptPolling();
  const auto type = [w](std::string note) {
    return [w, note] {
      dismissedByUser(w, ShownIn::editor, [w, note] { w->m().setInstruction(note); });
      w->notes.push_back({note});
    };
  };
  const auto turn = [w](Agent from) {
    return userAction(w, [w, from] { w->m().chooseWorkspaceRoute(w->pair.id + ":" + std::string(rawValue(from))); });
  };
  const auto copyForClaude = userAction(w, [w] { copyForPaste(w, true); });
  const auto towardClaude = [w] {
    const KelvoWorkspaceSnapshot window = w->snapshot();
    return window.copiesByHand && window.canSend;
  };
  const auto copyForCodex = userAction(w, [w] { copyForPaste(w, false); });
  const auto towardCodex = [w] { return w->m().destination() == Agent::codex && w->snapshot().canCopy; };
  s.action("turn to Claude \u2192 Codex", turn(Agent::claude));
  s.action("type a note for Codex", type("Over to Codex"));
  s.action("Copy for Codex", copyForCodex, towardCodex);
  s.action("type the next note for Codex", type("Then the tests"));
  s.action("turn to Codex \u2192 Claude", turn(Agent::codex));
  s.action("type a note for Claude", type("Please review the parser change and its tests"));
  s.action("Copy for Claude Code", copyForClaude, towardClaude);
  s.action("Copy for Claude Code again", copyForClaude, towardClaude);
  s.action("turn back to Claude \u2192 Codex", turn(Agent::claude));
  s.action("Copy for Codex again", copyForCodex, towardCodex);
  // More transfers into Claude Code, for a rewind past several of them.
  s.action("turn to Codex \u2192 Claude once more", turn(Agent::codex));
  s.action("type another note for Claude", type("And the edge cases"));
  s.action("Copy the next one for Claude Code", copyForClaude, towardClaude);
  pasteInto(s, w, Agent::claude, "paste into Claude Code");
  pasteInto(s, w, Agent::claude, "paste into Claude Code once more, while it runs a tool", true);
  pasteInto(s, w, Agent::codex, "paste into Codex");
  pasteInto(s, w, Agent::codex, "paste into Codex once more");
  takeBackInClaude(s, w);
  pasteInto(s, w, Agent::claude, "paste into Claude Code again");
  editedPasteAndSecondTerminal(s, w);
  // The user compacts the Claude conversation (its history stays, as the tool shows it).
  s.anytime(
      "compact the Claude conversation", [w] { w->claude.compact(w->destination); },
      [w] { return !w->claude.awaitsReply(w->destination); });
  // Once something waits for its paste; not while a send runs (quitting waits for it).
  s.anytime("Kelvo starts again", [w] { w->restart(); },
            [w] { return !w->handovers.empty() && !w->m().isSending(); });
  addCommonChecks(s, w);
  s.invariant("nothing that arrived goes back", [w]() -> std::string {
    for (const RelayTransfer& back : w->m().relayState().transfers()) {
      if (back.source != Agent::claude) continue;
      for (const RelayTransfer& came : w->m().relayState().transfers()) {
        if (came.source != Agent::codex) continue;
        if (back.payload.find(came.payload) != std::string::npos) {
          return "transfer " + back.id + " carries transfer " + came.id + " back to Codex";
        }
        // Nor its note or a line of Codex's own from it, as a paste changed before it was sent
        // holds them.
        std::istringstream lines(came.payload);
        for (std::string line; std::getline(lines, line);) {
          if ((line.starts_with("codex: ") || (!came.instruction.empty() && line == came.instruction)) &&
              back.payload.find(line) != std::string::npos) {
            return "transfer " + back.id + " carries \"" + line + "\" of transfer " + came.id + " back to Codex";
          }
        }
      }
    }
    return "";
  });
  // A position never moves behind a transfer still received: each direction's checkpoint is the end
  // of its last transfer received, in the order they were made.
  s.invariant("no position behind a transfer still received", [w]() -> std::string {
    const RelayState& state = w->m().relayState();
    for (const Agent from : allAgents) {
      std::optional<std::string> last;
      for (const RelayTransfer& t : state.transfers()) {
        if (t.source == from && t.isReceived() && t.sourceThrough) last = t.sourceThrough;
      }
      const auto& checkpoints = state.records().checkpoints;
      const auto found = checkpoints.find(pairSideKey(w->pair.id, from));
      const std::optional<std::string> checkpoint =
          found == checkpoints.end() ? std::nullopt : std::optional<std::string>(found->second);
      if (checkpoint != last) {
        return std::string("the checkpoint from ") + std::string(rawValue(from)) + " is " +
               checkpoint.value_or("none") + ", not the end of its last transfer received (" + last.value_or("none") +
               ")";
      }
    }
    return "";
  });
  // What the tool no longer shows never blocks the link: once the pastes have landed and the
  // receipt ticks have looked, each direction can be sent, waits for a paste still to come, or is
  // up to date.
  s.atEnd("each direction can go on", [w]() -> std::string {
    letReceiptTicksRun(w);
    for (const Agent from : {Agent::codex, Agent::claude}) {
      w->m().chooseWorkspaceRoute(w->pair.id + ":" + std::string(rawValue(from)));
      w->f.settle();
      const KelvoWorkspaceSnapshot window = w->m().workspaceSnapshot();
      // Open in two terminals on two branches, the way back says how to go on: close one.
      const bool twoTerminals = window.error && window.error->find("more than one terminal") != std::string::npos;
      if (window.error && !twoTerminals) {
        return std::string("from ") + std::string(rawValue(from)) + ": " + *window.error;
      }
      const bool goesOn = twoTerminals || window.canSend || window.canCopy || window.hasPending ||
                          window.state.otherPending || window.state.busy ||
                          window.state.phase() == KelvoWorkspaceState::Phase::upToDate;
      if (!goesOn)
        return std::string("from ") + std::string(rawValue(from)) + " nothing can go on: " + window.statusTitle();
    }
    return "";
  });
  s.atEnd("Kelvo reads the Claude conversation whole and idle", [w]() -> std::string {
    const Conversation read = TranscriptReader::read(w->claude.transcriptPath(w->destination), Agent::claude);
    // A paste whose reply is slow may be the run's last step (its reply then never comes).
    if (read.isBusy && !w->claude.awaitsReply(w->destination)) {
      return "the Claude conversation reads as busy though every message was answered";
    }
    if (!w->rewoundToTheStart && read.messages.front().text != "Hello from Destination") {
      return "the history before a compaction is lost";
    }
    return "";
  });
  s.atEnd("every pasted transfer is received, and none taken back", [w]() -> std::string {
    letReceiptTicksRun(w);
    for (const RelayTransfer& t : w->m().relayState().transfers()) {
      const std::vector<std::string>& pasted = t.source == Agent::codex ? w->pasted : w->pastedIntoCodex;
      const bool stands = std::find(pasted.begin(), pasted.end(), t.payload) != pasted.end();
      // A transfer set aside and made again with the same text: the paste is the newer one's receipt.
      const auto& all = w->m().relayState().transfers();
      const bool sameTextArrived = std::any_of(all.begin(), all.end(), [&](const RelayTransfer& other) {
        return &other != &t && other.isReceived() && other.source == t.source && other.payload == t.payload;
      });
      if (!t.isReceived() && stands && !(t.isSetAside() && sameTextArrived)) {
        return "transfer " + t.id + " was pasted but is not received";
      }
      // Taken back in one terminal while another may still show it: it stands until they close.
      if (t.isReceived() && !stands && w->tookBack.contains(t.payload) &&
          !w->claude.hasSecondTerminal(w->destination)) {
        return "transfer " + t.id + " was taken back in Claude Code but is said to have arrived";
      }
      // Where it arrived is a message the tool shows.
      if (t.isReceived() && t.source == Agent::codex) {
        const Conversation read = TranscriptReader::read(w->claude.transcriptPath(w->destination), Agent::claude);
        const auto there = [&](const Message& m) { return m.id == *t.receivedMessageID; };
        // With a second terminal open, what it shows too.
        const bool elsewhere = w->claude.hasSecondTerminal(w->destination) &&
                               std::any_of(read.otherBranchMessages.begin(), read.otherBranchMessages.end(), there);
        if (std::none_of(read.messages.begin(), read.messages.end(), there) && !elsewhere) {
          return "transfer " + t.id + " is received in a message Claude Code no longer shows";
        }
      }
    }
    return "";
  });
}

// The Claude Code conversation's tool works on a reply and is killed before it writes one: the
// tool's register names a running program (a stand-in), which then ends, leaving the transcript
// on the prompt. Whatever order the receipt ticks' reads take around the kill, the conversation
// waits while the program runs and can be carried from once it is gone. The kill comes at any
// point once the card waits, or after `waitedFirst` more of the ticks (run in order): by then they
// have looked at the files and look at none while nothing changes, so only the tool's register
// tells of the kill.
void aClaudeToolKilledMidReply(ScheduleWorld& s, Duration waitedFirst) {
  ModelWorld* w = s.own(makeWorld(s, true, true));
  auto* tool = s.own(std::make_unique<platform::ChildProcess>(
      platform::ChildLaunch{.executable = "/bin/sleep", .arguments = {"600"}}));
  const ConversationReference claude = w->claude.reference(w->destination);
  std::ifstream stat("/proc/" + std::to_string(tool->pid()) + "/stat");
  const std::string fields((std::istreambuf_iterator<char>(stat)), {});
  std::istringstream after(fields.substr(fields.rfind(')') + 2));
  std::string start;
  for (int field = 3; field <= 22; ++field) after >> start;
  const std::string configuration = *ClaudeCodeSessions::configurationOf(claude.transcriptPath);
  std::filesystem::create_directories(configuration + "/sessions");
  const auto now = std::chrono::duration_cast<std::chrono::milliseconds>(
                       std::chrono::system_clock::now().time_since_epoch())
                       .count();
  std::ofstream(configuration + "/sessions/" + std::to_string(tool->pid()) + ".json")
      << nlohmann::json{{"pid", tool->pid()},
                        {"sessionId", claude.sessionID},
                        {"procStart", start},
                        {"pidDomain", ClaudeCodeSessions::processDomain().value_or("")},
                        {"status", "busy"},
                        {"statusUpdatedAt", now}}
             .dump();
  w->pasted.push_back("Keep going");  // typed by the user: no press showed it
  w->claude.appendUserMessage(w->destination, "Keep going", false);
  w->m().startReceiptPolling();
  w->f.settle();

  s.action("turn to Claude \u2192 Codex",
           userAction(w, [w] { w->m().chooseWorkspaceRoute(w->pair.id + ":" + std::string(rawValue(Agent::claude))); }));
  // Once the card waits for it, at any point of the ticks that follow.
  s.anytime(
      "the tool is killed",
      [w, tool, waitedFirst] {
        if (waitedFirst > Duration::zero()) {
          w->f.executor.holdBackground(false);
          w->f.executor.advance(waitedFirst);
          w->f.executor.runUntilIdle();
          w->f.executor.holdBackground(true);
        }
        tool->kill();
      },
      [w] { return w->m().source() == Agent::claude && !w->m().isLoading() && w->snapshot().state.busy; });
  s.action("Copy for Codex", userAction(w, [w] { copyForPaste(w, false); }),
           [w] { return w->m().destination() == Agent::codex && w->snapshot().canCopy; });
  addCommonChecks(s, w);
  s.invariant("no wait said to be unconfirmed while the tool's register tells", [w]() -> std::string {
    return w->snapshot().waitingReason.empty() ? "" : "the card says nothing tells whether the tool runs";
  });
  s.atEnd("once the tool is gone, the conversation can be carried from", [w, claude]() -> std::string {
    letReceiptTicksRun(w);
    if (KelvoModel::readReference(claude, w->m().codexHistory()).isBusy) return "the conversation still reads busy";
    if (w->m().source() == Agent::claude && w->snapshot().state.busy) {
      return "the card still waits for the killed tool";
    }
    return "";
  });
}

// What the Codex tool's queue command does with the message: accept it, refuse it, or accept it
// only after a while, while Kelvo keeps looking.
enum class CodexQueue { accepts, fails, slow };

// A workspace whose Send goes into Codex: a Claude Code conversation (the source) paired with a
// Codex thread and open from the Claude side. The Codex tool is the stand-in; its thread is busy
// with a turn at first.
struct CodexWorld : ExploredModel {
  platform::sim::SimDesktop desktop;
  std::string claudePath, codexPath;
  test::FakeCodexTool codex;
  // The app-server the stand-in tool reaches a thread through: Kelvo asks it only while one listens.
  test::AppServerSocket appServer{f.home.codexHome()};
  RelayPair pair;
  // What the checks saw after the previous step: the queue commands, the payloads the records held
  // as received, and the user messages in the Codex thread.
  std::size_t queuedSeen = 0;
  std::set<std::string> receivedBefore;
  std::vector<std::string> arrivedBefore;
  EnvironmentVariables environment;
  CodexTimeLimits limits;

  explicit CodexWorld(CodexQueue queue) : codex(f.home.folder(), test::FakeCodexTool::busyThread, "") {
    codex.scriptQueue(queue == CodexQueue::accepts ? "exit-status 0\n"
                      : queue == CodexQueue::fails ? "exit-status 2\n"
                                                   : codex.heldQueue());
    claudePath = f.home.writeClaude(claudeSession, {{"user", "Plan the parser"}, {"assistant", "Here is a plan"}});
    codexPath = f.home.writeCodex(codexThread, {{"user", "Earlier work"}, {"assistant", "Done earlier"}});
    writtenTo = codexPath;
    environment = f.home.environment();
    codex.addTo(environment);
    limits.delivery.session.connectionTimeout = 30;
    limits.delivery.session.terminationGrace = 0.2;
    limits.delivery.session.pollSliceLimit = 0.005;  // a watcher let go of ends at once
    limits.delivery.acceptanceTimeout = 60;
    // A queue command that ends is seen at the first look; a slow one is looked at again and again.
    limits.delivery.acceptancePoll = queue == CodexQueue::slow ? 0.005 : 30;
    f.model = std::make_unique<KelvoModel>(std::nullopt, environment, limits);
    m().restoreRelay();
    f.settle();
    pair = pairInChooser(f.executor, m(), referenceOf(claudePath, Agent::claude), referenceOf(codexPath, Agent::codex));
  }
  ~CodexWorld() { f.model.reset(); }  // ends the reply watchers and their app-servers

  // Kelvo quits and starts again on the same records; the pair it showed opens again.
  void restart() {
    f.model.reset();
    f.model = std::make_unique<KelvoModel>(std::nullopt, environment, limits);
    m().restoreRelay();
  }

  // The user messages of the Codex thread, its own first one included.
  std::vector<std::string> arrived() {
    std::vector<std::string> out;
    for (const Message& message : KelvoModel::readReference(pair.codex, m().codexHistory()).messages) {
      if (message.role == "user") out.push_back(message.text);
    }
    return out;
  }
  // What the app-server does next; while it is away, the tool's proxy finds nothing to reach and
  // ends at once, as the real one does ("failed to connect to socket").
  void scriptServer(const std::string& steps) {
    serverSteps = steps;
    codex.scriptServer(appServer.listening() ? steps : "exit-status 1\n");
  }
  void serverGoes() {
    appServer.stop();
    codex.scriptServer("exit-status 1\n");
  }
  void serverComesBack() {
    appServer.start();
    codex.scriptServer(serverSteps);
  }
  std::string serverSteps = test::FakeCodexTool::busyThread;

  // A message written into the Codex thread (by Codex, or pasted there by the user), and answered.
  void arrive(const std::string& text) {
    appendMessage(writtenTo, Agent::codex, "user", text);
    appendMessage(writtenTo, Agent::codex, "assistant", "Done");
  }
  // The user edits the thread's first prompt in Codex: the tool begins the thread anew in a file of
  // its own, named after the thread and a revision, and writes only there; what the thread held,
  // the transfers it received too, is taken back.
  void beginAnew() {
    for (const std::string& text : arrived()) tookBack.insert(text);
    writtenTo = f.home.folder() / ("home/.codex/sessions/2026/01/01/rollout-2026-01-01T00-00-09-" + codexThread +
                                   "_01a28153-b713-7b70-9661-0bf38da37d4d.jsonl");
    std::ofstream(writtenTo) << codexTranscript(codexThread, {{"user", "Earlier work, edited"}, {"assistant", "Done"}});
  }
  std::string writtenTo;  // where the tool writes the thread now
};

// The user closes the terminal that ran Codex's app-server (it goes, its socket file stays), and
// starts it again, between any two steps: a Send meanwhile is refused, and nothing is asked.
void addAppServerAwayAndBack(ScheduleWorld& s, CodexWorld* w) {
  s.anytime(
      "the app-server goes away", [w] { w->serverGoes(); }, [w] { return w->appServer.listening(); });
  s.anytime(
      "the app-server comes back", [w] { w->serverComesBack(); }, [w] { return !w->appServer.listening(); });
}

// What the queue command was given since the previous step becomes hand-overs toward Codex; it
// goes into the pair's thread, and no payload shows up in that thread twice.
std::string collectQueued(CodexWorld* w) {
  const auto queued = w->codex.queued();
  for (std::size_t i = w->queuedSeen; i < queued.size(); ++i) {
    if (queued[i].threadID != w->pair.codex.sessionID) return "a message was queued into another thread";
    ExploredModel::Handover handover;
    handover.kind = ExploredModel::Handover::Kind::queued;
    handover.toward = Agent::codex;
    handover.text = queued[i].message;
    handover.destinationHadIt =
        w->receivedBefore.contains(handover.text) ||
        std::find(w->arrivedBefore.begin(), w->arrivedBefore.end(), handover.text) != w->arrivedBefore.end();
    w->handovers.push_back(std::move(handover));
  }
  w->queuedSeen = queued.size();
  w->receivedBefore = w->receivedPayloads();
  w->arrivedBefore = w->arrived();
  std::set<std::string> once;
  for (std::size_t i = 1; i < w->arrivedBefore.size(); ++i) {
    if (!once.insert(w->arrivedBefore[i]).second) return "a message arrived in Codex twice:\n" + w->arrivedBefore[i];
  }
  return "";
}

// Send into Codex while its thread is busy (the saved message may be retried) or, once its turn
// has ended, accepted; "Edit next draft" beside the saved message; Retry twice; receipt ticks;
// Codex writing an accepted message into the thread; before Retry, the saved message copied
// ("Copy saved message") and pasted into Codex by hand; and a hand-off URL with a note while a
// send runs.
void sendAndRetryIntoCodex(ScheduleWorld& s, CodexQueue queue) {
  auto world = std::make_unique<CodexWorld>(queue);
  s.executor = &world->f.executor;
  CodexWorld* w = s.own(std::move(world));
  w->m().startReceiptPolling();
  s.invariant("what is queued into Codex goes to its thread and arrives once", [w] { return collectQueued(w); });
  bool* retried = s.own(std::make_unique<bool>(false));
  s.action("type a note", userAction(w, [w] {
             w->notes.push_back({"Please review it"});
             w->m().setInstruction("Please review it");
           }));
  s.action("press Send", userAction(w, [w] { w->m().sendRelay(); }),
           [w] { return w->snapshot().canSend && !w->m().editingSavedTransfer(); });
  const auto retry = userAction(w, [w, retried] {
    *retried = true;
    w->m().sendRelay();
  });
  const auto canRetry = [w] { return w->snapshot().canSend && w->m().editingSavedTransfer(); };
  s.action("press Retry", retry, canRetry);
  s.action("press Retry again", retry, canRetry);
  // "Edit next draft" beside the transfer not sent (then "View pending transfer" and Retry): the
  // note that went out must not become the next transfer's.
  s.anytime("edit the next draft", userAction(w, [w] { w->m().setInstruction(w->m().instruction()); }),
            [w] { return w->snapshot().canEditNext; });
  // The turn that keeps the thread busy ends before Send, or between Send and Retry.
  s.anytime(
      "the thread is idle again", [w] { w->scriptServer(test::FakeCodexTool::idleThread); },
      [w] { return !w->m().isSending(); });
  s.anytime(
      "copy the saved message and paste it into Codex",
      userAction(w,
                 [w] {
                   ExploredModel::Handover handover;
                   handover.toward = Agent::codex;
                   handover.destinationHadIt = w->receivedPayloads().contains(w->m().previousCopy().value_or(""));
                   platform::Pasteboard& pasteboard = w->desktop.pasteboard();
                   pasteboard.clear();
                   w->m().copyPendingTransfer(pasteboard);
                   handover.text = pasteboard.string().value_or("");
                   w->arrive(handover.text);
                   w->handovers.push_back(std::move(handover));
                 }),
      [w, retried] { return !*retried && !w->m().isSending() && w->m().editingSavedTransfer(); });
  // A hand-off URL or a command cannot reload the workspace under a running send; their notes are kept.
  addRefusalsDuringTheSend(s, w, "local_7d3c1a52-5a8e-4c4f-9f0e-2b7c1d9e8a61");
  addDismissals(s, w);
  addAppServerAwayAndBack(s, w);
  if (queue == CodexQueue::slow) {
    s.anytime("the queue command accepts", [w] { w->codex.releaseQueue(); },
              [w] { return w->m().isSending() && w->codex.queueStarted(); });
  }
  if (queue != CodexQueue::fails) {
    // Once the queue command has accepted it, Codex writes the message into the thread.
    s.anytime(
        "Codex writes the queued message", [w] { w->arrive(w->codex.queued().back().message); },
        [w] {
          const auto& transfers = w->m().relayState().transfers();
          return std::any_of(transfers.begin(), transfers.end(), [](const RelayTransfer& t) {
            return t.deliveryMode == RelayDeliveryMode::submitted;
          });
        });
  }
  // Once a transfer went in, the user rewinds the thread past it.
  bool* rewound = s.own(std::make_unique<bool>(false));
  s.anytime(
      "edit the thread's first prompt in Codex, taking back every transfer",
      [w, rewound] {
        *rewound = true;
        w->beginAnew();
      },
      [w, rewound] { return !*rewound && !w->receivedPayloads().empty(); });
  // What was taken back is offered again: the user sends it once more.
  s.anytime("send again what the rewind took back", userAction(w, [w] { w->m().sendRelay(); }),
            [w, rewound] { return *rewound && w->snapshot().canSend && !w->m().editingSavedTransfer(); });
  addTransferChecks(s, w);
  s.atEnd("what the thread no longer holds is not received", [w]() -> std::string {
    letReceiptTicksRun(w);
    const auto arrived = w->arrived();
    for (const RelayTransfer& t : w->m().relayState().transfers()) {
      if (t.isReceived() && std::find(arrived.begin(), arrived.end(), t.payload) == arrived.end()) {
        return "transfer " + t.id + " is received though the Codex thread no longer holds it";
      }
    }
    return "";
  });
  s.atEnd("what arrived in Codex is received", [w]() -> std::string {
    letReceiptTicksRun(w);
    const auto arrived = w->arrived();
    for (const RelayTransfer& t : w->m().relayState().transfers()) {
      if (t.isPending() && std::find(arrived.begin(), arrived.end(), t.payload) != arrived.end()) {
        return "transfer " + t.id + " is in the Codex thread but still pending";
      }
    }
    return "";
  });
}

void sendAndRetryQueueAccepts(ScheduleWorld& s) { sendAndRetryIntoCodex(s, CodexQueue::accepts); }
void sendAndRetryQueueFails(ScheduleWorld& s) { sendAndRetryIntoCodex(s, CodexQueue::fails); }
void sendAndRetryQueueIsSlow(ScheduleWorld& s) { sendAndRetryIntoCodex(s, CodexQueue::slow); }

// What a quit must not lose of the notes in view: the note of a conversation in no link (it has no
// draft), and every note kept as a draft (a pair's, a link's, a start's next one).
struct NotesInView {
  std::optional<std::string> unlinked;
  std::map<std::string, std::string> drafts;  // by where the records keep it
};

NotesInView notesInView(ModelWorld* w) {
  const KelvoModel& m = w->m();
  NotesInView view;
  if (!m.selectedPairID() && !m.selectedInitialID() && (m.conversation() || m.sourceReference()) &&
      !text::trimmed(m.instruction()).empty()) {
    view.unlinked = m.instruction();
  }
  const RelayRecords& records = m.relayState().records();
  for (const auto& [key, draft] : records.drafts) {
    if (!draft.instruction.empty()) view.drafts["draft " + key] = draft.instruction;
  }
  for (const RelayInitialTransfer& i : records.initialTransfers) {
    if (i.nextInstruction && !i.nextInstruction->empty()) view.drafts["next of start " + i.id] = *i.nextInstruction;
  }
  return view;
}

// The user quits Kelvo (the quit guard allows it) and starts it again. What was in view is back:
// the unlinked conversation's note where it was (or waiting for a pick, or among the notes not
// applied), every draft as it was, and no note that went out became a draft meanwhile.
void quitKeepingTheNotesInView(ModelWorld* w) {
  const NotesInView before = notesInView(w);
  if (!w->quitGuard->applicationShouldTerminate()) return;
  w->restart();
  w->monitor->startAutomaticMonitoring();
  const KelvoModel& m = w->m();
  if (before.unlinked && m.instruction() != *before.unlinked &&
      std::none_of(m.untakenNotes().begin(), m.untakenNotes().end(),
                   [&](const std::string& sentence) { return sentence.ends_with(": " + *before.unlinked); })) {
    w->quitProblems.push_back("the quit lost the note of the conversation in no link: " + *before.unlinked);
  }
  const NotesInView after = notesInView(w);
  for (const auto& [where, note] : before.drafts) {
    const auto found = after.drafts.find(where);
    if (found == after.drafts.end() || found->second != note) {
      w->quitProblems.push_back("the quit lost the " + where + ": " + note);
    }
  }
  if (const std::string problem = noSentNoteAsTheNextDraft(w); !problem.empty()) {
    w->quitProblems.push_back("after the quit " + problem);
  }
}

// A send into Claude that fails (its editor holds the user's own draft) while notes it could not
// take are kept: a hand-off URL, a command typed in Claude Code and one in paste mode arrive during
// it. The user clears the editor and retries, dismisses the failure or the notes, presses "Edit
// next draft" beside the transfer not sent, opens a conversation in no link and types a note there
// (then goes back to the link from the sidebar, or not), and quits and starts Kelvo again at any
// step outside a send; the notes, the unlinked conversation's note, the drafts and the reason of
// the transfer not sent come back, and the note that went out is never sent again.
void notesKeptThroughAFailedSendAndARestart(ScheduleWorld& s) {
  ModelWorld* w = s.own(makeWorld(s));
  w->claude.setDraft("mine");
  w->m().startReceiptPolling();
  const ConversationReference unlinked = referenceOf(
      w->f.home.writeCodex("0199a2b3-c4d5-7e6f-8091-00000000aaaa", {{"user", "Another thread"}}), Agent::codex);
  // On the pair (the conversation in no link has its own note below).
  s.action("type a note", userAction(w, [w] {
             w->notes.push_back({"Please review it"});
             w->m().setInstruction("Please review it");
           }),
           [w] { return w->m().activePair().has_value() && !w->m().isSending(); });
  s.action("press Send", userAction(w, [w] { pressPrimary(w); }),
           [w] { return w->snapshot().canSend && !w->m().editingSavedTransfer(); });
  s.action("clear Claude's editor", [w] { w->claude.setDraft(""); }, [w] { return !w->m().isSending(); });
  s.action("press Retry", userAction(w, [w] { pressPrimary(w); }),
           [w] { return w->snapshot().canSend && w->m().editingSavedTransfer(); });
  addRefusalsDuringTheSend(s, w, w->destination);
  addDismissals(s, w);
  s.anytime("view the pending transfer", userAction(w, [w] { w->m().showPendingWorkspaceTransfer(); }),
            [w] { return w->snapshot().canShowPending; });
  // What the window's "Edit next draft" does: the note edit that hands the note shown to the
  // transfer after the saved one.
  s.anytime("edit the next draft", userAction(w, [w] { w->m().setInstruction(w->m().instruction()); }),
            [w] { return w->snapshot().canEditNext; });
  s.anytime("open a conversation in no link and type a note there", userAction(w, [w, unlinked] {
              chooseSourceCard(w->m(), unlinked);
              w->notes.push_back({"For the other thread"});
              w->m().setInstruction("For the other thread");
            }),
            [w] { return !w->m().isSending() && !w->m().isLoading(); });
  s.anytime("go back to the link from the sidebar", userAction(w, [w] { w->m().openSidebarLink(w->pair); }),
            [w] { return !w->m().isSending() && !w->m().activePair(); });
  s.anytime("quit Kelvo and start it again", userAction(w, [w] { quitKeepingTheNotesInView(w); }),
            [w] { return !w->m().isSending(); });
  addNotesFileReplacements(s, w);
  addCommonChecks(s, w);
}

// A transfer into Codex, pasted there by hand, was received; no watcher followed its reply, and
// the turn that took it failed. Kelvo asks the thread's history when the pair opens (again, or at
// a start); meanwhile the user sends the next transfer, dismisses what is said, and quits and
// starts Kelvo again, in any order. The failure is said once, about that transfer only, and never
// once the next transfer went along the pair or the user dismissed it.
void aReplyNobodyWatchedFails(ScheduleWorld& s) {
  auto world = std::make_unique<CodexWorld>(CodexQueue::accepts);
  s.executor = &world->f.executor;
  CodexWorld* w = s.own(std::move(world));
  w->m().setInstruction("Review this");
  w->m().copy(w->desktop.pasteboard());
  w->f.settle();
  const std::vector<RelayTransfer> saved = w->m().relayState().transfers();
  if (saved.size() != 1) throw std::runtime_error("the copy saved no transfer");
  const RelayTransfer first = saved.front();
  w->arrive(first.payload);
  w->m().checkRelayReceipts();
  w->f.settle();
  if (!w->m().relayState().pendingTransfers().empty()) throw std::runtime_error("the pasted copy was not received");
  w->scriptServer(test::FakeCodexTool::historyWithTurn(first.payload, "failed", "stream disconnected"));

  struct Seen {
    std::optional<std::string> said;  // the transfer the failure on the Codex side is about
    std::map<std::string, int> sayings;
    bool nextPressed = false, dismissed = false;
  };
  Seen* seen = s.own(std::make_unique<Seen>());
  const std::string key = pairSideKey(w->pair.id, Agent::codex);
  s.anytime("reopen the pair", userAction(w, [w] { w->m().chooseWorkspaceRoute(w->pair.id + ":claude"); }),
            [w] { return !w->m().isSending(); });
  s.anytime("quit Kelvo and start it again", userAction(w, [w] { w->restart(); }),
            [w] { return !w->m().isSending(); });
  s.anytime("send the next transfer",
            userAction(w,
                       [w, seen] {
                         w->scriptServer(test::FakeCodexTool::idleThread);
                         w->notes.push_back({"And now this"});
                         w->m().setInstruction("And now this");
                         seen->nextPressed = true;
                         w->m().sendRelay();
                       }),
            [w] { return w->snapshot().canSend && !w->m().editingSavedTransfer(); });
  s.anytime("dismiss the failure", userAction(w, [w, seen] {
              seen->dismissed = true;
              w->m().dismissFailure();
            }),
            [w, key] { return w->m().kept().replyFailures.contains(key) && !w->m().isSending(); });
  s.invariant("a failed reply is said once, only about the last transfer received, before the next or a Dismiss",
              [w, seen, key, first]() -> std::string {
                const auto& kept = w->m().kept();
                std::optional<std::string> said;
                if (kept.replyFailures.contains(key)) {
                  const auto about = kept.repliesEnded.find(key);
                  said = about == kept.repliesEnded.end() ? std::string("(no transfer)") : about->second;
                }
                const bool anew = said && said != seen->said;
                seen->said = said;
                if (!anew) return "";
                if (++seen->sayings[*said] > 1) return "the failed reply to " + *said + " was said again";
                if (*said != first.id) return "a failed reply was said about " + *said + ", not " + first.id;
                if (seen->nextPressed) return "the failed reply was said after the next transfer went along the pair";
                if (seen->dismissed) return "the failed reply was said again after Dismiss";
                return "";
              });
  s.invariant("each transfer is queued into the pair's thread once, none pasted by hand", [w, first]() -> std::string {
    std::set<std::string> once;
    for (const auto& queued : w->codex.queued()) {
      if (queued.threadID != w->pair.codex.sessionID) return "a message was queued into another thread";
      if (queued.message == first.payload) return "the transfer pasted by hand was queued into Codex";
      if (!once.insert(queued.message).second) return "a transfer was queued twice:\n" + queued.message;
    }
    return "";
  });
  addAppServerAwayAndBack(s, w);
  s.anytime(
      "a receipt tick",
      [w] {
        w->m().startReceiptPolling();
        w->f.executor.advance(std::chrono::seconds(2));
      },
      [w] { return !w->m().isSending(); });
  s.describeWith([w] { return w->describe(); });
  s.busyWhile([w] { return w->m().isSending() || w->m().isLoading() || w->m().isCheckingReceipts(); });
  // Once an app-server answers, the reply is followed to its end without the pair being opened again.
  s.atEnd("the failure was said unless the next transfer went first", [w, seen, first, key]() -> std::string {
    if (!w->appServer.listening()) w->serverComesBack();
    w->m().startReceiptPolling();
    letReceiptTicksRun(w);
    if (seen->nextPressed || seen->sayings.contains(first.id) || seen->dismissed) return "";
    if (w->m().kept().replyFailures.contains(key)) return "";
    return "the failed reply to the received transfer was never said";
  });
}

// A transfer into Codex was delivered and received; the watcher of its reply reports a failed
// turn when the scenario lets it, at any step: before, while or after the user sends the next
// transfer, which Codex takes or refuses (a reply runs again) and which the user retries, and
// whether or not the user dismissed the failure. A failure is said only of the last transfer that
// went into Codex, never while a send runs, never once the next transfer went; a Send that Codex
// refuses leaves a failure that was said.
void aWatchedReplyFailsAgainstTheNextTransfer(ScheduleWorld& s) {
  auto world = std::make_unique<CodexWorld>(CodexQueue::accepts);
  s.executor = &world->f.executor;
  CodexWorld* w = s.own(std::move(world));
  const std::string release = w->f.home.folder() / "let-the-first-reply-fail";
  w->scriptServer(test::FakeCodexTool::idleThread + "wait-for " + release + "\n" +
                  "send {\"method\":\"turn/started\",\"params\":{\"threadId\":\"$thread\",\"turn\":{\"id\":\"t\"}}}\n"
                  "send {\"method\":\"turn/completed\",\"params\":{\"threadId\":\"$thread\",\"turn\":"
                  "{\"id\":\"t\",\"status\":\"failed\",\"error\":{\"message\":\"stream disconnected\"}}}}\n");
  w->m().setInstruction("Review this");
  w->m().sendRelay();
  w->f.settle();
  const std::vector<RelayTransfer> saved = w->m().relayState().transfers();
  if (saved.size() != 1 || saved.front().deliveryMode != RelayDeliveryMode::submitted) {
    throw std::runtime_error("the first transfer was not delivered");
  }
  const RelayTransfer first = saved.front();
  w->arrive(first.payload);
  w->m().checkRelayReceipts();
  w->f.settle();
  if (!w->m().relayState().pendingTransfers().empty()) throw std::runtime_error("the first transfer was not received");

  struct Seen {
    std::optional<std::string> said;  // the transfer the failure on the Codex side is about
    bool released = false, dismissed = false, everSaid = false;
    int next = 0;
  };
  Seen* seen = s.own(std::make_unique<Seen>());
  const std::string key = pairSideKey(w->pair.id, Agent::codex);
  // The last transfer along the pair that went into Codex (delivered, or found there).
  const auto lastWent = [w]() -> std::optional<std::string> {
    std::optional<std::string> last;
    for (const RelayTransfer& transfer : w->m().relayState().transfers()) {
      if (transfer.source == Agent::claude &&
          (!transfer.isPending() || transfer.deliveryMode == RelayDeliveryMode::submitted)) {
        last = transfer.id;
      }
    }
    return last;
  };
  s.anytime("the first transfer's reply fails", [w, seen, release] {
    seen->released = true;
    // Its watcher reports from its own thread: the report waits among the posted work.
    const std::size_t posted = w->f.executor.readyCount();
    std::ofstream(release) << "go";
    if (!test::waitForPeer([w, posted] { return w->f.executor.readyCount() > posted; },
                           test::peerDeadline(std::chrono::seconds(30)))) {
      throw std::runtime_error("the watcher of the first reply never reported");
    }
  });
  const auto sendNext = [w, seen](const std::string& server) {
    return userAction(w, [w, seen, server] {
      w->scriptServer(server);
      if (!w->m().editingSavedTransfer()) {
        const std::string note = "And now this " + std::to_string(++seen->next);
        w->notes.push_back({note});
        w->m().setInstruction(note);
      }
      w->m().sendRelay();
    });
  };
  const auto canSend = [w] { return w->snapshot().canSend; };
  s.anytime("send the next transfer while Codex replies again", sendNext(test::FakeCodexTool::busyThread), canSend);
  s.anytime("send (or retry) the next transfer", sendNext(test::FakeCodexTool::idleThread), canSend);
  s.anytime("dismiss the failure", userAction(w, [w, seen] {
              seen->dismissed = true;
              w->m().dismissFailure();
            }),
            [w, key] { return w->m().kept().replyFailures.contains(key) && !w->m().isSending(); });
  s.anytime("a receipt check", [w] { w->m().checkRelayReceipts(); }, [w] { return !w->m().isSending(); });
  addAppServerAwayAndBack(s, w);
  s.invariant(
      "a failed reply is the last transfer's, said neither during a send nor after the next one went, and "
      "stays in view until dismissed",
      [w, seen, key, first, lastWent]() -> std::string {
        const auto& kept = w->m().kept();
        std::optional<std::string> said;
        if (kept.replyFailures.contains(key)) {
          const auto about = kept.repliesEnded.find(key);
          said = about == kept.repliesEnded.end() ? std::string("(no transfer)") : about->second;
        }
        const std::optional<std::string> before = seen->said;
        seen->said = said;
        if (said && said != before) {
          seen->everSaid = true;
          if (*said != first.id) return "a failed reply was said about " + *said + ", not " + first.id;
          if (w->m().isSending()) return "the failed reply was said while a send ran";
          if (lastWent() != first.id) return "the failed reply was said after the next transfer went";
          if (seen->dismissed) return "the failed reply was said again after Dismiss";
        }
        if (before && !said && !seen->dismissed) return "the failed reply was forgotten though nobody dismissed it";
        // In view on its pair, whatever else the card says.
        if (said && w->m().activePair() && w->m().activePair()->id == w->pair.id) {
          const KelvoWorkspaceSnapshot& snapshot = w->snapshot();
          if (snapshot.error != kept.replyFailures.at(key).sentence &&
              snapshot.replyFailure != kept.replyFailures.at(key).sentence) {
            return "the failed reply is not in view on its pair";
          }
        }
        return "";
      });
  s.invariant("each transfer is queued into the pair's thread once", [w]() -> std::string {
    std::set<std::string> once;
    for (const auto& queued : w->codex.queued()) {
      if (queued.threadID != w->pair.codex.sessionID) return "a message was queued into another thread";
      if (!once.insert(queued.message).second) return "a transfer was queued twice:\n" + queued.message;
    }
    return "";
  });
  s.describeWith([w] { return w->describe(); });
  s.busyWhile([w] { return w->m().isSending() || w->m().isLoading() || w->m().isCheckingReceipts(); });
  s.atEnd("the failure was said unless the next transfer went first or it was dismissed",
          [seen, first, lastWent]() -> std::string {
            if (!seen->released || seen->everSaid || seen->dismissed || lastWent() != first.id) return "";
            return "the failed reply to the last transfer was never said";
          });
}

// ---- the orders the explorer found, as fixed regression cases ----

// A receipt check that read the grown source lands between the press and the send's own read:
// the window showed two messages, so four are not sent.
TEST(ModelInterleavings, SendDecidesOnWhatTheWindowShowedAtThePress) {
  ModelWorld w;
  w.m().setInstruction("Please review it");
  w.f.executor.holdBackground(true);
  w.m().checkRelayReceipts();
  w.f.executor.runUntilIdle();
  w.growSource("One more thing");
  w.f.executor.runBackground();  // the check reads the grown source; its result waits
  ASSERT_EQ(w.m().conversation()->messages.size(), 2u);
  const std::string shown = w.shownPreview();
  w.m().sendRelay();
  w.f.executor.holdBackground(false);
  w.f.executor.runUntil([&] { return !w.m().isSending(); }, std::chrono::minutes(5));
  EXPECT_EQ(w.m().error(), "The conversation changed. Review the latest message range.");
  EXPECT_EQ(w.m().conversation()->messages.size(), 4u);
  EXPECT_TRUE(w.m().relayState().transfers().empty());
  EXPECT_EQ(w.delivered().size(), 1u) << "nothing was sent";
  EXPECT_EQ(w.claude.sendPresses(), 0);
}

// The saved transfer was pasted by hand; a receipt check marks it received between the press of
// Retry and the send's first step: nothing new is prepared or sent, and its failure goes.
TEST(ModelInterleavings, ARetryOfATransferReceivedMeanwhileSendsNothing) {
  ModelWorld w;
  w.m().setInstruction("Please review it");
  w.claude.setDraft("mine");
  w.m().sendRelay();
  w.f.executor.runUntil([&] { return !w.m().isSending(); }, std::chrono::minutes(5));
  w.claude.setDraft("");
  const std::string saved = w.m().previousCopy().value_or("");
  ASSERT_TRUE(w.m().workspaceSnapshot().canSend);
  ASSERT_TRUE(w.m().error());
  const int presses = w.claude.sendPresses();

  w.claude.appendUserMessage(w.destination, saved);
  w.f.executor.holdBackground(true);
  w.m().checkRelayReceipts();
  w.f.executor.runUntilIdle();
  w.f.executor.runBackground();  // the check found it; its main step waits
  w.m().sendRelay();
  w.f.executor.holdBackground(false);
  w.f.executor.runUntil([&] { return !w.m().isSending() && !w.m().isCheckingReceipts(); }, std::chrono::minutes(5));
  EXPECT_EQ(w.m().relayState().transfers().size(), 1u);
  EXPECT_TRUE(w.m().relayState().pendingTransfers().empty());
  EXPECT_EQ(w.claude.sendPresses(), presses) << "nothing was sent";
  EXPECT_FALSE(w.m().error()) << *w.m().error();
  EXPECT_TRUE(w.m().kept().transferFailures.empty());
}

// A failure goes from the screen once a receipt check confirms that its transfer arrived.
TEST(ModelInterleavings, AFailureGoesOnceItsTransferIsReceived) {
  ModelWorld w;
  w.claude.setDraft("mine");
  w.m().sendRelay();
  w.f.executor.runUntil([&] { return !w.m().isSending(); }, std::chrono::minutes(5));
  ASSERT_TRUE(w.m().error());
  ASSERT_EQ(w.m().kept().transferFailures.size(), 1u);
  w.claude.appendUserMessage(w.destination, w.m().previousCopy().value_or(""));
  w.m().checkRelayReceipts();
  w.f.executor.runUntil([&] { return w.m().relayState().pendingTransfers().empty(); }, std::chrono::seconds(10));
  EXPECT_FALSE(w.m().error()) << *w.m().error();
  EXPECT_TRUE(w.m().kept().transferFailures.empty());
}

// A start that failed without retry is not started again after the transcript is opened anew;
// and the first action after opening a file is not refused for the title it was opened with.
TEST(ModelInterleavings, AStartWithoutRetryIsNotStartedAgainAfterAReimport) {
  ModelWorld w(false);  // the transcript opened as a file
  w.m().setInstruction("Please continue");
  w.claude.setSendPressStatus(-25200);
  ASSERT_TRUE(w.m().workspaceSnapshot().canSend);
  w.m().startNewRelay();
  w.f.executor.runUntil([&] { return !w.m().isSending(); }, std::chrono::minutes(5));
  ASSERT_TRUE(w.m().error());
  EXPECT_TRUE(w.m().error()->starts_with("Couldn't verify Claude’s send action.")) << *w.m().error();
  ASSERT_EQ(w.m().relayState().pendingInitialTransfers().size(), 1u);
  ASSERT_EQ(w.claude.sendPresses(), 1);
  EXPECT_FALSE(w.m().workspaceSnapshot().canSend);

  w.claude.setDraft("");  // what the failed attempt left in Claude's editor
  w.m().load(w.codexPath);
  w.f.settle();
  ASSERT_FALSE(w.m().selectedInitialID());
  EXPECT_FALSE(w.m().workspaceSnapshot().canSend);
  w.m().startNewRelay();
  w.f.executor.runUntil([&] { return !w.m().isSending(); }, std::chrono::minutes(5));
  EXPECT_EQ(w.claude.sendPresses(), 1) << "the saved start was handed over once";
  EXPECT_EQ(w.m().relayState().initialTransfers().size(), 1u);
}

// A Claude command overtaken by a second one while its conversation is identified: it changes
// nothing, but its note is kept among the notes not taken (also after the second command's
// conversation has loaded), and the second command's sentence about the typed text survives its load.
TEST(ModelInterleavings, AnOvertakenCommandKeepsItsNote) {
  ModelWorld w;
  const std::string second = w.claude.addConversation("Second");
  const std::string otherCodex =
      w.f.home.writeCodex("0199a2b3-c4d5-7e6f-8091-a2b3c4d5e6f8", {{"user", "Other work"}, {"assistant", "Done"}});
  const RelayPair other =
      pairInChooser(w.f.executor, w.m(), referenceOf(otherCodex, Agent::codex), w.claude.reference(second));
  openDirection(w.m(), w.pair, Agent::codex);
  w.f.settle();
  w.f.executor.holdBackground(true);
  w.m().receiveInterceptedCommand(command("first note"), Agent::claude,
                                  CapturedConversationIdentity::claudeDesktopID(w.destination), true);
  w.m().appendStatus(" Removed the command from the original editor.");
  w.f.executor.runUntilIdle();
  w.m().receiveInterceptedCommand(command("second note"), Agent::claude,
                                  CapturedConversationIdentity::claudeDesktopID(second), true);
  w.m().appendStatus(" Couldn't remove the command. Check the original editor.");
  w.f.executor.holdBackground(false);
  w.f.settle();

  EXPECT_FALSE(w.m().error());
  EXPECT_EQ(w.m().untakenNotes(), std::vector<std::string>{
                                      "The command was not applied: another conversation was opened while it was "
                                      "identified.\nReceived instructions: first note"});
  EXPECT_EQ(w.m().selectedPairID(), other.id);
  EXPECT_EQ(w.m().relayState().draft(other.id, Agent::claude).instruction, "second note");
  EXPECT_TRUE(w.m().status().ends_with(" Couldn't remove the command. Check the original editor.")) << w.m().status();
  w.m().dismissUntakenNotes();
  openDirection(w.m(), w.pair, Agent::codex);
  w.f.settle();
  EXPECT_TRUE(w.m().untakenNotes().empty());
}

struct Scenario {
  const char* name;
  void (*build)(ScheduleWorld&);
};

void PrintTo(const Scenario& scenario, std::ostream* out) { *out << scenario.name; }

const Scenario scenarios[] = {
    {"Send with a receipt tick and a growing source", sendWithReceiptTick},
    {"Retry with a hand-pasted copy", retryWithHandPastedCopy},
    {"Start, fail, re-import, Start", startFailReimportStart},
    {"Two captured commands and a load", twoCommandsAndALoad},
    {"Copy with a receipt tick", copyWithReceiptTick},
    {"An idle source headed for a new conversation grows under ticks", anIdleSourceGrowsUnderTicks},
    {"A start pasted into a new project while others go on", startPastedIntoANewProject},
    {"Keystrokes, a Send and a quit", keystrokesSendAndQuit},
    {"Copy by hand both ways, pastes and a restart", copyByHandBothWays},
    {"Send and Retry into Codex, the queue accepts", sendAndRetryQueueAccepts},
    {"Send and Retry into Codex, the queue fails", sendAndRetryQueueFails},
    {"Send and Retry into Codex, the queue is slow", sendAndRetryQueueIsSlow},
    {"Notes kept through a failed send and a restart", notesKeptThroughAFailedSendAndARestart},
    {"A reply nobody watched fails, asked on opening", aReplyNobodyWatchedFails},
    {"A watched reply fails against the next transfer", aWatchedReplyFailsAgainstTheNextTransfer},
    {"A Claude tool killed mid-reply under receipt ticks",
     [](ScheduleWorld& s) { aClaudeToolKilledMidReply(s, Duration::zero()); }},
    {"A Claude tool killed mid-reply after quiet receipt ticks",
     [](ScheduleWorld& s) { aClaudeToolKilledMidReply(s, std::chrono::seconds(10)); }},
};

// Every run makes a home and saves the relay file a few times; each save syncs to disk. On a
// memory file system the syncs cost nothing, so the seeds run in a fraction of the time.
class ModelSchedules : public ::testing::TestWithParam<Scenario> {
 protected:
  void SetUp() override {
    if (const char* old = std::getenv("TMPDIR")) oldTemporary_ = old;
    if (::access("/dev/shm", W_OK | X_OK) == 0) ::setenv("TMPDIR", "/dev/shm", 1);
  }
  void TearDown() override {
    if (oldTemporary_) {
      ::setenv("TMPDIR", oldTemporary_->c_str(), 1);
    } else {
      ::unsetenv("TMPDIR");
    }
  }
  std::optional<std::string> oldTemporary_;
};

TEST_P(ModelSchedules, HoldInEveryExploredOrder) {
  test::ExplorerOptions options;
  options.seeds = 100;
  options.timeLimit = std::chrono::minutes(1);
  const auto report = test::exploreSchedules(GetParam().name, GetParam().build, options);
  EXPECT_FALSE(report.failure) << *report.failure;
}

INSTANTIATE_TEST_SUITE_P(Scenarios, ModelSchedules, ::testing::ValuesIn(scenarios),
                         [](const ::testing::TestParamInfo<Scenario>& info) {
                           return test::scenarioTestName(info.param.name);
                         });

}}  // namespace
}  // namespace kelvo
