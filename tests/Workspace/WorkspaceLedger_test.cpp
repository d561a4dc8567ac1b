// What has arrived along a link, checked against a reference model of the two agent tools: per
// seed, a random sequence of what a user does in Claude Code, in Codex and in Kelvo's window, run
// under the schedule explorer (which also picks when Kelvo's background work and receipt ticks
// complete), with Kelvo's own next transfer checked against what each tool shows:
//
// - every message of the source after the start is, once Kelvo's next transfer is pasted, on the
//   destination's shown branch exactly once (Kelvo never carries again one that stands there, and
//   never leaves out one that does not; from a start chosen by hand it carries every one); a
//   transfer that came in from the other side is not the source's message, whatever it holds;
// - every note goes with a transfer that arrives exactly once;
// - neither direction refuses to go on for good;
// - no position stands behind a transfer that stands.
//
// Into Claude Code the user copies by hand (the desktop drives no application, as on Linux) and
// pastes: as copied, changed, with words typed around it, in a second terminal, or into another
// conversation (then "It arrived"), at once or late, after a newer copy. Into Codex Kelvo delivers
// through the Codex tool's stand-in, whose queue command may refuse a message (then Retry), and
// Codex writes what it accepted into the thread. The user also rewinds the Codex thread (to a later
// prompt, or the first prompt edited), picks where the next transfer starts (a start chosen by hand
// carries everything from there, also what arrived, and moves the direction's start), and begins a
// new Claude Code conversation from the link's card: the start takes the note of the pair's draft,
// which it empties, and once pasted makes the pair the user goes on with. Kelvo restarts, and once
// in a run it is updated from the last release: it starts again on the relay file that release
// wrote of the same records, which kept no runs of what each transfer carried. Each text the tools hold
// carries a mark of its own ("[X3]" from Codex, "[C5]" from Claude Code, "[D9]" from the Claude
// Code conversation begun after it, "[N2]" a note), so the model tells what a transfer carried by
// reading its marks. A paste the user makes of a copy that is no longer the newest, or
// after the destination changed since the copy was made, is stale: what it duplicates is the
// user's doing, and the checks of a transfer apply only to its fresh paste.

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstdio>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "Platform/Sim/SimDesktop.h"
#include "support/AppServerSocket.h"
#include "support/FakeCodexTool.h"
#include "support/RelayTestSupport.h"
#include "support/ScheduleExplorer.h"
#include "support/ToolsModel.h"
#include "support/WorkspaceTestSupport.h"

namespace kelvo {
namespace { namespace KELVO_UNITY_ID {

using namespace workspacetest;
using test::ScheduleWorld;

const std::string ledgerCodexThread = "0199a2b3-c4d5-7e6f-8091-a2b3c4d5e6f8";
const std::string ledgerClaudeSession = "7d3c1a52-5a8e-4c4f-9f0e-2b7c1d9e8a62";

// The marks a text carries.
std::vector<std::string> marksIn(const std::string& text) {
  std::vector<std::string> out;
  for (std::size_t at = text.find('['); at != std::string::npos; at = text.find('[', at + 1)) {
    const std::size_t end = text.find(']', at);
    if (end == std::string::npos) break;
    const std::string mark = text.substr(at, end - at + 1);
    if (mark.size() >= 4 && (mark[1] == 'X' || mark[1] == 'N' || (mark[1] >= 'C' && mark[1] <= 'M')) &&
        std::all_of(mark.begin() + 2, mark.end() - 1, [](char c) { return c >= '0' && c <= '9'; })) {
      out.push_back(mark);
    }
  }
  return out;
}

int number(const std::string& mark) { return std::stoi(mark.substr(2)); }

// What the runs did, over all seeds: how often each action was taken, and how many pastes were
// checked as fresh ones.
struct Tally {
  std::map<std::string, std::size_t> taken;
  std::size_t freshPastes = 0, stalePastes = 0;
  std::string summary() const {
    std::ostringstream out;
    out << "[ledger] " << freshPastes << " fresh pastes checked, " << stalePastes << " stale ones; actions:";
    for (const auto& [name, count] : taken) out << " " << name << " " << count << ";";
    return out.str();
  }
};
Tally& tally() {
  static Tally t;
  return t;
}

// The world of one run: the model on its own home under virtual time, the two tools as the
// reference model plays them, and what the checks follow.
struct LedgerWorld {
  ModelFixture f{false};
  platform::sim::SimDesktop desktop;
  test::FakeCodexTool codexTool;
  test::AppServerSocket appServer{f.home.codexHome()};
  std::unique_ptr<test::ClaudeCodeTool> claude;
  std::unique_ptr<test::CodexThreadTool> codex;
  EnvironmentVariables environment;
  CodexTimeLimits limits;
  RelayPair pair;
  std::mt19937_64 random;
  int marks = 0;
  // The mark letter of the Claude Code conversation the pair links now ('C' for the first, 'D' for
  // the one a new conversation began, …); the conversations left behind, kept as they are.
  char claudeLetter = 'C';
  std::vector<std::unique_ptr<test::ClaudeCodeTool>> leftBehind;

  // Per direction (by its source): the notes typed for it, the destination's changes (anything
  // that may change what Kelvo's next transfer carries), and the marks "It arrived" vouched for.
  struct Direction {
    std::vector<std::string> notes;
    std::uint64_t destinationChanges = 0;
    // The destination's changes as of Kelvo's last look at it: a receipt check that began then
    // and has ended. A press shows, and sends, what that look found.
    std::uint64_t looked = 0, looking = 0;
    std::set<std::string> vouched;
    // The direction's start: the number of the first source message its first transfer carried.
    std::optional<int> start;
    // What the newest press of the primary action saw, until a transfer made by it shows up.
    struct Press {
      std::uint64_t destinationChanges = 0;
      std::set<std::string> sourceMarks;
      std::set<std::string> notes;
      // A start the user chose in the window: the number of the first message from there on.
      std::optional<int> chosenStart;
    };
    std::optional<Press> press;
  };
  std::map<Agent, Direction> directions;
  // What each transfer's press saw, by transfer id, and whether its copy reached the destination.
  struct Made {
    Agent source = Agent::codex;
    Direction::Press press;
    bool pasted = false;
    // Copies of it the user sent in the destination: more than one is the user's doing, and what
    // Kelvo makes of the others (the way back may take one for the user's own words) is too.
    std::size_t copies = 0;
  };
  std::map<std::string, Made> made;
  // A start copied for a new Claude Code conversation from the link's card, until Kelvo has made
  // the new pair of it: what its press saw, the pair it left, and the conversation it went into.
  struct NewConversation {
    std::string id;
    Direction::Press press;
    std::string from;
    std::unique_ptr<test::ClaudeCodeTool> into;
  };
  std::optional<NewConversation> newConversation;
  std::optional<Direction::Press> startPress;  // of the newest Copy of a start, until it is made
  std::set<std::string> knownStarts;
  // The queue commands seen, and whether the stand-in accepted each; those Codex wrote.
  std::vector<bool> queueAccepts;
  bool nextQueueAccepts = true;
  bool lastAnswers = false;
  std::size_t queuedWritten = 0;
  std::vector<std::string> problems;
  std::vector<std::string> log;  // what the user did, for a failure's description

  LedgerWorld(std::uint64_t seed)
      : codexTool(f.home.folder(), test::FakeCodexTool::idleThread, "exit-status 0\n"), random(seed) {
    desktop.permissions().setAutomationAvailable(false);
    directions[Agent::codex];
    directions[Agent::claude];
    claude = std::make_unique<test::ClaudeCodeTool>(f.home.home() + "/.claude", ledgerClaudeSession,
                                                    std::vector<std::string>{"Plan the parser", "Here is a plan"});
    codex = std::make_unique<test::CodexThreadTool>(
        f.home.codexHome(), ledgerCodexThread, std::vector<std::string>{"Build the parser", "The parser keeps lines"});
    const std::string codexPath = codex->path();
    codexTool.scriptServer(codex->appServerScript());
    environment = f.home.environment();
    codexTool.addTo(environment);
    limits.delivery.session.connectionTimeout = 30;
    limits.delivery.session.terminationGrace = 0.2;
    limits.delivery.session.pollSliceLimit = 0.005;
    limits.delivery.acceptanceTimeout = 60;
    limits.delivery.acceptancePoll = 30;
    f.model = std::make_unique<KelvoModel>(std::nullopt, environment, limits);
    m().restoreRelay();
    f.settle();
    pair = pairInChooser(f.executor, m(), referenceOf(codexPath, Agent::codex),
                         referenceOf(claude->transcriptPath(), Agent::claude));
    m().startReceiptPolling();
    f.settle();
  }
  ~LedgerWorld() { f.model.reset(); }

