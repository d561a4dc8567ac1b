#pragma once
// The main executor and the clocks every asynchronous part of Kelvo runs on.
//
// One executor is installed for the whole process (the Qt event loop in the application, a
// manual executor with virtual time in tests). Everything that touches Kelvo's state runs on its
// main thread: posted work, timers and the continuations of background work. The free functions
// below reach the installed executor; code never names a backend.
//
// Deadlines and budgets use uptime(); now() is wall-clock time, which may jump.

#include <atomic>
#include <cstdint>
#include <chrono>
#include <functional>
#include <map>
#include <memory>

namespace kelvo {

using Duration = std::chrono::nanoseconds;
using Uptime = std::chrono::steady_clock::time_point;
using WallTime = std::chrono::system_clock::time_point;

// Seconds as a double, the unit in which many stored and reported times are written.
inline double seconds(Duration d) { return std::chrono::duration<double>(d).count(); }
inline Duration fromSeconds(double s) { return std::chrono::duration_cast<Duration>(std::chrono::duration<double>(s)); }

// A handle to work scheduled for later. Cancelling it (any number of times, from any thread)
// makes the work not run; copies share the same state. Work that already started is not stopped.
class Cancellable {
 public:
  Cancellable() = default;
  static Cancellable make();
  void cancel() const noexcept;
  bool isCancelled() const noexcept;  // a default-constructed handle counts as cancelled
 private:
  std::shared_ptr<std::atomic<bool>> flag_;
};

// A timer that its owner holds: it is cancelled when the Timer is destroyed or reassigned, so a
// member Timer can never fire into a destroyed object.
class [[nodiscard]] Timer {
 public:
  Timer() = default;
  explicit Timer(Cancellable handle) : handle_(std::move(handle)) {}
  Timer(Timer&& other) noexcept = default;
  Timer& operator=(Timer&& other) noexcept;
  Timer(const Timer&) = delete;
  Timer& operator=(const Timer&) = delete;
  ~Timer() { cancel(); }
  void cancel() noexcept { handle_.cancel(); }
  bool isActive() const noexcept { return !handle_.isCancelled(); }

 private:
  Cancellable handle_;
};

// Liveness for work that outlives a call: an object keeps a Lifetime member, and work it
// schedules checks the token (or is wrapped by guard()) so that it does nothing once the object
// is gone. Main thread only.
class LifeToken {
 public:
  LifeToken() = default;
  bool alive() const noexcept { return !anchor_.expired(); }
  explicit operator bool() const noexcept { return alive(); }

 private:
  friend class Lifetime;
  explicit LifeToken(std::weak_ptr<const int> anchor) : anchor_(std::move(anchor)) {}
  std::weak_ptr<const int> anchor_;
};

class Lifetime {
 public:
  Lifetime() : anchor_(std::make_shared<const int>(0)) {}
  Lifetime(const Lifetime&) = delete;
  Lifetime& operator=(const Lifetime&) = delete;
  LifeToken token() const { return LifeToken(anchor_); }
  // Wraps a callable so that it does nothing once this Lifetime has ended.
  template <class F>
  auto guard(F f) const {
    return [token = token(), f = std::move(f)](auto&&... args) mutable {
      if (token) f(std::forward<decltype(args)>(args)...);
    };
  }

 private:
  std::shared_ptr<const int> anchor_;
};

// The change notification of a long-lived component (the workspace model, the command monitor,
// the consultation model, the update controller): the views subscribe and recompute their
// snapshot when it fires. A component calls notify() whenever a published member changes; all
// notifications raised during one turn of the main executor reach each subscriber once, on a
// later turn. A subscription ends when its Subscription is destroyed (also from inside a
// callback); a notifier that is destroyed first simply delivers nothing more. Main thread only.
class ChangeNotifier {
 public:
  class [[nodiscard]] Subscription {
   public:
    Subscription() = default;
    Subscription(Subscription&& other) noexcept = default;
    Subscription& operator=(Subscription&& other) noexcept;
    Subscription(const Subscription&) = delete;
    Subscription& operator=(const Subscription&) = delete;
    ~Subscription() { reset(); }
    void reset() noexcept;
    bool isActive() const noexcept;

