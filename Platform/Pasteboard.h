#pragma once
// The general pasteboard (clipboard): items, each with data in several types, and a change count
// that every clear and every accepted write raises.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace kelvo::platform {

namespace pasteboardType {
constexpr std::string_view plainText = "text/plain";
constexpr std::string_view url = "text/uri-list";
}  // namespace pasteboardType

struct PasteboardItem {
  std::vector<std::pair<std::string, std::string>> entries;  // type, data; in the order set

  // False (and nothing set) for an empty type name or a type the item already holds.
  bool setData(std::string_view type, std::string data);
  std::optional<std::string> data(std::string_view type) const;
  std::vector<std::string> types() const;
  friend bool operator==(const PasteboardItem&, const PasteboardItem&) = default;
};

class Pasteboard {
 public:
  virtual ~Pasteboard() = default;

  virtual std::int64_t changeCount() = 0;
  // Every type on the pasteboard, also when the contents are not item-based.
  virtual std::vector<std::string> types() = 0;
  virtual std::size_t itemCount() = 0;
  virtual std::vector<std::string> itemTypes(std::size_t item) = 0;
  // Nothing when the item has no such type or its data cannot be read.
  virtual std::optional<std::string> itemData(std::size_t item, std::string_view type) = 0;
  // Empties the pasteboard; answers the new change count.
  virtual std::int64_t clear() = 0;
  // Adds items after the current ones; false (and nothing changed) when refused.
  virtual bool write(const std::vector<PasteboardItem>& items) = 0;

  // The first item's text (plain-text type) and URL (URL type) forms.
  std::optional<std::string> string() { return itemCount() ? itemData(0, pasteboardType::plainText) : std::nullopt; }
  std::optional<std::string> url() { return itemCount() ? itemData(0, pasteboardType::url) : std::nullopt; }
  // Clears and writes one item with the text.
  bool setString(std::string text);
};

}  // namespace kelvo::platform
