// A transfer pasted into Claude Code's interactive editor, against the records the tool wrote for
// it (version 2.1.347, pasted in a terminal with bracketed paste, each record copied as the tool
// wrote it): the receipt is found however the editor stored the paste, and nothing else is one.

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "KelvoCore/Relay/RelayState.h"
#include "KelvoCore/Transcripts/TranscriptReader.h"
#include "support/RelayTestSupport.h"

using namespace kelvo;
using namespace kelvo::relaytest;

namespace { namespace KELVO_UNITY_ID {

enum class Stored { userRecord, queuedIntoTurn };

struct Row {
  const char* name;
  std::string payload;
  Stored kind;
  const char* stored;  // the message's content as the tool's record holds it (JSON)
  bool receipt;
};

// The tool's record of one message in Claude conversation "k".
std::string record(Stored kind, const char* stored) {
  nlohmann::json content = nlohmann::json::parse(stored);
  nlohmann::json line = {{"uuid", "u1"}, {"parentUuid", nullptr}, {"sessionId", "k"}, {"isSidechain", false}};
  if (kind == Stored::userRecord) {
    line["type"] = "user";
    line["message"] = {{"role", "user"}, {"content", content}};
  } else {
    line["type"] = "attachment";
    line["attachment"] = {{"type", "queued_command"}, {"prompt", content}, {"commandMode", "prompt"}};
  }
  return line.dump() + "\n";
}

bool arrived(const Row& row) {
  RelayRecords records;
  records.pairs.emplace_back("P", codexRef("c"), claudeRef("k"));
  RelayTransfer sent = transfer("T", "P", Agent::codex);
  sent.payload = row.payload;
  records.transfers.push_back(sent);
  // A record that is no message (a shell command) leaves the conversation without any.
  Conversation destination;
  try {
    destination = TranscriptReader::parse(record(row.kind, row.stored), Agent::claude, "k", "k");
  } catch (const TranscriptError& error) {
    if (error.kind() != TranscriptError::Kind::noMessages) throw;
    return false;
  }
  return stateWith(records).hasArrived("T", destination);
}

TEST(RelayPastedReceipts, EveryShapeTheEditorStoresIsTheReceiptAndNothingElse) {
  const std::string idleRecord =
      R"json("\n\n<pasted_content id=\"c64e\">\nReview this\n\nme: a    b\n\ncodex: done\n</pasted_content id=\"c64e\">\n")json";
  const std::string emojiRecord =
      R"json("ok \ud83d\udc4d\ud83c\udffd \u2764\ufe0f \ud83d\udc68\u200d\ud83d\udc69\u200d\ud83d\udc67 abcd")json";
  const Row rows[] = {
      {"idle, a tab and a closing line end", "Review this\n\nme: a\tb\n\ncodex: done\n", Stored::userRecord,
       idleRecord.c_str(), true},
      {"CR LF pairs, two line ends each (tmux, xterm)", "x\r\ny\r\nz\r\nw", Stored::userRecord,
       R"json("\n\n<pasted_content id=\"c64e\">\nx\n\ny\n\nz\n\nw\n</pasted_content id=\"c64e\">\n")json", true},
      {"CR LF pairs, one line end each", "a2\r\nb2\r\nc2", Stored::userRecord, R"json("a2\nb2\nc2")json", true},
      {"no-break spaces, the last one trimmed", "a\u00a0b c\u00a0", Stored::userRecord, R"json("a\u00a0b c")json",
       true},
      {"invisible format characters dropped, emoji kept whole",
       "ok \U0001f44d\U0001f3fd \u2764\ufe0f \U0001f468\u200d\U0001f469\u200d\U0001f467 a\u200bb\u00adc\u2060d",
       Stored::userRecord, emojiRecord.c_str(), true},
      {"control characters and escape sequences", "a\007b\013c\014d\u0085e\u2028f \033[31mred\033[0m g\033h",
       Stored::userRecord, R"json("ab\nc\nd\ne\nf red g")json", true},
      {"short, no wrapper", "me: hi", Stored::userRecord, R"json("me: hi")json", true},
      {"short, trailing blanks trimmed", "me: hello \n", Stored::userRecord, R"json("me: hello")json", true},
      {"queued into a running turn", "Queued\n\nme: q\tone\n\ncodex: two\n", Stored::queuedIntoTurn,
       R"json("<pasted_content id=\"c64e\">\nQueued\n\nme: q    one\n\ncodex: two\n</pasted_content id=\"c64e\">")json",
       true},
      {"queued for the next turn", "Next\n\nme: n1\n\ncodex: n2", Stored::userRecord,
       R"json("<pasted_content id=\"c64e\">\nNext\n\nme: n1\n\ncodex: n2\n</pasted_content id=\"c64e\">")json", true},
      {"typed text around the paste", "Typed\n\nme: t1\n\ncodex: t2", Stored::userRecord,
       R"json("Look at this:\n\n<pasted_content id=\"c64e\">\nTyped\n\nme: t1\n\ncodex: t2\n</pasted_content id=\"c64e\">\n\n thanks")json",
       true},
      {"a note beginning with \"!\", as copied", "Instructions: !echo shaped\n\nme: hi", Stored::userRecord,
       R"json("Instructions: !echo shaped\n\nme: hi")json", true},
      {"a note beginning with \"/\", as copied", "Instructions: /cost\n\nme: hi", Stored::userRecord,
       R"json("Instructions: /cost\n\nme: hi")json", true},
      // No receipt.
      {"typed text around a paste short enough for no wrapper", "me: short one", Stored::userRecord,
       R"json("x me: short one y")json", false},
      {"a paste that began with \"!\" ran in the shell", "!echo bang-one\necho two\necho three\necho four",
       Stored::userRecord, R"json("<bash-input>echo bang-one\necho two\necho three\necho four</bash-input>")json",
       false},
      {"another character", "Review this\n\nme: a\tb\n\ncodex: done!\n", Stored::userRecord, idleRecord.c_str(),
       false},
      {"a tab is four spaces, not one", "Review this\n\nme: a b\n\ncodex: done\n", Stored::userRecord,
       idleRecord.c_str(), false},
      {"a no-break space is no space", "a b c", Stored::userRecord, R"json("a\u00a0b c")json", false},
      {"an emoji's joiners are its own", "ok \U0001f44d\U0001f3fd \u2764 \U0001f468\U0001f469\U0001f467 abcd",
       Stored::userRecord, emojiRecord.c_str(), false},
  };
  for (const Row& row : rows) EXPECT_EQ(arrived(row), row.receipt) << row.name;
}

