#pragma once
// A content-free record of each Claude delivery attempt of this run: how far it got, a few counts
// read from the Claude window, the last unexpected accessibility failure, its duration and its end.
// Never holds message text, editor contents, labels or addresses; nothing of it is saved.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "Platform/Runtime.h"

namespace kelvo {

class ClaudeRelayDiagnosticHistory {
 public:
  enum class Stage {
    launch,
    sourceRoute,
    sourceSnapshot,
    navigationOpen,
    navigationWait,
    targetSnapshot,
    targetRecheck,
    insertion,
    submission,
  };
  static std::string_view rawValue(Stage stage);

  // The most attempts kept.
  static constexpr std::size_t capacity = 8;

  struct Attempt {
    std::string transferID;
    std::string attemptID;
    WallTime started{};
    Stage stage = Stage::launch;
    std::optional<bool> routeMatches;
    std::optional<int> pages;
    std::optional<int> codePages;
    std::string front = "Unread";
    std::optional<int> editors;
    std::optional<int> parents;
    std::optional<std::string> axFailure;
    int readinessReads = 0;
    std::int64_t elapsedMilliseconds = 0;
    std::string outcome = "In progress";

    std::string line() const;
  };

  // Starts a new attempt; an unfinished one is dropped.
  void begin(std::string_view transferID, WallTime now);
  // Sets the active attempt's stage and forgets the counts of the previous read.
  void stage(Stage stage);
  // Records an accessibility status; success, no-value and unsupported are not failures.
  void axFailure(std::string_view attribute, std::int32_t code);
  void finish(bool succeeded, bool retryable, WallTime now);

  // The attempt in progress, for the delivery code's counters; null without one.
  Attempt* active() { return active_ ? &*active_ : nullptr; }
  const std::vector<Attempt>& completed() const { return completed_; }
  std::string description() const;

 private:
  std::vector<Attempt> completed_;
  std::optional<Attempt> active_;
};

}  // namespace kelvo
