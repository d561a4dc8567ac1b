/*
 * Collects the command monitor's state into a plain value for the setup panel, words the
 * default-location button and question from it, and builds the closures behind the panel's
 * buttons. The state is a copy and does not follow the monitor, so setupState must be called again
 * after an action changes something.
 */
#include "Kelvo/Shell/KelvoSetupState.h"

#include "Kelvo/Monitor/DesktopCommandMonitor.h"
#include "Platform/Desktop.h"

namespace kelvo {

KelvoSetupState setupState(const DesktopCommandMonitor& monitor) {
  KelvoSetupState state;
  state.accessibilityGranted = monitor.accessibilityGranted();
  state.codexPath = monitor.codexKeybindingPath();
  const auto& settings = monitor.codexKeybindingSettings();
  state.codexDefaultPath = settings.defaultPath();
  const std::string& home = settings.home();
  // Shortens a path under the home folder: with home "/home/u", "/home/u/.codex/keybindings.json"
  // becomes "~/.codex/keybindings.json". The added slash keeps "/home/user2" from matching
  // "/home/u". An empty or root home leaves the full path.
  if (!home.empty() && home != "/" && state.codexDefaultPath.starts_with(home + "/")) {
    state.codexDefaultPath = "~" + state.codexDefaultPath.substr(home.size());
  }
  state.codexCaptureReady = monitor.codexCaptureReady();
  state.codexJapaneseInputReady = monitor.codexJapaneseInputReady();
  state.isMonitoring = monitor.isMonitoring();
  state.monitoringStartFailed = monitor.monitoringStartFailed();
  state.inputMonitoringGranted = monitor.inputMonitoringPermission().granted;
  state.captureAvailable = monitor.captureAvailable();
  return state;
}

KelvoSetupState setupState(const DesktopCommandMonitor& monitor, const EnvironmentVariables& environment) {
  KelvoSetupState state = setupState(monitor);
  CodexToolSearch search = CodexToolLookup::search(homeFolder(environment), environment);
  // An empty string stands for a tool that was not found; the places searched are kept either way.
  state.codexTool = search.found.value_or("");
  state.codexToolPlaces = std::move(search.places);
  return state;
}

std::string useDefaultLocationLabel(const KelvoSetupState& state) {
  std::string folder = state.codexDefaultPath;
  // Cuts the file name: "~/.codex/keybindings.json" gives "~/.codex". A path with no slash, or
  // only a leading one, stays whole.
  if (const auto slash = folder.rfind('/'); slash != std::string::npos && slash > 0) folder.resize(slash);
  return "Use default " + folder + "…";
}

std::string defaultLocationQuestion(const KelvoSetupState& state) {
  return "Confirm that Codex uses " + state.codexDefaultPath +
         ". If Codex runs with another CODEX_HOME, choose the file there instead. A missing file at the confirmed "
         "location means no overrides. Kelvo does not change settings.";
}

KelvoSetupActions makeSetupActions(DesktopCommandMonitor& monitor,
                                   std::function<std::optional<std::string>()> chooseKeybindingsFile) {
  KelvoSetupActions actions;
  // The closures keep this raw pointer, so the monitor must outlive them.
  DesktopCommandMonitor* m = &monitor;
  actions.accessibility = [m] {
    (void)platform::desktop().permissions().requestAccessibilityTrust();
    m->refreshPermissions();
  };
  actions.refresh = [m] {
    m->refreshPermissions();
    m->refreshCodexKeybindingDisplay();
  };
  // The monitor's settings decide where the default is (they honour CODEX_HOME).
  actions.confirmDefault = [m] {
    auto& settings = m->codexKeybindingSettings();
    // The location is set before the assessment and the display refresh, so both work on the new
    // choice.
    settings.useDefaultLocation();
    (void)settings.assessmentForUse();
    m->refreshCodexKeybindingDisplay();
  };
  actions.choosePath = [m, choose = std::move(chooseKeybindingsFile)] {
    auto& settings = m->codexKeybindingSettings();
    if (choose) {
      // A cancelled panel leaves the confirmed path alone; the assessment and refresh below still
      // run.
      if (auto path = choose()) settings.confirm(*path);
    }
    (void)settings.assessmentForUse();
    m->refreshCodexKeybindingDisplay();
  };
  // Reads the monitor at the moment of the press, not the state that drew the button.
  actions.toggleMonitoring = [m] {
    if (m->isMonitoring()) {
      m->pause();
    } else {
      m->resumeMonitoring();
    }
  };
  actions.inputMonitoring = [m] { m->requestInputMonitoring(); };
  actions.inputSettings = [m] { m->openInputMonitoringSettings(); };
  return actions;
}

}  // namespace kelvo
