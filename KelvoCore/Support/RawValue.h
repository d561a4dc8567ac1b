#pragma once
// Reading an enumeration back from the raw value it is stored as: the enumeration's rawValue()
// overload names each case, and a list of all cases is searched for the one named.

#include <array>
#include <cstddef>
#include <optional>
#include <string_view>

namespace kelvo {

// The case among `all` whose rawValue() is `raw`; none when no case has that raw value.
template <typename E, std::size_t N>
std::optional<E> fromRaw(const std::array<E, N>& all, std::string_view raw) {
  for (const E value : all) {
    if (rawValue(value) == raw) return value;
  }
  return std::nullopt;
}

}  // namespace kelvo
