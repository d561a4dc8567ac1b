/*
 * Puts posted work and timers on the Qt event loop and background work on a thread pool of its
 * own. Main-thread work hangs off one context object: queued calls are addressed to it and timers
 * are its children, so deleting it drops whatever has not run. Timer requests from other threads
 * go through post first, because a timer has to be started on the thread it belongs to.
 */
#include "Platform/QtExecutor.h"

#include <QCoreApplication>
#include <QMetaObject>
#include <QObject>
#include <QThreadPool>
#include <QTimer>
#include <algorithm>
#include <stdexcept>

namespace kelvo {

QtExecutor::QtExecutor()
    : context_(std::make_unique<QObject>()),
      pool_(std::make_unique<QThreadPool>()),
      mainThread_(std::this_thread::get_id()) {
  if (!QCoreApplication::instance()) throw std::logic_error("QtExecutor needs a Qt application object");
  detail::installMainExecutor(this);
}

QtExecutor::~QtExecutor() {
  // Set before the wait so that pool work still running finds post, the timers and runInBackground
  // closed. The context has to outlive that wait, since such work may be inside post.
  tearingDown_ = true;
  pool_->waitForDone();
  // Deleting the context discards its queued calls and timers, and with them the work they hold.
  context_.reset();
  pool_.reset();
  detail::uninstallMainExecutor(this);
}

WallTime QtExecutor::now() const { return std::chrono::system_clock::now(); }

Uptime QtExecutor::uptime() const { return std::chrono::steady_clock::now(); }

void QtExecutor::block(Duration d) {
  if (d > Duration::zero()) std::this_thread::sleep_for(d);
}

void QtExecutor::post(std::function<void()> work) {
  if (tearingDown_) return;
  QMetaObject::invokeMethod(
      context_.get(), [work = std::move(work)] { work(); }, Qt::QueuedConnection);
}

void QtExecutor::startTimer(Duration delay, bool repeating, std::function<void()> work, Cancellable handle) {
  auto* timer = new QTimer(context_.get());
  timer->setSingleShot(!repeating);
  timer->setTimerType(Qt::PreciseTimer);
  QObject::connect(timer, &QTimer::timeout, timer, [timer, repeating, work = std::move(work), handle] {
    // Cancelling only sets a flag, so a cancelled timer keeps counting until its next timeout,
    // where it stops and deletes itself without running the work.
    if (handle.isCancelled()) {
      timer->stop();
      timer->deleteLater();
      return;
    }
    if (!repeating) {
      handle.cancel();  // a one-shot timer is spent once it runs
      // The running lambda belongs to this timer's connection, so deletion waits for the event
      // loop.
      timer->deleteLater();
    }
    work();
  });
  // Rounds up so that a timer is not asked to fire early: 1.2 ms becomes 2 ms. Negative delays
  // become 0, and very long ones are cut to the largest int, which is what start accepts here.
  auto ms = std::chrono::ceil<std::chrono::milliseconds>(std::max(delay, Duration::zero()));
  timer->start(static_cast<int>(std::min<std::chrono::milliseconds::rep>(ms.count(), 0x7fffffff)));
}

Cancellable QtExecutor::postAfter(Duration delay, std::function<void()> work) {
  Cancellable handle = Cancellable::make();
  if (tearingDown_) return handle;
  if (isMainThread()) {
    startTimer(delay, false, std::move(work), handle);
  } else {
    post(
        [this, delay, work = std::move(work), handle]() mutable { startTimer(delay, false, std::move(work), handle); });
  }
  return handle;
}

Cancellable QtExecutor::repeat(Duration interval, std::function<void()> work) {
  if (interval <= Duration::zero()) throw std::invalid_argument("repeat interval must be positive");
  Cancellable handle = Cancellable::make();
  if (tearingDown_) return handle;
  if (isMainThread()) {
    startTimer(interval, true, std::move(work), handle);
  } else {
    post([this, interval, work = std::move(work), handle]() mutable {
      startTimer(interval, true, std::move(work), handle);
    });
  }
  return handle;
}

void QtExecutor::runInBackground(std::function<void()> work) {
  if (tearingDown_) return;
  pool_->start(std::move(work));
}

bool QtExecutor::isMainThread() const { return std::this_thread::get_id() == mainThread_; }

}  // namespace kelvo
