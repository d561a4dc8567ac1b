/*
 * Runs coroutines, timers, background jobs and change notifications on a ManualExecutor, where the
 * test decides when time moves and which job finishes, and on a QtExecutor driven by a real Qt
 * event loop. Free functions such as post, sleep, spawn and repeatEvery take no executor argument,
 * so one must exist before they are called. Much of the checking concerns lifetime: work may
 * outlive the object that scheduled it, and an executor may be destroyed with work still waiting.
 */
#include <gtest/gtest.h>

#include <QEventLoop>
#include <QTimer>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "Platform/ManualExecutor.h"
#include "Platform/QtExecutor.h"
#include "Platform/Task.h"
#include "QtTestApp.h"

using namespace std::chrono_literals;

namespace kelvo {
namespace { namespace KELVO_UNITY_ID {

// Sleeps before it throws, so the exception arises on a later turn and has to travel through the
// awaiting task, not through the call that started it.
Task<int> failingStep(bool fail) {
  co_await sleep(10ms);
  if (fail) throw std::runtime_error("step failed");
  co_return 7;
}

Task<std::string> awaitsSteps(bool fail) {
  // If the step throws, the exception leaves this co_await and ends up in this task's own result.
  int value = co_await failingStep(fail);
  co_return "value " + std::to_string(value);
}

// The trace is a plain pointer, so it must outlive the task.
Task<int> sleepsThenChecks(std::vector<std::string>* trace) {
  trace->push_back("start");
  co_await sleep(1s);  // cancellation ends this sleep at once
  trace->push_back("after sleep");
  co_return 1;
}

TEST(Runtime, TasksPropagateResultsExceptionsAndCancellation) {
  ManualExecutor executor;
  auto ok = spawn(awaitsSteps(false));
  auto failed = spawn(awaitsSteps(true));
  EXPECT_FALSE(ok.isDone());  // spawned tasks start on a later turn
  // Both tasks sleep at the same time, so 10 ms finish both; one after the other would need 20 ms.
  executor.advance(10ms);
  ASSERT_TRUE(ok.isDone() && failed.isDone());
  EXPECT_EQ(ok.result(), "value 7");
  EXPECT_THROW(failed.result(), std::runtime_error);

  std::vector<std::string> trace;
  auto sleeper = spawn(sleepsThenChecks(&trace));
  // Runs the task as far as its sleep. Being idle does not move the clock, so the 1 s timer stays
  // pending.
  executor.runUntilIdle();
  Uptime before = executor.uptime();
  sleeper.cancel();
  executor.runUntilIdle();
  EXPECT_TRUE(sleeper.failedWith<CancellationError>());
  EXPECT_EQ(trace, std::vector<std::string>{"start"});
  EXPECT_EQ(executor.uptime(), before);  // woken without waiting for the timer
}

Task<void> recordBackground(std::string label, std::vector<std::string>* trace) {
  // The label is passed as an argument and the lambda captures nothing, so the job shares no state
  // with the coroutine. The trace is touched after the co_await, back on the executor.
  std::string result = co_await background([](std::string l) { return l + " done"; }, label);
  trace->push_back(result);
}

TEST(Runtime, BackgroundResultsArriveInQueueOrderOrAsTheTestReordersThem) {
  ManualExecutor executor;
  std::vector<std::string> trace;
  // The returned handle is dropped, and the task must still run to its end.
  spawn(recordBackground("a", &trace));
  spawn(recordBackground("b", &trace));
  executor.runUntilIdle();
  EXPECT_EQ(trace, (std::vector<std::string>{"a done", "b done"}));

  trace.clear();
  // From here jobs wait until the test runs them by index, 0 being the oldest still pending.
  executor.holdBackground(true);
  spawn(recordBackground("a", &trace));
  spawn(recordBackground("b", &trace));
  executor.runUntilIdle();
  ASSERT_EQ(executor.pendingBackground(), 2u);
  executor.runBackground(1);  // the later job finishes first
  executor.runUntilIdle();
  // With "b" gone, "a" is the one job left, at index 0.
  executor.runBackground(0);
  executor.runUntilIdle();
  EXPECT_EQ(trace, (std::vector<std::string>{"b done", "a done"}));
}

TEST(Runtime, ATimerWhoseWorkBlocksLongerThanItsIntervalSkipsMissedTicksAndEnds) {
  ManualExecutor executor;
  std::vector<double> ticks;
  Uptime start = executor.uptime();
  Timer timer = repeatEvery(1s, [&] {
    ticks.push_back(seconds(executor.uptime() - start));
    executor.block(3500ms);  // a slow synchronous call on the main thread
  });
  executor.advance(10s);
  // Each tick blocks for 3.5 s, so the next one is overdue and comes as soon as the work returns:
  // 1, 4.5, 8 and so on, five ticks instead of a backlog of ten. The blocking moves the clock too,
  // which is why the last two lie beyond the 10 s asked for, and advance must still return.
  EXPECT_EQ(ticks, (std::vector<double>{1, 4.5, 8, 11.5, 15}));
}

// An object that schedules work for itself and guards it with its lifetime.
struct Poller {
  explicit Poller(int* hits) : hits(hits) {
    // The lambdas write this->hits because plain `hits` would name the constructor's parameter,
    // which they do not capture.
    post(lifetime.guard([this] { ++*this->hits; }));
    postAfter(50ms, lifetime.guard([this] { ++*this->hits; }));
    // Not guarded: this callback is stopped by the Timer member, which ends with the Poller.
    timer = repeatEvery(100ms, [this] { ++*this->hits; });
  }
  int* hits;
  Timer timer;
  // Declared last and so destroyed first: guarded work is void before the other members go.
  Lifetime lifetime;
};

Task<void> sleepsForever(LifeToken alive, int* hits) {
  for (;;) {
    co_await sleep(1s);
    // The owner may have gone during the sleep, so the token is checked after each one, before the
    // counter is touched.
    if (!alive) co_return;
    ++*hits;
  }
}

TEST(Runtime, DestroyingOwnersWithPendingPostsTimersAndTasksIsSafe) {
  // Outlives both executors, because callbacks hold its address.
  int hits = 0;
  {
    ManualExecutor executor;
    auto poller = std::make_unique<Poller>(&hits);
    executor.advance(100ms);
    EXPECT_EQ(hits, 3);  // the post, the delayed post and one tick
    spawn(sleepsForever(poller->lifetime.token(), &hits));
    executor.advance(1s);
    int before = hits;
    poller.reset();  // pending guarded work and the timer now do nothing
    // Long enough for the sleeping task to wake, find its token dead and return, so that no timer
    // is left.
    executor.advance(5s);
    EXPECT_EQ(hits, before);
    EXPECT_EQ(executor.pendingTimers(), 0u);

    // A task that is still sleeping, and unstarted work, are released with the executor.
    spawn(sleepsForever(LifeToken(), &hits));
    post([&hits] { ++hits; });
    executor.runUntilIdle();
  }
  {
    (void)qtTestApp();
    QtExecutor executor;
    auto poller = std::make_unique<Poller>(&hits);
    int before = hits;
    poller.reset();
    QEventLoop loop;
    // 150 ms outlast the Poller's post, its 50 ms delay and its first 100 ms tick, so any that
    // survived would show in the count.
    QTimer::singleShot(150, &loop, &QEventLoop::quit);
    loop.exec();
    EXPECT_EQ(hits, before);
    post([&hits] { ++hits; });  // discarded with the executor
    spawn(sleepsForever(LifeToken(), &hits));
  }
}

// Records each outcome as text, so a failure names the step that went wrong.
Task<std::vector<std::string>> qtFlow() {
  std::vector<std::string> steps;
  auto main = std::this_thread::get_id();
  // The continuation is copied into a posted call and resumed on a later turn, not inside the
  // function that received it.
  co_await withContinuation<void>([](Continuation<void> next) { post([next] { next.resume(); }); });
  steps.push_back("posted");
  Uptime start = uptime();
  co_await sleep(20ms);
  steps.push_back(uptime() - start >= 20ms ? "slept" : "woke early");
  auto worker = co_await background([] { return std::this_thread::get_id(); });
  steps.push_back(worker != main ? "background thread" : "main thread");
  // The thread is compared again because the coroutine must return to the main thread after the
  // job.
  steps.push_back(std::this_thread::get_id() == main ? "back on main" : "not on main");
  co_return steps;
}

TEST(Runtime, QtEventLoopRunsAPostDelayAndBackgroundFlow) {
  (void)qtTestApp();
  QtExecutor executor;
  auto flow = spawn(qtFlow());
  QEventLoop loop;
  QTimer poll;
  // Nothing tells the loop that the task has ended, so it is polled every 5 ms.
  QObject::connect(&poll, &QTimer::timeout, &loop, [&] {
    if (flow.isDone()) loop.quit();
  });
  poll.start(5);
  QTimer::singleShot(10000, &loop, &QEventLoop::quit);  // a safety net, never a timing check
  loop.exec();
  ASSERT_TRUE(flow.isDone());
  EXPECT_EQ(flow.result(), (std::vector<std::string>{"posted", "slept", "background thread", "back on main"}));
}

TEST(Runtime, ChangeNotificationsOfOneTurnReachEachSubscriberOnce) {
  ManualExecutor executor;
  ChangeNotifier notifier;
  int first = 0, second = 0;
  auto a = notifier.subscribe([&] { ++first; });
  ChangeNotifier::Subscription b = notifier.subscribe([&] { ++second; });
  notifier.notify();
  notifier.notify();
  notifier.notify();
  EXPECT_EQ(first, 0);  // delivered on a later turn, not inside the change
  executor.runUntilIdle();
  EXPECT_EQ(first, 1);
  EXPECT_EQ(second, 1);
  // Counts the calls to notify, not the deliveries: three calls became one delivery.
  EXPECT_EQ(notifier.notificationCount(), 3u);

  b.reset();
  EXPECT_FALSE(b.isActive());
  notifier.notify();
  executor.runUntilIdle();
  EXPECT_EQ(first, 2);
  EXPECT_EQ(second, 1);

  // A notification raised by a subscriber comes on the next turn; a subscriber may end itself.
  ChangeNotifier::Subscription self;
  int selfCalls = 0;
  // The callback ends its own subscription and then still uses what it captured, so the notifier
  // must keep the running callable alive until it returns.
  self = notifier.subscribe([&] {
    ++selfCalls;
    self.reset();
    notifier.notify();
  });
  notifier.notify();
  executor.runUntilIdle();
  EXPECT_EQ(selfCalls, 1);
  // Two from before, one for the notify above and one for the notify raised inside the callback.
  EXPECT_EQ(first, 4);
}

TEST(Runtime, ANotifierOrSubscriptionMayGoFirst) {
  ManualExecutor executor;
  int calls = 0;
  ChangeNotifier::Subscription subscription;
  {
    ChangeNotifier notifier;
    // The subscription is declared outside this block, so it outlives the notifier it belongs to.
    subscription = notifier.subscribe([&] { ++calls; });
    notifier.notify();
  }  // destroyed with a delivery pending
  executor.runUntilIdle();
  EXPECT_EQ(calls, 0);
  EXPECT_FALSE(subscription.isActive());
  subscription.reset();  // the notifier is gone; nothing to end
}

}}  // namespace
}  // namespace kelvo
