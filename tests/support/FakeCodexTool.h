#pragma once
// The Codex tool as the delivery tests' stand-in plays it (tests/Delivery/fake_app_server.cpp): a
// "codex" in a folder of its own that answers "app-server proxy" and "queue" by scripts kept in
// files, so a test changes what Codex does next by writing them, and logs what it did.
//
// The app-server is started with this process's environment, the queue command with the model's:
// the tool sets the first (and puts it back when it goes) and adds itself to the second.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "KelvoCore/Transcripts/ConversationCatalog.h"
#include "support/TemporaryFolder.h"

namespace kelvo::test {

class FakeCodexTool {
 public:
  // Scripts of the app-server for a thread that is idle (it then stays connected until Kelvo lets
  // go, as a real app-server does while the turn runs) and for one that is still busy with a turn.
  static const std::string idleThread;
  static const std::string busyThread;
  // A script of the app-server that reads the thread's history as the tool lists it: its newest
  // turn took `message` and ended with `status` ("failed" carries `error` as its message).
  static std::string historyWithTurn(const std::string& message, const std::string& status,
                                     const std::string& error = "");

  // Made in `folder` ("codex-bin/codex", the scripts and the log beside it); the app-server starts
  // with `server`, the queue command with `queue`.
  FakeCodexTool(const TemporaryFolder& folder, const std::string& server, const std::string& queue);
  ~FakeCodexTool();
  FakeCodexTool(const FakeCodexTool&) = delete;
  FakeCodexTool& operator=(const FakeCodexTool&) = delete;

  // The model's environment: PATH the tool's folder, and the queue command's script and log.
  void addTo(EnvironmentVariables& environment) const;
  // What the next app-server or queue command does.
  void scriptServer(const std::string& steps) const;
  void scriptQueue(const std::string& steps) const;

  // A queue command that accepts the message only once releaseQueue() lets it.
  std::string heldQueue() const;
  // Lets a held queue command go on and returns once it has ended (at most ten seconds later).
  void releaseQueue() const;

  struct Queued {
    std::string threadID;
    std::string message;
  };
  // What the queue command was given, in order; only lines the stand-in has finished writing.
  std::vector<Queued> queued() const;
  // Whether Kelvo has started a queue command, also one that has not written its log yet.
  bool queueStarted() const;

 private:
  std::string log() const;
  std::string folder_;
  // What queued() read last, and how many programs this process had started when queueStarted()
  // last looked for a running queue command and found none: the checks after every step of the
  // schedule explorer ask again and again, and neither answer changes until the log grows or a
  // program starts.
  mutable std::string lastLog_;
  mutable std::vector<Queued> lastQueued_;
  mutable std::optional<std::uint64_t> noneRunningAtLaunch_;
  std::optional<std::string> oldLog_, oldServerScript_;
};

}  // namespace kelvo::test
