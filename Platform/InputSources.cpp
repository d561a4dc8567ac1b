/*
 * Stores the latest keyboard source and layout under one mutex. setCurrent() replaces both in one
 * locked step, but each getter locks separately, so two reads may straddle a change.
 */
#include "Platform/InputSources.h"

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

}  // namespace kelvo::platform
