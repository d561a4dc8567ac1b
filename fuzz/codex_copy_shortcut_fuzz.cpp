// Codex's "keybindings.json" as the copy-link shortcut policy judges it (a shortcut exactly when
// one is usable, always Command+Option+L), and the thread id of a copied link.

#include "KelvoCore/Commands/CodexCopyShortcutPolicy.h"
#include "KelvoCore/Support/Digest.h"
#include "KeybindingChecks.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace kelvo;
  using D = CodexCopyShortcutDisposition;
  const std::string text(fuzz::bytes(data, size));
  const CodexCopyShortcutAssessment assessment = CodexCopyShortcutPolicy::assess(text, true, false);
  FUZZ_CHECK((assessment.disposition == D::oversized) == (size > CodexCopyShortcutPolicy::maximumBytes));
  const bool usable = assessment.disposition == D::standard || assessment.disposition == D::custom;
  FUZZ_CHECK(assessment.shortcut.has_value() == usable);
  if (assessment.shortcut) {
    FUZZ_CHECK(assessment.shortcut->keyCode == CodexCopyShortcutPolicy::standardShortcut.keyCode);
    FUZZ_CHECK(assessment.shortcut->command && assessment.shortcut->option);
  }
  FUZZ_CHECK(!assessment.statusDescription().empty());
  fuzz::checkKeySequence(text);

  if (const auto id = CodexDeepLink::threadID(text)) {
    FUZZ_CHECK(digest::isUUID(*id) && text::asciiLowercased(*id) == *id);
    FUZZ_CHECK(text::asciiLowercased(text) == text::asciiLowercased(CodexDeepLink::threadPrefix) + *id);
  }
  return 0;
}
