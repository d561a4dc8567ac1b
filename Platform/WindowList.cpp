/*
 * Serves a stored window list after a settable delay, with one mutex guarding both.
 */
#include "Platform/WindowList.h"

namespace kelvo::platform {

std::optional<std::vector<WindowInfo>> WindowList::onScreenWindows() const {
  Duration queryTime;
  std::optional<std::vector<WindowInfo>> windows;
  {
    std::lock_guard lock(mutex_);
    queryTime = queryTime_;
    windows = windows_;
  }
  // Waits with the mutex released, so setters are not held up; changes made meanwhile miss this
  // answer.
  mainExecutor().block(queryTime);
  return windows;
}

void WindowList::setWindows(std::optional<std::vector<WindowInfo>> windows) {
  std::lock_guard lock(mutex_);
  windows_ = std::move(windows);
}

void WindowList::setQueryTime(Duration d) {
  std::lock_guard lock(mutex_);
  queryTime_ = d;
}

}  // namespace kelvo::platform
