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

namespace {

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

// Feeds the transcript one line at a time, as a growing file is read again, and checks after
// each line that the incremental state answers as a whole parse of the lines so far.
void expectIncrementalReadsAgree(const std::vector<Json>& records) {
  TranscriptReader::ReadingState state(Agent::claude, "fallback");
  std::string sofar;
  for (const auto& r : records) {
    const std::string line = r.dump() + "\n";
    std::string padded = line + std::string(TranscriptReader::ReadingState::padding, '\0');
    const char* rest = state.feed(padded.data(), padded.data() + line.size(), padded.data() + padded.size());
    ASSERT_EQ(rest, padded.data() + line.size());
    sofar += line;
    EXPECT_EQ(outcome([&] { return state.result("", "T"); }), parsed(sofar)) << sofar;
  }
  // A copy of the state goes on like the original.
  TranscriptReader::ReadingState copy(state);
  EXPECT_EQ(outcome([&] { return copy.result("", "T"); }), parsed(sofar));
}

const std::string askedAndAnswered[] = {"user: q1", "assistant: r1"};

}  // namespace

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
      // A command of the user's own: the model answers its expanded prompt.
      {"custom command",
       after({user("k1", "a1",
                    "<command-message>greet</command-message>\n<command-name>/greet</command-name>\n"
                    "<command-args>world</command-args>"),
              user("p1", "k1", Json::array({{{"type", "text"}, {"text", "Say hello about world please."}}}),
                   {{"isMeta", true}})}),
       {{"user: q1", "assistant: r1",
         "user: <command-message>greet</command-message>\n<command-name>/greet</command-name>\n"
         "<command-args>world</command-args>",
         "user: Say hello about world please."},
        true}},
      // The new file /clear leaves holds no message.
      {"cleared",
       {caveat("c1", ""), command("k1", "c1", "clear"), localOutput("o1", "k1", "<local-command-stdout></local-command-stdout>")},
       {{}, false, false, true}},
      // Interrupted while the reply streamed, during a tool, and by cancelling.
      {"interrupted text",
       {user("u1", "", "q1"), reply("a1", "u1", "partial", nullptr),
        user("i1", "a1", Json::array({{{"type", "text"}, {"text", "[Request interrupted by user]"}}}))},
       {{"user: q1", "assistant: partial", "user: [Request interrupted by user]"}}},
      {"interrupted tool",
       {user("u1", "", "q1"), toolCall("a1", "u1"), toolResult("t1", "a1"),
        user("i1", "t1", Json::array({{{"type", "text"}, {"text", "[Request interrupted by user for tool use]"}}}))},
       {{"user: q1", "user: [Request interrupted by user for tool use]"}}},
      {"cancelled",
       {user("u1", "", "q1"), toolCall("a1", "u1"),
        user("i1", "a1", Json::array({{{"type", "text"}, {"text", "Stopped."}}}), {{"interruptedByCancel", true}})},
       {{"user: q1", "user: Stopped."}}},
      // A command run after an interrupt keeps the conversation idle; the next message owes a reply.
      {"command after an interrupt",
       {user("u1", "", "q1"), reply("a1", "u1", "partial", nullptr),
        user("i1", "a1", "[Request interrupted by user]"), caveat("c1", "i1"), command("k1", "c1", "model"),
        localOutput("o1", "k1", "<local-command-stdout>Set model</local-command-stdout>")},
       {{"user: q1", "assistant: partial", "user: [Request interrupted by user]"}}},
      // The next turn after an interrupt: the tool first writes a reply of its own, which it does not
      // show; a model's reply of the same words stays a message.
      {"turn after an interrupt",
       {user("u1", "", "q1"), reply("a1", "u1", "partial", nullptr),
        user("i1", "a1", Json::array({{{"type", "text"}, {"text", "[Request interrupted by user]"}}})),
        filler("f1", "i1"), user("u2", "f1", "q2")},
       {{"user: q1", "assistant: partial", "user: [Request interrupted by user]", "user: q2"}, true}},
      {"answered after an interrupt",
       {user("u1", "", "q1"), reply("a1", "u1", "partial", nullptr), user("i1", "a1", "[Request interrupted by user]"),
        filler("f1", "i1"), user("u2", "f1", "q2"), reply("a2", "u2", "No response requested.")},
       {{"user: q1", "assistant: partial", "user: [Request interrupted by user]", "user: q2",
         "assistant: No response requested."}}},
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
