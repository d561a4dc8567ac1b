// The setup panel drawn from plain values: which rows, texts and buttons each combination shows.

#include "Kelvo/UI/Shell/KelvoSetupPanel.h"
#include "Kelvo/UI/Shell/KelvoSettingsView.h"
#include "support/OffscreenWidgetsApp.h"

#include <gtest/gtest.h>

#include <QAbstractButton>
#include <QApplication>
#include <QLabel>
#include <QFileDialog>
#include <QMessageBox>
#include <QTimer>
#include <QPushButton>
#include <QToolButton>
#include <algorithm>

namespace kelvo {
namespace { namespace KELVO_UNITY_ID {

struct Drawn {
  QStringList labels;
  QStringList buttons;  // "title" or "title (disabled)"
  QStringList groups;   // disclosure groups
};

Drawn draw(KelvoSetupPanel& panel, const KelvoSetupState& state, const std::string& details,
           const std::string& status) {
  panel.update(state, details, status, false, [](bool) {}, {});
  QApplication::processEvents();
  QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
  Drawn drawn;
  for (auto* label : panel.findChildren<QLabel*>()) {
    // A closed disclosure group hides its content: only what the user sees counts.
    if (label->isVisibleTo(&panel)) drawn.labels << label->text();
  }
  for (auto* button : panel.findChildren<QPushButton*>()) {
    if (button->isVisibleTo(&panel)) drawn.buttons << button->text() + (button->isEnabled() ? "" : " (disabled)");
  }
  for (auto* group : panel.findChildren<QToolButton*>()) {
    if (group->isVisibleTo(&panel)) drawn.groups << group->text();
  }
  return drawn;
}

TEST(SetupPanel, ShowsWhatEachStateNeeds) {
  test::offscreenWidgetsApp();
  KelvoSetupPanel panel;
  panel.resize(700, 900);
  panel.show();
  const std::string details = "Copy shortcut blocked. Japanese sentence.";
  const std::string status = "Couldn't start monitoring.";
  const QString restart = "Input Monitoring is granted. Restart Kelvo if monitoring still cannot start.";
  const QString allow =
      "If starting still fails, allow Kelvo in System Settings → Privacy & Security → Input Monitoring. Kelvo "
      "retries automatically when permission changes.";

  // Nothing confirmed, no Accessibility: the path controls without a path or "Check again" in
  // section 2, a disabled "Resume", and the status in its group.
  Drawn fresh = draw(panel, {}, details, status);
  EXPECT_TRUE(fresh.labels.contains("Required for /kelvo"));
  EXPECT_TRUE(fresh.labels.contains("Choose settings location"));
  EXPECT_FALSE(fresh.labels.contains(QString::fromStdString(details)));
  EXPECT_EQ(fresh.buttons, (QStringList{"Grant accessibility…", "Check again", "Use default ~/.codex…",
                                        "Choose keybindings.json…", "Resume (disabled)"}));
  EXPECT_EQ(fresh.groups, (QStringList{"Monitoring status"}));

  // A confirmed path that blocks the copy shortcut: "Needs attention", the path, "Check again" and
  // the details below.
  KelvoSetupState blocked{true, "/home/u/.codex/keybindings.json", false, true, true, false, false};
  Drawn attention = draw(panel, blocked, details, "");
  EXPECT_TRUE(attention.labels.contains("Needs attention"));
  EXPECT_TRUE(attention.labels.contains("/home/u/.codex/keybindings.json"));
  EXPECT_TRUE(attention.labels.contains(QString::fromStdString(details)));
  EXPECT_EQ(attention.buttons,
            (QStringList{"Use default ~/.codex…", "Choose keybindings.json…", "Check again", "Pause"}));
  EXPECT_TRUE(attention.groups.isEmpty()) << "monitoring on: no status block";

  // Ready, Japanese input not ready: the two closed groups and the warning.
  KelvoSetupState ready{true, "/home/u/.codex/keybindings.json", true, false, true, false, false};
  Drawn readyDrawn = draw(panel, ready, details, "");
  EXPECT_TRUE(readyDrawn.labels.contains("Ready"));
  EXPECT_FALSE(readyDrawn.labels.contains("/home/u/.codex/keybindings.json")) << "inside the closed group";
  EXPECT_EQ(readyDrawn.groups, (QStringList{"Settings location", "Details"}));
  ready.codexJapaneseInputReady = true;
  EXPECT_EQ(draw(panel, ready, details, "").groups, (QStringList{"Settings location"}));

  // Not monitoring, Accessibility granted, the start failed: the guidance with three buttons.
  KelvoSetupState failed{true, "", false, false, false, true, false};
  Drawn guidance = draw(panel, failed, details, status);
  EXPECT_TRUE(guidance.labels.contains(QString::fromStdString(status)));
  EXPECT_TRUE(guidance.labels.contains(allow));
  EXPECT_TRUE(guidance.buttons.contains("Grant input monitoring…"));
  EXPECT_TRUE(guidance.buttons.contains("Open System Settings…"));
  EXPECT_TRUE(guidance.buttons.contains("Resume"));
  failed.inputMonitoringGranted = true;
  EXPECT_TRUE(draw(panel, failed, details, status).labels.contains(restart));

  // Paused (start not failed): only the status group; with an empty status, nothing after the texts.
  KelvoSetupState paused{true, "", false, false, false, false, false};
  EXPECT_EQ(draw(panel, paused, details, "Monitoring paused until you resume it or restart Kelvo.").groups,
            (QStringList{"Monitoring status"}));
  EXPECT_TRUE(draw(panel, paused, details, "").groups.isEmpty());
}

// A desktop that lets no application drive others (this Linux one): the panel says so and offers no
// step that could not take effect, the Codex keybindings location included (it serves capture alone).
TEST(SetupPanel, WhereCaptureIsNotAvailableItSaysSoAndOffersNoSteps) {
  test::offscreenWidgetsApp();
  KelvoSetupPanel panel;
  panel.resize(700, 900);
  panel.show();
  KelvoSetupState state;
  state.captureAvailable = false;
  const std::string status = "/kelvo capture is not available on this desktop.";
  const Drawn drawn = draw(panel, state, "", status);
  EXPECT_TRUE(drawn.labels.contains("Not available on this desktop"));
  EXPECT_TRUE(drawn.labels.contains("Not available"));
  EXPECT_TRUE(drawn.labels.contains(QString::fromStdString(status))) << "the reason in plain sight";
  EXPECT_TRUE(drawn.labels.contains("Nothing to set up on this desktop"));
  EXPECT_FALSE(drawn.labels.join(" ").contains("Confirm the keybindings.json location"));
  EXPECT_TRUE(drawn.buttons.isEmpty()) << drawn.buttons.join(", ").toStdString();
  EXPECT_TRUE(drawn.groups.isEmpty());
}

// The Codex command-line tool: which one Kelvo uses, or that none was found and how to go on, and
// every place it looked, on every desktop (sending into Codex needs it whether or not commands can
// be captured).
TEST(SetupPanel, NamesTheCodexToolItUsesAndWhereItLooked) {
  test::offscreenWidgetsApp();
  KelvoSetupPanel panel;
  panel.resize(700, 900);
  panel.show();
  const std::vector<CodexToolPlace> places = {{"PATH", "/usr/bin/codex"},
                                              {"npm's global folder", "/home/u/.npm-packages/bin/codex"},
                                              {"/usr/local/bin", "/usr/local/bin/codex"}};
  for (const bool captureAvailable : {true, false}) {
    SCOPED_TRACE(captureAvailable);
    KelvoSetupState state;
    state.captureAvailable = captureAvailable;
    state.codexToolPlaces = places;
    state.codexTool = "/home/u/.npm-packages/bin/codex";
    const Drawn found = draw(panel, state, "", "");
    EXPECT_TRUE(found.labels.contains("Found"));
    EXPECT_TRUE(found.labels.contains("Kelvo uses /home/u/.npm-packages/bin/codex"));
    EXPECT_TRUE(found.groups.contains("Where Kelvo looks for Codex CLI"));
    QLabel* list = panel.findChild<QLabel*>("codexToolPlaces");
    ASSERT_NE(list, nullptr);
    EXPECT_EQ(list->text().toStdString(),
              "/usr/bin/codex  (PATH)\n/home/u/.npm-packages/bin/codex  (npm's global folder)  \u2190 used\n"
              "/usr/local/bin/codex  (/usr/local/bin)");

    state.codexTool.clear();
    const Drawn missing = draw(panel, state, "", "");
    EXPECT_TRUE(missing.labels.contains("Not found"));
    EXPECT_TRUE(std::any_of(missing.labels.begin(), missing.labels.end(),
                            [](const QString& text) { return text.contains("npm install -g @openai/codex"); }));
    EXPECT_TRUE(missing.buttons.contains("Check again"));
  }
}

TEST(SetupPanel, TheDefaultLocationIsConfirmedOnlyThroughItsDialog) {
  test::offscreenWidgetsApp();
  KelvoSetupPanel panel;
  int confirmed = 0;
  KelvoSetupActions actions;
  actions.confirmDefault = [&] { ++confirmed; };
  panel.update(
      {}, "", "", false, [](bool) {}, actions);
  panel.show();
  QPushButton* useDefault = nullptr;
  for (auto* button : panel.findChildren<QPushButton*>()) {
    if (button->text() == "Use default ~/.codex…") useDefault = button;
  }
  ASSERT_NE(useDefault, nullptr);
  useDefault->click();
  ASSERT_TRUE(panel.confirmsDefaultPath());
  EXPECT_EQ(panel.confirmation()->windowTitle(), "Confirm Codex settings location");
  EXPECT_EQ(panel.confirmation()->text().toStdString(), defaultLocationQuestion({}));
  for (auto* button : panel.confirmation()->buttons()) {
    if (button->text() == "Cancel") button->click();
  }
  QApplication::processEvents();
  EXPECT_FALSE(panel.confirmsDefaultPath());
  EXPECT_EQ(confirmed, 0);
  useDefault->click();
  for (auto* button : panel.confirmation()->buttons()) {
    if (button->text() == "Use default location") button->click();
  }
  QApplication::processEvents();
  EXPECT_FALSE(panel.confirmsDefaultPath());
  EXPECT_EQ(confirmed, 1);
}

}}  // namespace
}  // namespace kelvo

namespace kelvo {
namespace { namespace KELVO_UNITY_ID {

// The keybindings file dialog says where to look as text the user sees, not as a tooltip.
TEST(KeybindingsDialog, ShowsItsGuidanceAsVisibleText) {
  test::offscreenWidgetsApp();
  QString shown;
  KelvoSettingsView::keybindingsDialogShown = [&shown](QFileDialog& dialog) {
    QTimer::singleShot(0, &dialog, [&dialog, &shown] {
      if (auto* guidance = dialog.findChild<QLabel*>("keybindingsGuidance"); guidance && guidance->isVisible()) {
        shown = guidance->text();
      }
      dialog.reject();
    });
  };
  EXPECT_FALSE(KelvoSettingsView::runKeybindingsDialog());
  KelvoSettingsView::keybindingsDialogShown = nullptr;
  EXPECT_EQ(shown, "If CODEX_HOME is customized, select the file in that folder. Settings will not be changed.");
}

}}  // namespace
}  // namespace kelvo
