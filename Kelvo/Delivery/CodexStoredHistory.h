#pragma once
// A Codex thread's history as the Codex tool stores it: either the thread's local transcript at the
// storage path the tool reports (once that path is tied to the same conversation), or the thread's
// turns on the server turned into Codex transcript lines and parsed like a file. The thread's
// metadata is read before and after and must not change in between.

#include <functional>
#include <string>

#include <nlohmann/json.hpp>

#include "KelvoCore/Transcripts/TranscriptReader.h"
#include "KelvoCore/Transcripts/ConversationReference.h"

namespace kelvo::CodexStoredHistory {

// Sends one app-server request (method, params) and returns its result object; may throw.
using Request = std::function<nlohmann::json(const std::string& method, const nlohmann::json& params)>;

// Throws CodexThreadLoaderError, RelaySendError (the thread changed while loading), RelayError
// (a local transcript of another session), TranscriptError and the errors of `request`.
Conversation read(const ConversationReference& reference, bool preferLocalTranscript, const Request& request);

// The messages that a revision file of a rewound thread (one with a "history_base") adds to the
// history it starts from, as its items completed there, with the ids the thread's history gives
// them when read through the tool. Its user messages of text alone; nothing when the file cannot
// be read. Reads the file only, asks nothing.
MessageList revisionMessages(const std::string& path, const std::string& threadID);

}  // namespace kelvo::CodexStoredHistory
