#pragma once
// The transcript reader for one agent (the including file defines KELVO_FUZZ_AGENT): parsing the
// text and reading the same bytes as a file.

#include <optional>
#include <set>
#include <string>

#include "FuzzSupport.h"
#include "KelvoCore/Support/Path.h"
#include "KelvoCore/Support/Text.h"
#include "KelvoCore/Transcripts/ClaudeCodePaste.h"
#include "KelvoCore/Transcripts/TranscriptReader.h"

namespace {

using namespace kelvo;

struct Outcome {
  std::optional<Conversation> conversation;
  std::optional<TranscriptError> error;
  bool operator==(const Outcome&) const = default;
};

template <class Read>
Outcome outcomeOf(Read&& read) {
  Outcome outcome;
  try {
    outcome.conversation = read();
  } catch (const TranscriptError& error) {
    outcome.error = error;
  }
  return outcome;
}

bool isMessageID(const std::string& id) {
  // base ":" and 64 lower-case hexadecimal digits
  if (id.size() < 65 || id[id.size() - 65] != ':') return false;
  for (std::size_t i = id.size() - 64; i < id.size(); ++i) {
    const char c = id[i];
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

std::size_t lineCount(std::string_view text) {
  std::size_t lines = 1;
  for (const char c : text) lines += static_cast<unsigned char>(c) - 0x0Au < 4u ? 1 : 0;
  return lines;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  constexpr Agent agent = KELVO_FUZZ_AGENT;
  const std::string_view text = fuzz::bytes(data, size);
  const Outcome parsed = outcomeOf([&] { return TranscriptReader::parse(text, agent, "fallback-id", "Title"); });

  if (parsed.conversation) {
    const Conversation& conversation = *parsed.conversation;
    FUZZ_CHECK(conversation.source == agent);
    FUZZ_CHECK(conversation.title == "Title");
    std::set<std::string> ids;
    for (const Message& message : conversation.messages) {
      FUZZ_CHECK(message.role == "user" || message.role == "assistant");
      const std::string id = message.id.str();
      FUZZ_CHECK(ids.insert(id).second);
      FUZZ_CHECK(isMessageID(id));
      // A Claude Code paste reads unwrapped under the id of its text as recorded, and so do a
      // Claude Code custom command read as typed and a Codex user message with items of the
      // tool's own (the tags around an attached image).
      if (agent == Agent::codex && message.role == "user") {
        FUZZ_CHECK(message.pasted.empty());
      } else if (message.pasted.empty()) {
        const bool typedCommand = agent == Agent::claude && message.role == "user" && message.text.starts_with('/');
        // A tag of the paste wrapper reads as typed, without the mark the editor gave it.
        const bool unmarked = agent == Agent::claude && message.role == "user" &&
                              ClaudeCodePaste::markingTags(message.text) != message.text;
        if (!typedCommand && !unmarked) {
          FUZZ_CHECK(id == messageIdentifier(id.substr(0, id.size() - 65), message.role, message.text));
        }
      } else {
        FUZZ_CHECK(agent == Agent::claude && message.role == "user");
        for (const PastedSpan& span : message.pasted.view()) {
          FUZZ_CHECK(span.offset + span.length <= message.text.size());
        }
      }
      FUZZ_CHECK(text::isValidUTF8(message.text));
      FUZZ_CHECK(!text::trimmed(message.text).empty());
    }
    // What is passed over keeps a place among the messages, in order; so does what a branch the
    // tool shows no more holds, which is none of the messages shown.
    for (const auto* records : {&conversation.passedOver, &conversation.takenBack}) {
      std::size_t place = 0;
      for (const PassedOverRecord& record : *records) {
        FUZZ_CHECK(isMessageID(record.id.str()));
        FUZZ_CHECK(record.place >= place && record.place <= conversation.messages.size());
        place = record.place;
      }
    }
    for (const PassedOverRecord& record : conversation.takenBack) FUZZ_CHECK(!ids.contains(record.id.str()));
    FUZZ_CHECK(agent == Agent::claude || conversation.takenBack.empty());
  } else {
    FUZZ_CHECK(parsed.error.has_value());
    if (parsed.error->kind() == TranscriptError::Kind::malformedLine) {
      FUZZ_CHECK(parsed.error->lineNumber() >= 1 && parsed.error->lineNumber() <= lineCount(text));
    }
  }

  // The same bytes as a file: invalid UTF-8 is reported first, otherwise the file reader and the
  // text parser agree (the file's id falls back to its path, its title is its name).
  const std::string path = fuzz::scratchPath("transcript.jsonl");
  fuzz::writeFile(path, text);
  const Outcome read = outcomeOf([&] { return TranscriptReader::read(path, agent); });
  if (!text::isValidUTF8(text)) {
    FUZZ_CHECK(read.error && read.error->kind() == TranscriptError::Kind::invalidUTF8);
  } else {
    FUZZ_CHECK(read ==
               outcomeOf([&] { return TranscriptReader::parse(text, agent, path::standardize(path), "transcript"); }));
  }
  return 0;
}
