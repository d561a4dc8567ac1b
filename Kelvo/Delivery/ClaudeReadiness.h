#pragma once
// The failures of reading the Claude desktop app, and the bounded wait until its view can be read.

#include <chrono>
#include <cstdint>
#include <exception>
#include <functional>
#include <optional>
#include <string>

#include "KelvoCore/Support/UserTextError.h"
#include "Platform/Task.h"

namespace kelvo {

// One accessibility read in the Claude app answered an error status (never 0).
class ClaudeAXReadFailure : public UserTextError {
 public:
  ClaudeAXReadFailure(std::string attribute, std::int32_t status);
  const std::string& attribute() const { return attribute_; }
  std::int32_t status() const { return status_; }

 private:
  std::string attribute_;
  std::int32_t status_;
};

namespace ClaudeReadiness {

// The view did not become readable within the wait.
class TimedOut : public UserTextError {
 public:
  enum class Kind { timedOut };
  TimedOut() : UserTextError("The Claude view did not become ready in time. No message was inserted.") {}
  Kind kind() const { return Kind::timedOut; }
};

inline constexpr int maximumReads = 50;
inline constexpr Duration timeout = std::chrono::seconds(5);
inline constexpr Duration pause = std::chrono::milliseconds(100);

// Whether a read failure means the view is not ready yet (an element that went away, or one that
// could not answer in time).
bool isNotReady(const std::exception_ptr& error);

// Calls `read(n)` for n = 1, 2, ... until it gives a value, pausing `pause` between reads, for at
// most `maximumReads` reads and `timeout` of uptime. A ClaudeAXReadFailure with an invalid-element
// or cannot-complete status counts as not ready; any other error ends the wait unchanged. A value
// read after the deadline is not used. Throws TimedOut when the wait ends without a value, and
// CancellationError when the task is cancelled.
template <class T>
Task<T> wait(int reads, Duration limit, std::function<std::optional<T>(int)> read) {
  const Uptime started = uptime();
  for (int n = 1; n <= reads; ++n) {
    co_await checkCancellation();
    if (uptime() - started >= limit) throw TimedOut();
    std::optional<T> value;
    try {
      value = read(n);
    } catch (...) {
      if (!isNotReady(std::current_exception())) throw;
    }
    if (uptime() - started >= limit) throw TimedOut();
    if (value) co_return std::move(*value);
    if (n < reads) co_await sleep(pause);
  }
  throw TimedOut();
}

}  // namespace ClaudeReadiness

}  // namespace kelvo
