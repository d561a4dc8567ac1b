#pragma once
// Repeating one read of a page that may still be changing until it yields a value, and the typed
// read failures of the ChatGPT automation.
//
// capture() tolerates the transient accessibility statuses (invalid element, cannot complete) and
// a click hit test that the page's tree has not caught up with; every other error ends it at once.
// ChatGPTQuestionReadback::confirm() is the one client with a classification of its own: the
// editor may still show its text from before the write (read again), the question (done) or
// anything else (stop at once; the question is never written twice).

#include <cstddef>
#include <exception>
#include <functional>
#include <optional>
#include <string>

#include "Kelvo/Consultation/ChatGPTDeliveryTrace.h"
#include "KelvoCore/Support/UserTextError.h"
#include "Platform/Accessibility.h"
#include "Platform/Task.h"

namespace kelvo {

// A failed accessibility read: the attribute and the status it answered.
class ChatGPTAXReadFailure : public UserTextError {
 public:
  ChatGPTAXReadFailure(ChatGPTDeliveryTrace::Attribute attribute, int status);
  ChatGPTDeliveryTrace::Attribute attribute() const { return attribute_; }
  int status() const { return status_; }
  bool isTransient() const {
    return status_ == platform::ax::invalidElement || status_ == platform::ax::cannotComplete;
  }

 private:
  ChatGPTDeliveryTrace::Attribute attribute_;
  int status_;
};

namespace ChatGPTInitialPageReadiness {
// The wait for an empty ChatGPT tab ran out of time.
class TimedOut : public UserTextError {
 public:
  TimedOut() : UserTextError("The operation couldn’t be completed. (ChatGPTInitialPageReadiness.Failure error 0.)") {}
};
}  // namespace ChatGPTInitialPageReadiness

namespace ChatGPTPointerHit {
// The element at a click point is a container above the control: the page's accessibility tree
// has not caught up yet, so the read is repeated.
class ContainerHit : public UserTextError {
 public:
  ContainerHit() : UserTextError("The operation couldn’t be completed. (ChatGPTPointerHit.Failure error 0.)") {}
};
}  // namespace ChatGPTPointerHit

namespace ChatGPTStableSnapshot {

// Out of reads or time. Callers replace it with a sentence of their own.
class OutOfReads : public UserTextError {
 public:
  OutOfReads() : UserTextError("The operation couldn’t be completed. (ChatGPTStableSnapshot.Failure error 0.)") {}
};

// A task sleep of 0.1 seconds.
Task<void> defaultPause();

// True for the failures that count as a read that found nothing yet.
bool isRetriedFailure(const std::exception_ptr& error);

// Repeats `read(attempt)` (attempts counted from 1) until it returns a value, at most
// `maximumReads` times with a pause between reads, and never returns a value read after `timeout`
// seconds. Throws OutOfReads when out of reads or time, CancellationError when cancelled.
template <class T>
Task<T> capture(int maximumReads, double timeout, std::function<std::optional<T>(int)> read,
                std::function<double()> now = uptimeSeconds, std::function<Task<void>()> pause = defaultPause) {
  if (maximumReads < 1 || !(timeout > 0)) throw OutOfReads();
  const double start = now();
  for (int attempt = 1;; ++attempt) {
    co_await checkCancellation();
    if (!(now() - start < timeout)) throw OutOfReads();
    std::optional<T> value;
    try {
      value = read(attempt);
    } catch (...) {
      if (!isRetriedFailure(std::current_exception())) throw;
    }
    if (!(now() - start < timeout)) throw OutOfReads();
    if (value) co_return std::move(*value);
    if (attempt >= maximumReads) throw OutOfReads();
    co_await pause();
  }
}

}  // namespace ChatGPTStableSnapshot

namespace ChatGPTQuestionReadback {

using Observation = ChatGPTDeliveryTrace::QuestionObservation;

class NotConfirmed : public UserTextError {
 public:
  enum class Case { changedText, timedOut };
  explicit NotConfirmed(Case c)
      : UserTextError(c == Case::changedText
                          ? "The operation couldn’t be completed. (ChatGPTQuestionReadback.Failure error 0.)"
                          : "The operation couldn’t be completed. (ChatGPTQuestionReadback.Failure error 1.)"),
        case_(c) {}
  Case failureCase() const { return case_; }

 private:
  Case case_;
};

// Texts read from the page are compared by canonical equivalence, never by bytes alone: a page
// may hand back the same text in another normalisation form.
bool sameText(const std::string& a, const std::string& b);

// Reads the editor (up to 20 times within 2.0 seconds) until it shows exactly `expected`.
// `observe` is told every reading: its attempt, what it saw and its UTF-16 length.
Task<void> confirm(std::string expected, std::string originalEmpty, std::function<std::string()> read,
                   std::function<void(int, Observation, std::size_t)> observe,
                   std::function<double()> now = uptimeSeconds,
                   std::function<Task<void>()> pause = ChatGPTStableSnapshot::defaultPause);

}  // namespace ChatGPTQuestionReadback

}  // namespace kelvo
