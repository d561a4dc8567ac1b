// Text pasted into Claude Code's interactive editor reads as the user pasted it, from the records
// the tool (2.1.347) wrote for pastes in a terminal.

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "KelvoCore/Transcripts/ClaudeCodePaste.h"
#include "KelvoCore/Transcripts/TranscriptReader.h"

using namespace kelvo;

namespace {

Conversation readOne(const std::string& content, bool queued = false) {
  nlohmann::json line = {{"uuid", "u1"}, {"parentUuid", nullptr}, {"sessionId", "k"}};
  if (queued) {
    line["type"] = "attachment";
    line["attachment"] = {{"type", "queued_command"}, {"prompt", content}, {"commandMode", "prompt"}};
  } else {
    line["type"] = "user";
    line["message"] = {{"role", "user"}, {"content", content}};
  }
  return TranscriptReader::parse(line.dump() + "\n", Agent::claude, "k", "k");
}

}  // namespace

TEST(ClaudeCodePaste, TheReaderGivesAPasteAsPastedWithTypedTextInPlace) {
  std::string unclosed;
  for (int i = 0; i < 1000; ++i) unclosed += "<pasted_content id=\"abcd\">\nx";
  const std::string paste = "<pasted_content id=\"00ff\">\nA\nB\nC\n</pasted_content id=\"00ff\">\n";
  struct Row {
    const char* name;
    std::string stored;
    bool queued;
    std::string shown;
    std::vector<PastedSpan> pasted;
  } rows[] = {
      {"idle", "\n\n<pasted_content id=\"1145\">\nline one\n    indented\nline three\n</pasted_content id=\"1145\">\n",
       false, "line one\n    indented\nline three", {{0, 32}}},
      {"queued into a running turn", "<pasted_content id=\"8550\">\nmulti\nline two\nline three\n</pasted_content id=\"8550\">",
       true, "multi\nline two\nline three", {{0, 25}}},
      {"typed around",
       "Look at this log:\n\n<pasted_content id=\"8550\">\nL1\nL2\nL3\nL4\n</pasted_content id=\"8550\">\n\n thanks", false,
       "Look at this log:\nL1\nL2\nL3\nL4\n thanks", {{18, 11}}},
      {"two pastes",
       "\n\n<pasted_content id=\"8550\">\nA1\nA2\nA3\nA4\n</pasted_content id=\"8550\">\n\nmid\n\n<pasted_content "
       "id=\"8550\">\nB1\nB2\nB3\nB4\n</pasted_content id=\"8550\">\n",
       false, "A1\nA2\nA3\nA4\nmid\nB1\nB2\nB3\nB4", {{0, 11}, {16, 11}}},
      {"typed after a line end of its own", "Look:\n\n\n<pasted_content id=\"00ff\">\nx\ny\nz\n</pasted_content id=\"00ff\">\n",
       false, "Look:\nx\ny\nz", {{6, 5}}},
      {"the tags' ids differ: not a paste",
       "\n\n<pasted_content id=\"1145\">\nx\n</pasted_content id=\"1146\">\n", false,
       "\n\n<pasted_content id=\"1145\">\nx\n</pasted_content id=\"1146\">\n", {}},
      {"typed, no paste", "plain <pasted_content text", false, "plain <pasted_content text", {}},
      {"a closing before the opening closes nothing",
       "x\n</pasted_content id=\"abcd\"> and <pasted_content id=\"abcd\">\ny", false,
       "x\n</pasted_content id=\"abcd\"> and <pasted_content id=\"abcd\">\ny", {}},
      {"openings nothing closes, then a paste", unclosed + "\n\n" + paste, false, unclosed + "\nA\nB\nC",
       {{static_cast<std::uint32_t>(unclosed.size() + 1), 5}}},
  };
  for (const Row& row : rows) {
    const Conversation read = readOne(row.stored, row.queued);
    ASSERT_EQ(read.messages.size(), 1u) << row.name;
    const Message& message = read.messages[0];
    EXPECT_EQ(message.text, row.shown) << row.name;
    EXPECT_EQ(std::vector<PastedSpan>(message.pasted.view().begin(), message.pasted.view().end()), row.pasted)
        << row.name;
    // The id is that of the record as stored, so links saved before keep naming the message.
    EXPECT_EQ(message.id, messageIdentifier("u1", "user", row.stored)) << row.name;
  }
}

TEST(ClaudeCodePaste, APasteOfBlanksIsNoMessage) {
  EXPECT_THROW(readOne("\n\n<pasted_content id=\"abcd\">\n  \n\t\n</pasted_content id=\"abcd\">\n"), TranscriptError);
}

TEST(ClaudeCodePaste, EditorModes) {
  for (const char* text : {"!ls", "/cost", " /cost", "\n/compact it", "\u200B/cost", "\uFEFF!ls", "\u2060 /cost",
                           "\x01\u200E/clear"}) {
    EXPECT_TRUE(ClaudeCodePaste::switchesEditorMode(text)) << text;
  }
  for (const char* text : {" !ls", "\n!ls", "#note", "&run", "?", "@file", "Run /cost", "", "\u200B !ls", "\u2800/cost"}) {
    EXPECT_FALSE(ClaudeCodePaste::switchesEditorMode(text)) << text;
  }
}

