/*
 * Checks how the stored history of a Codex thread is read, with a scripted function in place of
 * the app-server. A read asks for the thread's metadata, takes the messages from the local
 * transcript or from the server's pages of turns, and asks for the metadata again to notice a
 * change in between. The scripted server hands out prepared answers in order and records the
 * requests, while the fixture keeps a real transcript file in a temporary folder. Small builders
 * make well-formed answers, which the tests then bend one detail at a time.
 */
#include "Kelvo/Delivery/CodexStoredHistory.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "Kelvo/Delivery/CodexThreadLoader.h"
#include "Kelvo/Common/RelaySendError.h"
#include "KelvoCore/Relay/RelayState.h"
#include "support/TemporaryFolder.h"

namespace kelvo {
namespace { namespace KELVO_UNITY_ID {

using Json = nlohmann::json;

const std::string sessionID = "0199a2b3-c4d5-7e6f-8091-a2b3c4d5e6f7";
// Differs from sessionID only in the last group, so a comparison of the beginning would not tell
// them apart.
const std::string otherSessionID = "0199a2b3-c4d5-7e6f-8091-000000000000";

// The first line carries the session id by which a file is tied to its conversation; two finished
// messages follow. extra is appended as it stands, so it has to consist of whole lines with their
// own line breaks.
std::string transcriptText(const std::string& id, const std::string& extra = "") {
  return "{\"type\":\"session_meta\",\"payload\":{\"id\":\"" + id + "\",\"cwd\":\"/work\"}}\n" +
         "{\"type\":\"response_item\",\"payload\":{\"type\":\"message\",\"id\":\"m1\",\"role\":\"user\","
         "\"content\":[{\"type\":\"input_text\",\"text\":\"Local question\"}]}}\n"
         "{\"type\":\"response_item\",\"payload\":{\"type\":\"message\",\"id\":\"m2\",\"role\":\"assistant\","
         "\"content\":[{\"type\":\"output_text\",\"text\":\"Local answer\"}]}}\n" +
         extra;
}

// updatedAt is a Json value and not a number so that a test can send null, text or a fraction. The
// turns stay empty because the metadata is requested without them.
Json threadAnswer(const std::string& path, const std::string& status = "idle", Json updatedAt = 1797271243) {
  return {{"thread",
           {{"id", sessionID},
            {"path", path},
            {"status", {{"type", status}}},
            {"updatedAt", updatedAt},
            {"turns", Json::array()}}}};
}

// content accepts any Json, which lets the tests for malformed answers pass a text where an array
// belongs.
Json userItem(const std::string& id, Json content) {
  return {{"type", "userMessage"}, {"id", id}, {"content", std::move(content)}};
}
Json textElement(const std::string& text) {
  return {{"type", "text"}, {"text", text}, {"text_elements", Json::array()}};
}
// A null phase counts as a normal answer, like "final_answer"; "commentary" keeps the message out
// of the conversation.
Json agentItem(const std::string& id, const std::string& text, Json phase = nullptr) {
  return {{"type", "agentMessage"}, {"id", id}, {"text", text}, {"phase", std::move(phase)}};
}
// The lists are vectors made into arrays here: a braced list of one json value given for a json
// parameter is that value for one compiler and an array holding it for another.
Json turn(const std::string& id, std::vector<Json> items, const std::string& status = "completed") {
  return {{"id", id}, {"items", Json(std::move(items))}, {"itemsView", "full"}, {"status", status}};
}
// A null cursor marks the last page; any text makes the reader ask for another one.
Json page(std::vector<Json> turns, Json next = nullptr) {
  return {{"data", Json(std::move(turns))}, {"nextCursor", std::move(next)}};
}

// Answers "thread/read" with `reads` in turn (the last one repeats) and "thread/turns/list" with
// `pages` in turn, and keeps every request it was given.
struct ScriptedServer {
  std::vector<Json> reads;
  std::vector<Json> pages;
  std::vector<std::pair<std::string, Json>> requests;
  std::size_t readCount = 0;
  std::size_t pageCount = 0;

