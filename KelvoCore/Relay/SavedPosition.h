#pragma once
// Where a position saved in the relay records (a message id: a checkpoint, a start, where a
// destination stood before a transfer) stands in a conversation as it is read now. A record an
// earlier reader counted as a message and this one passes over still marks its place, so a change
// of reading rules never loses a saved position.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

#include "KelvoCore/Transcripts/Conversation.h"

namespace kelvo {

struct SavedPosition {
  // The message's index, or the place of a record passed over now (the index of the first
  // message after it, which may be the number of messages).
  std::size_t index = 0;
  bool passedOver = false;

  // Where a range that starts at the saved id begins.
  std::size_t start() const { return index; }
  // Where a range that follows the saved id begins (the id was carried through, or stood last).
  std::size_t after() const { return passedOver ? index : index + 1; }
};

// None when the conversation holds neither a message nor a passed-over record with that id. An id
// an earlier reader gave a message of a later revision of a Codex thread, by its line or its item
// id alone, still names that message, unless a message the thread took back has it.
std::optional<SavedPosition> savedPosition(const Conversation& conversation, std::string_view id);

// As savedPosition(), where a message the conversation took back (a prompt withdrawn, a branch
// rewound away) also marks a place: where its branch left the one shown, as a record passed over
// does. Everything on the branch shown from there on was written after the message taken back, so
// a saved position there (a checkpoint, a start, the end of a pending transfer, where a destination
// stood) carries on from that place. Not for telling whether a receipt still stands.
std::optional<SavedPosition> positionOnShownBranch(const Conversation& conversation, std::string_view id);
inline std::optional<SavedPosition> positionAfterOnShownBranch(const Conversation& conversation, std::string_view id) {
  return positionOnShownBranch(conversation, id);
}

// Claude Code: where a copy of something made while the destination stood at `before` may begin
// among the messages of the other branches (`otherBranchMessages`, in the order the tool wrote them).
// Where `before` is one of them, every one written up to it was there already; else none tells.
std::size_t otherBranchWrittenAfter(const Conversation& conversation, const std::optional<std::string>& before);

// The same look-ups for many ids in one conversation, each in constant time: the conversation's
// message ids are indexed once. The conversation must outlive the index unchanged.
class PositionIndex {
 public:
  explicit PositionIndex(const Conversation& conversation);
  std::optional<SavedPosition> saved(std::string_view id) const;
  std::optional<SavedPosition> onShownBranch(std::string_view id) const;
  // The index of the message with that id on the branch shown (not a record passed over).
  std::optional<std::size_t> message(std::string_view id) const;
  const Conversation& conversation() const { return conversation_; }

 private:
  const Conversation& conversation_;
  std::unordered_map<MessageID, std::size_t> messages_;
  // Ids earlier readers gave messages of a later revision of a Codex thread (legacyCodexID()),
  // but none a message taken back has.
  std::unordered_map<MessageID, std::size_t> earlier_;
};

// `reading` came from another reader of the same thread (the Codex tool's stored history) and its
// first messages took the ids `transcript` gives them: the records `transcript` passes over among
// those shared messages keep their places in `reading` too.
void keepPassedOverRecords(Conversation& reading, const Conversation& transcript);

}  // namespace kelvo
