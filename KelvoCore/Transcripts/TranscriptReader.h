#pragma once
// Reading the agents' JSON Lines transcripts into conversations, and what it fails with.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <chrono>
#include <optional>
#include <string>
#include <string_view>

#include "KelvoCore/Support/UserTextError.h"
#include "KelvoCore/Transcripts/Conversation.h"

namespace kelvo {

// base ":" sha256hex(role "\n" text)
std::string messageIdentifier(std::string_view base, std::string_view role, std::string_view text);

// A Codex thread goes on in a new file when its first prompt is edited or it is rewound
// ("…-<thread>_<revision>.jsonl"). The revision that a file at `path` of thread `threadID` is
// named after, or nothing for the file the thread began in.
std::string codexRevisionOf(std::string_view path, std::string_view threadID);
// A message read from such a file is known by the revision and its line or its item's own id
// ("<revision>/line-<n>:…", "<revision>/<item id>:…"), never as one written at the same line or
// under the same item id in another file. Readers before that knew it by the line or the item id
// alone: the id they gave it, for ids of that form.
std::optional<std::string> legacyCodexID(std::string_view id);

class TranscriptError : public UserTextError {
 public:
  enum class Kind { malformedLine, tooLarge, invalidUTF8, noMessages, inheritedHistory };

  static TranscriptError malformedLine(std::size_t line) { return {Kind::malformedLine, line}; }
  static TranscriptError tooLarge() { return {Kind::tooLarge, 0}; }
  static TranscriptError invalidUTF8() { return {Kind::invalidUTF8, 0}; }
  static TranscriptError noMessages() { return {Kind::noMessages, 0}; }
  static TranscriptError inheritedHistory() { return {Kind::inheritedHistory, 0}; }

  Kind kind() const { return kind_; }
  std::size_t lineNumber() const { return line_; }
  bool operator==(const TranscriptError& other) const { return kind_ == other.kind_ && line_ == other.line_; }

 private:
  TranscriptError(Kind kind, std::size_t line);
  Kind kind_;
  std::size_t line_;
};

// Reading the agents' JSON Lines transcripts: Codex session files (`Agent::codex`) and Claude Code
// project transcripts (`Agent::claude`). Stateless; safe to call from any thread.
namespace TranscriptReader {

// The largest transcript file that is read, in bytes.
inline constexpr std::uint64_t maximumFileSize = 100'000'000;

// Reads the transcript file at `path` (a file-system path, not a URL). The conversation id falls
// back to the absolute standardized path, the title is the file name without its extension.
// Throws TranscriptError (tooLarge, invalidUTF8 and the parse failures), or std::system_error
// with the file system's own error when the file cannot be opened or read (a missing file gives
// std::errc::no_such_file_or_directory) and when the path names something other than a regular
// file. Never reads more than maximumFileSize + 1 bytes.
Conversation read(std::string_view path, Agent source);

// A time as Claude Code stamps its records ("2026-12-17T01:48:09.696Z", in UTC); nothing for any
// other text.
std::optional<std::chrono::system_clock::time_point> claudeRecordTime(std::string_view text);

// Parses the text of one transcript. Lines end at U+000A to U+000D and are numbered from 1,
// empty ones included. Throws TranscriptError: malformedLine, inheritedHistory or noMessages.
Conversation parse(std::string_view text, Agent source, std::string_view fallbackID, std::string_view title);

// A read that can go on where it stopped when the file grows at its end: the state after every
// closed line fed so far. Results equal those of parse() over the same text.
class ReadingState {
 public:
  // `fallbackID` as parse() takes it (read() passes the absolute path).
  ReadingState(Agent source, std::string_view fallbackID);
  ReadingState(const ReadingState& other);
  ReadingState& operator=(const ReadingState&) = delete;
  ~ReadingState();

  // Parses the lines of [begin, end) that a line end closes, numbering them on from the lines fed
  // before, and returns where the unclosed rest begins. Bytes up to `readableEnd` may be read;
  // passing `padding` bytes past `end` spares a copy of the last line. Throws TranscriptError; the
  // state is then unusable.
  const char* feed(const char* begin, const char* end, const char* readableEnd);
  // The conversation when `rest` (holding no line end) is the last line after the lines fed.
  // Throws TranscriptError.
  Conversation result(std::string_view rest, std::string_view title) const;
  // Gives back what only feeding needs (the JSON parser's buffers, the growth room of the
  // messages) while the state is kept between reads; the next feed takes what it needs again.
  void release();

  static const std::size_t padding;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace TranscriptReader

}  // namespace kelvo