  KelvoModel& m() { return f.m(); }
  std::string mark(char side) {
    return "[" + std::string(1, side == 'C' ? claudeLetter : side) + std::to_string(++marks) + "]";
  }
  // Whether a mark is of a message of `agent`'s conversation in the pair (not a note).
  bool isOf(const std::string& mark, Agent agent) const {
    return mark[1] == (agent == Agent::codex ? 'X' : claudeLetter);
  }
  std::size_t pick(std::size_t count) { return std::uniform_int_distribution<std::size_t>(0, count - 1)(random); }
  bool chance(int percent) { return pick(100) < static_cast<std::size_t>(percent); }

  // ---- what the tools show ----
  // The marks of the source side the source shows (from `from` on, else from the direction's start).
  std::set<std::string> sourceMarks(Agent source, std::optional<int> from = std::nullopt) {
    std::set<std::string> out;
    const std::optional<int> start = from ? from : directions[source].start;
    const auto add = [&](const std::string& text, const std::set<std::string>& arrived) {
      for (const std::string& mark : marksIn(text)) {
        if (mark[1] != 'N' && isOf(mark, source) && number(mark) >= start.value_or(0) && !arrived.contains(mark)) {
          out.insert(mark);
        }
      }
    };
    // What came in from the other side, and what came back inside it, is never the source's own
    // message: a Codex prompt Kelvo carried from Claude Code, and in Claude Code the copy a prompt
    // pasted (the words the user typed around it are the user's).
    if (source == Agent::codex) {
      for (const test::CodexThreadTool::ShownTurn& turn : codex->shownTurns()) {
        if (!codexArrivals.contains(turn.id)) add(turn.user, {});
        add(turn.reply, {});
      }
    } else {
      for (const test::ClaudeCodeTool::Message& message : claude->allMessages(0)) {
        const auto pasted = claudePastes.find(message.uuid);
        add(message.text, pasted == claudePastes.end() ? std::set<std::string>{} : pasted->second);
      }
    }
    return out;
  }
  // How many user messages the destination of the direction from `source` shows holding `mark`,
  // counting once what the user vouched for by "It arrived". Claude Code shows what its open
  // terminals show and what a terminal opened now would: the user may paste into either, and where
  // a terminal left open on an older point shows another branch than the one the tool resumes,
  // nothing tells which one the user goes on with until one of them leaves.
  std::size_t presence(Agent source, const std::string& mark) {
    std::size_t count = directions[source].vouched.contains(mark) ? 1 : 0;
    if (source == Agent::codex) {
      std::set<std::string> seen;
      for (const auto& shown : {claude->shownUserMessages(), claude->resumedUserMessages()}) {
        for (const auto& message : shown) {
          if (seen.insert(message.uuid).second) count += message.text.find(mark) != std::string::npos;
        }
      }
    } else {
      for (const std::string& text : codex->userTexts()) count += text.find(mark) != std::string::npos;
    }
    return count;
  }

  // The Codex turns whose prompt is a transfer from Claude Code, written by Codex from the queue or
  // pasted by hand from the saved message: by the turn the tool wrote it in.
  std::set<std::string> codexArrivals;
  // The Claude Code prompts that hold a copy Kelvo made, by record: the marks of the copy.
  std::map<std::string, std::set<std::string>> claudePastes;
  void codexReceives(const std::string& text) { codexArrivals.insert(codex->append("user", text)); }

  void destinationChanged(Agent destination) { ++directions[other(destination)].destinationChanges; }
  // The Codex thread changed: its tool's app-server answers as the thread stands now.
  void codexChanged() {
    codexTool.scriptServer(codex->appServerScript());
    destinationChanged(Agent::codex);
  }
  // The queue commands that accepted a message Codex has not written yet.
  std::optional<std::size_t> nextAccepted() {
    const auto queued = codexTool.queued();
    while (queueAccepts.size() < queued.size()) queueAccepts.push_back(nextQueueAccepts);
    for (std::size_t i = queuedWritten; i < queued.size(); ++i) {
      if (queueAccepts[i]) return i;
    }
    return std::nullopt;
  }
  // Codex writes the message the queue command `index` accepted into the thread, and answers it.
  void codexWrites(std::size_t index) {
    const std::string message = codexTool.queued()[index].message;
    queuedWritten = index + 1;
    if (const RelayTransfer* t = byPayload(Agent::claude, message)) {
      const RelayTransfer copy = *t;
      checkArrival(copy);
      ++made[copy.id].copies;
    }
    codexReceives(message);
    codex->append("assistant", lastAnswers ? "Codex answer" : "Codex answer " + mark('X'));
    codexChanged();
  }

  // ---- Kelvo's window ----
  bool cardOn(Agent source) { return m().activePair() && m().source() == source; }
  bool idle() { return !m().isSending() && !m().isLoading(); }
  const RelayTransfer* transfer(const std::string& id) {
    for (const RelayTransfer& t : m().relayState().transfers()) {
      if (t.id == id) return &t;
    }
    return nullptr;
  }
  const RelayTransfer* byPayload(Agent source, const std::string& payload) {
    const RelayTransfer* found = nullptr;
    for (const RelayTransfer& t : m().relayState().transfers()) {
      if (t.pairID == pair.id && t.source == source && t.payload == payload) found = &t;
    }
    return found;
  }
  const RelayTransfer* newest(Agent source) {
    const RelayTransfer* found = nullptr;
    for (const RelayTransfer& t : m().relayState().transfers()) {
      if (t.pairID == pair.id && t.source == source) found = &t;
    }
    return found;
  }
  Direction::Press pressNow(Agent source) {
    Direction& d = directions[source];
    const std::optional<int> chosen = chosenStart();
    return {d.looked, sourceMarks(source, chosen), std::set<std::string>(d.notes.begin(), d.notes.end()), chosen};
  }
  // Where the user chose a start, by message id: the number after that of the last message of the
  // source's side before it, when it was chosen. Every message of that side from there on, also one
  // written later or on a branch that leaves the chosen message's (where a start taken back
  // stands), has a higher number; every one before it a lower one.
  std::map<std::string, int> chosenAt;
  // The start the window shows as chosen by hand, if any.
  std::optional<int> chosenStart() {
    const std::optional<std::string>& id = m().selectedStartMessageID();
    if (!id) return std::nullopt;
    if (const auto found = chosenAt.find(*id); found != chosenAt.end()) {
      // The start stands where a message of that id stands now (a message of a later file of a
      // Codex thread is another message, whatever its text and line).
      if (const std::optional<Conversation>& shown = m().conversation()) {
        for (std::size_t i = 0; i < shown->messages.size(); ++i) {
          if (shown->messages[i].id.str() == *id) return startNumber(i);
        }
      }
      return found->second;
    }
    problems.push_back("the window shows a start chosen at " + *id + ", which the user never chose");
    return std::nullopt;
  }
  // The number a start chosen at message `at` of the window's conversation stands for.
  int startNumber(std::size_t at) {
    const Conversation& conversation = *m().conversation();
    int last = 0;
    for (std::size_t i = 0; i < at; ++i) {
      for (const std::string& mark : marksIn(conversation.messages[i].text)) {
        if (isOf(mark, conversation.source)) last = std::max(last, number(mark));
      }
    }
    return last + 1;
  }
  // Follows Kelvo's receipt checks, after every step.
  bool wasChecking = false;
  void followChecks() {
    bindStart();
    followNewConversation();
    const bool checking = m().isCheckingReceipts();
    for (auto& [source, d] : directions) {
      if (checking && !wasChecking) d.looking = d.destinationChanges;
      if (!checking && wasChecking) d.looked = d.looking;
    }
    wasChecking = checking;
  }
  // Whether a transfer from `source` carrying `mark` was sent in its destination more than once.
  bool pastedTwice(Agent source, const std::string& mark) {
    for (const RelayTransfer& t : m().relayState().transfers()) {
      if (t.pairID != pair.id || t.source != source || t.payload.find(mark) == std::string::npos) continue;
      if (const auto found = made.find(t.id); found != made.end() && found->second.copies > 1) return true;
    }
    return false;
  }
  // Transfers Kelvo made since the last look are bound to the press that made them.
  void bindTransfers() {
    for (const RelayTransfer& t : m().relayState().transfers()) {
      if (made.contains(t.id) || t.pairID != pair.id) continue;
      Direction& d = directions[t.source];
      if (!d.press) {
        problems.push_back("transfer " + t.id + " was made with no press of its direction");
        return;
      }
      made[t.id] = {t.source, *d.press, false};
      // A start chosen by hand moves the direction's start.
      if (d.press->chosenStart) d.start = d.press->chosenStart;
      d.press.reset();
      if (!d.start) {
        // Without a marked message, it started after every one there was.
        d.start = marks + 1;
        for (const std::string& mark : marksIn(t.payload)) {
          if (mark[1] != 'N' && isOf(mark, t.source)) d.start = std::min(*d.start, number(mark));
        }
      }
      // Nothing that came from the destination's side goes back, nor a note of the other way.
      for (const std::string& mark : marksIn(t.payload)) {
        const bool note = mark[1] == 'N';
        const std::vector<std::string>& own = d.notes;
        if (((!note && isOf(mark, other(t.source))) ||
             (note && std::find(own.begin(), own.end(), mark) == own.end())) &&
            !pastedTwice(other(t.source), mark)) {
          problems.push_back("transfer " + t.id + " from " + std::string(rawValue(t.source)) + " carries " + mark +
                             ", which came from the other side");
        }
      }
    }
  }