  // The function holds a pointer to this object, so the server must stay in place and alive for as
  // long as the function is used.
  CodexStoredHistory::Request function() {
    return [this](const std::string& method, const Json& params) -> Json {
      // Noted before the answer is looked up, so a request that runs past the script is recorded
      // too.
      requests.emplace_back(method, params);
      // With two answers the index goes 0, 1, 1 and so on, so a single answer means that the
      // thread did not change between the opening and the closing check. readCount keeps counting
      // beyond the list. At least one answer is needed: with none, at() throws.
      if (method == "thread/read") return reads.at(std::min(readCount++, reads.size() - 1));
      // Pages do not repeat. A request beyond the last one throws std::out_of_range, so a test
      // fails if the reader asks for more than was scripted.
      return pages.at(pageCount++);
    };
  }
};

class CodexStoredHistoryTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Tests that need other contents write to this same relative name again; the reference and the
    // reported path then still point to the file.
    transcript_ = folder_.write("sessions/rollout-" + sessionID + ".jsonl", transcriptText(sessionID));
    reference_.agent = Agent::codex;
    reference_.sessionID = sessionID;
    reference_.title = "Chosen title";
    reference_.transcriptPath = transcript_;
  }

  Conversation read(ScriptedServer& server, bool preferLocal) {
    return CodexStoredHistory::read(reference_, preferLocal, server.function());
  }

  // Runs a read that must fail with a CodexThreadLoaderError of kind invalid and this text.
  void expectInvalid(ScriptedServer& server, bool preferLocal, std::string_view text) {
    // Only this one error type is caught. Any other exception leaves the function and fails the
    // test by itself.
    try {
      read(server, preferLocal);
      ADD_FAILURE() << "read succeeded";
    } catch (const CodexThreadLoaderError& e) {
      EXPECT_EQ(e.kind(), CodexThreadLoaderError::Kind::invalid);
      EXPECT_EQ(e.message(), text);
    }
  }

