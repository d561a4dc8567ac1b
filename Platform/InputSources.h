#pragma once
// The current keyboard input source and keyboard layout.
#include <mutex>
#include <optional>
#include <string>

namespace kelvo::platform {

// A keyboard input source. Properties the system does not give are missing.
struct InputSource {
  std::optional<std::string> id;
  std::optional<std::string> type;
  std::optional<std::string> inputModeID;
  std::optional<bool> asciiCapable;
  friend bool operator==(const InputSource&, const InputSource&) = default;
};

// Thread-safe: probes read it off the main thread.
class InputSources {
 public:
  std::optional<InputSource> currentKeyboardSource() const;
  std::optional<InputSource> currentKeyboardLayout() const;
  void setCurrent(std::optional<InputSource> source, std::optional<InputSource> layout);

 private:
  mutable std::mutex mutex_;
  std::optional<InputSource> source_;
  std::optional<InputSource> layout_;
};

}  // namespace kelvo::platform
