#pragma once
// The on-screen window list and its owners.
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <vector>
#include "Platform/Runtime.h"

namespace kelvo::platform {

struct WindowInfo {
  std::optional<std::string> ownerName;
  std::int32_t ownerPid = 0;
  friend bool operator==(const WindowInfo&, const WindowInfo&) = default;
};

// The on-screen window list. A query blocks for as long as the system takes (see setQueryTime);
// it answers nothing when the system cannot list the windows. Thread-safe.
class WindowList {
 public:
  std::optional<std::vector<WindowInfo>> onScreenWindows() const;
  void setWindows(std::optional<std::vector<WindowInfo>> windows);
  void setQueryTime(Duration d);

 private:
  mutable std::mutex mutex_;
  std::optional<std::vector<WindowInfo>> windows_;
  Duration queryTime_{0};
};

}  // namespace kelvo::platform