  test::TemporaryFolder folder_;
  std::string transcript_;
  ConversationReference reference_;
};

TEST_F(CodexStoredHistoryTest, TurnsServerTurnsIntoTranscriptLines) {
  ScriptedServer server;
  server.reads = {threadAnswer(transcript_)};
  // Both turns use the item ids "u1" and "a1", since an item id is unique only within its turn.
  // The resulting message ids therefore include the turn, as in "stored/t1/a1" and "stored/t2/a1".
  server.pages = {
      page({turn("t1", {userItem("u1", {textElement("Look at this"), {{"type", "localImage"}, {"path", "/a.png"}}}),
                        {{"type", "reasoning"}, {"summary", Json::array()}},
                        agentItem("a0", "thinking aloud", "commentary"),
                        agentItem("a1", "First answer")})},
           "cursor-1"),
      page({turn("t2", {userItem("u1", {{{"type", "skill"}, {"name", "lint"}, {"path", "/skills/lint"}},
                                        {{"type", "mention"}, {"name", "app"}, {"path", "app://x"}}}),
                        agentItem("a1", "Second answer", "final_answer"), agentItem("a2", "no phase at all")})}),
  };
  const Conversation conversation = read(server, false);

  // The same lines written out by hand, read by the same parser.
  const std::string notice = "[添付あり: ファイル本体は転送されません。必要なパスまたはリンクを追加してください。]";
  // The image becomes the notice, and the skill and the mention become a text with name and path.
  // The reasoning item and the commentary have no line here, because they must not show up as
  // messages.
  const std::string expectedLines =
      R"({"payload":{"content":[{"text":"Look at this","type":"input_text"},{"text":")" + notice +
      R"(","type":"input_text"}],"id":"stored/t1/u1","role":"user","type":"message"},"type":"response_item"})"
      "\n"
      R"({"payload":{"content":[{"text":"First answer","type":"output_text"}],"id":"stored/t1/a1","role":"assistant","type":"message"},"type":"response_item"})"
      "\n"
      R"({"payload":{"content":[{"text":"[参照: lint (/skills/lint)]","type":"input_text"},{"text":"[参照: app (app://x)]","type":"input_text"}],"id":"stored/t2/u1","role":"user","type":"message"},"type":"response_item"})"
      "\n"
      R"({"payload":{"content":[{"text":"Second answer","type":"output_text"}],"id":"stored/t2/a1","role":"assistant","type":"message"},"type":"response_item"})"
      "\n"
      R"({"payload":{"content":[{"text":"no phase at all","type":"output_text"}],"id":"stored/t2/a2","role":"assistant","type":"message"},"type":"response_item"})";
  const Conversation expected = TranscriptReader::parse(expectedLines, Agent::codex, sessionID, "Chosen title");
  EXPECT_EQ(conversation.messages, expected.messages);
  // Seven items went in and five messages come out. The fixed number also rules out that both
  // sides are equal only because the parser accepted nothing.
  ASSERT_EQ(conversation.messages.size(), 5u);
  EXPECT_EQ(conversation.id, sessionID);
  EXPECT_EQ(conversation.title, "Chosen title");
  EXPECT_EQ(conversation.source, Agent::codex);
  EXPECT_FALSE(conversation.isBusy);
  EXPECT_FALSE(conversation.hasAmbiguousBranches);

  // One read before, the pages in order with the cursor, one read after.
  ASSERT_EQ(server.requests.size(), 4u);
  EXPECT_EQ(server.requests[0],
            (std::pair<std::string, Json>{"thread/read", {{"threadId", sessionID}, {"includeTurns", false}}}));
  // The first request has no "cursor" key at all. The second repeats the same values and adds the
  // cursor from the first page, so the limit and the direction stay the same throughout.
  const Json firstPage = {{"threadId", sessionID}, {"limit", 20}, {"sortDirection", "asc"}, {"itemsView", "full"}};
  EXPECT_EQ(server.requests[1], (std::pair<std::string, Json>{"thread/turns/list", firstPage}));
  Json secondPage = firstPage;
  secondPage["cursor"] = "cursor-1";
  EXPECT_EQ(server.requests[2], (std::pair<std::string, Json>{"thread/turns/list", secondPage}));
  EXPECT_EQ(server.requests[3].first, "thread/read");
}

// Busy is what the thread's history shows, whatever the thread's status says: the tool may still
// call a thread active once its turns are over, and one whose last turn failed "systemError".
TEST_F(CodexStoredHistoryTest, ReportsBusyThreads) {
  struct Case {
    const char* name;
    std::string status;
    std::string turnStatus;
    bool preferLocal;
    std::string transcriptExtra;
    bool busy;
  };
  // A started task with no line that ends it makes the transcript look as if a reply were still
  // running.
  const std::string running = R"({"type":"event_msg","payload":{"type":"task_started"}})"
                              "\n";
  // The turn's status decides alone: "idle" with a turn in progress is busy, while "active" with a
  // completed turn is not. With the local transcript an open task is only a hint, and the same
  // extra line gives true for "inProgress" but false for "interrupted" and "completed".
  const std::vector<Case> cases = {
      {"idle", "idle", "completed", false, "", false},
      {"not loaded", "notLoaded", "interrupted", false, "", false},
      {"active thread, its turns over", "active", "completed", false, "", false},
      {"last turn failed", "systemError", "failed", false, "", false},
      {"turn in progress", "idle", "inProgress", false, "", true},
      {"active thread, turn in progress", "active", "inProgress", false, "", true},
      {"active thread, local transcript finished", "active", "completed", true, "", false},
      {"last turn failed, local transcript", "systemError", "failed", true, "", false},
      // A transcript left inside a turn: only the tool knows whether that reply still runs (a tool
      // closed during the reply calls the turn interrupted).
      {"running task in the transcript, the tool's turn in progress", "active", "inProgress", true, running, true},
      {"running task in the transcript, the tool closed during it", "notLoaded", "interrupted", true, running, false},
      {"running task in the transcript, the tool's turn over", "idle", "completed", true, running, false},
      {"idle thread, finished transcript", "idle", "completed", true, "", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The file is rewritten for each row, so an open task from one row does not carry over into
    // the next.
    folder_.write("sessions/rollout-" + sessionID + ".jsonl", transcriptText(sessionID, c.transcriptExtra));
    ScriptedServer server;
    server.reads = {threadAnswer(transcript_, c.status)};
    // The page is offered to the local rows as well, because a transcript alone cannot settle
    // whether a reply is running.
    server.pages = {page({turn("t1", {agentItem("a1", "Answer")}, c.turnStatus)})};
    EXPECT_EQ(read(server, c.preferLocal).isBusy, c.busy);
  }
}

TEST_F(CodexStoredHistoryTest, RejectsMalformedPages) {
  const Json ok = turn("t1", {agentItem("a1", "Answer")});
  struct Case {
    const char* name;
    std::vector<Json> pages;
  };
  // Each row breaks one rule. The rules for cursors keep the paging finite: a cursor that comes
  // back, such as "c1" after "c1", or one that follows an empty page could make the reader ask
  // forever. Turns must differ across pages and items within a turn, since two items "a1" in "t1"
  // would both become "stored/t1/a1".
  const std::vector<Case> cases = {
      {"empty object", {Json::object()}},
      {"no nextCursor", {{{"data", Json::array()}}}},
      {"data not an array", {{{"data", Json::object()}, {"nextCursor", nullptr}}}},
      {"turn not an object", {page({"t1"})}},
      {"turn without id", {page({{{"items", Json::array()}, {"status", "completed"}}})}},
      {"empty turn id", {page({turn("", {})})}},
      {"same turn on two pages", {page({ok}, "c1"), page({ok})}},
      {"items view summary",
       {page({{{"id", "t1"}, {"items", Json::array()}, {"itemsView", "summary"}, {"status", "completed"}}})}},
      {"unknown turn status", {page({turn("t1", {}, "running")})}},
      {"items not an array", {page({{{"id", "t1"}, {"items", "x"}, {"status", "completed"}}})}},
      {"item not an object", {page({turn("t1", {1})})}},
      {"empty item", {page({turn("t1", {Json::object()})})}},
      {"item without type", {page({turn("t1", {{{"id", "x"}}})})}},
      {"used item without id", {page({turn("t1", {{{"type", "agentMessage"}, {"text", "x"}}})})}},
      {"duplicate item in a turn", {page({turn("t1", {agentItem("a1", "x"), agentItem("a1", "y")})})}},
      {"agent message without text", {page({turn("t1", {{{"type", "agentMessage"}, {"id", "a"}}})})}},
      {"user content not an array", {page({turn("t1", {userItem("u", "text")})})}},
      {"user content element not an object", {page({turn("t1", {userItem("u", {"text"})})})}},
      {"unknown content type", {page({turn("t1", {userItem("u", {{{"type", "file"}}})})})}},
      {"content without type", {page({turn("t1", {userItem("u", {{{"text", "x"}}})})})}},
      {"text element without text", {page({turn("t1", {userItem("u", {{{"type", "text"}}})})})}},
      {"mention without path", {page({turn("t1", {userItem("u", {{{"type", "mention"}, {"name", "n"}}})})})}},
      {"cursor after an empty page", {page({}, "c1"), page({})}},
      {"repeated cursor", {page({ok}, "c1"), page({turn("t2", {})}, "c1")}},
      {"empty cursor", {page({ok}, "")}},
      {"cursor not a string", {page({ok}, 5)}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptedServer server;
    server.reads = {threadAnswer(transcript_)};
    server.pages = c.pages;
    // The local transcript is valid, so the read goes to the server on purpose; with the local
    // file preferred, a broken page might never be requested.
    expectInvalid(server, false, CodexThreadLoaderError::invalidText);
  }
}

TEST_F(CodexStoredHistoryTest, ChecksTheThreadMetadata) {
  const std::string text = "Couldn't verify the Codex conversation metadata (ID, storage path, or status).";
  auto with = [&](const char* key, Json value) {
    // Each answer starts from a valid one and changes a single field, so the error can come only
    // from that field.
    Json answer = threadAnswer(transcript_);
    answer["thread"][key] = std::move(value);
    return answer;
  };
  Json withoutStatusType = threadAnswer(transcript_);
  withoutStatusType["thread"]["status"] = {{"kind", "idle"}};
  Json withoutUpdate = threadAnswer(transcript_);
  // A missing key and a null value are separate cases, and both are in the table.
  withoutUpdate["thread"].erase("updatedAt");
  const std::vector<std::pair<const char*, Json>> cases = {
      {"no thread", Json::object()},
      {"thread not an object", {{"thread", "x"}}},
      {"another id", with("id", otherSessionID)},
      {"path not a string", with("path", nullptr)},
      {"status not an object", with("status", "idle")},
      {"status without type", withoutStatusType},
      {"unknown status", threadAnswer(transcript_, "running")},
      {"null update time", with("updatedAt", nullptr)},
      {"update time as text", with("updatedAt", "1797271243")},
      {"no update time", withoutUpdate},
  };
  for (const auto& [name, answer] : cases) {
    SCOPED_TRACE(name);
    ScriptedServer server;
    server.reads = {answer};
    // The transcript on disk is intact and no page is scripted, so the metadata has to be refused
    // before either source is used.
    expectInvalid(server, true, text);
  }
}

TEST_F(CodexStoredHistoryTest, TiesTheReportedStoragePathToTheConversation) {
  namespace fs = std::filesystem;
  const std::string invalidPath = "Codex returned an invalid conversation storage path.";
  const std::string unverified =
      "Codex changed the conversation storage file, but its conversation ID could not be verified. "
      "Refresh or select the conversation again.";
  // The same conversation at another place and under another file name: the id inside the file
  // decides, not the name.
  const std::string moved = folder_.write("archived/rollout-moved.jsonl", transcriptText(sessionID));
  const std::string foreign = folder_.write("archived/rollout-other.jsonl", transcriptText(otherSessionID));
  fs::create_symlink(transcript_, folder_ / "link.jsonl");

  struct Case {
    const char* name;
    std::string reported;
    std::optional<std::string> error;  // nothing: the read succeeds from the local transcript
  };
  // The first three paths are refused or accepted by their form: one is not absolute, one ends in
  // ".json" after losing its last letter, and one has nothing before the extension. The wording
  // changes once a path is well formed but the file behind it is missing or carries another id.
  const std::vector<Case> cases = {
      {"relative path", "sessions/rollout.jsonl", invalidPath},
      {"other extension", transcript_.substr(0, transcript_.size() - 1), invalidPath},
      {"extension only", folder_ / ".jsonl", invalidPath},
      {"symbolic link to the same file", folder_ / "link.jsonl", std::nullopt},
      {"moved file of the same conversation", moved, std::nullopt},
      {"file of another conversation", foreign, unverified},
      {"missing file", folder_ / "gone.jsonl", unverified},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptedServer server;
    server.reads = {threadAnswer(c.reported)};
    if (c.error) {
      expectInvalid(server, true, *c.error);
    } else {
      // No page is scripted, so a request for turns would throw. The read can succeed only from
      // the file that the reported path leads to.
      const Conversation conversation = read(server, true);
      ASSERT_EQ(conversation.messages.size(), 2u);
      EXPECT_EQ(conversation.messages[0].text, "Local question");
      EXPECT_EQ(conversation.title, "Chosen title");
    }
  }
}

TEST_F(CodexStoredHistoryTest, FailsWhenTheThreadChangesDuringTheRead) {
  // This file would pass the path check by itself, since it holds the right id. Only the
  // difference from the first answer makes it an error.
  const std::string moved = folder_.write("archived/rollout-moved.jsonl", transcriptText(sessionID));
  struct Case {
    const char* name;
    Json second;
    bool storageChanged;
  };
  const std::vector<Case> cases = {
      {"update time", threadAnswer(transcript_, "idle", 1797271299), false},
      {"status", threadAnswer(transcript_, "active"), false},
      {"storage path", threadAnswer(moved), true},
  };
  // The closing check has to apply to both sources, because a file can grow during the read just
  // as pages can.
  for (const bool preferLocal : {true, false}) {
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(c.name) + (preferLocal ? ", local" : ", server"));
      ScriptedServer server;
      // The reader gets the first answer when it starts and the second one after it has collected
      // the messages.
      server.reads = {threadAnswer(transcript_), c.second};
      server.pages = {page({turn("t1", {agentItem("a1", "Answer")})})};
      // A moved file has its own error type and text; a new status or update time gives the
      // general message about a changed conversation.
      if (c.storageChanged) {
        expectInvalid(server, preferLocal,
                      "Codex changed the conversation storage file while history was loading. Refresh the "
                      "conversation and try again.");
        continue;
      }
      try {
        read(server, preferLocal);
        ADD_FAILURE() << "read succeeded";
      } catch (const RelaySendError& e) {
        EXPECT_EQ(e.message(), "The conversation changed while loading history. Try again.");
        EXPECT_FALSE(e.canRetry());
      }
    }
  }
  // The same update time written as a whole and as a fraction is no change.
  ScriptedServer server;
  // The JSON library compares numbers by value across its integer and floating types, so
  // 1797271243 equals 1797271243.0.
  server.reads = {threadAnswer(transcript_, "idle", 1797271243), threadAnswer(transcript_, "idle", 1797271243.0)};
  EXPECT_NO_THROW(read(server, true));
}

TEST_F(CodexStoredHistoryTest, LocalTranscriptFallsBackOnlyForInheritedHistory) {
  // Inherited history: the server's turns are read instead.
  folder_.write("sessions/rollout-" + sessionID + ".jsonl", R"({"type":"session_meta","payload":{"id":")" + sessionID +
                                                                R"(","history_base":{"thread":"x"}}})"
                                                                "\n");
  // The session line written above names a history base: part of the conversation lies outside
  // this file, so the file alone cannot give all of it.
  ScriptedServer inherited;
  inherited.reads = {threadAnswer(transcript_)};
  inherited.pages = {page({turn("t1", {agentItem("a1", "From the server")})})};
  // The local transcript is preferred here, so an answer from the server proves the fallback.
  const Conversation fromServer = read(inherited, true);
  ASSERT_EQ(fromServer.messages.size(), 1u);
  EXPECT_EQ(fromServer.messages[0].text, "From the server");

  // Any other transcript error is the caller's.
  folder_.write("sessions/rollout-" + sessionID + ".jsonl", "{not json\n");
  ScriptedServer malformed;
  malformed.reads = {threadAnswer(transcript_)};
  EXPECT_THROW(read(malformed, true), TranscriptError);
  // No page was requested, so the broken file did not quietly lead to the server's version.
  EXPECT_EQ(malformed.pageCount, 0u);

  // A transcript at the reference's own path that belongs to another session.
  folder_.write("sessions/rollout-" + sessionID + ".jsonl", transcriptText(otherSessionID));
  ScriptedServer mismatched;
  // The reported path is the reference's own, so this is not treated as a changed storage file.
  // The wrong id comes to light when the transcript is read, hence another error type than for a
  // foreign file at a new path.
  mismatched.reads = {threadAnswer(transcript_)};
  try {
    read(mismatched, true);
    ADD_FAILURE() << "read succeeded";
  } catch (const RelayError& e) {
    EXPECT_EQ(e.errorCase(), RelayError::Case::conversationMismatch);
  }
}

