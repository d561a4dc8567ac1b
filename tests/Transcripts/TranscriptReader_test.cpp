/*
 * Checks how transcripts of the two agents become a Conversation: which records turn into
 * messages, how message ids are formed, when a thread counts as busy, and which input is refused.
 * Most tests build JSON Lines text with small lambdas, pass it to TranscriptReader::parse through
 * parseCodex or parseClaude, and compare texts, ids or the thrown TranscriptError. Tests about
 * file names, buffering, growth and failures write into a TempDir of their own and go through
 * TranscriptReader::read or a TranscriptCache, whose results must agree with parse. Expected ids
 * are computed with messageIdentifier from a base, a role and a text, so a change to how ids are
 * built or lines are counted shows up in many tests at once.
 */
#include "KelvoCore/Transcripts/TranscriptReader.h"
#include "KelvoCore/Transcripts/TranscriptCache.h"
#include "KelvoCore/Support/Digest.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <initializer_list>
#include <string>
#include <vector>

using namespace kelvo;
namespace fs = std::filesystem;

namespace { namespace KELVO_UNITY_ID {

// Every record gets a line end, the last one too, so text built here has no unclosed last line.
// Tests about a missing final line end put their strings together by hand.
std::string lines(std::initializer_list<std::string_view> records) {
  std::string text;
  for (auto record : records) text.append(record).push_back('\n');
  return text;
}

// "fallback" becomes the conversation's id when the text names no session, and "T" is its title.
// No file name is passed, so ids of messages parsed this way never carry a revision.
Conversation parseCodex(const std::string& text) {
  return TranscriptReader::parse(text, Agent::codex, "fallback", "T");
}

Conversation parseClaude(const std::string& text) {
  return TranscriptReader::parse(text, Agent::claude, "fallback", "T");
}

// Builds the message a test expects, with its id computed from the same text it shows. Where the
// shown text differs from the recorded one, as with image tags, this helper does not fit and the
// test calls messageIdentifier with the recorded text.
Message message(std::string_view base, std::string role, std::string text) {
  return Message{messageIdentifier(base, role, text), role, text};
}

// Drops ids and roles, so a comparison through it checks which messages are there and in what
// order. Tests that care about identity compare whole messages or ids instead.
std::vector<std::string> texts(const Conversation& c) {
  std::vector<std::string> out;
  for (const auto& m : c.messages) out.push_back(m.text);
  return out;
}

// Runs `body` and returns the TranscriptError it throws.
std::optional<TranscriptError> transcriptError(const std::function<void()>& body) {
  // Catches TranscriptError alone: another exception leaves the helper and fails the test with its
  // own text. A body that throws nothing gives nullopt, which is unequal to every expected error,
  // so an error that fails to appear is noticed.
  try {
    body();
  } catch (const TranscriptError& error) {
    return error;
  }
  return std::nullopt;
}

// The text that stands in a message for an attachment with neither a path nor a link that can be
// passed on. A data: URL counts as no link. Tests compare it byte for byte, so it must change
// together with the reader's wording.
constexpr std::string_view notice =
    "[添付あり: ファイル本体は転送されません。必要なパスまたはリンクを追加してください。]";

// A folder that lives as long as the object. The UUID in its name keeps tests that run at the same
// time apart, and the destructor removes the folder with everything in it, so paths returned by
// write() must not be used after the object is gone.
class TempDir {
 public:
  TempDir() : path_(fs::temp_directory_path() / ("kelvo-transcript-" + digest::makeUUID())) {
    fs::create_directories(path_);
  }
  ~TempDir() { fs::remove_all(path_); }
  // Opening without append mode empties an existing file first, which tests use to start a file
  // over or replace its contents. The stream is a temporary, so it is flushed and closed at the
  // end of that statement and the file is complete when its path is returned. Binary mode keeps CR
  // LF and invalid bytes as given.
  fs::path write(const std::string& name, std::string_view contents) const {
    const auto file = path_ / name;
    std::ofstream(file, std::ios::binary).write(contents.data(), static_cast<std::streamsize>(contents.size()));
    return file;
  }
  const fs::path& path() const { return path_; }

