#pragma once
// A simulated desktop with the fake Claude app and one Claude sender, in virtual time.

#include <gtest/gtest.h>

#include <chrono>

#include "Kelvo/Delivery/ClaudeDesktopRelaySender.h"
#include "Platform/ManualExecutor.h"
#include "Platform/Sim/SimDesktop.h"
#include "Platform/Task.h"
#include "support/FakeClaudeApp.h"
#include "support/TemporaryFolder.h"

namespace kelvo::test {

struct ClaudeDesk {
  ManualExecutor clock;
  platform::sim::SimDesktop desktop;
  TemporaryFolder folder;
  FakeClaudeApp claude{desktop};
  ClaudeDesktopRelaySender sender;

  ClaudeDesk() {
    claude.setHome(folder.path());
    claude.activate();
    sender.setEnvironment(claude.environment());
  }

  // Runs a task to its end in virtual time (at most `limit`).
  template <class T>
  TaskHandle<T> run(Task<T> task, Duration limit = std::chrono::minutes(5)) {
    TaskHandle<T> handle = spawn(std::move(task));
    clock.runUntil([&] { return handle.isDone(); }, limit);
    return handle;
  }

  // The RelaySendError a finished task ended with; fails the test when it ended otherwise.
  template <class T>
  static RelaySendError failure(const TaskHandle<T>& handle) {
    try {
      handle.result();
    } catch (const RelaySendError& error) {
      return error;
    } catch (const std::exception& error) {
      ADD_FAILURE() << "not a RelaySendError: " << error.what();
      return RelaySendError(error.what(), false);
    }
    ADD_FAILURE() << "the task succeeded";
    return RelaySendError("", false);
  }
};

}  // namespace kelvo::test
