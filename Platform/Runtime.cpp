/*
 * Keeps the process-wide executor pointer, the cancel flag that copies of a handle share, and the
 * delivery of change notifications. The notifier owns the callback table, while subscriptions and
 * the posted delivery hold it weakly, so either side may be destroyed first. With an executor
 * installed, the pending flag folds repeated notify calls into one posted delivery.
 */
#include "Platform/Runtime.h"

#include <cstdio>
#include <cstdlib>
#include <utility>
#include <vector>

namespace kelvo {

namespace {
std::atomic<Executor*> installed{nullptr};
}

Cancellable Cancellable::make() {
  Cancellable handle;
  handle.flag_ = std::make_shared<std::atomic<bool>>(false);
  return handle;
}

void Cancellable::cancel() const noexcept {
  if (flag_) flag_->store(true);
}

// A moved-from handle has no flag either, so a Timer that was moved from reads as inactive.
bool Cancellable::isCancelled() const noexcept { return !flag_ || flag_->load(); }

Timer& Timer::operator=(Timer&& other) noexcept {
  if (this != &other) {
    // Has to come before the assignment: once the handle is overwritten, this Timer can no longer
    // reach the old work.
    cancel();
    handle_ = std::move(other.handle_);
  }
  return *this;
}

struct ChangeNotifier::Subscription::Shared {
  std::map<std::uint64_t, std::function<void()>> callbacks;
  std::uint64_t nextID = 1;
  bool pending = false;

  void deliver() {
    // Cleared before the callbacks run, so a notify made by one of them schedules another delivery
    // instead of being absorbed by this one.
    pending = false;
    // Callbacks may add or erase entries, so the loop walks a copy of the ids. A subscription
    // added during delivery is not in the copy and waits for the next one.
    std::vector<std::uint64_t> ids;
    ids.reserve(callbacks.size());
    for (const auto& entry : callbacks) ids.push_back(entry.first);
    for (const auto id : ids) {
      // A callback may end its own or another subscription; ended ones are skipped.
      const auto it = callbacks.find(id);
      if (it == callbacks.end()) continue;
      auto callback = it->second;  // the entry may be erased while it runs
      callback();
    }
  }
};

ChangeNotifier::Subscription& ChangeNotifier::Subscription::operator=(Subscription&& other) noexcept {
  if (this != &other) {
    reset();
    shared_ = std::move(other.shared_);
    id_ = std::exchange(other.id_, 0);
  }
  return *this;
}

void ChangeNotifier::Subscription::reset() noexcept {
  // An empty subscription has id 0, which matches no entry because ids start at 1.
  if (auto shared = shared_.lock()) shared->callbacks.erase(id_);
  shared_.reset();
  id_ = 0;
}

bool ChangeNotifier::Subscription::isActive() const noexcept {
  const auto shared = shared_.lock();
  return shared && shared->callbacks.count(id_) != 0;
}

ChangeNotifier::ChangeNotifier() : shared_(std::make_shared<Subscription::Shared>()) {}
ChangeNotifier::~ChangeNotifier() = default;

ChangeNotifier::Subscription ChangeNotifier::subscribe(std::function<void()> callback) {
  const auto id = shared_->nextID++;
  shared_->callbacks.emplace(id, std::move(callback));
  return Subscription(shared_, id);
}

void ChangeNotifier::notify() {
  ++count_;
  if (shared_->pending) return;
  if (!hasMainExecutor()) {
    shared_->deliver();
    return;
  }
  shared_->pending = true;
  mainExecutor().post([weak = std::weak_ptr<Subscription::Shared>(shared_)] {
    if (auto shared = weak.lock()) shared->deliver();
  });
}

Executor& mainExecutor() {
  Executor* executor = installed.load();
  if (!executor) {
    std::fputs("kelvo: no main executor is installed\n", stderr);
    std::abort();
  }
  return *executor;
}

bool hasMainExecutor() { return installed.load() != nullptr; }

namespace detail {

void installMainExecutor(Executor* executor) {
  Executor* expected = nullptr;
  if (!installed.compare_exchange_strong(expected, executor)) {
    std::fputs("kelvo: a main executor is already installed\n", stderr);
    std::abort();
  }
}

void uninstallMainExecutor(Executor* executor) {
  Executor* expected = executor;
  // Swaps only if this executor is the installed one; otherwise the pointer stays as it is.
  installed.compare_exchange_strong(expected, nullptr);
}

}  // namespace detail
namespace {
std::atomic<bool> shuttingDown{false};
}  // namespace

void beginShutdown() noexcept { shuttingDown = true; }
bool isShuttingDown() noexcept { return shuttingDown; }

}  // namespace kelvo