  // The copy of transfer `t` reaches its destination: when it is the fresh paste of the newest
  // transfer of its direction, onto what the destination showed when it was made, it carries each
  // source message and note that is not there yet, and none that is.
  void checkArrival(const RelayTransfer& t) {
    bindTransfers();
    const auto found = made.find(t.id);
    if (found == made.end()) return;
    Made& record = found->second;
    const RelayTransfer* newestOne = newest(t.source);
    const bool fresh = !record.pasted && newestOne && newestOne->id == t.id &&
                       record.press.destinationChanges == directions[t.source].destinationChanges;
    record.pasted = true;
    ++(fresh ? tally().freshPastes : tally().stalePastes);
    if (!fresh) return;
    std::set<std::string> expected;
    const std::set<std::string> now = sourceMarks(t.source);
    for (const std::string& mark : record.press.sourceMarks) {
      if (now.contains(mark)) expected.insert(mark);
    }
    expected.insert(record.press.notes.begin(), record.press.notes.end());
    const std::vector<std::string> carried = marksIn(t.payload);
    const std::set<std::string> carriedSet(carried.begin(), carried.end());
    // From a start chosen by hand, every message of the source goes, also one that arrived.
    const auto chosen = [&](const std::string& mark) {
      return mark[1] != 'N' && record.press.chosenStart && number(mark) >= *record.press.chosenStart;
    };
    for (const std::string& mark : expected) {
      const std::size_t there = presence(t.source, mark);
      const bool carries = carriedSet.contains(mark);
      if ((there == 0 || chosen(mark)) && !carries) {
        problems.push_back("transfer " + t.id + " leaves out " + mark + ", " +
                           (there == 0 ? "which its destination does not show" : "which goes from the start chosen"));
      }
    }
    for (const std::string& mark : carriedSet) {
      // What came from the other side is the business of the check at the transfer's making.
      const bool own = mark[1] == 'N' ? record.press.notes.contains(mark) : isOf(mark, t.source);
      if (own && !chosen(mark) && presence(t.source, mark) > 0) {
        problems.push_back("transfer " + t.id + " carries " + mark + " again, which its destination shows already");
      }
    }
  }

  // "Copy saved message" on the card of the waiting transfer into Codex, pasted into the thread by
  // hand and answered.
  bool canPasteSavedIntoCodex() {
    const RelayTransfer* pending = m().pendingTransferInPlace();
    return cardOn(Agent::claude) && idle() && pending && pending->source == Agent::claude;
  }
  // With `intoFirstPrompt`, the user edits Codex's first prompt into it instead (Esc Esc to the
  // first prompt), and Codex answers as before at times: the thread begins anew with it.
  void pasteSavedIntoCodex(bool intoFirstPrompt = false) {
    platform::Pasteboard& pasteboard = desktop.pasteboard();
    pasteboard.clear();
    m().copyPendingTransfer(pasteboard);
    const std::string text = pasteboard.string().value_or("");
    if (text.empty()) return;
    if (intoFirstPrompt && codex->turns() > 0) {
      // What the thread held goes: the destination changed before the paste lands.
      const std::vector<std::string> texts = codex->allTexts();
      const bool asBefore = texts.size() > 1 && marksIn(texts[1]).empty() && chance(50);
      if (asBefore) {
        log.back() += " (answered as before)";
        // By a provider restarted meanwhile: its replies' ids come again from the first on.
        codex->restartProvider();
      }
      codex->rewindToStart();
      destinationChanged(Agent::codex);
      if (const RelayTransfer* t = byPayload(Agent::claude, text)) {
        const RelayTransfer copy = *t;
        checkArrival(copy);
        ++made[copy.id].copies;
      }
      codexReceives(text);
      codex->append("assistant", asBefore ? texts[1] : lastAnswers ? "Codex answer" : "Codex answer " + mark('X'));
      codexChanged();
      return;
    }
    if (const RelayTransfer* t = byPayload(Agent::claude, text)) {
      const RelayTransfer copy = *t;
      checkArrival(copy);
      ++made[copy.id].copies;
    }
    codexReceives(text);
    codex->append("assistant", lastAnswers ? "Codex answer" : "Codex answer " + mark('X'));
    codexChanged();
  }

  // Kelvo quits and starts again on its records; the window opens on the link's card.
  void restart() {
    f.model.reset();
    f.model = std::make_unique<KelvoModel>(std::nullopt, environment, limits);
    m().restoreRelay();
    m().startReceiptPolling();
    // Whatever a press saw that made no transfer yet is gone with the window.
    for (auto& [source, d] : directions) d.press.reset();
    wasChecking = false;
  }

  // Kelvo quits, and its update starts on the relay file the last release wrote of the same
  // records: without the runs each transfer carried, which that release did not keep.
  bool updated = false;
  void updateFromTheLastRelease() {
    updated = true;
    const std::string path = f.home.relayFile();
    const std::string older = relaytest::lastReleaseFile(readRelayStateFile(path, std::size_t(64) << 20));
    f.model.reset();
    std::ofstream(path, std::ios::trunc) << older;
    restart();
  }