// The editor marks the tags of its wrapper in a message with a backslash after the "<", typed or
// pasted, short or long. Each row: what was pasted (or typed), and the message the tool recorded.
TEST(ClaudeCodePaste, TheEditorMarksItsTagsAndTheReaderUnmarksThem) {
  struct Row {
    const char* name;
    std::string pasted;
    std::string recorded;
  } rows[] = {
      {"a transfer quoting the tags",
       "me: what is <pasted_content id=\"ab12\"> and </pasted_content id=\"ab12\">?\n\nCodex: <PASTED_CONTENT>x"
       "</Pasted_Content > <pasted_contentx> <pasted_content\tq> </pasted_content>",
       "me: what is <\\pasted_content id=\"ab12\"> and <\\/pasted_content id=\"ab12\">?\n\nCodex: <\\PASTED_CONTENT>x"
       "<\\/Pasted_Content > <pasted_contentx> <\\pasted_content    q> <\\/pasted_content>"},
      {"what may follow the name",
       "a <pasted_content/ b <pasted_content= c <pasted_content\nf </ pasted_content> g <pasted_content",
       "a <\\pasted_content/ b <\\pasted_content= c <\\pasted_content\nf <\\/ pasted_content> g <\\pasted_content"},
      {"a letter, digit, \"_\" or \"-\" after it is another name",
       "a <pasted_content_x b <pasted_content-x c <pasted_content1 d < pasted_content e </  pasted_content f "
       "</\tpasted_content g <pasted_content\u00e9 h <pasted_content\u3000x i <<pasted_content j <\\\\pasted_content k "
       "</pasted_content_ l <pasted_contentS",
       "a <pasted_content_x b <pasted_content-x c <pasted_content1 d <\\ pasted_content e <\\/  pasted_content f "
       "<\\/    pasted_content g <\\pasted_content\u00e9 h <\\pasted_content\u3000x i <<\\pasted_content j "
       "<\\\\pasted_content k </pasted_content_ l <pasted_contentS"},
      {"punctuation after it",
       "<pasted_content! <pasted_content\" <pasted_content# <pasted_content- <pasted_content. <pasted_content\\ "
       "<pasted_content_ <pasted_content~ | < / pasted_content x | </ /pasted_content x | <\n/pasted_content x | "
       "<PASTED_CONTENT x | <pasted_content\u00a0x | <pasted_content\u200bx",
       "<\\pasted_content! <\\pasted_content\" <\\pasted_content# <pasted_content- <\\pasted_content. "
       "<\\pasted_content\\ <pasted_content_ <\\pasted_content~ | <\\ / pasted_content x | <\\/ /pasted_content x | "
       "<\\\n/pasted_content x | <\\PASTED_CONTENT x | <\\pasted_content\u00a0x | <pasted_contentx"},
      {"letters that look alike",
       "<\uff50\uff41\uff53\uff54\uff45\uff44\uff3f\uff43\uff4f\uff4e\uff54\uff45\uff4e\uff54 x | <pa\u017fted_content "
       "x "
       "| <p\u0430sted_content x | <\U0001d429asted_content x | <\u1d56asted_content x | <pasted_content\uff11 x | "
       "<pasted_content\u2003x | <<\u2003pasted_content x | <pasted_content\u0301x | <PASTED_CONTENT\u212a | "
       "<pasted_contentK | <pasted_content\u0660",
       "<\\\uff50\uff41\uff53\uff54\uff45\uff44\uff3f\uff43\uff4f\uff4e\uff54\uff45\uff4e\uff54 x | "
       "<\\pa\u017fted_content "
       "x | <\\p\u0430sted_content x | <\\\U0001d429asted_content x | <\\\u1d56asted_content x | "
       "<\\pasted_content\uff11 x | <\\pasted_content\u2003x | <<\\\u2003pasted_content x | <\\pasted_content\u0301x | "
       "<PASTED_CONTENT\u212a | <pasted_contentK | <\\pasted_content\u0660"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(ClaudeCodePaste::markingTags(ClaudeCodePaste::editorForm(row.pasted)), row.recorded);
    const Conversation read = readOne(row.recorded);
    ASSERT_EQ(read.messages.size(), 1u);
    EXPECT_EQ(read.messages[0].text, ClaudeCodePaste::unmarkingTags(row.recorded));
    EXPECT_EQ(ClaudeCodePaste::markingTags(read.messages[0].text), row.recorded);
    EXPECT_EQ(read.messages[0].id, messageIdentifier("u1", "user", row.recorded));
  }
  // The message reads as it was pasted; a backslash the user typed there is the one thing lost.
  EXPECT_EQ(readOne(rows[0].recorded).messages[0].text, ClaudeCodePaste::editorForm(rows[0].pasted));
  EXPECT_EQ(readOne("typed <\\pasted_content id=\"x\"> here").messages[0].text, "typed <pasted_content id=\"x\"> here");

  // A long paste: its wrapper is the tool's own, the tags inside it are marked, and the pasted
  // block reads as pasted, in place.
  const std::string longRecord =
      "Look:\n\n<pasted_content id=\"0558\">\nme: long one <\\pasted_content id=\"ab12\">\nline2 <\\/pasted_content "
      "id=\"ab12\">\nline3 <\\Pasted_Content>\nline4 <\\/pasted_content\n\nend <\\pasted_content\n</pasted_content "
      "id=\"0558\">\n";
  const std::string longPasted =
      "me: long one <pasted_content id=\"ab12\">\nline2 </pasted_content id=\"ab12\">\nline3 <Pasted_Content>\nline4 "
      "</pasted_content\n\nend <pasted_content";
  const Message read = readOne(longRecord).messages[0];
  EXPECT_EQ(read.text, "Look:\n" + longPasted);
  const std::vector<PastedSpan> spans = {{6, static_cast<std::uint32_t>(longPasted.size())}};
  EXPECT_EQ(std::vector<PastedSpan>(read.pasted.view().begin(), read.pasted.view().end()), spans);
}
