// Codex's "keybindings.json" as the Return-key policy judges it, and the key-sequence grammar on
// the raw bytes.

#include "KeybindingChecks.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace kelvo;
  using D = CodexKeybindingDisposition;
  const std::string text(fuzz::bytes(data, size));
  const CodexKeybindingAssessment assessment = CodexKeybindingPolicy::assess(text, true, false);
  // Holds in both directions: an input of exactly maximumBytes must not be oversized, one byte
  // more must be.
  FUZZ_CHECK((assessment.disposition == D::oversized) == (size > CodexKeybindingPolicy::maximumBytes));
  // One-way: a custom submit binding limits the disposition to these three, but they may also
  // occur without one.
  FUZZ_CHECK(!assessment.hasCustomSubmit || assessment.disposition == D::customNonConflicting ||
             assessment.disposition == D::conflicting || assessment.disposition == D::unknownSyntax);
  FUZZ_CHECK(assessment.allowsLineBreakProbe() ==
             (assessment.disposition == D::standard || assessment.disposition == D::customNonConflicting));
  FUZZ_CHECK(!assessment.statusDescription().empty());
  // Takes the whole input as one sequence, whatever the disposition, oversized included.
  fuzz::checkKeySequence(text);
  return 0;
}
