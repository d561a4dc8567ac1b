#include "KelvoCore/Support/Digest.h"
#include "KelvoCore/Support/Json.h"
#include "KelvoCore/Transcripts/TranscriptReader.h"
#include "KelvoCore/Transcripts/ConversationReference.h"
#include "KelvoCore/Transcripts/RewoundThread.h"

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

// Ids are written to relay-state.json and compared with ids read back: every text, in the
// reader's compact form or not, reads back exactly and compares equal only to itself.
TEST(MessageID, EveryTextReadsBackAsGivenAndComparesByText) {
  const std::string hex = digest::sha256Hex("user\nabc");
  std::string upper = hex;
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  const std::string texts[] = {
      "line-12:" + hex,                               // the reader's form, base inline
      "0199aaaa-0000-7000-8000-000000000003:" + hex,  // a long base, kept on the heap
      ":" + hex,                                      // an empty base
      "m1:" + upper,                                  // upper-case digits: kept as text
      "m1:" + hex.substr(1),                          // 63 digits
      "m1;" + hex,                                    // no colon before the digits
      "",
      "manual",
      std::string(47, 'x'),                 // the longest inline text
      std::string(48, 'y') + "\n\xC3\xA9",  // on the heap
  };
  for (const std::string& text : texts) {
    const MessageID id(text);
    EXPECT_EQ(id.str(), text);
    EXPECT_EQ(id.size(), text.size());
    EXPECT_EQ(id, text);
    EXPECT_EQ(id, MessageID(text));
    const MessageID copy = id;
    MessageID moved = MessageID(copy);
    EXPECT_EQ(moved, id);
    EXPECT_EQ(moved.hash(), id.hash());
    moved = "other";
    EXPECT_EQ(moved.str(), "other");
    EXPECT_EQ(copy.str(), text);
    for (const std::string& another : texts) {
      if (another == text) continue;
      EXPECT_NE(id, MessageID(another)) << text << " / " << another;
      EXPECT_NE(id, another) << text << " / " << another;
    }
  }
  // The reader makes its ids from the digest without writing the text.
  EXPECT_EQ(MessageID("m1", digest::sha256("user\nabc")), "m1:" + hex);
  EXPECT_EQ(MessageID("m1", digest::sha256("user\nabc")), MessageID("m1:" + hex));
  EXPECT_EQ(MessageID("m1:" + hex) + "#3", "m1:" + hex + "#3");
}

TEST(MessageRole, ShortAndLongRolesReadBackAndCopiesStandAlone) {
  const std::string texts[] = {"", "user", "assistant", std::string(14, 'r'), std::string(15, 'l') + "ong"};
  for (const std::string& text : texts) {
    MessageRole role(text);
    const MessageRole copy = role;
    EXPECT_EQ(role.view(), text);
    EXPECT_EQ(copy, text);
    role = "context";
    EXPECT_EQ(copy.str(), text);
    MessageRole moved = std::move(role);
    EXPECT_EQ(moved, "context");
  }
}

// A conversation's messages are shared by its copies and slices; a change copies them first, so it
// reaches only the list it was made on.
TEST(MessageList, CopiesAndSlicesShareTheMessagesAndAChangeReachesOnlyItsOwnList) {
  const auto ids = [](const MessageList& list) {
    std::string out;
    for (const auto& message : list) out += message.id + " ";
    return out;
  };
  MessageList all{{"m1", "user", "a"}, {"m2", "assistant", "b"}, {"m3", "user", "c"}};
  MessageList copy = all;
  const MessageList tail = all.slice(1);
  MessageList middle = all.slice(1, 1);
  EXPECT_TRUE(copy.sameList(all));
  EXPECT_EQ(tail.data(), all.data() + 1);
  EXPECT_EQ(ids(tail), "m2 m3 ");
  EXPECT_EQ(ids(middle), "m2 ");
  EXPECT_TRUE(all.slice(5).empty());
  EXPECT_EQ(ids(tail.slice(1, 9)), "m3 ");

  copy.push_back({"m4", "assistant", "d"});
  middle.push_back({"m9", "user", "z"});
  all.insert(all.begin(), {"m0", "user", "_"});
  EXPECT_EQ(ids(all), "m0 m1 m2 m3 ");
  EXPECT_EQ(ids(copy), "m1 m2 m3 m4 ");
  EXPECT_EQ(ids(middle), "m2 m9 ");
  EXPECT_EQ(ids(tail), "m2 m3 ");
  copy.pop_back();
  EXPECT_FALSE(copy.sameList(all.slice(1)));
  EXPECT_EQ(copy, all.slice(1));  // equal by content
  EXPECT_EQ(tail, (std::vector<Message>{{"m2", "assistant", "b"}, {"m3", "user", "c"}}));
  EXPECT_NE(tail, all.slice(1));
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

// The part of an id shown beside a title is its last eight characters, however many bytes each
// takes: an id of printable ASCII is cut by bytes, any other by characters as they are read.
TEST(ConversationReference, TheShortIDIsTheLastEightCharacters) {
  const struct {
    std::string id;
    std::string shown;
  } cases[] = {
      {"", ""},
      {"abc", "abc"},
      {"12345678", "12345678"},
      {"019a2b3c-4d5e-7f60-8192-a3b4c5d6e7f8", "c5d6e7f8"},
      {"a b~!0123456789", "23456789"},
      {"session-\u00e9t\u00e9-12345", "t\u00e9-12345"},
      {"xyz-e\u0301e\u0301e\u0301e\u0301e\u0301", "yz-e\u0301e\u0301e\u0301e\u0301e\u0301"},
      {"tab\there-1234567", "-1234567"},
      {"cr\r\n-123456", "\r\n-123456"},
  };
  for (const auto& c : cases) EXPECT_EQ(shortID(c.id), c.shown) << c.id;
}

// A rewound thread read through the tool's history keeps the ids its first transcript gave the
// messages both hold: the first ones, for as long as role and text agree.
TEST(RewoundThread, TheHistoryTakesTheTranscriptsIDsForTheMessagesItKept) {
  const MessageList transcript{{"t1", "user", "Hello"}, {"t2", "assistant", "Hi"}, {"t3", "user", "Taken back"},
                               {"t4", "assistant", "Gone"}};
  const struct {
    const char* name;
    MessageList history;
    std::vector<std::string> ids;
  } cases[] = {
      {"rewound, then asked again",
       {{"s1", "user", "Hello"}, {"s2", "assistant", "Hi"}, {"s3", "user", "Asked instead"}, {"s4", "assistant", "Hi"}},
       {"t1", "t2", "s3", "s4"}},
      {"the same question asked again: a new answer",
       {{"s1", "user", "Hello"}, {"s2", "assistant", "Hi"}, {"s3", "user", "Taken back"}, {"s4", "assistant", "New"}},
       {"t1", "t2", "t3", "s4"}},
      {"nothing kept", {{"s1", "user", "Other"}, {"s2", "assistant", "Hi"}}, {"s1", "s2"}},
      {"a role differs", {{"s1", "assistant", "Hello"}}, {"s1"}},
      {"all kept", {{"s1", "user", "Hello"}}, {"t1"}},
  };
  for (const auto& c : cases) {
    const MessageList result = withTranscriptIDs(c.history, transcript);
    std::vector<std::string> ids;
    for (std::size_t i = 0; i < result.size(); ++i) {
      ids.push_back(result[i].id);
      EXPECT_EQ(result[i].role, c.history[i].role) << c.name;
      EXPECT_EQ(result[i].text, c.history[i].text) << c.name;
    }
    EXPECT_EQ(ids, c.ids) << c.name;
  }
}