 private:
  fs::path path_;
};

TEST(TranscriptReader, CodexMessagesIdentifiersAndSession) {
  const auto c = TranscriptReader::parse(
      lines({
          R"({"type":"session_meta","payload":{"id":"S1","history_base":null}})",
          R"({"type":"response_item","payload":{"type":"message","id":"m1","role":"user","content":[{"type":"input_text","text":"abc"}]}})",
          R"({"type":"response_item","payload":{"type":"message","role":"assistant","content":[{"type":"output_text","text":" hi "}]}})",
          R"({"type":"response_item","payload":{"type":"message","id":"m1","role":"user","content":[{"type":"input_text","text":"abc"}]}})",
          R"({"type":"response_item","payload":{"type":"message","id":"","role":"user","content":"plain"}})",
          R"({"type":"response_item","payload":{"type":"message","id":"w","role":"user","content":" \n\u3000"}})",
          R"({"type":"response_item","payload":{"type":"message","id":"d","role":"developer","content":"x"}})",
          R"({"type":"response_item","payload":{"type":"reasoning","id":"r","role":"assistant","content":"x"}})",
      }),
      Agent::codex, "fallback", "Title");
  // The session record's id wins over "fallback". Its history_base is null, which does not count
  // as inherited history; an object there stops the parse, as the next test shows.
  EXPECT_EQ(c.id, "S1");
  EXPECT_EQ(c.source, Agent::codex);
  EXPECT_EQ(c.title, "Title");
  EXPECT_FALSE(c.isBusy);
  EXPECT_FALSE(c.hasAmbiguousBranches);
  // The repeated record yields one message; an empty id is still a base; blank text makes none.
  EXPECT_EQ(c.messages, (std::vector<Message>{message("m1", "user", "abc"), message("line-3", "assistant", " hi "),
                                              message("", "user", "plain")}));
  // Spells the id out once without messageIdentifier: the base, a colon, then the SHA-256 in hex
  // of role, newline and text. The other expectations use that function on both sides and would
  // not notice if its format changed, which would orphan ids stored earlier.
  EXPECT_EQ(c.messages[0].id, "m1:" + digest::sha256Hex("user\nabc"));

  // Without session metadata the fallback id stands.
  EXPECT_EQ(
      parseCodex(lines({R"({"type":"response_item","payload":{"type":"message","role":"user","content":"x"}})"})).id,
      "fallback");
}

// Covers three marks on Codex records that are not message text: an assistant message's channel,
// the events that start and end a task, and a session that builds on another one's history.
TEST(TranscriptReader, CodexChannelsBusyAndInheritedHistory) {
  // The argument is a piece of JSON with its trailing comma, placed before "content". It can thus
  // hold a value of any type, including one that is not a string.
  const auto assistant = [](std::string_view channel) {
    return std::string(R"({"type":"response_item","payload":{"type":"message","role":"assistant",)") +
           std::string(channel) + R"("content":"a"}})";
  };
  const std::string user = R"({"type":"response_item","payload":{"type":"message","role":"user","content":"u"}})";
  // "final" is kept and "commentary" is left out. The number 7 is no channel name, so that record
  // is read as if it had no channel and its text stays; an odd value must not make an answer
  // disappear.
  EXPECT_EQ(texts(parseCodex(lines({user, assistant(R"("channel":"final",)")}))), (std::vector<std::string>{"u", "a"}));
  EXPECT_EQ(texts(parseCodex(lines({user, assistant(R"("channel":"commentary",)")}))), (std::vector<std::string>{"u"}));
  EXPECT_EQ(texts(parseCodex(lines({user, assistant(R"("channel":7,)")}))), (std::vector<std::string>{"u", "a"}));

  // A task_started event sets busy, and task_complete or turn_aborted clears it. An unrelated
  // event such as token_count in between changes nothing, so the last start or end decides.
  const std::string started = R"({"type":"event_msg","payload":{"type":"task_started"}})";
  EXPECT_TRUE(parseCodex(lines({started, user})).isBusy);
  EXPECT_FALSE(parseCodex(lines({started, user, R"({"type":"event_msg","payload":{"type":"task_complete"}})"})).isBusy);
  EXPECT_FALSE(parseCodex(lines({started, user, R"({"type":"event_msg","payload":{"type":"turn_aborted"}})"})).isBusy);
  EXPECT_TRUE(parseCodex(lines({started, user, R"({"type":"event_msg","payload":{"type":"token_count"}})"})).isBusy);

  // Inherited history stops the parse even after messages were read.
  EXPECT_EQ(transcriptError([&] {
              parseCodex(lines({user, R"({"type":"session_meta","payload":{"id":"S","history_base":{"id":"P"}}})"}));
            }),
            TranscriptError::inheritedHistory());
}

// Codex 0.169.0, after Esc Esc to the first prompt and Enter: the thread begins anew in a revision
// file that holds its session record (no "history_base") and the settings applied, and nothing
// more until the edited prompt is sent. The tool shows the thread without messages ("Conversation
// reverted to this point"; its history has no turn), and so does the reader, also read as a growing
// file is. A file without a thread's session record holds no conversation.
TEST(TranscriptReader, CodexThreadBegunAnewReadsEmptyUntilItsPromptIsSent) {
  const std::string thread = "01a28353-7a46-7352-a54e-30a7d7efe708";
  const std::string begunAnew = lines({
      R"({"timestamp":"2026-12-17T09:27:26.544Z","ordinal":0,"type":"session_meta","payload":{"account_scoped":true,"session_id":"01a28353-7a46-7352-a54e-30a7d7efe708","id":"01a28353-7a46-7352-a54e-30a7d7efe708","timestamp":"2026-12-17T09:27:26.539Z","cwd":"/work/exp/work","originator":"codex_exec","cli_version":"0.169.0","source":"exec","thread_source":"user","model_provider":"fake","history_mode":"full"}})",
      R"({"timestamp":"2026-12-17T09:27:26.553Z","ordinal":1,"type":"event_msg","payload":{"type":"thread_settings_applied","thread_id":"01a28353-7a46-7352-a54e-30a7d7efe708","thread_settings":{"model":"fake-model","model_provider_id":"fake","approval_policy":"never"}}})",
      R"({"timestamp":"2026-12-17T09:27:26.571Z","ordinal":2,"type":"event_msg","payload":{"type":"thread_settings_applied","thread_id":"01a28353-7a46-7352-a54e-30a7d7efe708","thread_settings":{"model":"fake-model","service_tier":"default"}}})",
  });
  // A conversation without messages is a valid result here because the session record carries a
  // thread id. Had the reader thrown noMessages, a thread that was just begun anew would look like
  // a broken file.
  const Conversation empty = parseCodex(begunAnew);
  EXPECT_EQ(empty.id, thread);
  EXPECT_TRUE(empty.messages.empty());
  EXPECT_FALSE(empty.isBusy);
  EXPECT_TRUE(empty.passedOver.empty());

  // Takes the incremental path by hand: feed() consumes what it can and returns where it stopped,
  // and result() gets the bytes from there to the end as the tail. The outcome must equal the
  // plain parse in every field, the empty message list included.
  TranscriptReader::ReadingState growing(Agent::codex, "fallback");
  const char* rest = growing.feed(begunAnew.data(), begunAnew.data() + begunAnew.size(), begunAnew.data() + begunAnew.size());
  EXPECT_EQ(growing.result(std::string_view(rest, begunAnew.data() + begunAnew.size() - rest), "T"), empty);

  // The edited prompt sent: the thread holds it.
  const Conversation sent = parseCodex(
      begunAnew + lines({R"({"type":"event_msg","payload":{"type":"task_started"}})",
                         R"({"type":"response_item","payload":{"type":"message","id":"m1","role":"user","content":[{"type":"input_text","text":"first prompt, edited"}]}})"}));
  EXPECT_EQ(texts(sent), (std::vector<std::string>{"first prompt, edited"}));
  EXPECT_TRUE(sent.isBusy);

  // Three ways to have no thread id: a session record without one, one whose id is a number, and
  // no session record at all. With no messages either, each is refused. A file with messages but
  // no session record is still read, under the fallback id.
  for (const std::string& none : {lines({R"({"type":"session_meta","payload":{"cwd":"/work"}})"}),
                                  lines({R"({"type":"session_meta","payload":{"id":7}})"}),
                                  lines({R"({"type":"event_msg","payload":{"type":"task_complete"}})"})}) {
    EXPECT_EQ(transcriptError([&] { parseCodex(none); }), TranscriptError::noMessages()) << none;
  }
}

// A thread goes on in a file of its own after its first prompt is edited ("…-<thread>_<revision>
// .jsonl"). What the new file holds at a line is another message than what the thread's first
// file held there, also with the same text and the same item id: its id names the revision. The
// id a reader gave it before, by its line or item id alone, is told from it. A file the thread did
// not begin anew in, or one not named after the thread, reads as before.
TEST(TranscriptReader, CodexMessagesOfALaterFileOfTheThreadAreKnownByItsRevision) {
  const std::string thread = "01a28353-7a46-7352-a54e-30a7d7efe708";
  const std::string revision = "01a28360-0000-7000-8000-00000000abcd";
  const std::string text = lines({
      R"({"type":"session_meta","payload":{"id":")" + thread + R"("}})",
      R"({"type":"response_item","payload":{"type":"message","role":"user","content":[{"type":"input_text","text":"Run the tests"}]}})",
      R"({"type":"response_item","payload":{"type":"message","role":"assistant","content":[{"type":"output_text","text":"All 212 tests pass"}]}})",
      R"({"type":"response_item","payload":{"type":"message","role":"user","content":[{"type":"input_text","text":"Run them again"}]}})",
      R"({"type":"response_item","payload":{"type":"message","role":"assistant","id":"msg_1","content":[{"type":"output_text","text":"Fake reply 1: received."}]}})",
  });
  // The same text goes into both files, so any difference between the two conversations can come
  // only from the file names.
  TempDir dir;
  const Conversation first = TranscriptReader::read(dir.write("rollout-2026-12-17T09-27-26-" + thread + ".jsonl", text).string(), Agent::codex);
  const fs::path laterPath = dir.write("rollout-2026-12-17T09-30-00-" + thread + "_" + revision + ".jsonl", text);
  const Conversation later = TranscriptReader::read(laterPath.string(), Agent::codex);
  ASSERT_EQ(texts(later), texts(first));
  EXPECT_EQ(first.revision, "");
  EXPECT_EQ(later.revision, revision);
  // The revision is what follows the thread id and an underscore in the name. The second call asks
  // for a thread id that differs in its last digit, 9 instead of 8, and must get an empty string:
  // a name that belongs to another thread gives no revision.
  EXPECT_EQ(codexRevisionOf(laterPath.string(), thread), revision);
  EXPECT_EQ(codexRevisionOf(laterPath.string(), "01a28353-7a46-7352-a54e-30a7d7efe709"), "");
  EXPECT_EQ(first.messages[1], message("line-3", "assistant", "All 212 tests pass"));
  EXPECT_EQ(later.messages[1], message(revision + "/line-3", "assistant", "All 212 tests pass"));
  // An item with an id of its own (one a provider that counts from 1 again gives once more).
  EXPECT_EQ(first.messages[3], message("msg_1", "assistant", "Fake reply 1: received."));
  EXPECT_EQ(later.messages[3], message(revision + "/msg_1", "assistant", "Fake reply 1: received."));
  // Both directions matter for positions saved under the older ids. Taking the revision off a
  // later id must give exactly the first file's id, and an id without a revision must give
  // nullopt, so that it is not mistaken for one that has an older form.
  for (std::size_t i = 0; i < first.messages.size(); ++i) {
    EXPECT_NE(later.messages[i].id, first.messages[i].id);
    EXPECT_EQ(legacyCodexID(later.messages[i].id.str()), first.messages[i].id.str());
    EXPECT_EQ(legacyCodexID(first.messages[i].id.str()), std::nullopt);
  }
  // Read as a growing file is, the same.
  TranscriptCache cache;
  // The cache must pass the file's name on to its reading. If it did not, a conversation read
  // through it would carry ids without the revision, and equality with the plain reading would
  // fail.
  EXPECT_EQ(cache.read(laterPath.string(), Agent::codex), later);
  // Not named after the thread, or parsed without a name: by the line alone.
  const Conversation unnamed = TranscriptReader::read(dir.write("x_" + revision + ".jsonl", text).string(), Agent::codex);
  EXPECT_EQ(unnamed.messages, first.messages);
  EXPECT_EQ(parseCodex(text).messages, first.messages);
}

// Codex can put rules and environment notes into the same user record as the typed prompt and name
// each item's kind in a parallel list. The reader keeps the user's items and drops the added ones,
// provided the list can be trusted to line up with the content.
TEST(TranscriptReader, CodexUserTextLeavesOutAddedItems) {
  // The assistant record "end" is there so that the conversation is never empty. Without it, a
  // case whose user record is dropped whole would end in noMessages instead of a list of texts to
  // compare.
  const auto user = [](std::string_view kinds, std::string_view content) {
    return lines({std::string(R"({"type":"response_item","payload":{"type":"message","role":"user",)") +
                      R"("internal_chat_message_metadata_passthrough":{"content_item_kinds":)" + std::string(kinds) +
                      R"(},"content":)" + std::string(content) + "}}",
                  R"({"type":"response_item","payload":{"type":"message","role":"assistant","content":"end"}})"});
  };
  const std::string three =
      R"([{"type":"input_text","text":"rules"},{"type":"input_text","text":"ask"},{"type":"input_text","text":"env"}])";
  // In the first case kinds and items match one to one, so of "rules", "ask" and "env" only the
  // item at "user.text" stays. Two kinds for three items, a list with a number in it, an empty
  // list or a plain string cannot be matched up, and then all the text is kept: showing too much
  // is preferred to losing a prompt.
  struct Case {
    std::string kinds;
    std::string content;
    std::vector<std::string> expected;
  } cases[] = {
      {R"(["agents_md.instructions","user.text","environments.environment_context"])", three, {"ask", "end"}},
      {R"(["agents_md.instructions","skills.selected_skill_instructions"])", R"("whole")", {"end"}},
      {R"(["agents_md.instructions","user.text"])", three, {"rules\nask\nenv", "end"}},  // counts differ
      {R"(["agents_md.instructions",1,"x"])", three, {"rules\nask\nenv", "end"}},        // not all strings
      {R"([])", three, {"rules\nask\nenv", "end"}},
      {R"("agents_md.instructions")", R"("whole")", {"whole", "end"}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(texts(parseCodex(user(c.kinds, c.content))), c.expected) << c.kinds;
  }
}

// Records that Codex 0.169 writes into a conversation without showing them as its messages, each in
// the shape the tool writes: the summary of a compaction, the notice of an interrupted turn, a
// subagent's report, the output of a shell command the user ran, and a preamble before a tool call.
// Read whole, or through the cache while the file grows line by line, they give the same messages.
TEST(TranscriptReader, CodexRecordsTheToolDoesNotShowAsMessages) {
  const std::string ask =
      R"({"type":"response_item","payload":{"type":"message","id":"u1","role":"user","content":[{"type":"input_text","text":"ask"}],"internal_chat_message_metadata_passthrough":{"content_item_kinds":["user.text"]}}})";
  const std::string answer =
      R"({"type":"response_item","payload":{"type":"message","id":"a1","role":"assistant","content":[{"type":"output_text","text":"answer"}]}})";
  // The text goes into a JSON string as given, so callers write quotes and line breaks as JSON
  // escapes. The provenance says "harness", which marks the item as written by the tool whatever
  // its kind is called; the case with an unknown kind depends on that.
  const auto harness = [](std::string_view kind, std::string_view text) {
    return std::string(R"({"type":"response_item","payload":{"type":"message","id":"h","role":"user","content":[{"type":"input_text","text":")") +
           std::string(text) + R"("}],"internal_chat_message_metadata_passthrough":{"content_item_kinds":[")" +
           std::string(kind) + R"("],"content_item_metadata":[{"provenance":{"type":"harness","hook":false}}]}},"metadata":{"client_authored":false}})";
  };
  // Two places for extra members: the first inside the payload, where "phase" belongs, and the
  // second beside the payload, where "metadata" with compaction_output belongs. A flag put in the
  // wrong place would test nothing.
  const auto reply = [](std::string_view payloadExtra, std::string_view recordExtra) {
    return std::string(R"({"type":"response_item","payload":{"type":"message","id":"r","role":"assistant","content":[{"type":"output_text","text":"reply"}])") +
           std::string(payloadExtra) + "}" + std::string(recordExtra) + "}";
  };
  const std::vector<std::string> shown = {"ask", "answer"};
  const std::vector<std::string> withReply = {"ask", "reply", "answer"};
  // The cases come in pairs around a rule. compaction_output hides a reply only as the Boolean
  // true, not as the string "true". A phase that is a string other than "final_answer" hides it,
  // while null or a number counts as no phase. Hook and review texts without marks are known by
  // their form, so typed text that resembles one but lacks its closing tag or its context line
  // must stay visible.
  struct Case {
    std::string name;
    std::string record;
    std::vector<std::string> expected;
  } cases[] = {
      {"compaction summary", reply("", R"(,"metadata":{"history_sequence":19,"compaction_output":true})"), shown},
      {"not a compaction", reply("", R"(,"metadata":{"compaction_output":false})"), withReply},
      {"compaction flag not a Boolean", reply("", R"(,"metadata":{"compaction_output":"true"})"), withReply},
      {"metadata not an object", reply("", R"(,"metadata":true)"), withReply},
      {"interrupted turn",
       harness("generic.turn_aborted", "<turn_aborted>\\nThe user interrupted the previous turn on purpose.\\n</turn_aborted>"),
       shown},
      {"subagent report",
       harness("multi_agent.subagent_notification", "<subagent_notification>\\n{}\\n</subagent_notification>"), shown},
      {"shell command output", harness("shell.user_command", "<user_shell_command>\\nls\\n</user_shell_command>"), shown},
      {"preamble", reply(R"(,"phase":"commentary")", ""), shown},
      {"final answer", reply(R"(,"phase":"final_answer")", ""), withReply},
      {"phase of another kind", reply(R"(,"phase":"analysis")", ""), shown},
      {"phase null", reply(R"(,"phase":null)", ""), withReply},
      {"phase not a string", reply(R"(,"phase":7)", ""), withReply},
      {"goal the user set",
       harness("user.goal", R"(<codex_internal_context source=\"user_goal\">\nUser set the goal: \"write a haiku\"\n</codex_internal_context>)"),
       shown},
      {"goal carried on", harness("goal.internal_context",
               R"(<codex_internal_context source=\"goal\">\nContinue working toward the active thread goal.\n</codex_internal_context>)"), shown},
      {"goal without provenance",
       R"({"type":"response_item","payload":{"type":"message","role":"user","content":[{"type":"input_text","text":"<codex_internal_context source=\"goal\">go on</codex_internal_context>"}],"internal_chat_message_metadata_passthrough":{"content_item_kinds":["goal.internal_context"]}}})",
       shown},
      {"Stop hook's prompt",
       R"({"type":"response_item","payload":{"type":"message","id":"msg_h","role":"user","content":[{"type":"input_text","text":"<hook_prompt hook_run_id=\"stop:0:/h/hooks.json\">Please also add a closing line.</hook_prompt>"}],"internal_chat_message_metadata_passthrough":{"content_item_kinds":["unknown"],"content_item_metadata":[{"provenance":{"type":"harness","hook":true}}]}}})",
       shown},
      {"Stop hook's prompt without marks",
       R"({"type":"response_item","payload":{"type":"message","role":"user","content":[{"type":"input_text","text":"<hook_prompt hook_run_id=\"stop:0:/h/hooks.json\">Go on.</hook_prompt>"}],"internal_chat_message_metadata_passthrough":{"content_item_kinds":["unknown"]}}})",
       shown},
      {"review result",
       R"({"type":"response_item","payload":{"type":"message","id":"msg_r","role":"user","content":[{"type":"input_text","text":"<user_action>\n  <context>User initiated a review task. Here's the full review output from reviewer model. User may select one or more comments to resolve.</context>\n  <action>review</action>\n  <results>\n  No issues.\n  </results>\n  </user_action>\n"}],"internal_chat_message_metadata_passthrough":{"content_item_kinds":["unknown"]}}})",
       shown},
      {"interrupted review",
       R"({"type":"response_item","payload":{"type":"message","role":"user","content":[{"type":"input_text","text":"<user_action>\n  <context>User initiated a review task, but was interrupted. If user asks about this, tell them to re-initiate a review with `/review` and wait for it to complete.</context>\n  <action>review</action>\n  <results>\n  None.\n  </results>\n</user_action>\n"}]}})",
       shown},
      {"a harness item of a kind not seen before", harness("something.new", "<new_context/>"), shown},
      {"typed text in the form of a hook's prompt, unfinished",
       R"({"type":"response_item","payload":{"type":"message","role":"user","content":[{"type":"input_text","text":"<hook_prompt hook_run_id=\"x\"> is how it starts"}],"internal_chat_message_metadata_passthrough":{"content_item_kinds":["user.text"],"content_item_metadata":[{"provenance":{"type":"user"}}]}}})",
       {"ask", "<hook_prompt hook_run_id=\"x\"> is how it starts", "answer"}},
      {"typed text quoting a review's tag",
       R"({"type":"response_item","payload":{"type":"message","role":"user","content":[{"type":"input_text","text":"<user_action>\n  <action>review</action>\n</user_action>"}]}})",
       {"ask", "<user_action>\n  <action>review</action>\n</user_action>", "answer"}},
      {"a user's message beside a harness item",
       R"({"type":"response_item","payload":{"type":"message","role":"user","content":[{"type":"input_text","text":"typed"},{"type":"input_text","text":"<turn_aborted/>"}],"internal_chat_message_metadata_passthrough":{"content_item_kinds":["user.text","generic.turn_aborted"]}}})",
       {"ask", "typed", "answer"}},
  };
  TempDir dir;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::vector<std::string> records = {R"({"type":"session_meta","payload":{"id":"S","source":"cli"}})",
                                              R"({"type":"event_msg","payload":{"type":"task_started"}})", ask,
                                              c.record, answer,
                                              R"({"type":"event_msg","payload":{"type":"task_complete"}})"};
    std::string text;
    for (const auto& record : records) text += record + "\n";
    // The records after the tested one matter too: the answer must still be found, and
    // task_complete must still clear busy. A record that is left out may not disturb the reading
    // of what follows it.
    const Conversation whole = parseCodex(text);
    EXPECT_EQ(texts(whole), c.expected);
    EXPECT_FALSE(whole.isBusy);

    // Every case uses the same file name, so the file is emptied first, and a new cache is made so
    // that nothing kept from the previous case can answer.
    const fs::path file = dir.write("grown.jsonl", "");
    TranscriptCache cache;
    std::string grown;
    for (const auto& record : records) {
      grown += record + "\n";
      // The temporary stream closes at the end of this statement, so the record and its line end
      // are on disk before the cache reads. Each step therefore grows the file by exactly one
      // closed line.
      std::ofstream(file, std::ios::app | std::ios::binary) << record << "\n";
      const auto plain = [&] {
        try {
          return std::optional(TranscriptReader::parse(grown, Agent::codex, "F", "grown"));
        } catch (const TranscriptError&) {
          return std::optional<Conversation>();
        }
      }();
      // Where the plain parse refuses the text so far, there is no conversation to compare the
      // cache with, so that step is passed by.
      if (!plain) continue;
      const Conversation cached = cache.read(file.string(), Agent::codex);
      EXPECT_EQ(cached.messages, plain->messages);
      EXPECT_EQ(cached.isBusy, plain->isBusy);
    }
    // A last comparison with a plain read of the file itself, not of the string kept in memory, so
    // that the file's name and bytes take part as well.
    EXPECT_EQ(cache.read(file.string(), Agent::codex).messages, TranscriptReader::read(file.string(), Agent::codex).messages);
  }
}

