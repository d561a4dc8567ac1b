#pragma once
// The one text form of a transfer: the instruction, then each message under its speaker's label.
// The same arguments always give the same bytes (receipt checks search for them).

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "KelvoCore/Transcripts/Conversation.h"

namespace kelvo::RelayFormatter {

// Blocks joined by one empty line: the trimmed instruction (when not empty), then "label: text"
// for each message. Assistant messages are labelled `assistantLabel` when given (even empty), else
// the source agent's raw value; every other role is "me". Message texts are kept as stored.
// A transfer may be pasted into either agent's terminal editor, where a first "!" switches to
// shell commands (Claude Code and the Codex tool alike) and a first "/" may run a command: an
// instruction that begins so in either editor, once it dropped the characters it drops (Claude
// Code invisible ones, both control characters), is written after "Instructions: ", so that the
// transfer arrives as a message.
std::string render(Agent source, std::span<const Message> messages, std::string_view instruction,
                   const std::optional<std::string>& assistantLabel = std::nullopt);

}  // namespace kelvo::RelayFormatter