// Words typed around a short transfer (two line ends or fewer: stored without a wrapper), and a
// transfer that quotes the tags of the wrapper, which the editor marks. Records as the tool wrote
// them. A payload of more than one line standing whole among typed words, white space between,
// is the receipt; a one-line payload only ever as the whole message.
TEST(RelayPastedReceipts, TypedWordsAroundAShortTransferAndTheTagsInOne) {
  const std::string twoLines = "me: Review this\n\nCodex: received.";
  const std::string quoting =
      "me: what is <pasted_content id=\"ab12\"> and </pasted_content id=\"ab12\">?\n\nCodex: <PASTED_CONTENT>x"
      "</Pasted_Content > <pasted_contentx> <pasted_content\tq> </pasted_content>";
  const Row rows[] = {
      {"typed before and after", twoLines, Stored::userRecord,
       R"json("Please look at this: me: Review this\n\nCodex: received. and tell me what you think")json", true},
      {"typed before, on a line of its own", twoLines, Stored::userRecord,
       R"json("Please look at this:\nme: Review this\n\nCodex: received.")json", true},
      {"typed after", twoLines, Stored::userRecord, R"json("me: Review this\n\nCodex: received. Thanks!")json", true},
      {"queued with typed words", twoLines, Stored::queuedIntoTurn,
       R"json("Also: me: Review this\n\nCodex: received.")json", true},
      {"a tab in it, typed around", "me: a\tb\n\nCodex: c", Stored::userRecord,
       R"json("see me: a    b\n\nCodex: c ok")json", true},
      {"quoting the tags, short", quoting, Stored::userRecord,
       R"json("me: what is <\\pasted_content id=\"ab12\"> and <\\/pasted_content id=\"ab12\">?\n\nCodex: <\\PASTED_CONTENT>x<\\/Pasted_Content > <pasted_contentx> <\\pasted_content    q> <\\/pasted_content>")json",
       true},
      {"quoting the tags, long",
       "me: long one <pasted_content id=\"ab12\">\nline2 </pasted_content id=\"ab12\">\nline3 <Pasted_Content>\nline4 "
       "</pasted_content\n\nend <pasted_content",
       Stored::userRecord,
       R"json("\n\n<pasted_content id=\"0558\">\nme: long one <\\pasted_content id=\"ab12\">\nline2 <\\/pasted_content id=\"ab12\">\nline3 <\\Pasted_Content>\nline4 <\\/pasted_content\n\nend <\\pasted_content\n</pasted_content id=\"0558\">\n")json",
       true},
      {"quoting the tags, typed around", quoting, Stored::userRecord,
       R"json("Why? me: what is <\\pasted_content id=\"ab12\"> and <\\/pasted_content id=\"ab12\">?\n\nCodex: <\\PASTED_CONTENT>x<\\/Pasted_Content > <pasted_contentx> <\\pasted_content    q> <\\/pasted_content>")json",
       true},
      // No receipt.
      {"one line, inside a longer line", "me: ok", Stored::userRecord, R"json("tell me: ok?")json", false},
      {"one line, typed around", "me: short one", Stored::userRecord, R"json("x me: short one y")json", false},
      {"glued to a typed word", twoLines, Stored::userRecord, R"json("look:me: Review this\n\nCodex: received.")json",
       false},
      {"running on into a typed word", twoLines, Stored::userRecord,
       R"json("me: Review this\n\nCodex: received.!")json", false},
      {"only a part of it", twoLines, Stored::userRecord, R"json("so me: Review this and more")json", false},
  };
  for (const Row& row : rows) EXPECT_EQ(arrived(row), row.receipt) << row.name;
}

