// Text pasted into Claude Code's interactive editor reads as the user pasted it, from the records
// the tool (2.1.347) wrote for pastes in a terminal.

#include <gtest/gtest.h>

#include <optional>

#include <nlohmann/json.hpp>

#include "KelvoCore/Transcripts/ClaudeCodePaste.h"
#include "KelvoCore/Transcripts/TranscriptReader.h"

using namespace kelvo;

namespace { namespace KELVO_UNITY_ID {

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
  EXPECT_TRUE(readOne("\n\n<pasted_content id=\"abcd\">\n  \n\t\n</pasted_content id=\"abcd\">\n").messages.empty());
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

// Escape sequences inside pasted text are read as keys and dropped, each as far as the editor
// reads it as one sequence. Each row: what was pasted, and the message the tool recorded for it,
// short or in its wrapper (the same either way).
TEST(ClaudeCodePaste, TheEditorDropsEachEscapeSequenceAsFarAsItReadsOne) {
  struct Row {
    const char* name;
    std::string pasted;
    std::string recorded;
  } rows[] = {
      // ESC and one character; an intermediate and the one character after it.
      {"ESC and a character", "A\0337B\033MC\033\\D", "ABCD"},
      {"SS3 is ESC and one character", "A\033OAB", "AAB"},
      {"ESC before a character beyond ASCII, a tab or a line end", "A\033\u00e9B\033\U0001F600C\033\tD\033\nE",
       "A\u00e9B\U0001F600C    D\nE"},
      {"charset switch, DEC tests, S7C1T", "A\033(BB\033/cC\033#8D\033 FE", "ABCDE"},
      {"after the intermediate one character, whatever it is", "A\033((BC\033$)AD\033(\u00e9E\033(\tF\033( G",
       "ABCADEFG"},
      {"half of a character beyond the plane", "A\033(\U0001F600XB", "A\uFFFDXB"},
      {"an opening C1 after the intermediate takes one more", "A\033(\u009b1;2mX", "A;2mX"},
      // Control sequences, whole whatever their parameters; the cursor does not move.
      {"colours, private modes, mouse, cursor style, keys",
       "A\033[1;31mB\033[?25lC\033[>0c\033[<0;1;2MD\033[2 qE\033[38:5:1mF\033[DG\033[2AH\033[3~I", "ABCDEFGHI"},
      {"the final character ends it, anything else goes along", "A\033[1\u00e9BCD\033[1\007XE\033[1\tXF\033[[AG",
       "ACDEFAG"},
      {"a control sequence ended by ST, CAN or a line end", "A\033[1\u009cmB\033[1\0302mC\033[1\nXD", "AmB2mC\nXD"},
      // Strings: OSC, DCS, SOS, PM, APC.
      {"hyperlink and title, ended by BEL or ST",
       "A\033]8;;http://x.y/\007link\033]8;;\007B\033]0;title\033\\C\033]0;t\u00ef\u2603\007D", "AlinkBCD"},
      {"DCS, SOS, PM, APC", "A\033P1$r0m\033\\B\033Pabc\007C\033Xsos\033\\D\033^pm\033\\E\033_apc\007F", "ABCDEF"},
      {"a string ended by another sequence, U+009C or CAN", "A\033]0;t\033[31mXB\033]0;t\u009cYC\033Pa\0322mD",
       "AXBYC2mD"},
      {"a tab and other controls go along", "A\033]0;a\tb\001\177\u009b\u200bc\007X", "AX"},
      {"a line end ends a string and stays", "A\033]0;ti\ntle\007B\033]0;a\u2028b\007C\033Pa\013b\033\\D",
       "A\ntleB\nbC\nbD"},
      {"an opening C1 inside a string: BEL ends it no more", "A\033]0;\u009db\007X\033\\Y\033Xa\u0090b\u009cZ", "AYZ"},
      {"unended, to the end of its line", "AB \033]0;t\nL2\nL3\033Pdcs x\nL4", "AB \nL2\nL3\nL4"},
      // C1 controls written as characters are dropped alone.
      {"C1 CSI, OSC, DCS, ST", "A\u009b31mB\u009d0;t\007C\u0090x\u009cD", "A31mB0;tCxD"},
      // At the end, and in a row.
      {"at the very end", "AB\033", "AB"},
      {"unfinished at the end", "AB\033[1", "AB"},
      {"two escapes in a row", "A\033\033[31mB\033\033BC\033\033\033xD\033\033\u00e9E\033\033", "ABCD\u00e9E"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(ClaudeCodePaste::editorForm(row.pasted), row.recorded);
  }
}

// What the window shows of a text: what the editor shows once it is pasted, before it records it
// (its tabs and the white space at its ends are the text's own still). Claude Code's screen showed
// the first row's words for its paste.
TEST(ClaudeCodePaste, TextIsShownAsTheEditorShowsItPasted) {
  struct Row {
    const char* name;
    std::string text;
    std::optional<std::string> shown;  // nothing: shown as it is
  } rows[] = {
      {"colours, a hyperlink, a bell, a charset switch",
       "build log:\n\033[1;31merror\033[0m: see \033]8;;file:///src/a.c\007a.c\033]8;;\007 line 3\n"
       "\033[32mPASS\033[0m all \a bell \033(B done",
       "build log:\nerror: see a.c line 3\nPASS all  bell  done"},
      {"line ends a window does not draw", "a\r\nb\rc\vd\u0085e\u2028f", "a\r\nb\nc\nd\ne\u2028f"},
      {"invisible characters, an emoji kept whole", "a\u200bb\u2060c \U0001f468\u200d\U0001f469 ok",
       "abc \U0001f468\u200d\U0001f469 ok"},
      {"tabs and blanks at the ends are the text's", " \tcode\there\n", std::nullopt},
      {"plain text, beyond ASCII too", "caf\u00e9 \u2192 \u65e5\u672c", std::nullopt},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(ClaudeCodePaste::shownForm(row.text), row.shown);
    // The editor records what it shows.
    EXPECT_EQ(ClaudeCodePaste::editorForm(row.shown.value_or(row.text)), ClaudeCodePaste::editorForm(row.text));
  }
}

TEST(ClaudeCodePaste, TheModeFollowsTheFirstCharacterKeptAfterEscapeSequences) {
  for (const char* text :
       {"\033(B!echo hi", "\033]0;t\007!echo hi", "\033[31m!echo hi", "\033( !echo hi", "\0337/cost", "\033O/cost"}) {
    EXPECT_TRUE(ClaudeCodePaste::switchesEditorMode(text)) << text;
  }
  for (const char* text : {"\033\u00e9 ok", "\033]0;t", "\033[31mok", "\033(\U0001F600/cost", "\033O !ls"}) {
    EXPECT_FALSE(ClaudeCodePaste::switchesEditorMode(text)) << text;
  }
}

}}  // namespace
