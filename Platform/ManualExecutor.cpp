/*
 * Runs queued work and timers in a fixed order against a virtual clock. Callers fill three queues
 * under one mutex, and the stepping methods take one piece out under the lock and run it after
 * releasing it, so that the work may post, schedule or cancel freely. Both clocks derive from the
 * elapsed time, which only block(), the time-stepping methods and moveToNextTimer() move. Timers
 * sit in a map sorted by due time, and cancelled ones stay there until they reach the front.
 */
#include "Platform/ManualExecutor.h"

#include <algorithm>
#include <stdexcept>

namespace kelvo {

namespace {
constexpr Duration uptimeAtStart = std::chrono::seconds(1000);
// 2026-01-01 00:00:00 UTC.
constexpr std::chrono::seconds wallAtStart{1767225600};

// Takes the work at `index` of `queue` (guarded by `mutex`) and runs it, outside the lock.
void runQueued(std::mutex& mutex, std::deque<std::function<void()>>& queue, std::size_t index, const char* missing) {
  std::function<void()> work;
  {
    std::lock_guard lock(mutex);
    if (index >= queue.size()) throw std::out_of_range(missing);
    work = std::move(queue[index]);
    queue.erase(queue.begin() + static_cast<std::ptrdiff_t>(index));
  }
  // The mutex is not recursive, so work that posts would deadlock if it ran under the lock.
  work();
}
}  // namespace

ManualExecutor::ManualExecutor() : owner_(std::this_thread::get_id()) { detail::installMainExecutor(this); }

ManualExecutor::~ManualExecutor() {
  // Dropping pending work may release coroutine frames whose destructors post again; keep
  // discarding until nothing is left.
  for (;;) {
    // The queues are swapped into locals so that their contents are destroyed at the end of each
    // pass, outside the lock, where a destructor may call post().
    std::deque<std::function<void()>> ready;
    std::map<TimerKey, TimerEntry> timers;
    std::deque<std::function<void()>> background;
    {
      std::lock_guard lock(mutex_);
      // From here on new work is dropped instead of queued, which lets the loop come to an end.
      tearingDown_ = true;
      ready.swap(ready_);
      timers.swap(timers_);
      background.swap(background_);
    }
    if (ready.empty() && timers.empty() && background.empty()) break;
  }
  detail::uninstallMainExecutor(this);
}

WallTime ManualExecutor::now() const {
  std::lock_guard lock(mutex_);
  return WallTime(std::chrono::duration_cast<WallTime::duration>(wallAtStart + elapsed_ + wallShift_));
}

Uptime ManualExecutor::uptime() const {
  std::lock_guard lock(mutex_);
  return Uptime(std::chrono::duration_cast<Uptime::duration>(uptimeAtStart + elapsed_));
}

void ManualExecutor::block(Duration d) {
  if (d <= Duration::zero()) return;
  std::lock_guard lock(mutex_);
  // Only the clock moves; timers this makes due run in a later step.
  elapsed_ += d;
}

void ManualExecutor::post(std::function<void()> work) {
  std::lock_guard lock(mutex_);
  if (tearingDown_) return;
  ready_.push_back(std::move(work));
}

// During teardown the returned handle belongs to no timer, so its work does not run.
Cancellable ManualExecutor::schedule(Duration delay, Duration interval, std::function<void()> work) {
  Cancellable handle = Cancellable::make();
  std::lock_guard lock(mutex_);
  if (tearingDown_) return handle;
  // A negative delay counts as zero. Timers due at the same moment run in the order of their
  // sequence numbers.
  TimerKey key{elapsed_ + std::max(delay, Duration::zero()), sequence_++};
  timers_.emplace(key, TimerEntry{interval, std::move(work), handle});
  return handle;
}

Cancellable ManualExecutor::postAfter(Duration delay, std::function<void()> work) {
  return schedule(delay, Duration::zero(), std::move(work));
}

Cancellable ManualExecutor::repeat(Duration interval, std::function<void()> work) {
  // An interval of zero marks a one-shot timer in TimerEntry, so it cannot be used for a repeating
  // one.
  if (interval <= Duration::zero()) throw std::invalid_argument("repeat interval must be positive");
  return schedule(interval, interval, std::move(work));
}

void ManualExecutor::runInBackground(std::function<void()> work) {
  std::lock_guard lock(mutex_);
  if (tearingDown_) return;
  background_.push_back(std::move(work));
}

bool ManualExecutor::isMainThread() const { return std::this_thread::get_id() == owner_; }

bool ManualExecutor::takeTimer(Duration horizon, std::function<void()>& work) {
  if (timers_.empty() || timers_.begin()->first.first > horizon) return false;
  auto node = timers_.extract(timers_.begin());
  TimerEntry& entry = node.mapped();
  // True with empty work means that a cancelled timer was removed; callers have to test the work
  // before calling it.
  if (entry.handle.isCancelled()) return true;
  if (entry.interval > Duration::zero()) {
    // The next tick is scheduled before this one runs, so the work may cancel it. Ticks
    // missed while the main thread was blocked are skipped, not run in a burst.
    Duration due = node.key().first + entry.interval;
    // Steps to the first tick after the present. With an interval of 100, an old deadline of 100
    // and 300 elapsed, due starts at 200 and gains (100 / 100 + 1) * 100, giving 400.
    if (due <= elapsed_) due += ((elapsed_ - due) / entry.interval + 1) * entry.interval;
    TimerKey next{due, sequence_++};
    // The next tick needs its own copy, because this run moves the original out.
    auto copy = entry.work;
    timers_.emplace(next, TimerEntry{entry.interval, std::move(copy), entry.handle});
  }
  work = std::move(entry.work);
  return true;
}

// Does one step: posted work first, then a timer due by the horizon, then background work unless
// held. False means that nothing could run.
bool ManualExecutor::runOne(Duration horizon) {
  std::function<void()> work;
  {
    std::lock_guard lock(mutex_);
    if (!ready_.empty()) {
      work = std::move(ready_.front());
      ready_.pop_front();
    } else if (takeTimer(horizon, work)) {
      // Dropping a cancelled timer counts as a step, so the caller's loop goes on to what lies
      // behind it.
      if (!work) return true;
    } else if (!holdBackground_ && !background_.empty()) {
      work = std::move(background_.front());
      background_.pop_front();
    } else {
      return false;
    }
  }
  work();
  return true;
}

void ManualExecutor::runUntilIdle() {
  // Timers that come due because work blocked (and so moved time) wait for the next call, so a
  // timer whose work takes longer than its interval cannot keep this call going for ever.
  Duration horizon;
  {
    std::lock_guard lock(mutex_);
    horizon = elapsed_;
  }
  while (runOne(horizon)) {
  }
}

bool ManualExecutor::nextDeadline(Duration& due) const {
  std::lock_guard lock(mutex_);
  // The map is in due order, so the first live entry is the earliest.
  for (const auto& [key, entry] : timers_) {
    if (!entry.handle.isCancelled()) {
      due = key.first;
      return true;
    }
  }
  return false;
}

void ManualExecutor::advance(Duration d) {
  Duration target;
  {
    std::lock_guard lock(mutex_);
    // Fixed before anything runs, so time spent in block() counts towards d: advancing 100 with
    // work that blocks 30 still ends at 100.
    target = elapsed_ + d;
  }
  runUntilIdle();
  Duration due;
  while (nextDeadline(due) && due <= target) {
    {
      std::lock_guard lock(mutex_);
      // Blocking work may already have moved time past this deadline, and time must not go back.
      elapsed_ = std::max(elapsed_, due);
    }
    runUntilIdle();
  }
  {
    std::lock_guard lock(mutex_);
    elapsed_ = std::max(elapsed_, target);
  }
  // Picks up timers that blocking work made due during the last pass.
  runUntilIdle();
}

bool ManualExecutor::runUntil(const std::function<bool()>& done, Duration limit) {
  Duration target;
  {
    std::lock_guard lock(mutex_);
    target = elapsed_ + limit;
  }
  runUntilIdle();
  Duration due;
  // The condition is checked only between passes, not after each piece of work. On failure time
  // stays where the last pass left it: with a limit of 100 and timers at 40 and 120, it stops at
  // 40.
  while (!done() && nextDeadline(due) && due <= target) {
    {
      std::lock_guard lock(mutex_);
      elapsed_ = std::max(elapsed_, due);
    }
    runUntilIdle();
  }
  return done();
}

void ManualExecutor::shiftWallClock(Duration d) {
  std::lock_guard lock(mutex_);
  wallShift_ += d;
}

void ManualExecutor::holdBackground(bool hold) {
  std::lock_guard lock(mutex_);
  holdBackground_ = hold;
}

std::size_t ManualExecutor::pendingBackground() const {
  std::lock_guard lock(mutex_);
  return background_.size();
}

// Works while background work is held too; an index past the end throws.
void ManualExecutor::runBackground(std::size_t index) {
  runQueued(mutex_, background_, index, "no such background job");
}

std::size_t ManualExecutor::readyCount() const {
  std::lock_guard lock(mutex_);
  return ready_.size();
}

void ManualExecutor::runReady(std::size_t index) { runQueued(mutex_, ready_, index, "no such ready work"); }

std::size_t ManualExecutor::dueTimers() const {
  std::lock_guard lock(mutex_);
  std::size_t count = 0;
  for (const auto& [key, entry] : timers_) {
    // Later keys are due later still, so counting can stop here.
    if (key.first > elapsed_) break;
    if (!entry.handle.isCancelled()) ++count;
  }
  return count;
}

void ManualExecutor::runDueTimer() {
  std::function<void()> work;
  {
    std::lock_guard lock(mutex_);
    // Cancelled timers ahead of the first live one are dropped on the way.
    while (!work) {
      // Throws when no live timer is due, though cancelled ones met before that are already gone.
      if (!takeTimer(elapsed_, work)) throw std::out_of_range("no timer is due");
    }
  }
  work();
}

std::optional<Duration> ManualExecutor::nextTimerIn() const {
  Duration due;
  if (!nextDeadline(due)) return std::nullopt;
  std::lock_guard lock(mutex_);
  // An overdue timer gives zero rather than a negative time.
  return std::max(due - elapsed_, Duration::zero());
}

bool ManualExecutor::moveToNextTimer() {
  Duration due;
  if (!nextDeadline(due)) return false;
  std::lock_guard lock(mutex_);
  // With an overdue timer time stays put, and the answer is still true.
  elapsed_ = std::max(elapsed_, due);
  return true;
}

std::size_t ManualExecutor::pendingTimers() const {
  std::lock_guard lock(mutex_);
  return static_cast<std::size_t>(
      std::count_if(timers_.begin(), timers_.end(), [](const auto& t) { return !t.second.handle.isCancelled(); }));
}

}  // namespace kelvo