   private:
    friend class ChangeNotifier;
    struct Shared;
    Subscription(std::weak_ptr<Shared> shared, std::uint64_t id) : shared_(std::move(shared)), id_(id) {}
    std::weak_ptr<Shared> shared_;
    std::uint64_t id_ = 0;
  };

  ChangeNotifier();
  ~ChangeNotifier();
  ChangeNotifier(const ChangeNotifier&) = delete;
  ChangeNotifier& operator=(const ChangeNotifier&) = delete;

  Subscription subscribe(std::function<void()> callback);
  // Schedules one delivery for this turn (further calls before it runs add nothing). Without an
  // installed executor the subscribers are called at once.
  void notify();
  // The number of notify() calls so far; tests compare it to see whether anything changed.
  std::uint64_t notificationCount() const noexcept { return count_; }

 private:
  std::shared_ptr<Subscription::Shared> shared_;
  std::uint64_t count_ = 0;
};

// The executor interface. Backends: ManualExecutor (virtual time) and QtExecutor.
class Executor {
 public:
  virtual ~Executor() = default;

  virtual WallTime now() const = 0;
  virtual Uptime uptime() const = 0;
  // Spends `d` blocked on the calling thread, as a synchronous call to another process does.
  // Under virtual time this only moves the clocks forward.
  virtual void block(Duration d) = 0;

  // Runs `work` on the main thread on a later turn. Thread-safe.
  virtual void post(std::function<void()> work) = 0;
  // Runs `work` on the main thread once `delay` has passed on the uptime clock. Thread-safe.
  virtual Cancellable postAfter(Duration delay, std::function<void()> work) = 0;
  // Runs `work` on the main thread every `interval` until cancelled. Thread-safe.
  virtual Cancellable repeat(Duration interval, std::function<void()> work) = 0;
  // Runs `work` off the main thread; it hands results back with post(). Thread-safe.
  virtual void runInBackground(std::function<void()> work) = 0;

  virtual bool isMainThread() const = 0;

  // How long a thread really waits for another thread's work that this executor's clock bounds
  // by `d`. On real clocks that is `d`. Under virtual time the machine's speed is not what is
  // measured: the wait is widened, and lateness is judged on the virtual clock alone.
  virtual Duration realTimeWait(Duration d) const { return d; }
};

// The installed executor. Calling these without one is a programming error (the process aborts).
Executor& mainExecutor();
bool hasMainExecutor();

inline WallTime now() { return mainExecutor().now(); }
inline Uptime uptime() { return mainExecutor().uptime(); }
// Uptime as seconds, the unit of the stored samples and of the reported durations.
inline double uptimeSeconds() { return seconds(uptime().time_since_epoch()); }
inline void post(std::function<void()> work) { mainExecutor().post(std::move(work)); }
inline Duration realTimeWait(Duration d) { return hasMainExecutor() ? mainExecutor().realTimeWait(d) : d; }
inline Cancellable postAfter(Duration delay, std::function<void()> work) {
  return mainExecutor().postAfter(delay, std::move(work));
}
inline Timer repeatEvery(Duration interval, std::function<void()> work) {
  return Timer(mainExecutor().repeat(interval, std::move(work)));
}

// The process is ending: waits blocked on other processes (reads of a peer's pipes) give up at
// their next look instead of running to their deadlines. Thread-safe; never undone.
void beginShutdown() noexcept;
bool isShuttingDown() noexcept;

namespace detail {
// Backends install themselves in their constructor and remove themselves at the end of their
// destructor. Only one executor may be installed at a time.
void installMainExecutor(Executor* executor);
void uninstallMainExecutor(Executor* executor);
}  // namespace detail

}  // namespace kelvo
