// The workspace model of the application in a process of its own, started from the records on
// disk (its environment names the homes): it reopens the last open pair from the side its first
// argument names ("codex" or "claude") and presses Send, under virtual time that follows real
// time. It writes one line per step to its output: "saved" once the transfer is on disk, then
// "sent" or "failed: <text>". With a second argument "die-after-save" it kills itself right after
// the save, before the delivery has started; otherwise it waits, after the send, until it is
// killed.

#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <optional>
#include <cstdio>
#include <string>
#include <thread>

#include "Kelvo/Workspace/KelvoModel.h"
#include "Platform/ManualExecutor.h"
#include "Platform/Sim/SimDesktop.h"
#include "support/PeerTime.h"

using namespace std::chrono_literals;

namespace {

void say(const std::string& line) {
  std::fputs((line + "\n").c_str(), stdout);
  std::fflush(stdout);
}

}  // namespace

int main(int argc, char** argv) {
  ::signal(SIGPIPE, SIG_IGN);
  const std::optional<kelvo::Agent> from = argc > 1 ? kelvo::agentFromRawValue(argv[1]) : std::nullopt;
  const bool dieAfterSave = argc > 2 && std::string(argv[2]) == "die-after-save";
  if (!from) {
    say("failed: name the side to send from");
    return 2;
  }
  kelvo::ManualExecutor executor;
  kelvo::platform::sim::SimDesktop desktop;  // no other application is reached on this road
  kelvo::KelvoModel model(std::nullopt, kelvo::processEnvironment(), kelvo::test::patientCodexLimits());
  model.restoreRelay();
  executor.runUntilIdle();
  if (!model.activePair()) {
    say("failed: no open pair");
    return 2;
  }
  model.chooseWorkspaceRoute(model.activePair()->id + ":" + std::string(kelvo::rawValue(*from)));
  executor.runUntilIdle();
  bool saved = false;
  // The change notification runs on the main loop before any background job: right after the
  // save, the delivery has not reached the Codex tool yet.
  auto subscription = model.subscribe([&] {
    if (saved || model.relayState().transfers().empty()) return;
    saved = true;
    say("saved");
    if (dieAfterSave) ::raise(SIGKILL);
  });
  model.sendRelay();
  while (model.isSending()) {
    executor.advance(20ms);
    std::this_thread::sleep_for(20ms);
  }
  executor.runUntilIdle();
  say(model.error() ? "failed: " + *model.error() : "sent");
  for (;;) ::pause();
}
