/*
 * Holds message ids and roles as raw bytes whose last one, the tag, tells how to read the rest. An
 * id is built by splitting off a trailing digest if there is one; store() then puts the remaining
 * text inline or on the heap. stored() finds that text again, and str(), size(), hash() and the
 * comparisons build on it. A heap block has one owner: copies allocate their own, moves clear the
 * source's tag, and release() frees by the tag. The role class follows the same scheme without a
 * digest.
 */
#include "KelvoCore/Transcripts/MessageID.h"

#include <cstring>
#include <limits>
#include <ostream>
#include <stdexcept>

namespace kelvo {

namespace {

constexpr std::size_t digestSize = 32;
constexpr std::size_t hexSize = 2 * digestSize;
constexpr char hexDigits[] = "0123456789abcdef";

// The value of a lower-case hexadecimal digit, or -1. Only the form the reader writes is taken as
// a digest: any other text must read back as it came.
int nibble(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

// `hex` must hold 64 characters. Each pair makes one byte: "a5" gives 10 and 5, and 10 << 4 | 5 is
// 165. On false, `out` may already be partly written.
bool decodeHex(std::string_view hex, std::uint8_t* out) {
  for (std::size_t i = 0; i < digestSize; ++i) {
    const int high = nibble(hex[2 * i]);
    const int low = nibble(hex[2 * i + 1]);
    if (high < 0 || low < 0) return false;
    out[i] = static_cast<std::uint8_t>(high << 4 | low);
  }
  return true;
}

bool hexMatches(std::string_view hex, const std::uint8_t* digest) {
  for (std::size_t i = 0; i < digestSize; ++i) {
    if (hex[2 * i] != hexDigits[digest[i] >> 4] || hex[2 * i + 1] != hexDigits[digest[i] & 0xF]) return false;
  }
  return true;
}

}  // namespace

MessageID::MessageID(std::string_view text) {
  const std::size_t n = text.size();
  // The shortest text split here has 65 characters, a colon and 64 digits, and leaves an empty
  // base. A decode that fails midway has already changed bytes_, which does no harm: the tag set
  // by the other branch says there is no digest, so those bytes are overwritten or not read.
  if (n > hexSize && text[n - hexSize - 1] == ':' && decodeHex(text.substr(n - hexSize), bytes_)) {
    store(text.substr(0, n - hexSize - 1), true);
  } else {
    store(text, false);
  }
}

MessageID::MessageID(std::string_view base, const Digest& digest) {
  std::memcpy(bytes_, digest.data(), digestSize);
  store(base, true);
}

MessageID::MessageID(const MessageID& other) {
  std::memcpy(bytes_, other.bytes_, sizeof bytes_);
  // The copied bytes still hold the other id's pointer. store() replaces it with a block of this
  // id's own; otherwise both destructors would free the same one.
  if (tag() & onHeap) store(other.stored(), other.hasDigest());
}

MessageID::MessageID(MessageID&& other) noexcept {
  std::memcpy(bytes_, other.bytes_, sizeof bytes_);
  // Tag 0 turns the source into an empty inline id, so its destructor leaves alone the block that
  // now belongs here.
  other.bytes_[tagByte] = 0;
}

MessageID& MessageID::operator=(const MessageID& other) {
  // The copy is made first, so a failed allocation leaves this id unchanged.
  if (this != &other) *this = MessageID(other);
  return *this;
}

MessageID& MessageID::operator=(MessageID&& other) noexcept {
  // Without this test, moving an id onto itself would free its text and leave it empty.
  if (this != &other) {
    release();
    std::memcpy(bytes_, other.bytes_, sizeof bytes_);
    other.bytes_[tagByte] = 0;
  }
  return *this;
}

std::string_view MessageID::stored() const {
  if (tag() & onHeap) {
    const char* data;
    std::uint32_t length;
    std::memcpy(&data, bytes_ + 32, sizeof data);
    std::memcpy(&length, bytes_ + 40, sizeof length);
    return {data, length};
  }
  return {reinterpret_cast<const char*>(bytes_) + (hasDigest() ? digestSize : 0),
          static_cast<std::size_t>(tag() & lengthBits)};
}

// Writes the text after the digest (or from the start without one), inline when it fits.
void MessageID::store(std::string_view text, bool digest) {
  const std::size_t start = digest ? digestSize : 0;
  const std::uint8_t kind = digest ? withDigest : 0;
  // Beside a digest there is room for 47 - 32 = 15 bytes, without one for 47. Both lengths fit in
  // lengthBits, clear of the two flags. A base of 16 bytes with a digest goes to the heap.
  if (text.size() <= tagByte - start) {
    std::memcpy(bytes_ + start, text.data(), text.size());
    bytes_[tagByte] = static_cast<std::uint8_t>(kind | text.size());
    return;
  }
  if (text.size() > std::numeric_limits<std::uint32_t>::max()) throw std::length_error("message id too long");
  char* data = new char[text.size()];
  std::memcpy(data, text.data(), text.size());
  const auto length = static_cast<std::uint32_t>(text.size());
  std::memcpy(bytes_ + 32, &data, sizeof data);
  std::memcpy(bytes_ + 40, &length, sizeof length);
  bytes_[tagByte] = static_cast<std::uint8_t>(kind | onHeap);
}

void MessageID::release() noexcept {
  if (!(tag() & onHeap)) return;
  char* data;
  std::memcpy(&data, bytes_ + 32, sizeof data);
  delete[] data;
  bytes_[tagByte] = 0;
}

std::string MessageID::str() const {
  const std::string_view text = stored();
  if (!hasDigest()) return std::string(text);
  std::string out;
  out.reserve(text.size() + 1 + hexSize);
  out.append(text).push_back(':');
  for (std::size_t i = 0; i < digestSize; ++i) {
    out.push_back(hexDigits[bytes_[i] >> 4]);
    out.push_back(hexDigits[bytes_[i] & 0xF]);
  }
  return out;
}

std::size_t MessageID::size() const { return stored().size() + (hasDigest() ? 1 + hexSize : 0); }

std::size_t MessageID::hash() const {
  const std::size_t text = std::hash<std::string_view>{}(stored());
  if (!hasDigest()) return text;
  std::size_t digest;
  std::memcpy(&digest, bytes_, sizeof digest);
  // Equal ids hash alike because one text has one stored form; the base is mixed in so that ids
  // sharing a digest can still differ.
  return digest ^ (text * 0x9E3779B97F4A7C15ull);
}

bool MessageID::equals(std::string_view text) const {
  const std::string_view own = stored();
  if (!hasDigest()) return own == text;
  // The length test comes first and keeps the indexing and substr in range. With the base "m" the
  // text must have 1 + 1 + 64 = 66 characters.
  return text.size() == own.size() + 1 + hexSize && text.starts_with(own) && text[own.size()] == ':' &&
         hexMatches(text.substr(own.size() + 1), bytes_);
}

bool operator==(const MessageID& a, const MessageID& b) {
  // Different tags mean different texts, since digest and length alone decide the form. The tag of
  // a heap text carries no length, so the comparison of stored() has to settle that case.
  if (a.tag() != b.tag()) return false;
  if (a.hasDigest() && std::memcmp(a.bytes_, b.bytes_, digestSize) != 0) return false;
  return a.stored() == b.stored();
}

std::ostream& operator<<(std::ostream& out, const MessageID& id) { return out << id.str(); }

}  // namespace kelvo

namespace kelvo {

MessageRole::MessageRole(std::string_view text) {
  // Below 15 bytes the tag is the plain length, which leaves the onHeap bit clear.
  if (text.size() < tagByte) {
    std::memcpy(bytes_, text.data(), text.size());
    bytes_[tagByte] = static_cast<std::uint8_t>(text.size());
    return;
  }
  if (text.size() > std::numeric_limits<std::uint32_t>::max()) throw std::length_error("message role too long");
  char* data = new char[text.size()];
  std::memcpy(data, text.data(), text.size());
  const auto length = static_cast<std::uint32_t>(text.size());
  std::memcpy(bytes_, &data, sizeof data);
  std::memcpy(bytes_ + 8, &length, sizeof length);
  bytes_[tagByte] = onHeap;
}

MessageRole::MessageRole(MessageRole&& other) noexcept {
  std::memcpy(bytes_, other.bytes_, sizeof bytes_);
  other.bytes_[tagByte] = 0;
}

MessageRole& MessageRole::operator=(const MessageRole& other) {
  if (this != &other) *this = MessageRole(other);
  return *this;
}

MessageRole& MessageRole::operator=(MessageRole&& other) noexcept {
  if (this != &other) {
    // The held block must be freed while its pointer is still here; the copy below overwrites it.
    release();
    std::memcpy(bytes_, other.bytes_, sizeof bytes_);
    other.bytes_[tagByte] = 0;
  }
  return *this;
}

std::string_view MessageRole::view() const {
  if (!(bytes_[tagByte] & onHeap)) return {reinterpret_cast<const char*>(bytes_), bytes_[tagByte]};
  const char* data;
  std::uint32_t length;
  std::memcpy(&data, bytes_, sizeof data);
  std::memcpy(&length, bytes_ + 8, sizeof length);
  return {data, length};
}

void MessageRole::release() noexcept {
  if (!(bytes_[tagByte] & onHeap)) return;
  char* data;
  std::memcpy(&data, bytes_, sizeof data);
  delete[] data;
  bytes_[tagByte] = 0;
}

std::ostream& operator<<(std::ostream& out, const MessageRole& role) { return out << role.view(); }

}  // namespace kelvo