// An image attached to a prompt ("codex exec -i") is recorded between two tags that name it and its
// path; the tool shows the image and the text, so the message reads without the tags, and keeps the
// id of its text as recorded, which saved positions name.
TEST(TranscriptReader, CodexImageTagsAreNoTextOfTheMessage) {
  // The kinds list is passed separately from the content because the tags are themselves marked
  // "user.text". The reader cannot drop them by kind and has to recognise them by their form and
  // their place around an image.
  const auto prompt = [](std::string_view content, std::string_view kinds) {
    return std::string(R"({"type":"response_item","payload":{"type":"message","id":"msg_1","role":"user","content":)") +
           std::string(content) + R"(,"internal_chat_message_metadata_passthrough":{"content_item_kinds":)" +
           std::string(kinds) + "}}}";
  };
  const std::string image = R"({"type":"input_image","image_url":"data:image/png;base64,iVBORw0KGgo=","detail":"high"})";
  const std::string n(notice);
  // "recorded" is the joined text with the tags and is what the id is made from; "shown" is what
  // the message reads. For one image the recorded text has four lines: tag, notice, closing tag,
  // prompt. The shown text has two: notice and prompt. Tags with no image between them, or with
  // "#x" where a number belongs, are left alone, and both texts are then equal.
  struct Case {
    std::string name;
    std::string content;
    std::string kinds;
    std::string recorded;
    std::string shown;
  } cases[] = {
      {"one image",
       R"([{"type":"input_text","text":"<image name=[Image #1] path=\"red.png\">"},)" + image +
           R"(,{"type":"input_text","text":"</image>"},{"type":"input_text","text":"describe this picture"}])",
       R"(["user.text","user.image","user.text","user.text"])",
       "<image name=[Image #1] path=\"red.png\">\n" + n + "\n</image>\ndescribe this picture",
       n + "\ndescribe this picture"},
      {"two images, one without a path",
       R"([{"type":"input_text","text":"<image name=[Image #1] path=\"/a b/x.png\">"},)" + image +
           R"(,{"type":"input_text","text":"</image>"},{"type":"input_text","text":"<image name=[Image #12]>"},)" + image +
           R"(,{"type":"input_text","text":"</image>"},{"type":"input_text","text":"compare"}])",
       R"(["user.text","user.image","user.text","user.text","user.image","user.text","user.text"])",
       "<image name=[Image #1] path=\"/a b/x.png\">\n" + n + "\n</image>\n<image name=[Image #12]>\n" + n +
           "\n</image>\ncompare",
       n + "\n" + n + "\ncompare"},
      {"tags the user typed, with no image between",
       R"([{"type":"input_text","text":"<image name=[Image #1]>"},{"type":"input_text","text":"</image>"}])",
       R"(["user.text","user.text"])", "<image name=[Image #1]>\n</image>", "<image name=[Image #1]>\n</image>"},
      {"an opening tag of another form",
       R"([{"type":"input_text","text":"<image name=[Image #x]>"},)" + image + R"(,{"type":"input_text","text":"</image>"}])",
       R"(["user.text","user.image","user.text"])", "<image name=[Image #x]>\n" + n + "\n</image>",
       "<image name=[Image #x]>\n" + n + "\n</image>"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Conversation read = parseCodex(lines({prompt(c.content, c.kinds)}));
    ASSERT_EQ(read.messages.size(), 1u);
    EXPECT_EQ(read.messages[0].text, c.shown);
    // The id is checked against the recorded text on purpose. Computing it from the shown text
    // would give a different hash, and positions saved before the tags were left out would no
    // longer be found.
    EXPECT_EQ(read.messages[0].id, messageIdentifier("msg_1", "user", c.recorded));
    EXPECT_TRUE(read.passedOver.empty());
  }
}

// The records a reader once made messages of and now passes over keep their ids and their places,
// however the file is read.
TEST(TranscriptReader, CodexRecordsPassedOverKeepTheirPlaces) {
  // Kind and provenance are set separately, so one builder makes the typed prompt, the goal, the
  // hook's prompt and the environment note. The text is inserted into JSON as it stands and must
  // already be escaped.
  const auto user = [](std::string_view id, std::string_view text, std::string_view kind, std::string_view provenance) {
    return std::string(R"({"type":"response_item","payload":{"type":"message","id":")") + std::string(id) +
           R"(","role":"user","content":[{"type":"input_text","text":")" + std::string(text) +
           R"("}],"internal_chat_message_metadata_passthrough":{"content_item_kinds":[")" + std::string(kind) +
           R"("],"content_item_metadata":[{"provenance":{"type":")" + std::string(provenance) + R"("}}]}}})";
  };
  const auto reply = [](std::string_view id) {
    return std::string(R"({"type":"response_item","payload":{"type":"message","id":")") + std::string(id) +
           R"(","role":"assistant","content":[{"type":"output_text","text":"reply )" + std::string(id) + R"("}]}})";
  };
  const std::string goal = R"(<codex_internal_context source=\"goal\">go on</codex_internal_context>)";
  const std::string hook = R"(<hook_prompt hook_run_id=\"stop:0:/h\">more</hook_prompt>)";
  const std::vector<std::string> records = {
      R"({"type":"session_meta","payload":{"id":"S"}})",
      user("u1", "first", "user.text", "user"),
      reply("a1"),
      user("g1", goal, "goal.internal_context", "harness"),
      reply("a2"),
      user("h1", hook, "unknown", "harness"),
      user("e1", "<environment_context/>", "environments.environment_context", "harness"),  // never a message
      reply("a3"),
      R"({"type":"response_item","payload":{"type":"message","role":"user","content":[{"type":"input_text","text":"<hook_prompt hook_run_id=\"x\">again</hook_prompt>"}]}})",
  };
  std::string text;
  for (const auto& record : records) text += record + "\n";
  const Conversation whole = parseCodex(text);
  EXPECT_EQ(texts(whole), (std::vector<std::string>{"first", "reply a1", "reply a2", "reply a3"}));
  // The number beside each id is how many shown messages come before the record: the goal follows
  // "first" and "reply a1", so 2; the hook's prompt also follows "reply a2", so 3; the last
  // follows all four, so 4. That one has no id of its own and is the ninth line, hence "line-9".
  // The ids are made from the text after JSON unescaping. The environment note is absent because
  // it was never a message.
  const std::vector<PassedOverRecord> expected = {
      {MessageID(messageIdentifier("g1", "user", "<codex_internal_context source=\"goal\">go on</codex_internal_context>")), 2},
      {MessageID(messageIdentifier("h1", "user", "<hook_prompt hook_run_id=\"stop:0:/h\">more</hook_prompt>")), 3},
      {MessageID(messageIdentifier("line-9", "user", "<hook_prompt hook_run_id=\"x\">again</hook_prompt>")), 4},
  };
  EXPECT_EQ(whole.passedOver, expected);

  TempDir dir;
  std::string half;
  // The first five records end with "reply a2", so the goal has already been passed over when the
  // cache reads the file for the first time. The second read must keep that entry and its place
  // while it adds the later two.
  for (std::size_t i = 0; i < 5; ++i) half += records[i] + "\n";
  const fs::path file = dir.write("grown.jsonl", half);
  TranscriptCache cache;
  (void)cache.read(file.string(), Agent::codex);
  // Writes the whole text again, and its beginning is the same as the bytes already there. To the
  // cache the file has simply grown from the first half to the full length.
  dir.write("grown.jsonl", text);
  EXPECT_EQ(cache.read(file.string(), Agent::codex).passedOver, expected);
  EXPECT_EQ(TranscriptReader::read(file.string(), Agent::codex).passedOver, expected);
}

