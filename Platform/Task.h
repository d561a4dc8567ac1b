#pragma once
// Coroutines on the main executor.
//
//   Task<int> countLines(std::string path);            // an asynchronous function
//   int n = co_await countLines(path);                  // await another task (exceptions propagate)
//   co_await sleep(std::chrono::milliseconds(150));     // a timer on the main executor
//   auto r = co_await background(readFile, path);       // off the main thread, resumed on the
//                                                       // main thread
//   co_await checkCancellation();                       // throws CancellationError if cancelled
//   TaskHandle<void> h = spawn(flow());                 // start a task nobody awaits
//   h.cancel();
//
// A Task starts only when it is awaited or spawned, and every part of it runs on the main thread
// except the callables given to background(). A spawned task starts on a later turn of the main
// executor. Cancelling a spawned task marks it and every task it awaits; sleep() then ends at
// once with CancellationError, and checkCancellation() throws it. Nothing else is interrupted.
//
// Write coroutine parameters by value, and check a LifeToken after each suspension before
// touching an object that may have gone. Never write a lambda that captures a string, a smart
// pointer or any other value with a destructor inside a co_await expression: GCC 12 destroys its
// captures from the wrong address. Name such a lambda first, or pass the values as arguments. Work still pending when
// the executor is destroyed is discarded together with the coroutine frames waiting for it.

#include <coroutine>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <tuple>
#include <type_traits>
#include <utility>

#include "Platform/Runtime.h"

namespace kelvo {

class CancellationError : public std::exception {
 public:
  const char* what() const noexcept override { return "The operation was cancelled."; }
};

template <class T = void>
class Task;

namespace detail {

// Shared by a spawned task and every task it awaits. Main thread only.
struct TaskContext : std::enable_shared_from_this<TaskContext> {
  bool cancelled = false;
  std::function<void()> wake;  // ends a cancellable wait early
  std::coroutine_handle<> root;
  bool finished = false;
  TaskContext() = default;
  TaskContext(const TaskContext&) = delete;
  TaskContext& operator=(const TaskContext&) = delete;
  // A frame nobody can resume any more is destroyed with its context.
  ~TaskContext() {
    if (root && !finished) root.destroy();
  }
};

struct PromiseBase {
  TaskContext* context = nullptr;
  std::coroutine_handle<> continuation;
  std::exception_ptr error;
};

template <class P>
TaskContext* contextOf(std::coroutine_handle<P> h) {
  if constexpr (std::is_base_of_v<PromiseBase, P>) {
    return h.promise().context;
  } else {
    return nullptr;
  }
}

inline std::shared_ptr<TaskContext> retain(TaskContext* context) {
  return context ? context->shared_from_this() : nullptr;
}

struct FinalAwaiter {
  bool await_ready() const noexcept { return false; }
  template <class P>
  std::coroutine_handle<> await_suspend(std::coroutine_handle<P> h) noexcept {
    auto next = h.promise().continuation;
    return next ? next : std::noop_coroutine();
  }
  void await_resume() const noexcept {}
};

template <class T>
struct TaskPromise : PromiseBase {
  std::optional<T> value;
  template <class U>
  void return_value(U&& v) {
    value.emplace(std::forward<U>(v));
  }
  T take() { return std::move(*value); }
};

template <>
struct TaskPromise<void> : PromiseBase {
  void return_void() noexcept {}
  void take() {}
};

}  // namespace detail

template <class T>
class [[nodiscard]] Task {
 public:
  struct promise_type : detail::TaskPromise<T> {
    Task get_return_object() { return Task(std::coroutine_handle<promise_type>::from_promise(*this)); }
    std::suspend_always initial_suspend() noexcept { return {}; }
    detail::FinalAwaiter final_suspend() noexcept { return {}; }
    void unhandled_exception() noexcept { this->error = std::current_exception(); }
  };
  using Handle = std::coroutine_handle<promise_type>;

  Task(Task&& other) noexcept : handle_(std::exchange(other.handle_, nullptr)) {}
  Task& operator=(Task&& other) noexcept {
    if (this != &other) {
      if (handle_) handle_.destroy();
      handle_ = std::exchange(other.handle_, nullptr);
    }
    return *this;
  }
  Task(const Task&) = delete;
  Task& operator=(const Task&) = delete;
  ~Task() {
    if (handle_) handle_.destroy();
  }

  struct Awaiter {
    Handle handle;
    bool await_ready() const noexcept { return false; }
    template <class P>
    std::coroutine_handle<> await_suspend(std::coroutine_handle<P> parent) noexcept {
      handle.promise().context = detail::contextOf(parent);
      handle.promise().continuation = parent;
      return handle;
    }
    T await_resume() {
      if (handle.promise().error) std::rethrow_exception(handle.promise().error);
      return handle.promise().take();
    }
  };
  Awaiter operator co_await() && noexcept { return Awaiter{handle_}; }

