#pragma once
// The schedule explorer: runs a scenario on the ManualExecutor many times, each time in another
// order of the work that is ready, and checks the scenario's invariants after every step.
//
// A flow that awaits background work meets, in the application, whatever else the main loop does
// meanwhile: a timer's tick, the user's next click, another flow's result. A plain test sees one
// of those orders. Here a seeded chooser decides, at every step, what goes next among
//   - the oldest posted main-loop work (any posted work with `anyReadyOrder`),
//   - the earliest timer that is due,
//   - any held background job (the job runs then: a file it reads is read at that moment, and its
//     result comes back as posted work),
//   - the scenario's next user action, or any of its `anytime` actions, once enabled,
//   - moving virtual time to the next timer's deadline.
// The same seed makes the same choices, so a failing run replays exactly.
//
// Writing a scenario. A scenario is a function that builds a fresh world into a ScheduleWorld;
// it is called once per seed, so nothing may be shared between runs:
//
//   ScheduleScenario sendWithTick = [](ScheduleWorld& w) {
//     auto world = w.own(std::make_unique<MyWorld>());   // the executor lives in the world
//     w.executor = &world->executor;
//     ... set up, settled (runUntilIdle) before the exploration starts ...
//     w.action("press Send", [world] { world->model.sendRelay(); },
//              [world] { return world->model.workspaceSnapshot().canSend; });
//     w.action("receipt tick", [world] { world->model.checkRelayReceipts(); });
//     w.invariant("sent what was shown", [world]() -> std::string {
//       return world->sentPayload == world->shown ? "" : "sent " + world->sentPayload;
//     });
//     w.atEnd("sent once", [world]() -> std::string { ... });
//   };
//
// Actions are taken in the order given, each at a step the chooser picks once its `enabled` test
// holds; `anytime` actions are taken once each, at any step, apart from that order (a quit
// request, a file that changes outside). One that is not enabled when nothing else can happen
// is skipped (the trace says so). An
// invariant answers an empty text when it holds, else what is wrong; it is checked after every
// step, and the final checks once the run has settled (nothing ready, nothing held, no action
// left, and no timer due within `settleTime`, or later while `busyWhile` holds). An exception escaping a step fails the
// run too.
//
// Running it:
//
//   const ExplorerReport report = exploreSchedules("send with a tick", sendWithTick);
//   EXPECT_FALSE(report.failure) << *report.failure;
//
// runs `ExplorerOptions::seeds` seeds (KELVO_EXPLORER_SEEDS overrides the number, for long runs)
// and prints one line with the seeds run and the distinct interleavings seen. With a time budget
// (KELVO_EXPLORER_MINUTES=<minutes>, for each scenario) it runs seeds one after another until the
// time is up instead, however many that makes; KELVO_EXPLORER_SEEDS then caps their number. A
// failure names its seed, the step and the whole trace of choices; KELVO_EXPLORER_SEED=<seed>
// then runs that seed alone and prints its trace as it goes (also when it passes).
//
// A cap on the wall time of the usual run (KELVO_EXPLORER_CAP_SECONDS=<seconds>, for each scenario;
// the test script sets it, so the suite's time stays bounded on a slow or busy machine): the first
// `ExplorerOptions::floorSeeds` seeds always run, whatever the time, so every run checks at least
// those same seeds; past them a scenario takes no new seed once the cap is spent. The summary line
// says how many seeds the cap left out.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "Platform/ManualExecutor.h"

namespace kelvo::test {

// What one run of a scenario gives the explorer.
class ScheduleWorld {
 public:
  using Check = std::function<std::string()>;  // empty: holds; else what is wrong

  // The executor the world runs on; required.
  ManualExecutor* executor = nullptr;

  // Keeps `object` alive for the run (destroyed after the final checks, in reverse order of
  // owning); answers a plain pointer for the scenario's lambdas.
  template <class T>
  T* own(std::unique_ptr<T> object) {
    T* raw = object.get();
    owned_.push_back(std::shared_ptr<void>(std::move(object)));
    return raw;
  }

