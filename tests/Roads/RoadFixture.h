#pragma once
// The desktop of the end-to-end roads: the application object with its main window, on the
// simulated desktop with the fake Codex and Claude apps, under virtual time.
// The other applications' files are real: a temporary home holds the Claude Code projects folder
// and the Claude desktop app's session files, and a temporary CODEX_HOME holds threads written by
// the real Codex command-line tool against the stand-in model server. Kelvo's own records go to
// the home's XDG data folder, so an application dropped and made again reads the same files.
//
// The window is shown on the offscreen platform; the steps that are clicks are clicks.

#include <gtest/gtest.h>

#include <QAbstractButton>
#include <QApplication>
#include <QDialog>
#include <QLabel>
#include <QMainWindow>
#include <QMenu>
#include <QPlainTextEdit>
#include <QTest>
#include <QToolButton>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "Kelvo/Monitor/DesktopCommandMonitor.h"
#include "Kelvo/UI/Shell/KelvoApp.h"
#include "Kelvo/UI/Shell/KelvoRootView.h"
#include "Kelvo/UI/Workspace/KelvoRowList.h"
#include "Kelvo/UI/Workspace/KelvoTransferPanel.h"
#include "Kelvo/UI/Workspace/KelvoWorkspaceView.h"
#include "Kelvo/Workspace/KelvoModel.h"
#include "Kelvo/Workspace/KelvoWorkspacePresentation.h"
#include "KelvoCore/Transcripts/TranscriptReader.h"
#include "Platform/Desktop.h"
#include "Platform/ManualExecutor.h"
#include "Platform/Sim/SimDesktop.h"
#include "support/CodexCLIHome.h"
#include "support/PeerTime.h"
#include "support/FakeClaudeApp.h"
#include "support/FakeCodexApp.h"
#include "support/TemporaryFolder.h"
#include "support/OffscreenWidgetsApp.h"

namespace kelvo::roads {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// How often `text` is a message of the conversation at `path`.
inline std::size_t copiesOf(const std::string& text, const std::string& path, Agent agent) {
  std::size_t copies = 0;
  for (const Message& message : TranscriptReader::read(path, agent).messages) copies += message.text == text ? 1 : 0;
  return copies;
}

class RoadTest : public ::testing::Test {
 protected:
  RoadTest() {
    test::offscreenWidgetsApp();
    desktop.permissions().setAccessibilityTrusted(true);
    desktop.permissions().setInputMonitoringGranted(false);
    const platform::InputSource abc{std::string("com.apple.keylayout.ABC"), std::string("TISTypeKeyboardLayout"),
                                    std::nullopt, true};
    desktop.inputSources().setCurrent(abc, abc);
    fs::create_directories(folder / "home/.claude/projects");
    fs::create_directories(folder / "home/.codex/sessions");
    fs::create_directories(folder / "data");
    claude = std::make_unique<test::FakeClaudeApp>(desktop);
    claude->setHome(folder / "home");
  }
  ~RoadTest() override {
    app.reset();
    pump();
  }

  // Starts the real Codex tool's home (the stand-in model server with it) and the app-server that
  // the Codex desktop app would run; answers false (with the reason) when the tool is missing.
  std::optional<std::string> startCodexCLI() {
    if (auto why = test::CodexCLIHome::unavailable()) return why;
    cli = std::make_unique<test::CodexCLIHome>();
    return std::nullopt;
  }
  // A real thread: "codex exec" with a first prompt; the fake Codex app shows it.
  std::string createCodexThread(const std::string& prompt) {
    const std::string thread = cli->createThread(prompt);
    EXPECT_FALSE(thread.empty());
    codex = std::make_unique<test::FakeCodexApp>(desktop);
    codex->threadID = thread;
    return thread;
  }

  EnvironmentVariables environment() const {
    EnvironmentVariables env;
    env["HOME"] = folder / "home";
    env["XDG_DATA_HOME"] = folder / "data";
    env["XDG_CONFIG_HOME"] = folder / "home/.config";
    env["CODEX_HOME"] = cli ? cli->home().string() : folder / "home/.codex";
    env["CLAUDE_CONFIG_DIR"] = folder / "home/.claude";
    env["PATH"] = (cli ? cli->toolFolder() : test::CodexCLIHome::executable().parent_path()).string() +
                  ":/usr/local/bin:/usr/bin:/bin";
    return env;
  }
  std::string relayFile() const { return folder / "data/Kelvo/relay-state.json"; }
  nlohmann::json relayRecords() const {
    std::ifstream in(relayFile());
    return nlohmann::json::parse(in, nullptr, false);
  }

  // Starts the application and opens its main window.
  KelvoApp& startApplication() {
    KelvoApp::Options options;
    options.environment = environment();
    options.showAlert = [](const std::string&) {};
    options.confirm = [](const KelvoQuitConfirmation&) { return false; };
    options.terminate = [] {};
    options.trayAvailable = false;
    // The real Codex tool must succeed on these roads, however loaded the machine is.
    options.codexTimeLimits = test::patientCodexLimits();
    app = std::make_unique<KelvoApp>(std::move(options));
    // The keybindings file is read on a real thread; a loaded machine must not change the road.
    app->monitor().codexKeybindingSettings().setReadTimeLimits(30, 30);
    app->openWindow("main");
    pump();
    return *app;
  }
  // The application goes without any shutdown: nothing of it runs any more.
  void dropApplication() {
    app.reset();
    pump();
  }
  KelvoModel& model() { return app->model(); }
  KelvoWorkspaceView& window() { return app->rootView().workspace(); }

