#pragma once
// The application's main executor: the Qt event loop of the running QCoreApplication (or
// QGuiApplication / QApplication), with a thread pool for background work.
//
// Create it on the main thread after the Qt application object and before any other part of
// Kelvo; destroy it before the application object. Destroying it waits for running background
// work and discards work that has not run yet.

#include <memory>
#include <thread>

#include "Platform/Runtime.h"

class QObject;
class QThreadPool;

namespace kelvo {

class QtExecutor final : public Executor {
 public:
  QtExecutor();
  ~QtExecutor() override;
  QtExecutor(const QtExecutor&) = delete;
  QtExecutor& operator=(const QtExecutor&) = delete;

  WallTime now() const override;
  Uptime uptime() const override;
  void block(Duration d) override;
  void post(std::function<void()> work) override;
  Cancellable postAfter(Duration delay, std::function<void()> work) override;
  Cancellable repeat(Duration interval, std::function<void()> work) override;
  void runInBackground(std::function<void()> work) override;
  bool isMainThread() const override;

 private:
  void startTimer(Duration delay, bool repeating, std::function<void()> work, Cancellable handle);

  std::unique_ptr<QObject> context_;
  std::unique_ptr<QThreadPool> pool_;
  std::thread::id mainThread_;
  std::atomic<bool> tearingDown_{false};
};

}  // namespace kelvo