  // The user's next action; `enabled` (none: always) tells when it can be taken.
  void action(std::string name, std::function<void()> run, std::function<bool()> enabled = {});
  // An action taken once, at any step, independent of the order of the others.
  void anytime(std::string name, std::function<void()> run, std::function<bool()> enabled = {});
  // Checked after every step.
  void invariant(std::string name, Check check);
  // Checked once, after the run has settled.
  void atEnd(std::string name, Check check);
  // While this answers true (a flow still runs), time keeps moving to the next timer after the
  // last action beyond `settleTime` (up to `timeLimit`), so the run ends with the flow's end.
  void busyWhile(std::function<bool()> busy) { busy_ = std::move(busy); }
  // Added to a failure's description (the world's state in a few lines).
  void describeWith(std::function<std::string()> describe) { describe_ = std::move(describe); }
  // Counts the rounds of checks: it changes only when a step has run, so what the checks and the
  // actions' conditions compute from the world may be kept until it changes.
  std::uint64_t checkRound() const { return checkRound_; }
  // The seed of this run: a scenario that draws its own random choices (a sequence of the user's
  // actions) draws them from it, so the seed replays them too.
  std::uint64_t seed() const { return seed_; }

  ~ScheduleWorld();

 private:
  friend class ScheduleExplorer;
  struct Action {
    std::string name;
    std::function<void()> run;
    std::function<bool()> enabled;
  };
  struct Named {
    std::string name;
    Check check;
  };
  std::vector<Action> actions_;
  std::vector<Action> anytime_;
  std::vector<Named> invariants_;
  std::vector<Named> finalChecks_;
  std::function<std::string()> describe_;
  std::function<bool()> busy_;
  std::vector<std::shared_ptr<void>> owned_;
  std::uint64_t checkRound_ = 0;
  std::uint64_t seed_ = 0;
};

using ScheduleScenario = std::function<void(ScheduleWorld&)>;

struct ExplorerOptions {
  std::uint64_t firstSeed = 1;
  // Seeds per scenario; the KELVO_EXPLORER_SEEDS variable overrides it.
  std::uint64_t seeds = 200;
  // Runs seeds until this much wall-clock time has passed instead of `seeds` of them (the
  // KELVO_EXPLORER_MINUTES variable sets it); a seed that has begun runs to its end.
  std::optional<std::chrono::minutes> timeBudget;
  // The seeds that run however long they take when the wall time of the run is capped
  // (KELVO_EXPLORER_CAP_SECONDS); none given: a fifth of `seeds`, at least one.
  std::optional<std::uint64_t> floorSeeds;
  // The wall clock the budget is measured on (none: the steady clock).
  std::function<std::chrono::steady_clock::time_point()> clock;
  // A run that has not settled after this many steps fails (a flow that never ends).
  std::size_t maxSteps = 5000;
  // Once every action is taken, time still moves to timers due within this much virtual time
  // (from the last action), so late results and ticks after the actions are explored too.
  Duration settleTime = std::chrono::seconds(10);
  // Time moves only to timers due within this much virtual time from the start.
  Duration timeLimit = std::chrono::minutes(10);
  // Any posted work may run next, not only the oldest. The main loop runs posted work in order,
  // so this explores orders the application cannot take; for code that must not rely on it.
  bool anyReadyOrder = false;
};

struct ExplorerReport {
  std::string scenario;
  std::uint64_t seedsRun = 0;
  std::uint64_t seedsCapped = 0;            // seeds the wall-time cap left out
  std::uint64_t distinctInterleavings = 0;  // distinct sequences of choices among the seeds run
  std::size_t longestRun = 0;               // steps
  std::optional<std::uint64_t> failingSeed;
  std::optional<std::string> failure;  // the first failure: seed, step, check, trace
  std::string summary() const;
};

class ScheduleExplorer {
 public:
  explicit ScheduleExplorer(ExplorerOptions options = {}) : options_(options) {}
  // Runs the scenario under each seed (or only under KELVO_EXPLORER_SEED when set); stops at the
  // first failure. Running no seed at all (KELVO_EXPLORER_SEEDS=0) is a failure too.
  ExplorerReport explore(const std::string& name, const ScheduleScenario& scenario) const;
  // One run under `seed`; `trace` receives one line per step. Answers the failure, if any.
  std::optional<std::string> runSeed(const ScheduleScenario& scenario, std::uint64_t seed,
                                     std::vector<std::string>* trace = nullptr, std::uint64_t* signature = nullptr,
                                     std::size_t* steps = nullptr, bool echo = false) const;

 private:
  ExplorerOptions options_;
};

// A scenario's name as a parameterised test's name: its letters and digits.
std::string scenarioTestName(std::string_view name);

// The usual call: explore, print the summary line, answer the report.
ExplorerReport exploreSchedules(const std::string& name, const ScheduleScenario& scenario,
                                ExplorerOptions options = {});

}  // namespace kelvo::test