 private:
  explicit Task(Handle handle) : handle_(handle) {}
  Handle handle_;
};

// ---- sleeping and cancellation ----

class SleepAwaiter {
 public:
  explicit SleepAwaiter(Duration d) : duration_(d) {}
  bool await_ready() const noexcept { return false; }
  template <class P>
  bool await_suspend(std::coroutine_handle<P> h) {
    context_ = detail::contextOf(h);
    return suspend(h);
  }
  void await_resume() const;

 private:
  bool suspend(std::coroutine_handle<> h);
  Duration duration_;
  detail::TaskContext* context_ = nullptr;
};

// Suspends the task for `d` on the uptime clock; throws CancellationError when the task is or
// becomes cancelled.
inline SleepAwaiter sleep(Duration d) { return SleepAwaiter(d); }

class CancellationCheck {
 public:
  explicit CancellationCheck(bool throws) : throws_(throws) {}
  bool await_ready() const noexcept { return false; }
  template <class P>
  bool await_suspend(std::coroutine_handle<P> h) noexcept {
    auto* context = detail::contextOf(h);
    cancelled_ = context && context->cancelled;
    return false;  // never suspends
  }
  bool await_resume() const {
    if (throws_ && cancelled_) throw CancellationError();
    return cancelled_;
  }

 private:
  bool throws_;
  bool cancelled_ = false;
};

// `co_await checkCancellation();` throws CancellationError when the task was cancelled.
inline CancellationCheck checkCancellation() { return CancellationCheck(true); }
// `bool cancelled = co_await isCancelled();`
inline CancellationCheck isCancelled() { return CancellationCheck(false); }

// ---- background work ----

template <class F, class... Args>
class BackgroundAwaiter {
 public:
  using Result = std::invoke_result_t<F&, Args&...>;
  BackgroundAwaiter(F work, std::tuple<Args...> args) : work_(std::move(work)), args_(std::move(args)) {}
  bool await_ready() const noexcept { return false; }
  template <class P>
  void await_suspend(std::coroutine_handle<P> h) {
    auto keep = detail::retain(detail::contextOf(h));
    mainExecutor().runInBackground([this, h, keep = std::move(keep)]() mutable {
      try {
        if constexpr (std::is_void_v<Result>) {
          std::apply(work_, args_);
        } else {
          result_.emplace(std::apply(work_, args_));
        }
      } catch (...) {
        error_ = std::current_exception();
      }
      mainExecutor().post([h, keep = std::move(keep)] { h.resume(); });
    });
  }
  Result await_resume() {
    if (error_) std::rethrow_exception(error_);
    if constexpr (!std::is_void_v<Result>) return std::move(*result_);
  }

 private:
  using Stored = std::conditional_t<std::is_void_v<Result>, char, Result>;
  F work_;
  std::tuple<Args...> args_;
  std::optional<Stored> result_;
  std::exception_ptr error_;
};

// Runs `work(args...)` off the main thread (queued under virtual time) and resumes on the main
// thread with its result or its exception. `work` must not touch main-thread state; the
// arguments are copied (or moved) in.
//
// Pass values as arguments rather than capturing them: GCC 12 mis-destroys a lambda whose
// captures have destructors when the lambda is written inside a co_await expression. Hence
//   co_await background(readTranscript, path);              // fine
//   co_await background([](std::string p) { ... }, path);   // fine
//   co_await background([path] { ... });                    // refused at compile time
template <class F, class... Args>
BackgroundAwaiter<F, std::decay_t<Args>...> background(F work, Args&&... args) {
  static_assert(std::is_trivially_destructible_v<F>,
                "pass captured values as arguments to background() (GCC 12 coroutine bug)");
  return BackgroundAwaiter<F, std::decay_t<Args>...>(std::move(work),
                                                     std::tuple<std::decay_t<Args>...>(std::forward<Args>(args)...));
}

// ---- bridging callbacks ----

// The resume side of withContinuation(): call resume() once, from any thread; later calls are
// ignored. If every copy is dropped without a resume, the waiting task never continues (and is
// released with its frame).
template <class T>
class Continuation {
 public:
  struct State {
    std::mutex mutex;
    bool resumed = false;
    std::optional<std::conditional_t<std::is_void_v<T>, char, T>> value;
    std::coroutine_handle<> handle;
    std::shared_ptr<detail::TaskContext> keep;
  };
  explicit Continuation(std::shared_ptr<State> state) : state_(std::move(state)) {}