  // Runs the application's work and the window's events until both are quiet (time stands still).
  void pump() {
    for (int i = 0; i < 4; ++i) {
      executor.runUntilIdle();
      QApplication::processEvents();
      QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    }
  }
  // Moves virtual time by `d` in steps, the window's events included.
  void advance(Duration d, Duration step = 50ms) {
    for (Duration passed{0}; passed < d; passed += step) {
      executor.advance(step);
      QApplication::processEvents();
    }
    pump();
  }
  // Waits for work of real processes (the Codex tool, the stand-in model): real time passes and
  // virtual time follows it, until `done` or the real-time limit (stretched on a loaded machine).
  bool waitForReal(const std::function<bool()>& done, std::chrono::seconds limit = 90s) {
    return test::waitForPeer(done, test::peerDeadline(limit), 100ms, [this] { advance(100ms); });
  }

  // ---- the window ----
  template <class T = QAbstractButton>
  std::vector<T*> visible(const QString& objectName = {}) {
    std::vector<T*> found;
    for (auto* widget : app->mainWindow().findChildren<T*>()) {
      if (widget->isVisible() && (objectName.isEmpty() || widget->objectName() == objectName)) found.push_back(widget);
    }
    if (QWidget* sheet = window().sheet()) {
      for (auto* widget : sheet->findChildren<T*>()) {
        if (widget->isVisible() && (objectName.isEmpty() || widget->objectName() == objectName)) {
          if (std::find(found.begin(), found.end(), widget) == found.end()) found.push_back(widget);
        }
      }
    }
    return found;
  }
  QAbstractButton* button(const QString& text) {
    for (auto* b : visible()) {
      if (b->text() == text || b->accessibleName() == text) return b;
    }
    return nullptr;
  }
  void click(QAbstractButton* b) {
    ASSERT_TRUE(b);
    ASSERT_TRUE(b->isEnabled()) << b->text().toStdString();
    QTest::mouseClick(b, Qt::LeftButton);
    pump();
  }
  void click(const QString& text) {
    SCOPED_TRACE(text.toStdString());
    click(button(text));
  }
  QToolButton* cardMenu(const QString& name) {
    for (auto* b : visible<QToolButton>()) {
      if (b->accessibleName() == "Change " + name + " conversation") return b;
    }
    return nullptr;
  }
  void chooseMenuItem(QToolButton* menuButton, const QString& item) {
    ASSERT_TRUE(menuButton && menuButton->menu());
    for (auto* action : menuButton->menu()->actions()) {
      if (action->text() == item) {
        action->trigger();
        pump();
        return;
      }
    }
    FAIL() << "no menu item " << item.toStdString();
  }
  // Picks the conversation whose row's first line is `title` (else the row that shows `title`)
  // in the open chooser.
  void pickConversation(const QString& title) {
    ui::KelvoRowList* list = window().sheetList();
    ASSERT_TRUE(list) << "no chooser is open";
    const auto& rows = list->rowModel();
    auto text = [&](int i) { return rows.data(rows.index(i), Qt::DisplayRole).toString(); };
    for (int exact = 1; exact >= 0; --exact) {
      for (int i = 0; i < rows.rowCount(); ++i) {
        if (exact ? text(i).section('\n', 0, 0) == title : text(i).contains(title)) {
          list->scrollTo(rows.index(i));
          pump();
          const QRect rect = list->rowRect(rows.row(i).id);
          ASSERT_TRUE(rect.isValid());
          QTest::mouseClick(list->viewport(), Qt::LeftButton, {}, QPoint(rect.left() + 12, rect.top() + 12));
          pump();
          return;
        }
      }
    }
    std::string shown;
    for (int i = 0; i < rows.rowCount(); ++i) shown += "[" + text(i).toStdString() + "] ";
    FAIL() << "no conversation row " << title.toStdString() << " among " << shown;
  }
  void typeNote(const QString& text) {
    auto editors = visible<QPlainTextEdit>("instructions");
    ASSERT_FALSE(editors.empty());
    editors.front()->setFocus();
    QTest::keyClicks(editors.front(), text);
    pump();
  }
  QString headline() {
    for (auto* l : visible<QLabel>("statusTitle")) return l->text();
    return {};
  }
  KelvoWorkspaceSnapshot snapshot() { return window().panel().snapshot(); }

  ManualExecutor executor;
  platform::sim::SimDesktop desktop;
  test::TemporaryFolder folder;
  std::unique_ptr<test::CodexCLIHome> cli;
  std::unique_ptr<test::FakeCodexApp> codex;
  std::unique_ptr<test::FakeClaudeApp> claude;
  std::unique_ptr<KelvoApp> app;
};

}  // namespace kelvo::roads
