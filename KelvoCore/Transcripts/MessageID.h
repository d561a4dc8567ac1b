#pragma once
// A message's id, kept compactly. The reader names each message base ":" followed by the 64
// hexadecimal digits of a SHA-256; such an id is kept as the digest's 32 bytes and the base,
// inline when the base is short, so a transcript of many messages holds no id on the heap.
// Any other text is kept as it stands. The text reads back exactly as given.

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <iosfwd>
#include <string>
#include <string_view>

namespace kelvo {

class MessageID {
 public:
  using Digest = std::array<std::uint8_t, 32>;

  MessageID() noexcept { bytes_[tagByte] = 0; }
  MessageID(std::string_view text);  // implicit: an id is its text
  MessageID(const std::string& text) : MessageID(std::string_view(text)) {}
  MessageID(const char* text) : MessageID(std::string_view(text)) {}
  // The id base ":" hex(digest), made without writing the hexadecimal text.
  MessageID(std::string_view base, const Digest& digest);
  MessageID(const MessageID& other);
  MessageID(MessageID&& other) noexcept;
  MessageID& operator=(const MessageID& other);
  MessageID& operator=(MessageID&& other) noexcept;
  ~MessageID() { release(); }

  std::string str() const;
  operator std::string() const { return str(); }
  std::size_t size() const;
  bool empty() const { return size() == 0; }
  std::size_t hash() const;

  friend bool operator==(const MessageID& a, const MessageID& b);
  friend bool operator==(const MessageID& a, std::string_view b) { return a.equals(b); }
  friend bool operator==(const MessageID& a, const std::string& b) { return a.equals(b); }
  friend bool operator==(const MessageID& a, const char* b) { return a.equals(b); }
  friend std::string operator+(const MessageID& a, std::string_view b) { return a.str().append(b); }
  friend std::string operator+(std::string_view a, const MessageID& b) { return std::string(a).append(b.str()); }
  friend std::ostream& operator<<(std::ostream& out, const MessageID& id);

 private:
  // bytes_[0, 32): the digest, when there is one. The base (or the whole text without a digest)
  // is inline, in [32, 47) or in [0, 47) without a digest, or on the heap: its pointer at 32, its
  // length at 40. The last byte tags which, and holds the inline length.
  static constexpr std::size_t tagByte = 47;
  static constexpr std::uint8_t onHeap = 0x80;
  static constexpr std::uint8_t withDigest = 0x40;
  static constexpr std::uint8_t lengthBits = 0x3F;

  std::uint8_t tag() const { return bytes_[tagByte]; }
  bool hasDigest() const { return tag() & withDigest; }
  // The base with a digest, else the whole text.
  std::string_view stored() const;
  void store(std::string_view text, bool digest);
  void release() noexcept;
  bool equals(std::string_view text) const;

  alignas(8) std::uint8_t bytes_[48]{};
};

}  // namespace kelvo

template <>
struct std::hash<kelvo::MessageID> {
  std::size_t operator()(const kelvo::MessageID& id) const noexcept { return id.hash(); }
};

namespace kelvo {

// A message's role ("user", "assistant", …), in 16 bytes instead of a string's 32: up to 14 bytes
// are kept inline, a longer text on the heap. Reads as a string view.
class MessageRole {
 public:
  MessageRole() noexcept = default;
  MessageRole(std::string_view text);  // implicit: a role is its text
  MessageRole(const std::string& text) : MessageRole(std::string_view(text)) {}
  MessageRole(const char* text) : MessageRole(std::string_view(text)) {}
  MessageRole(const MessageRole& other) : MessageRole(other.view()) {}
  MessageRole(MessageRole&& other) noexcept;
  MessageRole& operator=(const MessageRole& other);
  MessageRole& operator=(MessageRole&& other) noexcept;
  ~MessageRole() { release(); }

  std::string_view view() const;
  operator std::string_view() const { return view(); }
  operator std::string() const { return std::string(view()); }
  std::string str() const { return std::string(view()); }
  std::size_t size() const { return view().size(); }
  bool empty() const { return view().empty(); }

  friend bool operator==(const MessageRole& a, const MessageRole& b) { return a.view() == b.view(); }
  friend bool operator==(const MessageRole& a, std::string_view b) { return a.view() == b; }
  friend bool operator==(const MessageRole& a, const std::string& b) { return a.view() == b; }
  friend bool operator==(const MessageRole& a, const char* b) { return a.view() == b; }
  friend std::ostream& operator<<(std::ostream& out, const MessageRole& role);

 private:
  // Inline: the text (at most 14 bytes) from byte 0, its length in the last byte. On the heap:
  // its pointer at 0, its length at 8, and the last byte's top bit set.
  static constexpr std::size_t tagByte = 15;
  static constexpr std::uint8_t onHeap = 0x80;
  void release() noexcept;

  alignas(8) std::uint8_t bytes_[16]{};
};

}  // namespace kelvo
