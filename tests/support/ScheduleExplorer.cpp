/*
 * Runs a scenario once per seed, draws each step at random from what can happen at that moment,
 * and stops at the first failure. explore works out from the options and the environment which
 * seeds run and for how long, and hands them one by one to runSeed, which builds a fresh world,
 * drives its executor and checks the invariants between steps. The labels of the steps form the
 * trace and, hashed, the signature by which explore tells interleavings apart. A seed replays only
 * if the same choices are gathered in the same order, so changing that order changes what the
 * seeds mean.
 */
#include "support/ScheduleExplorer.h"

#include <cstdio>
#include <cstdlib>
#include <algorithm>
#include <cctype>
#include <exception>
#include <limits>
#include <random>
#include <set>
#include <sstream>

namespace kelvo::test {

void ScheduleWorld::action(std::string name, std::function<void()> run, std::function<bool()> enabled) {
  actions_.push_back({std::move(name), std::move(run), std::move(enabled)});
}

void ScheduleWorld::anytime(std::string name, std::function<void()> run, std::function<bool()> enabled) {
  anytime_.push_back({std::move(name), std::move(run), std::move(enabled)});
}

void ScheduleWorld::invariant(std::string name, Check check) {
  invariants_.push_back({std::move(name), std::move(check)});
}

void ScheduleWorld::atEnd(std::string name, Check check) {
  finalChecks_.push_back({std::move(name), std::move(check)});
}

ScheduleWorld::~ScheduleWorld() {
  // The checks may hold pointers into the owned objects: drop them first, then the objects,
  // newest first (the executor, owned first, goes last).
  actions_.clear();
  anytime_.clear();
  invariants_.clear();
  finalChecks_.clear();
  describe_ = nullptr;
  busy_ = nullptr;
  while (!owned_.empty()) owned_.pop_back();
}

namespace {

// Text after the digits makes the whole value count as unset: "200" gives 200, while "200x" and ""
// give none and the caller's default applies.
std::optional<std::uint64_t> environmentNumber(const char* name) {
  const char* text = std::getenv(name);
  if (!text || !*text) return std::nullopt;
  char* end = nullptr;
  const unsigned long long value = std::strtoull(text, &end, 10);
  if (end == text || *end) return std::nullopt;
  return value;
}

// FNV-1a, over the choices' labels: two runs made the same choices exactly when their
// signatures agree (barring a collision, which only undercounts).
void mix(std::uint64_t& hash, const std::string& text) {
  for (unsigned char c : text) {
    hash ^= c;
    hash *= 1099511628211ull;
  }
  // Closes the label, so that the labels "ab", "c" do not feed the hash the same bytes as "a",
  // "bc".
  hash ^= 0xff;
  hash *= 1099511628211ull;
}

// Rounds to milliseconds, 1.5 s giving "1.500s", so moves of time that differ by less can share a
// label and thus a signature.
std::string formatSeconds(Duration d) {
  char buffer[32];
  std::snprintf(buffer, sizeof buffer, "%.3fs", seconds(d));
  return buffer;
}

// index is a position in the list its kind refers to and holds only until the chosen step runs, as
// that step may change the lists. For timer, time and skip it is 0 and not read.
struct Choice {
  enum class Kind { posted, timer, background, action, anytime, time, skip } kind;
  std::size_t index = 0;
};

}  // namespace

std::optional<std::string> ScheduleExplorer::runSeed(const ScheduleScenario& scenario, std::uint64_t seed,
                                                     std::vector<std::string>* trace, std::uint64_t* signature,
                                                     std::size_t* steps, bool echo) const {
  std::vector<std::string> localTrace;
  // The lines are collected even when the caller wants no trace, because a failure's text includes
  // them.
  std::vector<std::string>& lines = trace ? *trace : localTrace;
  std::uint64_t hash = 14695981039346656037ull;
  std::size_t step = 0;
  std::optional<std::string> failure;

  auto note = [&](const std::string& line) {
    lines.push_back(line);
    if (echo) std::fprintf(stderr, "[explorer] %s\n", line.c_str());
  };

  {
    ScheduleWorld world;
    world.seed_ = seed;
    // Builds the text at once, since describe_ reads a world that is gone when runSeed returns. A
    // second call would replace the first text, so the code after each call leads out of the run.
    auto fail = [&](const std::string& what) {
      std::ostringstream out;
      out << "seed " << seed << " failed at step " << step << ": " << what;
      if (world.describe_) out << "\n" << world.describe_();
      failure = out.str();
    };
    try {
      scenario(world);
    } catch (const std::exception& e) {
      fail(std::string("the scenario's set-up threw: ") + e.what());
    }
    if (!failure && !world.executor) fail("the scenario named no executor");

    auto checkAll = [&](const std::vector<ScheduleWorld::Named>& checks) {
      // Raised before the checks, so that what a scenario kept from the last round is computed
      // anew. The enabled tests for the next choice still belong to this round.
      ++world.checkRound_;
      for (const auto& check : checks) {
        std::string wrong;
        try {
          wrong = check.check();
        } catch (const std::exception& e) {
          wrong = std::string("threw: ") + e.what();
        }
        if (!wrong.empty()) {
          fail(check.name + ": " + wrong);
          return false;
        }
      }
      return true;
    };

    if (!failure) {
      ManualExecutor& executor = *world.executor;
      executor.holdBackground(true);
      std::mt19937_64 random(seed);
      const Uptime start = executor.uptime();
      // Starts at the beginning of the run, so a scenario without actions still explores the
      // timers due within settleTime.
      Uptime lastAction = start;
      std::size_t nextAction = 0;
      // Sized once, after the set-up. A step must not call anytime: the loop over anytime_ below
      // would then index past the end of this vector.
      std::vector<bool> taken(world.anytime_.size(), false);
      // Checked before any step, so a world that starts out broken is reported at step 0 and not
      // blamed on the first choice.
      if (!checkAll(world.invariants_)) {
        nextAction = world.actions_.size();
        taken.assign(taken.size(), true);
      }

      while (!failure) {
        std::vector<Choice> choices;
        const std::size_t ready = executor.readyCount();
        // With five posted items only index 0 is offered, or 0 to 4 with anyReadyOrder.
        for (std::size_t i = 0; i < ready && (i == 0 || options_.anyReadyOrder); ++i) {
          choices.push_back({Choice::Kind::posted, i});
        }
        // One choice however many timers are due, so timers are not reordered among themselves.
        if (executor.dueTimers() > 0) choices.push_back({Choice::Kind::timer, 0});
        for (std::size_t i = 0; i < executor.pendingBackground(); ++i) {
          choices.push_back({Choice::Kind::background, i});
        }
        // Becomes true for an action that is not enabled yet, too: while one is left, settleTime
        // does not limit time, and a skip may be offered.
        bool actionWaits = false;
        if (nextAction < world.actions_.size()) {
          const auto& action = world.actions_[nextAction];
          actionWaits = true;
          if (!action.enabled || action.enabled()) choices.push_back({Choice::Kind::action, nextAction});
        }
        std::optional<std::size_t> firstWaiting;
        for (std::size_t i = 0; i < world.anytime_.size(); ++i) {
          if (taken[i]) continue;
          // The first one not taken, enabled or not; it is the one a skip gives up.
          if (!firstWaiting) firstWaiting = i;
          actionWaits = true;
          const auto& action = world.anytime_[i];
          if (!action.enabled || action.enabled()) choices.push_back({Choice::Kind::anytime, i});
        }
        // A timer that is already due is offered above as a step of its own; only a deadline still
        // ahead makes a move of time.
        if (const auto in = executor.nextTimerIn(); in && *in > Duration::zero()) {
          const Uptime due = executor.uptime() + std::chrono::duration_cast<Uptime::duration>(*in);
          bool allowed = due - start <= options_.timeLimit;
          // With the last action at 3 s and a settleTime of 10 s, a timer due at 13 s is still
          // reached, one due at 14 s only while busy_ answers true. While an action waits,
          // timeLimit alone decides.
          if (!actionWaits) {
            allowed = allowed && (due - lastAction <= options_.settleTime || (world.busy_ && world.busy_()));
          }
          if (allowed) choices.push_back({Choice::Kind::time, 0});
        }

        // An action that waits for a state only time might bring (or never) may also be given
        // up once nothing but time can move.
        const bool onlyTime =
            std::all_of(choices.begin(), choices.end(), [](const Choice& c) { return c.kind == Choice::Kind::time; });
        // all_of is true for an empty list, so the skip is also offered when no choice at all is
        // left. Without it, an action that never becomes enabled would end the run before the
        // actions behind it had their turn.
        if (actionWaits && onlyTime) choices.push_back({Choice::Kind::skip, 0});
        if (choices.empty()) break;  // settled
        // Tested after the check for a settled run, so with maxSteps at 5000 a run that settles in
        // exactly 5000 steps passes and one that needs another step fails.
        if (step >= options_.maxSteps) {
          fail("the run did not settle within " + std::to_string(options_.maxSteps) + " steps");
          break;
        }

        // How a random number is mapped to a position is left to the standard library, so a seed
        // stands for the same run only with the same library.
        const Choice choice = choices[std::uniform_int_distribution<std::size_t>(0, choices.size() - 1)(random)];
        std::string label;
        ++step;
        // Each case notes its label before it runs the step, so the trace of a step that throws
        // ends with that step.
        try {
          switch (choice.kind) {
            case Choice::Kind::posted:
              label = "posted work " + std::to_string(choice.index) + " of " + std::to_string(ready);
              note("step " + std::to_string(step) + ": " + label);
              executor.runReady(choice.index);
              break;
            case Choice::Kind::timer:
              label = "due timer";
              note("step " + std::to_string(step) + ": " + label);
              executor.runDueTimer();
              break;
            case Choice::Kind::background:
              label = "background job " + std::to_string(choice.index) + " of " +
                      std::to_string(executor.pendingBackground());
              note("step " + std::to_string(step) + ": " + label);
              executor.runBackground(choice.index);
              break;
            case Choice::Kind::action:
              label = "action: " + world.actions_[choice.index].name;
              note("step " + std::to_string(step) + ": " + label);
              ++nextAction;
              world.actions_[choice.index].run();
              // Read after the action has run, so virtual time the action itself used up does not
              // count towards settleTime.
              lastAction = executor.uptime();
              break;
            case Choice::Kind::anytime:
              label = "action: " + world.anytime_[choice.index].name;
              note("step " + std::to_string(step) + ": " + label);
              taken[choice.index] = true;
              world.anytime_[choice.index].run();
              lastAction = executor.uptime();
              break;
            case Choice::Kind::skip: {
              // Nothing else can happen and the action cannot be taken: it is skipped.
              const bool inOrder = nextAction < world.actions_.size();
              // Ordered actions are given up first, which brings the next one into play; an
              // anytime action goes only when none of them is left. firstWaiting is set in that
              // case, since a skip needs a waiting action. A skip leaves lastAction as it was.
              label = "skip " + (inOrder ? world.actions_[nextAction].name : world.anytime_[*firstWaiting].name);
              note("step " + std::to_string(step) + ": " + label);
              if (inOrder) {
                ++nextAction;
              } else {
                taken[*firstWaiting] = true;
              }
              break;
            }
            case Choice::Kind::time: {
              // Read before the move, which changes how far away the next timer is.
              const Duration by = *executor.nextTimerIn();
              label = "time +" + formatSeconds(by);
              note("step " + std::to_string(step) + ": " + label);
              executor.moveToNextTimer();
              break;
            }
          }
        } catch (const std::exception& e) {
          fail("\"" + label + "\" threw: " + e.what());
          break;
        }
        mix(hash, label);
        // The answer is not needed here: a failed check sets failure, which ends the loop.
        checkAll(world.invariants_);
      }
      // Runs while the world is still whole, as its destructor drops the checks and the owned
      // objects.
      if (!failure) checkAll(world.finalChecks_);
    }
    // Added only now, so that the trace is complete whichever check or step failed.
    if (failure) {
      std::ostringstream out;
      out << *failure << "\ntrace:";
      for (const auto& line : lines) out << "\n  " << line;
      out << "\nreplay with KELVO_EXPLORER_SEED=" << seed;
      failure = out.str();
    }
  }
  if (signature) *signature = hash;
  if (steps) *steps = step;
  return failure;
}

ExplorerReport ScheduleExplorer::explore(const std::string& name, const ScheduleScenario& scenario) const {
  ExplorerReport report;
  report.scenario = name;
  std::set<std::uint64_t> signatures;

  std::uint64_t first = options_.firstSeed;
  // A long run split over several processes: each begins at a seed of its own.
  if (const auto from = environmentNumber("KELVO_EXPLORER_FIRST_SEED")) first = *from;
  // Kept apart from the default count, because a number asked for does more than replace it: it
  // also limits a run by time and turns the wall-time cap off.
  const std::optional<std::uint64_t> seedsWanted = environmentNumber("KELVO_EXPLORER_SEEDS");
  std::optional<std::chrono::minutes> budget = options_.timeBudget;
  if (const auto minutes = environmentNumber("KELVO_EXPLORER_MINUTES")) budget = std::chrono::minutes(*minutes);
  // Bounded by time, the seeds go on until it is up (or until as many as asked for have run).
  std::uint64_t count =
      seedsWanted.value_or(budget ? std::numeric_limits<std::uint64_t>::max() - first : options_.seeds);
  bool echo = false;
  // Read last, so it wins over the first seed, the count and the budget set above: the loop runs
  // this seed and ends.
  if (const auto only = environmentNumber("KELVO_EXPLORER_SEED")) {
    first = *only;
    count = 1;
    echo = true;
    budget.reset();
  }
  // The cap bounds the usual run only: a run by time or by a number of seeds asked for, and a
  // replay, go as asked.
  std::optional<std::chrono::seconds> cap;
  if (const auto seconds = environmentNumber("KELVO_EXPLORER_CAP_SECONDS"); seconds && !budget && !seedsWanted && !echo) {
    cap = std::chrono::seconds(*seconds);
  }
  // With 200 seeds and no floorSeeds this is 40; with 3 seeds the division gives 0 and the floor
  // is 1.
  const std::uint64_t floor = std::max<std::uint64_t>(1, options_.floorSeeds.value_or(options_.seeds / 5));
  const auto clock = options_.clock ? options_.clock : [] { return std::chrono::steady_clock::now(); };
  const auto startedAt = clock();

  // Compares the distance from first and not the seed with first + count, a sum that can wrap. For
  // a replay of the largest 64-bit seed the sum would be 0 and nothing would run; the distance is
  // 0, then 1, so the seed runs once.
  for (std::uint64_t seed = first; seed - first < count; ++seed) {
    // Applies before the first seed too, unlike the cap below: a budget of 0 minutes runs nothing,
    // which is reported as a failure at the end.
    if (budget && clock() - startedAt >= *budget) break;
    if (cap && seed - first >= floor && clock() - startedAt >= *cap) {
      // If 200 seeds were due and the cap is found spent after 60, 140 are reported as left out.
      report.seedsCapped = count - (seed - first);
      break;
    }
    std::uint64_t signature = 0;
    std::size_t steps = 0;
    auto failure = runSeed(scenario, seed, nullptr, &signature, &steps, echo);
    ++report.seedsRun;
    // Done before the failure is looked at, so the failing run counts among the seeds run and the
    // interleavings.
    signatures.insert(signature);
    report.longestRun = std::max(report.longestRun, steps);
    if (failure) {
      report.failingSeed = seed;
      report.failure = "scenario \"" + name + "\": " + *failure;
      break;
    }
  }
  report.distinctInterleavings = signatures.size();
  // A run that checked nothing proves nothing: it fails rather than passing unseen.
  if (report.seedsRun == 0) report.failure = "scenario \"" + name + "\": no seed was explored";
  return report;
}

// FAILED appears only with a failing seed. When no seed ran, the line shows 0 seeds and the reason
// is in failure.
std::string ExplorerReport::summary() const {
  std::ostringstream out;
  out << "[explorer] " << scenario << ": " << seedsRun << " seeds, " << distinctInterleavings
      << " distinct interleavings, longest run " << longestRun << " steps";
  if (seedsCapped) out << " (" << seedsCapped << " more left out by the time cap)";
  if (failingSeed) out << ", FAILED at seed " << *failingSeed;
  return out.str();
}

std::string scenarioTestName(std::string_view name) {
  std::string letters;
  for (const char c : name) {
    // GoogleTest takes only letters, digits and underscores in these names and needs them to be
    // unique, so scenarios of one suite must differ in more than spaces or punctuation. The cast
    // is needed because isalnum is undefined for negative values.
    if (std::isalnum(static_cast<unsigned char>(c))) letters += c;
  }
  return letters;
}

// Prints the line for a failed run as well and does not fail the test itself; the caller has to
// look at failure.
ExplorerReport exploreSchedules(const std::string& name, const ScheduleScenario& scenario, ExplorerOptions options) {
  ExplorerReport report = ScheduleExplorer(options).explore(name, scenario);
  std::printf("%s\n", report.summary().c_str());
  // Flushed so that the line is out even if a later scenario crashes the process.
  std::fflush(stdout);
  return report;
}

}  // namespace kelvo::test
