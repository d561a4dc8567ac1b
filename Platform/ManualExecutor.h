#pragma once
// A main executor driven by hand, with virtual time, for tests.
//
// Nothing runs by itself: posted work, due timers and background work run only inside
// runUntilIdle(), advance() and runUntil(). Time moves only through advance(), runUntil() and
// block() (a synchronous call that "takes" time, such as a slow accessibility read), so a flow
// that polls 40 times 150 ms apart runs in microseconds and the same way every time. Both clocks
// read the virtual time.
//
// Background work is queued and, unless held, runs on the test thread once no main-thread work
// is ready, oldest first; its results come back as posted work. Holding it lets a test run the
// queued jobs in any order (to deliver results late or out of order).
//
// A repeating timer never lets time stand still, so tests step time by a bound (advance,
// runUntil with a limit) rather than waiting for everything to end.

#include <algorithm>
#include <cstdint>
#include <deque>
#include <map>
#include <mutex>
#include <optional>
#include <thread>
#include <utility>

#include "Platform/Runtime.h"

namespace kelvo {

class ManualExecutor final : public Executor {
 public:
  // Uptime starts at 1,000 s after boot; the wall clock at 2026-01-01 00:00:00 UTC.
  ManualExecutor();
  ~ManualExecutor() override;
  ManualExecutor(const ManualExecutor&) = delete;
  ManualExecutor& operator=(const ManualExecutor&) = delete;

  WallTime now() const override;
  Uptime uptime() const override;
  void block(Duration d) override;
  void post(std::function<void()> work) override;
  Cancellable postAfter(Duration delay, std::function<void()> work) override;
  Cancellable repeat(Duration interval, std::function<void()> work) override;
  void runInBackground(std::function<void()> work) override;
  bool isMainThread() const override;
  // At least two seconds (the floor): a loaded test machine must not turn a 5 ms wait for a
  // helper thread into a different result.
  Duration realTimeWait(Duration d) const override {
    return d > Duration::zero() ? std::max<Duration>(d, realTimeWaitFloor_) : d;
  }
  // A test whose helper thread is held until the caller has given up can lower the floor, so
  // the giving up costs no seconds of real time.
  void setRealTimeWaitFloor(Duration floor) { realTimeWaitFloor_ = floor; }

  // Runs everything runnable at the current virtual time. Time does not move, except by the
  // work's own block() calls; timers those make due run on the next call.
  void runUntilIdle();
  // Moves time forward by `d`, running each timer at its own deadline, in order.
  void advance(Duration d);
  // Moves time from deadline to deadline until `done()` holds or `limit` has passed; answers done().
  bool runUntil(const std::function<bool()>& done, Duration limit);
  // Moves the wall clock alone (a clock change on the machine); uptime is unaffected.
  void shiftWallClock(Duration d);

  // Background work control.
  void holdBackground(bool hold);
  std::size_t pendingBackground() const;
  // Runs the queued background job at `index` (0 = oldest) now, on the calling thread.
  void runBackground(std::size_t index = 0);

  std::size_t pendingTimers() const;

  // Single steps, for a test that chooses the order of ready work itself (the schedule explorer
  // of the tests). Each runs one piece of work, or moves time, and nothing else.
  //
  // Posted work waiting to run, and running the one at `index` (0 = oldest).
  std::size_t readyCount() const;
  void runReady(std::size_t index = 0);
  // Live timers whose deadline has come, and running the earliest of them (a repeating one is
  // scheduled again first, as in runUntilIdle()).
  std::size_t dueTimers() const;
  void runDueTimer();
  // The time until the next live timer is due (zero when one is due now); none without one.
  std::optional<Duration> nextTimerIn() const;
  // Moves time to the next live timer's deadline without running anything; false without one.
  bool moveToNextTimer();

 private:
  struct TimerEntry {
    Duration interval{0};  // zero for a one-shot timer
    std::function<void()> work;
    Cancellable handle;
  };
  using TimerKey = std::pair<Duration, std::uint64_t>;  // due time, insertion order

  bool runOne(Duration horizon);
  // Takes the earliest timer if it is due by `horizon` (rescheduling a repeating one); a
  // cancelled one is dropped and gives empty work. Caller holds mutex_.
  bool takeTimer(Duration horizon, std::function<void()>& work);
  bool nextDeadline(Duration& due) const;
  Cancellable schedule(Duration delay, Duration interval, std::function<void()> work);

  mutable std::mutex mutex_;
  std::deque<std::function<void()>> ready_;
  std::map<TimerKey, TimerEntry> timers_;
  std::deque<std::function<void()>> background_;
  Duration elapsed_{0};
  Duration wallShift_{0};
  std::uint64_t sequence_ = 0;
  bool holdBackground_ = false;
  bool tearingDown_ = false;
  Duration realTimeWaitFloor_ = std::chrono::seconds(2);
  std::thread::id owner_;
};

}  // namespace kelvo
