// The records Claude Code writes besides plain turns, read as the tool shows the conversation:
// compactions keep the history, commands the tool runs itself and interrupts owe no reply,
// a message folded into a running turn counts. Every case is also read line by line through the
// incremental reader, which must agree with the whole read at every length.

#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "KelvoCore/Transcripts/TranscriptReader.h"

using namespace kelvo;
using Json = nlohmann::json;

namespace { namespace KELVO_UNITY_ID {

// A record with uuid and parent ("" writes a null parent) and the members of `more`.
Json record(std::string type, std::string uuid, std::string parent, Json more = Json::object()) {
  Json r = {{"type", std::move(type)}, {"uuid", std::move(uuid)}, {"sessionId", "S"}, {"isSidechain", false}};
  r["parentUuid"] = parent.empty() ? Json(nullptr) : Json(std::move(parent));
  r.update(more);
  return r;
}

Json user(std::string uuid, std::string parent, Json content, Json more = Json::object()) {
  more["message"] = {{"role", "user"}, {"content", std::move(content)}};
  return record("user", std::move(uuid), std::move(parent), std::move(more));
}

Json reply(std::string uuid, std::string parent, std::string text, Json stop = "end_turn") {
  return record("assistant", std::move(uuid), std::move(parent),
                {{"message",
                  {{"role", "assistant"},
                   {"stop_reason", std::move(stop)},
                   {"content", Json::array({{{"type", "text"}, {"text", std::move(text)}}})}}}});
}

// The reply Claude Code writes itself before the turn that follows an interrupt.
Json filler(std::string uuid, std::string parent) {
  return record("assistant", std::move(uuid), std::move(parent),
                {{"isApiErrorMessage", false},
                 {"message",
                  {{"role", "assistant"},
                   {"model", "<synthetic>"},
                   {"stop_reason", "stop_sequence"},
                   {"content", Json::array({{{"type", "text"}, {"text", "No response requested."}}})}}}});
}

Json toolCall(std::string uuid, std::string parent) {
  return record("assistant", std::move(uuid), std::move(parent),
                {{"message",
                  {{"role", "assistant"},
                   {"stop_reason", "tool_use"},
                   {"content", Json::array({{{"type", "tool_use"}, {"id", "t1"}, {"name", "Bash"}}})}}}});
}

Json toolResult(std::string uuid, std::string parent) {
  return user(std::move(uuid), std::move(parent),
              Json::array({{{"type", "tool_result"}, {"tool_use_id", "t1"}, {"content", "done"}}}));
}

Json boundary(std::string uuid, std::string logicalParent) {
  return record("system", std::move(uuid), "",
                {{"subtype", "compact_boundary"},
                 {"content", "Conversation compacted"},
                 {"logicalParentUuid", std::move(logicalParent)},
                 {"compactMetadata", {{"trigger", "manual"}}}});
}

Json summary(std::string uuid, std::string parent) {
  return user(std::move(uuid), std::move(parent),
              "This session is being continued from a previous conversation that ran out of context.",
              {{"isCompactSummary", true}, {"isVisibleInTranscriptOnly", true}});
}

Json caveat(std::string uuid, std::string parent) {
  return user(std::move(uuid), std::move(parent),
              "<local-command-caveat>The command below was run directly in Claude Code, not sent to you as a "
              "request. DO NOT respond to it.</local-command-caveat>",
              {{"isMeta", true}});
}

Json command(std::string uuid, std::string parent, const std::string& name) {
  return user(std::move(uuid), std::move(parent),
              "<command-name>/" + name + "</command-name>\n            <command-message>" + name +
                  "</command-message>\n            <command-args></command-args>");
}

Json localOutput(std::string uuid, std::string parent, std::string content) {
  return record("system", std::move(uuid), std::move(parent),
                {{"subtype", "local_command"}, {"content", std::move(content)}, {"level", "info"}});
}

// The note the tool writes when the user stops a turn (Esc, Ctrl-C), as 2.1.347 writes it.
Json interrupt(std::string uuid, std::string parent, std::string text) {
  Json more = {{"rowSource", "harness"}, {"promptId", "p-" + uuid}};
  if (text == "[Request interrupted by user]") more["interruptedMessageId"] = "msg_7";
  return user(std::move(uuid), std::move(parent), Json::array({{{"type", "text"}, {"text", std::move(text)}}}),
              std::move(more));
}

Json queued(std::string uuid, std::string parent, Json prompt, Json mode = "prompt") {
  Json attachment = {{"type", "queued_command"}, {"prompt", std::move(prompt)}};
  if (!mode.is_null()) attachment["commandMode"] = std::move(mode);
  return record("attachment", std::move(uuid), std::move(parent), {{"attachment", std::move(attachment)}});
}

std::string text(const std::vector<Json>& records) {
  std::string out;
  for (const auto& r : records) out += r.dump() + "\n";
  return out;
}

struct Outcome {
  std::vector<std::string> texts;
  bool busy = false;
  bool ambiguous = false;
  bool noMessages = false;
  bool operator==(const Outcome&) const = default;
};

std::ostream& operator<<(std::ostream& out, const Outcome& o) {
  if (o.noMessages) return out << "no messages";
  out << (o.busy ? "busy" : "idle") << (o.ambiguous ? ", ambiguous" : "") << ":";
  for (const auto& t : o.texts) out << " [" << t << "]";
  return out;
}

Outcome outcome(const std::function<Conversation()>& read) {
  try {
    const Conversation c = read();
    Outcome o{{}, c.isBusy, c.hasAmbiguousBranches, false};
    for (const auto& m : c.messages) o.texts.push_back(m.role.str() + ": " + std::string(m.text));
    return o;
  } catch (const TranscriptError& error) {
    if (error.kind() != TranscriptError::Kind::noMessages) throw;
    return Outcome{{}, false, false, true};
  }
}

Outcome parsed(const std::string& transcript) {
  return outcome([&] { return TranscriptReader::parse(transcript, Agent::claude, "fallback", "T"); });
}

// The whole conversation, ids and passed-over records included; nothing when it has no messages.
std::optional<Conversation> whole(const std::function<Conversation()>& read) {
  try {
    return read();
  } catch (const TranscriptError& error) {
    if (error.kind() != TranscriptError::Kind::noMessages) throw;
    return std::nullopt;
  }
}

// Feeds the transcript one line at a time, as a growing file is read again, and checks after
// each line that the incremental state answers as a whole parse of the lines so far.
void expectIncrementalReadsAgree(const std::vector<Json>& records) {
  TranscriptReader::ReadingState state(Agent::claude, "fallback");
  std::string sofar;
  const auto parseSoFar = [&] { return TranscriptReader::parse(sofar, Agent::claude, "fallback", "T"); };
  for (const auto& r : records) {
    const std::string line = r.dump() + "\n";
    std::string padded = line + std::string(TranscriptReader::ReadingState::padding, '\0');
    const char* rest = state.feed(padded.data(), padded.data() + line.size(), padded.data() + padded.size());
    ASSERT_EQ(rest, padded.data() + line.size());
    sofar += line;
    EXPECT_EQ(whole([&] { return state.result("", "T"); }), whole(parseSoFar)) << sofar;
  }
  // A copy of the state goes on like the original, and so does a read whose last line is open.
  TranscriptReader::ReadingState copy(state);
  EXPECT_EQ(whole([&] { return copy.result("", "T"); }), whole(parseSoFar));
  if (!records.empty()) {
    TranscriptReader::ReadingState open(Agent::claude, "fallback");
    std::string head;
    for (std::size_t i = 0; i + 1 < records.size(); ++i) head += records[i].dump() + "\n";
    std::string padded = head + std::string(TranscriptReader::ReadingState::padding, '\0');
    open.feed(padded.data(), padded.data() + head.size(), padded.data() + padded.size());
    EXPECT_EQ(whole([&] { return open.result(records.back().dump(), "T"); }), whole(parseSoFar));
  }
}

const std::string askedAndAnswered[] = {"user: q1", "assistant: r1"};

TEST(ClaudeRecordShapes, CompactionsKeepTheHistory) {
  const std::vector<Json> compacted = {
      user("u1", "", "q1"),
      reply("a1", "u1", "r1"),
      boundary("b1", "a1"),
      summary("s1", "b1"),
      caveat("c1", "s1"),
      command("k1", "c1", "compact"),
      user("o1", "k1", "<local-command-stdout>Compacted (ctrl+o to see full summary)</local-command-stdout>"),
  };
  auto then = [](std::vector<Json> records, std::initializer_list<Json> more) {
    records.insert(records.end(), more);
    return records;
  };
  // Two compactions in a row, each continuing the record before it.
  const std::vector<Json> twice = then(compacted, {
                                                      user("u2", "o1", "q2"),
                                                      reply("a2", "u2", "r2"),
                                                      boundary("b2", "a2"),
                                                      summary("s2", "b2"),
                                                      user("u3", "s2", "q3"),
                                                      reply("a3", "u3", "r3"),
                                                  });
  struct Case {
    const char* name;
    std::vector<Json> records;
    Outcome expected;
  } cases[] = {
      {"compacted by hand", compacted, {{"user: q1", "assistant: r1"}}},
      {"a message after it",
       then(compacted, {user("u2", "o1", "q2"), reply("a2", "u2", "r2")}),
       {{"user: q1", "assistant: r1", "user: q2", "assistant: r2"}}},
      {"pending after it", then(compacted, {user("u2", "o1", "q2")}), {{"user: q1", "assistant: r1", "user: q2"}, true}},
      {"two compactions chain",
       twice,
       {{"user: q1", "assistant: r1", "user: q2", "assistant: r2", "user: q3", "assistant: r3"}}},
      // Compacted automatically while the long message waited for its reply.
      {"compacted in a turn",
       {user("u1", "", "q1"), reply("a1", "u1", "r1"), user("u2", "a1", "long"), boundary("b1", "u2"),
        summary("s1", "b1"), reply("a2", "s1", "r2")},
       {{"user: q1", "assistant: r1", "user: long", "assistant: r2"}}},
      // A logical parent that names no record: the walk ends there.
      {"unknown logical parent",
       {user("u1", "", "q1"), reply("a1", "u1", "r1"), boundary("b1", "gone"), summary("s1", "b1"),
        user("u2", "s1", "q2"), reply("a2", "u2", "r2")},
       {{"user: q2", "assistant: r2"}}},
      // A logical parent that leads back to the boundary: each record once, then the walk ends.
      {"looping logical parent",
       {user("u1", "", "q1"), boundary("b1", "a2"), summary("s1", "b1"), user("u2", "s1", "q2"),
        reply("a2", "u2", "r2")},
       {{"user: q2", "assistant: r2"}}},
      // An empty logical parent, or one that is no string, is a root as before.
      {"empty logical parent",
       {user("u1", "", "q1"), reply("a1", "u1", "r1"), boundary("b1", ""), user("u2", "b1", "q2"),
        reply("a2", "u2", "r2")},
       {{"user: q2", "assistant: r2"}}},
      // A parent link wins over a logical one.
      {"parent and logical parent",
       {user("u1", "", "q1"), reply("a1", "u1", "r1"), user("u2", "", "q2"),
        record("system", "b1", "u2", {{"logicalParentUuid", "a1"}}), reply("a2", "b1", "r2")},
       {{"user: q2", "assistant: r2"}}},
      // The summary answers no parent: beside another message on the same parent it is no branch.
      {"summary is no branch",
       {user("u1", "", "q1"), reply("a1", "u1", "r1"), boundary("b1", "a1"), summary("s1", "b1"),
        user("u2", "b1", "q2"), reply("a2", "u2", "r2")},
       {{"user: q1", "assistant: r1", "user: q2", "assistant: r2"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(parsed(text(c.records)), c.expected);
    expectIncrementalReadsAgree(c.records);
  }
}

TEST(ClaudeRecordShapes, LocalCommandsAndInterruptsOweNoReply) {
  const std::vector<Json> turn = {user("u1", "", "q1"), reply("a1", "u1", "r1")};
  auto after = [&](std::initializer_list<Json> more) {
    std::vector<Json> records = turn;
    records.insert(records.end(), more);
    return records;
  };
  const std::vector<std::string> answered(std::begin(askedAndAnswered), std::end(askedAndAnswered));
  struct Case {
    const char* name;
    std::vector<Json> records;
    Outcome expected;
  } cases[] = {
      // claude -p "/cost" (written /usage), "/model", "/context".
      {"cost",
       after({caveat("c1", "a1"), command("k1", "c1", "usage"),
              localOutput("o1", "k1", "<local-command-stdout>Estimated cost: $0.0005</local-command-stdout>")}),
       {answered}},
      // The interactive form: the command and its output as system records, then a note for the
      // model holding the output again.
      {"context on screen",
       after({localOutput("k1", "a1", "<command-name>/context</command-name>"),
              localOutput("o1", "k1", "<local-command-stdout>Context usage</local-command-stdout>"),
              user("m1", "o1", "## Context Usage", {{"isMeta", true}})}),
       {answered}},
      // A command whose output the tool wrote as a user record, and one written in its own words.
      {"stdout as a user record",
       after({caveat("c1", "a1"), command("k1", "c1", "compact"),
              user("o1", "k1", "<local-command-stdout>Compacted</local-command-stdout>")}),
       {answered}},
      {"forked command",
       after({caveat("c1", "a1"), user("k1", "c1", "/code-review"),
              localOutput("o1", "k1", "<local-command-stdout>Looks fine.</local-command-stdout>")}),
       {answered}},
      // A message typed after a command is a message, and owes a reply.
      {"message after a command",
       after({caveat("c1", "a1"), command("k1", "c1", "usage"), localOutput("o1", "k1", "<local-command-stdout>"),
              user("u2", "o1", "q2")}),
       {{"user: q1", "assistant: r1", "user: q2"}, true}},
      // A command of the user's own reads as typed; the model answers its expanded prompt, which
      // the tool does not show.
      {"custom command",
       after({user("k1", "a1",
                    "<command-message>greet</command-message>\n<command-name>/greet</command-name>\n"
                    "<command-args>the team</command-args>"),
              user("p1", "k1", Json::array({{{"type", "text"}, {"text", "Say hello to the team please.\n"}}}),
                   {{"isMeta", true}})}),
       {{"user: q1", "assistant: r1", "user: /greet the team"}, true}},
      {"custom command without arguments",
       after({user("k1", "a1",
                    "<command-message>greet</command-message>\n<command-name>/greet</command-name>\n"
                    "<command-args></command-args>"),
              user("p1", "k1", "Say hello to  please.", {{"isMeta", true}}), reply("a2", "p1", "r2")}),
       {{"user: q1", "assistant: r1", "user: /greet", "assistant: r2"}}},
      // The new file /clear leaves, and the one a "/resume" refused in another folder leaves (the
      // conversation named is not found there), hold no message; the tool lists each, named after
      // its command, and shows it without messages.
      {"cleared",
       {caveat("c1", ""), command("k1", "c1", "clear"), localOutput("o1", "k1", "<local-command-stdout></local-command-stdout>")},
       {}},
      {"a resume refused in another folder",
       {caveat("c1", ""),
        user("k1", "c1",
             "<command-name>/resume</command-name>\n            <command-message>resume</command-message>\n"
             "            <command-args>d5fde4ee-5c2b-4182-918f-f25cdc2c3854</command-args>",
             {{"rowSource", "local"}}),
        user("o1", "k1",
             "<local-command-stdout>Session \x1b[1md5fde4ee-5c2b-4182-918f-f25cdc2c3854\x1b[22m was not "
             "found.</local-command-stdout>",
             {{"rowSource", "local"}}),
        localOutput("k2", "o1", "<command-name>/resume</command-name>"),
        localOutput("o2", "k2", "<local-command-stdout>Resume cancelled</local-command-stdout>")},
       {}},
      // A file of no conversation the tool wrote holds none.
      {"only a summary", {Json{{"type", "summary"}, {"summary", "s"}, {"leafUuid", "u9"}}}, {{}, false, false, true}},
      {"only a side chain", {user("s1", "", "q1", {{"isSidechain", true}})}, {{}, false, false, true}},
      // Interrupted while the reply streamed, during a tool, and by cancelling. The tool shows a
      // notice where it wrote its interrupt, not words of the user's.
      {"interrupted text",
       {user("u1", "", "q1"), reply("a1", "u1", "partial", nullptr), interrupt("i1", "a1", "[Request interrupted by user]")},
       {{"user: q1", "assistant: partial"}}},
      {"interrupted tool",
       {user("u1", "", "q1"), toolCall("a1", "u1"), toolResult("t1", "a1"),
        interrupt("i1", "t1", "[Request interrupted by user for tool use]")},
       {{"user: q1"}}},
      {"cancelled",
       {user("u1", "", "q1"), toolCall("a1", "u1"),
        user("i1", "a1", Json::array({{{"type", "text"}, {"text", "Stopped."}}}), {{"interruptedByCancel", true}})},
       {{"user: q1", "user: Stopped."}}},
      // A command run after an interrupt keeps the conversation idle; the next message owes a reply.
      {"command after an interrupt",
       {user("u1", "", "q1"), reply("a1", "u1", "partial", nullptr),
        user("i1", "a1", "[Request interrupted by user]"), caveat("c1", "i1"), command("k1", "c1", "model"),
        localOutput("o1", "k1", "<local-command-stdout>Set model</local-command-stdout>")},
       {{"user: q1", "assistant: partial"}}},
      // The next turn after an interrupt: the tool first writes a reply of its own, which it does not
      // show; a model's reply of the same words stays a message.
      {"turn after an interrupt",
       {user("u1", "", "q1"), reply("a1", "u1", "partial", nullptr),
        interrupt("i1", "a1", "[Request interrupted by user]"), filler("f1", "i1"), user("u2", "f1", "q2")},
       {{"user: q1", "assistant: partial", "user: q2"}, true}},
      {"answered after an interrupt",
       {user("u1", "", "q1"), reply("a1", "u1", "partial", nullptr), user("i1", "a1", "[Request interrupted by user]"),
        filler("f1", "i1"), user("u2", "f1", "q2"), reply("a2", "u2", "No response requested.")},
       {{"user: q1", "assistant: partial", "user: q2", "assistant: No response requested."}}},
      // A caveat or output text quoted inside a longer message stays that message.
      {"quoted",
       after({user("u2", "a1", "Why does it say <command-name>/x</command-name>?"), reply("a2", "u2", "r2")}),
       {{"user: q1", "assistant: r1", "user: Why does it say <command-name>/x</command-name>?", "assistant: r2"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(parsed(text(c.records)), c.expected);
    expectIncrementalReadsAgree(c.records);
  }
}

TEST(ClaudeRecordShapes, MessagesFoldedIntoARunningTurn) {
  const std::vector<Json> running = {user("u1", "", "q1"), toolCall("a1", "u1"), toolResult("t1", "a1")};
  auto after = [&](std::initializer_list<Json> more) {
    std::vector<Json> records = running;
    records.insert(records.end(), more);
    return records;
  };
  struct Case {
    const char* name;
    std::vector<Json> records;
    Outcome expected;
  } cases[] = {
      {"answered",
       after({queued("q", "t1", "note while busy"), reply("a2", "q", "r2")}),
       {{"user: q1", "user: note while busy", "assistant: r2"}}},
      {"not yet answered", after({queued("q", "t1", "note while busy")}), {{"user: q1", "user: note while busy"}, true}},
      {"content items",
       after({queued("q", "t1", Json::array({{{"type", "text"}, {"text", "as items"}}})), reply("a2", "q", "r2")}),
       {{"user: q1", "user: as items", "assistant: r2"}}},
      {"without a mode", after({queued("q", "t1", "plain", nullptr), reply("a2", "q", "r2")}),
       {{"user: q1", "user: plain", "assistant: r2"}}},
      // A queued shell command or an empty prompt is no message.
      {"shell command", after({queued("q", "t1", "ls", "bash"), reply("a2", "q", "r2")}),
       {{"user: q1", "assistant: r2"}}},
      {"empty", after({queued("q", "t1", "  "), reply("a2", "q", "r2")}), {{"user: q1", "assistant: r2"}}},
      // Other attachments stay out, and a queued prompt off the current branch goes with it.
      {"other attachment",
       after({record("attachment", "x", "t1", {{"attachment", {{"type", "date"}, {"prompt", "no"}}}}),
              reply("a2", "x", "r2")}),
       {{"user: q1", "assistant: r2"}}},
      {"other branch",
       after({queued("q", "t1", "dropped"), user("u2", "", "fresh"), reply("a2", "u2", "r2")}),
       {{"user: fresh", "assistant: r2"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(parsed(text(c.records)), c.expected);
    expectIncrementalReadsAgree(c.records);
  }
  // The folded message has the identifier of its record.
  const auto conversation =
      TranscriptReader::parse(text(after({queued("q9", "t1", "note")})), Agent::claude, "fallback", "T");
  EXPECT_EQ(conversation.messages.back().id, messageIdentifier("q9", "user", "note"));
}

// A record the tool writes for the model alone.
Json meta(std::string uuid, std::string parent, std::string text) {
  return user(std::move(uuid), std::move(parent), std::move(text), {{"isMeta", true}});
}

// A finished background agent's report, as the tool hands it to the model.
Json notification(std::string uuid, std::string parent, bool marked = true) {
  Json more = Json::object();
  if (marked) {
    more["origin"] = {{"kind", "task-notification"}, {"producer", "session-task"}};
    more["promptSource"] = "system";
  }
  return user(std::move(uuid), std::move(parent),
              "<task-notification>\n<task-id>ae53</task-id>\n<output-file>/tmp/claude-0/tasks/ae53.output</output-file>\n"
              "<status>completed</status>\n<summary>Agent \"Background task\" finished</summary>\n"
              "<result>Fake reply 14: received.</result>\n</task-notification>",
              std::move(more));
}

// The note that starts the copy "/fork" makes of a conversation, queued for its transcript alone.
Json forkNote(std::string uuid, std::string parent) {
  return user(std::move(uuid), std::move(parent),
              "<task-notification>\n<fork-source>\nThis session began as a fork (copy) of another session that is "
              "still running: a session whose self-reported name is 'work-cd'.\n</fork-source>\n</task-notification>",
              {{"origin", {{"kind", "task-notification"}}},
               {"promptSource", "system"},
               {"queueSkipAttachments", true},
               {"queueTranscriptOnly", true},
               {"sessionKind", "bg"}});
}

Json attachment(std::string uuid, std::string parent, std::string type) {
  return record("attachment", std::move(uuid), std::move(parent), {{"attachment", {{"type", std::move(type)}}}});
}

Json stopHooks(std::string uuid, std::string parent, Json errors) {
  return record("system", std::move(uuid), std::move(parent),
                {{"subtype", "stop_hook_summary"},
                 {"hookCount", 1},
                 {"hookErrors", std::move(errors)},
                 {"preventedContinuation", false},
                 {"stopReason", ""}});
}

Json apiError(std::string uuid, std::string parent) {
  return record("assistant", std::move(uuid), std::move(parent),
                {{"isApiErrorMessage", true},
                 {"message",
                  {{"role", "assistant"},
                   {"model", "<synthetic>"},
                   {"stop_reason", "stop_sequence"},
                   {"content", Json::array({{{"type", "text"}, {"text", "API Error: 500 Fake internal error."}}})}}}});
}

// A compaction that kept the run from `head` to `tail` beside its summary `anchor`.
Json keepingBoundary(std::string uuid, std::string logicalParent, std::string head, std::string anchor,
                     std::string tail) {
  Json b = boundary(std::move(uuid), std::move(logicalParent));
  b["compactMetadata"]["preservedSegment"] = {
      {"headUuid", std::move(head)}, {"anchorUuid", std::move(anchor)}, {"tailUuid", std::move(tail)}};
  return b;
}

// The note the tool writes once a turn has ended; the next prompt hangs on it.
Json duration(std::string uuid, std::string parent) {
  return record("system", std::move(uuid), std::move(parent), {{"subtype", "turn_duration"}, {"isMeta", false}});
}

std::vector<Json> joined(std::vector<Json> records, std::initializer_list<Json> more) {
  records.insert(records.end(), more);
  return records;
}

TEST(ClaudeRecordShapes, RecordsTheToolNeverShowsAndTheTurnsTheyStart) {
  const std::vector<Json> turn = {user("u1", "", "q1"), reply("a1", "u1", "r1")};
  const std::vector<std::string> answered(std::begin(askedAndAnswered), std::end(askedAndAnswered));
  const auto withReply = [&](std::vector<std::string> texts) {
    texts.push_back("assistant: r2");
    return texts;
  };
  const std::vector<Json> shell = joined(turn, {user("b1", "a1", "<bash-input>echo hi; echo oops >&2</bash-input>"),
                                                user("b2", "b1", "<bash-stdout>hi\noops</bash-stdout><bash-stderr></bash-stderr>")});
  const std::vector<Json> background =
      joined({user("u1", "", "q1"), toolCall("c1", "u1"), toolResult("t1", "c1"), reply("a1", "t1", "r1")},
             {attachment("x1", "a1", "total_tokens_reminder"), notification("n1", "x1")});
  const std::vector<Json> blocked =
      joined(turn, {meta("h1", "a1", "Stop hook feedback:\nPlease also check the tests."),
                    attachment("x1", "h1", "hook_blocking_error"), stopHooks("s1", "x1", {"Please also check the tests."})});
  const std::vector<Json> limited = {
      user("u1", "", "q1"), reply("a1", "u1", "r1", "max_tokens"),
      meta("m1", "a1", "Output token limit hit. Resume directly — no apology, no recap of what you were doing.")};
  struct Case {
    const char* name;
    std::vector<Json> records;
    Outcome expected;
  } cases[] = {
      // Shell mode: the command and its output are no messages; the model answers them.
      {"shell command", shell, {answered, true}},
      {"shell command answered", joined(shell, {reply("a2", "b2", "r2")}), {withReply(answered)}},
      {"shell error only", joined(turn, {user("b1", "a1", "<bash-stderr>no such file</bash-stderr>"), reply("a2", "b1", "r2")}),
       {withReply(answered)}},
      // A background agent's report starts a turn of its own.
      {"task report", background, {answered, true}},
      {"task report answered", joined(background, {reply("a2", "n1", "r2")}), {withReply(answered)}},
      {"task report without marks", joined(turn, {notification("n1", "a1", false)}), {answered, true}},
      // A turn whose tool was killed or closed before its reply: resumed, the tool writes a reply
      // of its own before anything else (here before "/fork"), which ends the turn.
      {"left by a killed tool, resumed",
       joined(turn, {user("u2", "a1", "second"), attachment("x2", "u2", "total_tokens_reminder"), filler("f1", "x2"),
                     record("system", "x1", "f1", {{"subtype", "informational"}})}),
       {{"user: q1", "assistant: r1", "user: second"}}},
      // The copy "/fork" makes waits for its first prompt: the model gets nothing before it.
      {"fork copy", joined(turn, {record("system", "x1", "a1", {{"subtype", "informational"}}), forkNote("n1", "x1")}),
       {answered}},
      {"fork copy of a turn left by a killed tool",
       joined(turn, {user("u2", "a1", "second"), filler("f1", "u2"), record("system", "x1", "f1", {{"subtype", "informational"}}),
                     forkNote("n1", "x1")}),
       {{"user: q1", "assistant: r1", "user: second"}}},
      {"fork copy, then a prompt",
       joined(turn, {record("system", "x1", "a1", {{"subtype", "informational"}}), forkNote("n1", "x1"),
                     user("u2", "n1", "q2")}),
       {{"user: q1", "assistant: r1", "user: q2"}, true}},
      // A Stop hook that blocked: the model goes on, until the hooks let it stop.
      {"stop hook blocked", blocked, {answered, true}},
      {"stop hook blocked, continued", joined(blocked, {reply("a2", "s1", "r2")}), {withReply(answered)}},
      {"stop hook blocked, continued and stopped",
       joined(blocked, {reply("a2", "s1", "r2"), stopHooks("s2", "a2", Json::array())}),
       {withReply(answered)}},
      // A hook that failed without blocking lets the turn end.
      {"stop hook failed",
       joined({user("u1", "", "q1"), reply("a1", "u1", "r1", nullptr)},
              {attachment("x1", "a1", "hook_non_blocking_error"), stopHooks("s1", "x1", {"Failed with non-blocking status code"})}),
       {answered}},
      // The output limit: the tool asks the model to go on.
      {"output limit", limited, {answered, true}},
      {"output limit answered", joined(limited, {reply("a2", "m1", "r2")}), {withReply(answered)}},
      // Other notes for the model (a skill's body, an image's path) are no messages either.
      {"notes for the model",
       joined(turn, {user("u2", "a1", "look at this"), meta("m1", "u2", "[Image: source: /tmp/shot.png]"),
                     reply("a2", "m1", "r2")}),
       {{"user: q1", "assistant: r1", "user: look at this", "assistant: r2"}}},
      {"transcript only", joined(turn, {user("v1", "a1", "shown, never sent", {{"isVisibleInTranscriptOnly", true}})}),
       {answered}},
      // A failed request ends the turn with the tool's notice, which is no reply.
      {"API error", {user("u1", "", "q1"), apiError("e1", "u1")}, {{"user: q1"}}},
      {"API error, then a message",
       {user("u1", "", "q1"), apiError("e1", "u1"), user("u2", "e1", "q2"), reply("a2", "u2", "r2")},
       {{"user: q1", "user: q2", "assistant: r2"}}},
      // Only the tool's exact words are its interrupt; a prompt starting with them is the user's.
      {"typed like an interrupt",
       joined(turn, {user("u2", "a1", "[Request interrupted by user] was on screen, why?")}),
       {{"user: q1", "assistant: r1", "user: [Request interrupted by user] was on screen, why?"}, true}},
      {"interrupt among items",
       {user("u1", "", "q1"), toolCall("c1", "u1"),
        user("i1", "c1",
             Json::array({{{"type", "tool_result"}, {"tool_use_id", "t1"}, {"content", "stopped"}},
                          {{"type", "text"}, {"text", "[Request interrupted by user for tool use]"}}}))},
       {{"user: q1"}}},
      {"quoted shell output",
       joined(turn, {user("u2", "a1", "What does <bash-input>ls</bash-input> print?")}),
       {{"user: q1", "assistant: r1", "user: What does <bash-input>ls</bash-input> print?"}, true}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(parsed(text(c.records)), c.expected);
    expectIncrementalReadsAgree(c.records);
  }
}

// "Summarize up to here" on beta, again on gamma, then "Summarize from here" on delta (sent again),
// as the tool wrote them: the tool shows the kept messages after each summary.
TEST(ClaudeRecordShapes, PartialCompactionsKeepTheirMessages) {
  const std::vector<Json> asked = {
      user("u1", "", "alpha"), attachment("x1", "u1", "date"),   reply("a1", "x1", "r1"),
      user("u2", "a1", "beta"), attachment("x2", "u2", "date"),  reply("a2", "x2", "r2"),
      user("u3", "a2", "gamma"), attachment("x3", "u3", "date"), reply("a3", "x3", "r3"),
  };
  const std::vector<Json> upToBeta = joined(asked, {keepingBoundary("b1", "a1", "u2", "s1", "a3"), summary("s1", "b1"),
                                                    attachment("y1", "s1", "environment"), user("u4", "y1", "delta"),
                                                    reply("a4", "u4", "r4"), record("system", "d4", "a4")});
  const std::vector<Json> upToGamma =
      joined(upToBeta, {keepingBoundary("b2", "a2", "u3", "s2", "d4"), summary("s2", "b2"), user("u5", "s2", "epsilon"),
                        reply("a5", "u5", "r5")});
  const std::vector<Json> fromDelta =
      joined(upToGamma, {keepingBoundary("b3", "y1", "b2", "b3", "y1"), summary("s3", "b3"), user("u6", "s3", "delta"),
                         reply("a6", "u6", "r6"), user("u7", "a6", "zeta"), reply("a7", "u7", "r7")});
  struct Case {
    const char* name;
    std::vector<Json> records;
    Outcome expected;
  } cases[] = {
      {"up to beta",
       upToBeta,
       {{"user: alpha", "assistant: r1", "user: beta", "assistant: r2", "user: gamma", "assistant: r3", "user: delta",
         "assistant: r4"}}},
      {"up to beta, nothing after it yet",
       joined(asked, {keepingBoundary("b1", "a1", "u2", "s1", "a3"), summary("s1", "b1")}),
       {{"user: alpha", "assistant: r1", "user: beta", "assistant: r2", "user: gamma", "assistant: r3"}}},
      {"then up to gamma",
       upToGamma,
       {{"user: alpha", "assistant: r1", "user: beta", "assistant: r2", "user: gamma", "assistant: r3", "user: delta",
         "assistant: r4", "user: epsilon", "assistant: r5"}}},
      {"then from delta",
       fromDelta,
       {{"user: alpha", "assistant: r1", "user: beta", "assistant: r2", "user: gamma", "assistant: r3", "user: delta",
         "assistant: r6", "user: zeta", "assistant: r7"}}},
      // A kept run whose records are missing: what is there still reads.
      {"run not in the file",
       joined(asked, {keepingBoundary("b1", "a3", "gone", "s1", "lost"), summary("s1", "b1"), user("u4", "s1", "delta")}),
       {{"user: alpha", "assistant: r1", "user: beta", "assistant: r2", "user: gamma", "assistant: r3", "user: delta"},
        true}},
      // Written by no tool: a kept run that ends at its own summary, and two summaries whose runs
      // end at each other. The walk ends with each record read once.
      {"run ends at its own summary",
       joined(asked, {keepingBoundary("b1", "a1", "u2", "s1", "s1"), summary("s1", "b1"), user("u4", "s1", "delta")}),
       {{"user: alpha", "assistant: r1", "user: delta"}, true}},
      {"runs end at each other",
       joined(asked, {keepingBoundary("b1", "a1", "u2", "s1", "s2"), summary("s1", "b1"),
                      keepingBoundary("b2", "s1", "u3", "s2", "s1"), summary("s2", "b2"), user("u4", "s2", "delta")}),
       {{"user: alpha", "assistant: r1", "user: delta"}, true}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(parsed(text(c.records)), c.expected);
    expectIncrementalReadsAgree(c.records);
  }
}

// The messages the tool shows no more, by their record and place: "w1@2".
std::vector<std::string> takenBack(const std::string& transcript) {
  std::vector<std::string> out;
  for (const auto& r : TranscriptReader::parse(transcript, Agent::claude, "fallback", "T").takenBack) {
    const std::string id = r.id.str();
    out.push_back(id.substr(0, id.find(':')) + "@" + std::to_string(r.place));
  }
  return out;
}

// Json of a session's end as the tool writes it: the leaf it resumes from.
Json lastPrompt(std::string leaf) {
  return {{"type", "last-prompt"}, {"lastPrompt", "q"}, {"leafUuid", std::move(leaf)}, {"sessionId", "S"}};
}

// The tool shows one branch of a conversation, the one written last, and so does the reader. Each
// shape as Claude Code 2.1.347's interactive editor wrote it (uuids shortened; after each turn the
// tool writes a "turn_duration" note the next prompt hangs on, and notes after each prompt):
// - a prompt sent, withdrawn with Esc before any reply (the tool puts the text back in the editor
//   and writes nothing), and sent again: the same prompt twice on one parent, only the tool's notes
//   after the first;
// - Esc Esc, a prompt picked, "Restore conversation" (or /rewind), then a prompt: it hangs on the
//   note before the prompt picked, whose branch, answered, the tool shows no more;
// - two sessions of the tool resumed on one conversation (two terminals), each sending: two branches
//   grow at once, each session shows its own, and each writes its leaf ("last-prompt") as it ends;
//   `claude --resume` then shows the leaf of the session that ended last. While they run, which one
//   the user sees cannot be told from the file (ClaudeCodeSessions looks at the running ones).
TEST(ClaudeRecordShapes, TheBranchTheToolShows) {
  const std::vector<Json> turn = {user("u1", "", "q1"), attachment("x1", "u1", "date"), reply("a1", "x1", "r1"),
                                  duration("d1", "a1")};
  const std::vector<Json> withdrawn =
      joined(turn, {user("w1", "d1", "q2"), attachment("x2", "w1", "deferred_tools_delta"),
                    attachment("x3", "x2", "total_tokens_reminder")});
  const std::vector<Json> answeredTwice =
      joined(turn, {user("u2", "d1", "q2"), attachment("x2", "u2", "total_tokens_reminder"), reply("a2", "x2", "r2"),
                    duration("d2", "a2"), user("u3", "d2", "q3"), reply("a3", "u3", "r3"), duration("d3", "a3")});
  const std::vector<Json> twoSessions =
      joined(turn, {user("b1", "d1", "from B"), reply("rb", "b1", "r B"), duration("db", "rb"),
                    user("c1", "d1", "from A"), reply("rc", "c1", "r A"), duration("dc", "rc")});
  const std::vector<std::string> firstTurn = {"user: q1", "assistant: r1"};
  const auto plus = [](std::vector<std::string> texts, std::initializer_list<std::string> more) {
    texts.insert(texts.end(), more);
    return texts;
  };
  struct Case {
    const char* name;
    std::vector<Json> records;
    Outcome expected;
    std::vector<std::string> takenBack;
  } cases[] = {
      {"withdrawn, sent again, waiting",
       joined(withdrawn, {user("u2", "d1", "q2"), attachment("x4", "u2", "total_tokens_reminder"),
                          lastPrompt("00000000-0000-0000-0000-000000000000")}),
       {plus(firstTurn, {"user: q2"}), true},
       {"w1@2"}},
      {"withdrawn, sent again, answered",
       joined(withdrawn, {user("u2", "d1", "q2"), reply("a2", "u2", "r2"), duration("d2", "a2")}),
       {plus(firstTurn, {"user: q2", "assistant: r2"})},
       {"w1@2"}},
      {"withdrawn twice, sent a third way",
       joined(withdrawn, {user("w2", "d1", "q2 reworded"), user("u2", "d1", "q2 at last"), reply("a2", "u2", "r2")}),
       {plus(firstTurn, {"user: q2 at last", "assistant: r2"})},
       {"w1@2", "w2@2"}},
      // Nothing tells a prompt withdrawn last from one that waits for its reply.
      {"withdrawn last", withdrawn, {plus(firstTurn, {"user: q2"}), true}, {}},
      {"rewound to before q2",
       joined(answeredTwice, {user("n1", "d1", "q2 instead"), reply("an", "n1", "r new"), duration("dn", "an")}),
       {plus(firstTurn, {"user: q2 instead", "assistant: r new"})},
       {"u2@2", "a2@2", "u3@2", "a3@2"}},
      {"rewound to before q3",
       joined(answeredTwice, {user("n1", "d2", "q3 instead")}),
       {plus(firstTurn, {"user: q2", "assistant: r2", "user: q3 instead"}), true},
       {"u3@4", "a3@4"}},
      // The first prompt of a conversation withdrawn, another sent: both begin the conversation.
      {"first prompt withdrawn, sent again",
       {user("w1", "", "q1"), attachment("x1", "w1", "deferred_tools_delta"), user("u1", "", "q1"),
        reply("a1", "u1", "r1")},
       {{"user: q1", "assistant: r1"}},
       {"w1@0"}},
      {"first prompt withdrawn, another sent",
       {user("w1", "", "q1"), attachment("x1", "w1", "deferred_tools_delta"), user("u1", "", "other"),
        reply("a1", "u1", "r1")},
       {{"user: other", "assistant: r1"}},
       {"w1@0"}},
      // Rewound to before the first prompt: the tool begins the conversation anew, without a
      // parent, and shows nothing of what went before.
      {"rewound to before q1",
       joined(answeredTwice, {user("n1", "", "q1 instead"), reply("an", "n1", "r new"), duration("dn", "an")}),
       {{"user: q1 instead", "assistant: r new"}},
       {"u1@0", "a1@0", "u2@0", "a2@0", "u3@0", "a3@0"}},
      {"rewound to before q1, the other session writes on",
       joined(answeredTwice, {user("n1", "", "q1 instead"), user("u4", "d3", "q4 elsewhere")}),
       {plus(firstTurn, {"user: q2", "assistant: r2", "user: q3", "assistant: r3", "user: q4 elsewhere"}), true, true},
       {"n1@0"}},
      {"rewound to before q1, a session that ended on the old branch later",
       joined(answeredTwice, {user("n1", "", "q1 instead"), reply("an", "n1", "r new"), lastPrompt("d3")}),
       {plus(firstTurn, {"user: q2", "assistant: r2", "user: q3", "assistant: r3"})},
       {"n1@0", "an@0"}},
      // A compaction that names no record it continues begins anew too: what it compacted is no
      // branch taken back.
      {"compacted without a logical parent",
       joined(answeredTwice, {boundary("b1", ""), user("n1", "b1", "q4"), reply("an", "n1", "r4")}),
       {{"user: q4", "assistant: r4"}},
       {}},
      // Compacted by hand (/compact), a prompt after it, then rewound to before q1 (Esc Esc, the
      // first prompt picked, "Restore conversation") and a new prompt: as the tool writes it, the
      // boundary names the record it continues and the new prompt has no parent. The tool shows
      // only the new prompt; everything before it is taken back.
      {"compacted, then rewound to before q1",
       joined(answeredTwice,
              {boundary("b1", "d3"), summary("s1", "b1"), caveat("c1", "s1"), command("k1", "c1", "compact"),
               user("u4", "k1", "q4"), reply("a4", "u4", "r4"), duration("d4", "a4"), user("n1", "", "q1 instead"),
               attachment("x9", "n1", "date"), reply("an", "x9", "r new"), duration("dn", "an")}),
       {{"user: q1 instead", "assistant: r new"}},
       {"u1@0", "a1@0", "u2@0", "a2@0", "u3@0", "a3@0", "u4@0", "a4@0"}},
      {"compacted, then rewound to before the prompt after it",
       joined(answeredTwice, {boundary("b1", "d3"), summary("s1", "b1"), user("u4", "s1", "q4"),
                              reply("a4", "u4", "r4"), user("n1", "s1", "q4 instead"), reply("an", "n1", "r new")}),
       {plus(firstTurn,
             {"user: q2", "assistant: r2", "user: q3", "assistant: r3", "user: q4 instead", "assistant: r new"})},
       {"u4@6", "a4@6"}},
      {"rewound, then rewound again",
       joined(answeredTwice, {user("n1", "d2", "q3 instead"), reply("an", "n1", "r new"), duration("dn", "an"),
                              user("n2", "d1", "q2 again")}),
       {plus(firstTurn, {"user: q2 again"}), true},
       {"u2@2", "a2@2", "u3@2", "a3@2", "n1@2", "an@2"}},
      {"rewound, a session that ended there before",
       joined(answeredTwice, {lastPrompt("d3"), user("n1", "d1", "q2 instead"),
                              lastPrompt("00000000-0000-0000-0000-000000000000"), reply("an", "n1", "r new")}),
       {plus(firstTurn, {"user: q2 instead", "assistant: r new"})},
       {"u2@2", "a2@2", "u3@2", "a3@2"}},
      {"two sessions, one after the other",
       twoSessions,
       {plus(firstTurn, {"user: from A", "assistant: r A"})},
       {"b1@2", "rb@2"}},
      {"two sessions, the last one written ended",
       joined(twoSessions, {lastPrompt("dc")}),
       {plus(firstTurn, {"user: from A", "assistant: r A"})},
       {"b1@2", "rb@2"}},
      {"two sessions, the other one ended last",
       joined(twoSessions, {lastPrompt("dc"), lastPrompt("db")}),
       {plus(firstTurn, {"user: from B", "assistant: r B"})},
       {"c1@2", "rc@2"}},
      {"two sessions at once, both ended",
       joined(twoSessions, {user("b2", "db", "B again"), reply("rb2", "b2", "r B again"), duration("db2", "rb2"),
                            lastPrompt("db2"), lastPrompt("dc")}),
       {plus(firstTurn, {"user: from A", "assistant: r A"})},
       {"b1@2", "rb@2", "b2@2", "rb2@2"}},
      {"two sessions at once",
       joined(twoSessions, {user("b2", "db", "B again"), reply("rb2", "b2", "r B again")}),
       {plus(firstTurn, {"user: from B", "assistant: r B", "user: B again", "assistant: r B again"}), false, true},
       {"c1@2", "rc@2"}},
      // A second terminal resumed where the first stood and went on from there; the second closed,
      // then the first, which names the leaf it still showed: the tool resumes below it, at what
      // the second wrote last.
      {"the second went on from the first, which ended last",
       joined(turn, {user("b1", "d1", "from B"), reply("rb", "b1", "r B"), duration("db", "rb"), lastPrompt("db"),
                     lastPrompt("d1")}),
       {plus(firstTurn, {"user: from B", "assistant: r B"})},
       {}},
      {"the second went on from the first and rewound, the first ended last",
       joined(turn, {user("b1", "d1", "from B"), reply("rb", "b1", "r B"), duration("db", "rb"),
                     user("b2", "d1", "B instead"), reply("rb2", "b2", "r B instead"), lastPrompt("rb2"),
                     lastPrompt("d1")}),
       {plus(firstTurn, {"user: B instead", "assistant: r B instead"})},
       {"b1@2", "rb@2"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(parsed(text(c.records)), c.expected);
    EXPECT_EQ(takenBack(text(c.records)), c.takenBack);
    expectIncrementalReadsAgree(c.records);
  }
}

// Two terminals on one conversation: what the branches tell of the sessions that wrote them, for
// ClaudeCodeSessions to settle with the running ones. Shapes as two terminals of Claude Code 2.1.347
// wrote them, each prompt with its reply and notes, and each session's leaf as it ended.
TEST(ClaudeRecordShapes, WhatTwoTerminalsLeaveInTheFile) {
  const auto at = [](std::string time) { return Json{{"timestamp", "2026-12-17T01:48:" + time + "Z"}}; };
  const std::vector<Json> common = {user("u1", "", "q1", at("00.100")), reply("a1", "u1", "r1"),
                                    duration("d1", "a1")};
  // B takes a paste and its reply, then the user types in A.
  const std::vector<Json> bThenA =
      joined(common, {user("b1", "d1", "pasted in B", at("02.606")), reply("rb", "b1", "r B"), duration("db", "rb"),
                      user("c1", "d1", "typed in A", at("09.696")), reply("rc", "c1", "r A"),
                      record("system", "dc", "rc", {{"subtype", "turn_duration"}, {"timestamp", "2026-12-17T01:48:10.5Z"}})});
  // Each sends while the other replies.
  const std::vector<Json> atOnce = joined(bThenA, {user("b2", "db", "B again"), reply("rb2", "b2", "r B again")});
  struct Case {
    const char* name;
    std::vector<Json> records;
    bool grewTogether, followsLastSession, ambiguous;
    std::vector<std::string> others;  // the messages of the other branches, as written
    std::optional<std::string> lastWritten;
    std::optional<long long> lastPrompt;  // of the branch read, in milliseconds since 1970
  } cases[] = {
      {"B, then A", bThenA, false, false, false, {"pasted in B", "r B"}, "2026-12-17T01:48:10.5Z", 1797472089696},
      {"at once", atOnce, true, false, true, {"typed in A", "r A"}, std::nullopt, std::nullopt},
      {"at once, B ended last", joined(atOnce, {lastPrompt("dc"), lastPrompt("rb2")}), true, true, false,
       {"typed in A", "r A"}, std::nullopt, std::nullopt},
      {"at once, A ended last", joined(atOnce, {lastPrompt("rb2"), lastPrompt("dc")}), true, true, false,
       {"pasted in B", "r B", "B again", "r B again"}, std::nullopt, 1797472089696},
      // Then A ended, after everything was written: the tool resumes A's branch; nothing in the
      // file tells that B stays open on its own.
      {"B, then A, A ended", joined(bThenA, {lastPrompt("dc")}), false, true, false, {"pasted in B", "r B"},
       "2026-12-17T01:48:10.5Z", 1797472089696},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Conversation read = TranscriptReader::parse(text(c.records), Agent::claude, "fallback", "T");
    EXPECT_EQ(read.branchesGrewTogether, c.grewTogether);
    EXPECT_EQ(read.followsLastSession, c.followsLastSession);
    EXPECT_EQ(read.hasAmbiguousBranches, c.ambiguous);
    std::vector<std::string> others;
    for (const Message& message : read.otherBranchMessages) others.push_back(message.text);
    EXPECT_EQ(others, c.others);
    ASSERT_EQ(read.lastWrittenAt.has_value(), c.lastWritten.has_value());
    if (c.lastWritten) {
      EXPECT_EQ(std::chrono::duration_cast<std::chrono::milliseconds>(read.lastWrittenAt->time_since_epoch()).count(),
                1797472090500);
    }
    ASSERT_EQ(read.lastPromptAt.has_value(), c.lastPrompt.has_value());
    if (c.lastPrompt) {
      EXPECT_EQ(std::chrono::duration_cast<std::chrono::milliseconds>(read.lastPromptAt->time_since_epoch()).count(),
                *c.lastPrompt);
    }
    expectIncrementalReadsAgree(c.records);
  }
}

// What an earlier reading made messages of keeps its id then and marks its place.
TEST(ClaudeRecordShapes, PassedOverRecordsKeepTheirIdsAndPlaces) {
  const std::string command =
      "<command-message>greet</command-message>\n<command-name>/greet</command-name>\n<command-args>the team</command-args>";
  const std::vector<Json> records = {
      user("u1", "", "q1"),
      reply("a1", "u1", "r1"),
      user("b1", "a1", "<bash-input>ls</bash-input>"),
      user("b2", "b1", "<bash-stdout>x</bash-stdout><bash-stderr></bash-stderr>"),
      reply("a2", "b2", "r2"),
      user("k1", "a2", command),
      meta("p1", "k1", "Say hello to the team please."),
      apiError("e1", "p1"),
      user("w1", "e1", "off the branch"),
      meta("m1", "w1", "[Image: source: /tmp/off.png]"),
      user("u3", "e1", "q3"),
      reply("a3", "u3", "part", nullptr),
      interrupt("i1", "a3", "[Request interrupted by user]"),
      forkNote("n1", "i1"),
  };
  const Conversation c = TranscriptReader::parse(text(records), Agent::claude, "fallback", "T");
  ASSERT_EQ(c.messages.size(), 6u);
  EXPECT_EQ(c.messages[3].text, "/greet the team");
  EXPECT_EQ(c.messages[3].id, messageIdentifier("k1", "user", command));
  const std::vector<PassedOverRecord> expected = {
      {MessageID(messageIdentifier("b1", "user", "<bash-input>ls</bash-input>")), 2},
      {MessageID(messageIdentifier("b2", "user", "<bash-stdout>x</bash-stdout><bash-stderr></bash-stderr>")), 2},
      {MessageID(messageIdentifier("p1", "user", "Say hello to the team please.")), 4},
      {MessageID(messageIdentifier("e1", "assistant", "API Error: 500 Fake internal error.")), 4},
      {MessageID(messageIdentifier("i1", "user", "[Request interrupted by user]")), 6},
      {MessageID(messageIdentifier("n1", "user", records.back()["message"]["content"].get<std::string>())), 6},
  };
  EXPECT_EQ(c.passedOver, expected);
  expectIncrementalReadsAgree(records);
}

}}  // namespace