// A review runs in a thread of its own; the tool shows its request in the reviewed thread as the
// user's message, and its result as the agent's reply. Cut from what Codex 0.169 writes for the
// app-server's review request with custom instructions.
TEST(TranscriptReader, CodexReviewRequestIsTheUsersMessage) {
  // The order of these records carries the meaning. The UserMessage item "i1" repeats the prompt
  // "m1" outside a review and must not appear twice. "i2" comes after EnteredReviewMode and is the
  // request. "i4" comes after ExitedReviewMode and is ignored again. The hint in EnteredReviewMode
  // holds the same words as "i2", yet the request is expected once.
  const std::vector<std::string> records = {
      R"({"type":"session_meta","payload":{"session_id":"T","id":"T"}})",
      R"({"type":"event_msg","payload":{"type":"task_started","turn_id":"t1"}})",
      R"({"type":"response_item","payload":{"type":"message","id":"m1","role":"user","content":[{"type":"input_text","text":"first prompt"}],"internal_chat_message_metadata_passthrough":{"content_item_kinds":["user.text"],"content_item_metadata":[{"provenance":{"type":"user"}}]}}})",
      R"({"type":"event_msg","payload":{"type":"item_completed","thread_id":"T","turn_id":"t1","item":{"type":"UserMessage","id":"i1","content":[{"type":"text","text":"first prompt","text_elements":[]}]}}})",
      R"({"type":"response_item","payload":{"type":"message","id":"msg_1","role":"assistant","content":[{"type":"output_text","text":"Fake reply 1: received."}]}})",
      R"({"type":"event_msg","payload":{"type":"task_complete","turn_id":"t1"}})",
      R"({"type":"event_msg","payload":{"type":"task_started","turn_id":"r1"}})",
      R"({"type":"event_msg","payload":{"type":"item_completed","thread_id":"T","turn_id":"r1","item":{"type":"EnteredReviewMode","id":"e1","target":{"type":"custom","instructions":"look for typos"},"user_facing_hint":"look for typos"}}})",
      R"({"type":"event_msg","payload":{"type":"task_started","turn_attribution":{"turn_id":"r2","parent_turn_id":"r1","root_turn_id":"r1"},"turn_id":"r2","root_turn_id":"r1"}})",
      R"({"type":"event_msg","payload":{"type":"item_completed","thread_id":"R","turn_id":"r2","item":{"type":"UserMessage","id":"i2","content":[{"type":"text","text":"look for typos","text_elements":[]}]}}})",
      R"({"type":"response_item","payload":{"type":"message","id":"msg_2","role":"user","content":[{"type":"input_text","text":"<user_action>\n  <context>User initiated a review task. Here's the full review output from reviewer model. User may select one or more comments to resolve.</context>\n  <action>review</action>\n  <results>\n  Fake reply 2: received.\n  </results>\n  </user_action>\n"}],"internal_chat_message_metadata_passthrough":{"turn_id":"r1","content_item_kinds":["unknown"]}}})",
      R"({"type":"event_msg","payload":{"type":"item_completed","thread_id":"T","turn_id":"r1","item":{"type":"ExitedReviewMode","id":"x1","review_output":{"findings":[],"overall_explanation":"Fake reply 2: received."}}}})",
      R"({"type":"response_item","payload":{"type":"message","id":"msg_3","role":"assistant","content":[{"type":"output_text","text":"Fake reply 2: received."}]}})",
      R"({"type":"event_msg","payload":{"type":"task_complete","turn_id":"r1"}})",
      R"({"type":"response_item","payload":{"type":"message","id":"m4","role":"user","content":[{"type":"input_text","text":"after review"}]}})",
      R"({"type":"event_msg","payload":{"type":"item_completed","thread_id":"R","turn_id":"r3","item":{"type":"UserMessage","id":"i4","content":[{"type":"text","text":"not in a review"}]}}})",
  };
  std::string text;
  for (const auto& record : records) text += record + "\n";
  const Conversation read = parseCodex(text);
  EXPECT_EQ(texts(read), (std::vector<std::string>{"first prompt", "Fake reply 1: received.", "look for typos",
                                                   "Fake reply 2: received.", "after review"}));
  // The request's id is based on its item id "i2", since no response_item record for it exists in
  // this thread. Taking the line number or the review mode's id "e1" instead would give the
  // message another identity.
  EXPECT_EQ(read.messages[2].id, MessageID(messageIdentifier("i2", "user", "look for typos")));
  // There are three task_started events but two task_complete events, because the inner turn "r2"
  // gets no end of its own here. Busy therefore cannot be a count of open tasks: the end of "r1"
  // settles it.
  EXPECT_FALSE(read.isBusy);
  // While the review runs, the thread is busy with its request.
  std::string running;
  // Ten records reach exactly to the request "i2", before any result is written. The request must
  // already be the last message at that point, so it cannot wait for the review to finish.
  for (std::size_t i = 0; i < 10; ++i) running += records[i] + "\n";
  const Conversation midway = parseCodex(running);
  EXPECT_EQ(texts(midway).back(), "look for typos");
  EXPECT_TRUE(midway.isBusy);
}

