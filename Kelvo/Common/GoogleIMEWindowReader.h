#pragma once
// Whether the Google Japanese Input candidate window is on screen, read from the window list, and
// a reader that serves one fresh reading to the main thread within a short, bounded wait.

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "KelvoCore/Commands/GoogleIMEWindowPolicy.h"

namespace kelvo {

namespace GoogleIMEWindowDiagnostic {

enum class State { present, absent, unavailable };

// "presence", "absence", "unavailable".
std::string_view rawValue(State state);
GoogleIMEWindowPolicy::State policyState(State state);

// The owner name of the candidate window.
inline constexpr std::string_view rendererOwnerName = "GoogleJapaneseInputRenderer";
// Lists longer than this are not classified.
inline constexpr std::size_t maximumOwners = 2048;
// Readings that took longer than this (seconds) count as unavailable.
inline constexpr double maximumQueryDuration = 0.25;

struct Sample {
  State state = State::unavailable;
  double started = 0;   // uptime seconds just before the window list was asked for
  double duration = 0;  // seconds until the owner names were taken
  bool operator==(const Sample&) const = default;

  // "state=<raw value>, age_ms=<a>, query_ms=<q>"; `now` is a reading of the same uptime clock.
  std::string summary(double now) const;
};

// One synchronous reading of the on-screen window owners; may block as long as the system takes.
Sample read();

// No list: unavailable. Over 2048 names: unavailable. The renderer's name anywhere: present.
// Empty: absent. An unnamed window: unavailable. Otherwise absent.
State classify(const std::optional<std::vector<std::optional<std::string>>>& ownerNames);

}  // namespace GoogleIMEWindowDiagnostic

// Runs one window-list query at a time on its own serial queue; the caller waits at most 25 ms.
class GoogleIMEWindowReader {
 public:
  using Sample = GoogleIMEWindowDiagnostic::Sample;
  using Query = std::function<Sample()>;

  static constexpr double longestWait = 0.025;

  explicit GoogleIMEWindowReader(Query query = GoogleIMEWindowDiagnostic::read);
  // Waits for a query that is still running.
  ~GoogleIMEWindowReader();
  GoogleIMEWindowReader(const GoogleIMEWindowReader&) = delete;
  GoogleIMEWindowReader& operator=(const GoogleIMEWindowReader&) = delete;

  // Starts one fresh reading and waits for it at most min(maximumWait, 0.025) seconds. Nothing
  // when the wait is not a positive finite number, when a reading is already running, or when
  // the result came late by the wait or by the uptime clock. Main thread.
  std::optional<Sample> readFresh(double maximumWait);

 private:
  void run();

  Query query_;
  std::mutex lock_;  // guards inFlight_
  bool inFlight_ = false;

  std::mutex queueLock_;
  std::condition_variable queueChanged_;
  std::deque<std::function<void()>> jobs_;
  bool stopping_ = false;
  std::thread worker_;
};

}  // namespace kelvo
