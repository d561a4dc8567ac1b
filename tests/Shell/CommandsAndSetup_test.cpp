// The menu commands' enabling from the focused values, and the setup state and actions on the
// command monitor.

#include "Kelvo/Shell/KelvoCommands.h"
#include "Kelvo/Shell/KelvoSetupState.h"

#include <gtest/gtest.h>

#include "support/ShellTestSupport.h"

namespace kelvo {
namespace { namespace KELVO_UNITY_ID {

std::vector<bool> enabled(const std::vector<KelvoCommandItem>& items) {
  std::vector<bool> flags;
  for (const auto& item : items) flags.push_back(item.enabled);
  return flags;
}

TEST(KelvoCommands, EnabledOnlyFromThePresentFocusedValues) {
  KelvoCommands none;
  EXPECT_EQ(enabled(none.workspaceItems()), (std::vector<bool>{false, false, false}));
  EXPECT_EQ(enabled(none.transferItems()), (std::vector<bool>(5, false)));
  EXPECT_EQ(none.transferItems()[0].title, "Send");
  none.perform(KelvoCommandID::send);  // nothing to call, nothing happens

  std::vector<std::string> called;
  KelvoCommands commands;
  commands.workspace =
      KelvoWorkspaceCommandActions{[&] { called.push_back("newLink"); }, [&] { called.push_back("import"); },
                                   [&] { called.push_back("ask"); }, false};
  EXPECT_EQ(enabled(commands.workspaceItems()), (std::vector<bool>{false, false, false}));
  commands.workspace->enabled = true;
  EXPECT_EQ(enabled(commands.workspaceItems()), (std::vector<bool>{true, true, true}));

  KelvoTransferCommandActions transfer;
  transfer.title = "Send to Claude 2";
  transfer.availability = {true, false, true, false, true};
  transfer.actions.send = [&] { called.push_back("send"); };
  transfer.actions.copy = [&] { called.push_back("copy"); };
  transfer.actions.range = [&] { called.push_back("range"); };
  transfer.actions.refresh = [&] { called.push_back("refresh"); };
  transfer.actions.checkDelivery = [&] { called.push_back("check"); };
  commands.transfer = transfer;
  const auto items = commands.transferItems();
  EXPECT_EQ(items[0].title, "Send to Claude 2");
  EXPECT_EQ(enabled(items), (std::vector<bool>{true, false, true, false, true}));
  // The shortcuts: Command-R refreshes, Shift-Command-R picks the range, Check delivery has none.
  EXPECT_EQ(items[2].shortcut, "Shift+Ctrl+R");
  EXPECT_EQ(items[3].shortcut, "Ctrl+R");
  EXPECT_EQ(items[4].shortcut, "");
  EXPECT_EQ(items[0].shortcut, "Ctrl+Return");

  for (auto id :
       {KelvoCommandID::newLink, KelvoCommandID::importConversation, KelvoCommandID::askChatGPT, KelvoCommandID::send,
        KelvoCommandID::copy, KelvoCommandID::range, KelvoCommandID::refresh, KelvoCommandID::checkDelivery}) {
    commands.perform(id);
  }
  EXPECT_EQ(called,
            (std::vector<std::string>{"newLink", "import", "ask", "send", "copy", "range", "refresh", "check"}));
}

struct SetupObjects : shelltest::ShellObjects {
  std::optional<std::string> chosen;
  KelvoSetupActions actions = makeSetupActions(*monitor, [this] { return chosen; });
};

TEST(SetupState, CopiesTheMonitorAndItsActionsActOnIt) {
  SetupObjects s;
  s.desktop.permissions().setAccessibilityTrusted(false);
  KelvoSetupState state = setupState(*s.monitor);
  EXPECT_EQ(state, KelvoSetupState{});

  s.desktop.permissions().setAccessibilityTrusted(true);
  s.desktop.permissions().setInputMonitoringGranted(true);
  s.actions.refresh();
  state = setupState(*s.monitor);
  EXPECT_TRUE(state.accessibilityGranted);
  EXPECT_TRUE(state.inputMonitoringGranted);
  EXPECT_FALSE(state.isMonitoring) << "refreshing alone starts nothing before automatic monitoring";

  // "Use default location" confirms the file in the Codex home the monitor uses.
  s.actions.confirmDefault();
  EXPECT_EQ(setupState(*s.monitor).codexPath, s.home.codexHome() + "/keybindings.json");
  EXPECT_TRUE(setupState(*s.monitor).codexCaptureReady) << "a missing file means no overrides";

  // A cancelled panel keeps the location; a chosen file that is not "keybindings.json" is refused.
  s.actions.choosePath();
  EXPECT_EQ(setupState(*s.monitor).codexPath, s.home.home() + "/.codex/keybindings.json");
  s.chosen = s.home.write("elsewhere/other.json", "[]");
  s.actions.choosePath();
  EXPECT_EQ(setupState(*s.monitor).codexPath, s.home.home() + "/.codex/keybindings.json");
  s.chosen = s.home.write("elsewhere/keybindings.json", "[]");
  s.actions.choosePath();
  EXPECT_EQ(setupState(*s.monitor).codexPath, *s.chosen);

  // Resume starts monitoring (Accessibility granted); Pause stops it and it stays stopped.
  s.actions.toggleMonitoring();
  EXPECT_TRUE(setupState(*s.monitor).isMonitoring);
  s.actions.toggleMonitoring();
  EXPECT_FALSE(setupState(*s.monitor).isMonitoring);
  EXPECT_EQ(s.monitor->status(), "Monitoring paused until you resume it or restart Kelvo.");
  s.executor.advance(std::chrono::seconds(3));
  EXPECT_FALSE(s.monitor->isMonitoring());

  const int prompts = s.desktop.permissions().accessibilityPrompts();
  s.actions.accessibility();
  EXPECT_EQ(s.desktop.permissions().accessibilityPrompts(), prompts + 1);
  s.actions.inputMonitoring();
  EXPECT_EQ(s.desktop.permissions().inputMonitoringRequests(), 1);
}

// With CODEX_HOME away from the home folder, "Use default location" confirms the file Codex reads.
// The panel names the file that "Use default location" confirms: the monitor's own default.
TEST(SetupState, TheDefaultLocationFollowsCodexHome) {
  shelltest::ShellObjects s;
  const KelvoSetupState plain = setupState(*s.monitor);
  EXPECT_EQ(plain.codexDefaultPath, "~/.codex/keybindings.json");
  EXPECT_EQ(useDefaultLocationLabel(plain), "Use default ~/.codex…");
  EXPECT_EQ(defaultLocationQuestion(plain),
            "Confirm that Codex uses ~/.codex/keybindings.json. If Codex runs with another CODEX_HOME, choose the "
            "file there instead. A missing file at the confirmed location means no overrides. Kelvo does not change "
            "settings.");

  const struct {
    std::string codexHome;
    std::string shown;
  } cases[] = {
      {s.home.home() + "/elsewhere/codex", "~/elsewhere/codex/keybindings.json"},
      {"/srv/codex", "/srv/codex/keybindings.json"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.codexHome);
    auto environment = s.home.environment();
    environment["CODEX_HOME"] = c.codexHome;
    s.monitor = std::make_unique<DesktopCommandMonitor>(environment);
    KelvoSetupActions actions = makeSetupActions(*s.monitor, [] { return std::optional<std::string>(); });
    const KelvoSetupState state = setupState(*s.monitor);
    EXPECT_EQ(state.codexDefaultPath, c.shown);
    EXPECT_TRUE(defaultLocationQuestion(state).starts_with("Confirm that Codex uses " + c.shown + ". "));
    actions.confirmDefault();
    EXPECT_EQ(setupState(*s.monitor).codexPath, c.codexHome + "/keybindings.json");
  }
  EXPECT_EQ(useDefaultLocationLabel(setupState(*s.monitor)), "Use default /srv/codex…");
}

TEST(SetupState, TheMonitorAnnouncesItsChanges) {
  SetupObjects s;
  s.desktop.permissions().setAccessibilityTrusted(false);
  s.monitor->refreshPermissions();
  s.executor.runUntilIdle();
  int changes = 0;
  auto subscription = s.monitor->subscribe([&] { ++changes; });
  s.monitor->refreshPermissions();
  s.executor.runUntilIdle();
  EXPECT_EQ(changes, 0) << "nothing changed";
  s.desktop.permissions().setAccessibilityTrusted(true);
  s.monitor->refreshPermissions();
  s.monitor->refreshCodexKeybindingDisplay();
  s.executor.runUntilIdle();
  EXPECT_EQ(changes, 1);
  // A change the monitor makes on its own (the timer starting monitoring) is announced too.
  s.monitor->startAutomaticMonitoring();
  s.executor.runUntilIdle();
  EXPECT_TRUE(s.monitor->isMonitoring());
  EXPECT_EQ(changes, 2);
  // A developer tool's result is announced as it is written, without waiting for the timer; the
  // same result again announces nothing.
  s.monitor->copyDiagnostics();
  s.executor.runUntilIdle();
  EXPECT_EQ(changes, 3);
  s.monitor->copyDiagnostics();
  s.executor.runUntilIdle();
  EXPECT_EQ(changes, 3);
}

}}  // namespace
}  // namespace kelvo
