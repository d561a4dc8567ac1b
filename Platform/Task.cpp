/*
 * Suspends a coroutine on a main-executor timer and wakes it early when its task is cancelled.
 * Both ways go through SleepWaiter::fire(), which resumes it once, and await_resume() then throws
 * if the context is cancelled.
 */
#include "Platform/Task.h"

namespace kelvo {

namespace {

// One sleeping coroutine, woken once: by its timer or by cancellation.
struct SleepWaiter {
  std::coroutine_handle<> handle;
  std::shared_ptr<detail::TaskContext> keep;
  Cancellable timer;
  bool fired = false;

  static void fire(const std::shared_ptr<SleepWaiter>& waiter) {
    if (waiter->fired) return;
    waiter->fired = true;
    // Cleared before resuming, since the coroutine may sleep again at once and set a new wake.
    if (waiter->keep) waiter->keep->wake = nullptr;
    waiter->timer.cancel();
    waiter->handle.resume();
  }
};

}  // namespace

bool SleepAwaiter::suspend(std::coroutine_handle<> h) {
  if (context_ && context_->cancelled) return false;  // resume at once and throw
  auto waiter = std::make_shared<SleepWaiter>();
  waiter->handle = h;
  waiter->keep = detail::retain(context_);
  waiter->timer = mainExecutor().postAfter(duration_, [waiter] { SleepWaiter::fire(waiter); });
  if (context_) {
    // Weak, because the waiter's keep owns the context that stores wake; a strong pointer would
    // close a cycle.
    context_->wake = [weak = std::weak_ptr<SleepWaiter>(waiter)] {
      if (auto w = weak.lock()) {
        w->timer.cancel();
        mainExecutor().post([w] { SleepWaiter::fire(w); });
      }
    };
  }
  return true;
}

void SleepAwaiter::await_resume() const {
  if (context_ && context_->cancelled) throw CancellationError();
}

}  // namespace kelvo