  // ---- a new Claude Code conversation ----
  // "Copy for Claude Code" on the card of a new Claude Code conversation: the start carries every
  // message from the start chosen (else from the first) and the note, which leaves the draft of
  // the pair it came from.
  void copyStart() {
    const std::optional<int> chosen = chosenStart();
    const std::vector<std::string> noted = marksIn(m().instruction());
    startPress = Direction::Press{0, sourceMarks(Agent::codex, chosen.value_or(0)), {noted.begin(), noted.end()}, chosen};
    m().sendRelay();
    bindStart();
  }
  // A start Kelvo made since the last look is bound to the press that made it.
  void bindStart() {
    for (const RelayInitialTransfer& initial : m().relayState().initialTransfers()) {
      if (!knownStarts.insert(initial.id).second) continue;
      if (!startPress) {
        problems.push_back("start " + initial.id + " was made with no press");
        return;
      }
      Direction::Press press = std::move(*startPress);
      startPress.reset();
      const std::vector<std::string> carried = marksIn(initial.payload);
      for (const std::string& mark : press.sourceMarks) {
        if (std::find(carried.begin(), carried.end(), mark) == carried.end()) {
          problems.push_back("the start " + initial.id + " leaves out " + mark);
        }
      }
      const std::string draft = m().relayState().draft(pair.id, Agent::codex).instruction;
      for (const std::string& note : press.notes) {
        if (std::find(carried.begin(), carried.end(), note) == carried.end()) {
          problems.push_back("the start " + initial.id + " leaves out the note " + note);
        } else if (draft.find(note) != std::string::npos) {
          problems.push_back("the note " + note + " went with the start " + initial.id +
                             " and stays in the draft of the pair it came from");
        }
      }
      newConversation = NewConversation{initial.id, std::move(press), pair.id, nullptr};
    }
  }
  // The user pastes the start into a new Claude Code conversation and sends it there.
  void pasteStart(bool asCopied) {
    NewConversation& start = *newConversation;
    const RelayInitialTransfer* initial = nullptr;
    for (const RelayInitialTransfer& i : m().relayState().initialTransfers()) {
      if (i.id == start.id) initial = &i;
    }
    if (!initial) return;
    const char letter = static_cast<char>(claudeLetter + 1);
    char session[40];
    std::snprintf(session, sizeof session, "7d3c1a52-5a8e-4c4f-9f0e-2b7c1d9e8a%02d", letter);
    std::string sent = initial->payload;
    // Words typed around a start of one line make it a message of the user's own (as for a transfer).
    if (!asCopied && sent.find('\n') != std::string::npos && chance(30)) {
      sent = "Look at this:\n" + sent + "\nThanks [" + std::string(1, letter) + std::to_string(++marks) + "]";
      log.back() += " (with words around it)";
    }
    made[start.id] = {Agent::codex, start.press, true, 1};
    start.into = std::make_unique<test::ClaudeCodeTool>(f.home.home() + "/.claude", session, std::vector<std::string>{});
    start.into->send(0, sent, "Claude answer [" + std::string(1, letter) + std::to_string(++marks) + "]");
  }
  // Once Kelvo has made the new pair of the start pasted, the user goes on along it: the
  // conversation left behind stays as it is.
  void followNewConversation() {
    if (!newConversation || !newConversation->into) return;
    for (const RelayPair& p : m().relayState().pairs()) {
      if (p.claude.sessionID != newConversation->into->sessionID()) continue;
      leftBehind.push_back(std::move(claude));
      claude = std::move(newConversation->into);
      pair = p;
      claudeLetter = static_cast<char>(claudeLetter + 1);
      Direction fromCodex, fromClaude;
      fromCodex.notes.assign(newConversation->press.notes.begin(), newConversation->press.notes.end());
      fromCodex.start = newConversation->press.chosenStart.value_or(0);
      directions[Agent::codex] = std::move(fromCodex);
      directions[Agent::claude] = std::move(fromClaude);
      newConversation.reset();
      return;
    }
  }

