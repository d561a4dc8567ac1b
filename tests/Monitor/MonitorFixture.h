#pragma once
// A monitor on the simulated desktop with fake Codex and Claude apps, in virtual time.

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "support/FakeClaudeApp.h"
#include "support/FakeCodexApp.h"
#include "Kelvo/Monitor/DesktopCommandMonitor.h"
#include "Platform/ManualExecutor.h"
#include "Platform/Sim/SimDesktop.h"
#include "support/TemporaryFolder.h"

namespace kelvo::test {

inline constexpr std::uint16_t returnKey = 36;
inline constexpr std::uint16_t keypadEnterKey = 76;
inline constexpr std::string_view claudeSession = "local_0A1B2C3D-4E5F-4A6B-8C7D-9E0F1A2B3C4D";

struct ReceivedCommand {
  Agent agent;
  std::string instruction;
  std::optional<CapturedConversationIdentity> identity;
  bool sourceCommandRemoved;
};

// The desktop, the monitor and what it handed on; the executor is made first and goes last.
struct MonitorDesk {
  MonitorDesk() {
    desktop.permissions().setAccessibilityTrusted(true);
    desktop.permissions().setInputMonitoringGranted(false);
    useABC();
  }
  ~MonitorDesk() {
    monitor.reset();
    executor.runUntilIdle();
  }
  MonitorDesk(const MonitorDesk&) = delete;
  MonitorDesk& operator=(const MonitorDesk&) = delete;

  static platform::InputSource abcSource() {
    return {std::string("com.apple.keylayout.ABC"), std::string("TISTypeKeyboardLayout"), std::nullopt, true};
  }
  void useABC() { desktop.inputSources().setCurrent(abcSource(), abcSource()); }

  EnvironmentVariables environment() const {
    return {{"HOME", home.path()},
            {"CODEX_HOME", home / "codex-home"},
            {"CLAUDE_CONFIG_DIR", home / "claude-home"},
            {"XDG_CONFIG_HOME", home / "config"}};
  }

  DesktopCommandMonitor& makeMonitor() {
    monitor = std::make_unique<DesktopCommandMonitor>(environment());
    monitor->onCommand = [this](Agent agent, const KelvoCommand& command,
                                const std::optional<CapturedConversationIdentity>& identity, bool removed) {
      commands.push_back({agent, command.instruction, identity, removed});
    };
    monitor->onCaptureFailure = [this](const std::string& message) { openedFailures.push_back(message); };
    // The keybindings file is read on a real thread; a loaded machine (sanitizers, parallel tests)
    // must not turn a few milliseconds of scheduling delay into a different road.
    monitor->codexKeybindingSettings().setReadTimeLimits(30, 30);
    return *monitor;
  }

  // Starts automatic monitoring and lets the preparation of the running apps finish.
  void startMonitoring() {
    if (!monitor) makeMonitor();
    monitor->startAutomaticMonitoring();
    executor.advance(std::chrono::milliseconds(4500));
  }

  // A Codex transcript for `threadID` under the Codex home, and the keybindings location confirmed
  // (no file there: no overrides).
  void prepareCodexCapture(const std::string& threadID) {
    home.write("codex-home/sessions/2026/01/01/rollout-" + threadID + ".jsonl",
               R"({"timestamp":"2026-01-01T00:00:00Z","type":"session_meta","payload":{"id":")" + threadID +
                   R"(","cwd":"/work"}})"
                   "\n"
                   R"({"type":"response_item","payload":{"type":"message","role":"user"}})"
                   "\n");
    monitor->codexKeybindingSettings().useDefaultLocation();
    monitor->refreshCodexKeybindingDisplay();
  }

  // The user presses a key (down and up) while `executor` runs what follows.
  void press(std::uint16_t key = returnKey, std::uint64_t flags = 0) { desktop.typeKey(key, flags); }

  void settle(std::chrono::milliseconds d = std::chrono::milliseconds(3000)) { executor.advance(d); }

  ManualExecutor executor;
  platform::sim::SimDesktop desktop;
  TemporaryFolder home;
  std::unique_ptr<DesktopCommandMonitor> monitor;
  std::vector<ReceivedCommand> commands;
  std::vector<std::string> openedFailures;
};

class MonitorFixture : public ::testing::Test, public MonitorDesk {};

}  // namespace kelvo::test