// Checks how a message's content, in its various shapes, becomes one text. The Claude reader is
// used, but the table also holds item types that Codex writes, such as output_text and
// input_image.
TEST(TranscriptReader, ContentTextAndAttachmentMarkers) {
  // Text items are joined with a newline; tool calls, items without a type and texts that are not
  // strings are skipped. One element that is not an object voids the whole list, and so does
  // content that is a single object. For an attachment a path goes before a URL, a normal URL is
  // quoted, and a data: URL or no source at all gives the notice.
  struct Case {
    std::string content;
    std::string expected;  // empty: no message
  } cases[] = {
      {R"("as it stands")", "as it stands"},
      {R"([{"type":"text","text":"a"},{"type":"tool_use","text":"x"},{"type":"output_text","text":"b"},{"type":"text","text":1}])",
       "a\nb"},
      {R"([{"type":"text","text":"a"},"b"])", ""},  // an element that is not an object
      {R"({"type":"text","text":"a"})", ""},
      {R"([{"type":"image","source":{"type":"base64","url":"data:image/png;base64,AA"}}])", std::string(notice)},
      {R"([{"type":"image","source":{"path":"/tmp/a.png","url":"https://x/a.png"}}])", "[添付参照: /tmp/a.png]"},
      {R"([{"type":"document","source":{"url":"https://x/a.pdf"}}])", "[添付参照: https://x/a.pdf]"},
      {R"([{"type":"input_image","image_url":"https://x/b.png"}])", "[添付参照: https://x/b.png]"},
      {R"([{"type":"input_image","image_url":"data:image/png;base64,AA"}])", std::string(notice)},
      {R"([{"type":"text","text":"see"},{"text":"untyped"},{"type":"image"}])", "see\n" + std::string(notice)},
  };
  for (const auto& c : cases) {
    const std::string record =
        R"({"type":"assistant","uuid":"u","message":{"stop_reason":"end_turn","content":)" + c.content + "}}";
    const auto anchor = R"({"type":"user","uuid":"a","message":{"content":"anchor"}})";
    // The anchor message keeps the conversation from being empty, so a case without text gives a
    // list of one and not a noMessages error. Neither record has a parent link, so both stay and
    // no branch is chosen.
    std::vector<std::string> expected{"anchor"};
    if (!c.expected.empty()) expected.push_back(c.expected);
    EXPECT_EQ(texts(parseClaude(lines({anchor, record}))), expected) << c.content;
  }
}

// Claude's records have no start and end events, so busy is worked out from the last record that
// counts: a user record means an answer is due, and an assistant record is judged by its
// stop_reason.
TEST(TranscriptReader, ClaudeBusyVerdicts) {
  const std::string user = R"({"type":"user","uuid":"u1","message":{"content":"q"}})";
  const auto assistant = [](std::string_view stop) {
    return std::string(R"({"type":"assistant","uuid":"a1","message":{)") + std::string(stop) +
           R"("content":[{"type":"text","text":"r"}]}})";
  };
  // end_turn, stop_sequence and max_tokens end the turn. tool_use means more will follow, and a
  // missing stop_reason is taken the same way, until a stop_hook_summary record shows that the
  // turn is over. Sidechain records do not count: in the last case one stands after the finished
  // answer and the verdict stays idle.
  struct Case {
    std::vector<std::string> records;
    bool busy;
  } cases[] = {
      {{user}, true},
      {{user, assistant(R"("stop_reason":"end_turn",)")}, false},
      {{user, assistant(R"("stop_reason":"stop_sequence",)")}, false},
      {{user, assistant(R"("stop_reason":"max_tokens",)")}, false},
      {{user, assistant(R"("stop_reason":"tool_use",)")}, true},
      {{user, assistant("")}, true},
      {{user, assistant(R"("stop_reason":"end_turn",)"), user}, true},
      {{user, assistant(""), R"({"type":"system","subtype":"stop_hook_summary"})"}, false},
      // A user record without text makes no message but still counts.
      {{user, assistant(R"("stop_reason":"end_turn",)"),
        R"({"type":"user","uuid":"u2","message":{"content":[{"type":"tool_result","content":"x"}]}})"},
       true},
      {{user, R"({"type":"user","isSidechain":true,"message":{"content":"side"}})",
        assistant(R"("stop_reason":"end_turn",)"),
        R"({"type":"user","isSidechain":true,"message":{"content":"side"}})"},
       false},
  };
  for (const auto& c : cases) {
    std::string text;
    for (const auto& r : c.records) text += r + "\n";
    EXPECT_EQ(parseClaude(text).isBusy, c.busy) << text;
  }
}

// Claude's records form a tree through parentUuid, and a file can hold several branches. The
// conversation is the path from the last record up to the root. Messages on an abandoned branch
// are listed in takenBack, and hasAmbiguousBranches tells when the order of writing does not show
// which branch is current.
TEST(TranscriptReader, ClaudeCurrentBranchAndAmbiguity) {
  // An empty uuid or parent leaves the member out, while the word "null" writes a JSON null. The
  // two differ: a null parent makes a root in a file that has links, whereas a file without any
  // parentUuid is read straight through.
  const auto record = [](std::string_view type, std::string_view uuid, std::string_view parent, std::string_view text) {
    std::string r = R"({"type":")" + std::string(type) + R"(","sessionId":"S")";
    if (!uuid.empty()) r += R"(,"uuid":")" + std::string(uuid) + "\"";
    if (parent == "null") {
      r += R"(,"parentUuid":null)";
    } else if (!parent.empty()) {
      r += R"(,"parentUuid":")" + std::string(parent) + "\"";
    }
    return r + R"(,"message":{"stop_reason":"end_turn","content":")" + std::string(text) + "\"}}";
  };

  // A rewound prompt: two user records answer a1; the walk from the last record keeps the branch
  // written last, as the tool shows it, and the other one is taken back where it left a1.
  const std::vector<std::string> rewound = {
      record("user", "u1", "null", "first"),      record("assistant", "a1", "u1", "answer"),
      record("user", "u2", "a1", "old question"), record("assistant", "a2", "u2", "old answer"),
      record("user", "u3", "a1", "new question"), record("assistant", "a3", "u3", "new answer"),
  };
  const auto joinedLines = [](const std::vector<std::string>& records) {
    std::string out;
    for (const auto& r : records) out += r + "\n";
    return out;
  };
  // The walk starts at a3 and goes over u3 and a1 to u1, which gives the four texts in order. u2
  // and a2 are not on that path.
  const auto branched = parseClaude(joinedLines(rewound));
  EXPECT_EQ(branched.id, "S");
  EXPECT_FALSE(branched.hasAmbiguousBranches);
  EXPECT_EQ(texts(branched), (std::vector<std::string>{"first", "answer", "new question", "new answer"}));
  EXPECT_EQ(branched.messages[2].id, messageIdentifier("u3", "user", "new question"));
  // Both entries have place 2 because the branch left after "first" and "answer", the two messages
  // still shown before it. An entry does not count other taken-back messages, so a2 is not at 3.
  const std::vector<PassedOverRecord> takenBack = {{MessageID(messageIdentifier("u2", "user", "old question")), 2},
                                                   {MessageID(messageIdentifier("a2", "assistant", "old answer")), 2}};
  EXPECT_EQ(branched.takenBack, takenBack);
  // The old branch written to after the new one began: two sessions at once.
  std::vector<std::string> interleaved = rewound;
  // The order becomes u1, a1, u2, u3, a2, a3: the old branch gets its answer after the new
  // question was written. A simple rewind cannot produce that, so the reader must report the doubt
  // and not settle on the last branch in silence.
  std::swap(interleaved[3], interleaved[4]);
  EXPECT_TRUE(parseClaude(joinedLines(interleaved)).hasAmbiguousBranches);

  // The same user record twice, or a second child without text, is not a branch; text that is
  // only white space is text.
  const auto again =
      lines({record("user", "u1", "null", "q"), record("assistant", "a1", "u1", "r"),
             record("user", "u2", "a1", "again"), record("user", "u2", "a1", "again"),
             R"({"type":"user","uuid":"u3","parentUuid":"a1","message":{"content":[{"type":"tool_result"}]}})"});
  EXPECT_FALSE(parseClaude(again).hasAmbiguousBranches);
  const auto answered = again + record("assistant", "a2", "u2", "r") + "\n";
  // u4 also hangs on a1, and its text is a single space. That is enough to begin another branch,
  // so the former one is taken back: u2, written twice but counted once, and a2, which makes two
  // entries.
  EXPECT_EQ(parseClaude(answered + record("user", "u4", "a1", " ")).takenBack.size(), 2u);

  // No parent links at all: every message stays, those without a uuid too.
  EXPECT_EQ(texts(parseClaude(lines(
                {record("user", "u1", "", "a"), record("assistant", "", "", "b"), record("user", "u9", "", "c")}))),
            (std::vector<std::string>{"a", "b", "c"}));

  // With parent links, messages without a uuid leave; the walk follows parents to the root.
  EXPECT_EQ(texts(parseClaude(lines({record("user", "u1", "null", "a"), record("assistant", "", "u1", "b"),
                                     record("assistant", "a1", "u1", "c")}))),
            (std::vector<std::string>{"a", "c"}));

  // A loop in the links ends the walk without repeating; a parent that is not a string is a root.
  EXPECT_EQ(texts(parseClaude(lines({record("user", "x", "y", "1"), record("assistant", "y", "x", "2")}))),
            (std::vector<std::string>{"1", "2"}));
  EXPECT_EQ(texts(parseClaude(lines({R"({"type":"user","uuid":"r","parentUuid":5,"message":{"content":"1"}})",
                                     record("assistant", "s", "r", "2")}))),
            (std::vector<std::string>{"1", "2"}));
}

