// The model's flows under the schedule explorer: each scenario runs in many orders of its
// background reads, receipt ticks and the user's actions, and after every step the records on
// disk, what reached a destination and every typed note are checked.

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <optional>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "Kelvo/Consultation/ChatGPTBrowserSender.h"
#include "Kelvo/Consultation/ChatGPTConsultationModel.h"
#include "Kelvo/Monitor/DesktopCommandMonitor.h"
#include "Kelvo/Shell/KelvoAppDelegate.h"
#include "KelvoCore/Commands/KelvoCommand.h"
#include "KelvoCore/Support/FileAccess.h"
#include "Platform/Sim/SimDesktop.h"
#include "support/FakeClaudeApp.h"
#include "support/ScheduleExplorer.h"
#include "support/WorkspaceTestSupport.h"

namespace kelvo {
namespace {

using namespace workspacetest;
using test::ScheduleWorld;

const std::string codexThread = "0199a2b3-c4d5-7e6f-8091-a2b3c4d5e6f7";

// A workspace on the simulated desktop with the fake Claude app: a Codex thread (the source) and
// a Claude Code conversation (the destination), paired and open from the Codex side unless the
// scenario wants the source alone. The quit guard is bound to the model as the window binds it.
// Members in order of making; the executor (in the fixture) goes last.
struct ModelWorld {
  ModelFixture f{false};
  platform::sim::SimDesktop desktop;
  test::FakeClaudeApp claude{desktop};
  std::unique_ptr<DesktopCommandMonitor> monitor;
  std::unique_ptr<ChatGPTBrowserSender> chatGPT;
  std::unique_ptr<ChatGPTConsultationModel> consultation;
  std::unique_ptr<KelvoAppDelegate> quitGuard;
  std::string destination;  // the Claude conversation's desktop session id
  std::string codexPath;
  RelayPair pair;
  // What the window showed at each press of Send, Start or Copy, and what the clipboard held
  // after a Copy.
  std::vector<std::string> shownAtPress;
  std::vector<std::string> copied;
  std::vector<std::string> pasted;  // what the user pasted into the destination by hand
  // Every failure text the model showed for a transfer, by transfer id.
  std::map<std::string, std::set<std::string>> failuresSeen;
  // The notes typed in commands: whether each was ever placed, and the user's actions so far
  // when it was last seen placed.
  struct Note {
    std::string text;
    bool seen = false;
    int actionsWhenSeen = 0;
  };
  std::vector<Note> notes;
  int actions = 0;
  std::vector<std::string> quitProblems;

