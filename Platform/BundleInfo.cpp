/*
 * Looks up information dictionary entries by key and stored type, never converting between types.
 */
#include "Platform/BundleInfo.h"

namespace kelvo::platform {

std::optional<std::string> BundleInfo::string(const std::string& key) const {
  auto it = values_.find(key);
  if (it == values_.end()) return std::nullopt;
  // A boolean entry answers nothing, like a missing key; contains() tells them apart.
  if (auto* s = std::get_if<std::string>(&it->second)) return *s;
  return std::nullopt;
}

std::optional<bool> BundleInfo::boolean(const std::string& key) const {
  auto it = values_.find(key);
  if (it == values_.end()) return std::nullopt;
  // A stored false still answers a value, unlike a missing key.
  if (auto* b = std::get_if<bool>(&it->second)) return *b;
  return std::nullopt;
}

}  // namespace kelvo::platform
