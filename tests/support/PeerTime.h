#pragma once
// How long tests wait for real peers: the Codex tool, node, python and other child processes.
//
// On a machine that other work shares, a peer runs many times slower than on an idle one, and a
// test must then wait longer instead of failing. Every wait for a peer (a test's own deadline, and
// the product deadlines a test that needs the peer to succeed hands to Kelvo) is its usual length
// times one factor: KELVO_PEER_TIME_SCALE, else 4. Kelvo's behaviour when a peer is slow or fails
// is tested separately, against stand-ins that fail on purpose, with the product's own deadlines.
//
// Header-only: the test helper programs that run Kelvo in a process of their own use it too.

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <functional>
#include <string>
#include <thread>

#include "Kelvo/Delivery/CodexRelaySender.h"
#include "Kelvo/Workspace/KelvoModel.h"
#include "Kelvo/Workspace/RelayNewConversation.h"
#include "Platform/ChildProcess.h"

namespace kelvo::test {

inline double peerTimeScale() {
  if (const char* text = std::getenv("KELVO_PEER_TIME_SCALE")) {
    char* end = nullptr;
    const double scale = std::strtod(text, &end);
    if (end != text && *end == '\0' && scale >= 1.0 && scale <= 100.0) return scale;
  }
  return 4.0;
}

// A wait for a peer: `usual` is enough on an idle machine.
template <class Rep, class Period>
std::chrono::milliseconds peerDeadline(std::chrono::duration<Rep, Period> usual) {
  const auto ms = std::chrono::duration_cast<std::chrono::duration<double, std::milli>>(usual);
  return std::chrono::milliseconds(static_cast<long long>(ms.count() * peerTimeScale()));
}

// The product's Codex deadlines, stretched for a test whose peer is expected to succeed.
inline CodexSessionTiming patientCodexSession(CodexSessionTiming timing = {}) {
  timing.connectionTimeout *= peerTimeScale();
  timing.historyTimeout *= peerTimeScale();
  return timing;
}
inline CodexDeliveryTiming patientCodexDelivery(CodexDeliveryTiming timing = {}) {
  timing.acceptanceTimeout *= peerTimeScale();
  timing.session = patientCodexSession(timing.session);
  return timing;
}
inline CodexCreationTiming patientCodexCreation(CodexCreationTiming timing = {}) {
  timing.confirmationPolls = static_cast<int>(timing.confirmationPolls * peerTimeScale());
  timing.completionChecks = static_cast<int>(timing.completionChecks * peerTimeScale());
  return timing;
}
inline CodexTimeLimits patientCodexLimits() { return {patientCodexDelivery(), patientCodexCreation()}; }

// Polls `done` every `step` of real time until it holds or `limit` (already scaled by the caller,
// usually through peerDeadline) has passed; `between` runs after each sleep (for example to let
// virtual time follow real time). Answers whether `done` held.
inline bool waitForPeer(const std::function<bool()>& done, std::chrono::milliseconds limit,
                        std::chrono::milliseconds step = std::chrono::milliseconds(20),
                        const std::function<void()>& between = {}) {
  const auto giveUp = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() >= giveUp) return false;
    std::this_thread::sleep_for(step);
    if (between) between();
  }
  return true;
}

// How a peer's run ended, for a failure's message: on a loaded machine the first question is
// whether it ran out of time (`limit`, the deadline it was given) or failed by itself.
inline std::string peerOutcome(const platform::ChildResult& result, std::chrono::milliseconds limit) {
  if (result.timedOut) {
    return "stopped at its time limit of " + std::to_string(limit.count() / 1000) + " s (time scale " +
           std::to_string(peerTimeScale()).substr(0, 4) + ")";
  }
  if (result.signal != 0) return "ended by signal " + std::to_string(result.signal);
  return "exited with status " + std::to_string(result.exitStatus);
}

// Runs a step that a starved peer may fail for its own reasons (the tool exits non-zero or never
// starts) up to `attempts` times; `attempt` answers whether it succeeded, and may say why not.
inline bool retryPeerStep(int attempts, const std::function<bool(std::string& why)>& attempt, std::string& why) {
  for (int i = 0; i < attempts; ++i) {
    why.clear();
    if (attempt(why)) return true;
  }
  return false;
}

}  // namespace kelvo::test
