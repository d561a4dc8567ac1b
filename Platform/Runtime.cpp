#include "Platform/Runtime.h"

#include <cstdio>
#include <cstdlib>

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

bool Cancellable::isCancelled() const noexcept { return !flag_ || flag_->load(); }

Timer& Timer::operator=(Timer&& other) noexcept {
  if (this != &other) {
    cancel();
    handle_ = std::move(other.handle_);
  }
  return *this;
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
  installed.compare_exchange_strong(expected, nullptr);
}

}  // namespace detail
}  // namespace kelvo
