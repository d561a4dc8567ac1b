/*
 * Keeps an item's data as type and bytes pairs in insertion order, found by linear search, and
 * builds the plain-text shortcut from the virtual clear() and write().
 */
#include "Platform/Pasteboard.h"

namespace kelvo::platform {

bool PasteboardItem::setData(std::string_view type, std::string data) {
  if (type.empty() || this->data(type)) return false;
  entries.emplace_back(std::string(type), std::move(data));
  return true;
}

std::optional<std::string> PasteboardItem::data(std::string_view type) const {
  for (const auto& [t, d] : entries) {
    if (t == type) return d;
  }
  return std::nullopt;
}

std::vector<std::string> PasteboardItem::types() const {
  std::vector<std::string> result;
  for (const auto& entry : entries) result.push_back(entry.first);
  return result;
}

bool Pasteboard::setString(std::string text) {
  PasteboardItem item;
  item.setData(pasteboardType::plainText, std::move(text));
  // Has to come before write(), which adds to the current contents.
  clear();
  return write({item});
}

}  // namespace kelvo::platform
