// The application on the offscreen platform over the simulated desktop, in virtual time, on a
// temporary home: start-up, the one-time setup offer, the quit guard from the menus, the main
// window's menu commands, the tray menu, the settings window with its tabs, the update item and
// the developer tools.

#include "Kelvo/UI/Shell/KelvoApp.h"

#include <gtest/gtest.h>

#include <QAction>
#include <QApplication>
#include <QSystemTrayIcon>
#include <QCheckBox>
#include <QDialog>
#include <QGroupBox>
#include <QLabel>
#include <QMainWindow>
#include <QMessageBox>
#include <QPainterPath>
#include <QPushButton>
#include <QTabWidget>
#include <QTest>
#include <filesystem>
#include <atomic>
#include <optional>
#include <thread>

#include "Kelvo/UI/Shell/KelvoDeveloperView.h"
#include "Kelvo/UI/Shell/KelvoMenuView.h"
#include "Kelvo/UI/Shell/KelvoRootView.h"
#include "Kelvo/UI/Shell/KelvoSettingsView.h"
#include "Kelvo/UI/Shell/KelvoSetupPanel.h"
#include "Kelvo/UI/Shell/KelvoUpdateSettings.h"
#include "Kelvo/UI/Workspace/KelvoTransferPanel.h"
#include "Kelvo/UI/Workspace/KelvoWorkspaceView.h"
#include "Platform/ManualExecutor.h"
#include "Platform/SingleInstance.h"
#include "Platform/Sim/SimDesktop.h"
#include "support/WorkspaceTestSupport.h"
#include "support/OffscreenWidgetsApp.h"
#include "support/TestPaths.h"

namespace kelvo {
namespace { namespace KELVO_UNITY_ID {

// The texts of the visible widgets of type T below `root`.
template <class T>
QStringList texts(QWidget* root) {
  QStringList found;
  for (auto* widget : root->findChildren<T*>()) {
    if (widget->isVisibleTo(root)) found << widget->text();
  }
  return found;
}

// Saves a picture of a window state for review (never compared).
void picture(QWidget& widget, const std::string& name) {
  const std::filesystem::path folder = std::filesystem::path(KELVO_BINARY_DIR) / "pictures";
  std::filesystem::create_directories(folder);
  widget.grab().save(QString::fromStdString((folder / ("shell-" + name + ".png")).string()));
}

QPushButton* findButton(QWidget* root, const QString& text) {
  for (auto* button : root->findChildren<QPushButton*>()) {
    if (button->isVisibleTo(root) && button->text() == text) return button;
  }
  return nullptr;
}

struct App {
  ManualExecutor executor;
  workspacetest::WorkspaceHome home;
  std::unique_ptr<platform::sim::SimDesktop> desktop;
  std::unique_ptr<KelvoApp> app;
  std::vector<std::string> alerts;
  int terminations = 0;

