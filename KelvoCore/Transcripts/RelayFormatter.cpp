#include "KelvoCore/Transcripts/RelayFormatter.h"

#include "KelvoCore/Support/Text.h"
#include "KelvoCore/Transcripts/ClaudeCodePaste.h"

namespace kelvo::RelayFormatter {

std::string render(Agent source, std::span<const Message> messages, std::string_view instruction,
                   const std::optional<std::string>& assistantLabel) {
  std::string out = text::trimmed(instruction);
  if (ClaudeCodePaste::switchesEditorMode(out)) out.insert(0, "Instructions: ");
  bool first = out.empty();
  for (const auto& message : messages) {
    if (!first) out += "\n\n";
    first = false;
    if (message.role == "assistant") {
      out += assistantLabel ? std::string_view(*assistantLabel) : rawValue(source);
    } else {
      out += "me";
    }
    out += ": ";
    out += message.text;
  }
  return out;
}

}  // namespace kelvo::RelayFormatter
