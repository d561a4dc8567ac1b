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

}  // namespace kelvo
