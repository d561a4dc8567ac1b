/*
 * Turns the owner names of the on-screen windows into present, absent or unavailable, and runs
 * that query on a worker thread so that a slow window list can't hold up the caller. read() takes
 * and times the names, and classify() judges them. readFresh() marks a reading as in flight,
 * queues a job and waits on a box shared with that job; the worker in run() fills the box, clears
 * the mark and signals. The destructor lets queued jobs finish before it joins the worker.
 */
#include "Kelvo/Common/GoogleIMEWindowReader.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <memory>

#include "Platform/Desktop.h"
#include "Platform/Runtime.h"

namespace kelvo {

namespace {

// Cuts toward zero and stops at 0: 0.0129 s gives 12, a negative span gives 0.
long long milliseconds(double s) {
  const double ms = std::trunc(s * 1000);
  return ms < 0 ? 0 : static_cast<long long>(ms);
}

}  // namespace

namespace GoogleIMEWindowDiagnostic {

std::string_view rawValue(State state) {
  switch (state) {
    case State::present:
      return "presence";
    case State::absent:
      return "absence";
    case State::unavailable:
      return "unavailable";
  }
  return "unavailable";
}

GoogleIMEWindowPolicy::State policyState(State state) {
  switch (state) {
    case State::present:
      return GoogleIMEWindowPolicy::State::present;
    case State::absent:
      return GoogleIMEWindowPolicy::State::absent;
    case State::unavailable:
      return GoogleIMEWindowPolicy::State::unavailable;
  }
  return GoogleIMEWindowPolicy::State::unavailable;
}

std::string Sample::summary(double now) const {
  return "state=" + std::string(rawValue(state)) + ", age_ms=" + std::to_string(milliseconds(now - started)) +
         ", query_ms=" + std::to_string(milliseconds(duration));
}

Sample read() {
  Sample sample;
  sample.started = uptimeSeconds();
  std::optional<std::vector<std::optional<std::string>>> owners;
  if (auto windows = platform::desktop().windowList().onScreenWindows()) {
    owners.emplace();
    // One name beyond the limit is kept, so a list of 3000 becomes 2049 and classify() still sees
    // it as too long.
    const std::size_t count = std::min(windows->size(), maximumOwners + 1);
    owners->reserve(count);
    for (std::size_t i = 0; i < count; ++i) owners->push_back((*windows)[i].ownerName);
  }
  sample.duration = uptimeSeconds() - sample.started;
  sample.state = sample.duration > maximumQueryDuration ? State::unavailable : classify(owners);
  return sample;
}

State classify(const std::optional<std::vector<std::optional<std::string>>>& ownerNames) {
  if (!ownerNames || ownerNames->size() > maximumOwners) return State::unavailable;
  bool unnamed = false;
  for (const auto& name : *ownerNames) {
    if (!name) {
      // No early return here: a later window may still be the renderer, which outweighs an unnamed
      // one.
      unnamed = true;
    } else if (*name == rendererOwnerName) {
      return State::present;
    }
  }
  return unnamed ? State::unavailable : State::absent;
}

}  // namespace GoogleIMEWindowDiagnostic

GoogleIMEWindowReader::GoogleIMEWindowReader(Query query) : query_(std::move(query)) {
  worker_ = std::thread([this] { run(); });
}

GoogleIMEWindowReader::~GoogleIMEWindowReader() {
  {
    std::lock_guard guard(queueLock_);
    // Set under the lock, so the worker can't miss it between testing the condition and going to
    // sleep.
    stopping_ = true;
  }
  queueChanged_.notify_all();
  worker_.join();
}

void GoogleIMEWindowReader::run() {
  for (;;) {
    std::function<void()> job;
    {
      std::unique_lock guard(queueLock_);
      queueChanged_.wait(guard, [this] { return stopping_ || !jobs_.empty(); });
      if (jobs_.empty()) return;  // stopping, nothing left to run
      job = std::move(jobs_.front());
      jobs_.pop_front();
    }
    job();
  }
}

std::optional<GoogleIMEWindowReader::Sample> GoogleIMEWindowReader::readFresh(double maximumWait) {
  if (!(maximumWait > 0) || !std::isfinite(maximumWait)) return std::nullopt;
  const double wait = std::min(maximumWait, longestWait);
  const double started = uptimeSeconds();
  {
    std::lock_guard guard(lock_);
    // The mark outlasts a caller that gave up, so a slow query makes later calls return at once
    // instead of piling up jobs.
    if (inFlight_) return std::nullopt;
    inFlight_ = true;
  }

  // One box per call, so that a late result never reaches a later caller.
  struct ResultBox {
    std::mutex lock;
    std::condition_variable signalled;
    std::optional<Sample> sample;
    bool done = false;
  };
  auto box = std::make_shared<ResultBox>();
  {
    std::lock_guard guard(queueLock_);
    jobs_.push_back([this, box] {
      Sample sample = query_();
      {
        std::lock_guard g(box->lock);
        box->sample = sample;
      }
      {
        // Cleared before done is set, so a caller that has its result can start the next reading
        // at once.
        std::lock_guard g(lock_);
        inFlight_ = false;
      }
      {
        std::lock_guard g(box->lock);
        box->done = true;
      }
      box->signalled.notify_all();
    });
  }
  queueChanged_.notify_all();

  std::unique_lock guard(box->lock);
  // The real wait may be longer than `wait` (under virtual time); lateness is judged below.
  const Duration realWait = realTimeWait(std::chrono::duration_cast<Duration>(std::chrono::duration<double>(wait)));
  const bool arrived = box->signalled.wait_for(guard, realWait, [&] { return box->done; });
  if (!arrived) return std::nullopt;
  // With a start at 10.000 and a wait of 0.025, a result seen at 10.030 is dropped even though it
  // arrived.
  if (uptimeSeconds() > started + wait) return std::nullopt;
  return box->sample;
}

}  // namespace kelvo
