#pragma once
// One message keeps one id whichever reader gives it. A Codex thread that its tool took back (a
// rewind) is read through the tool's stored history, whose messages carry ids of their own
// ("stored/<turn>/<item>" and the digest); before the rewind the thread's own transcript gave the
// same messages other ids, and the relay records name them by those.

#include "KelvoCore/Transcripts/Conversation.h"

namespace kelvo {

// `history` with the ids `transcript` gives the messages the two share. A rewind keeps the
// history up to a turn, so they are the messages from the first on, for as long as role and text
// agree, among the first `kept` (those no rewind wrote); the ones after that (written since the
// rewind, also where they repeat what the transcript holds there word for word) keep the
// history's ids, which every later read of the history gives them again.
MessageList withTranscriptIDs(MessageList history, const MessageList& transcript,
                              std::size_t kept = static_cast<std::size_t>(-1));

}  // namespace kelvo
