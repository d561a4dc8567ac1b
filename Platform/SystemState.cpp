/*
 * Keeps copies of system state for others to read. The InputSources and WindowList methods lock
 * their object's mutex and answer by value, so a reader on another thread never holds a reference
 * into data being replaced. BundleInfo takes no lock and answers nothing for a missing key or a
 * value of another type.
 */
#include "Platform/SystemState.h"

namespace kelvo::platform {

std::optional<InputSource> InputSources::currentKeyboardSource() const {
  std::lock_guard lock(mutex_);
  return source_;
}

std::optional<InputSource> InputSources::currentKeyboardLayout() const {
  std::lock_guard lock(mutex_);
  return layout_;
}

void InputSources::setCurrent(std::optional<InputSource> source, std::optional<InputSource> layout) {
  std::lock_guard lock(mutex_);
  source_ = std::move(source);
  layout_ = std::move(layout);
}

std::optional<std::vector<WindowInfo>> WindowList::onScreenWindows() const {
  Duration queryTime;
  std::optional<std::vector<WindowInfo>> windows;
  {
    std::lock_guard lock(mutex_);
    queryTime = queryTime_;
    windows = windows_;
  }
  // Waits after the lock is released, so setWindows() is not held up; the answer is the list as it
  // stood before the wait.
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

std::optional<std::string> BundleInfo::string(const std::string& key) const {
  auto it = values_.find(key);
  if (it == values_.end()) return std::nullopt;
  if (auto* s = std::get_if<std::string>(&it->second)) return *s;
  return std::nullopt;
}

std::optional<bool> BundleInfo::boolean(const std::string& key) const {
  auto it = values_.find(key);
  if (it == values_.end()) return std::nullopt;
  if (auto* b = std::get_if<bool>(&it->second)) return *b;
  return std::nullopt;
}

}  // namespace kelvo::platform
