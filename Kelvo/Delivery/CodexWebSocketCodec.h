#pragma once
// The client side of the WebSocket protocol as the Codex app-server speaks it over a child's pipes:
// the check of the HTTP upgrade answer, the frames Kelvo sends, and the events that the received
// bytes make. Only a narrow subset is accepted (no extensions, no subprotocol, text messages only,
// unmasked server frames, messages of at most 8 MiB); anything else fails as an invalid response
// (CodexThreadLoaderError, kind invalid). No I/O happens here.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "Kelvo/Common/CodexThreadLoaderError.h"

namespace kelvo {

class CodexWebSocketCodec {
 public:
  static constexpr std::size_t maximumMessageSize = 8'388'608;
  static constexpr std::size_t maximumControlPayload = 125;
  static constexpr std::size_t maximumBufferSize = maximumMessageSize + 65'536;

  struct Event {
    enum class Kind { text, ping, pong, close };
    Kind kind;
    std::string payload;  // the message of `text`, the payload of `ping`; empty otherwise
    bool operator==(const Event&) const = default;
  };

  // Adds received bytes; fails (adding nothing) when the unconsumed bytes would pass the limit.
  void append(std::string_view bytes);

  // The next event that complete frames at the front of the buffer make, or nothing while more
  // bytes are needed. Frames that only add to a fragmented message are consumed silently.
  std::optional<Event> next();

  // One complete, masked, final client frame. Without a mask, four random bytes are used.
  static std::string clientFrame(std::uint8_t opcode, std::string_view payload,
                                 std::optional<std::vector<std::uint8_t>> mask = std::nullopt);

  // Checks the server's upgrade answer (everything up to and including the first empty line)
  // against the base64 key that was sent.
  static void validateUpgrade(std::string_view answer, std::string_view key);

  // The Sec-WebSocket-Accept value for a key.
  static std::string acceptValue(std::string_view key);

  std::size_t bufferedByteCount() const { return buffer_.size() - consumed_; }
  bool hasFragment() const { return hasFragment_; }

 private:
  std::string buffer_;  // received bytes; those before consumed_ are already taken
  std::size_t consumed_ = 0;
  std::string fragmented_;  // payload so far of a fragmented text message
  bool hasFragment_ = false;
};

}  // namespace kelvo
