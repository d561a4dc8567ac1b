#pragma once
// Text kept packed in memory (zlib's deflate behind this module), for large texts that are kept
// long and read seldom.

#include <cstddef>
#include <string>
#include <string_view>

namespace kelvo::deflate {

// `text`, deflated fast; exactly as long as it needs to be.
std::string packed(std::string_view text);

// Appends the text that `packed` was made from to `out`; `size` is that text's length. Throws
// std::runtime_error when `packed` does not unpack to exactly `size` bytes.
void appendUnpacked(std::string& out, std::string_view packed, std::size_t size);

}  // namespace kelvo::deflate
