#include "KelvoCore/Transcripts/RelayFormatter.h"

#include "KelvoCore/Support/Text.h"
#include "KelvoCore/Transcripts/ClaudeCodePaste.h"

namespace kelvo::RelayFormatter {

namespace {

// Whether the Codex tool's terminal editor would take a paste of `text` as a command ("/") or a
// shell command ("!"): decided on the first character it keeps. It drops control characters
// other than tabs and line ends (C1 included) and keeps invisible format characters; a first
// blank keeps it in plain text. An escape goes with a part of what follows it that depends on
// the sequence (a control sequence whole, another escape alone), so one that comes first may
// leave either.
bool switchesCodexEditor(std::string_view text) {
  for (std::size_t i = 0; i < text.size();) {
    std::size_t length = 1;
    const char32_t c = text::decodeAt(text, i, &length);
    i += length;
    if (c == 0x1B) return true;
    if ((c < 0x20 && c != '\t' && c != '\n' && c != '\r') || (c >= 0x7F && c <= 0x9F)) continue;
    return c == '!' || c == '/';
  }
  return false;
}

}  // namespace

std::string render(Agent source, std::span<const Message> messages, std::string_view instruction,
                   const std::optional<std::string>& assistantLabel) {
  std::string out = text::trimmed(instruction);
  if (ClaudeCodePaste::switchesEditorMode(out) || switchesCodexEditor(out)) out.insert(0, "Instructions: ");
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