// Line numbers go into message ids and into error texts, so the way lines are split is part of
// what saved positions rely on. Blank lines must be counted even though they yield nothing.
TEST(TranscriptReader, LinesAndTheirNumbers) {
  const std::string user = R"({"type":"response_item","payload":{"type":"message","role":"user","content":"x"}})";
  // CR LF leaves an empty piece between CR and LF: the second record is line 3.
  const std::string second = R"({"type":"response_item","payload":{"type":"message","role":"user","content":"y"}})";
  EXPECT_EQ(parseCodex(user + "\r\n" + second + "\r\n").messages,
            (std::vector<Message>{message("line-1", "user", "x"), message("line-3", "user", "y")}));
  EXPECT_EQ(transcriptError([&] { parseCodex(user + "\r\n" + "{broken\r\n"); }), TranscriptError::malformedLine(3));

  // Puts a number into a member that the reader has no use for. It must still be checked as JSON:
  // "01" and "1." make the line malformed, while a number too large for a double, such as 1e400,
  // is accepted.
  const auto withNumber = [](std::string_view number) {
    return R"({"n":)" + std::string(number) +
           R"(,"type":"response_item","payload":{"type":"message","role":"user","content":"x"}})";
  };
  struct Case {
    std::string text;
    std::optional<std::size_t> malformed;
    std::string base;  // of the message that "x"-record makes
  } cases[] = {
      {"\xEF\xBB\xBF" + user, std::nullopt, "line-1"},  // a byte-order mark before the first line
      {withNumber("[123456789012345678901234567890, -1e400, 2.5E+3]"), std::nullopt, "line-1"},
      {withNumber("01"), 1, ""},
      {withNumber("1e400") + "\n" + withNumber("[1.]"), 2, ""},
      {user, std::nullopt, "line-1"},                           // no final line end
      {"\n \t\u3000\n" + user + "\n", std::nullopt, "line-3"},  // blank pieces are skipped but counted
      {"\f\v" + user, std::nullopt, "line-3"},                  // every one of U+000A-U+000D ends a line
      {user + "\n[1]\n", 2, ""},                                // not an object
      {user + "\n\u00a0" + user + "\n", 2, ""},                 // no-break space is a blank, not JSON space
      {user + "\n{\"a\":1} {\"b\":2}\n", 2, ""},
      {"\u00a0\u2003\n" + user, std::nullopt, "line-2"},
  };
  for (const auto& c : cases) {
    if (c.malformed) {
      EXPECT_EQ(transcriptError([&] { parseCodex(c.text); }), TranscriptError::malformedLine(*c.malformed)) << c.text;
    } else {
      EXPECT_EQ(parseCodex(c.text).messages, (std::vector<Message>{message(c.base, "user", "x")})) << c.text;
    }
  }

  // U+0085, U+2028 and U+2029 may stand unescaped inside JSON strings: they never end a line.
  const auto separators = parseCodex(
      "{\"type\":\"response_item\",\"payload\":{\"type\":\"message\",\"role\":\"user\",\"content\":"
      "\"a\u2028b\u0085c\u2029d\"}}\n" +
      user);
  EXPECT_EQ(texts(separators), (std::vector<std::string>{"a\u2028b\u0085c\u2029d", "x"}));
  // The base "line-2" shows that none of the three separators inside the first record was counted.
  // Had each ended a line, the first record would have been cut into broken JSON.
  EXPECT_EQ(separators.messages[1].id, messageIdentifier("line-2", "user", "x"));

  // Input that holds nothing but blank lines, or valid records of which none makes a message, is
  // reported as having no messages and not as malformed.
  EXPECT_EQ(transcriptError([] { parseCodex("\n\n"); }), TranscriptError::noMessages());
  EXPECT_EQ(transcriptError([] { parseClaude(R"({"type":"summary","summary":"s"})"); }), TranscriptError::noMessages());
}

