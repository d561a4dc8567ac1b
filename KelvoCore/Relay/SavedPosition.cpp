// Finding a saved position in a conversation as it is read now.

#include "KelvoCore/Relay/SavedPosition.h"

#include <algorithm>

#include "KelvoCore/Support/Digest.h"
#include "KelvoCore/Transcripts/TranscriptReader.h"

namespace kelvo {

namespace {

// Whether the conversation may hold messages known before by another id: a later revision of a
// Codex thread, whose messages readers before knew by their line or item id alone.
bool holdsEarlierIDs(const Conversation& conversation) {
  return conversation.source == Agent::codex && !conversation.revision.empty();
}

// Whether `id` may be one an earlier reader gave: it names no revision (by its line or by its
// item's own id alone).
bool namesNoRevision(std::string_view id) {
  return id.size() < 37 || id[36] != '/' || !digest::isUUID(id.substr(0, 36));
}

bool takenBackHas(const Conversation& conversation, std::string_view id) {
  return std::any_of(conversation.takenBack.begin(), conversation.takenBack.end(),
                     [&](const PassedOverRecord& record) { return record.id == id; });
}

// An id an earlier reader gave a message of the revision read now, when no message the thread
// took back has it: a message of an earlier file at that line (or under that item id) with that
// text is that one.
std::optional<std::size_t> earlierIDAt(const Conversation& conversation, std::string_view id) {
  if (!holdsEarlierIDs(conversation) || !namesNoRevision(id) || takenBackHas(conversation, id)) {
    return std::nullopt;
  }
  for (std::size_t i = 0; i < conversation.messages.size(); ++i) {
    if (legacyCodexID(conversation.messages[i].id.str()) == id) return i;
  }
  return std::nullopt;
}

}  // namespace

std::optional<SavedPosition> savedPosition(const Conversation& conversation, std::string_view id) {
  const MessageList& messages = conversation.messages;
  for (std::size_t i = 0; i < messages.size(); ++i) {
    if (messages[i].id == id) return SavedPosition{i, false};
  }
  for (const PassedOverRecord& record : conversation.passedOver) {
    if (record.id == id) return SavedPosition{std::min(record.place, messages.size()), true};
  }
  if (const auto earlier = earlierIDAt(conversation, id)) return SavedPosition{*earlier, false};
  return std::nullopt;
}

std::optional<SavedPosition> positionOnShownBranch(const Conversation& conversation, std::string_view id) {
  if (const auto position = savedPosition(conversation, id)) return position;
  for (const PassedOverRecord& record : conversation.takenBack) {
    if (record.id == id) return SavedPosition{std::min(record.place, conversation.messages.size()), true};
  }
  return std::nullopt;
}

std::size_t otherBranchWrittenAfter(const Conversation& conversation, const std::optional<std::string>& before) {
  if (!before) return 0;
  const std::vector<Message>& others = conversation.otherBranchMessages;
  for (std::size_t i = others.size(); i-- > 0;) {
    if (others[i].id == *before) return i + 1;
  }
  return 0;
}

PositionIndex::PositionIndex(const Conversation& conversation) : conversation_(conversation) {
  const MessageList& messages = conversation.messages;
  messages_.reserve(messages.size());
  // The first of two messages with one id wins, as savedPosition() finds it.
  for (std::size_t i = 0; i < messages.size(); ++i) messages_.emplace(messages[i].id, i);
  if (!holdsEarlierIDs(conversation)) return;
  for (std::size_t i = 0; i < messages.size(); ++i) {
    if (const auto earlier = legacyCodexID(messages[i].id.str())) earlier_.emplace(*earlier, i);
  }
  for (const PassedOverRecord& record : conversation.takenBack) earlier_.erase(record.id);
}

std::optional<std::size_t> PositionIndex::message(std::string_view id) const {
  if (const auto found = messages_.find(MessageID(id)); found != messages_.end()) return found->second;
  if (earlier_.empty() || !namesNoRevision(id)) return std::nullopt;
  if (const auto found = earlier_.find(MessageID(id)); found != earlier_.end()) return found->second;
  return std::nullopt;
}

std::optional<SavedPosition> PositionIndex::saved(std::string_view id) const {
  if (const auto found = messages_.find(MessageID(id)); found != messages_.end()) {
    return SavedPosition{found->second, false};
  }
  for (const PassedOverRecord& record : conversation_.passedOver) {
    if (record.id == id) return SavedPosition{std::min(record.place, conversation_.messages.size()), true};
  }
  if (const auto index = message(id)) return SavedPosition{*index, false};
  return std::nullopt;
}

std::optional<SavedPosition> PositionIndex::onShownBranch(std::string_view id) const {
  if (const auto position = saved(id)) return position;
  for (const PassedOverRecord& record : conversation_.takenBack) {
    if (record.id == id) return SavedPosition{std::min(record.place, conversation_.messages.size()), true};
  }
  return std::nullopt;
}

void keepPassedOverRecords(Conversation& reading, const Conversation& transcript) {
  if (transcript.passedOver.empty()) return;
  const std::size_t limit = std::min(reading.messages.size(), transcript.messages.size());
  std::size_t shared = 0;
  while (shared < limit && reading.messages[shared].id == transcript.messages[shared].id) ++shared;
  if (shared == 0) return;
  std::vector<PassedOverRecord> kept;
  for (const PassedOverRecord& record : transcript.passedOver) {
    const bool known = std::any_of(reading.passedOver.begin(), reading.passedOver.end(),
                                   [&](const PassedOverRecord& own) { return own.id == record.id; });
    if (record.place <= shared && !known) kept.push_back(record);
  }
  if (kept.empty()) return;
  kept.insert(kept.end(), reading.passedOver.begin(), reading.passedOver.end());
  std::stable_sort(kept.begin(), kept.end(),
                   [](const PassedOverRecord& a, const PassedOverRecord& b) { return a.place < b.place; });
  reading.passedOver = std::move(kept);
}

}  // namespace kelvo