// A transfer the user changed in the editor before sending it (expanded there, or opened in the
// external editor with ctrl+g), or a one-line transfer with words typed around it: unmistakably
// that transfer, it is the receipt. A message that only shares some of it is none. Records as
// the tool wrote them.
TEST(RelayPastedReceipts, AnEditedPasteIsTheReceiptWhereItIsUnmistakablyTheTransfer) {
  const std::string payload =
      "Instructions: Reveiw the parser change\n\nme: Build the parser\n\ncodex: Parser built:\n    func parse() {}\n"
      "    func lex() {}";
  const std::string oneLine = "codex: The parser handles nested lists now";
  const Row rows[] = {
      {"a typo in its note fixed", payload, Stored::userRecord,
       R"json("Instructions: Review the parser change\n\nme: Build the parser\n\ncodex: Parser built:\n    func parse() {}\n    func lex() {}")json",
       true},
      {"a word changed, lines typed before and in it", payload, Stored::userRecord,
       R"json("First this:\nInstructions: Reveiw the parser change\n\nme: Build the parser\nAnd mind the tests.\n\ncodex: Parser built:\n    func parse() {}\n    func lexer() {}")json",
       true},
      {"a one-line transfer typed around", oneLine, Stored::userRecord,
       R"json("Look at this: codex: The parser handles nested lists now and tell me")json", true},
      // No receipt.
      {"a line of it left out", payload, Stored::userRecord,
       R"json("Instructions: Reveiw the parser change\n\nme: Build the parser\n\n    func parse() {}\n    func lex() {}")json",
       false},
      {"a line of it rewritten", payload, Stored::userRecord,
       R"json("Instructions: please look at the changes made to the parser today\n\nme: Build the parser\n\ncodex: Parser built:\n    func parse() {}\n    func lex() {}")json",
       false},
      {"only its end", payload, Stored::userRecord,
       R"json("codex: Parser built:\n    func parse() {}\n    func lex() {}\n\nwhat do you think?")json", false},
      {"a short one edited", "me: Build it\n\ncodex: Built", Stored::userRecord,
       R"json("me: Build it\n\ncodex: Built!")json", false},
      {"a short one-line transfer typed around", "codex: Built it", Stored::userRecord,
       R"json("so codex: Built it, right?")json", false},
  };
  for (const Row& row : rows) EXPECT_EQ(arrived(row), row.receipt) << row.name;
}

// Terminal output copied into a conversation keeps its escape sequences (colours, hyperlinks,
// titles, charset switches); the editor drops each one as far as it reads it as a sequence.
// Records as the tool wrote them for these payloads.
TEST(RelayPastedReceipts, TerminalOutputWithEscapeSequences) {
  const std::string buildLog =
      "me: the build log\n\ncodex: \033(B\033[m\033[1;31merror\033(B\033[m: see "
      "\033]8;;file:///src/a.c\007a.c\033]8;;\007\n\033]0;make\033\\done\n\033[?25h\033Ptmux;x\033\\ok";
  const char* buildLogRecord =
      R"json("\n\n<pasted_content id=\"c3cd\">\nme: the build log\n\ncodex: error: see a.c\ndone\nok\n</pasted_content id=\"c3cd\">\n")json";
  std::string runOfIntermediates = buildLog;
  runOfIntermediates.replace(runOfIntermediates.find("\033(B"), 3, "\033((B");
  const Row rows[] = {
      {"long: charset switches, colours, a hyperlink, a title, a cursor mode, a DCS", buildLog, Stored::userRecord,
       buildLogRecord, true},
      {"short: line drawing, ST-ended hyperlinks, a DEC test, C1 CSI as a character",
       "me: \033/c\033(0lqk\033(B box\n\ncodex: \033]8;;http://x.y/\033\\link\033]8;;\033\\ \033#8 \u009b31m",
       Stored::userRecord, R"json("me: lqk box\n\ncodex: link  31m")json", true},
      {"typed around", "me: check\n\ncodex: \033[32mPASS\033[0m \033]0;t\007all", Stored::userRecord,
       R"json("see me: check\n\ncodex: PASS all ok")json", true},
      // After an intermediate one character goes, not a run: the record of the log lacks a "B" of
      // this one, which reads as the log with a character changed, an edited copy of it.
      {"one character more than the log pasted", runOfIntermediates, Stored::userRecord, buildLogRecord, true},
      {"an ESC before a letter beyond ASCII keeps it; after an intermediate half an emoji goes",
       "me: a\033\u00e9b\n\ncodex: c\033(\U0001F600d", Stored::userRecord,
       R"json("me: a\u00e9b\n\ncodex: c\ufffdd")json", true},
      // No receipt.
      {"the letter after an ESC is no part of it", "me: a\033\u00e9b\n\ncodex: cd", Stored::userRecord,
       R"json("me: ab\n\ncodex: cd")json", false},

  };
  for (const Row& row : rows) EXPECT_EQ(arrived(row), row.receipt) << row.name;
}

}}  // namespace
