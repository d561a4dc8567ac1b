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