TEST_F(CodexStoredHistoryTest, BoundsThePagesAndReachesTheParserWithAnEmptyThread) {
  ScriptedServer many;
  many.reads = {threadAnswer(transcript_)};
  // Each page has one turn with a new id and a new cursor, so no rule for malformed pages applies.
  // The last page still names a further cursor, "c999", which leaves the limit as the only thing
  // that can stop the reader.
  for (int i = 0; i < 1000; ++i) {
    many.pages.push_back(page({turn("t" + std::to_string(i), {})}, "c" + std::to_string(i)));
  }
  try {
    read(many, false);
    ADD_FAILURE() << "read succeeded";
  } catch (const TranscriptError& e) {
    EXPECT_EQ(e.kind(), TranscriptError::Kind::tooLarge);
  }
  // The reader gives up without asking for page 1001.
  EXPECT_EQ(many.pageCount, 1000u);

  // A thread of no turn (rewound to before its only prompt) reads as the tool shows it: empty.
  ScriptedServer empty;
  empty.reads = {threadAnswer(transcript_)};
  // An empty page is valid as long as it ends the list; only one with a further cursor is refused.
  empty.pages = {page({})};
  const Conversation none = read(empty, false);
  EXPECT_TRUE(none.messages.empty());
  EXPECT_FALSE(none.isBusy);
  EXPECT_EQ(empty.readCount, 2u);  // the closing check ran before the parser
}

TEST(CodexThreadLoaderReadHistory, RefusesWhatIsNotACodexThreadBeforeStartingAnything) {
  ConversationReference claude;
  claude.agent = Agent::claude;
  // The id is a valid UUID, so this reference can be refused only for its agent.
  claude.sessionID = sessionID;
  ConversationReference notUUID;
  notUUID.sessionID = "thread-1";
  for (const ConversationReference& reference : {claude, notUUID}) {
    try {
      // A missing executable would fail with a launch error if anything were started.
      CodexThreadLoader::readHistory("/nonexistent/codex", reference, true);
      ADD_FAILURE() << "read succeeded";
    } catch (const CodexThreadLoaderError& e) {
      EXPECT_EQ(e.kind(), CodexThreadLoaderError::Kind::invalid);
    }
  }
}

}}  // namespace
}  // namespace kelvo