  explicit ModelWorld(bool paired = true) {
    destination = claude.showNewConversationIn(f.home.home(), "Destination");
    codexPath = f.home.writeCodex(codexThread, {{"user", "Build the parser"}, {"assistant", "The parser keeps lines"}});
    // The Claude app's folder lies below HOME, as the fake app keeps it.
    EnvironmentVariables environment = f.home.environment();
    environment.erase("XDG_CONFIG_HOME");
    f.model = std::make_unique<KelvoModel>(std::nullopt, environment);
    monitor = std::make_unique<DesktopCommandMonitor>(environment);
    chatGPT = std::make_unique<ChatGPTBrowserSender>();
    consultation = std::make_unique<ChatGPTConsultationModel>(*chatGPT);
    quitGuard = std::make_unique<KelvoAppDelegate>([](const std::string&) {},
                                                   [](const KelvoQuitConfirmation&) { return true; });
    bindQuitGuard(*quitGuard, m(), *monitor, *consultation,
                  {[this] { return m().activeCodexProcesses(); }, [this] { m().stopCodexCreations(); }});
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
  KelvoModel& m() { return f.m(); }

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

  std::string describe() {
    std::ostringstream out;
    out << "error: " << m().error().value_or("(none)") << "\nstatus: " << m().status() << "\nsending "
        << m().isSending() << ", loading " << m().isLoading() << ", checking " << m().isCheckingReceipts()
        << "\ntransfers:";
    for (const RelayTransfer& t : m().relayState().transfers()) {
      out << "\n  " << t.id << " " << (t.isPending() ? "pending" : "received") << " payload " << t.payload.size()
          << " bytes";
    }
    return out.str();
  }
};

// ---- invariants every scenario checks ----

// The records the relay file holds (none when there is no file), or what is wrong with it.
std::string readRecordsOnDisk(ModelWorld* w, RelayRecords& records) {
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
  try {
    records = decodeRelayState(text).records();
  } catch (const std::exception& e) {
    return std::string("the relay file does not decode: ") + e.what();
  }
  return "";
}

// The published records as the file would hold them (dates keep the precision the file gives them).
RelayRecords publishedRecords(ModelWorld* w) {
  return decodeRelayState(encodeRelayState(w->m().relayState())).records();
}

// The relay file always decodes; once no work is ready or held (any save has completed), it
// holds exactly the records the model published.
std::string recordsOnDisk(ModelWorld* w) {
  RelayRecords onDisk;
  if (const std::string problem = readRecordsOnDisk(w, onDisk); !problem.empty()) return problem;
  if (w->f.executor.readyCount() != 0 || w->f.executor.pendingBackground() != 0) return "";
  return onDisk == publishedRecords(w) ? "" : "the relay file differs from the published records";
}

// No failure stays on screen about a transfer the destination is confirmed to have received.
std::string noFailureAboutReceived(ModelWorld* w) {
  for (const auto& [id, text] : w->m().kept().transferFailures) w->failuresSeen[id].insert(text);
  for (const RelayTransfer& t : w->m().relayState().transfers()) {
    if (t.isPending()) continue;
    if (w->m().kept().transferFailures.contains(t.id)) return "transfer " + t.id + " is received but keeps its failure";
    const auto seen = w->failuresSeen.find(t.id);
    if (seen != w->failuresSeen.end() && w->m().error() && seen->second.contains(*w->m().error())) {
      return "the error still shows the failure of received transfer " + t.id;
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

// Is `text` kept where the user finds it: a draft, a link's note, a transfer, the note being
// edited or the error?
bool notePlaced(ModelWorld* w, const std::string& text) {
  const auto holds = [&](const std::string& where) { return where.find(text) != std::string::npos; };
  const KelvoModel& m = w->m();
  if (holds(m.instruction()) || (m.error() && holds(*m.error()))) return true;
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

// A typed note is never dropped by a flow: once its command has been dealt with it is placed,
// and only the user's own next action may take it off the screen.
std::string notesKept(ModelWorld* w) {
  const bool quiet = w->f.executor.readyCount() == 0 && w->f.executor.pendingBackground() == 0 && !w->m().isLoading();
  for (ModelWorld::Note& note : w->notes) {
    if (notePlaced(w, note.text)) {
      note.seen = true;
      note.actionsWhenSeen = w->actions;
      continue;
    }
    if (note.seen && note.actionsWhenSeen == w->actions) return "the note \"" + note.text + "\" vanished";
    if (!note.seen && quiet) return "the note \"" + note.text + "\" was never kept anywhere";
  }
  return "";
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
  w->monitor->startAutomaticMonitoring();  // the quit did not happen here: monitoring goes on
}

// The user's action: counted, so the notes check knows what the user did since.
std::function<void()> userAction(ModelWorld* w, std::function<void()> run) {
  return [w, run = std::move(run)] {
    ++w->actions;
    run();
  };
}

void addCommonChecks(ScheduleWorld& s, ModelWorld* w) {
  s.anytime("ask to quit", userAction(w, [w] { requestQuit(w); }));
  s.invariant("the quit guard lets nothing be lost",
              [w]() -> std::string { return w->quitProblems.empty() ? "" : w->quitProblems.front(); });
  s.invariant("every typed note is kept", [w] { return notesKept(w); });
  s.invariant("the relay file holds the published records", [w] { return recordsOnDisk(w); });
  s.invariant("no failure about a received transfer", [w] { return noFailureAboutReceived(w); });
  s.invariant("only what was shown is sent, once", [w] { return sentWhatWasShown(w); });
  s.describeWith([w] { return w->describe(); });
  s.busyWhile([w] { return w->m().isSending() || w->m().isLoading() || w->m().isCheckingReceipts(); });
}

std::unique_ptr<ModelWorld> makeWorld(ScheduleWorld& s, bool paired = true) {
  auto world = std::make_unique<ModelWorld>(paired);
  s.executor = &world->f.executor;
  return world;
}

// ---- the scenarios ----

KelvoCommand command(const std::string& note) { return *KelvoCommand::parse("/kelvo " + note); }

// The press of the primary action (Send, Retry or Start), with what the window showed.
void pressPrimary(ModelWorld* w) {
  w->shownAtPress.push_back(w->shownPreview());
  if (w->m().activePair()) {
    w->m().sendRelay();
  } else {
    w->m().startNewRelay();
  }
}

// Send while receipt ticks run and the source grows.
void sendWithReceiptTick(ScheduleWorld& s) {
  ModelWorld* w = s.own(makeWorld(s));
  w->m().setInstruction("Please review it");
  w->m().startReceiptPolling();
  s.anytime("the source grows", [w] { w->growSource("One more thing"); });
  s.action("press Send", userAction(w, [w] { pressPrimary(w); }), [w] { return w->m().workspaceSnapshot().canSend; });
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
  s.action("press Retry", userAction(w, [w] { pressPrimary(w); }), [w] { return w->m().workspaceSnapshot().canSend; });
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
  const auto start = [w] { return w->m().workspaceSnapshot().canSend && !w->m().activePair(); };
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

// Copy while receipt ticks run and the source may grow; the copy is pasted by hand.
void copyWithReceiptTick(ScheduleWorld& s) {
  ModelWorld* w = s.own(makeWorld(s));
  w->m().setInstruction("Please review it");
  w->m().startReceiptPolling();
  s.anytime("the source grows", [w] { w->growSource("One more thing"); });
  s.action("Copy",
           userAction(w,
                      [w] {
                        w->shownAtPress.push_back(w->shownPreview());
                        if (w->m().copy(w->desktop.pasteboard())) {
                          w->copied.push_back(w->desktop.pasteboard().string().value_or(""));
                        }
                      }),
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

// Notes typed before and after a Send, with a quit request at any moment: keystrokes publish at
// once and are written in the background. The file only ever holds a state the model published,
// a delivery starts only once its transfer is on disk, and the newest state is the one kept.
void keystrokesSendAndQuit(ScheduleWorld& s) {
  ModelWorld* w = s.own(makeWorld(s));
  auto history = std::make_shared<std::vector<RelayRecords>>(1, publishedRecords(w));
  const auto type = [w](std::string note) { return userAction(w, [w, note] { w->m().setInstruction(note); }); };
  s.action("type", type("Please"));
  s.action("type more", type("Please review it"));
  s.action("press Send", userAction(w, [w] { pressPrimary(w); }), [w] { return w->m().workspaceSnapshot().canSend; });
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
// nothing, but its note stays in the error (also after the second command's conversation has
// loaded), and the second command's sentence about the typed text survives its load.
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

  ASSERT_TRUE(w.m().error());
  EXPECT_EQ(*w.m().error(),
            "The command was not applied: another conversation was opened while it was identified.\n"
            "Received instructions: first note");
  EXPECT_EQ(w.m().selectedPairID(), other.id);
  EXPECT_EQ(w.m().relayState().draft(other.id, Agent::claude).instruction, "second note");
  EXPECT_TRUE(w.m().status().ends_with(" Couldn't remove the command. Check the original editor.")) << w.m().status();
  w.m().setError(std::nullopt);  // dismissed
  openDirection(w.m(), w.pair, Agent::codex);
  w.f.settle();
  EXPECT_FALSE(w.m().error());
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
    {"Keystrokes, a Send and a quit", keystrokesSendAndQuit},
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

}  // namespace
}  // namespace kelvo