  std::string describe() {
    std::ostringstream out;
    out << "error: " << m().error().value_or("(none)") << "\nstatus: " << m().status() << "\nsource "
        << rawValue(m().source()) << ", sending " << m().isSending() << ", loading " << m().isLoading()
        << "\ntransfers:";
    for (const RelayTransfer& t : m().relayState().transfers()) {
      out << "\n  " << t.id << " from " << rawValue(t.source) << " " << rawValue(t.status)
          << (t.isSetAside() ? " (set aside)" : "") << " marks";
      for (const std::string& mark : marksIn(t.payload)) out << " " << mark;
    }
    out << "\nstarts:";
    for (const RelayInitialTransfer& i : m().relayState().initialTransfers()) {
      out << "\n  " << i.id << (i.isPending() ? " pending" : "") << " pair " << i.boundPairID.value_or("-") << " marks";
      for (const std::string& mark : marksIn(i.payload)) out << " " << mark;
    }
    out << "\nClaude Code shows:";
    for (const std::string& text : claude->shownUserTexts()) {
      out << "\n  ";
      for (const std::string& mark : marksIn(text)) out << mark;
    }
    out << "\nCodex shows:";
    for (const std::string& text : codex->userTexts()) {
      out << "\n  ";
      for (const std::string& mark : marksIn(text)) out << mark;
    }
    out << "\nthe user did:";
    for (const std::string& line : log) out << "\n  " << line;
    return out.str();
  }
};

// ---- the user's actions ----

struct Operation {
  std::string name;
  std::function<bool()> enabled;
  std::function<void()> run;
  std::size_t weight = 1;  // how much likelier than the others it is drawn
};

// Pastes `text` into Claude Code's first terminal (or `terminal`), as the user changes it: as it is,
// changed inside, or with words typed around it. Answers whether the transfer's copy arrived
// there as Kelvo can tell.
void pasteIntoClaude(LedgerWorld* w, const std::string& text, std::size_t terminal, bool asCopied = false) {
  const std::size_t lineEnd = text.find('\n');
  const std::size_t kind = asCopied ? 0 : w->pick(4);
  std::string sent = text;
  if (kind == 1 && lineEnd != std::string::npos && text.size() >= 40) {
    // A word added to its first line and to its last, a line typed in after the first.
    sent = text.substr(0, lineEnd) + " now\nMind the tests " + w->mark('C') + "." + text.substr(lineEnd) + " again";
    w->log.back() += " (changed)";
  } else if (kind == 2 && lineEnd != std::string::npos) {
    sent = "Look at this:\n" + text + "\nThanks " + w->mark('C');
    w->log.back() += " (with words around it)";
  }
  const std::string prompt =
      w->claude->send(terminal, sent, w->lastAnswers ? "Claude answer" : "Claude answer " + w->mark('C'));
  const std::vector<std::string> copied = marksIn(text);
  w->claudePastes[prompt] = {copied.begin(), copied.end()};
  w->destinationChanged(Agent::claude);
}

std::vector<Operation> operations(LedgerWorld* w) {
  std::vector<Operation> ops;
  const auto anyTool = [] { return true; };
  // In the tools.
  ops.push_back({"type in Codex", anyTool, [w] {
                   const std::string prompt = "Codex prompt " + w->mark('X');
                   w->codex->append("user", prompt);
                   w->codex->append("assistant", "Codex answer " + w->mark('X'));
                   w->codexChanged();
                 }});
  ops.push_back({"rewind Codex to a prompt and send another", [w] { return w->codex->turns() > 0; }, [w] {
                   const std::size_t count = w->codex->turns();
                   const std::size_t index = w->chance(15) ? 0 : w->pick(count);
                   w->log.back() += index == 0 ? " (the first prompt edited)"
                                               : " (prompt " + std::to_string(index) + " of " + std::to_string(count) + ")";
                   const std::string prompt = "Codex instead " + w->mark('X');
                   w->codex->rewindAndSend(index, prompt, "Codex answer " + w->mark('X'));
                   w->codexChanged();
                 }});
  // Codex's thread as users take it: the first prompt sent again as it was (answered anew, or
  // word for word as before), words typed before typed again (a reply that repeats an earlier one
  // at the same line of a later file), and Esc Esc to the first prompt with nothing sent (the
  // thread emptied, again and again where its only prompt is a transfer).
  ops.push_back({"send Codex's first prompt again", [w] { return w->codex->turns() > 0; }, [w] {
                   const std::vector<std::string> texts = w->codex->allTexts();
                   // Only words without a mark repeat: the checks tell messages by their marks.
                   const bool asBefore = texts.size() > 1 && marksIn(texts[1]).empty() && w->chance(40);
                   if (asBefore) {
                     w->log.back() += " (answered as before)";
                     // By a provider restarted meanwhile: its replies' ids come again from the first on.
                     w->codex->restartProvider();
                   }
                   // A prompt of its own mark is sent edited: the checks tell messages by their marks.
                   const std::string prompt = marksIn(texts[0]).empty() ? texts[0] : "Codex instead " + w->mark('X');
                   w->codex->rewindAndSend(0, prompt, asBefore ? texts[1] : "Codex answer " + w->mark('X'));
                   w->codexChanged();
                 }});
  ops.push_back({"type in Codex what was typed before", anyTool, [w] {
                   w->codex->append("user", "Run the tests");
                   w->codex->append("assistant", "All 212 tests pass");
                   w->codexChanged();
                 }});
  ops.push_back({"empty the Codex thread (Esc Esc to its first prompt)", [w] { return w->codex->turns() > 0; },
                 [w] {
                   if (w->codex->turns() == 1) w->log.back() += " (its only prompt)";
                   w->codex->rewindToStart();
                   w->codexChanged();
                 }});
  ops.push_back({"type in Claude Code", anyTool, [w] {
                   const std::string prompt = "Claude prompt " + w->mark('C');
                   w->claude->send(0, prompt, "Claude answer " + w->mark('C'));
                   w->destinationChanged(Agent::claude);
                 }});
  ops.push_back({"rewind Claude Code to a prompt and send another",
                 [w] { return w->claude->terminals() == 1 && !w->claude->rewindable().empty(); },
                 [w] {
                   const std::size_t count = w->claude->rewindable().size();
                   const std::optional<std::size_t> index =
                       w->chance(15) ? std::nullopt : std::optional<std::size_t>(w->pick(count));
                   w->log.back() += index ? " (prompt " + std::to_string(*index) + " of " + std::to_string(count) + ")"
                                          : " (to the start)";
                   const std::string prompt = "Instead " + w->mark('C');
                   w->claude->rewindAndSend(index, prompt, "Claude answer " + w->mark('C'));
                   w->destinationChanged(Agent::claude);
                 }});
  ops.push_back({"compact the Claude conversation", [w] { return w->claude->terminals() == 1; }, [w] {
                   w->claude->compact();
                   w->destinationChanged(Agent::claude);
                 }});
  ops.push_back({"open the Claude conversation in a second terminal", [w] { return w->claude->terminals() == 1; },
                 [w] {
                   w->claude->openTerminal();
                   w->destinationChanged(Agent::claude);
                 }});
  ops.push_back({"type in the second terminal", [w] { return w->claude->terminals() == 2; }, [w] {
                   const std::string prompt = "Second terminal " + w->mark('C');
                   w->claude->send(1, prompt, "Claude answer " + w->mark('C'));
                   w->destinationChanged(Agent::claude);
                 }});
  ops.push_back({"close both terminals, the second first", [w] { return w->claude->terminals() == 2; }, [w] {
                   w->claude->closeTerminals();
                   w->destinationChanged(Agent::claude);
                 }});
  // One terminal leaves the conversation (the last one to leave is followed by the user resuming
  // it where the tool does).
  ops.push_back({"a Claude Code terminal leaves the conversation", anyTool, [w] {
                   using WayOut = test::ClaudeCodeTool::WayOut;
                   const std::size_t terminal = w->pick(w->claude->terminals());
                   const WayOut way = std::array{WayOut::clear, WayOut::resumeAnother, WayOut::exit,
                                                 WayOut::windowClosed}[w->pick(4)];
                   w->log.back() += std::string(" (") + (terminal == 0 ? "the first" : "the second") + ", " +
                                    test::ClaudeCodeTool::nameOf(way) + ")";
                   w->claude->leave(terminal, way);
                   w->destinationChanged(Agent::claude);
                 }});
  // Pastes into Claude Code of what Kelvo copied: the newest copy mostly, an older one at times.
  const auto copies = [w] {
    std::vector<const RelayTransfer*> out;
    for (const RelayTransfer& t : w->m().relayState().transfers()) {
      if (t.pairID == w->pair.id && t.source == Agent::codex && t.deliveryMode == RelayDeliveryMode::copied) {
        out.push_back(&t);
      }
    }
    return out;
  };
  const auto pasteOp = [w, copies](std::size_t where) {
    return [w, copies, where] {
      const auto all = copies();
      const bool newestWaits = !w->made[all.back()->id].pasted;
      const RelayTransfer* t = newestWaits && w->chance(85) ? all.back() : all[w->pick(all.size())];
      w->log.back() += " (" + t->id + ")";
      const std::string payload = t->payload;
      const RelayTransfer copy = *t;
      if (where == 2) {
        // Into another conversation: the destination shows nothing of it.
        w->made[copy.id].pasted = true;
        return;
      }
      w->checkArrival(copy);
      ++w->made[copy.id].copies;
      pasteIntoClaude(w, payload, where);
    };
  };
  ops.push_back({"paste into Claude Code", [copies] { return !copies().empty(); }, pasteOp(0)});
  ops.push_back({"paste into the second terminal",
                 [w, copies] { return !copies().empty() && w->claude->terminals() == 2; }, pasteOp(1)});
  ops.push_back({"paste into another Claude Code conversation", [copies] { return !copies().empty(); }, pasteOp(2)});
  // A new Claude Code conversation from the link's card ("…" on the To card), its start copied and
  // pasted there; the pair it makes is the one the user goes on with.
  ops.push_back({"New Claude Code conversation from the link's card",
                 [w] {
                   if (!w->cardOn(Agent::codex) || !w->idle() || w->newConversation || w->claudeLetter >= 'M') return false;
                   for (const RelayTransfer& t : w->m().relayState().transfers()) {
                     if (t.pairID == w->pair.id && t.isPending()) return false;
                   }
                   return w->m().relayState().pendingInitialTransfers().empty();
                 },
                 [w] { w->m().useNewDestination(Agent::claude); }});
  ops.push_back({"Copy the start for the new Claude Code conversation",
                 [w] {
                   if (w->m().activePair() || w->newConversation || !w->idle() || w->m().source() != Agent::codex) {
                     return false;
                   }
                   const KelvoWorkspaceSnapshot window = w->m().workspaceSnapshot();
                   return window.copiesByHand && window.canSend;
                 },
                 [w] { w->copyStart(); }});
  ops.push_back({"paste the start into a new Claude Code conversation",
                 [w] { return w->newConversation && !w->newConversation->into; }, [w] { w->pasteStart(false); }});
  // Codex writes into the thread what its queue command accepted.
  ops.push_back({"Codex writes the queued message", [w] { return w->nextAccepted().has_value(); },
                 [w] { w->codexWrites(*w->nextAccepted()); }});
  ops.push_back({"copy the saved message and paste it into Codex", [w] { return w->canPasteSavedIntoCodex(); },
                 [w] { w->pasteSavedIntoCodex(); }});
  ops.push_back({"edit Codex's first prompt into the saved message", [w] { return w->canPasteSavedIntoCodex(); },
                 [w] { w->pasteSavedIntoCodex(true); }});
  // Kelvo quits and starts again while nothing of it runs: what it remembered of its looks is gone.
  ops.push_back({"restart Kelvo",
                 [w] {
                   return w->idle() && !w->m().isCheckingReceipts() && !w->newConversation &&
                          w->f.executor.pendingBackground() == 0 && w->f.executor.readyCount() == 0;
                 },
                 [w] { w->restart(); }});
  // Records the last release could have written (it set no transfer aside, kept nothing the user
  // said of one, and carried each transfer whole from where the one before it ended), read by the
  // update once in a run.
  ops.push_back({"Kelvo updated from the last release",
                 [w] {
                   if (w->updated || !w->idle() || w->m().isCheckingReceipts() || w->newConversation ||
                       w->f.executor.pendingBackground() != 0 || w->f.executor.readyCount() != 0) {
                     return false;
                   }
                   const auto& transfers = w->m().relayState().transfers();
                   return std::none_of(transfers.begin(), transfers.end(), [](const RelayTransfer& t) {
                     return t.isSetAside() || t.arrivedByUser || t.carried.size() > 1;
                   });
                 },
                 [w] { w->updateFromTheLastRelease(); }});
  // In Kelvo's window.
  for (const Agent from : {Agent::codex, Agent::claude}) {
    ops.push_back({std::string("turn to ") + (from == Agent::codex ? "Codex \u2192 Claude" : "Claude \u2192 Codex"),
                   [w, from] { return w->idle() && !w->cardOn(from); },
                   [w, from] { w->m().chooseWorkspaceRoute(w->pair.id + ":" + std::string(rawValue(from))); }});
  }
  ops.push_back({"choose where the next transfer starts",
                 [w] { return w->idle() && w->m().conversation(); },
                 [w] {
                   const auto& messages = w->m().conversation()->messages;
                   if (messages.empty() || w->chance(20)) {
                     w->log.back() += " (New messages)";
                     w->m().selectRange(std::nullopt);
                     return;
                   }
                   const std::size_t at = w->pick(messages.size());
                   const Message& message = messages[at];
                   w->chosenAt.try_emplace(message.id.str(), w->startNumber(at));
                   w->log.back() += " (at";
                   for (const std::string& mark : marksIn(message.text)) w->log.back() += " " + mark;
                   w->log.back() += ")";
                   w->m().selectRange(message.id.str());
                 }});
  ops.push_back({"type a note",
                 [w] { return w->m().activePair() && w->idle() && !w->m().editingSavedTransfer(); },
                 [w] {
                   const std::string note = "Note " + w->mark('N') + " please";
                   w->directions[w->m().source()].notes.push_back(note.substr(5, note.find(']') - 4));
                   const std::string draft = w->m().instruction();
                   // A paragraph of its own: Kelvo takes a note that came back out of the draft again only
                   // where it stands as it came back.
                   w->m().setInstruction(draft.empty() ? note : draft + "\n\n" + note);
                 }});
  // The user edits a note in the draft (one that came back with a transfer set aside, or one
  // typed): words added on its line or on the next, a part deleted, or the note typed anew.
  ops.push_back({"edit a note in the draft",
                 [w] {
                   if (!w->m().activePair() || !w->idle() || w->m().editingSavedTransfer()) return false;
                   const std::string draft = w->m().instruction();
                   for (const std::string& mark : marksIn(draft)) {
                     if (mark[1] == 'N' && draft.find("Note " + mark + " please") != std::string::npos) return true;
                   }
                   return false;
                 },
                 [w] {
                   const std::string draft = w->m().instruction();
                   std::vector<std::string> whole;
                   for (const std::string& mark : marksIn(draft)) {
                     const std::string note = "Note " + mark + " please";
                     if (mark[1] == 'N' && draft.find(note) != std::string::npos) whole.push_back(note);
                   }
                   const std::string note = whole[w->pick(whole.size())];
                   const std::size_t at = draft.find(note);
                   const std::string before = draft.substr(0, at), after = draft.substr(at + note.size());
                   const auto added = [&](const std::string& between) {
                     const std::string mark = w->mark('N');
                     w->directions[w->m().source()].notes.push_back(mark);
                     return before + note + between + "Then " + mark + " too" + after;
                   };
                   switch (w->pick(4)) {
                     case 0:
                       w->log.back() += " (words added on its line)";
                       w->m().setInstruction(added(" "));
                       break;
                     case 1:
                       w->log.back() += " (words added on the next line)";
                       w->m().setInstruction(added("\n"));
                       break;
                     case 2:
                       w->log.back() += " (a part deleted)";
                       w->m().setInstruction(before + note.substr(0, note.size() - 7) + after);
                       break;
                     default:
                       w->log.back() += " (typed anew)";
                       w->m().setInstruction(before + after);
                       w->m().setInstruction(draft);
                       break;
                   }
                 }});
  ops.push_back({"Copy for Claude Code",
                 [w] {
                   const KelvoWorkspaceSnapshot window = w->m().workspaceSnapshot();
                   return w->cardOn(Agent::codex) && window.copiesByHand && window.canSend;
                 },
                 [w] {
                   if (!w->m().editingSavedTransfer()) w->directions[Agent::codex].press = w->pressNow(Agent::codex);
                   w->m().sendRelay();
                   w->bindTransfers();
                 }});
  ops.push_back({"Send into Codex",
                 [w] {
                   return w->cardOn(Agent::claude) && w->m().workspaceSnapshot().canSend;
                 },
                 [w] {
                   if (!w->m().editingSavedTransfer()) w->directions[Agent::claude].press = w->pressNow(Agent::claude);
                   else w->log.back() += " (Retry)";
                   w->nextQueueAccepts = w->chance(80);
                   if (!w->nextQueueAccepts) w->log.back() += " (the tool refuses it)";
                   w->codexTool.scriptQueue(w->nextQueueAccepts ? "exit-status 0\n" : "exit-status 2\n");
                   w->m().sendRelay();
                 }});
  ops.push_back({"It arrived",
                 [w] { return w->cardOn(Agent::codex) && w->m().workspaceSnapshot().canSettleByHand; },
                 [w] {
                   const RelayTransfer pending = *w->m().pendingTransferInPlace();
                   w->log.back() += " (" + pending.id + ")";
                   for (const std::string& mark : marksIn(pending.payload)) w->directions[Agent::codex].vouched.insert(mark);
                   w->m().pendingTransferArrived();
                   w->destinationChanged(Agent::claude);
                 }});
  ops.push_back({"Set aside",
                 [w] { return w->cardOn(Agent::codex) && w->m().workspaceSnapshot().canSettleByHand; },
                 [w] {
                   const RelayTransfer pending = *w->m().pendingTransferInPlace();
                   w->log.back() += " (" + pending.id + ")";
                   w->m().setPendingTransferAside();
                   w->destinationChanged(Agent::claude);
                 }});
  // While a start waits for the pair it makes, the user leaves Kelvo's window alone.
  for (Operation& op : ops) {
    static const std::set<std::string> window = {"turn to Codex \u2192 Claude", "turn to Claude \u2192 Codex",
                                                 "type a note", "edit a note in the draft",
                                                 "choose where the next transfer starts",
                                                 "Copy for Claude Code", "Send into Codex", "It arrived", "Set aside",
                                                 "copy the saved message and paste it into Codex",
                                                 "New Claude Code conversation from the link's card"};
    if (window.contains(op.name)) {
      op.enabled = [w, enabled = op.enabled] { return !w->newConversation && enabled(); };
    }
  }
  // What moves a transfer along is drawn more often than what only changes a conversation.
  const std::map<std::string, std::size_t> weights = {
      {"type in Codex", 2},         {"type in Claude Code", 2},          {"paste into Claude Code", 5},
      {"paste into the second terminal", 2}, {"Codex writes the queued message", 6}, {"Copy for Claude Code", 6},
      {"Send into Codex", 6},       {"type a note", 2},                  {"turn to Codex \u2192 Claude", 2},
      {"turn to Claude \u2192 Codex", 4},  {"Copy the start for the new Claude Code conversation", 8},
      {"paste the start into a new Claude Code conversation", 4}};
  for (Operation& op : ops) {
    if (const auto found = weights.find(op.name); found != weights.end()) op.weight = found->second;
  }
  return ops;
}

// One step of the user: one of the operations that can be taken now, drawn from the seed.
void userStep(LedgerWorld* w, const std::vector<Operation>& ops) {
  std::vector<const Operation*> open;
  for (const Operation& op : ops) {
    if (op.enabled()) open.insert(open.end(), op.weight, &op);
  }
  if (open.empty()) return;
  const Operation* op = open[w->pick(open.size())];
  w->log.push_back(op->name);
  ++tally().taken[op->name];
  op->run();
}

// A position never moves behind a transfer that stands: each direction's checkpoint is the end of
// its last transfer received, in the order they were made.
std::string positionsFollowTransfers(LedgerWorld* w) {
  const RelayState& state = w->m().relayState();
  for (const Agent from : allAgents) {
    std::optional<std::string> last;
    for (const RelayTransfer& t : state.transfers()) {
      if (t.pairID == w->pair.id && t.source == from && t.isReceived() && t.sourceThrough) last = t.sourceThrough;
    }
    const auto& checkpoints = state.records().checkpoints;
    const auto found = checkpoints.find(pairSideKey(w->pair.id, from));
    const std::optional<std::string> checkpoint =
        found == checkpoints.end() ? std::nullopt : std::optional<std::string>(found->second);
    if (checkpoint != last) {
      return std::string("the checkpoint from ") + std::string(rawValue(from)) + " is " + checkpoint.value_or("none") +
             ", not the end of its last transfer received (" + last.value_or("none") + ")";
    }
  }
  return "";
}

// Once the run is over, the user finishes each direction: the terminals close, what waits for
// its paste is pasted (or written by Codex), and one more transfer goes each way, pasted at once.
// Each must go, and carry what its destination lacks.
std::string eachDirectionGoesOn(LedgerWorld* w) {
  ManualExecutor& executor = w->f.executor;
  executor.holdBackground(false);
  // Kelvo's receipt ticks run to their end: it has looked at both destinations as they stand.
  const auto settle = [&] {
    executor.advance(std::chrono::seconds(5));
    executor.runUntilIdle();
    for (auto& [source, d] : w->directions) d.looked = d.destinationChanges;
  };
  // Every terminal closes and the conversation is resumed in one, as Kelvo's card asks where
  // terminals show different branches: two open, or one left on another point than the one the
  // tool resumes.
  if (w->claude->terminals() > 1 || !w->claude->eachTerminalShowsWhereResumed()) {
    w->log.push_back("(end) close every terminal");
    w->claude->closeTerminals();
    w->destinationChanged(Agent::claude);
  }
  settle();
  if (w->newConversation) {
    if (!w->newConversation->into) {
      w->log.push_back("(end) paste the start into a new Claude Code conversation");
      w->pasteStart(true);
    }
    settle();
    w->followNewConversation();
    if (w->newConversation) return "the start pasted into a new Claude Code conversation made no pair of it";
  }
  // The answers to these last transfers bring nothing to carry back.
  w->lastAnswers = true;
  // What waits for its paste is pasted, and Codex writes what it accepted.
  while (const auto next = w->nextAccepted()) {
    w->log.push_back("(end) Codex writes the queued message");
    w->codexWrites(*next);
  }
  for (const RelayTransfer& t : w->m().relayState().transfers()) {
    if (t.pairID == w->pair.id && t.source == Agent::codex && t.isPending() &&
        t.deliveryMode == RelayDeliveryMode::copied) {
      w->log.push_back("(end) paste " + t.id);
      const RelayTransfer copy = t;
      w->checkArrival(copy);
      ++w->made[copy.id].copies;
      pasteIntoClaude(w, copy.payload, 0, true);
      break;
    }
  }
  settle();
  std::string blocked;
  for (int pass = 0; pass < 3; ++pass) {
    blocked.clear();
    for (const Agent from : {Agent::codex, Agent::claude}) {
      w->log.push_back(std::string("(end) from ") + std::string(rawValue(from)));
      w->m().chooseWorkspaceRoute(w->pair.id + ":" + std::string(rawValue(from)));
      settle();
      if (!w->problems.empty()) return w->problems.front();
      const KelvoWorkspaceSnapshot window = w->m().workspaceSnapshot();
      if (window.state.phase() == KelvoWorkspaceState::Phase::upToDate && !window.canSend) continue;
      if (from == Agent::claude && !window.canSend && w->canPasteSavedIntoCodex()) {
        w->log.push_back("(end) copy the saved message and paste it into Codex");
        w->pasteSavedIntoCodex();
        settle();
        continue;
      }
      if (!window.canSend || w->m().source() != from) {
        // Another direction's transfer may hold it up until that one is sent.
        blocked = std::string("from ") + std::string(rawValue(from)) + " nothing can go on: " + window.statusTitle() +
                  (window.error ? " (" + *window.error + ")" : "");
        continue;
      }
      const bool saved = w->m().editingSavedTransfer();
      if (!saved) w->directions[from].press = w->pressNow(from);
      w->log.push_back(std::string("(end) ") + (saved ? "send the saved transfer" : "send"));
      w->nextQueueAccepts = true;
      w->codexTool.scriptQueue("exit-status 0\n");
      w->m().sendRelay();
      settle();
      w->bindTransfers();
      const RelayTransfer* t = w->newest(from);
      if (!t) return "no transfer was made from " + std::string(rawValue(from));
      const RelayTransfer copy = *t;
      if (from == Agent::codex) {
        w->checkArrival(copy);
        ++w->made[copy.id].copies;
        pasteIntoClaude(w, copy.payload, 0, true);
      } else if (const auto next = w->nextAccepted()) {
        w->codexWrites(*next);
      }
      settle();
    }
  }
  if (!blocked.empty()) return blocked;
  // Everything of each side after its start is over there now.
  for (const Agent from : {Agent::codex, Agent::claude}) {
    for (const std::string& mark : w->sourceMarks(from)) {
      if (w->presence(from, mark) == 0) return "after the last transfers, " + mark + " never arrived";
    }
  }
  return w->problems.empty() ? "" : w->problems.front();
}

void ledgerSequence(ScheduleWorld& s, std::size_t steps) {
  auto world = std::make_unique<LedgerWorld>(s.seed());
  s.executor = &world->f.executor;
  LedgerWorld* w = s.own(std::move(world));
  auto* ops = s.own(std::make_unique<std::vector<Operation>>(operations(w)));
  for (std::size_t i = 0; i < steps; ++i) {
    s.action("user step " + std::to_string(i + 1), [w, ops] { userStep(w, *ops); });
  }
  s.invariant("what a transfer carries", [w]() -> std::string {
    w->followChecks();
    w->bindTransfers();
    return w->problems.empty() ? "" : w->problems.front();
  });
  s.invariant("no position behind a transfer that stands", [w] { return positionsFollowTransfers(w); });
  s.atEnd("each direction goes on, and carries what its destination lacks", [w] { return eachDirectionGoesOn(w); });
  s.describeWith([w] { return w->describe(); });
  s.busyWhile([w] { return w->m().isSending() || w->m().isLoading() || w->m().isCheckingReceipts(); });
}

// Kelvo looks at both destinations as they stand, and the checks follow what it saw.
void lookAtBoth(LedgerWorld& w) {
  w.f.executor.advance(std::chrono::seconds(5));
  w.f.executor.runUntilIdle();
  for (auto& [source, d] : w.directions) d.looked = d.destinationChanges;
  w.bindTransfers();
}

// Copies the next transfer from Codex and pastes it as copied into Claude Code's terminal
// `terminal`, where it is sent and answered; returns the transfer.
RelayTransfer copyAndPaste(LedgerWorld& w, std::size_t terminal) {
  lookAtBoth(w);
  w.directions[Agent::codex].press = w.pressNow(Agent::codex);
  w.m().sendRelay();
  lookAtBoth(w);
  const RelayTransfer copy = *w.newest(Agent::codex);
  w.log.push_back("paste " + copy.id + " into terminal " + std::to_string(terminal));
  w.checkArrival(copy);
  ++w.made[copy.id].copies;
  pasteIntoClaude(&w, copy.payload, terminal, true);
  lookAtBoth(w);
  return copy;
}

void typeInCodex(LedgerWorld& w) {
  w.codex->append("user", "Codex prompt " + w.mark('X'));
  w.codex->append("assistant", "Codex answer " + w.mark('X'));
  w.codexChanged();
}

// A second terminal opened and left idle shows an older point of a straight conversation; the
// first pastes a transfer and its window closes, naming the leaf it ends on, which is where the
// tool resumes; the next transfer is pasted into the idle terminal, a branch beside that leaf. The
// tool still resumes the closed terminal's leaf while the idle one shows its own branch: both
// transfers stand, and nothing of either is offered again. Once the idle terminal leaves, the tool
// resumes one branch: its own (its leaf named as it closes) or the other (after /clear, which names
// nothing), and what that branch lacks is offered, once.
TEST(ModelLedger, ATransferPastedIntoATerminalLeftOnAnOlderPointTakesNothingBackWhileBothMayBeShown) {
  using WayOut = test::ClaudeCodeTool::WayOut;
  for (const WayOut way : {WayOut::exit, WayOut::clear}) {
    SCOPED_TRACE(test::ClaudeCodeTool::nameOf(way));
    LedgerWorld w(1);
    w.f.executor.holdBackground(false);
    w.m().chooseWorkspaceRoute(w.pair.id + ":codex");
    typeInCodex(w);
    copyAndPaste(w, 0);
    w.claude->openTerminal();
    w.destinationChanged(Agent::claude);
    w.claude->send(0, "Claude prompt " + w.mark('C'), "Claude answer " + w.mark('C'));
    w.destinationChanged(Agent::claude);
    typeInCodex(w);
    const RelayTransfer closedOn = copyAndPaste(w, 0);
    w.claude->leave(0, WayOut::windowClosed);
    w.destinationChanged(Agent::claude);
    typeInCodex(w);
    const RelayTransfer branched = copyAndPaste(w, 0);
    ASSERT_TRUE(w.problems.empty()) << w.problems.front() << "\n" << w.describe();
    EXPECT_TRUE(w.transfer(closedOn.id)->isReceived()) << "the tool resumes the branch that holds it";
    EXPECT_TRUE(w.transfer(branched.id)->isReceived()) << "the terminal left open shows it";
    typeInCodex(w);
    copyAndPaste(w, 0);
    ASSERT_TRUE(w.problems.empty()) << w.problems.front() << "\n" << w.describe();

    w.claude->leave(0, way);
    w.destinationChanged(Agent::claude);
    typeInCodex(w);
    copyAndPaste(w, 0);
    EXPECT_TRUE(w.problems.empty()) << w.problems.front() << "\n" << w.describe();
    EXPECT_EQ(w.transfer(closedOn.id)->isReceived(), way == WayOut::clear);
    EXPECT_EQ(w.transfer(branched.id)->isReceived(), way == WayOut::exit);
    EXPECT_EQ(eachDirectionGoesOn(&w), "") << w.describe();
  }
}

// A second Claude Code terminal opened on the conversation and left idle while a transfer is
// pasted into the first shows it as it stood before: the cards of both directions say so, and what
// to do. Not while both terminals show the transfer, and no more once the idle one leaves, however
// it leaves, or goes on (its prompt writes a branch of its own). Where the terminal that shows the
// transfer leaves instead, the idle one still lacks it.
TEST(ModelLedger, TheCardsTellOfAClaudeCodeTerminalLeftOnAnEarlierPointWithoutTheLastTransfer) {
  using WayOut = test::ClaudeCodeTool::WayOut;
  struct Case {
    std::string name;
    std::function<void(test::ClaudeCodeTool&)> step;
    bool stillSaid;
  };
  const std::vector<Case> cases = {
      {"/clear", [](test::ClaudeCodeTool& c) { c.leave(1, WayOut::clear); }, false},
      {"/resume of another conversation", [](test::ClaudeCodeTool& c) { c.leave(1, WayOut::resumeAnother); }, false},
      {"/exit", [](test::ClaudeCodeTool& c) { c.leave(1, WayOut::exit); }, false},
      {"its window closed", [](test::ClaudeCodeTool& c) { c.leave(1, WayOut::windowClosed); }, false},
      {"a prompt sent in it", [](test::ClaudeCodeTool& c) { c.send(1, "Typed on the earlier point", "Its answer"); },
       false},
      {"the other terminal closed", [](test::ClaudeCodeTool& c) { c.leave(0, WayOut::windowClosed); }, true},
  };
  const auto said = [](LedgerWorld& w, Agent from) {
    w.m().chooseWorkspaceRoute(w.pair.id + ":" + std::string(rawValue(from)));
    return w.m().workspaceSnapshot().earlierTerminal;
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    LedgerWorld w(1);
    w.f.executor.holdBackground(false);
    w.m().chooseWorkspaceRoute(w.pair.id + ":codex");
    typeInCodex(w);
    const RelayTransfer first = copyAndPaste(w, 0);
    w.claude->openTerminal();
    w.destinationChanged(Agent::claude);
    lookAtBoth(w);
    EXPECT_EQ(said(w, Agent::codex), std::nullopt) << "both terminals show the transfer";

    w.m().chooseWorkspaceRoute(w.pair.id + ":codex");
    typeInCodex(w);
    const RelayTransfer pasted = copyAndPaste(w, 0);
    ASSERT_TRUE(w.transfer(pasted.id)->isReceived()) << w.describe();
    ASSERT_EQ(w.claude->userTexts(1).size() + 1, w.claude->userTexts(0).size());
    for (const Agent from : {Agent::codex, Agent::claude}) {
      const auto sentence = said(w, from);
      ASSERT_TRUE(sentence) << rawValue(from) << "\n" << w.describe();
      EXPECT_EQ(*sentence,
                "A Claude Code terminal still open on an earlier point of this conversation does not show the last "
                "transfer's messages: go on in the terminal that shows them, or close that terminal and open the "
                "conversation again (claude --resume), which shows them.");
    }

    w.log.push_back(c.name);
    c.step(*w.claude);
    w.destinationChanged(Agent::claude);
    lookAtBoth(w);
    EXPECT_EQ(said(w, Agent::codex).has_value(), c.stillSaid) << w.describe();
    EXPECT_EQ(said(w, Agent::claude).has_value(), c.stillSaid) << w.describe();
    EXPECT_TRUE(w.transfer(first.id)->isReceived()) << w.describe();
    EXPECT_TRUE(w.problems.empty()) << w.problems.front() << "\n" << w.describe();
  }
}

// Claude Code open in two terminals that each write a branch of their own, then the one that wrote
// last closes, naming its leaf: the other, still open, shows its own branch, and a terminal opened
// now would show the one named. Kelvo cannot tell which one the user goes on with and carries
// neither from Claude Code: the card asks to close every terminal and open the conversation again
// in one. Once the user does, the branch the tool resumes goes, once.
TEST(ModelLedger, BranchesShownInTwoTerminalsGoOnOnceTheUserResumesTheConversationInOne) {
  LedgerWorld w(1);
  w.f.executor.holdBackground(false);
  w.m().chooseWorkspaceRoute(w.pair.id + ":claude");
  w.claude->openTerminal();
  w.claude->send(0, "Claude prompt " + w.mark('C'), "Claude answer " + w.mark('C'));
  w.claude->send(1, "Second terminal " + w.mark('C'), "Claude answer " + w.mark('C'));
  w.claude->send(0, "Claude prompt " + w.mark('C'), "Claude answer " + w.mark('C'));
  w.claude->leave(0, test::ClaudeCodeTool::WayOut::windowClosed);
  lookAtBoth(w);
  KelvoWorkspaceSnapshot window = w.m().workspaceSnapshot();
  EXPECT_FALSE(window.canSend);
  EXPECT_NE(window.error.value_or(window.statusTitle()).find("Close every terminal on it"), std::string::npos)
      << window.error.value_or(window.statusTitle());

  w.log.push_back("close every terminal");
  w.claude->closeTerminals();
  lookAtBoth(w);
  window = w.m().workspaceSnapshot();
  ASSERT_TRUE(window.canSend) << window.error.value_or(window.statusTitle());
  w.directions[Agent::claude].press = w.pressNow(Agent::claude);
  w.codexTool.scriptQueue("exit-status 0\n");
  w.m().sendRelay();
  lookAtBoth(w);
  ASSERT_TRUE(w.nextAccepted());
  w.codexWrites(*w.nextAccepted());
  lookAtBoth(w);
  EXPECT_TRUE(w.problems.empty()) << w.problems.front() << "\n" << w.describe();
  EXPECT_EQ(eachDirectionGoesOn(&w), "") << w.describe();
}

TEST(ModelLedger, randomSequencesAgainstTheToolsModel) {
  test::ExplorerOptions options;
  options.seeds = 30;
  const test::ExplorerReport report =
      test::exploreSchedules("ledger against the tools model", [](ScheduleWorld& s) { ledgerSequence(s, 24); }, options);
  EXPECT_FALSE(report.failure) << *report.failure;
  std::printf("%s\n", tally().summary().c_str());
}

// Sequences that once went wrong, each run as its seed plays it. 11500812: an edited returned note
// taken by a new conversation's start. 12100647, 12500126: a returned note of several paragraphs
// edited in one. 16300627: a Codex message went to Claude Code, came back inside a transfer from
// there after the thread was emptied, and the next transfer from Codex went from a start chosen
// before it. 16400873: a paste on another terminal's branch, older than a transfer, taken as its
// receipt. 18202062: a terminal opened after the leaf was named, left alone once the one that
// pasted beside it cleared, taken for one that may show the paste. 21101069: the same, where the
// branch beside was begun before that terminal opened.
TEST(ModelLedger, sequencesThatOnceWentWrong) {
  for (const std::uint64_t seed : {11500812, 12100647, 12500126, 16300627, 16400873, 18202062, 21101069}) {
    test::ExplorerOptions options;
    options.firstSeed = seed;
    options.seeds = 1;
    const test::ExplorerReport report =
        test::exploreSchedules("ledger against the tools model", [](ScheduleWorld& s) { ledgerSequence(s, 24); }, options);
    EXPECT_FALSE(report.failure) << *report.failure;
  }
}

}}  // namespace KELVO_UNITY_ID
}  // namespace kelvo
