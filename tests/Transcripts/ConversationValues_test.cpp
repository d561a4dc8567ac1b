#include "KelvoCore/Support/Digest.h"
#include "KelvoCore/Support/Json.h"
#include "KelvoCore/Transcripts/TranscriptReader.h"
#include "KelvoCore/Transcripts/ConversationReference.h"

#include <gtest/gtest.h>

using namespace kelvo;

TEST(Conversation, AgentsMessagesAndErrors) {
  EXPECT_EQ(agentFromRawValue("codex"), Agent::codex);
  EXPECT_FALSE(agentFromRawValue("Codex"));
  EXPECT_EQ(other(Agent::claude), Agent::codex);
  EXPECT_THROW(json::Json("Codex").get<Agent>(), json::DecodingError);

  EXPECT_EQ(messageIdentifier("m1", "user", "abc"), "m1:" + digest::sha256Hex("user\nabc"));
  EXPECT_EQ(messageIdentifier("", "user", "abc").front(), ':');
  EXPECT_STREQ(TranscriptError::malformedLine(7).what(),
               "Couldn't read conversation file line 7. If the file is being written, refresh it.");
  EXPECT_NE(TranscriptError::malformedLine(7), TranscriptError::malformedLine(8));
}

TEST(ConversationReference, JsonFormLeavesOutAbsentOptionals) {
  ConversationReference r{
      Agent::claude, "s1", "T", "/p/s1.jsonl", std::nullopt, json::dateFromSecondsSinceReferenceDate(100), "local_1"};
  EXPECT_EQ(
      json::Json(r).dump(),
      R"({"agent":"claude","sessionID":"s1","title":"T","transcriptPath":"/p/s1.jsonl","modifiedAt":100,"desktopSessionID":"local_1"})");
  EXPECT_EQ(json::Json(r).get<ConversationReference>(), r);
  EXPECT_EQ(r.id(), "claude:s1");
  auto broken = json::Json(r);
  broken.erase("title");
  EXPECT_THROW(broken.get<ConversationReference>(), json::DecodingError);
  auto withNull = json::Json(r);
  withNull["workingDirectory"] = nullptr;
  EXPECT_EQ(withNull.get<ConversationReference>(), r);
}
