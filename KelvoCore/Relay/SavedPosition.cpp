// Finding a saved position in a conversation as it is read now.

#include "KelvoCore/Relay/SavedPosition.h"

#include <algorithm>

namespace kelvo {

std::optional<SavedPosition> savedPosition(const Conversation& conversation, std::string_view id) {
  const MessageList& messages = conversation.messages;
  for (std::size_t i = 0; i < messages.size(); ++i) {
    if (messages[i].id == id) return SavedPosition{i, false};
  }
  for (const PassedOverRecord& record : conversation.passedOver) {
    if (record.id == id) return SavedPosition{std::min(record.place, messages.size()), true};
  }
  return std::nullopt;
}

std::optional<SavedPosition> positionOnShownBranch(const Conversation& conversation, std::string_view id) {
  if (const auto position = savedPosition(conversation, id)) return position;
  for (const PassedOverRecord& record : conversation.takenBack) {
    if (record.id == id) return SavedPosition{std::min(record.place, conversation.messages.size()), true};
  }
  return std::nullopt;
}

PositionIndex::PositionIndex(const Conversation& conversation) : conversation_(conversation) {
  const MessageList& messages = conversation.messages;
  messages_.reserve(messages.size());
  // The first of two messages with one id wins, as savedPosition() finds it.
  for (std::size_t i = 0; i < messages.size(); ++i) messages_.emplace(messages[i].id, i);
}

std::optional<std::size_t> PositionIndex::message(std::string_view id) const {
  const auto found = messages_.find(MessageID(id));
  if (found == messages_.end()) return std::nullopt;
  return found->second;
}

std::optional<SavedPosition> PositionIndex::saved(std::string_view id) const {
  if (const auto index = message(id)) return SavedPosition{*index, false};
  for (const PassedOverRecord& record : conversation_.passedOver) {
    if (record.id == id) return SavedPosition{std::min(record.place, conversation_.messages.size()), true};
  }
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