  template <class... A>
  void resume(A&&... value) const {
    {
      std::lock_guard lock(state_->mutex);
      if (state_->resumed) return;
      state_->resumed = true;
      if constexpr (!std::is_void_v<T>) state_->value.emplace(std::forward<A>(value)...);
    }
    mainExecutor().post([state = state_] { state->handle.resume(); });
  }

 private:
  std::shared_ptr<State> state_;
};

template <class T, class Start>
class ContinuationAwaiter {
 public:
  using State = typename Continuation<T>::State;
  explicit ContinuationAwaiter(Start start) : start_(std::move(start)) {}
  bool await_ready() const noexcept { return false; }
  template <class P>
  void await_suspend(std::coroutine_handle<P> h) {
    state_ = std::make_shared<State>();
    state_->handle = h;
    state_->keep = detail::retain(detail::contextOf(h));
    start_(Continuation<T>(state_));
  }
  T await_resume() {
    if constexpr (!std::is_void_v<T>) return std::move(*state_->value);
  }

 private:
  Start start_;
  std::shared_ptr<State> state_;
};

// Suspends until the Continuation handed to `start` is resumed; answers the value given to it.
// `start` runs at once, on the main thread. As with background(), it may capture only values
// without destructors (pointers, numbers); pass anything else through a named object.
template <class T, class Start>
ContinuationAwaiter<T, Start> withContinuation(Start start) {
  static_assert(std::is_trivially_destructible_v<Start>,
                "capture only trivially destructible values in withContinuation() (GCC 12 coroutine bug)");
  return ContinuationAwaiter<T, Start>(std::move(start));
}

// ---- detached tasks ----

namespace detail {

template <class T>
struct Outcome {
  std::optional<std::conditional_t<std::is_void_v<T>, char, T>> value;
  std::exception_ptr error;
  bool done = false;
};

struct RootTask {
  struct promise_type : PromiseBase {
    RootTask get_return_object() { return RootTask{std::coroutine_handle<promise_type>::from_promise(*this)}; }
    std::suspend_always initial_suspend() noexcept { return {}; }
    std::suspend_never final_suspend() noexcept {
      if (context) context->finished = true;
      return {};
    }
    void return_void() noexcept {}
    void unhandled_exception() noexcept { std::terminate(); }
  };
  std::coroutine_handle<promise_type> handle;
};

template <class T>
RootTask runRoot(Task<T> task, std::shared_ptr<Outcome<T>> outcome) {
  try {
    if constexpr (std::is_void_v<T>) {
      co_await std::move(task);
      outcome->value.emplace('\0');
    } else {
      outcome->value.emplace(co_await std::move(task));
    }
  } catch (...) {
    outcome->error = std::current_exception();
  }
  outcome->done = true;
}

}  // namespace detail

// A spawned task: cancel it, ask whether it has finished, and take its result. Main thread only.
template <class T>
class TaskHandle {
 public:
  TaskHandle() = default;
  TaskHandle(std::shared_ptr<detail::TaskContext> context, std::shared_ptr<detail::Outcome<T>> outcome)
      : context_(std::move(context)), outcome_(std::move(outcome)) {}

  void cancel() const {
    if (!context_ || context_->cancelled) return;
    context_->cancelled = true;
    if (auto wake = std::exchange(context_->wake, nullptr)) wake();
  }
  bool isDone() const { return outcome_ && outcome_->done; }
  // The task's value; rethrows its exception. Only once it is done.
  decltype(auto) result() const {
    if (!isDone()) throw std::logic_error("the task has not finished");
    if (outcome_->error) std::rethrow_exception(outcome_->error);
    if constexpr (!std::is_void_v<T>) return static_cast<const T&>(*outcome_->value);
  }
  // True when the task ended with an exception of type E.
  template <class E>
  bool failedWith() const {
    if (!isDone() || !outcome_->error) return false;
    try {
      std::rethrow_exception(outcome_->error);
    } catch (const E&) {
      return true;
    } catch (...) {
      return false;
    }
  }

 private:
  std::shared_ptr<detail::TaskContext> context_;
  std::shared_ptr<detail::Outcome<T>> outcome_;
};

// Starts `task` on a later turn of the main executor; nobody needs to await it.
template <class T>
TaskHandle<T> spawn(Task<T> task) {
  auto outcome = std::make_shared<detail::Outcome<T>>();
  auto context = std::make_shared<detail::TaskContext>();
  detail::RootTask root = detail::runRoot<T>(std::move(task), outcome);
  root.handle.promise().context = context.get();
  context->root = root.handle;
  mainExecutor().post([context] { context->root.resume(); });
  return TaskHandle<T>(std::move(context), std::move(outcome));
}

}  // namespace kelvo
