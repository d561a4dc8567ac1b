/*
 * Decodes the server's byte stream into events, and builds and checks what the client side of the
 * connection needs. Received bytes wait in one buffer until a whole frame stands at its front; the
 * caller adds bytes, then takes events until none is left. Pieces of a fragmented text gather in a
 * second string that survives between calls, so control frames may arrive between them. A
 * violation throws, possibly after its frame was taken from the buffer, so decoding cannot be
 * resumed from there.
 */
#include "Kelvo/Delivery/CodexWebSocketCodec.h"

#include <set>

#include "KelvoCore/Support/Digest.h"
#include "KelvoCore/Support/Text.h"

namespace kelvo {

namespace {

// The fixed text of the WebSocket standard that both sides join to the key; any change makes the
// acceptance check fail.
constexpr std::string_view acceptGUID = "258EAFA5-E914-47DA-95CA-C5AB0DC85B11";

[[noreturn]] void fail() { throw CodexThreadLoaderError::invalidResponse(); }

std::uint8_t byteAt(const std::string& s, std::size_t i) { return static_cast<std::uint8_t>(s[i]); }

// The pieces are views, so `text` must outlive them. Empty pieces are kept and there is at least
// one, which makes front() valid for the callers. The separator must not be empty, or the search
// would never advance.
std::vector<std::string_view> split(std::string_view text, std::string_view separator) {
  std::vector<std::string_view> pieces;
  std::size_t start = 0;
  while (true) {
    std::size_t at = text.find(separator, start);
    if (at == std::string_view::npos) {
      pieces.push_back(text.substr(start));
      return pieces;
    }
    pieces.push_back(text.substr(start, at - start));
    start = at + separator.size();
  }
}

}  // namespace

void CodexWebSocketCodec::append(std::string_view bytes) {
  // The size of the new bytes is tested first because the subtraction after it would otherwise
  // wrap around.
  if (bytes.size() > maximumBufferSize || bufferedByteCount() > maximumBufferSize - bytes.size()) {
    fail();
  }
  // Taken bytes are removed here and not after each frame, so reading many small frames from one
  // buffer does not move the rest each time.
  if (consumed_ > 0) {
    buffer_.erase(0, consumed_);
    consumed_ = 0;
  }
  buffer_.append(bytes);
}

std::optional<CodexWebSocketCodec::Event> CodexWebSocketCodec::next() {
  while (true) {
    const std::size_t available = bufferedByteCount();
    if (available < 2) return std::nullopt;
    const std::size_t at = consumed_;
    const std::uint8_t first = byteAt(buffer_, at);
    const std::uint8_t second = byteAt(buffer_, at + 1);
    const bool fin = (first & 0x80) != 0;
    const std::uint8_t opcode = first & 0x0F;
    // These three bits belong to extensions, and none is accepted. A first byte of 0x81 passes:
    // final frame, opcode 1.
    if ((first & 0x70) != 0) fail();
    if (opcode != 0 && opcode != 1 && opcode != 8 && opcode != 9 && opcode != 10) fail();
    if ((second & 0x80) != 0) fail();

    std::uint64_t length = second & 0x7F;
    std::size_t headerSize = 2;
    if (length == 127) {
      if (available < 10) return std::nullopt;
      length = 0;
      for (std::size_t i = 0; i < 8; ++i) length = (length << 8) | byteAt(buffer_, at + 2 + i);
      // A length that fits a shorter form is refused, as are control frames, which may carry 125
      // bytes at most. Refusing an oversized length now avoids waiting for its payload and keeps
      // the sum with the header size from overflowing.
      if (length < 65'536 || length > maximumMessageSize || opcode >= 8) fail();
      headerSize = 10;
    } else if (length == 126) {
      if (available < 4) return std::nullopt;
      // High byte first: 0x01 0x00 means 256.
      length = (std::uint64_t{byteAt(buffer_, at + 2)} << 8) | byteAt(buffer_, at + 3);
      if (length < 126 || opcode >= 8) fail();
      headerSize = 4;
    } else if (opcode >= 8 && !fin) {
      fail();
    }

    // Nothing has been changed up to this point, so an incomplete frame is simply parsed again
    // from its first byte on the next call.
    if (available < headerSize + length) return std::nullopt;
    std::string payload = buffer_.substr(at + headerSize, static_cast<std::size_t>(length));
    consumed_ += headerSize + static_cast<std::size_t>(length);
    if (consumed_ == buffer_.size()) {
      buffer_.clear();
      consumed_ = 0;
    }

    switch (opcode) {
      case 0: {
        if (!hasFragment_) fail();
        // The limit holds for the joined message, not just for each frame.
        if (fragmented_.size() + payload.size() > maximumMessageSize) fail();
        fragmented_ += payload;
        if (!fin) continue;
        std::string message = std::move(fragmented_);
        fragmented_.clear();
        hasFragment_ = false;
        // Checked on the joined text only, because a character of several bytes may be split
        // between two fragments.
        if (!text::isValidUTF8(message)) fail();
        return Event{Event::Kind::text, std::move(message)};
      }
      case 1:
        if (hasFragment_) fail();
        if (!fin) {
          fragmented_ = std::move(payload);
          hasFragment_ = true;
          continue;
        }
        if (!text::isValidUTF8(payload)) fail();
        return Event{Event::Kind::text, std::move(payload)};
      case 8:
        // A close payload is empty or starts with a status code of two bytes, so a single byte
        // cannot be valid.
        if (payload.size() == 1) fail();
        return Event{Event::Kind::close, {}};
      case 9:
        return Event{Event::Kind::ping, std::move(payload)};
      default:
        return Event{Event::Kind::pong, {}};
    }
  }
}

std::string CodexWebSocketCodec::clientFrame(std::uint8_t opcode, std::string_view payload,
                                             std::optional<std::vector<std::uint8_t>> mask) {
  // Text, close, and the control frames a session sends: a pong, and a ping to learn whether the
  // app-server behind the tool's proxy is still there.
  if (opcode != 1 && opcode != 8 && opcode != 9 && opcode != 10) fail();
  if (payload.size() > maximumMessageSize) fail();
  if (opcode != 1 && payload.size() > maximumControlPayload) fail();
  std::vector<std::uint8_t> key = mask ? std::move(*mask) : digest::randomBytes(4);
  if (key.size() != 4) fail();

  std::string frame;
  // The largest header takes 14 bytes: 2 fixed, 8 of length and 4 of mask.
  frame.reserve(payload.size() + 14);
  frame.push_back(static_cast<char>(0x80 | opcode));
  const std::uint64_t length = payload.size();
  if (length < 126) {
    frame.push_back(static_cast<char>(0x80 | length));
  } else if (length <= 65'535) {
    // 0xFE is the mask bit with 126, and 0xFF below is the mask bit with 127. A payload of 300
    // bytes gives FE 01 2C.
    frame.push_back(static_cast<char>(0xFE));
    frame.push_back(static_cast<char>(length >> 8));
    frame.push_back(static_cast<char>(length & 0xFF));
  } else {
    frame.push_back(static_cast<char>(0xFF));
    for (int shift = 56; shift >= 0; shift -= 8) {
      frame.push_back(static_cast<char>((length >> shift) & 0xFF));
    }
  }
  for (std::uint8_t b : key) frame.push_back(static_cast<char>(b));
  // The key repeats every four bytes, so the fifth payload byte uses the first key byte again.
  for (std::size_t i = 0; i < payload.size(); ++i) {
    frame.push_back(static_cast<char>(static_cast<std::uint8_t>(payload[i]) ^ key[i % 4]));
  }
  return frame;
}

std::string CodexWebSocketCodec::acceptValue(std::string_view key) {
  std::string input(key);
  input += acceptGUID;
  const auto digest = digest::sha1(input);
  // The raw digest bytes are encoded, not their hexadecimal text; the 20 bytes of SHA-1 give 28
  // characters.
  return digest::base64Encode(std::string_view(reinterpret_cast<const char*>(digest.data()), digest.size()));
}

void CodexWebSocketCodec::validateUpgrade(std::string_view answer, std::string_view key) {
  if (!text::isValidUTF8(answer)) fail();
  if (answer.size() < 4 || answer.substr(answer.size() - 4) != "\r\n\r\n") fail();

  const std::vector<std::string_view> lines = split(answer, "\r\n");
  std::vector<std::string_view> status;
  // Dropping empty pieces tolerates repeated spaces, and the words after "101" are not checked.
  for (std::string_view piece : split(lines.front(), " ")) {
    if (!piece.empty()) status.push_back(piece);
  }
  if (status.size() < 2 || status[0] != "HTTP/1.1" || status[1] != "101") fail();

  std::set<std::string> names;
  std::optional<std::string> upgrade, connection, accept;
  bool forbidden = false;
  for (std::size_t i = 1; i < lines.size(); ++i) {
    std::string_view line = lines[i];
    if (line.empty()) continue;
    const std::size_t colon = line.find(':');
    if (colon == std::string_view::npos) fail();
    std::string name = text::lowercased(line.substr(0, colon));
    std::string value = text::trimmedBlanks(line.substr(colon + 1));
    // A repeated header of any name is refused, so a later value cannot replace one already read.
    if (!names.insert(name).second) fail();
    if (name == "upgrade")
      upgrade = value;
    else if (name == "connection")
      connection = value;
    else if (name == "sec-websocket-accept")
      accept = value;
    else if (name == "sec-websocket-extensions" || name == "sec-websocket-protocol")
      forbidden = true;
  }
  if (forbidden) fail();
  if (!upgrade || text::lowercased(*upgrade) != "websocket") fail();
  if (!connection) fail();
  bool connectionUpgrade = false;
  // Kept in a named string because the pieces below are views into it. The header may list several
  // words: "keep-alive, Upgrade" passes.
  const std::string connectionValue = text::lowercased(*connection);
  for (std::string_view piece : split(connectionValue, ",")) {
    if (!piece.empty() && text::trimmedBlanks(piece) == "upgrade") connectionUpgrade = true;
  }
  if (!connectionUpgrade) fail();
  if (!accept || *accept != acceptValue(key)) fail();
}

}  // namespace kelvo
