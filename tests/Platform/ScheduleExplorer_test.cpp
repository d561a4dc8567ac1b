// The schedule explorer on a small world of its own: it finds the lost update of two flows that
// read in the background and write on return, replays the failing seed exactly, and passes the
// flow that checks after its read. Also the single steps of the manual executor it drives.

#include <gtest/gtest.h>

#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "Platform/ManualExecutor.h"
#include "Platform/Task.h"
#include "support/ScheduleExplorer.h"

using namespace std::chrono_literals;

namespace kelvo {
namespace { namespace KELVO_UNITY_ID {

using test::ScheduleWorld;

// A counter on "disk", raised by flows that read it in the background and write on return.
struct Counter {
  ManualExecutor executor;  // first in, last out
  int disk = 0;
  int raises = 0;
  int ticks = 0;
  Timer tick;
  std::vector<TaskHandle<void>> flows;

  static int read(const int* disk) { return *disk; }

  Task<void> raise(bool checkAfterRead) {
    for (;;) {
      const int seen = disk;
      const int read = co_await background(Counter::read, &disk);
      // The careful flow goes on only if nothing changed while it was away.
      if (checkAfterRead && disk != seen) continue;
      disk = read + 1;
      ++raises;
      co_return;
    }
  }
};

test::ScheduleScenario counterScenario(bool checkAfterRead) {
  return [checkAfterRead](ScheduleWorld& w) {
    Counter* c = w.own(std::make_unique<Counter>());
    w.executor = &c->executor;
    c->tick = repeatEvery(2s, [c] { ++c->ticks; });
    w.action("raise", [c, checkAfterRead] { c->flows.push_back(spawn(c->raise(checkAfterRead))); });
    w.action("raise again", [c, checkAfterRead] { c->flows.push_back(spawn(c->raise(checkAfterRead))); });
    w.anytime(
        "stop ticking", [c] { c->tick.cancel(); }, [c] { return c->ticks >= 1; });
    w.invariant("the disk never runs ahead", [c]() -> std::string {
      return c->disk <= c->raises ? "" : "disk " + std::to_string(c->disk) + " after " + std::to_string(c->raises);
    });
    w.atEnd("every raise is on disk", [c]() -> std::string {
      return c->disk == 2 ? "" : "disk holds " + std::to_string(c->disk) + " after two raises";
    });
    w.describeWith([c] { return "disk " + std::to_string(c->disk) + ", ticks " + std::to_string(c->ticks); });
  };
}

TEST(ScheduleExplorer, FindsTheLostUpdateAndReplaysItsSeedExactly) {
  ::unsetenv("KELVO_EXPLORER_SEED");
  ::unsetenv("KELVO_EXPLORER_SEEDS");
  test::ExplorerOptions options;
  options.seeds = 500;
  const auto report = test::ScheduleExplorer(options).explore("careless raise", counterScenario(false));
  ASSERT_TRUE(report.failingSeed) << report.summary();
  ASSERT_TRUE(report.failure);
  EXPECT_NE(report.failure->find("every raise is on disk: disk holds 1 after two raises"), std::string::npos)
      << *report.failure;
  EXPECT_NE(report.failure->find("replay with KELVO_EXPLORER_SEED=" + std::to_string(*report.failingSeed)),
            std::string::npos);

  // The seed replays the same steps and the same failure.
  const test::ScheduleExplorer explorer(options);
  std::vector<std::string> first, second;
  const auto once = explorer.runSeed(counterScenario(false), *report.failingSeed, &first);
  const auto again = explorer.runSeed(counterScenario(false), *report.failingSeed, &second);
  ASSERT_TRUE(once && again);
  EXPECT_EQ(*once, *again);
  EXPECT_EQ(first, second);
  EXPECT_FALSE(first.empty());
}

TEST(ScheduleExplorer, PassesTheFlowThatChecksAfterItsRead) {
  ::unsetenv("KELVO_EXPLORER_SEED");
  const auto report = test::exploreSchedules("careful raise", counterScenario(true));
  EXPECT_FALSE(report.failure) << *report.failure;
  EXPECT_GT(report.distinctInterleavings, 50u);
}

TEST(ScheduleExplorer, AStepThatThrowsOrNeverSettlesFails) {
  ::unsetenv("KELVO_EXPLORER_SEED");
  test::ExplorerOptions options;
  options.seeds = 3;
  options.maxSteps = 50;
  const auto throws = test::ScheduleExplorer(options).explore("throws", [](ScheduleWorld& w) {
    auto* e = w.own(std::make_unique<ManualExecutor>());
    w.executor = e;
    w.action("fail", [] { throw std::runtime_error("broken"); });
  });
  ASSERT_TRUE(throws.failure);
  EXPECT_NE(throws.failure->find("\"action: fail\" threw: broken"), std::string::npos) << *throws.failure;

  const auto endless = test::ScheduleExplorer(options).explore("endless", [](ScheduleWorld& w) {
    auto* e = w.own(std::make_unique<ManualExecutor>());
    w.executor = e;
    std::function<void()>* again = w.own(std::make_unique<std::function<void()>>());
    *again = [again] { post(*again); };
    w.action("start", [again] { post(*again); });
  });
  ASSERT_TRUE(endless.failure);
  EXPECT_NE(endless.failure->find("did not settle within 50 steps"), std::string::npos) << *endless.failure;

  // A run that explores no seed (KELVO_EXPLORER_SEEDS=0) checked nothing: it fails too.
  ::setenv("KELVO_EXPLORER_SEEDS", "0", 1);
  const auto none = test::ScheduleExplorer(options).explore("none", counterScenario(true));
  ::unsetenv("KELVO_EXPLORER_SEEDS");
  EXPECT_EQ(none.seedsRun, 0u);
  ASSERT_TRUE(none.failure);
  EXPECT_NE(none.failure->find("no seed was explored"), std::string::npos) << *none.failure;
}

// Bounded by time, the explorer runs seeds until the time is up, however many that makes; a seed
// count given as well caps them. Each run here takes seven seconds of a clock of the test's own.
TEST(ScheduleExplorer, ATimeBudgetRunsSeedsUntilTheTimeIsUp) {
  ::unsetenv("KELVO_EXPLORER_SEED");
  ::unsetenv("KELVO_EXPLORER_SEEDS");
  ::unsetenv("KELVO_EXPLORER_MINUTES");
  auto now = std::make_shared<std::chrono::steady_clock::time_point>();
  const test::ScheduleScenario sevenSeconds = [now](ScheduleWorld& w) {
    w.executor = w.own(std::make_unique<ManualExecutor>());
    w.action("work for seven seconds", [now] { *now += 7s; });
  };
  test::ExplorerOptions options;
  options.seeds = 3;
  options.clock = [now] { return *now; };

  options.timeBudget = std::chrono::minutes(1);
  EXPECT_EQ(test::ScheduleExplorer(options).explore("budget", sevenSeconds).seedsRun, 9u);

  options.timeBudget.reset();
  EXPECT_EQ(test::ScheduleExplorer(options).explore("seeds", sevenSeconds).seedsRun, 3u);
  ::setenv("KELVO_EXPLORER_MINUTES", "1", 1);
  EXPECT_EQ(test::ScheduleExplorer(options).explore("minutes", sevenSeconds).seedsRun, 9u);
  ::setenv("KELVO_EXPLORER_SEEDS", "4", 1);
  EXPECT_EQ(test::ScheduleExplorer(options).explore("minutes and seeds", sevenSeconds).seedsRun, 4u);
  ::unsetenv("KELVO_EXPLORER_SEEDS");
  ::unsetenv("KELVO_EXPLORER_MINUTES");
}

// The cap on the usual run's wall time: the floor of seeds runs whatever the time, then no new
// seed begins once the cap is spent; a run asked for by number or by time is not capped.
TEST(ScheduleExplorer, ACapOnWallTimeKeepsTheFloorOfSeeds) {
  ::unsetenv("KELVO_EXPLORER_SEED");
  ::unsetenv("KELVO_EXPLORER_SEEDS");
  ::unsetenv("KELVO_EXPLORER_MINUTES");
  auto now = std::make_shared<std::chrono::steady_clock::time_point>();
  const test::ScheduleScenario sevenSeconds = [now](ScheduleWorld& w) {
    w.executor = w.own(std::make_unique<ManualExecutor>());
    w.action("work for seven seconds", [now] { *now += 7s; });
  };
  test::ExplorerOptions options;
  options.seeds = 20;
  options.clock = [now] { return *now; };
  ::setenv("KELVO_EXPLORER_CAP_SECONDS", "30", 1);

  // A fifth of the seeds is the floor; 30 s take five seeds of seven.
  test::ExplorerReport report = test::ScheduleExplorer(options).explore("capped", sevenSeconds);
  EXPECT_EQ(report.seedsRun, 5u);
  EXPECT_EQ(report.seedsCapped, 15u);
  EXPECT_FALSE(report.failure);
  options.floorSeeds = 8;
  report = test::ScheduleExplorer(options).explore("floor", sevenSeconds);
  EXPECT_EQ(report.seedsRun, 8u);
  EXPECT_NE(report.summary().find("12 more left out by the time cap"), std::string::npos) << report.summary();
  ::setenv("KELVO_EXPLORER_SEEDS", "12", 1);
  EXPECT_EQ(test::ScheduleExplorer(options).explore("asked for", sevenSeconds).seedsRun, 12u);
  ::unsetenv("KELVO_EXPLORER_SEEDS");
  ::unsetenv("KELVO_EXPLORER_CAP_SECONDS");
  EXPECT_EQ(test::ScheduleExplorer(options).explore("no cap", sevenSeconds).seedsRun, 20u);
}

TEST(ManualExecutorSteps, RunOnePieceOfWorkAtATime) {
  ManualExecutor executor;
  std::vector<std::string> trace;
  executor.holdBackground(true);
  post([&] { trace.push_back("a"); });
  post([&] { trace.push_back("b"); });
  executor.runInBackground([&] { trace.push_back("job"); });
  Timer timer = repeatEvery(2s, [&] { trace.push_back("tick"); });
  auto cancelled = postAfter(1s, [&] { trace.push_back("cancelled"); });
  cancelled.cancel();

  EXPECT_EQ(executor.readyCount(), 2u);
  executor.runReady(1);
  EXPECT_EQ(trace, std::vector<std::string>{"b"});
  EXPECT_EQ(executor.dueTimers(), 0u);
  EXPECT_EQ(executor.nextTimerIn(), Duration(2s));
  const Uptime before = executor.uptime();
  ASSERT_TRUE(executor.moveToNextTimer());
  EXPECT_EQ(executor.uptime() - before, 2s);
  EXPECT_EQ(trace.size(), 1u) << "moving time runs nothing";
  EXPECT_EQ(executor.dueTimers(), 1u);
  executor.runDueTimer();
  EXPECT_EQ(executor.nextTimerIn(), Duration(2s)) << "the repeating timer is due again later";
  executor.runReady(0);
  executor.runBackground(0);
  EXPECT_EQ(trace, (std::vector<std::string>{"b", "tick", "a", "job"}));
  timer.cancel();
  EXPECT_EQ(executor.nextTimerIn(), std::nullopt);
  EXPECT_FALSE(executor.moveToNextTimer());
  EXPECT_THROW(executor.runDueTimer(), std::out_of_range);
  EXPECT_THROW(executor.runReady(0), std::out_of_range);
}

}}  // namespace
}  // namespace kelvo