  App() {
    test::offscreenWidgetsApp();
    makeDesktop();
  }
  ~App() {
    app.reset();
    pump();
    desktop.reset();
  }
  void makeDesktop(bool accessibility = false) {
    app.reset();
    desktop.reset();
    desktop = std::make_unique<platform::sim::SimDesktop>();
    desktop->useDefaultsFile(home.folder() / "config/Kelvo/defaults.json");
    desktop->permissions().setAccessibilityTrusted(accessibility);
  }
  KelvoApp& launch(bool tray = false) {
    KelvoApp::Options options;
    options.environment = home.environment();
    options.showAlert = [this](const std::string& text) { alerts.push_back(text); };
    options.confirm = [](const KelvoQuitConfirmation&) { return false; };
    options.terminate = [this] { ++terminations; };
    options.trayAvailable = tray;
    app = std::make_unique<KelvoApp>(options);
    app->openWindow("main");
    pump();
    return *app;
  }
  void pump() {
    for (int i = 0; i < 4; ++i) {
      executor.runUntilIdle();
      QApplication::processEvents();
      QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    }
  }
  void focus(QWidget* window) {
    QApplication::setActiveWindow(window);
    pump();
  }
};

// A left click on the tray icon brings the closed main window back; other clicks leave it.
TEST(KelvoApp, TheTrayIconsLeftClickShowsTheMainWindow) {
  App a;
  KelvoApp& app = a.launch(true);
  ASSERT_TRUE(app.tray());
  app.mainWindow().hide();
  a.pump();
  emit app.tray()->activated(QSystemTrayIcon::Context);
  a.pump();
  EXPECT_FALSE(app.mainWindow().isVisible());
  emit app.tray()->activated(QSystemTrayIcon::Trigger);
  a.pump();
  EXPECT_TRUE(app.mainWindow().isVisible());
}

TEST(KelvoApp, StartsWithItsMainWindowWiredAndOffersSetupOncePerInstallation) {
  App a;
  KelvoApp& app = a.launch();
  EXPECT_TRUE(app.mainWindow().isVisible());
  EXPECT_EQ(app.mainWindow().windowTitle(), "Kelvo");
  EXPECT_EQ(app.mainWindow().objectName(), "main");
  EXPECT_EQ(app.mainWindowAppearances(), 1);
  EXPECT_GE(app.rootView().minimumWidth(), 900);
  EXPECT_GE(app.rootView().minimumHeight(), 660);
  // The capture-failure callback is installed.
  ASSERT_TRUE(app.monitor().onCaptureFailure);
  // Without Accessibility, setup is offered: the settings window opens on "General".
  ASSERT_NE(app.settingsWindow(), nullptr);
  EXPECT_TRUE(app.settingsWindow()->isVisible());
  EXPECT_EQ(app.settingsView()->selection(), "general");
  EXPECT_TRUE(a.desktop->defaults().boolean("hasOfferedKelvoSetup"));
  // In front of the main window: a window of the main window's, and the active one.
  EXPECT_EQ(app.settingsWindow()->parentWidget(), &app.mainWindow());
  EXPECT_TRUE(app.settingsWindow()->isWindow());
  EXPECT_EQ(QApplication::activeWindow(), app.settingsWindow());

  picture(app.mainWindow(), "main");
  picture(*app.settingsWindow(), "setup");

  // "View in Kelvo" of a stopped capture while the main window is closed.
  app.mainWindow().close();
  a.pump();
  EXPECT_FALSE(app.mainWindow().isVisible());
  app.monitor().onCaptureFailure("The command was stopped.");
  a.pump();
  EXPECT_TRUE(app.mainWindow().isVisible());
  EXPECT_EQ(app.model().error(), "The command was stopped.");
  EXPECT_EQ(app.mainWindowAppearances(), 2);

  // A captured command without an identified conversation: the model switches to paste mode and
  // the monitor's sentence on the typed command follows the model's own status.
  ASSERT_TRUE(app.monitor().onCommand);
  app.mainWindow().close();
  a.pump();
  app.monitor().onCommand(Agent::claude, *KelvoCommand::parse("/kelvo check this"), std::nullopt, false);
  a.pump();
  EXPECT_TRUE(app.mainWindow().isVisible());
  EXPECT_EQ(app.model().status().rfind("Claude /kelvo received. ", 0), 0u) << app.model().status();
  EXPECT_EQ(app.model().status().back(), ' ') << "one space and the (empty) removal sentence";

  // Automatic monitoring started at launch: its timer notices the permission once it is granted.
  a.desktop->permissions().setAccessibilityTrusted(true);
  a.executor.advance(std::chrono::seconds(1));
  EXPECT_TRUE(app.monitor().isMonitoring());

  // A later launch on the same installation offers nothing.
  a.makeDesktop();
  KelvoApp& later = a.launch();
  EXPECT_EQ(later.settingsWindow(), nullptr);
}

TEST(KelvoApp, NoSetupOfferWhileEverythingIsReadyUntilSomethingIsMissing) {
  App a;
  a.makeDesktop(true);
  // The default keybindings location confirmed, with no file there: no overrides, capture ready.
  a.desktop->defaults().set("confirmedCodexKeybindingsPath", a.home.home() + "/.codex/keybindings.json");
  KelvoApp& app = a.launch();
  EXPECT_EQ(app.settingsWindow(), nullptr);
  EXPECT_FALSE(a.desktop->defaults().contains("hasOfferedKelvoSetup"));
  EXPECT_TRUE(app.monitor().isMonitoring());

  // The permission withdrawn: the next showing of the main window offers setup.
  a.desktop->permissions().setAccessibilityTrusted(false);
  app.mainWindow().close();
  a.pump();
  app.openWindow("main");
  a.pump();
  ASSERT_NE(app.settingsWindow(), nullptr);
  EXPECT_TRUE(a.desktop->defaults().boolean("hasOfferedKelvoSetup"));
}

// Where no application may read or drive another (this Linux desktop), no setup step can take
// effect: the first start shows the main window alone, and keeps the offer for a desktop where it
// can.
TEST(KelvoApp, WhereNothingCanBeCapturedTheFirstStartOffersNoSetup) {
  App a;
  a.desktop->permissions().setAutomationAvailable(false);
  KelvoApp& app = a.launch();
  EXPECT_TRUE(app.mainWindow().isVisible());
  EXPECT_EQ(app.settingsWindow(), nullptr);
  EXPECT_FALSE(a.desktop->defaults().contains("hasOfferedKelvoSetup"));
  EXPECT_EQ(QApplication::activeWindow(), &app.mainWindow());

  a.makeDesktop();
  KelvoApp& later = a.launch();
  ASSERT_NE(later.settingsWindow(), nullptr);
  EXPECT_TRUE(a.desktop->defaults().boolean("hasOfferedKelvoSetup"));
}

TEST(KelvoApp, QuittingFromTheMenusGoesThroughTheGuard) {
  App a;
  a.makeDesktop(true);
  KelvoApp& app = a.launch();
  ASSERT_TRUE(app.monitor().isMonitoring());
  workspacetest::openSendablePair(a.executor, a.home, app.model());
  std::optional<workspacetest::HeldSend> send(std::in_place, a.executor, app.model());
  app.quitAction()->trigger();
  app.trayMenu().quitAction()->trigger();
  EXPECT_EQ(a.terminations, 0);
  ASSERT_EQ(a.alerts.size(), 2u);
  // This build has no update service: the alert names none.
  EXPECT_EQ(a.alerts[0], "A transfer or preparation is still running. Wait for it to finish, then quit again.");
  EXPECT_TRUE(app.monitor().isMonitoring());

  send.reset();
  app.trayMenu().quitAction()->trigger();
  EXPECT_EQ(a.terminations, 1);
  EXPECT_FALSE(app.monitor().isMonitoring());
  EXPECT_EQ(app.monitor().status(), "Monitoring paused until you resume it or restart Kelvo.");
}

TEST(KelvoApp, MenuCommandsFollowTheFocusedMainWindow) {
  App a;
  a.makeDesktop(true);
  a.desktop->defaults().set("confirmedCodexKeybindingsPath", a.home.home() + "/.codex/keybindings.json");
  KelvoApp& app = a.launch();
  a.focus(&app.mainWindow());
  app.refreshCommands();
  auto* newLink = app.commandAction(KelvoCommandID::newLink);
  auto* send = app.commandAction(KelvoCommandID::send);
  EXPECT_EQ(newLink->shortcut(), QKeySequence("Ctrl+N"));
  EXPECT_EQ(send->shortcut(), QKeySequence("Ctrl+Return"));
  EXPECT_TRUE(newLink->isEnabled());
  EXPECT_TRUE(app.commandAction(KelvoCommandID::importConversation)->isEnabled());
  // Nothing to send in an empty workspace; the title is the panel's.
  EXPECT_FALSE(send->isEnabled());
  EXPECT_EQ(send->text().toStdString(), app.rootView().workspace().transferCommands().title + "\tCtrl+Return");
  // The menus show the shortcut as the tooltips do, from the one table.
  EXPECT_EQ(app.commandAction(KelvoCommandID::copy)->text().toStdString(), "Copy message\tShift+Ctrl+C");
  EXPECT_EQ(app.commandAction(KelvoCommandID::copy)->shortcut(), QKeySequence("Ctrl+Shift+C"));
  EXPECT_FALSE(app.commandAction(KelvoCommandID::checkDelivery)->shortcut().isEmpty() == false);

  // Another window focused: every command disabled, and the first Transfer item reads "Send".
  app.openSettings();
  a.focus(app.settingsWindow());
  app.refreshCommands();
  for (auto id :
       {KelvoCommandID::newLink, KelvoCommandID::importConversation, KelvoCommandID::askChatGPT, KelvoCommandID::send,
        KelvoCommandID::copy, KelvoCommandID::range, KelvoCommandID::refresh, KelvoCommandID::checkDelivery}) {
    EXPECT_FALSE(app.commandAction(id)->isEnabled());
  }
  EXPECT_EQ(send->text().toStdString(), "Send\tCtrl+Return");

  // Back in the main window, "New link" acts on the model.
  a.focus(&app.mainWindow());
  app.model().setInstruction("typed");
  newLink->trigger();
  a.pump();
  EXPECT_EQ(app.model().status(), "Choose a source conversation card, then start the destination conversation.");
}

TEST(KelvoApp, TheUpdateItemFollowsTheUpdateController) {
  App a;
  a.makeDesktop(true);
  a.desktop->setBundleInfo(platform::BundleInfo("com.kelvo.Kelvo", {{"KelvoEnableUpdates", true}}));
  KelvoApp& app = a.launch();
  ASSERT_NE(a.desktop->updater(), nullptr);
  EXPECT_EQ(app.updateAction()->text(), "Check for Updates…");
  EXPECT_FALSE(app.updateAction()->isEnabled());
  a.desktop->updater()->setCanCheck(true);
  a.pump();
  EXPECT_TRUE(app.updateAction()->isEnabled());
  app.updateAction()->trigger();
  EXPECT_EQ(a.desktop->updater()->checks(), 1);
  a.desktop->updater()->setCanCheck(false);
  a.desktop->updater()->announceInstallOnQuit([] {});
  a.pump();
  EXPECT_EQ(app.updateAction()->text(), "Install Update and Relaunch…");
  EXPECT_TRUE(app.updateAction()->isEnabled());

  // Showing the main window again neither starts the updates again nor makes a second window.
  app.mainWindow().close();
  app.openWindow("main");
  app.openWindow("main");
  a.pump();
  EXPECT_EQ(a.desktop->updatersMade(), 1);
  EXPECT_EQ(a.desktop->updater()->starts(), 1);
  EXPECT_EQ(app.mainWindowAppearances(), 2);
}

TEST(KelvoApp, TrayMenuShowsAndTogglesMonitoring) {
  App a;
  a.makeDesktop(true);
  KelvoApp& app = a.launch();
  KelvoMenuView& menu = app.trayMenu();
  EXPECT_EQ(menu.stateLine()->text(), "Codex / Claude /kelvo: On");
  EXPECT_EQ(menu.toggleAction()->text(), "Pause monitoring");
  menu.toggleAction()->trigger();
  a.pump();
  EXPECT_EQ(menu.stateLine()->text(), "Codex / Claude /kelvo: Off");
  EXPECT_EQ(menu.toggleAction()->text(), "Resume monitoring");
  a.executor.advance(std::chrono::seconds(3));
  EXPECT_FALSE(app.monitor().isMonitoring()) << "a pause holds through the permission refreshes";

  // Resuming without the permission leaves monitoring off.
  a.desktop->permissions().setAccessibilityTrusted(false);
  menu.toggleAction()->trigger();
  a.pump();
  EXPECT_EQ(menu.stateLine()->text(), "Codex / Claude /kelvo: Off");
  a.desktop->permissions().setAccessibilityTrusted(true);
  a.executor.advance(std::chrono::seconds(2));
  a.pump();
  EXPECT_EQ(menu.stateLine()->text(), "Codex / Claude /kelvo: On") << "resumed once the permission came";

  app.mainWindow().close();
  a.pump();
  menu.showAction()->trigger();
  a.pump();
  EXPECT_TRUE(app.mainWindow().isVisible());

  // Where no application can drive another, there is nothing to resume: the line says why.
  a.desktop->permissions().setAccessibilityTrusted(false);
  a.desktop->permissions().setAutomationAvailable(false);
  a.executor.advance(std::chrono::seconds(2));
  a.pump();
  EXPECT_EQ(menu.stateLine()->text(), "Codex / Claude /kelvo: Not available on this desktop");
  EXPECT_FALSE(menu.toggleAction()->isVisible());
  // The glyph: 18 by 18 points, inside the design extent.
  const QRectF bounds = KelvoMenuBarIcon::glyph().boundingRect();
  EXPECT_NEAR(bounds.left(), 1.0, 0.01);
  EXPECT_NEAR(bounds.right(), 17.0, 0.01);
  EXPECT_GT(bounds.top(), 1.2);
  EXPECT_LT(bounds.bottom(), 16.8);
  EXPECT_TRUE(KelvoMenuBarIcon::image().isMask());
}

TEST(KelvoApp, SettingsTabsSetupPanelAndDeveloperTools) {
  App a;
  KelvoApp& app = a.launch();
  KelvoSettingsView& settings = *app.settingsView();
  EXPECT_EQ(settings.tabs(), (std::vector<std::string>{"general", "updates"}));
  EXPECT_EQ(settings.size(), QSize(720, 650));

  // General, without Accessibility and without a keybindings location.
  QWidget* general = &settings.setupPanel();
  EXPECT_TRUE(texts<QLabel>(general).contains("Required for /kelvo"));
  EXPECT_TRUE(texts<QLabel>(general).contains("Choose settings location"));
  EXPECT_NE(findButton(general, "Grant accessibility…"), nullptr);
  EXPECT_EQ(findButton(general, "Check again") != nullptr, true);
  ASSERT_NE(findButton(general, "Resume"), nullptr);
  EXPECT_FALSE(findButton(general, "Resume")->isEnabled());

  // Granting and coming back to the application updates the tab at once.
  a.desktop->permissions().setAccessibilityTrusted(true);
  app.applicationBecameActive();
  a.pump();
  EXPECT_TRUE(texts<QLabel>(general).contains("Granted"));
  EXPECT_EQ(findButton(general, "Grant accessibility…"), nullptr);
  EXPECT_NE(findButton(general, "Pause"), nullptr) << "monitoring started by itself";

  // "Use default ~/.codex…" asks first; "Use default location" confirms the home's .codex file.
  QTest::mouseClick(findButton(general, "Use default ~/.codex…"), Qt::LeftButton);
  a.pump();
  ASSERT_TRUE(settings.setupPanel().confirmsDefaultPath());
  for (auto* button : settings.setupPanel().confirmation()->buttons()) {
    if (button->text() == "Use default location") QTest::mouseClick(button, Qt::LeftButton);
  }
  a.pump();
  EXPECT_FALSE(settings.setupPanel().confirmsDefaultPath());
  EXPECT_EQ(app.monitor().codexKeybindingPath(), a.home.home() + "/.codex/keybindings.json");
  EXPECT_TRUE(texts<QLabel>(general).contains("Ready"));

  // The developer tools: on adds the tab and keeps the selection; off returns to General.
  settings.select("updates");
  auto boxes = general->findChildren<QCheckBox*>();
  ASSERT_EQ(boxes.size(), 1);
  boxes[0]->click();
  a.pump();
  EXPECT_EQ(settings.tabs(), (std::vector<std::string>{"general", "updates", "developer"}));
  EXPECT_EQ(settings.selection(), "updates");
  EXPECT_TRUE(a.desktop->defaults().boolean("showDeveloperTools"));
  settings.select("developer");
  KelvoDeveloperView* developer = settings.developerView();
  ASSERT_NE(developer, nullptr);
  a.pump();
  picture(*app.settingsWindow(), "developer");

  // Before any inspection: four sections, no result. Copy diagnostics answers in the view.
  QStringList sections;
  for (auto* box : developer->findChildren<QGroupBox*>()) {
    if (box->isVisibleTo(developer)) sections << box->title();
  }
  EXPECT_EQ(sections, (QStringList{"ChatGPT", "Claude", "Input method", "Diagnostics"}));
  EXPECT_FALSE(findButton(developer, "Inspect linked delivery")->isEnabled());
  EXPECT_TRUE(findButton(developer, "Inspect editor")->isEnabled());
  QTest::mouseClick(findButton(developer, "Copy diagnostics"), Qt::LeftButton);
  EXPECT_EQ(developer->copyResult(),
            "Copied diagnostics without message content, label contents, or conversation URLs.");
  a.desktop->setPasteboardRefusesWrites(true);
  QTest::mouseClick(findButton(developer, "Copy diagnostics"), Qt::LeftButton);
  EXPECT_EQ(developer->copyResult(), "Couldn't copy diagnostics to the clipboard.");
  auto* shown = developer->findChild<QLabel*>("copyResult");
  EXPECT_EQ(shown->text().toStdString(), developer->copyResult());

  // The Claude editor inspection shows its result; a running transfer disables the inspections
  // but not the copy.
  QGroupBox* claude = developer->findChild<QGroupBox*>("section: Claude");
  ASSERT_NE(claude, nullptr);
  QTest::mouseClick(findButton(claude, "Inspect editor"), Qt::LeftButton);
  EXPECT_NE(developer->diagnostic().find("Japanese Return: "), std::string::npos);
  workspacetest::openSendablePair(a.executor, a.home, app.model());
  {
    workspacetest::HeldSend send(a.executor, app.model());
    a.pump();
    EXPECT_FALSE(findButton(developer, "Inspect readiness")->isEnabled());
    EXPECT_TRUE(findButton(developer, "Copy diagnostics")->isEnabled());
  }

  boxes = general->findChildren<QCheckBox*>();
  boxes[0]->click();
  a.pump();
  EXPECT_EQ(settings.tabs(), (std::vector<std::string>{"general", "updates"}));
  EXPECT_EQ(settings.selection(), "general");
}

TEST(KelvoApp, ALaterLaunchsURLReachesTheRunningModel) {
  App a;
  a.makeDesktop(true);
  KelvoApp& app = a.launch();
  test::TemporaryFolder runtime;
  platform::SingleInstance instance(runtime / "kelvo.socket");
  ASSERT_EQ(instance.listen([&](std::vector<std::string> arguments) { app.receiveLaunch(arguments); }).outcome,
            platform::SingleInstance::Outcome::listening);
  app.mainWindow().close();
  a.pump();

  // What a second `kelvo kelvo://handoff?…` does: hand the URL over and wait for the answer.
  std::atomic<bool> done = false;
  std::thread later([&] {
    EXPECT_TRUE(platform::SingleInstance::send(instance.name(),
                                               {"kelvo://handoff?source=claude&instruction=Review%20it"},
                                               std::chrono::milliseconds(5000))
                    .handed);
    done = true;
  });
  while (!done) QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
  later.join();
  a.pump();
  EXPECT_TRUE(app.mainWindow().isVisible());
  EXPECT_EQ(app.model().source(), Agent::claude);
  EXPECT_EQ(app.model().destination(), Agent::codex);
  EXPECT_EQ(app.model().instruction(), "Review it");
  EXPECT_FALSE(app.model().error());

  app.receiveLaunch({"kelvo://elsewhere"});
  EXPECT_EQ(app.model().error(), "Couldn't read the Kelvo URL.");
}

// A hand-off URL without a file leaves the window on its empty state, with no draft shown: where
// Claude is reached by pasting, neither the menu nor its shortcuts copy the unseen note over what
// the user's clipboard holds.
TEST(KelvoApp, AHandOffWithoutAFileCopiesNothingTheWindowDoesNotShow) {
  App a;
  a.desktop->permissions().setAutomationAvailable(false);
  KelvoApp& app = a.launch();
  a.focus(&app.mainWindow());
  a.desktop->pasteboard().setString("a transfer not pasted yet");
  app.receiveLaunch({"kelvo://handoff?source=codex&instruction=Paste%20mode%20note"});
  a.focus(&app.mainWindow());
  ASSERT_EQ(app.model().instruction(), "Paste mode note");
  ASSERT_EQ(app.rootView().workspace().panel().snapshot().state.phase(), KelvoWorkspaceState::Phase::noSource);

  app.refreshCommands();
  EXPECT_FALSE(app.commandAction(KelvoCommandID::send)->isEnabled());
  EXPECT_FALSE(app.commandAction(KelvoCommandID::copy)->isEnabled());
  QTest::keyClick(&app.mainWindow(), Qt::Key_Return, Qt::ControlModifier);
  QTest::keyClick(&app.mainWindow(), Qt::Key_C, Qt::ControlModifier | Qt::ShiftModifier);
  a.pump();
  EXPECT_EQ(a.desktop->pasteboard().string(), "a transfer not pasted yet");
  EXPECT_EQ(app.model().instruction(), "Paste mode note");
}

// A later launch while a sheet is open activates the sheet, not the window it blocks: the keys
// typed next (Escape here) still reach the sheet.
TEST(KelvoApp, ALaterLaunchActivatesTheOpenSheet) {
  App a;
  KelvoApp& app = a.launch();
  auto& workspace = app.rootView().workspace();
  workspace.transferCommands().actions.choose(Agent::codex);
  a.pump();
  QDialog* sheet = workspace.sheet();
  ASSERT_TRUE(sheet && sheet->isVisible());
  a.focus(sheet);

  app.receiveLaunch({});
  a.pump();
  EXPECT_EQ(QApplication::activeWindow(), sheet);
  QTest::keyClick(QApplication::activeWindow(), Qt::Key_Escape);
  a.pump();
  EXPECT_FALSE(workspace.sheet());
}

TEST(KelvoApp, TheLinkedDeliveryInspectionHoldsOffQuittingUntilItAnswers) {
  App a;
  a.makeDesktop(true);
  a.desktop->defaults().set("showDeveloperTools", true);
  KelvoApp& app = a.launch();
  app.openSettings();
  a.pump();
  KelvoDeveloperView* developer = app.settingsView()->developerView();
  ASSERT_NE(developer, nullptr);
  QPushButton* linked = findButton(developer, "Inspect linked delivery");
  EXPECT_FALSE(linked->isEnabled()) << "no Claude conversation on the card";

  const auto claude = workspacetest::referenceOf(
      a.home.writeClaude("22222222-2222-4222-8222-222222222222", {{"user", "Hello"}, {"assistant", "Hi"}}),
      Agent::claude);
  workspacetest::chooseSourceCard(app.model(), claude);
  a.pump();
  ASSERT_TRUE(app.model().cardReference(Agent::claude));
  ASSERT_TRUE(linked->isEnabled());
  QTest::mouseClick(linked, Qt::LeftButton);
  EXPECT_TRUE(app.model().isInspectingDesktop());
  EXPECT_FALSE(app.requestQuit()) << "the inspection runs";
  EXPECT_EQ(a.terminations, 0);
  a.pump();
  EXPECT_FALSE(app.model().isInspectingDesktop());
  EXPECT_FALSE(developer->diagnostic().empty());
  EXPECT_TRUE(app.requestQuit());
}

TEST(KelvoApp, UpdateSettingsInBothKindsOfBuild) {
  App a;
  a.desktop->setBundleInfo(
      platform::BundleInfo("com.kelvo.Kelvo", {{"CFBundleShortVersionString", std::string("1.4")}}));
  KelvoApp& app = a.launch();
  KelvoUpdateSettings& updates = app.settingsView()->updateSettings();
  EXPECT_EQ(texts<QLabel>(&updates),
            (QStringList{"Updates are disabled in this local development build. Install the distribution build to "
                         "receive updates.",
                         "Version 1.4 (build —)"}));

  a.makeDesktop();
  a.desktop->setBundleInfo(platform::BundleInfo(
      "com.kelvo.Kelvo",
      {{"KelvoEnableUpdates", true}, {"KelvoUpdateFeedURL", std::string("https://updates.example/feed.xml")}}));
  a.desktop->onMakeUpdater = [](platform::sim::SimUpdater& updater) {
    updater.setAutomaticallyChecksForUpdates(false);
  };
  KelvoApp& enabled = a.launch();
  enabled.openSettings();  // this installation was offered setup already
  a.pump();
  KelvoUpdateSettings& settings = enabled.settingsView()->updateSettings();
  enabled.settingsView()->select("updates");
  a.pump();
  picture(*enabled.settingsWindow(), "updates");
  auto boxes = settings.findChildren<QCheckBox*>();
  ASSERT_EQ(boxes.size(), 2);
  EXPECT_FALSE(boxes[1]->isEnabled()) << "downloads wait for automatic checks";
  boxes[0]->click();
  a.pump();
  EXPECT_TRUE(a.desktop->updater()->automaticallyChecksForUpdates());
  boxes = settings.findChildren<QCheckBox*>();
  EXPECT_TRUE(boxes[0]->isChecked());
  EXPECT_TRUE(boxes[1]->isEnabled());
  EXPECT_TRUE(texts<QLabel>(&settings).filter("Update checks connect to updates.example.").size() == 1);
  auto* action = settings.findChild<QPushButton*>("updateAction");
  EXPECT_FALSE(action->isEnabled());
  a.desktop->updater()->announceInstallOnQuit([] {});
  a.pump();
  action = settings.findChild<QPushButton*>("updateAction");
  EXPECT_EQ(action->text(), "Install Update and Relaunch…");
  EXPECT_TRUE(action->isEnabled());
  EXPECT_TRUE(texts<QLabel>(&settings).contains(
      "Update ready. Quit Kelvo when your transfers have finished, or install and relaunch now."));
}

}}  // namespace
}  // namespace kelvo
