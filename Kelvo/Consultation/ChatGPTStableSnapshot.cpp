/*
 * Holds the untemplated half of the repeated-read helpers and the check that a written question
 * really shows in the editor. confirm() wraps the caller's reader in a classifying step and hands
 * it to capture(), which asks isRetriedFailure() whether an exception thrown by a read ends the
 * wait or costs only that read.
 */
#include "Kelvo/Consultation/ChatGPTStableSnapshot.h"

#include <chrono>

#include "KelvoCore/Support/Text.h"

namespace kelvo {

ChatGPTAXReadFailure::ChatGPTAXReadFailure(ChatGPTDeliveryTrace::Attribute attribute, int status)
    : UserTextError(
          "The view could not be read completely. Attribute=" + std::string(ChatGPTDeliveryTrace::rawValue(attribute)) +
          ", AXstatus=" + std::to_string(status) + ". Existing content is kept."),
      attribute_(attribute),
      status_(status) {}

namespace ChatGPTStableSnapshot {

Task<void> defaultPause() { co_await sleep(std::chrono::milliseconds(100)); }

// The type behind an exception_ptr is reachable only by rethrowing, so the catch clauses do the
// classification.
bool isRetriedFailure(const std::exception_ptr& error) {
  try {
    std::rethrow_exception(error);
  } catch (const ChatGPTAXReadFailure& failure) {
    return failure.isTransient();
  } catch (const ChatGPTPointerHit::ContainerHit&) {
    return true;
  } catch (...) {
    return false;
  }
}

}  // namespace ChatGPTStableSnapshot

namespace ChatGPTQuestionReadback {

bool sameText(const std::string& a, const std::string& b) { return a == b || text::canonicallyEquivalent(a, b); }

Task<void> confirm(std::string expected, std::string originalEmpty, std::function<std::string()> read,
                   std::function<void(int, Observation, std::size_t)> observe, std::function<double()> now,
                   std::function<Task<void>()> pause) {
  // With a blank question, or one equal to the untouched editor's text, a reading could not prove
  // that the write arrived, so this stops before the first read.
  if (text::trimmed(expected).empty() || sameText(expected, originalEmpty))
    throw NotConfirmed(NotConfirmed::Case::changedText);
  std::function<std::optional<bool>(int)> one = [&](int attempt) -> std::optional<bool> {
    const std::string shown = read();
    Observation seen = sameText(shown, expected)        ? Observation::expected
                       : sameText(shown, originalEmpty) ? Observation::originalEmpty
                                                        : Observation::different;
    observe(attempt, seen, text::utf16Length(shown));
    // No value makes capture() pause and read again.
    if (seen == Observation::originalEmpty) return std::nullopt;
    if (seen == Observation::expected) return true;
    // isRetriedFailure() does not list NotConfirmed, so this passes straight out of capture().
    throw NotConfirmed(NotConfirmed::Case::changedText);
  };
  bool timedOut = false;
  try {
    co_await ChatGPTStableSnapshot::capture<bool>(20, 2.0, one, now, pause);
  } catch (const ChatGPTStableSnapshot::OutOfReads&) {
    timedOut = true;
  }
  // Only running out is translated; cancellation and read failures keep their own types.
  if (timedOut) throw NotConfirmed(NotConfirmed::Case::timedOut);
}

}  // namespace ChatGPTQuestionReadback

}  // namespace kelvo
