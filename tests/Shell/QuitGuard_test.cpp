// The quit guard: each reason that refuses a quit (a receipt check is none), the allowed quit that
// pauses monitoring first, the defaults before the main window was shown, and the two ways out that
// keep the user from being trapped (stopping a running Codex creation, an edit that can never be
// saved).

#include "Kelvo/Shell/KelvoAppDelegate.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "KelvoCore/Commands/KelvoCommand.h"
#include "KelvoCore/Support/FileAccess.h"
#include "support/ShellTestSupport.h"

namespace kelvo {
namespace { namespace KELVO_UNITY_ID {

using workspacetest::editNoteWhileTheRecordsAreRewritten;
using workspacetest::HeldSend;

struct Guard : shelltest::ShellObjects {
  std::vector<std::string> alerts;
  std::vector<KelvoQuitConfirmation> questions;
  bool answer = false;
  int stops = 0;
  int codexProcesses = 0;
  KelvoAppDelegate delegate{[this](const std::string& text) { alerts.push_back(text); },
                            [this](const KelvoQuitConfirmation& question) {
                              questions.push_back(question);
                              return answer;
                            }};

  Guard() {
    desktop.permissions().setAccessibilityTrusted(true);
    monitor->startAutomaticMonitoring();
    executor.runUntilIdle();
  }
  void bind(bool withStop) {
    KelvoCodexCreations creations;
    creations.activeProcesses = [this] { return codexProcesses; };
    if (withStop) {
      creations.stop = [this] {
        ++stops;
        codexProcesses = 0;
      };
    }
    bindQuitGuard(delegate, *model, *monitor, *consultation, creations);
  }
  // A pair whose Send the tests hold in flight.
  void openPair() { workspacetest::openSendablePair(executor, home, *model); }
  // A start in a new Codex conversation, held while its tool is not confirmed yet.
  HeldSend startInNewCodexConversation() {
    workspacetest::chooseUnpairedClaudeSource(executor, home, *model);
    return HeldSend(executor, *model, &KelvoModel::startNewRelay);
  }
};

TEST(QuitGuard, BeforeTheMainWindowEveryQuitIsAllowedAndNothingIsPaused) {
  Guard g;
  ASSERT_TRUE(g.monitor->isMonitoring());
  g.openPair();
  HeldSend send(g.executor, *g.model);
  EXPECT_TRUE(g.delegate.applicationShouldTerminate());
  EXPECT_TRUE(g.alerts.empty());
  EXPECT_TRUE(g.monitor->isMonitoring());
  EXPECT_FALSE(KelvoAppDelegate::applicationShouldTerminateAfterLastWindowClosed());
}

TEST(QuitGuard, EachRunningWorkRefusesWithTheBusyAlert) {
  Guard g;
  g.bind(false);
  // This desktop has no update service: the alert names no update.
  const std::string busy = "A transfer or preparation is still running. Wait for it to finish, then quit again.";
  struct Case {
    const char* name;
    std::function<void(bool)> set;
  };
  g.openPair();
  std::optional<HeldSend> send;
  const std::vector<Case> cases = {
      {"sending",
       [&](bool on) {
         if (on) {
           send.emplace(g.executor, *g.model);
         } else {
           send.reset();
         }
       }},
      {"inspecting the desktop", [&](bool on) { g.model->setInspectingDesktop(on); }},
      {"creating a Codex conversation", [&](bool on) { g.codexProcesses = on ? 1 : 0; }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    g.alerts.clear();
    c.set(true);
    EXPECT_FALSE(g.delegate.applicationShouldTerminate());
    EXPECT_EQ(g.alerts, std::vector<std::string>{busy});
    EXPECT_TRUE(g.monitor->isMonitoring()) << "a refused quit changes nothing";
    c.set(false);
  }
  // The consultation's own work: preparing an archive and checking the page.
  g.alerts.clear();
  test::TemporaryFolder folder;
  folder.write("a.txt", "a");
  g.consultation->setFolderPicker([&] { return std::optional<std::filesystem::path>(folder.path()); });
  g.consultation->chooseFolder();
  ASSERT_TRUE(g.consultation->isPreparing());
  EXPECT_FALSE(g.delegate.applicationShouldTerminate());
  g.executor.runUntilIdle();
  ASSERT_FALSE(g.consultation->isBusy());
  g.consultation->inspectPageStability([](const std::string&) {});
  ASSERT_TRUE(g.consultation->isChecking());
  EXPECT_FALSE(g.delegate.applicationShouldTerminate());
  EXPECT_EQ(g.alerts.size(), 2u);
  g.executor.runUntilIdle();
  // Nothing runs any more: the quit is allowed and pauses monitoring first.
  EXPECT_TRUE(g.delegate.applicationShouldTerminate());
  EXPECT_FALSE(g.monitor->isMonitoring());
  EXPECT_EQ(g.desktop.tapCount(), 0u);
  EXPECT_EQ(g.monitor->status(), "Monitoring paused until you resume it or restart Kelvo.");
  g.monitor->refreshPermissions();
  EXPECT_FALSE(g.monitor->isMonitoring()) << "the pause holds";
}

// A receipt check only reads (a start waiting for its paste makes one at every tick): a quit
// during one goes at once, and the check's late result changes nothing after it.
TEST(QuitGuard, AReceiptCheckNeverBlocksAQuit) {
  Guard g;
  g.bind(false);
  g.openPair();
  // The check reads the transcripts in the background; holding that keeps it running.
  g.executor.holdBackground(true);
  g.model->checkRelayReceipts();
  g.executor.runUntilIdle();
  ASSERT_TRUE(g.model->isCheckingReceipts());
  EXPECT_TRUE(g.delegate.applicationShouldTerminate());
  EXPECT_TRUE(g.alerts.empty());
  EXPECT_TRUE(g.questions.empty());
  EXPECT_FALSE(g.monitor->isMonitoring());
  g.executor.holdBackground(false);
  g.executor.runUntilIdle();
  EXPECT_FALSE(g.model->isCheckingReceipts());
}

TEST(QuitGuard, AnUnsavedEditRefusesWithTheSaveErrorAndABusyAppShowsOnlyTheBusyAlert) {
  Guard g;
  g.bind(false);
  g.openPair();
  editNoteWhileTheRecordsAreRewritten(g.executor, g.home, *g.model);
  EXPECT_FALSE(g.delegate.applicationShouldTerminate());
  ASSERT_EQ(g.alerts.size(), 1u);
  EXPECT_EQ(g.alerts[0],
            "Your latest changes couldn’t be saved. Kelvo will stay open. The last note or range edit could not be "
            "saved. Resolve the save error and save the edit again before quitting.");
  EXPECT_TRUE(g.monitor->isMonitoring());

  g.alerts.clear();
  HeldSend send(g.executor, *g.model);
  EXPECT_FALSE(g.delegate.applicationShouldTerminate());
  ASSERT_EQ(g.alerts.size(), 1u);
  EXPECT_EQ(g.alerts[0].substr(0, 33), "A transfer or preparation is stil");
}

TEST(QuitGuard, AnEditThatCanNeverBeSavedAsksInsteadOfTrappingTheUser) {
  Guard g;
  // An edit made just before another program left the relay file unreadable could not be saved,
  // and every later save is refused: the edit can never be kept.
  g.openPair();
  editNoteWhileTheRecordsAreRewritten(g.executor, g.home, *g.model, "{ not json");
  ASSERT_TRUE(g.model->relayStorageError());
  g.bind(false);

  g.answer = false;
  EXPECT_FALSE(g.delegate.applicationShouldTerminate());
  ASSERT_EQ(g.questions.size(), 1u);
  EXPECT_EQ(g.questions[0].title, "Kelvo can’t keep your latest edit");
  EXPECT_EQ(g.questions[0].confirmTitle, "Quit Anyway");
  EXPECT_NE(g.questions[0].text.find("will be lost"), std::string::npos);
  EXPECT_TRUE(g.alerts.empty());
  EXPECT_TRUE(g.monitor->isMonitoring());

  g.answer = true;
  EXPECT_TRUE(g.delegate.applicationShouldTerminate());
  EXPECT_FALSE(g.monitor->isMonitoring());
}

// The busy alert speaks of installing an update only where one can be installed at a quit.
TEST(QuitGuard, TheBusyAlertNamesAnUpdateOnlyWhereOneCanBeInstalled) {
  for (const bool updates : {false, true}) {
    SCOPED_TRACE(updates ? "updates enabled" : "no update service");
    Guard g;
    g.bind(false);
    if (updates) g.desktop.setBundleInfo(platform::BundleInfo("com.kelvo.Kelvo", {{"KelvoEnableUpdates", true}}));
    g.model->setInspectingDesktop(true);
    EXPECT_FALSE(g.delegate.applicationShouldTerminate());
    EXPECT_EQ(g.alerts, std::vector<std::string>{updates ? KelvoAppDelegate::busyText
                                                         : KelvoAppDelegate::busyTextWithoutUpdates});
    EXPECT_EQ(std::string(KelvoAppDelegate::busyTextWithoutUpdates).find("update"), std::string::npos);
  }
}

// Notes not applied (a Claude command and a command in paste mode refused during a send) and the
// reason of the transfer that was not sent outlive "Quit Kelvo" and a restart; the sentence no
// longer known (kept by a version that did not keep it) is said plainly. A note received without a
// conversation comes back too, among the notes once the restart reopens the last link.
TEST(QuitGuard, NotesNotAppliedOutliveAQuitAndARestart) {
  Guard g;
  g.bind(false);
  g.openPair();
  const std::string desktopID = "local_0a1b2c3d-0000-4000-8000-000000000001";
  {
    HeldSend send(g.executor, *g.model);
    g.model->receiveInterceptedCommand(*KelvoCommand::parse("/kelvo first"), Agent::claude,
                                       CapturedConversationIdentity::claudeDesktopID(desktopID), true);
    g.model->receiveInterceptedCommand(*KelvoCommand::parse("/kelvo second"), Agent::codex, std::nullopt, true);
  }
  const std::vector<std::string> notes = {
      "Couldn't switch conversations during a transfer. Received instructions: first",
      "Couldn't switch conversations during a transfer.\nReceived instructions: second"};
  ASSERT_EQ(g.model->untakenNotes(), notes);
  const KelvoWorkspaceSnapshot before = g.model->workspaceSnapshot();
  ASSERT_EQ(before.state.phase(), KelvoWorkspaceState::Phase::notSent);
  ASSERT_TRUE(before.error);
  ASSERT_TRUE(g.delegate.applicationShouldTerminate());

  const auto restart = [&g] {
    g.model.reset();
    g.model = std::make_unique<KelvoModel>(std::nullopt, g.home.environment());
    g.bind(false);
    g.model->restoreRelay();
    g.executor.runUntilIdle();
    // The last link opens from its Codex side: "View pending transfer" brings the transfer up.
    g.model->showPendingWorkspaceTransfer();
    g.executor.runUntilIdle();
  };
  restart();
  EXPECT_EQ(g.model->untakenNotes(), notes);
  KelvoWorkspaceSnapshot after = g.model->workspaceSnapshot();
  EXPECT_EQ(after.state.phase(), KelvoWorkspaceState::Phase::notSent);
  EXPECT_EQ(after.error, before.error);
  EXPECT_EQ(after.untakenNotes, notes);

  // A note received without a conversation, then a quit.
  g.model->newLink();
  g.model->receiveInterceptedCommand(*KelvoCommand::parse("/kelvo third"), Agent::codex, std::nullopt, true);
  ASSERT_EQ(g.model->workspaceSnapshot().receivedNote, "third");
  ASSERT_TRUE(g.delegate.applicationShouldTerminate());
  restart();
  // It still waits for the conversation picked next: the start does not open the last link over it.
  EXPECT_EQ(g.model->workspaceSnapshot().receivedNote, "third");
  EXPECT_FALSE(g.model->activePair());
  EXPECT_EQ(g.model->untakenNotes(), notes);

  // Without the kept reasons, the transfer still says that it was not sent and what to do.
  g.model.reset();
  std::filesystem::remove(g.home.notesFile());
  restart();
  after = g.model->workspaceSnapshot();
  EXPECT_EQ(after.state.phase(), KelvoWorkspaceState::Phase::notSent);
  EXPECT_EQ(after.error, "The saved message was not sent. Recover with Retry or Copy saved message.");
  EXPECT_TRUE(g.model->untakenNotes().empty());
}

// Notes whose file cannot be written are asked about before quitting, as an edit that can never be
// saved is: quitting would lose them.
TEST(QuitGuard, NotesThatCannotBeKeptAreAskedAbout) {
  Guard g;
  g.bind(false);
  std::filesystem::create_directories(g.home.notesFile() + "/in-the-way");
  g.model->open("kelvo://handoff?source=codex&instruction=Keep%20me");
  g.executor.runUntilIdle();
  ASSERT_TRUE(g.model->hasUnkeptNotes());

  g.answer = false;
  EXPECT_FALSE(g.delegate.applicationShouldTerminate());
  ASSERT_EQ(g.questions.size(), 1u);
  EXPECT_EQ(g.questions[0].title, "Kelvo can’t keep the notes not applied");
  EXPECT_EQ(g.questions[0].confirmTitle, "Quit Anyway");
  EXPECT_TRUE(g.alerts.empty());
  EXPECT_TRUE(g.monitor->isMonitoring());

  // Once the file can be written, the quit asks nothing.
  std::filesystem::remove_all(g.home.notesFile());
  EXPECT_TRUE(g.delegate.applicationShouldTerminate());
  EXPECT_EQ(g.questions.size(), 1u);
  EXPECT_FALSE(g.model->hasUnkeptNotes());
  g.monitor->startAutomaticMonitoring();

  // The file taken away behind Kelvo's back is written again at the quit, or asked about.
  std::filesystem::remove(g.home.notesFile());
  std::filesystem::create_directories(g.home.notesFile() + "/in-the-way");
  EXPECT_FALSE(g.delegate.applicationShouldTerminate());
  EXPECT_EQ(g.questions.size(), 2u);
  std::filesystem::remove_all(g.home.notesFile());
  EXPECT_TRUE(g.delegate.applicationShouldTerminate());
  EXPECT_TRUE(std::filesystem::exists(g.home.notesFile()));
}

// The instructions of a conversation in no link are kept in the notes file; once that file has
// become unreadable behind Kelvo's back it is not written over, and the quit asks instead of
// losing them silently. The file stays as it was whatever the answer.
TEST(QuitGuard, InstructionsWhoseNotesFileBecameUnreadableAreAskedAbout) {
  Guard g;
  g.bind(false);
  workspacetest::chooseUnpairedClaudeSource(g.executor, g.home, *g.model);
  g.model->setInstruction("Keep me");
  g.executor.runUntilIdle();
  ASSERT_TRUE(std::filesystem::exists(g.home.notesFile()));
  const std::string broken = "{\"notesNotApplied\": [";
  g.home.write("data/Kelvo/workspace-notes.json", broken);

  g.answer = false;
  EXPECT_FALSE(g.delegate.applicationShouldTerminate());
  ASSERT_EQ(g.questions.size(), 1u);
  EXPECT_EQ(g.questions[0].title, "Kelvo can’t keep the notes not applied");
  EXPECT_NE(g.questions[0].text.find("instructions not yet in a link"), std::string::npos) << g.questions[0].text;
  g.answer = true;
  EXPECT_TRUE(g.delegate.applicationShouldTerminate());
  EXPECT_EQ(files::readRegularFile(g.home.notesFile(), 1024), broken);
}

TEST(QuitGuard, ARunningCodexCreationCanBeStoppedToQuit) {
  Guard g;
  g.bind(true);
  g.codexProcesses = 1;
  g.answer = false;
  EXPECT_FALSE(g.delegate.applicationShouldTerminate());
  ASSERT_EQ(g.questions.size(), 1u);
  EXPECT_EQ(g.questions[0].confirmTitle, "Stop and Quit");
  EXPECT_EQ(g.stops, 0);
  EXPECT_TRUE(g.alerts.empty());

  // With other work running as well, nothing is offered: the busy alert.
  g.openPair();
  {
    HeldSend send(g.executor, *g.model);
    EXPECT_FALSE(g.delegate.applicationShouldTerminate());
    EXPECT_EQ(g.questions.size(), 1u);
    EXPECT_EQ(g.alerts.size(), 1u);
  }

  g.answer = true;
  EXPECT_TRUE(g.delegate.applicationShouldTerminate());
  EXPECT_EQ(g.stops, 1);
  EXPECT_FALSE(g.monitor->isMonitoring());
}

TEST(QuitGuard, AStartInANewCodexConversationIsTheCreationNotOtherWork) {
  // The start keeps isSending up while its tool has not been confirmed yet: the stop is offered.
  Guard g;
  g.bind(true);
  HeldSend start = g.startInNewCodexConversation();
  g.answer = true;
  EXPECT_TRUE(g.delegate.applicationShouldTerminate());
  ASSERT_EQ(g.questions.size(), 1u);
  EXPECT_EQ(g.questions[0].confirmTitle, "Stop and Quit");
  EXPECT_EQ(g.stops, 1);
  EXPECT_TRUE(g.alerts.empty());
}

TEST(QuitGuard, AnUnsavedEditRefusesBeforeAnythingIsStopped) {
  Guard g;
  g.bind(true);
  g.codexProcesses = 1;
  g.openPair();
  editNoteWhileTheRecordsAreRewritten(g.executor, g.home, *g.model);
  g.answer = true;
  EXPECT_FALSE(g.delegate.applicationShouldTerminate());
  EXPECT_EQ(g.stops, 0) << "the creation goes on: the quit was refused";
  EXPECT_TRUE(g.questions.empty());
  ASSERT_EQ(g.alerts.size(), 1u);
  EXPECT_TRUE(g.alerts[0].starts_with("Your latest changes couldn’t be saved.")) << g.alerts[0];
  EXPECT_TRUE(g.monitor->isMonitoring());
}

TEST(QuitGuard, TheQuestionSaysWhatQuittingStops) {
  Guard g;
  g.bind(true);
  g.answer = false;
  // Still being created: the conversation may not exist yet.
  {
    HeldSend start = g.startInNewCodexConversation();
    EXPECT_FALSE(g.delegate.applicationShouldTerminate());
  }
  // Bound and delivered: only the tool writing the first reply runs.
  g.codexProcesses = 1;
  EXPECT_FALSE(g.delegate.applicationShouldTerminate());
  ASSERT_EQ(g.questions.size(), 2u);
  EXPECT_EQ(g.questions[0].title, "A new Codex conversation is being created");
  EXPECT_EQ(g.questions[1].title, "Codex is still answering in the new conversation");
  EXPECT_EQ(g.questions[1].text.find("creating"), std::string::npos) << g.questions[1].text;
  EXPECT_NE(g.questions[1].text.find("Quitting stops the Codex command-line tool"), std::string::npos);
  EXPECT_EQ(g.questions[1].confirmTitle, "Stop and Quit");
  EXPECT_EQ(g.stops, 0);
}

}}  // namespace
}  // namespace kelvo
