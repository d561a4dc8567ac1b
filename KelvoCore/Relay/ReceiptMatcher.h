#pragma once
// Whether, and where, a destination message holds a transfer's payload. Into Codex a message is
// the payload when it reads the same (line ends folded, canonical equivalence). Into Claude Code a
// transfer is pasted into the tool's editor, which rewrites it (ClaudeCodePaste): the message, or
// one pasted block of it, is the payload once both read as the editor leaves them; a payload of
// more than one line also stands whole among words typed around it, white space between them, and
// so does a one-line payload long enough and shaped as a transfer ("codex: …" of 24 characters or
// more); a shorter one is only ever the whole message: "me: ok" inside "tell me: ok?" is none. A
// message that is unmistakably the payload as the user edited it before sending it is one too: the
// payload's lines in order, each kept or changed a little (a typo fixed, a word changed), four
// fifths of it kept as it was, none of it left out, lines typed in between or around.

#include <cstddef>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "KelvoCore/Transcripts/Conversation.h"

namespace kelvo {

// Where a message holds the payload.
struct PayloadPlace {
  enum class Kind {
    whole,   // the message is the payload
    pasted,  // the pasted block [begin, end) of the message's text is
    within,  // [begin, end) of `form`, the message as the editor recorded it, is
    edited,  // the message is the payload as the user edited it; `form` holds the lines they added
  };
  Kind kind = Kind::whole;
  std::size_t begin = 0;
  std::size_t end = 0;
  std::string form;
};

// The words of a message besides the copies of the payload it holds: the text before and after
// each copy, trimmed, joined by the kind of space that stood between them and the copy.
struct TypedWords {
  std::string text;
  std::vector<PastedSpan> pasted;  // the other pasted blocks, where they stand now
};

// A destination message's text as matchers compare it: the forms a comparison needs (the text as
// the editor records it, decompositions) are made once, when first needed, and serve every matcher
// that looks at the message, as the way back looks at one message for each transfer that came in
// before it. It looks at the text in place: the text must outlive it unchanged.
class MessageForms {
 public:
  explicit MessageForms(std::string_view text);
  ~MessageForms();
  MessageForms(const MessageForms&) = delete;
  MessageForms& operator=(const MessageForms&) = delete;

  std::string_view text() const { return text_; }

 private:
  friend class ReceiptMatcher;
  std::string_view folded() const;  // every CR LF as a lone LF
  bool foldedIsASCII() const;
  const std::string& foldedNFD() const;
  std::string_view recorded() const;  // as the editor records it, its tags marked
  bool recordedIsASCII() const;
  const std::string& recordedNFD() const;
  std::size_t recordedLineCount() const;
  // The lines of the form as recorded, each with a hash, and their hashes in order.
  struct LineIndex;
  const LineIndex& recordedLines() const;

  std::string_view text_;
  mutable std::optional<std::string> foldedStorage_;
  mutable std::optional<bool> foldedASCII_;
  mutable std::optional<std::string> foldedNFD_;
  mutable std::optional<std::string> recordedStorage_;
  mutable bool recordedMade_ = false;
  mutable std::optional<bool> recordedASCII_;
  mutable std::optional<std::string> recordedNFD_;
  mutable std::optional<std::size_t> recordedLineCount_;
  mutable std::unique_ptr<LineIndex> recordedLines_;
};

// Compares destination messages with one payload; the payload's normal forms are made once, and
// only when a message needs them, as a receipt check compares it with every message of a long
// transcript. The matcher looks at the payload in place: it must outlive the matcher unchanged.
class ReceiptMatcher {
 public:
  ReceiptMatcher(std::string_view payload, Agent destination);
  ReceiptMatcher(const ReceiptMatcher&) = delete;
  ReceiptMatcher& operator=(const ReceiptMatcher&) = delete;
  ~ReceiptMatcher();

  bool matches(std::string_view text, std::span<const PastedSpan> pasted = {}) const {
    return locate(text, pasted).has_value();
  }
  // Where the message (its text as read, with its pasted blocks) holds the payload, or nothing.
  std::optional<PayloadPlace> locate(std::string_view text, std::span<const PastedSpan> pasted = {}) const;
  std::optional<PayloadPlace> locate(const MessageForms& message, std::span<const PastedSpan> pasted = {}) const;
  // The shortest text (in bytes) that may hold the payload, and whether `text` is that long: every
  // printable ASCII character the payload keeps stands in a message that holds it, as one byte of
  // its own (a character that decomposes gives at most one per code point of two bytes or more).
  std::size_t shortestHolder() const { return payloadKeptAtLeast(); }
  bool mayHold(std::string_view text) const { return text.size() >= payloadKeptAtLeast(); }
  // The message with every copy of the payload it holds taken out, pasted or typed among other
  // words, in time linear in its length however many copies it holds; an empty text when nothing
  // else is left (the message is the payload). Nothing when it holds no copy.
  std::optional<TypedWords> withoutPayload(std::string_view text, std::span<const PastedSpan> pasted = {}) const;
  std::optional<TypedWords> withoutPayload(const MessageForms& message, std::span<const PastedSpan> pasted = {}) const;
  // How much of the payload a message holds, whatever else it holds: the share of the payload's
  // characters in lines that stand as they are among the message's lines (0 to 1).
  double shareHeld(std::string_view text) const;
  // What the user typed into a message that holds a copy of the payload changed more than an
  // edited copy may be (the user said it arrived): the message's lines that are none of the
  // payload's, in their order, and of a line that holds a line of the payload among other words,
  // those words. Empty when nothing else is there.
  std::string typedBeside(std::string_view text) const;

 private:
  struct Forms;
  class Occurrences;
  static std::string withoutStandingCopies(std::string_view form, const Occurrences& needle);
  TypedWords withoutPastedCopies(std::string_view text, std::span<const PastedSpan> pasted) const;
  const Occurrences& occurrencesOf(std::string_view copy) const;
  bool equivalentToPayload(const MessageForms& message) const;
  bool equalsAsPasted(const MessageForms& message) const;
  std::optional<PayloadPlace> standingWithin(const MessageForms& message) const;
  std::optional<std::string> editedCopy(const MessageForms& message) const;
  const Forms& forms() const;
  std::size_t payloadKeptAtLeast() const;
  std::size_t payloadCodePoints() const;
  bool payloadIsASCII() const;

  std::string foldedPayload_;
  std::string_view payload_;
  std::string_view rawPayload_;
  Agent destination_;
  mutable std::optional<bool> payloadASCII_;
  mutable std::optional<std::size_t> payloadCodePoints_;
  mutable std::optional<std::size_t> payloadKept_;
  mutable std::optional<std::string> payloadNFD_;
  mutable std::unique_ptr<Forms> forms_;
  mutable std::unique_ptr<Occurrences> stray_;
};

}  // namespace kelvo
