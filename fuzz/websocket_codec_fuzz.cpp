// The WebSocket side of the Codex app-server connection: the server's upgrade answer (the input up
// to its first empty line, when it has one) and the frames after it. Text messages are valid UTF-8
// within the size limit, control payloads are short, and the events do not depend on how the bytes
// were split into reads.

#include <optional>
#include <vector>

#include "FuzzSupport.h"
#include "Kelvo/Delivery/CodexWebSocketCodec.h"
#include "KelvoCore/Support/Text.h"

namespace {

using kelvo::CodexThreadLoaderError;
using kelvo::CodexWebSocketCodec;

struct Decoded {
  std::vector<CodexWebSocketCodec::Event> events;
  bool failed = false;
  bool operator==(const Decoded&) const = default;
};

// Feeds `bytes` in pieces of the given sizes (cycled), taking every event as soon as it is whole.
Decoded decode(std::string_view bytes, const std::vector<std::size_t>& pieces) {
  Decoded decoded;
  CodexWebSocketCodec codec;
  try {
    std::size_t at = 0;
    for (std::size_t i = 0; at < bytes.size(); ++i) {
      const std::size_t length = std::min(pieces[i % pieces.size()], bytes.size() - at);
      codec.append(bytes.substr(at, length));
      at += length;
      while (auto event = codec.next()) decoded.events.push_back(std::move(*event));
    }
  } catch (const CodexThreadLoaderError& error) {
    FUZZ_CHECK(error.kind() == CodexThreadLoaderError::Kind::invalid);
    decoded.failed = true;
  }
  return decoded;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view input = kelvo::fuzz::bytes(data, size);
  if (const std::size_t end = input.find("\r\n\r\n"); end != std::string_view::npos) {
    try {
      // The key of RFC 6455's example.
      CodexWebSocketCodec::validateUpgrade(input.substr(0, end + 4), "dGhlIHNhbXBsZSBub25jZQ==");
    } catch (const CodexThreadLoaderError& error) {
      FUZZ_CHECK(error.kind() == CodexThreadLoaderError::Kind::invalid);
    }
    input.remove_prefix(end + 4);
  }

  const Decoded whole = decode(input, {input.size() + 1});
  for (const auto& event : whole.events) {
    switch (event.kind) {
      case CodexWebSocketCodec::Event::Kind::text:
        FUZZ_CHECK(kelvo::text::isValidUTF8(event.payload));
        FUZZ_CHECK(event.payload.size() <= CodexWebSocketCodec::maximumMessageSize);
        break;
      case CodexWebSocketCodec::Event::Kind::ping:
        FUZZ_CHECK(event.payload.size() <= CodexWebSocketCodec::maximumControlPayload);
        break;
      case CodexWebSocketCodec::Event::Kind::pong:
      case CodexWebSocketCodec::Event::Kind::close:
        FUZZ_CHECK(event.payload.empty());
        break;
    }
  }
  FUZZ_CHECK(decode(input, {1}) == whole);
  FUZZ_CHECK(decode(input, {3, 1, 7, 2, 64}) == whole);
  return 0;
}
