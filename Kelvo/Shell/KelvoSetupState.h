#pragma once
// What command capture needs, as the setup panel and the root view's one-time setup offer read it
// from the command monitor, and the seven actions the setup panel offers.

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "Kelvo/Delivery/CodexToolLookup.h"

namespace kelvo {

class DesktopCommandMonitor;

struct KelvoSetupState {
  bool accessibilityGranted = false;
  std::string codexPath;  // the confirmed keybindings file; empty when none
  bool codexCaptureReady = false;
  bool codexJapaneseInputReady = false;
  bool isMonitoring = false;
  bool monitoringStartFailed = false;
  bool inputMonitoringGranted = false;
  // This desktop lets applications read and drive others; without it capture cannot start and no
  // permission step can change that.
  bool captureAvailable = true;
  // Where "Use default location" points: the monitor's own default, "~" standing for the home
  // folder.
  std::string codexDefaultPath = "~/.codex/keybindings.json";
  // The Codex command-line tool Kelvo uses (empty: none found) and every place it looked, in order.
  std::string codexTool{};
  std::vector<CodexToolPlace> codexToolPlaces{};
  bool operator==(const KelvoSetupState&) const = default;
};

// The monitor's published values, copied one to one.
KelvoSetupState setupState(const DesktopCommandMonitor& monitor);
// The same, with where the Codex command-line tool was looked for in `environment` and found.
KelvoSetupState setupState(const DesktopCommandMonitor& monitor, const EnvironmentVariables& environment);

// The setup panel's button for the default keybindings location and the question it asks first,
// both naming `state.codexDefaultPath`.
std::string useDefaultLocationLabel(const KelvoSetupState& state);
std::string defaultLocationQuestion(const KelvoSetupState& state);

// Each runs on the main thread, takes nothing and returns nothing.
struct KelvoSetupActions {
  std::function<void()> accessibility;
  std::function<void()> refresh;
  std::function<void()> confirmDefault;
  std::function<void()> choosePath;
  std::function<void()> toggleMonitoring;
  std::function<void()> inputMonitoring;
  std::function<void()> inputSettings;
};

// The actions on `monitor`. "Use default location" confirms the monitor's own default (the
// "keybindings.json" of the Codex home, CODEX_HOME when it is set); `chooseKeybindingsFile` runs
// the open panel for the file and answers the chosen path.
KelvoSetupActions makeSetupActions(DesktopCommandMonitor& monitor,
                                   std::function<std::optional<std::string>()> chooseKeybindingsFile);

}  // namespace kelvo