// What JSON.stringify writes and strict parsers refuse: half of a character cut at a length limit
// as an escape of its own, and values nested thousands deep.
TEST(TranscriptReader, ReadsJSONAsTheToolsWriteIt) {
  // The parent is inserted as raw JSON, so callers pass null or an id with its own quotes. The
  // assistant lambda below adds the quotes itself and takes the bare id.
  const auto user = [](std::string_view uuid, std::string_view parent, std::string_view content) {
    return R"({"type":"user","uuid":")" + std::string(uuid) + R"(","parentUuid":)" + std::string(parent) +
           R"(,"sessionId":"S","message":{"content":")" + std::string(content) + R"("}})";
  };
  const auto assistant = [](std::string_view uuid, std::string_view parent, std::string_view content) {
    return R"({"type":"assistant","uuid":")" + std::string(uuid) + R"(","parentUuid":")" + std::string(parent) +
           R"(","message":{"stop_reason":"end_turn","content":")" + std::string(content) + R"("}})";
  };
  const std::string deep = std::string(3000, '[') + std::string(3000, ']');
  // This record has no text to show, but it is a link in the chain: a2 names t1 as its parent and
  // t1 names u2. If the 3000 nested arrays made the reader drop the record, the walk from a2 could
  // not get back to "next" and the prompts before it.
  const std::string deepTool =
      R"({"type":"assistant","uuid":"t1","parentUuid":"u2","message":{"content":[{"type":"tool_use","name":"x","input":{"v":)" +
      deep + R"(}}]}})";
  struct Case {
    std::string written;  // inside the prompt's string
    std::string read;
  } cases[] = {
      {R"(Look at this \ud83d)", "Look at this \uFFFD"},
      {R"(\ude00 and the rest)", "\uFFFD and the rest"},
      {R"(\uD83D\uD83D\uDE00!)", "\uFFFD\U0001F600!"},       // the first high half has no low one
      {R"(\ud83d\n\udbff\u0041)", "\uFFFD\n\uFFFDA"},         // another escape after the high half
      {R"(\\ud83d \ud83d\ude00)", "\\ud83d \U0001F600"},      // an escaped backslash, a whole pair
      {R"(\ud83d\\ude00)", "\uFFFD\\ude00"},
  };
  for (const auto& c : cases) {
    const std::string text =
        lines({user("u1", "null", c.written), assistant("a1", "u1", R"(\ude00 done)"), user("u2", R"("a1")", "next"),
               deepTool, assistant("a2", "t1", "ok")});
    const Conversation read = parseClaude(text);
    EXPECT_EQ(texts(read), (std::vector<std::string>{c.read, "\uFFFD done", "next", "ok"})) << c.written;
  }
  // A half character in a member's name, and in the Codex reader too.
  EXPECT_EQ(texts(parseCodex(
                R"({"type":"response_item","\udc00":1,"payload":{"type":"message","role":"user","content":"a\ud800"}})")),
            (std::vector<std::string>{"a\uFFFD"}));
  // Still no JSON: the line is named as before.
  EXPECT_EQ(transcriptError([&] { parseClaude(user("u1", "null", R"(\ud83d)") + "\n" + R"({"a":"\ud83d\x"})"); }),
            TranscriptError::malformedLine(2));
  // The brackets are never closed, so this is no JSON at any depth. The reader must say so with
  // the line's number; a parser that called itself once for every bracket could run out of stack
  // first.
  EXPECT_EQ(transcriptError([&] { parseClaude(R"({"a":)" + std::string(100'000, '[') + "}\n"); }),
            TranscriptError::malformedLine(1));
}

// read() must add nothing to parse() but the file's name and path: the title is the name without
// its last extension, and the fallback id is the path.
TEST(TranscriptReader, ReadsFilesLikeParse) {
  TempDir dir;
  const std::string text = lines({
      R"({"type":"user","uuid":"u1","parentUuid":null,"sessionId":"S","message":{"content":"q"}})",
      R"({"type":"assistant","uuid":"a1","parentUuid":"u1","message":{"stop_reason":"end_turn","content":"r"}})",
  });
  dir.write("a.b.jsonl", text);
  fs::create_directory(dir.path() / "sub");
  // The detour over "." and "sub/.." leads to the same file, so the result must equal that of the
  // direct path. "sub" has to exist, since the system resolves the path step by step. The title is
  // "a.b": just the final ".jsonl" is cut off.
  const auto first = TranscriptReader::read((dir.path() / "." / "sub" / ".." / "a.b.jsonl").string(), Agent::claude);
  EXPECT_EQ(first, TranscriptReader::parse(text, Agent::claude, "ignored", "a.b"));
  EXPECT_EQ(first, TranscriptReader::read((dir.path() / "a.b.jsonl").string(), Agent::claude));

  // Without a session id the fallback is the standardized absolute path.
  dir.write("codex.jsonl", R"({"type":"response_item","payload":{"type":"message","role":"user","content":"x"}})");
  // The working directory belongs to the whole process, so the old one is put back right after the
  // read and before the checks, and later tests do not run in a folder that is about to be
  // removed.
  const auto previous = fs::current_path();
  fs::current_path(dir.path());
  const auto relative = TranscriptReader::read("./codex.jsonl", Agent::codex);
  fs::current_path(previous);
  // The folder for temporary files may be reached through a symbolic link, while the system
  // reports the working directory with links resolved. canonical() brings the expected path into
  // that same form.
  EXPECT_EQ(relative.id, (fs::canonical(dir.path()) / "codex.jsonl").string());
  EXPECT_EQ(relative.title, "codex");
}

TEST(TranscriptReader, ReadAcrossBufferBoundaries) {
  // Lines of many lengths, one longer than the read buffer, so lines straddle every boundary;
  // the file must read exactly as its text parses.
  TempDir dir;
  std::string text;
  for (int i = 0; i < 4000; ++i) {
    // 7919 and 3000 have no common factor, so the lengths run through all values from 0 to 2999 in
    // a scattered order before they repeat. The line ends then fall at ever different offsets in
    // the buffer. Every third record ends in CR LF, so a boundary can also come between those two
    // bytes.
    const std::string body(static_cast<std::size_t>((i * 7919) % 3000), static_cast<char>('a' + i % 26));
    text += R"({"type":"response_item","payload":{"type":"message","role":")" +
            std::string(i % 2 ? "assistant" : "user") + R"(","content":")" + body + "\"}}" + (i % 3 ? "\n" : "\r\n");
    if (i == 1000)
      text += R"({"type":"response_item","payload":{"type":"message","role":"user","content":")" +
              std::string(1500000, 'L') + "\"}}\n";
  }
  const auto file = dir.write("long.jsonl", text);
  const auto read = TranscriptReader::read(file.string(), Agent::codex);
  // The text has no session record, so read() uses the file's path as the id. parse() gets the
  // same path and title by hand to make the two conversations comparable in full.
  EXPECT_EQ(read, TranscriptReader::parse(text, Agent::codex, file.string(), "long"));
  EXPECT_GT(read.messages.size(), 3000u);

  // A broken line deep in the file is reported with the number parse gives it.
  const std::string broken = text + "{\"type\":\n" + text;
  const auto brokenFile = dir.write("broken.jsonl", broken);
  const auto expected = transcriptError([&] { TranscriptReader::parse(broken, Agent::codex, "", ""); });
  ASSERT_TRUE(expected);
  // 4000 records, an extra piece for each CR LF, the long line, and the broken line itself. CR LF
  // follows every i divisible by 3 from 0 to 3999, which is 4000 / 3 + 1 = 1334 times. Together:
  // 4000 + 1334 + 1 + 1 = 5336.
  EXPECT_EQ(expected->lineNumber(), 4000u + 4000u / 3 + 1 + 1 + 1);
  EXPECT_EQ(transcriptError([&] { TranscriptReader::read(brokenFile.string(), Agent::codex); }), expected);

  // Invalid UTF-8 anywhere wins over a broken line before it.
  const auto invalid = dir.write("invalid.jsonl", broken + "\xC3\x28\n");
  EXPECT_EQ(transcriptError([&] { TranscriptReader::read(invalid.string(), Agent::codex); }),
            TranscriptError::invalidUTF8());
}

// Failures of the file system arrive as std::system_error with a code, and faults in the contents
// as TranscriptError. Callers can tell the two apart by type.
TEST(TranscriptReader, FileFailures) {
  TempDir dir;
  // Returns an empty code when the read succeeds, and that equals none of the expected conditions,
  // so a path that is accepted by mistake fails its check.
  const auto fileError = [](const fs::path& path) -> std::error_code {
    try {
      TranscriptReader::read(path.string(), Agent::codex);
    } catch (const std::system_error& error) {
      return error.code();
    }
    return {};
  };
  EXPECT_EQ(fileError(dir.path() / "missing.jsonl"), std::errc::no_such_file_or_directory);
  EXPECT_EQ(fileError(dir.path()), std::errc::is_a_directory);
  // A FIFO without a writer or an endless device must be refused, not read.
  ASSERT_EQ(::mkfifo((dir.path() / "fifo.jsonl").c_str(), 0600), 0);
  EXPECT_EQ(fileError(dir.path() / "fifo.jsonl"), std::errc::not_supported);
  EXPECT_EQ(fileError("/dev/zero"), std::errc::not_supported);

  EXPECT_EQ(transcriptError(
                [&] { TranscriptReader::read(dir.write("bad.jsonl", "{\"broken\n\xFF\n").string(), Agent::codex); }),
            TranscriptError::invalidUTF8());
}

// The limit is inclusive: a file of exactly maximumFileSize bytes is read, and one more byte makes
// it too large.
TEST(TranscriptReader, SizeLimit) {
  TempDir dir;
  const std::string record = R"({"type":"response_item","payload":{"type":"message","role":"user","content":"x"}})"
                             "\n";
  const auto path = dir.path() / "big.jsonl";
  {
    std::ofstream out(path, std::ios::binary);
    out << record;
    // Spaces fill the file because they form one long blank line that makes no message and no
    // error. The result is therefore a single message however large the limit is, and writing in
    // pieces of 1 MiB keeps memory use small.
    const std::string spaces(1 << 20, ' ');
    std::uint64_t written = record.size();
    while (written < TranscriptReader::maximumFileSize) {
      // The last piece is cut to what is left, so the size lands exactly on the limit and does not
      // run past it. The block around the stream then closes it, so all bytes are on disk before
      // the size is checked.
      const auto n = std::min<std::uint64_t>(spaces.size(), TranscriptReader::maximumFileSize - written);
      out.write(spaces.data(), static_cast<std::streamsize>(n));
      written += n;
    }
  }
  ASSERT_EQ(fs::file_size(path), TranscriptReader::maximumFileSize);
  EXPECT_EQ(TranscriptReader::read(path.string(), Agent::codex).messages.size(), 1u);

  // Growing the file appends one zero byte. The size must decide before the contents are looked
  // at: the error expected is tooLarge, not a complaint about a byte that is no JSON.
  fs::resize_file(path, TranscriptReader::maximumFileSize + 1);
  EXPECT_EQ(transcriptError([&] { TranscriptReader::read(path.string(), Agent::codex); }), TranscriptError::tooLarge());
}

}}  // namespace
