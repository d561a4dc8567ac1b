// The "/kelvo" command in an editor's whole text: it parses exactly when the Return diagnostics
// classify the text as a command and the whole rule (with every other condition met) takes it, and
// a parsed command is the word, one whitespace character and the instructions unchanged.

#include "FuzzSupport.h"
#include "KelvoCore/Commands/KelvoCommand.h"
#include "KelvoCore/Commands/ReturnDiagnosticHistory.h"
#include "KelvoCore/Support/Text.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace kelvo;
  const std::string_view text = fuzz::bytes(data, size);
  const auto command = KelvoCommand::parse(text);

  FUZZ_CHECK(command.has_value() == (classifyReturnInput(text) == ReturnInputClassification::command));
  for (const auto shortcut : {KelvoReturnShortcut::plain, KelvoReturnShortcut::command}) {
    FUZZ_CHECK(KelvoCommandPolicy::command(KelvoCommandPolicy::codexBundleID, true, true, CompositionState::clear,
                                           shortcut, false, text) == command);
  }
  FUZZ_CHECK(!KelvoCommandPolicy::command(KelvoCommandPolicy::claudeBundleID, true, true, CompositionState::unknown,
                                          KelvoReturnShortcut::plain, false, text));
  if (!command) return 0;

  FUZZ_CHECK(size <= KelvoCommand::maximumEditorBytes);
  FUZZ_CHECK(KelvoCommand::beginsWithCommandWord(text));
  FUZZ_CHECK(text.ends_with(command->instruction));
  const std::string_view separator = text.substr(6, size - 6 - command->instruction.size());
  if (separator.empty()) {
    FUZZ_CHECK(size == 6);
  } else {
    FUZZ_CHECK(text::isWhitespace(text::decodeAt(separator, 0, nullptr)));
    FUZZ_CHECK(text::graphemeCount(separator) == 1);
  }
  return 0;
}
