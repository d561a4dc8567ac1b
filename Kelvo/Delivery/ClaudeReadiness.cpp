/*
 * Builds the error for a failed read and sorts failures for the polling loop in wait: one that
 * counts as not ready leads to another read, while any other leaves the loop unchanged.
 */
#include "Kelvo/Delivery/ClaudeReadiness.h"

#include "Platform/Accessibility.h"

namespace kelvo {

ClaudeAXReadFailure::ClaudeAXReadFailure(std::string attribute, std::int32_t status)
    : UserTextError("Couldn't read the Claude view. AX status=" + std::to_string(status) +
                    ". Message content is kept."),
      attribute_(std::move(attribute)),
      status_(status) {}

namespace ClaudeReadiness {

bool isNotReady(const std::exception_ptr& error) {
  try {
    // Rethrowing recovers the stored error's type, so the pointer must not be null.
    std::rethrow_exception(error);
  } catch (const ClaudeAXReadFailure& failure) {
    return failure.status() == platform::ax::invalidElement || failure.status() == platform::ax::cannotComplete;
  } catch (...) {
    return false;
  }
}

}  // namespace ClaudeReadiness

}  // namespace kelvo
