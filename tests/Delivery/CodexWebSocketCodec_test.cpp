/*
 * Checks the client side of a WebSocket connection in three parts: decoding server frames,
 * building masked client frames and verifying the HTTP upgrade answer. For decoding, bytes go in
 * through append and next is called until it returns nothing, with incomplete frames and open
 * fragments kept inside the codec between calls. Server frames are built by hand here, byte by
 * byte, so the decoder is not tested against the codec's own encoder. Refusals are exceptions, and
 * the tests expect the same kind and message whichever rule was broken.
 */
#include "Kelvo/Delivery/CodexWebSocketCodec.h"

#include <gtest/gtest.h>

#include <initializer_list>

namespace kelvo {
namespace { namespace KELVO_UNITY_ID {

using Event = CodexWebSocketCodec::Event;
using Kind = Event::Kind;

// Takes ints so that values above 127 can be listed without a cast at each use. Zero bytes are
// kept, which a plain C string literal would not allow.
std::string bytes(std::initializer_list<int> values) {
  std::string out;
  for (int v : values) out.push_back(static_cast<char>(v));
  return out;
}

// An unmasked server frame with the shortest length form.
std::string serverFrame(int first, std::string_view payload) {
  // The first byte is passed whole, the FIN bit together with the opcode: 0x81 is a complete text,
  // 0x01 opens a fragmented text, 0x00 continues it and 0x80 ends it.
  std::string out = bytes({first});
  if (payload.size() < 126) {
    out += bytes({static_cast<int>(payload.size())});
  } else if (payload.size() <= 65'535) {
    // The length goes high byte first: 300 becomes 126, 1, 44, since 1 * 256 + 44 = 300.
    out += bytes({126, static_cast<int>(payload.size() >> 8), static_cast<int>(payload.size() & 0xFF)});
  } else {
    out += bytes({127});
    // Eight bytes, the highest first, so 65,536 is written as 0, 0, 0, 0, 0, 1, 0, 0.
    for (int shift = 56; shift >= 0; shift -= 8) {
      out += bytes({static_cast<int>((payload.size() >> shift) & 0xFF)});
    }
  }
  return out + std::string(payload);
}

// Since the text is the same for each refusal, a test can tell that input was refused but not by
// which check. A rejected case should therefore break one rule only.
bool isInvalid(const CodexThreadLoaderError& e) {
  return e.kind() == CodexThreadLoaderError::Kind::invalid &&
         e.message() == "Couldn't verify the Codex connection response.";
}

// Feeds the bytes and collects events until the codec asks for more or fails.
struct Outcome {
  std::vector<Event> events;
  bool failed = false;
};

// Hands over the whole input in one append. Events decoded before a failure stay in the outcome,
// and an input that merely ends early gives no failure, just fewer events.
Outcome decode(std::string_view input) {
  CodexWebSocketCodec codec;
  Outcome outcome;
  try {
    codec.append(input);
    while (auto event = codec.next()) outcome.events.push_back(*event);
  } catch (const CodexThreadLoaderError& e) {
    EXPECT_TRUE(isInvalid(e)) << e.message();
    outcome.failed = true;
  }
  return outcome;
}

TEST(CodexWebSocketCodec, DecodesValidFrameSequences) {
  // The smallest payload that needs the 64-bit length form.
  const std::string big(65'536, 'x');
  struct Case {
    const char* name;
    std::string input;
    std::vector<Event> events;
  };
  // A ping between fragments is reported at once, ahead of the text it interrupts. UTF-8 is judged
  // on the joined message, so E3 81 in one fragment and 82 in the next are one valid character.
  // Pong payloads and close codes are dropped, which is why those events are empty.
  const std::vector<Case> cases = {
      {"text", serverFrame(0x81, "{\"a\":1}"), {{Kind::text, "{\"a\":1}"}}},
      {"fragments with a ping between",
       serverFrame(0x01, "Hel") + serverFrame(0x89, "p!") + serverFrame(0x00, "lo ") + serverFrame(0x80, "world"),
       {{Kind::ping, "p!"}, {Kind::text, "Hello world"}}},
      {"utf-8 split across fragments",
       serverFrame(0x01, "\xE3\x81") + serverFrame(0x80, "\x82"),
       {{Kind::text, "\xE3\x81\x82"}}},
      {"pong", serverFrame(0x8A, "ignored"), {{Kind::pong, ""}}},
      {"close without body", serverFrame(0x88, ""), {{Kind::close, ""}}},
      {"close with a status code", serverFrame(0x88, bytes({0x03, 0xE8})), {{Kind::close, ""}}},
      {"16-bit length of 126", serverFrame(0x81, std::string(126, 'y')), {{Kind::text, std::string(126, 'y')}}},
      {"64-bit length of 65536", serverFrame(0x81, big), {{Kind::text, big}}},
      {"empty text", serverFrame(0x81, ""), {{Kind::text, ""}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Outcome outcome = decode(c.input);
    EXPECT_FALSE(outcome.failed);
    EXPECT_EQ(outcome.events, c.events);
  }
}

TEST(CodexWebSocketCodec, RejectsFramesOutsideTheAcceptedSubset) {
  // This length would fit the 16-bit form, and a length must use the shortest form that holds it.
  std::string length64 = bytes({0x81, 127, 0, 0, 0, 0, 0, 0, 0xFF, 0xFF});  // 65,535
  // One byte over 8 MiB, with no payload behind the header: the refusal has to come from the
  // length alone, without waiting for the data.
  std::string tooLong = bytes({0x81, 127, 0, 0, 0, 0, 0, 0x80, 0, 1});      // 8,388,609
  std::string topBit = bytes({0x81, 127, 0x80, 0, 0, 0, 0, 0x01, 0, 0});
  struct Case {
    const char* name;
    std::string input;
  };
  // Each frame differs from an accepted one in a single respect. For instance, 0xC1 is 0x81 with
  // bit 6 (0x40) set and 0x91 is 0x81 with bit 4 (0x10) set. In "\xC3\x28" the lead byte C3 calls
  // for a continuation byte, which 28 is not.
  const std::vector<Case> cases = {
      {"continuation without a fragment", serverFrame(0x80, "x")},
      {"text while a fragment is open", serverFrame(0x01, "a") + serverFrame(0x81, "b")},
      {"masked server frame", bytes({0x81, 0x81, 1, 2, 3, 4, 'x'})},
      {"reserved bit 6", serverFrame(0xC1, "x")},
      {"reserved bit 4", serverFrame(0x91, "x")},
      {"binary frame", serverFrame(0x82, "x")},
      {"opcode 3", serverFrame(0x83, "x")},
      {"ping without FIN", serverFrame(0x09, "x")},
      {"16-bit length of 125", bytes({0x81, 126, 0, 125}) + std::string(125, 'x')},
      {"16-bit length of 0", bytes({0x81, 126, 0, 0})},
      {"64-bit length below 65536", length64 + std::string(65'535, 'x')},
      {"64-bit length above 8 MiB", tooLong},
      {"64-bit length with the top bit set", topBit},
      {"ping with a 16-bit length", bytes({0x89, 126, 0, 126}) + std::string(126, 'x')},
      {"close with a 64-bit length", bytes({0x88, 127, 0, 0, 0, 0, 0, 1, 0, 0})},
      {"close with a 1-byte body", serverFrame(0x88, "x")},
      {"invalid UTF-8 text", serverFrame(0x81, "\xC3\x28")},
      {"invalid UTF-8 across fragments", serverFrame(0x01, "\xE3\x81") + serverFrame(0x80, "A")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_TRUE(decode(c.input).failed);
  }
}

TEST(CodexWebSocketCodec, WaitsForCompleteFramesAndKeepsTheRest) {
  CodexWebSocketCodec codec;
  const std::string first = serverFrame(0x81, "one");
  const std::string second = serverFrame(0x81, "two");
  // The second frame is five bytes long, so its two header bytes and the "t" arrive here and "wo"
  // follows later.
  codec.append(first + second.substr(0, 3));
  EXPECT_EQ(codec.next(), (Event{Kind::text, "one"}));
  EXPECT_EQ(codec.next(), std::nullopt);
  // The first frame has been removed and the incomplete one is untouched, so asking too early
  // loses nothing.
  EXPECT_EQ(codec.bufferedByteCount(), 3u);
  codec.append(second.substr(3));
  EXPECT_EQ(codec.next(), (Event{Kind::text, "two"}));
  EXPECT_EQ(codec.next(), std::nullopt);

  // Headers of each length form arriving a byte at a time.
  const std::string big(70'000, 'z');
  // Payloads of 3, 300 and 70,000 bytes lead to headers of 2, 4 and 10 bytes.
  for (const std::string& frame :
       {serverFrame(0x81, "abc"), serverFrame(0x81, std::string(300, 'q')), serverFrame(0x81, big)}) {
    CodexWebSocketCodec partial;
    // Twelve single bytes go past the longest header, and the condition on the frame size holds
    // back the last byte, so the frame is never complete inside the loop. The 5-byte frame gets
    // four rounds.
    for (std::size_t i = 0; i + 1 < frame.size() && i < 12; ++i) {
      partial.append(frame.substr(i, 1));
      EXPECT_EQ(partial.next(), std::nullopt) << "after byte " << i;
    }
    // Continues at the number of bytes already fed: 4 for the 5-byte frame, 12 for the longer
    // ones.
    partial.append(frame.substr(std::min<std::size_t>(frame.size() - 1, 12)));
    auto event = partial.next();
    ASSERT_TRUE(event);
    // The payload is the frame less its header, for example 304 - 4 = 300 and 70,010 - 10 =
    // 70,000.
    EXPECT_EQ(event->payload.size(), frame.size() - (frame.size() > 65'000 ? 10 : frame.size() > 200 ? 4 : 2));
  }
}

TEST(CodexWebSocketCodec, ClearsTheFragmentEvenWhenTheMessageFailsTheUTF8Check) {
  CodexWebSocketCodec codec;
  // FF can't occur in UTF-8, but the check waits for the final frame. One call to next therefore
  // passes through both frames before it throws.
  codec.append(serverFrame(0x01, "\xFF") + serverFrame(0x80, ""));
  EXPECT_THROW(codec.next(), CodexThreadLoaderError);
  EXPECT_FALSE(codec.hasFragment());
}

TEST(CodexWebSocketCodec, BoundsTheBufferAndTheMessage) {
  CodexWebSocketCodec codec;
  // The content doesn't matter, as next is never called on this codec. The buffer starts one byte
  // short of the limit, so "x" fills it exactly and "y" is one too many.
  codec.append(std::string(CodexWebSocketCodec::maximumBufferSize - 1, '\0'));
  codec.append("x");
  try {
    codec.append("y");
    FAIL() << "appending past the limit succeeded";
  } catch (const CodexThreadLoaderError& e) {
    EXPECT_TRUE(isInvalid(e));
  }
  // A refused append must leave the buffer as it was, without taking in part of the new bytes.
  EXPECT_EQ(codec.bufferedByteCount(), CodexWebSocketCodec::maximumBufferSize);

  // Two fragments that together pass 8 MiB.
  CodexWebSocketCodec fragments;
  // Two halves reach the message limit exactly, which is still allowed; the single byte "b" in the
  // last fragment passes it. No frame is too long by itself, so the sum has to be checked.
  const std::string half(CodexWebSocketCodec::maximumMessageSize / 2, 'a');
  fragments.append(serverFrame(0x01, half));
  EXPECT_EQ(fragments.next(), std::nullopt);
  fragments.append(serverFrame(0x00, half));
  EXPECT_EQ(fragments.next(), std::nullopt);
  fragments.append(serverFrame(0x80, "b"));
  EXPECT_THROW(fragments.next(), CodexThreadLoaderError);
}

TEST(CodexWebSocketCodec, BuildsMaskedClientFrames) {
  // A fixed mask makes each output byte predictable.
  const std::vector<std::uint8_t> mask{0x01, 0x02, 0x03, 0x04};
  struct Case {
    std::size_t size;
    std::string header;
  };
  // The sizes lie on both sides of each change of length form. The second header byte also carries
  // the mask bit 0x80, so the markers 126 and 127 appear as 0xFE and 0xFF.
  const std::vector<Case> cases = {
      {0, bytes({0x81, 0x80})},
      {125, bytes({0x81, 0x80 | 125})},
      {126, bytes({0x81, 0xFE, 0x00, 126})},
      {65'535, bytes({0x81, 0xFE, 0xFF, 0xFF})},
      {65'536, bytes({0x81, 0xFF, 0, 0, 0, 0, 0, 0x01, 0x00, 0x00})},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.size);
    const std::string payload(c.size, 'a');
    const std::string frame = CodexWebSocketCodec::clientFrame(1, payload, mask);
    // The mask's four bytes stand between header and payload: a payload of 125 gives 2 + 4 + 125 =
    // 131.
    ASSERT_EQ(frame.size(), c.header.size() + 4 + c.size);
    EXPECT_EQ(frame.substr(0, c.header.size()), c.header);
    EXPECT_EQ(frame.substr(c.header.size(), 4), bytes({1, 2, 3, 4}));
    // Eight bytes are enough to see the four-byte mask start over once.
    for (std::size_t i = 0; i < std::min<std::size_t>(c.size, 8); ++i) {
      EXPECT_EQ(static_cast<std::uint8_t>(frame[c.header.size() + 4 + i]), 'a' ^ mask[i % 4]);
    }
  }
  // Opcodes 10, 8 and 9 with the FIN bit 0x80 give 0x8A, 0x88 and 0x89. An empty payload still
  // carries its mask.
  EXPECT_EQ(CodexWebSocketCodec::clientFrame(10, "hi", mask), bytes({0x8A, 0x82, 1, 2, 3, 4, 'h' ^ 1, 'i' ^ 2}));
  EXPECT_EQ(CodexWebSocketCodec::clientFrame(8, "", mask), bytes({0x88, 0x80, 1, 2, 3, 4}));
  EXPECT_EQ(CodexWebSocketCodec::clientFrame(9, "hi", mask), bytes({0x89, 0x82, 1, 2, 3, 4, 'h' ^ 1, 'i' ^ 2}));

  // A random mask is four bytes and masks the payload.
  const std::string frame = CodexWebSocketCodec::clientFrame(1, "hello");
  ASSERT_EQ(frame.size(), 2u + 4 + 5);
  for (std::size_t i = 0; i < 5; ++i) {
    // The mask starts at byte 2 and the payload at byte 6. Applying the same XOR again restores
    // the text, so this holds for whatever mask was drawn.
    EXPECT_EQ(static_cast<char>(frame[6 + i] ^ frame[2 + i % 4]), "hello"[i]);
  }
}

TEST(CodexWebSocketCodec, RefusesClientFramesOutsideTheSubset) {
  const std::vector<std::uint8_t> mask{1, 2, 3, 4};
  struct Case {
    const char* name;
    std::uint8_t opcode;
    std::size_t size;
    // The cases here all supply a mask, since a wrong length can only come from the caller; an
    // empty vector counts as a bad mask, not as a request for a random one.
    std::optional<std::vector<std::uint8_t>> mask;
  };
  // Control frames may carry at most 125 bytes. Continuation is refused as well, so a client
  // message has to fit in one frame.
  const std::vector<Case> cases = {
      {"binary", 2, 1, mask},
      {"ping of 126 bytes", 9, 126, mask},
      {"continuation", 0, 1, mask},
      {"pong of 126 bytes", 10, 126, mask},
      {"close of 126 bytes", 8, 126, mask},
      {"text over 8 MiB", 1, CodexWebSocketCodec::maximumMessageSize + 1, mask},
      {"three-byte mask", 1, 1, std::vector<std::uint8_t>{1, 2, 3}},
      {"empty mask", 1, 1, std::vector<std::uint8_t>{}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    try {
      CodexWebSocketCodec::clientFrame(c.opcode, std::string(c.size, 'a'), c.mask);
      ADD_FAILURE() << "accepted";
    } catch (const CodexThreadLoaderError& e) {
      EXPECT_TRUE(isInvalid(e));
    }
  }
  // The largest control payload that is allowed, one byte below the refused cases.
  EXPECT_NO_THROW(CodexWebSocketCodec::clientFrame(10, std::string(125, 'a'), mask));
}

TEST(CodexWebSocketCodec, ChecksTheUpgradeAnswer) {
  // The example key and accept value of RFC 6455.
  const std::string key = "dGhlIHNhbXBsZSBub25jZQ==";
  const std::string accept = "s3pPLMBiTxaQ9kYGzzhZRbK+xOo=";
  // Checked before the answers below, which are built from this value.
  EXPECT_EQ(CodexWebSocketCodec::acceptValue(key), accept);

  // Cases that add a header cut the last two characters, the CRLF of the empty line, then append
  // the header and a new ending.
  const std::string ok =
      "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\n"
      "Connection: Upgrade\r\nSec-WebSocket-Accept: " +
      accept + "\r\n\r\n";
  struct Case {
    const char* name;
    std::string answer;
    bool valid;
  };
  // Header names and the words "websocket" and "upgrade" match in any letter case, but the accept
  // value must match exactly, being Base64. Connection is read as a comma-separated list in which
  // empty items are skipped. A repeated Upgrade header, or a subprotocol or extension, is refused
  // even when the rest is right.
  const std::vector<Case> cases = {
      {"plain", ok, true},
      {"any reason phrase and extra spaces",
       "HTTP/1.1  101   Whatever you like\r\nupgrade:websocket\r\nconnection: upgrade\r\n"
       "sec-websocket-accept:\t" +
           accept + " \r\nServer: x\r\n\r\n",
       true},
      {"no reason phrase",
       "HTTP/1.1 101\r\nUpgrade: WebSocket\r\nConnection: Upgrade\r\nSec-WebSocket-Accept: " + accept + "\r\n\r\n",
       true},
      {"connection lists keep-alive first",
       "HTTP/1.1 101 OK\r\nUpgrade: websocket\r\nCONNECTION: keep-alive, ,  UPGRADE \r\n"
       "Sec-WebSocket-Accept: " +
           accept + "\r\n\r\n",
       true},
      {"status 200",
       "HTTP/1.1 200 OK\r\nUpgrade: websocket\r\nConnection: Upgrade\r\nSec-WebSocket-Accept: " + accept + "\r\n\r\n",
       false},
      {"HTTP/1.0",
       "HTTP/1.0 101 OK\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
       "Sec-WebSocket-Accept: " +
           accept + "\r\n\r\n",
       false},
      {"only the version", "HTTP/1.1\r\n\r\n", false},
      {"second upgrade header in another case", ok.substr(0, ok.size() - 2) + "UPGRADE: websocket\r\n\r\n", false},
      {"subprotocol", ok.substr(0, ok.size() - 2) + "Sec-WebSocket-Protocol: chat\r\n\r\n", false},
      {"extension", ok.substr(0, ok.size() - 2) + "Sec-WebSocket-Extensions: x\r\n\r\n", false},
      {"header line without colon", ok.substr(0, ok.size() - 2) + "Broken\r\n\r\n", false},
      {"wrong accept",
       "HTTP/1.1 101 OK\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
       "Sec-WebSocket-Accept: " +
           CodexWebSocketCodec::acceptValue("other") + "\r\n\r\n",
       false},
      {"accept in another letter case",
       "HTTP/1.1 101 OK\r\nUpgrade: websocket\r\nConnection: Upgrade\r\nSec-WebSocket-Accept: "
       "S3PPLMBITXAQ9KYGZZHZRBK+XOO=\r\n\r\n",
       false},
      {"missing accept", "HTTP/1.1 101 OK\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n\r\n", false},
      {"upgrade to something else",
       "HTTP/1.1 101 OK\r\nUpgrade: h2c\r\nConnection: Upgrade\r\n"
       "Sec-WebSocket-Accept: " +
           accept + "\r\n\r\n",
       false},
      {"connection without upgrade",
       "HTTP/1.1 101 OK\r\nUpgrade: websocket\r\nConnection: keep-alive\r\n"
       "Sec-WebSocket-Accept: " +
           accept + "\r\n\r\n",
       false},
      {"name with a space before the colon",
       "HTTP/1.1 101 OK\r\nUpgrade : websocket\r\n"
       "Connection: Upgrade\r\nSec-WebSocket-Accept: " +
           accept + "\r\n\r\n",
       false},
      {"not ending with an empty line", ok.substr(0, ok.size() - 2), false},
      {"invalid UTF-8", "HTTP/1.1 101 \xFF\r\n" + ok.substr(ok.find("\r\n") + 2), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Both branches check against the same key, so "wrong accept" fails because its well-formed
    // value was computed from another key.
    if (c.valid) {
      EXPECT_NO_THROW(CodexWebSocketCodec::validateUpgrade(c.answer, key));
    } else {
      try {
        CodexWebSocketCodec::validateUpgrade(c.answer, key);
        ADD_FAILURE() << "accepted";
      } catch (const CodexThreadLoaderError& e) {
        EXPECT_TRUE(isInvalid(e));
      }
    }
  }
}

}}  // namespace
}  // namespace kelvo
