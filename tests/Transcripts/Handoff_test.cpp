#include "KelvoCore/Transcripts/Handoff.h"

#include <gtest/gtest.h>

#include "KelvoCore/Transcripts/RelayFormatter.h"

using namespace kelvo;

namespace { namespace KELVO_UNITY_ID {

// Mixes upper and lower case because the parser must take both. It has 36 characters, so the table
// can derive near misses from it: substr(1) leaves 35 and an appended 0 makes 37.
constexpr const char* uuid = "0123ABCD-89ab-4cde-8f01-23456789abcd";

TEST(HandoffRequest, ParsesOnlyWellFormedHandoffURLs) {
  struct Case {
    std::string url;
    // No value means that fromURL must refuse the whole URL rather than return a partly filled
    // request.
    std::optional<HandoffRequest> expected;
  };
  const std::string base = "kelvo://handoff?source=codex";
  // Percent escapes are decoded but a plus stays a plus, so a+b%20c gives "a+b c". A file or
  // instruction that is empty or has no value counts as not given, yet naming a known key twice
  // fails even when both values are empty, while unknown keys may repeat. A session id is accepted
  // only beside a file.
  const Case cases[] = {
      {base, HandoffRequest{Agent::codex, std::nullopt, std::nullopt, ""}},
      {"kelvo://handoff/any/path:?source=claude&instruction=a+b%20c&file=%2Ftmp%2Fx%20y.jsonl",
       HandoffRequest{Agent::claude, "/tmp/x y.jsonl", std::nullopt, "a+b c"}},
      {base + "&file=/a/../b.jsonl&session_id=" + uuid, HandoffRequest{Agent::codex, "/a/../b.jsonl", uuid, ""}},
      {base + "&file=&instruction", HandoffRequest{Agent::codex, std::nullopt, std::nullopt, ""}},
      {base + "&file&instruction=%20keep%20", HandoffRequest{Agent::codex, std::nullopt, std::nullopt, " keep "}},
      {base + "&other=1&other=2", HandoffRequest{Agent::codex, std::nullopt, std::nullopt, ""}},
      {base + "&file=/tmp/caf%C3%A9%C2%A0x.jsonl&instruction=line%0Abreak",
       HandoffRequest{Agent::codex, "/tmp/caf\xC3\xA9\xC2\xA0x.jsonl", std::nullopt, "line\nbreak"}},
      // Failures.
      {"KELVO://handoff?source=codex", std::nullopt},
      {"kelvo://Handoff?source=codex", std::nullopt},
      {"kelvo:handoff?source=codex", std::nullopt},
      {"other://handoff?source=codex", std::nullopt},
      {"kelvo://handoff", std::nullopt},
      {"kelvo://handoff?source=Codex", std::nullopt},
      {"kelvo://handoff?source", std::nullopt},
      {base + "&source=claude", std::nullopt},
      {base + "&instruction=&instruction=", std::nullopt},
      {base + "&file=/a&file=/b", std::nullopt},
      {base + "&file=relative.jsonl", std::nullopt},
      {base + "&session_id=" + uuid, std::nullopt},
      {base + "&file=/a&session_id", std::nullopt},
      {base + "&file=/a&session_id=" + std::string(uuid).substr(1), std::nullopt},
      {base + "&file=/a&session_id=" + uuid + "0", std::nullopt},
      {base + "&file=/a&session_id=0123ABCD-89ab-4cde-8f01-23456789abcg", std::nullopt},
      {base + "&file=/a&session_id=0123ABCD089ab-4cde-8f01-23456789abcd", std::nullopt},
      {base + "&file=/a&session_id=" + uuid + "&session_id=" + uuid, std::nullopt},
      {"kelvo://handoff?source=codex&instruction=bad%ZZ", std::nullopt},
      // A decoded path that would name another file than it shows, or holds a control character.
      {base + "&file=/tmp/x.jsonl%00.txt", std::nullopt},
      {base + "&file=/tmp/x%0A.jsonl", std::nullopt},
      {base + "&file=/tmp/x%1B.jsonl", std::nullopt},
      {base + "&file=/tmp/x%7F.jsonl", std::nullopt},
      {base + "&file=/tmp/x%C2%85.jsonl", std::nullopt},
      // An instruction keeps its tabs and line breaks, but no other control character.
      {base + "&instruction=a%09b%0D%0Ac%0Bd%0Ce%C2%85f",
       HandoffRequest{Agent::codex, std::nullopt, std::nullopt, "a\tb\r\nc\vd\fe\xC2\x85" "f"}},
      {base + "&instruction=A%00B", std::nullopt},
      {base + "&instruction=A%1B%5B2JB", std::nullopt},
      {base + "&instruction=A%07B", std::nullopt},
      {base + "&instruction=A%7FB", std::nullopt},
      {base + "&instruction=A%C2%9BB", std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(HandoffRequest::fromURL(c.url), c.expected) << c.url;
  }
  // A lower-case session id is kept as written.
  const auto lower = HandoffRequest::fromURL(base + "&file=/a&session_id=0123abcd-89ab-4cde-8f01-23456789abcd");
  // Ends the test if parsing failed, since the next line dereferences the optional.
  ASSERT_TRUE(lower);
  EXPECT_EQ(lower->sessionID, "0123abcd-89ab-4cde-8f01-23456789abcd");
}

TEST(HandoffState, KeysMatchThePlatformEncoding) {
  EXPECT_EQ(HandoffState::key(Agent::codex, "A", Agent::claude, "B"), R"(["codex","A","claude","B"])");
  // The key is compact JSON text: quotes and backslashes are escaped, the slash is written as \/
  // and the line break as \n, while the accented letter stays unescaped.
  EXPECT_EQ(HandoffState::key(Agent::claude, "a\"b\\c", Agent::codex, "x/y \u00E9\n"),
            "[\"claude\",\"a\\\"b\\\\c\",\"codex\",\"x\\/y \u00E9\\n\"]");
  EXPECT_EQ(HandoffState::directionKey(Agent::codex, Agent::claude), "codex:claude");
  EXPECT_EQ(HandoffState::directionKey(Agent::claude, Agent::codex), "claude:codex");
}

TEST(HandoffState, DecodesBothMapsStrictly) {
  const auto state = json::Json::parse(R"({"checkpoints":{"[\"codex\",\"A\",\"claude\",\"B\"]":"m1"},)"
                                       R"("lastDestinations":{"codex:claude":"B"},"extra":1})")
                         .get<HandoffState>();
  EXPECT_EQ(state.checkpoints.at(HandoffState::key(Agent::codex, "A", Agent::claude, "B")), "m1");
  EXPECT_EQ(state.lastDestinations.at("codex:claude"), "B");
  EXPECT_EQ(json::Json(state).get<HandoffState>(), state);
  // Both maps must be present and be objects: a missing map, a null, an array in place of a map or
  // a number as a checkpoint throws. An unknown key, like extra above, does no harm.
  for (const char* text :
       {R"([])", R"({})", R"({"checkpoints":{}})", R"({"checkpoints":{},"lastDestinations":null})",
        R"({"checkpoints":[],"lastDestinations":{}})", R"({"checkpoints":{"k":1},"lastDestinations":{}})"}) {
    EXPECT_THROW(json::Json::parse(text).get<HandoffState>(), json::DecodingError) << text;
  }
}

// The expected text is built without the second agent and the third argument, so the test fails if
// either one reaches the output.
TEST(HandoffFormatter, Render) {
  const std::vector<Message> messages{{"m1", "user", "a"}, {"m2", "assistant", "b"}};
  EXPECT_EQ(HandoffFormatter::render(Agent::claude, Agent::codex, "ignored", messages, " go ", "R"),
            RelayFormatter::render(Agent::claude, messages, " go ", "R"));
}

}}  // namespace
